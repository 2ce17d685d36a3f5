// The change tavril suggest proposes (lib/policy/suggest.h) and the text
// pieces it is made of (lib/policy/source_edit.h): a table of small sources
// and refused requests, each with the change expected of it (an allow
// extended by sender, permission or object, or new allows where an extension
// would add more; inline allows, modules, scalar values, comments and the end
// of the file), applied and compiled, granting exactly what was refused;
// what is explained instead of changed; --broad's folding and its count; the
// scanner's ends of values and tables; the diff's hunks.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <tavril/tavril.h>

#include "policy/source.h"
#include "policy/source_edit.h"
#include "policy/source_read.h"
#include "policy/suggest.h"
#include "policy/trace.h"
#include "policy/reader.h"
#include "policy/writer.h"
#include "trace_format.h"

namespace {

namespace policy = tavril::policy;
namespace tr = tavril::policy::trace;
namespace sg = tavril::policy::suggest;
namespace fmt = tavril::trace_format;
using Bytes = std::vector<uint8_t>;

// Encodes into a stack buffer of the largest record size and copies only the n bytes the encoder
// reports, so records follow one another without gaps. The value 1000000 * (out.size() + 1) grows
// with the buffer, so each record carries a larger one than the record before it.
void append(Bytes &out, uint32_t event, uint32_t pid, const Bytes &data) {
    uint8_t record[fmt::kRecordMax];
    const size_t n = fmt::encode_record(record, TAVRIL_TRACE_CLASS, event, pid,
                                        1000000 * (out.size() + 1), data.data(), data.size());
    out.insert(out.end(), record, record + n);
}

// Builds the lookup's payload by hand: a fixed header, then class and permission as two
// NUL-terminated strings. The error stays 0 unless a test wants the lookup itself to have failed,
// as with ENOTSUP.
void append_lookup(Bytes &out, uint32_t class_id, uint32_t slot, const std::string &cls,
                   const std::string &perm, uint32_t error = 0) {
    const std::string names = cls + '\0' + perm + '\0';
    // The names are rounded up to a multiple of four bytes and the buffer starts zeroed, so the
    // padding is zero. For "gone" and "p" the names take 7 bytes and get 8; for "k" and "p" they
    // take exactly 4 and get no padding.
    Bytes b(fmt::kLookupHeader + (names.size() + 3) / 4 * 4, 0);
    fmt::put_u32(b.data() + fmt::kLookupPid, 9);
    fmt::put_u32(b.data() + fmt::kLookupError, error);
    fmt::put_u32(b.data() + fmt::kLookupClassId, class_id);
    fmt::put_u32(b.data() + fmt::kLookupSlot, slot);
    std::copy(names.begin(), names.end(), b.begin() + fmt::kLookupHeader);
    append(out, TAVRIL_TRACE_PERMISSION_LOOKUP, 9, b);
}

// Two pids are involved: the record is written for pid 9, while the payload names 500 as the
// process checked. The cases look for "first pid 500" in the suggested comments, so the payload's
// pid is the one that has to be reported.
void append_check(Bytes &out, uint32_t sender, uint32_t object, uint32_t class_id, uint32_t slot,
                  bool granted) {
    Bytes b(fmt::kCheckSize);
    fmt::put_u32(b.data() + fmt::kCheckPid, 500);
    fmt::put_u32(b.data() + fmt::kCheckSender, sender);
    fmt::put_u32(b.data() + fmt::kCheckObject, object);
    fmt::put_u32(b.data() + fmt::kCheckClassId, class_id);
    fmt::put_u32(b.data() + fmt::kCheckSlot, slot);
    fmt::put_u32(b.data() + fmt::kCheckOutcome, granted ? 0 : EPERM);
    append(out, TAVRIL_TRACE_PERMISSION_CHECK, 9, b);
}

// A request as a case writes it: class, permission, sender and object by
// name (or decimal id).
struct Ask {
    std::string cls, perm, sender, object;
};

// A type's name wins over its reading as a number. Text that names no type must be a decimal id,
// such as "70000" or "8"; std::stoul throws on anything else, which fails the test on a misspelt
// name.
uint32_t id_of(const policy::Policy &p, const std::string &name) {
    const uint32_t id = p.type_id(name);
    return id != policy::kNoType ? id : static_cast<uint32_t>(std::stoul(name));
}

// The capture a server would record asking the requests of the policy the
// sources compile to: a lookup of each permission once, then each check with
// the file's verdict.
Bytes capture_of(const policy::Policy &file, const std::vector<Ask> &asks) {
    Bytes out(fmt::kHeaderSize);
    fmt::encode_header(out.data());
    std::set<std::pair<std::string, std::string>> looked;
    for (const Ask &a : asks) {
        // Insertion fails for a class and permission already seen, so asking p for several senders
        // still records one lookup of p.
        if (!looked.insert({a.cls, a.perm}).second) continue;
        const policy::Class *c = file.find_class(a.cls);
        const auto slot = file.resolve(a.cls, a.perm, file.policy_id);
        // An unknown class or an unresolved permission is still recorded, with the marker values
        // in place of the ids, so the capture shows the lookup that failed.
        append_lookup(out, c ? c->class_id : tr::kNoClass, slot ? *slot : tr::kNoSlot, a.cls,
                      a.perm);
    }
    for (const Ask &a : asks) {
        const policy::Class *c = file.find_class(a.cls);
        const auto slot = file.resolve(a.cls, a.perm, file.policy_id);
        // A check is recorded by class id and slot, so a request that has neither leaves only its
        // lookup in the capture.
        if (!c || !slot) continue;
        const uint32_t s = id_of(file, a.sender), o = id_of(file, a.object);
        // The verdict comes from the policy itself. A case that asks for something its sources
        // already grant therefore records a granted check, not a refusal.
        append_check(out, s, o, c->class_id, *slot, file.grants(*c, *slot, s, o));
    }
    return out;
}

// What one run leaves for a test to inspect. The entries of texts are in the order of the input
// files, with an unchanged file's text kept as it was, and after is empty when the changed sources
// do not compile.
struct Suggested {
    policy::CompileResult before;
    sg::Result result;
    std::vector<std::string> texts;  // each file with the change made
    std::optional<policy::Policy> after;
};

// Takes a case the whole way round: compile the sources, read their declarations, ask for
// suggestions, apply the insertions and compile again. It returns a value, so it cannot use
// gtest's ASSERT macros; when the sources do not compile it records a failure and returns early,
// and callers must test after before dereferencing it.
Suggested run(const std::vector<policy::SourceFile> &files, const Bytes &capture_bytes,
              const tr::Capture &capture, sg::Options options = {}) {
    (void)capture_bytes;
    Suggested s;
    s.before = policy::compile_sources(files);
    EXPECT_TRUE(s.before.policy) << "the case's sources do not compile";
    if (!s.before.policy) return s;
    std::vector<policy::Declarations> decls;
    std::vector<policy::Diagnostic> ignored;
    // The declarations are read in the order of the compiled sources, so that an index into decls
    // is also a file index. The diagnostics are dropped because these same sources have just
    // compiled.
    for (uint32_t f = 0; f < s.before.sources.size(); ++f)
        decls.push_back(policy::read_source(s.before.sources, f, ignored));
    s.result = sg::suggest(capture, s.before, decls, options);
    std::vector<policy::SourceFile> changed;
    // Insertions are applied to the original text of the file, since their offsets count from
    // there. A file without a change is still passed on, because the second compilation needs the
    // complete set of modules.
    for (uint32_t f = 0; f < files.size(); ++f) {
        std::string text = files[f].text;
        for (const sg::FileChange &fc : s.result.files)
            if (fc.file == f) text = policy::apply_insertions(files[f].text, fc.insertions);
        s.texts.push_back(text);
        changed.push_back({files[f].path, text});
    }
    policy::CompileResult after = policy::compile_sources(changed);
    s.after = after.policy;
    return s;
}

// What the sources grant, by brute force over every type id up to a few
// past the type map, as (class, permission, sender, object).
using Grant = std::tuple<std::string, std::string, uint32_t, uint32_t>;
// The policy is first laid out and read back, so the sets compare what the written form grants and
// not just what the compiler holds in memory.
std::set<Grant> grants(const policy::Policy &p, const std::vector<uint32_t> &more_senders = {}) {
    const policy::Policy file = *policy::read_policy(policy::lay_out(p)).policy;
    std::set<Grant> out;
    // With the six types of kHead this covers ids 0 to 8, which takes in the unnamed type 8 that
    // one case uses. A sender such as 70000 lies far outside, so it has to be passed in
    // more_senders; objects have no such list and are tried only below n.
    const uint32_t n = static_cast<uint32_t>(p.types.size()) + 3;
    std::set<uint32_t> senders(more_senders.begin(), more_senders.end());
    for (uint32_t s = 0; s < n; ++s) senders.insert(s);
    for (const policy::Class &c : file.classes)
        for (const policy::Permission &perm : c.permissions) {
            // A permission that resolves to no slot adds nothing to the set.
            const auto slot = file.resolve(c.name, perm.name, file.policy_id);
            if (!slot) continue;
            for (const uint32_t s : senders)
                for (uint32_t o = 0; o < n; ++o)
                    if (file.grants(c, *slot, s, o)) out.insert({c.name, perm.name, s, o});
        }
    return out;
}

constexpr const char *kHead = R"(policy_id = 5
types = ["a", "b", "c", "q1", "q2", "q3"]

[groups]
ab = ["a", "b"]
qs = ["q1", "q2", "q3"]

[class.k]
id = 9
permissions = ["p", "r", "x"]
no_rule = ["x"]
)";

// One row of the table. The strings in holds are searched for anywhere in the changed file, so a
// row can pin a list, a comment or the text around an insertion without spelling out the whole
// result.
struct ChangeCase {
    std::string name;
    std::vector<policy::SourceFile> files;
    std::vector<Ask> asks;
    // (file, text) the changed file must hold, and how many changes of
    // each kind are made.
    std::vector<std::pair<uint32_t, std::string>> holds;
    size_t extended = 0, added = 0;
    // The requests granted beyond those refused, when they are not exactly
    // those: by (class, permission, sender, object) names.
    std::vector<Ask> also_granted = {};
};

// The rows mark when an allow may be extended: only if the wider list grants nothing that was not
// refused. Given an allow of p on q1 for the group ab, a refusal of a on q2 cannot add q2 to the
// objects, since b would gain it too, so a new allow is expected. When b on q2 is refused as well,
// the same extension is exact and is expected instead.
std::vector<ChangeCase> cases() {
    const std::string head = kHead;
    // Grants a [p] on q1, so a request for q2, for b or for r differs from it in a single list.
    // The row with unnamed ids widens two lists at once: 70000 on q1, 70000 on 8 and a on 8,
    // together with the existing a on q1, fill the whole two by two product.
    const std::string allow_a =
        head +
        "\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\nobjects = [\"q1\"]\n";
    // Several rows are about where the text goes. Brackets inside a comment, as in "# ]first[",
    // must not end an array, and a trailing comma already there must not be doubled. A new allow
    // belongs before the comment that introduces the next table, and a file without a final line
    // break needs one before anything is appended.
    return {
        {"an object added to the allow that differs only in it",
         {{"k.toml", allow_a}},
         {{"k", "p", "a", "q2"}},
         {{0, "objects = [\"q1\", \"q2\"]"},
          {0, "# answers a [p] on q2, refused 1 time, first pid 500 at "}},
         1,
         0},
        {"a sender added",
         {{"k.toml", allow_a}},
         {{"k", "p", "b", "q1"}},
         {{0, "senders = [\"a\", \"b\"]"}},
         1,
         0},
        {"a permission added",
         {{"k.toml", allow_a}},
         {{"k", "r", "a", "q1"}},
         {{0, "permissions = [\"p\", \"r\"]"}},
         1,
         0},
        {"an extension that would grant more is a new allow instead",
         {{"k.toml", head + "\n[[class.k.allow]]\nsenders = [\"ab\"]\npermissions = "
                            "[\"p\"]\nobjects = [\"q1\"]\n"}},
         {{"k", "p", "a", "q2"}},
         {{0,
           "senders = [\"ab\"]\npermissions = [\"p\"]\nobjects = [\"q1\"]\n\n# answers a [p] on "
           "q2"},
          {0, "[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\nobjects = [\"q2\"]\n"}},
         0,
         1},
        {"a group's allow extended when every member asks",
         {{"k.toml", head + "\n[[class.k.allow]]\nsenders = [\"ab\"]\npermissions = "
                            "[\"p\"]\nobjects = [\"q1\"]\n"}},
         {{"k", "p", "a", "q2"}, {"k", "p", "b", "q2"}},
         {{0, "objects = [\"q1\", \"q2\"]"}},
         1,
         0},
        {"a value written alone becomes an array",
         {{"k.toml", head + "\n[[class.k.allow]]\nsenders = \"a\"\npermissions = \"p\"\nobjects = "
                            "\"q1\" # one\n"}},
         {{"k", "p", "a", "q2"}},
         {{0, "objects = [\"q1\", \"q2\"] # one\n"}},
         1,
         0},
        {"a multi-line array with a comment and a trailing comma",
         {{"k.toml", head + "\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = "
                            "[\"p\"]\nobjects = [\n  \"q1\", # ]first[\n]\n"}},
         {{"k", "p", "a", "q2"}},
         {{0, "  \"q1\", # ]first[\n\"q2\"]\n"}},
         1,
         0},
        {"new allows after the last allow, before what introduces the next table",
         {{"k.toml", allow_a + "\n# derived names\n[derive.a]\nrun = \"a\"\n"}},
         {{"k", "p", "c", "q3"}, {"k", "r", "c", "q3"}},
         {{0, "objects = [\"q1\"]\n\n# answers c [p] on q3, refused 1 time, first pid 500 at "},
          {0,
           "[[class.k.allow]]\nsenders = [\"c\"]\npermissions = [\"p\", \"r\"]\nobjects = "
           "[\"q3\"]\n\n# derived names\n"}},
         0,
         1},
        {"a class without allows gets its first at the end of the file, which ends without a line "
         "break",
         {{"k.toml", head + "\n[derive.a]\nrun = \"a\""}},
         {{"k", "p", "c", "q3"}},
         {{0, "run = \"a\"\n\n# answers c [p] on q3"}, {0, "objects = [\"q3\"]\n"}},
         0,
         1},
        {"inline allows: the new one joins their array",
         {{"k.toml",
           head + "allow = [{ senders = [\"ab\"], permissions = [\"p\"], objects = [\"q1\"] }]\n"}},
         {{"k", "p", "c", "q3"}},
         {{0, "objects = [\"q1\"] },\n    # answers c [p] on q3"},
          {0, "    { senders = [\"c\"], permissions = [\"p\"], objects = [\"q3\"] },\n]\n"}},
         0,
         1},
        {"modules: the allow goes to the file that holds the class's allows",
         {{"base.toml", head},
          {"rules.toml",
           "[[class.k.allow]]\nsenders = [\"ab\"]\npermissions = [\"r\"]\nobjects = [\"qs\"]\n"}},
         {{"k", "p", "c", "q3"}},
         {{1, "objects = [\"qs\"]\n\n# answers c [p] on q3"}},
         0,
         1},
        {"an extended allow keeps its comment when another class's new allow ends where it starts",
         {{"k.toml",
           "policy_id = 5\ntypes = [\"s\", \"q1\", \"q2\"]\n[class.a]\nid = 1\npermissions = "
           "[\"p\"]\n"
           "[class.b]\nid = 2\npermissions = [\"p\"]\n"
           "[[class.b.allow]]\nsenders = [\"s\"]\npermissions = [\"p\"]\nobjects = [\"q1\"]\n"
           "[[class.a.allow]]\nsenders = [\"s\"]\npermissions = [\"p\"]\nobjects = [\"q1\"]\n"}},
         {{"a", "p", "s", "q2"}, {"b", "p", "q1", "q2"}},
         {{0, "objects = [\"q2\"]\n# answers s [p] on q2, refused 1 time, first pid 500 at "},
          {0,
           "s\n[[class.a.allow]]\nsenders = [\"s\"]\npermissions = [\"p\"]\nobjects = [\"q1\", "
           "\"q2\"]\n"}},
         1,
         1},
        {"ids for types without a name",
         {{"k.toml", allow_a}},
         {{"k", "p", "70000", "q1"}, {"k", "p", "70000", "8"}, {"k", "p", "a", "8"}},
         {{0, "senders = [\"a\", 70000]"}, {0, "objects = [\"q1\", 8]"}},
         1,
         0},
        {"names that need quoting and escapes",
         {{"k.toml",
           "policy_id = 5\ntypes = [\"a b\", \"q\\\"\", \"\\t\"]\n[class.\"k k\"]\nid = "
           "1\npermissions = [\"p q\"]\n"}},
         {{"k k", "p q", "a b", "q\""}, {"k k", "p q", "\t", "q\""}},
         {{0,
           "[[class.\"k k\".allow]]\nsenders = [\"a b\", \"\\t\"]\npermissions = [\"p "
           "q\"]\nobjects = [\"q\\\"\"]\n"},
          {0, "# answers \"a b\" [\"p q\"] on \"q\\\"\""}},
         0,
         1},
    };
}

// Checks each row twice over: the text of the change, by substring and by the count of each kind,
// and then its effect, by compiling the changed sources and comparing complete sets of grants. Set
// equality catches a missing grant as well as an extra one.
TEST(SuggestChanges, EachCaseGrantsExactlyWhatWasRefused) {
    for (const ChangeCase &c : cases()) {
        SCOPED_TRACE(c.name);
        const policy::CompileResult compiled = policy::compile_sources(c.files);
        ASSERT_TRUE(compiled.canonical);
        const Bytes bytes = capture_of(*compiled.canonical, c.asks);
        const tr::Capture capture = tr::read_capture(bytes);
        const Suggested s = run(c.files, bytes, capture);
        ASSERT_FALSE(s.result.failure) << *s.result.failure;
        for (const auto &[file, text] : c.holds)
            EXPECT_NE(s.texts[file].find(text), std::string::npos) << s.texts[file];
        // The conditional picks which counter to raise, so a change of any kind other than
        // extended counts as added.
        size_t extended = 0, added = 0;
        for (const sg::Change &ch : s.result.changes)
            (ch.kind == sg::Change::Kind::extended ? extended : added) += 1;
        EXPECT_EQ(extended, c.extended);
        EXPECT_EQ(added, c.added);
        ASSERT_TRUE(s.after) << s.texts.back();
        // The grants after are those before and the refused ones, nothing else.
        std::vector<uint32_t> asked_senders;
        // Asked senders may lie beyond the range that grants() tries by itself, like 70000. The
        // same list goes to both calls, before and after, so that the two sets cover the same
        // senders.
        for (const Ask &a : c.asks) asked_senders.push_back(id_of(*s.before.policy, a.sender));
        // Both sets hold numeric ids, so the comparison relies on the types keeping their numbers
        // through the change.
        std::set<Grant> want = grants(*s.before.policy, asked_senders);
        for (const Ask &a : c.asks)
            want.insert({a.cls, a.perm, id_of(*s.before.policy, a.sender),
                         id_of(*s.before.policy, a.object)});
        EXPECT_EQ(grants(*s.after, asked_senders), want);
        for (const Ask &a : c.asks) {
            const policy::Class *k = s.after->find_class(a.cls);
            ASSERT_TRUE(k);
            // The slot is looked up afresh in the changed policy, because an added or extended
            // allow can separate permissions that shared a slot when the capture was made.
            const auto slot = s.after->resolve(a.cls, a.perm, s.after->policy_id);
            ASSERT_TRUE(slot);
            EXPECT_TRUE(
                s.after->grants(*k, *slot, id_of(*s.after, a.sender), id_of(*s.after, a.object)));
        }
    }
}

// Refusals no rule can answer, and lookups that resolved no slot: each
// explained, nothing changed.
TEST(SuggestChanges, WhatNoRuleCanGrantIsExplained) {
    // The allow makes a [p] on q1 something the sources grant already, which one refusal below
    // needs, and it sets p apart from r. The class other carries policy id 6 against the file's 5,
    // so that its lookup and its check are turned away for that reason.
    const std::string source =
        std::string(kHead) +
        "\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\nobjects = [\"q1\"]\n"
        "\n[class.other]\nid = 4\npolicy_id = 6\npermissions = [\"p\"]\n";
    const std::vector<policy::SourceFile> files{{"k.toml", source}};
    const policy::CompileResult compiled = policy::compile_sources(files);
    ASSERT_TRUE(compiled.canonical);
    const policy::Policy &file = *compiled.canonical;
    const uint32_t k = file.find_class("k")->class_id;
    const uint32_t p_slot = *file.resolve("k", "p", 5);
    // The capture is written by hand because capture_of takes verdicts from the sources and skips
    // checks without a slot. Here the records have to disagree with the sources: a refusal of
    // something granted, a class id they lack, a slot that does not exist.
    Bytes bytes(fmt::kHeaderSize);
    fmt::encode_header(bytes.data());
    append_lookup(bytes, k, p_slot, "k", "p");
    append_lookup(bytes, k, tr::kNoSlot, "k", "x");                      // no_rule
    append_lookup(bytes, k, tr::kNoSlot, "k", "nope");                   // not a permission
    append_lookup(bytes, tr::kNoClass, tr::kNoSlot, "gone", "p");        // no such class
    append_lookup(bytes, 4, tr::kNoSlot, "other", "p");                  // built for policy 6
    append_lookup(bytes, tr::kNoClass, tr::kNoSlot, "k", "p", ENOTSUP);  // strict, no policy
    append_check(bytes, 0, 3, k, p_slot, true);                          // granted: nothing to do
    append_check(bytes, 0, 70000, k, p_slot, false);                     // object above 16 bits
    append_check(bytes, 0, 3, k, p_slot, false);  // granted by the sources now
    append_check(bytes, 0, 3, 77, 0, false);      // a class id the sources lack
    append_check(bytes, 0, 3, 4, 0, false);       // the class of policy 6
    append_check(bytes, 0, 3, k, 40, false);      // no such slot
    const tr::Capture capture = tr::read_capture(bytes);
    const Suggested s = run(files, bytes, capture);
    EXPECT_FALSE(s.result.failure);
    EXPECT_TRUE(s.result.changes.empty());
    EXPECT_TRUE(s.result.files.empty());
    const std::vector<std::string> reasons = {
        "permission x is listed in no_rule",
        "class k has no permission nope",
        "class gone is not in these sources",
        "class other is built for policy 6, not this policy's 5",
        "(no policy in force)",
        "object type 70000 is above 65535",
        "these sources grant it already",
        "class id 77 is not in these sources",
        "class other is built for policy 6",
        "slot 40 is no rule slot of class k",
    };
    // Twelve records were written. The lookup of p that resolved and the check that was granted
    // need no explanation, which leaves five lookups and five checks, ten in all.
    ASSERT_EQ(s.result.explained.size(), reasons.size());
    std::string all;
    // The explanations are joined into one text, so their order is left free.
    for (const sg::Explained &e : s.result.explained) all += e.what + ": " + e.reason + "\n";
    for (const std::string &r : reasons)
        EXPECT_NE(all.find(r), std::string::npos) << r << "\n" << all;
    // The no_rule explanation points at the no_rule key.
    bool placed = false;
    // The place counts from 1, and no_rule starts the eleventh line of kHead. The flag stays false
    // if no explanation mentions no_rule or if it carries no place, so either one fails the test.
    for (const sg::Explained &e : s.result.explained)
        if (e.reason.find("no_rule") != std::string::npos && e.at)
            placed = e.at->line == 11 && e.at->column == 1;
    EXPECT_TRUE(placed);
}

// A refusal with a request that a rule of the sources forbids is explained
// with the rule's place and reason; the others are still suggested.
TEST(SuggestChanges, ForbiddenRequestsAreExplainedNotSuggested) {
    // kHead alone has no allow that tells p from r, which is why the two share a slot here.
    const std::vector<policy::SourceFile> files{{"k.toml", kHead}};
    const policy::CompileResult compiled = policy::compile_sources(files);
    ASSERT_TRUE(compiled.canonical);
    // Both p and r are looked up, so the refused check of b, although asked for p, is expected to
    // be explained as "b [p r] on q1".
    const std::vector<Ask> asks = {
        {"k", "p", "a", "q1"}, {"k", "p", "b", "q1"}, {"k", "r", "a", "q2"}};
    const Bytes bytes = capture_of(*compiled.canonical, asks);
    const tr::Capture capture = tr::read_capture(bytes);
    const uint32_t b = compiled.canonical->type_id("b");
    sg::Options options;
    options.forbidden = [&](std::string_view cls,
                            const sg::Request &r) -> std::optional<sg::Forbidden> {
        if (cls == "k" && r.sender == b)
            return sg::Forbidden{policy::SourcePlace{0, 3, 1}, "b never holds k"};
        return std::nullopt;
    };
    const Suggested s = run(files, bytes, capture, options);
    ASSERT_FALSE(s.result.failure) << *s.result.failure;
    ASSERT_EQ(s.result.explained.size(), 1u);
    EXPECT_EQ(s.result.explained[0].what, "b [p r] on q1");  // p and r share their slot
    EXPECT_EQ(s.result.explained[0].reason, "forbidden: b never holds k");
    ASSERT_TRUE(s.result.explained[0].at);
    EXPECT_EQ(s.result.explained[0].at->line, 3u);
    ASSERT_TRUE(s.after);
    // Ids 0, 3 and 4 are a, q1 and q2. The requests of a must be granted although b was refused on
    // the same object, and b must not gain q1 through a shared allow.
    const std::set<Grant> now = grants(*s.after);
    EXPECT_TRUE(now.count({"k", "p", 0, 3}) && now.count({"k", "r", 0, 4}));
    EXPECT_FALSE(now.count({"k", "p", b, 3}));
}

TEST(SuggestChanges, BroadFoldsIntoNamedSetsAndCountsWhatMore) {
    // The allow for c keeps r in a slot of its own, so the suggestions name p alone. It differs
    // from the requests in both senders and permissions, so adding to one list could not answer
    // them and a new allow is expected.
    const std::string source =
        std::string(kHead) +
        "\n[[class.k.allow]]\nsenders = [\"c\"]\npermissions = [\"r\"]\nobjects = [\"q1..q3\"]\n";
    const std::vector<policy::SourceFile> files{{"k.toml", source}};
    const policy::CompileResult compiled = policy::compile_sources(files);
    ASSERT_TRUE(compiled.canonical);
    // The four requests are the full product of a and b with q1 and q2, so one narrow allow covers
    // them exactly.
    const std::vector<Ask> asks = {
        {"k", "p", "a", "q1"}, {"k", "p", "a", "q2"}, {"k", "p", "b", "q1"}, {"k", "p", "b", "q2"}};
    const Bytes bytes = capture_of(*compiled.canonical, asks);
    const tr::Capture capture = tr::read_capture(bytes);
    const Suggested narrow = run(files, bytes, capture);
    ASSERT_FALSE(narrow.result.failure) << *narrow.result.failure;
    EXPECT_NE(narrow.texts[0].find(
                  "senders = [\"a\", \"b\"]\npermissions = [\"p\"]\nobjects = [\"q1\", \"q2\"]"),
              std::string::npos)
        << narrow.texts[0];
    const Suggested broad = run(files, bytes, capture, {.broad = true, .forbidden = {}});
    ASSERT_FALSE(broad.result.failure) << *broad.result.failure;
    // The group ab for the senders, qs (the smallest named set holding both
    // objects) for the objects: a and b on q3 as well.
    EXPECT_NE(broad.texts[0].find("# grants 2 requests beyond those refused\n[[class.k.allow]]\n"
                                  "senders = [\"ab\"]\npermissions = [\"p\"]\nobjects = [\"qs\"]"),
              std::string::npos)
        << broad.texts[0];
    ASSERT_EQ(broad.result.changes.size(), 1u);
    // ab holds just the two senders asked for, but qs brings in q3: two senders on three objects
    // make 6 requests, less the 4 refused, leaves 2.
    EXPECT_EQ(broad.result.changes[0].beyond, 2u);
    ASSERT_TRUE(broad.after);
    const std::set<Grant> more = grants(*broad.after);
    EXPECT_TRUE(more.count({"k", "p", 0, 5}) && more.count({"k", "p", 1, 5}));
}

// --- The scanner and the diff

TEST(SourceEdit, ValuesAndTablesEndWhereTomlSaysTheyDo) {
    // value_end is the offset just past the value. A literal string has no escapes, so 'a\' ends
    // at its second quote, at 4. In a multi-line string the last three quotes of a run close it:
    // with four in a row the first is content, giving 12 and 9 in the two rows. Brackets and
    // braces inside strings or comments do not count towards nesting.
    struct Case {
        std::string text;
        size_t from;
        size_t value_end;
    } values[] = {
        {"\"a]b\" , x", 0, 5},
        {"'a\\' x", 0, 4},
        {"\"a\\\"b\" x", 0, 6},
        {"\"\"\"a\n\"\"b\"\"\"\" x", 0, 12},
        {"'''a\n'''' x", 0, 9},
        {"[\"]\", [1, [2]], # ] \n 3] x", 0, 24},
        {"{ a = \"}\", b = [1] } x", 0, 20},
        {"42, x", 0, 2},
        {"[1, 2", 0, 5},      // not closed: to the end
        {"\"open\nx", 0, 5},  // a basic string ends with its line
    };
    for (const Case &c : values)
        EXPECT_EQ(policy::value_end(c.text, c.from), c.value_end) << c.text;

    // The numbers on the right are the offsets at which the lines start. The lines ["a"], and
    // [not] look like table headers, but one is inside an array and the other inside a multi-line
    // string.
    const std::string toml =
        "[[class.k.allow]] # [x]\n"    // 0
        "senders = [\n"                // 24
        "[\"a\"],\n"                   // 36
        "]\n"                          // 43
        "s = \"\"\"\n[not]\n\"\"\"\n"  // 45
        "  [derive.a]\n";              // 63
    // The table ends where the line of the next header begins, its indentation included, hence 63
    // and not 65. The last table runs to the end of the text.
    EXPECT_EQ(policy::table_end(toml, 0), 63u);
    EXPECT_EQ(policy::table_end(toml, 63), toml.size());
    // Blank and comment lines after the last content are left out, so the result is 6, just after
    // "a = 1" and its line break. With no content at all the start of the range comes back.
    EXPECT_EQ(policy::after_last_content_line("a = 1\n\n# c\n  \n", 0, 14), 6u);
    EXPECT_EQ(policy::after_last_content_line("\n# c\n", 0, 5), 0u);
    // The last argument is the offset of the closing bracket. No comma is needed after a trailing
    // one or in an empty array; a comma inside a string or a comment, as in the second check, is
    // not a separator.
    EXPECT_TRUE(policy::needs_no_comma("[1, # x,\n 2,\n]", 0, 13));
    EXPECT_FALSE(policy::needs_no_comma("[1, \"a,\" # ,\n]", 0, 13));
    EXPECT_TRUE(policy::needs_no_comma("[ ]", 0, 2));
}

TEST(SourceEdit, DiffHunksCarryTheInsertions) {
    std::string ten;
    // Each of the first nine lines takes 3 bytes, so offsets 3 and 9 in the cases below are the
    // starts of l2 and l4.
    for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
    struct Case {
        std::string name, text;
        std::vector<policy::Insertion> insertions;
        std::string diff;
    } diffs[] = {
        {"whole lines", "a\nb\n", {{2, "x\n"}}, "@@ -1,2 +1,3 @@\n a\n+x\n b\n"},
        {"inside a line", "a\nb\n", {{3, "X"}}, "@@ -1,2 +1,2 @@\n a\n-b\n+bX\n"},
        {"at the end without a line break",
         "a\nb",
         {{3, "\nc\n"}},
         "@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n"},
        {"into an empty file", "", {{0, "a\n"}}, "@@ -0,0 +1 @@\n+a\n"},
        {"far apart: two hunks",
         ten,
         {{0, "x\n"}, {ten.size(), "y\n"}},
         "@@ -1,3 +1,4 @@\n+x\n l1\n l2\n l3\n@@ -8,3 +9,4 @@\n l8\n l9\n l10\n+y\n"},
        {"close: one hunk",
         ten,
         {{3, "x\n"}, {9, "y\n"}},
         "@@ -1,6 +1,8 @@\n l1\n+x\n l2\n l3\n+y\n l4\n l5\n l6\n"},
        {"two on one line", "ab\n", {{1, "X"}, {2, "Y"}}, "@@ -1 +1 @@\n-ab\n+aXbY\n"},
    };
    for (const Case &c : diffs)
        EXPECT_EQ(policy::unified_diff("p.toml", c.text, c.insertions),
                  "--- a/p.toml\n+++ b/p.toml\n" + c.diff)
            << c.name;
    // Without insertions there is no diff at all, not even the two file header lines.
    EXPECT_EQ(policy::unified_diff("p.toml", "a\n", {}), "");
    // A path with a space or a quote is written in quotes, with the inner quote escaped. Searching
    // backwards from position 0 can match only at the start, so this tests the prefix and leaves
    // the hunk unchecked.
    EXPECT_EQ(policy::unified_diff("a b\"c.toml", "a\n", {{0, "x\n"}})
                  .rfind("--- \"a/a b\\\"c.toml\"\n+++ \"b/a b\\\"c.toml\"\n@@", 0),
              0u);
}

}  // namespace
