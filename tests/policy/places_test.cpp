// The side table of places: every allow with its place and what it grants in
// source terms, and the places of the names it refers to.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "policy/places.h"
#include "policy/reader.h"
#include "policy/source_map.h"
#include "policy/writer.h"
#include "policy/source.h"

namespace {

namespace policy = tavril::policy;

// Two modules: the second adds an allow to the first's class, one header
// table and one inline table, groups nested, ranges in both spellings.
const std::string kBase = R"(policy_id = 7
types = ["alice", "bob", "carol", "q0", "q1", "q2"]
[groups]
staff = ["alice", "bob"]
all_staff = ["staff"]
[class.print]
id = 1
permissions = ["enqueue", "purge", "admin"]
no_rule = ["admin"]
[[class.print.allow]]
senders = ["all_staff"]
permissions = ["enqueue"]
objects = ["q0..q1"]
[derive.alice]
tmp = "q2"
)";
const std::string kModule = R"(first_type_id = 6
types = ["dave"]
[class.print]
allow = [{senders = [6, "carol"], permissions = ["purge", "enqueue"], objects = [{from = 4, to = "q2"}, "q0"]}]
)";

policy::CompileResult two_modules() {
    return policy::compile_sources({{"base.toml", kBase}, {"mod/print.toml", kModule}});
}

std::string where(const policy::Places &p, const policy::SourcePlace &at) {
    return std::string(p.path(at)) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

std::string ids(const std::vector<policy::IdRange> &set) {
    std::string out;
    for (const policy::IdRange &r : set)
        out += (out.empty() ? "" : ",") + std::to_string(r.low) + "-" + std::to_string(r.high);
    return out;
}

TEST(Places, AllowsKeepTheirPlaceAndWhatTheyGrant) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy) << r.errors;
    const policy::Places &p = r.places;
    ASSERT_EQ(p.files, (std::vector<std::string>{"base.toml", "mod/print.toml"}));
    ASSERT_EQ(p.allows.size(), 2u);

    const policy::AllowPlace &header = p.allows[0];
    EXPECT_EQ(where(p, header.at), "base.toml:10:1");
    EXPECT_EQ(header.class_name, "print");
    ASSERT_EQ(header.permissions.size(), 1u);
    EXPECT_EQ(header.permissions[0].name, "enqueue");
    EXPECT_EQ(where(p, header.permissions[0].at), "base.toml:12:16");
    ASSERT_EQ(header.senders.size(), 1u);
    EXPECT_EQ(header.senders[0].kind, policy::AllowItem::Kind::group);
    EXPECT_EQ(header.senders[0].text, "all_staff");
    EXPECT_EQ(ids(header.senders[0].ids), "0-1");
    ASSERT_EQ(header.objects.size(), 1u);
    EXPECT_EQ(header.objects[0].kind, policy::AllowItem::Kind::range);
    EXPECT_EQ(ids(header.object_ids), "3-4");

    const policy::AllowPlace &inline_table = p.allows[1];
    EXPECT_EQ(where(p, inline_table.at), "mod/print.toml:4:10");
    ASSERT_EQ(inline_table.senders.size(), 2u);
    EXPECT_EQ(inline_table.senders[0].kind, policy::AllowItem::Kind::id);
    EXPECT_EQ(inline_table.senders[0].text, "6");
    EXPECT_EQ(inline_table.senders[1].kind, policy::AllowItem::Kind::type);
    EXPECT_EQ(ids(inline_table.sender_ids), "2-2,6-6");
    ASSERT_EQ(inline_table.objects.size(), 2u);
    EXPECT_EQ(inline_table.objects[0].text, "4..q2");
    EXPECT_EQ(ids(inline_table.objects[0].ids), "4-5");
    EXPECT_EQ(ids(inline_table.object_ids), "3-5");
    EXPECT_EQ(where(p, inline_table.objects[1].at), "mod/print.toml:4:105");
    EXPECT_TRUE(inline_table.instances.empty());
}

// The allows come in source order (path, then line, then column), not in
// the order the classes are resolved or the files given.
TEST(Places, AllowsInSourceOrder) {
    const std::string z = R"(policy_id = 1
types = ["t0", "t1"]
[class.zeta]
id = 1
permissions = ["p"]
[[class.zeta.allow]]
senders = ["t0"]
permissions = ["p"]
objects = ["t1"]
[class.alpha]
id = 2
permissions = ["p"]
allow = [{senders = ["t1"], permissions = ["p"], objects = ["t0"]}, {senders = ["t0"], permissions = ["p"], objects = ["t0"]}]
)";
    const std::string a = R"([[class.zeta.allow]]
senders = ["t1"]
permissions = ["p"]
objects = ["t1"]
[[class.alpha.allow]]
senders = ["t0"]
permissions = ["p"]
objects = ["t1"]
)";
    const policy::CompileResult r = policy::compile_sources({{"z.toml", z}, {"a.toml", a}});
    ASSERT_TRUE(r.policy) << r.errors;
    std::vector<std::string> order;
    for (const policy::AllowPlace &allow : r.places.allows)
        order.push_back(where(r.places, allow.at) + " " + std::string(allow.class_name));
    EXPECT_EQ(order, (std::vector<std::string>{"a.toml:1:1 zeta", "a.toml:5:1 alpha",
                                               "z.toml:6:1 zeta", "z.toml:13:10 alpha",
                                               "z.toml:13:69 alpha"}));
}

TEST(Places, DeclarationsByWhatTheyName) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    const policy::Places &p = r.places;
    EXPECT_EQ(where(p, p.types.at(0)), "base.toml:2:10");
    EXPECT_EQ(where(p, p.types.at(6)), "mod/print.toml:2:10");
    EXPECT_EQ(where(p, p.groups.find("all_staff")->second), "base.toml:5:1");
    EXPECT_EQ(where(p, p.classes.find("print")->second), "base.toml:6:8");
    EXPECT_EQ(where(p, p.permissions.find(std::pair<std::string, std::string>("print", "purge"))->second),
              "base.toml:8:27");
    EXPECT_EQ(where(p, p.derived.find(std::pair<uint32_t, std::string>(0, "tmp"))->second),
              "base.toml:15:1");
}

// Which allows grant a request, against the model's own answer for every
// request of the class.
TEST(Places, GrantingAllowsAgreeWithTheModel) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    const policy::Policy &model = *r.policy;
    const policy::Class &cls = *model.find_class("print");
    for (const policy::Permission &perm : cls.permissions)
        for (uint32_t s = 0; s < model.types.size(); ++s)
            for (uint32_t o = 0; o < model.types.size(); ++o) {
                const auto slot = model.resolve("print", perm.name, model.policy_id);
                const bool granted = slot && model.grants(cls, *slot, s, o);
                const auto cited = r.places.granting("print", perm.name, s, o);
                EXPECT_EQ(granted, !cited.empty()) << perm.name << " " << s << " " << o;
            }
    EXPECT_EQ(r.places.granting("print", "enqueue", 2, 3), (std::vector<size_t>{1}));
    EXPECT_EQ(r.places.granting("print", "enqueue", 0, 3), (std::vector<size_t>{0}));
    EXPECT_TRUE(r.places.granting("print", "admin", 0, 3).empty());
}

// ---- The source-map blob

// What a decoded table says, as text, to compare two tables whole.
std::string dump(const policy::Places &p) {
    std::string out;
    for (const std::string &f : p.files) out += "file " + f + "\n";
    for (const policy::AllowPlace &a : p.allows) {
        out += where(p, a.at) + " " + std::string(a.class_name) + ":";
        for (const auto &perm : a.permissions) out += " " + std::string(perm.name) + "@" + where(p, perm.at);
        for (const auto *items : {&a.senders, &a.objects}) {
            out += " |";
            for (const policy::AllowItem &i : *items)
                out += " " + std::to_string(static_cast<int>(i.kind)) + ":" + std::string(i.text) +
                       "@" + where(p, i.at) + "=" + ids(i.ids);
        }
        out += " senders " + ids(a.sender_ids) + " objects " + ids(a.object_ids) + "\n";
    }
    return out;
}

// Both versions: 2, which the compiler writes, and 1, which older files hold.
TEST(SourceMap, DecodesWhatWasEncoded) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    for (const uint32_t version : {1u, 2u}) {
        const policy::Bytes blob = policy::encode_source_map(r.places, version);
        EXPECT_EQ(policy::get_u32(blob, 4), version);
        const policy::SourceMapRead read = policy::decode_source_map(blob);
        ASSERT_TRUE(read.places) << (read.problems.empty() ? "" : read.problems[0].message);
        EXPECT_TRUE(read.problems.empty());
        EXPECT_EQ(dump(*read.places), dump(r.places)) << "version " << version;
        EXPECT_TRUE(policy::check_source_map(*read.places, *r.policy).empty());
    }
    EXPECT_LT(policy::encode_source_map(r.places, 2).size(),
              policy::encode_source_map(r.places, 1).size() / 2);
}

// Lines far apart, backwards and at the ends of their range survive the
// differences version 2 stores.
TEST(SourceMap, LinesOfAnyDistance) {
    policy::Places p;
    p.files = {"a.toml"};
    const uint32_t lines[] = {4294967295u, 0, 1, 4294967294u, 7, 3};
    for (const uint32_t line : lines) {
        policy::AllowPlace a;
        a.at = {0, line, 1};
        a.class_name = p.keep("c");
        p.allows.push_back(a);
    }
    // The encoder puts them in source order; the decoder gets the same lines.
    const policy::SourceMapRead sorted = policy::decode_source_map(policy::encode_source_map(p));
    ASSERT_TRUE(sorted.places) << sorted.problems[0].message;
    ASSERT_EQ(sorted.places->allows.size(), std::size(lines));
    std::vector<uint32_t> expected(std::begin(lines), std::end(lines)), got;
    std::sort(expected.begin(), expected.end());
    for (const policy::AllowPlace &a : sorted.places->allows) got.push_back(a.at.line);
    EXPECT_EQ(got, expected);
}

void put(policy::Bytes &b, size_t at, uint32_t v) { policy::put_u32(b, at, v); }

// Each corruption is reported at its place and gives no table; none
// allocates for a count the bytes cannot hold.
TEST(SourceMap, RefusesWhatItCannotRead) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    // In version 1, whose words are four bytes, the stream is: header (24),
    // two files (8 each), then the first allow: class name (8), its place
    // (12), instance count, permission count, ...
    const policy::Bytes good = policy::encode_source_map(r.places, 1);
    const struct {
        const char *label;
        std::function<void(policy::Bytes &)> corrupt;
        std::string message;
    } cases[] = {
        {"ShortHeader", [](policy::Bytes &b) { b.resize(20); }, "shorter than its 24-byte header"},
        {"Version", [](policy::Bytes &b) { put(b, 4, 3); }, "version 3 is not 1 or 2"},
        {"StringsOutside", [](policy::Bytes &b) { put(b, 20, 0xFFFFFFF0u); }, "string table lies outside"},
        {"FileCount", [](policy::Bytes &b) { put(b, 8, 0x40000000u); }, "file count 1073741824"},
        {"AllowCount", [](policy::Bytes &b) { put(b, 12, 0xFFFFFFFFu); }, "allow count 4294967295"},
        {"NamePastTable", [](policy::Bytes &b) { put(b, 28, 0xFFFFu); }, "a name runs past the string table"},
        {"FileIdUnknown", [](policy::Bytes &b) { put(b, 48, 7); }, "file 7 is not in the file list"},
        {"InstanceCount", [](policy::Bytes &b) { put(b, 60, 0x10000000u); }, "instance count"},
    };
    for (const auto &c : cases) {
        policy::Bytes bad = good;
        c.corrupt(bad);
        const policy::SourceMapRead read = policy::decode_source_map(bad, "SMAP", 100);
        EXPECT_FALSE(read.places) << c.label;
        ASSERT_FALSE(read.problems.empty()) << c.label;
        EXPECT_NE(read.problems[0].message.find(c.message), std::string::npos)
            << c.label << ": " << read.problems[0].message;
    }
    // Version 2: a word past 32 bits, and one that never ends before the
    // string table (the first file's name offset at byte 24).
    const policy::Bytes compact = policy::encode_source_map(r.places, 2);
    const struct {
        const char *label;
        std::vector<uint8_t> word;
        std::string message;
    } words[] = {
        {"PastThirtyTwoBits", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, "a word holds more than 32 bits"},
        {"SixBytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "a word holds more than 32 bits"},
    };
    for (const auto &w : words) {
        policy::Bytes bad = compact;
        bad.erase(bad.begin() + 24);  // the first file's offset, one byte (0)
        bad.insert(bad.begin() + 24, w.word.begin(), w.word.end());
        policy::put_u32(bad, 16, policy::get_u32(compact, 16) + static_cast<uint32_t>(w.word.size()) - 1);
        const policy::SourceMapRead read = policy::decode_source_map(bad);
        EXPECT_FALSE(read.places) << w.label;
        ASSERT_FALSE(read.problems.empty()) << w.label;
        EXPECT_NE(read.problems[0].message.find(w.message), std::string::npos)
            << w.label << ": " << read.problems[0].message;
    }
    {
        policy::Bytes endless = compact;
        const uint32_t strings = policy::get_u32(compact, 16);
        std::fill(endless.begin() + 24, endless.begin() + strings, 0x80);
        const policy::SourceMapRead read = policy::decode_source_map(endless);
        EXPECT_FALSE(read.places);
        ASSERT_FALSE(read.problems.empty());
        EXPECT_NE(read.problems[0].message.find("more than 32 bits"), std::string::npos)
            << read.problems[0].message;
    }
    // Every truncation of either version is refused (or, cut in the
    // padding, read whole).
    for (const policy::Bytes *whole : {&good, &compact})
        for (size_t n = 0; n < whole->size(); ++n) {
            const policy::Bytes cut(whole->begin(), whole->begin() + static_cast<ptrdiff_t>(n));
            const policy::SourceMapRead read = policy::decode_source_map(cut);
            EXPECT_TRUE(!read.places || n + 4 > whole->size()) << n;
        }
}

// The model a blob does not fit: a class or permission it lacks.
TEST(SourceMap, CheckNamesWhatTheModelLacks) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    policy::Policy other = *r.policy;
    other.classes[0].permissions.pop_back();  // "admin", which no allow grants
    other.classes[0].permissions[1].name = "flush";
    const auto problems = policy::check_source_map(r.places, other);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(std::get<policy::BinaryPlace>(problems[0].where).record, "allow 1");
    EXPECT_EQ(problems[0].message, "the allow names a permission its class lacks");
    other.classes[0].name = "printer";
    EXPECT_EQ(policy::check_source_map(r.places, other).size(), 2u);
}

// verify's way, each allow checked as it is read and let go, finds what
// reading the blob whole and checking its places finds, in the same order:
// over the file with its source map damaged at every word, against the
// compile's model and one that lacks a class's permission.
TEST(SourceMap, CheckedAsReadFindsWhatTheWholeReadFinds) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy && r.canonical);
    const policy::Bytes file = policy::encode_canonical(
        *r.canonical, {{policy::kSourceMapTag, policy::encode_source_map(r.places)}});
    const policy::FileLayout layout = policy::read_policy(file).layout;
    const auto map = std::find_if(layout.blobs.begin(), layout.blobs.end(),
                                  [](const auto &b) { return b.tag == policy::kSourceMapTag; });
    ASSERT_NE(map, layout.blobs.end());
    policy::Policy lacking = *r.policy;
    lacking.classes[0].permissions[1].name = "flush";
    const auto lines = [](const std::vector<policy::Diagnostic> &problems) {
        std::string out;
        for (const policy::Diagnostic &d : problems) out += policy::format_problem(d) + "\n";
        return out;
    };
    size_t checked = 0;
    for (uint64_t at = map->offset; at + 4 <= uint64_t{map->offset} + map->size; at += 4)
        for (const uint32_t value : {0u, 1u, 0xFFFFFFFFu, policy::get_u32(file, at) + 1}) {
            policy::Bytes damaged = file;
            policy::put_u32(damaged, at, value);
            for (const policy::Policy *model : {&*r.policy, static_cast<const policy::Policy *>(&lacking)}) {
                const policy::SourceMapRead whole = policy::read_source_map(damaged, layout);
                std::vector<policy::Diagnostic> expected = whole.problems;
                if (whole.places) {
                    const auto found = policy::check_source_map(*whole.places, *model, map->label,
                                                                map->offset);
                    expected.insert(expected.end(), found.begin(), found.end());
                    ++checked;
                }
                EXPECT_EQ(lines(policy::verify_source_map(damaged, layout, *model)),
                          lines(expected))
                    << "word at " << at << " := " << value;
            }
        }
    EXPECT_GT(checked, 0u);  // some damage leaves the blob readable
    // Nothing damaged: the lacking model's one warning.
    EXPECT_EQ(policy::verify_source_map(file, layout, lacking).size(), 1u);
}

}  // namespace
