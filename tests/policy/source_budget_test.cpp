// What a compile's expansions may take: each refused, at the place that
// makes it grow, before it is built; the sizes --max-memory takes; and the
// rules the resolver unites for a sender equal to a brute-force union.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "policy/source.h"
#include "policy/source_budget.h"
#include "policy/source_names.h"

namespace {

namespace policy = tavril::policy;

// The first error (warnings, such as an unused group, do not matter here).
std::string headline(const policy::CompileResult &r) {
    const auto error = std::find_if(r.diagnostics.begin(), r.diagnostics.end(), [](const auto &d) {
        return d.severity == policy::Severity::error;
    });
    if (error == r.diagnostics.end()) return "";
    const policy::Diagnostic &d = *error;
    const auto &at = std::get<policy::SourcePlace>(d.where);
    return std::string(d.id) + " " + std::to_string(at.line) + ":" + std::to_string(at.column);
}

std::string names(const char *prefix, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k)
        out.append(k ? ", \"" : "\"").append(prefix).append(std::to_string(k)).append("\"");
    return out;
}

// Each grows past what it is given from a few lines; the expected place is
// the group, derived name or allow that makes it grow.
struct Growth {
    const char *label;
    std::string text;
    uint64_t max_memory;
    std::string expected;  // "" compiles
};

const std::string kHead = "policy_id = 1\ntypes = [\"t\"]\n";

const Growth kGrowths[] = {
    {"GroupOfManyIds", kHead + "[groups]\ng = [\"0..3999999\"]\n", 16 << 20, "output-limit 4:1"},
    {"GroupWithinBudget", kHead + "[groups]\ng = [\"0..999\"]\n", 1 << 20, ""},
    // One long name given to every id of a group: each copy is priced.
    {"LongDerivedNameOverGroup",
     kHead + "[groups]\ng = [\"0..99999\"]\n[derive.g]\n" + std::string(1000, 'n') + " = \"t\"\n",
     64 << 20, "output-limit 6:1"},
    {"ShortDerivedNameOverGroup", kHead + "[groups]\ng = [\"0..99\"]\n[derive.g]\nrun = \"t\"\n",
     1 << 20, ""},
    // Every sender's record has a rule for each of the 5,000 permissions,
    // though one is granted; the second allow is the heavier one.
    {"RecordsOfManyPermissions",
     kHead + "[groups]\ng = [\"0..9999\"]\n[class.c]\nid = 1\npermissions = [" + names("p", 5000) +
         "]\n[[class.c.allow]]\nsenders = 0\npermissions = \"p0\"\nobjects = \"t\"\n"
         "[[class.c.allow]]\nsenders = \"g\"\npermissions = \"p1\"\nobjects = \"t\"\n",
     512 << 20, "output-limit 12:1"},
    // Past the 32-bit offsets whatever the budget: 60,000 records of
    // 8 + 4 * 20,000 bytes, counted without being built.
    {"ClassBlobPastOffsets",
     kHead + "[groups]\ng = [\"0..59999\"]\n[class.c]\nid = 1\npermissions = [" +
         names("p", 20000) +
         "]\n[[class.c.allow]]\nsenders = \"g\"\npermissions = \"p0\"\nobjects = \"t\"\n",
     uint64_t{1} << 50, "output-limit 8:1"},
};

class GrowthTest : public testing::TestWithParam<Growth> {};

TEST_P(GrowthTest, RefusedWhereItGrows) {
    const auto r = policy::compile_sources({{"p.toml", GetParam().text}},
                                           {.max_memory = GetParam().max_memory});
    EXPECT_EQ(headline(r), GetParam().expected);
    EXPECT_EQ(r.policy.has_value(), GetParam().expected.empty());
    if (!GetParam().expected.empty()) {
        EXPECT_EQ(r.errors, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, GrowthTest, testing::ValuesIn(kGrowths),
                         [](const auto &p) { return std::string(p.param.label); });

TEST(OutputLimit, MessageNamesTheBudgetAndTheClass) {
    const auto r = policy::compile_sources({{"p.toml", kGrowths[4].text}}, {.max_memory = 1 << 29});
    ASSERT_EQ(r.diagnostics.size(), 1u);
    const policy::Diagnostic &d = r.diagnostics[0];
    EXPECT_NE(d.message.find("class 'c' needs more than "), std::string::npos) << d.message;
    EXPECT_NE(d.message.find("budget is 536870912 bytes (--max-memory)"), std::string::npos)
        << d.message;
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_EQ(std::get<policy::SourcePlace>(d.notes[0].where).line, 5u);
}

// The run's suggestions are closest()'s while the budget lasts (each
// comparison costs the product of the lengths, one more each), then none.
TEST(Suggestions, EqualClosestUntilTheBudgetIsSpent) {
    const std::vector<std::string_view> known = {"queue_t", "queue_s",        "shell_t",
                                                 "user_t",  "spool_daemon_t", "x"};
    const policy::NameIndex index(known);
    const std::string_view asked[] = {"quue_t",       "queue_x", "shel_t",       "usr_t",
                                      "spool_daemon", "y",       "nothing_like", ""};
    policy::Suggestions unlimited(uint64_t{1} << 40);
    for (const std::string_view name : asked)
        EXPECT_EQ(unlimited.closest(name, index), policy::closest(name, known)) << name;
    // "quue_t" is compared with the names of 4 to 8 bytes: "queue_t", "queue_s",
    // "shell_t", "user_t", 7 * 8 * 3 + 7 * 7 = 217 in all.
    policy::Suggestions tight(217);
    EXPECT_EQ(tight.closest("quue_t", index), "queue_t");
    EXPECT_EQ(tight.closest("quue_t", index), "");
    policy::Suggestions short_of_one(216);
    EXPECT_EQ(short_of_one.closest("quue_t", index), "");
    EXPECT_EQ(short_of_one.closest("y", index), "");  // spent for the run
}

// 20,000 unknown members against 20,000 types: the first get their
// suggestion, and the run ends with every error reported.
TEST(Suggestions, ThousandsOfUnknownNames) {
    std::string text = "policy_id = 1\ntypes = [" + names("type_", 20000) + "]\n[groups]\ng = [" +
                       names("typo_", 20000) + "]\n";
    const auto r = policy::compile_sources({{"p.toml", text}});
    ASSERT_EQ(r.errors, 20000u);
    EXPECT_EQ(r.diagnostics.front().message,
              "unknown type or group 'typo_0' (did you mean 'type_0'?)");
    EXPECT_EQ(r.diagnostics.back().message, "unknown type or group 'typo_19999'");
}

struct Size {
    const char *text;
    std::optional<uint64_t> expected;
};

TEST(MemorySize, Parse) {
    const Size cases[] = {
        {"1073741824", uint64_t{1} << 30},
        {"512M", uint64_t{512} << 20},
        {"512m", uint64_t{512} << 20},
        {"4G", uint64_t{4} << 30},
        {"4GiB", uint64_t{4} << 30},
        {"4gib", uint64_t{4} << 30},
        {"2T", uint64_t{2} << 40},
        {"100B", 100},
        {"64K", 65536},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"4GB", std::nullopt},
        {"4 G", std::nullopt},
        {"4X", std::nullopt},
        {"4BiB", std::nullopt},
        {"-1", std::nullopt},
        {"16777216T", std::nullopt},  // past 2^64
        {"18446744073709551616", std::nullopt},
    };
    for (const Size &c : cases) EXPECT_EQ(policy::parse_memory_size(c.text), c.expected) << c.text;
}

TEST(MemorySize, DefaultBudgetIsAtMostFourGiB) {
    const uint64_t budget = policy::default_memory_budget();
    EXPECT_GT(budget, 0u);
    EXPECT_LE(budget, uint64_t{4} << 30);
}

uint32_t draw(std::mt19937 &random) { return static_cast<uint32_t>(random()); }

// Random allows over a few senders with overlapping, adjacent and nested
// object ranges: each compiled rule equals the union brute force finds, the
// way the file stores it (disjoint ascending ranges, adjacent ones joined).
TEST(SenderRules, UnionOfAllowsEqualsBruteForce) {
    std::mt19937 random(16);  // 32-bit draws
    for (int round = 0; round < 40; ++round) {
        constexpr uint32_t kSenders = 4, kPerms = 3;
        std::string text = "policy_id = 1\ntypes = [" + names("t", 4) +
                           "]\n[class.c]\nid = 1\npermissions = [" + names("p", kPerms) + "]\n";
        std::set<uint32_t> granted[kSenders][kPerms];
        const int allows = 1 + static_cast<int>(draw(random) % 12);
        for (int a = 0; a < allows; ++a) {
            const uint32_t sender = draw(random) % kSenders, perm = draw(random) % kPerms;
            std::string objects;
            for (int k = 0, n = 1 + static_cast<int>(draw(random) % 4); k < n; ++k) {
                // Low ids crowd together; some ranges reach the top of 65535.
                const uint32_t low = draw(random) % 2 ? draw(random) % 300 : draw(random) % 65536;
                const uint32_t high =
                    std::min<uint32_t>(65535, low + draw(random) % (draw(random) % 2 ? 70 : 3000));
                objects +=
                    (k ? ", \"" : "\"") + std::to_string(low) + ".." + std::to_string(high) + "\"";
                for (uint32_t id = low; id <= high; ++id) granted[sender][perm].insert(id);
            }
            text += "[[class.c.allow]]\nsenders = " + std::to_string(sender) +
                    "\npermissions = \"p" + std::to_string(perm) + "\"\nobjects = [" + objects +
                    "]\n";
        }
        const auto r = policy::compile_sources(
            {{"p.toml", text}}, {.suppressed = {"range-overlap", "unheld-permission"}});
        ASSERT_TRUE(r.policy) << text;
        const policy::Class &cls = r.policy->classes.at(0);
        for (const policy::ClassType &t : cls.types)
            for (uint32_t p = 0; p < kPerms; ++p) {
                std::vector<policy::Range> expected;
                for (const uint32_t id : granted[t.type_id][p]) {
                    if (!expected.empty() && expected.back().high + 1u == id)
                        expected.back().high = static_cast<uint16_t>(id);
                    else
                        expected.push_back({static_cast<uint16_t>(id), static_cast<uint16_t>(id)});
                }
                ASSERT_EQ(t.rules[p].size(), expected.size())
                    << "sender " << t.type_id << " p" << p << "\n"
                    << text;
                for (size_t k = 0; k < expected.size(); ++k) {
                    EXPECT_EQ(t.rules[p][k].low, expected[k].low);
                    EXPECT_EQ(t.rules[p][k].high, expected[k].high);
                }
            }
    }
}

// More permissions united at once than the merger has bitmaps for: the
// rest are gathered and sorted, with the same result.
TEST(SenderRules, ManyPermissionsUnitedAtOnce) {
    const std::string perms = names("p", 300);
    std::string text =
        "policy_id = 1\ntypes = [\"t\"]\n[class.c]\nid = 1\npermissions = [" + perms + "]\n";
    const char *objects[] = {"[\"10..20\", 40]", "[\"21..30\", \"38..39\", 65535]",
                             "[\"0..5\", \"15..45\"]"};
    for (const char *o : objects)
        text += std::string("[[class.c.allow]]\nsenders = 0\npermissions = [") + perms +
                "]\nobjects = " + o + "\n";
    const auto r = policy::compile_sources({{"p.toml", text}}, {.suppressed = {"range-overlap"}});
    ASSERT_TRUE(r.policy) << headline(r);
    const policy::ClassType &t = r.policy->classes.at(0).types.at(0);
    ASSERT_EQ(t.rules.size(), 300u);
    for (const policy::Rule rule : t.rules) {
        ASSERT_EQ(rule.size(), 3u);
        EXPECT_EQ(rule[0].low, 0);
        EXPECT_EQ(rule[0].high, 5);
        EXPECT_EQ(rule[1].low, 10);
        EXPECT_EQ(rule[1].high, 45);
        EXPECT_EQ(rule[2].low, 65535);
        EXPECT_EQ(rule[2].high, 65535);
    }
}

}  // namespace
