// Sources shaped to break the parser or the resolver: dotted keys and
// nesting refused at their place before parsing, while long lines, strings
// and comments that only look deep pass; groups nested or cycling thousands
// deep resolved without descending the stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/source.h"
#include "policy/source_limits.h"

namespace {

namespace policy = tavril::policy;

std::string repeat(std::string_view piece, size_t times, std::string_view between = "") {
    std::string out;
    for (size_t k = 0; k < times; ++k) {
        if (k > 0) out += between;
        out += piece;
    }
    return out;
}

// "ID LINE:COL" of the scanner's finding, or "" for none.
std::string scan(const std::string &text) {
    policy::SourceSet sources;
    const uint32_t file = sources.add("p.toml", text);
    const auto d = policy::check_source_limits(sources, file);
    if (!d) return "";
    const auto &at = std::get<policy::SourcePlace>(d->where);
    return std::string(d->id) + " " + std::to_string(at.line) + ":" + std::to_string(at.column);
}

struct Shape {
    const char *label;
    std::string text;
    std::string expected;
};

const std::string kKey64 = repeat("a", 64, ".");
const std::string kKey65 = repeat("a", 65, ".");

const Shape kShapes[] = {
    {"KeyAtTheLimit", "policy_id = 1\n" + kKey64 + " = 1\n", ""},
    {"KeyPastTheLimit", "policy_id = 1\n" + kKey65 + " = 1\n", "key-segments 2:1"},
    {"HugeDottedKey", repeat("a", 40000, ".") + " = 1\n", "key-segments 1:1"},
    {"KeySpacedAndQuoted", "x = 1\n  " + repeat("\"a.b\"", 65, " . ") + " = 1\n",
     "key-segments 2:3"},
    {"TableHeader", "[" + kKey65 + "]\n", "key-segments 1:2"},
    {"ArrayOfTablesHeader", "[[" + kKey65 + "]]\n", "key-segments 1:3"},
    {"KeyInInlineTable", "x = { " + kKey65 + " = 1 }\n", "key-segments 1:7"},
    // Segments of different lines are different keys.
    {"ShortKeysOnManyLines", repeat("a.b.c = 1", 1000, "\n"), ""},
    {"ArraysAtTheLimit", "x = " + repeat("[", 64) + repeat("]", 64) + "\n", ""},
    {"ArraysPastTheLimit", "x = " + repeat("[", 65) + repeat("]", 65) + "\n", "nesting-depth 1:69"},
    {"InlineTablesPastTheLimit", "x = " + repeat("{a=", 65) + "1" + repeat("}", 65),
     "nesting-depth 1:197"},
    {"NestingAcrossLines", "x = [\n" + repeat("[\n", 64) + "]\n", "nesting-depth 65:1"},
    // Closed arrays do not add up.
    {"ManyShallowArrays", "x = [" + repeat("[[1], [2]]", 10000, ", ") + "]\n", ""},
    {"BracketsInStrings", "x = [\"" + repeat("[{", 1000) + "\", '" + repeat("[", 100) + "']\n", ""},
    {"DotsInStrings", "types = [\"" + kKey65 + "\", '" + kKey65 + "']\n", ""},
    {"EscapedQuoteInString", "x = [\"\\\"" + repeat("[", 100) + "\"]\n", ""},
    {"BracketsInComment", "x = 1 # " + repeat("[", 100) + " " + kKey65 + "\n", ""},
    {"MultilineStrings",
     "x = \"\"\"\n" + repeat("[", 100) + "\n\"\"\"\"\ny = '''\n" + kKey65 + "\n'''\n", ""},
    {"AfterMultilineString", "x = '''\n[\n'''\ny = " + repeat("[", 65), "nesting-depth 4:69"},
    {"UnclosedStringEndsAtLineEnd", "x = \"" + repeat("[", 100) + "\n" + kKey65 + " = 1\n",
     "key-segments 2:1"},
    {"LongTypesList",
     "types = [" + repeat("\"t\"", 100000, ", ") + "]\ng = [" + repeat("1.5", 1000, ", ") + "]\n",
     ""},
};

class ShapeTest : public testing::TestWithParam<Shape> {};

TEST_P(ShapeTest, ScannerFindsTheFirstPlacePastALimit) {
    EXPECT_EQ(scan(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ShapeTest, testing::ValuesIn(kShapes),
                         [](const auto &p) { return std::string(p.param.label); });

std::vector<std::string> messages(const policy::CompileResult &r) {
    std::vector<std::string> out;
    for (const policy::Diagnostic &d : r.diagnostics) {
        const auto &at = std::get<policy::SourcePlace>(d.where);
        out.push_back(std::string(d.id) + " " + std::to_string(at.line) + ":" +
                      std::to_string(at.column) + " " + d.message);
    }
    return out;
}

// The refusal is what the compile reports, alone, in place of the parser's.
TEST(SourceLimits, CompileReportsTheLimitAndReadsNoFurther) {
    const auto r =
        policy::compile_sources({{"a.toml", "policy_id = 1\nx = " + repeat("[", 100) + "\n"},
                                 {"b.toml", "types = [\"t\"]\nnope = 1\n"}});
    EXPECT_EQ(messages(r),
              (std::vector<std::string>{"nesting-depth 2:69 arrays and inline tables nested more "
                                        "than 64 deep; the language needs two"}));
    EXPECT_FALSE(r.policy);
}

// g0 holds g1, ..., the last holds the type: every group has the type.
std::string group_chain(size_t length, bool cycle) {
    std::string text = "policy_id = 1\ntypes = [\"t\"]\n[groups]\n";
    for (size_t k = 0; k < length; ++k) {
        // Appended, not added: g++ 12 warns falsely (-Wrestrict) on a
        // literal + a temporary string here.
        const std::string next =
            k + 1 < length ? std::string("g").append(std::to_string(k + 1)) : (cycle ? "g0" : "t");
        text.append("g").append(std::to_string(k)).append(" = [\"").append(next).append("\"]\n");
    }
    return text;
}

TEST(GroupDepth, ChainOfTenThousandGroupsResolves) {
    const auto r = policy::compile_sources({{"p.toml", group_chain(10000, false)}});
    ASSERT_TRUE(r.policy) << (messages(r).empty() ? "" : messages(r)[0]);
    ASSERT_EQ(r.policy->groups.size(), 10000u);
    for (const auto &[name, members] : r.policy->groups)
        EXPECT_EQ(members, std::vector<uint32_t>{0}) << name;
}

TEST(GroupDepth, CycleOfTenThousandGroupsIsReportedOnce) {
    const auto r = policy::compile_sources({{"p.toml", group_chain(10000, true)}});
    EXPECT_EQ(messages(r),
              (std::vector<std::string>{
                  "group-cycle 4:1 group 'g0' contains itself (g0 -> g1 -> g2 -> g3 -> ... (9992 "
                  "more) -> g9996 -> g9997 -> g9998 -> g9999 -> g0)"}));
}

// What the walk must keep from the recursive one: a short cycle named
// whole, groups that only lead into a cycle failing without a report of
// their own, and a group shared by two others resolved once.
TEST(GroupDepth, ShortCycleAndSharedGroups) {
    const auto r = policy::compile_sources({{"p.toml", R"(policy_id = 1
types = ["t", "u"]
[groups]
a = ["b", "t"]
b = ["c"]
c = ["b", "u"]
x = ["y", "z"]
y = ["z", "t"]
z = ["u"]
)"}});
    EXPECT_EQ(
        messages(r),
        (std::vector<std::string>{"group-cycle 5:1 group 'b' contains itself (b -> c -> b)"}));
    const auto fixed = policy::compile_sources({{"p.toml", R"(policy_id = 1
types = ["t", "u"]
[groups]
x = ["y", "z"]
y = ["z", "t"]
z = ["u"]
)"}});
    ASSERT_TRUE(fixed.policy);
    EXPECT_EQ(fixed.policy->groups.at("x"), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(fixed.policy->groups.at("z"), (std::vector<uint32_t>{1}));
}

}  // namespace
