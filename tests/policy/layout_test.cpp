// Files the compiler did not make: random policies laid out otherwise (blobs
// in another order with filler between them, an unknown blob, unused strings,
// rule slots numbered otherwise, rules in slots no permission selects, ranges
// split in two), which verify calls clean; their decompiled source compiles
// to a file with the same answer to every question the library is asked.
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/verify.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace {

using namespace tavril::policy;

constexpr uint32_t kSeeds[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,    10,
                               11, 12, 13, 14, 15, 16, 42, 99, 1000, 0xBEEF};
constexpr uint32_t kTagUnknown = 0x4B4E554Au;  // "JUNK"

Bytes filler(Random &rng) {
    Bytes b(4 * (1 + rng.below(6)));
    for (uint8_t &byte : b) byte = static_cast<uint8_t>(rng.word());
    return b;
}

// Each range with room split in two (where the next range starts above the
// cut, so that the ranges still ascend), now and then stored twice.
std::vector<Range> split(Rule rule, Random &rng) {
    std::vector<Range> out;
    for (size_t i = 0; i < rule.size(); ++i) {
        const Range &r = rule[i];
        const auto mid = static_cast<uint16_t>(r.low + (r.high - r.low) / 2);
        if (r.low < r.high && (i + 1 == rule.size() || rule[i + 1].low > mid) && rng.one_in(2)) {
            out.push_back({r.low, mid});
            out.push_back({static_cast<uint16_t>(mid + 1), r.high});
        } else {
            out.push_back(r);
            if (rng.one_in(4)) out.push_back(r);
        }
    }
    return out;
}

// The class with its rule slots numbered in reverse, junk rules in the
// slots no permission selects, and ranges split.
Class rearranged(const Class &c, Random &rng) {
    const size_t n = c.permissions.size();
    Class out = c;
    std::set<uint32_t> selected;
    for (Permission &p : out.permissions)
        if (p.slot != kNoSlot) selected.insert(p.slot = static_cast<uint32_t>(n - 1 - p.slot));
    for (ClassType &t : out.types) {
        std::vector<std::vector<Range>> rules(n);
        for (size_t k = 0; k < n; ++k) rules[n - 1 - k] = split(t.rules[k], rng);
        for (uint32_t k = 0; k < n; ++k)
            if (!selected.count(k)) rules[k] = {{rng.bound(), 65535}};
        t.rules = std::move(rules);
    }
    return out;
}

// The type map with a string no type uses at the end of its table.
Bytes type_map_with_unused_string(const std::vector<std::string> &types) {
    Bytes b = encode_type_map(types);
    for (const char c : std::string("unused")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
    put_u32(b, offsetof(tavril_tm_blob_t, string_size),
            get_u32(b, offsetof(tavril_tm_blob_t, string_size)) + 7);
    return b;
}

Bytes other_layout(const Policy &m, uint32_t seed) {
    Random rng(seed ^ 0x5EEDu);
    FileBuilder f;
    std::vector<std::pair<std::string, FileBuilder::Target>> entries;
    for (auto c = m.classes.rbegin(); c != m.classes.rend(); ++c) {
        f.add_chunk(filler(rng));
        entries.emplace_back(c->name, f.add_chunk(encode_class(rearranged(*c, rng), m.policy_id)));
    }
    f.add_blob(kTagUnknown, filler(rng));
    if (!entries.empty()) f.add_custom_index(m.policy_id, std::move(entries));
    f.add_chunk(filler(rng));
    f.add_blob(TAVRIL_BLOB_DRVT, encode_derive(m.policy_id, m.derived));
    f.add_blob(TAVRIL_BLOB_TMAP, type_map_with_unused_string(m.types));
    if (!m.groups.empty()) f.add_blob(kGroupsTag, encode_groups(m.groups));
    return f.build();
}

// Every question the library answers, asked of both models; the first
// differences, or "" when there is none.
class Answers {
public:
    Answers(const Policy &a, const Policy &b) : a_(a), b_(b) {}

    std::string differences() {
        if (a_.types != b_.types) note("the types differ");
        compare_derived();
        compare_classes();
        return out_.str();
    }

private:
    void note(const std::string &what) {
        if (++count_ <= 10) out_ << what << "\n";
    }

    void compare_derived() {
        std::set<uint32_t> sources;
        std::set<std::string> names = {"run", "child"};
        for (const Policy *p : {&a_, &b_})
            for (const auto &[source, list] : p->derived) {
                sources.insert(source);
                for (const DerivedName &d : list) names.insert(d.name);
            }
        for (const uint32_t s : sources)
            for (const std::string &n : names)
                if (a_.derived_type(s, n) != b_.derived_type(s, n))
                    note("derived " + quote_name(n) + " of type " + std::to_string(s));
    }

    void compare_classes() {
        std::set<std::string> classes;
        std::set<uint32_t> policies = {0, a_.policy_id, b_.policy_id};
        for (const Policy *p : {&a_, &b_})
            for (const Class &c : p->classes) {
                classes.insert(c.name);
                policies.insert(c.policy_id.value_or(p->policy_id));
            }
        for (const std::string &name : classes)
            for (const uint32_t policy : policies) compare_class(name, policy);
    }

    void compare_class(const std::string &name, uint32_t policy) {
        const Class *ca = a_.find_class(name);
        const Class *cb = b_.find_class(name);
        std::set<std::string> perms;
        std::set<uint32_t> senders = {0, 1, kNoType};
        std::set<uint32_t> otypes = {0, 65535, 65536};
        for (const Class *c : {ca, cb}) {
            if (!c) continue;
            for (const Permission &p : c->permissions) perms.insert(p.name);
            for (const ClassType &t : c->types) {
                senders.insert(t.type_id);
                for (const Rule rule : t.rules)
                    for (const Range &r : rule)
                        for (const uint32_t bound : {uint32_t{r.low}, uint32_t{r.high}})
                            otypes.insert({bound - 1, bound, bound + 1});
            }
        }
        for (const std::string &perm : perms) {
            const auto ra = a_.resolve(name, perm, policy);
            const auto rb = b_.resolve(name, perm, policy);
            const std::string what = quote_name(name) + " " + quote_name(perm) + " under policy " +
                                     std::to_string(policy);
            if (ra.has_value() != rb.has_value()) note(what + ": resolves in one only");
            if (!ra || !rb) continue;
            for (const uint32_t s : senders)
                for (const uint32_t o : otypes)
                    if (a_.grants(*ca, *ra, s, o) != b_.grants(*cb, *rb, s, o))
                        note(what + ": sender " + std::to_string(s) + " on " + std::to_string(o));
        }
    }

    const Policy &a_;
    const Policy &b_;
    std::ostringstream out_;
    int count_ = 0;
};

class OtherLayouts : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OtherLayouts, DecompiledSourceKeepsEveryAnswer) {
    const Policy model =
        random_policy(GetParam(), {.policy_id = 3, .class_prefix = "", .expressible = true});
    const Bytes file = other_layout(model, GetParam());
    for (const Diagnostic &p : verify_policy(file))
        EXPECT_NE(p.severity, Severity::error) << format_problem(p);
    const ReadResult read = read_policy(file);
    ASSERT_TRUE(read.policy);
    EXPECT_EQ(Answers(model, *read.policy).differences(), "") << "read back";

    const std::string source = print_source(*read.policy);
    const CompileResult compiled = compile_sources({{"p.toml", source}});
    ASSERT_TRUE(compiled.policy) << source;
    EXPECT_EQ(Answers(model, *compiled.policy).differences(), "") << source;
    // The compiler lays out answers, not records: the same bytes as for the
    // model itself.
    EXPECT_EQ(lay_out(*compiled.policy), lay_out(model)) << source;
}

// The canonical model of a model the caller gives up (and a compile that
// keeps no model) is the one of the model kept, whatever the model's shape:
// random, read from another layout, or compiled. The model is left empty.
TEST_P(OtherLayouts, GivenUpModelLaysOutAsTheKeptOne) {
    const Policy model =
        random_policy(GetParam(), {.policy_id = 3, .class_prefix = "", .expressible = true});
    const ReadResult read = read_policy(other_layout(model, GetParam()));
    ASSERT_TRUE(read.policy);
    const std::string source = print_source(*read.policy);
    const CompileResult compiled = compile_sources({{"p.toml", source}});
    ASSERT_TRUE(compiled.policy && compiled.canonical) << source;
    const CompileResult lean = compile_sources({{"p.toml", source}}, {.keep_model = false});
    EXPECT_FALSE(lean.policy);
    ASSERT_TRUE(lean.canonical);
    EXPECT_EQ(encode_canonical(*lean.canonical), encode_canonical(*compiled.canonical));
    for (const Policy *kept : {&model, &*read.policy, &*compiled.policy}) {
        Policy given = *kept;
        const Policy canonical = canonical_policy(std::move(given));
        EXPECT_EQ(encode_canonical(canonical), lay_out(*kept));
        EXPECT_TRUE(given.classes.empty() && given.types.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, OtherLayouts, ::testing::ValuesIn(kSeeds));

// Records that are canonical already (each sender once, in order, its
// rules as the compiler built them) are taken from a model given up, not
// copied.
TEST(GivenUpModel, CanonicalRecordsAreTakenNotCopied) {
    const CompileResult c = compile_sources({{"p.toml", R"(policy_id = 1
types = ["a", "b", "c"]
[class.k]
id = 1
permissions = ["r", "w"]
[[class.k.allow]]
senders = ["a", "b"]
permissions = ["r"]
objects = ["c"]
)"}});
    ASSERT_TRUE(c.policy);
    Policy given = *c.policy;
    const ClassType *records = given.classes.at(0).types.data();
    const Policy canonical = canonical_policy(std::move(given));
    ASSERT_EQ(canonical.classes.at(0).types.size(), 2u);
    EXPECT_EQ(canonical.classes[0].types.data(), records);
}

// The compiler stores each distinct run of ranges once, where the records'
// 16-bit rule offsets reach it: the file reads back as the model, verify
// finds nothing, and the range array holds only what sharing leaves.
struct SharedRunsCase {
    const char *name;
    std::vector<std::vector<std::vector<Range>>> senders;  // each sender's rules, slot by slot
    uint32_t stored_ranges;                                // the class's range_count
};

std::vector<Range> single(uint16_t low, uint16_t high) { return {{low, high}}; }

// Sender 0 holds a run that no other sender holds until the last one, with
// more than 65,535 ranges of distinct runs between them: the last one cannot
// reach back and gets its own copy.
SharedRunsCase run_beyond_reach() {
    SharedRunsCase c{"a run beyond 16-bit reach is stored again", {}, 1 + 65536 + 1};
    c.senders.push_back({single(0, 0)});
    for (uint32_t k = 1; k <= 65536; ++k) {
        const auto low = static_cast<uint16_t>(k >> 8);
        c.senders.push_back({single(low, static_cast<uint16_t>(low + (k & 255)))});
    }
    c.senders.push_back({single(0, 0)});
    return c;
}

std::vector<SharedRunsCase> shared_runs_cases() {
    const std::vector<Range> two = {{1, 2}, {5, 9}};
    return {
        {"equal rules of one sender share a run", {{two, two}}, 2},
        {"senders with the same grants share their runs", {{two, {}}, {two, {}}, {{}, two}}, 2},
        {"distinct runs each stored once", {{two, single(3, 3)}, {single(3, 3), two}}, 3},
        {"empty rules store nothing", {{{}, {}}, {{}, single(7, 7)}}, 1},
        run_beyond_reach(),
    };
}

Policy one_class(const SharedRunsCase &c) {
    Policy p;
    p.policy_id = 3;
    for (size_t t = 0; t < c.senders.size(); ++t) p.types.push_back("t" + std::to_string(t));
    Class cls;
    cls.name = "k";
    cls.class_id = 1;
    const size_t slots = c.senders.front().size();
    for (size_t s = 0; s < slots; ++s)
        cls.permissions.push_back({"p" + std::to_string(s), static_cast<uint32_t>(s)});
    for (size_t t = 0; t < c.senders.size(); ++t)
        cls.types.push_back({static_cast<uint32_t>(t), c.senders[t]});
    p.classes.push_back(std::move(cls));
    return p;
}

TEST(SharedRuns, FileReadsBackAsTheModelWithEachRunOnce) {
    for (const SharedRunsCase &c : shared_runs_cases()) {
        SCOPED_TRACE(c.name);
        const Policy model = one_class(c);
        const Bytes file = lay_out(model);
        for (const Diagnostic &problem : verify_policy(file)) ADD_FAILURE() << format_problem(problem);
        const DecodedFile decoded = decode_file(file);
        ASSERT_EQ(decoded.classes.size(), 1u);
        EXPECT_EQ(decoded.classes[0].range_count, c.stored_ranges);
        const ReadResult read = read_policy(file);
        ASSERT_TRUE(read.policy);
        const Policy canonical = canonical_policy(model);
        ASSERT_EQ(read.policy->classes.size(), 1u);
        const std::vector<ClassType> &got = read.policy->classes[0].types;
        const std::vector<ClassType> &want = canonical.classes[0].types;
        ASSERT_EQ(got.size(), want.size());
        for (size_t t = 0; t < got.size(); ++t) {
            EXPECT_EQ(got[t].type_id, want[t].type_id);
            EXPECT_EQ(got[t].rules, want[t].rules) << "sender " << got[t].type_id;
        }
        // What the reader gives lays out to the same bytes again.
        EXPECT_EQ(lay_out(*read.policy), file);
    }
}

// The reader spells shared runs out per record, up to kMaxExpandedRuns per
// class; the writer refuses a class beyond that rather than write a small
// file that the reader then refuses.
TEST(SharedRuns, ClassReachingMoreThanTheReaderSpellsOutIsRefused) {
    std::vector<Range> run;
    for (uint16_t i = 0; i < 255; ++i) run.push_back({static_cast<uint16_t>(2 * i),
                                                      static_cast<uint16_t>(2 * i)});
    Policy p;
    p.policy_id = 3;
    Class cls;
    cls.name = "k";
    cls.class_id = 1;
    cls.permissions.push_back({"p", 0});
    const uint64_t senders = kMaxExpandedRuns / run.size() + 1;
    for (uint64_t t = 0; t < senders; ++t) cls.types.push_back({static_cast<uint32_t>(t), {run}});
    p.classes.push_back(std::move(cls));
    EXPECT_THROW(encode_canonical(p), WriteError);
    p.classes[0].types.pop_back();  // at the limit it is written, and read back
    const Bytes file = encode_canonical(p);
    EXPECT_TRUE(read_policy(file).policy);
}

}  // namespace

// Records share their rules: senders that the same allows name are given one
// storage by the compiler, records that point at the same runs one by the
// reader, and a change to one record through edit() reaches no other.
namespace shared_rules {

using namespace tavril::policy;

// Senders a..f; allow A names a..b and e..f, B c..d (with A's grant), C b..c.
// (Groups over groups are what make such profiles in real policies.)
// Profiles: a, e, f {A}; b {A, C}; c {B, C}; d {B}.
constexpr const char *kSource = R"(policy_id = 3
types = ["a", "b", "c", "d", "e", "f", "g", "h"]

[groups]
ends = ["a..b", "e..f"]
middle = ["c..d"]
inner = ["b..c"]

[class.k]
id = 1
permissions = ["r", "w"]

[[class.k.allow]]
senders = ["ends"]
permissions = ["r"]
objects = ["g"]

[[class.k.allow]]
senders = ["middle"]
permissions = ["r"]
objects = ["g"]

[[class.k.allow]]
senders = ["inner"]
permissions = ["w"]
objects = ["h"]
)";

Policy compiled() {
    CompileResult r = compile_sources({{"p.toml", kSource}});
    EXPECT_EQ(r.errors, 0u);
    return r.policy ? std::move(*r.policy) : Policy{};
}

const ClassType &record(const Policy &p, const std::string &sender) {
    const std::vector<ClassType> &types = p.classes.at(0).types;
    const auto it = std::find_if(types.begin(), types.end(), [&](const ClassType &t) {
        return t.type_id == p.type_id(sender);
    });
    if (it == types.end()) throw std::logic_error("no record of " + sender);
    return *it;
}

bool shared(const Policy &p, const std::string &x, const std::string &y) {
    return record(p, x).rules.storage() == record(p, y).rules.storage();
}

TEST(SharedRules, CompilerGivesSendersOfTheSameAllowsOneStorage) {
    const Policy p = compiled();
    ASSERT_EQ(p.classes.size(), 1u);
    EXPECT_EQ(p.classes[0].types.size(), 6u);
    EXPECT_TRUE(shared(p, "a", "e"));  // apart, named by the same allow
    EXPECT_TRUE(shared(p, "e", "f"));
    EXPECT_FALSE(shared(p, "a", "b"));
    EXPECT_FALSE(shared(p, "b", "c"));
    // Equal rules from other allows: equal, whether or not shared.
    EXPECT_EQ(record(p, "a").rules, record(p, "d").rules);
    EXPECT_EQ(record(p, "b").rules, record(p, "c").rules);
    EXPECT_NE(record(p, "a").rules, record(p, "b").rules);
    const uint32_t g = p.type_id("g"), h = p.type_id("h");
    for (const char *s : {"a", "b", "c", "d", "e", "f"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(p.grants(p.classes[0], 0, p.type_id(s), g));
        EXPECT_FALSE(p.grants(p.classes[0], 0, p.type_id(s), h));
        const bool writes = std::string(s) == "b" || std::string(s) == "c";
        EXPECT_EQ(p.grants(p.classes[0], 1, p.type_id(s), h), writes);
    }
}

// A record's rules are stored in one block: every slot reads back as it was
// given, empty ones and all, however the rules were made.
TEST(SharedRules, SlotsReadBackAsGiven) {
    const RuleSlots cases[] = {
        {},
        {{}},
        {{}, {}, {}},
        {{{1, 2}}, {}, {{0, 0}, {5, 9}, {65535, 65535}}},
        {{}, {{3, 3}}},
        {{{9, 4}, {4, 9}}, {{4, 9}, {9, 4}}},  // stored as given, not merged
    };
    for (const RuleSlots &slots : cases) {
        const Rules rules(slots);
        ASSERT_EQ(rules.size(), slots.size());
        EXPECT_EQ(rules.slots(), slots);
        size_t k = 0;
        for (const Rule rule : rules) {
            EXPECT_TRUE(std::ranges::equal(rule, slots[k])) << "slot " << k;
            EXPECT_TRUE(std::ranges::equal(rules[k], slots[k])) << "slot " << k;
            ++k;
        }
        EXPECT_EQ(k, slots.size());
        // The same rules stored apart are equal; other rules are not.
        EXPECT_EQ(Rules(slots), rules);
        RuleSlots other = slots;
        other.push_back({{1, 1}});
        EXPECT_FALSE(Rules(other) == rules);
        // Stored as laid out (each slot's end) gives the same rules.
        std::vector<uint32_t> ends;
        std::vector<Range> ranges;
        for (const std::vector<Range> &rule : slots) {
            ranges.insert(ranges.end(), rule.begin(), rule.end());
            ends.push_back(static_cast<uint32_t>(ranges.size()));
        }
        EXPECT_EQ(Rules(ends, ranges), rules);
    }
    // Ends that do not meet their ranges are refused, not read past.
    using Ends = std::vector<uint32_t>;
    using Ranges = std::vector<Range>;
    EXPECT_THROW(Rules(Ends{2, 1}, Ranges{{0, 0}, {1, 1}}), std::invalid_argument);
    EXPECT_THROW(Rules(Ends{1}, Ranges{{0, 0}, {1, 1}}), std::invalid_argument);
    EXPECT_THROW(Rules(Ends{}, Ranges{{0, 0}}), std::invalid_argument);
}

// The storage lives as long as any record holds it, whichever goes first and
// however it was passed on (under the sanitizers, a count off by one is a
// use after free or a leak here).
TEST(SharedRules, StorageOutlivesTheRecordsItWasMadeFor) {
    const RuleSlots slots = {{{1, 2}}, {}, {{4, 4}, {6, 9}}};
    Rules kept, moved;
    {
        Rules first(slots);
        Rules second = first;
        EXPECT_EQ(second.storage(), first.storage());
        kept = second;
        Rules &same = second;
        second = same;  // onto itself
        moved = std::move(first);
        EXPECT_TRUE(first.empty());  // NOLINT: a moved-from record holds nothing
        second = Rules(RuleSlots{{{3, 3}}});
        EXPECT_NE(second.storage(), kept.storage());
    }
    EXPECT_EQ(kept.storage(), moved.storage());
    EXPECT_EQ(kept.slots(), slots);
    moved = Rules();
    EXPECT_EQ(kept.slots(), slots);
    EXPECT_EQ(moved.storage(), nullptr);
}

TEST(SharedRules, AnEditReachesOnlyItsRecord) {
    const Policy before = compiled();
    Policy p = before;
    ClassType &a = p.classes.at(0).types.at(0);
    ASSERT_EQ(a.type_id, p.type_id("a"));
    ASSERT_TRUE(shared(p, "a", "e"));
    a.rules.edit()[0] = {{7, 7}};  // a now reads h instead of g
    EXPECT_FALSE(shared(p, "a", "e"));
    EXPECT_TRUE(shared(p, "e", "f"));
    EXPECT_TRUE(p.grants(p.classes[0], 0, p.type_id("a"), p.type_id("h")));
    EXPECT_FALSE(p.grants(p.classes[0], 0, p.type_id("a"), p.type_id("g")));
    for (const char *s : {"e", "f"}) {
        EXPECT_TRUE(p.grants(p.classes[0], 0, p.type_id(s), p.type_id("g"))) << s;
        EXPECT_EQ(record(p, s).rules, record(before, s).rules) << s;
    }
    // The copy it was made from, which shared every storage, is unchanged.
    EXPECT_TRUE(before.grants(before.classes[0], 0, before.type_id("a"), before.type_id("g")));
    EXPECT_NE(lay_out(p), lay_out(before));
}

TEST(SharedRules, ReaderSharesRecordsThatPointAtTheSameRuns) {
    const Bytes file = lay_out(compiled());
    for (const Diagnostic &problem : verify_policy(file)) ADD_FAILURE() << format_problem(problem);
    const ReadResult read = read_policy(file);
    ASSERT_TRUE(read.policy);
    Policy p = *read.policy;
    EXPECT_TRUE(shared(p, "a", "e"));
    EXPECT_TRUE(shared(p, "e", "f"));
    EXPECT_FALSE(shared(p, "a", "b"));
    // Records of equal rules laid out with one run each point at the same
    // runs, so they share too.
    EXPECT_TRUE(shared(p, "a", "d"));
    EXPECT_EQ(lay_out(p), file);
    // A record read as shared changes alone.
    ClassType &e = p.classes.at(0).types.at(4);
    ASSERT_EQ(e.type_id, p.type_id("e"));
    e.rules.edit()[1] = {{7, 7}};
    EXPECT_TRUE(p.grants(p.classes[0], 1, p.type_id("e"), p.type_id("h")));
    EXPECT_FALSE(p.grants(p.classes[0], 1, p.type_id("a"), p.type_id("h")));
    EXPECT_FALSE(p.grants(p.classes[0], 1, p.type_id("f"), p.type_id("h")));
    EXPECT_EQ(lay_out(*read.policy), file);
}

}  // namespace shared_rules
