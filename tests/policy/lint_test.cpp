// Redundant allows (lib/policy/lint.h): a table of cases with the allows
// named, and the interval answer against brute force over every request of
// random small classes; the coverages' tree (lib/policy/min_add_tree.h)
// against a plain row of counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "policy/lint.h"
#include "policy/min_add_tree.h"
#include "support/support.h"

namespace {

namespace lint = tavril::policy::lint;
using lint::AllowGrant;
using Spans = std::vector<lint::Span>;

struct Case {
    const char *label;
    std::vector<AllowGrant> allows;
    std::vector<std::vector<size_t>> expected;
};

const Case kCases[] = {
    {"AlikeTwiceTheLaterIsReported",
     {{{0}, {{1, 1}}, {{5, 5}}}, {{0}, {{1, 1}}, {{5, 5}}}},
     {{}, {0}}},
    {"TwoTogetherCoverOne",
     {{{0}, {{1, 2}}, {{5, 6}}}, {{0}, {{1, 2}}, {{7, 9}}}, {{0}, {{2, 2}}, {{6, 8}}}},
     {{}, {}, {0, 1}}},
    {"OneObjectLeftOutIsNotRedundant",
     {{{0}, {{1, 2}}, {{5, 6}}}, {{0}, {{1, 2}}, {{8, 9}}}, {{0}, {{2, 2}}, {{6, 8}}}},
     {{}, {}, {}}},
    {"OneSenderLeftOutIsNotRedundant",
     {{{0}, {{1, 1}}, {{5, 9}}}, {{0}, {{1, 2}}, {{6, 6}}}},
     {{}, {}}},
    {"SendersCoveredByTwoAllows",
     {{{0}, {{1, 3}}, {{5, 5}}}, {{0}, {{4, 9}}, {{5, 5}}}, {{0}, {{2, 6}}, {{5, 5}}}},
     {{}, {}, {0, 1}}},
    {"AnotherPermissionDoesNotCover",
     {{{0}, {{1, 1}}, {{5, 5}}}, {{1}, {{1, 1}}, {{5, 5}}}},
     {{}, {}}},
    {"EveryPermissionMustBeCovered",
     {{{0, 1}, {{1, 1}}, {{5, 5}}}, {{0}, {{1, 1}}, {{5, 5}}}, {{1}, {{1, 1}}, {{4, 6}}}},
     {{}, {0}, {}}},
    {"AWiderEarlierAllowCoversALaterOne",
     {{{0, 1}, {{0, 9}}, {{0, 65535}}}, {{1}, {{3, 3}}, {{7, 8}}}},
     {{}, {0}}},
    {"AnAllowThatGrantsNothingIsNeitherRedundantNorCovering",
     {{{0}, {}, {{5, 5}}}, {{0}, {{1, 1}}, {{5, 5}}}, {{0}, {{1, 1}}, {}}},
     {{}, {}, {}}},
    {"IdsAtTheTopOfTheRange",
     {{{0}, {{0xFFFFFFFEu, 0xFFFFFFFFu}}, {{65535, 65535}}},
      {{0}, {{0xFFFFFFFFu, 0xFFFFFFFFu}}, {{65535, 65535}}}},
     {{}, {0}}},
};

class RedundantAllowCases : public ::testing::TestWithParam<Case> {};

// The others named, for each allow; a redundant allow with none named is
// a fault the checks below would show.
std::vector<std::vector<size_t>> named(const std::vector<lint::Redundancy> &found) {
    std::vector<std::vector<size_t>> out;
    for (const lint::Redundancy &r : found) {
        EXPECT_EQ(r.redundant, !r.others.empty());
        out.push_back(r.others);
    }
    return out;
}

TEST_P(RedundantAllowCases, NameTheAllowsThatCoverThem) {
    const auto found = lint::redundant_allows(GetParam().allows, 1000, 10);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(named(*found), GetParam().expected);
}

// Past the number asked for, the others are said to be more.
TEST(RedundantAllows, NameAsManyOthersAsAskedFor) {
    std::vector<AllowGrant> allows(5, {{0}, {{1, 1}}, {{5, 5}}});
    const auto found = lint::redundant_allows(allows, 1000, 2);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)[4].others, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE((*found)[4].more);
    EXPECT_EQ((*found)[1].others, (std::vector<size_t>{0}));
    EXPECT_FALSE((*found)[1].more);
    EXPECT_FALSE((*found)[0].redundant);
}

INSTANTIATE_TEST_SUITE_P(Table, RedundantAllowCases, ::testing::ValuesIn(kCases),
                         tavril::test::ByLabel());

// ---- Against brute force

using Request = std::tuple<uint32_t, uint32_t, uint32_t>;  // sender, permission, object

std::set<Request> requests(const AllowGrant &a) {
    std::set<Request> out;
    for (const lint::Span &s : a.senders)
        for (uint32_t sender = s.low; sender <= s.high; ++sender)
            for (const uint32_t p : a.permissions)
                for (const lint::Span &o : a.objects)
                    for (uint32_t object = o.low; object <= o.high; ++object)
                        out.emplace(sender, p, object);
    return out;
}

// The same greedy order as the interval answer, on every request.
std::vector<std::vector<size_t>> brute_force(const std::vector<AllowGrant> &allows) {
    std::vector<std::set<Request>> sets;
    for (const AllowGrant &a : allows) sets.push_back(requests(a));
    std::vector<bool> withdrawn(allows.size(), false);
    std::vector<std::vector<size_t>> out(allows.size());
    for (size_t a = allows.size(); a-- > 0;) {
        if (sets[a].empty()) continue;
        std::set<Request> others;
        for (size_t b = 0; b < allows.size(); ++b)
            if (b != a && !withdrawn[b]) others.insert(sets[b].begin(), sets[b].end());
        bool redundant = true;
        for (const Request &r : sets[a]) redundant = redundant && others.count(r);
        if (!redundant) continue;
        for (size_t b = 0; b < allows.size(); ++b) {
            if (b == a || withdrawn[b]) continue;
            bool shares = false;
            for (const Request &r : sets[a]) shares = shares || sets[b].count(r);
            if (shares) out[a].push_back(b);
        }
        withdrawn[a] = true;
    }
    return out;
}

// Disjoint ascending spans below below, now and then none; the wider the
// ids, the more spans (and the deeper a coverage's tree).
Spans random_spans(std::mt19937 &rng, uint32_t below) {
    Spans out;
    uint32_t at = static_cast<uint32_t>(rng() % 4);
    const uint32_t stop = below / 4;  // one chance in stop of ending early
    while (at < below && rng() % stop != 0) {
        const uint32_t high = std::min<uint32_t>(below - 1, at + static_cast<uint32_t>(rng() % 4));
        out.push_back({at, high});
        at = high + 2 + static_cast<uint32_t>(rng() % 3);
    }
    return out;
}

TEST(RedundantAllows, AgreeWithBruteForceOverRandomClasses) {
    // Small classes reach every case of few allows; wide ones, coverages
    // of a hundred stretches and more, where a count pending high in the
    // tree must reach the stretches asked about.
    struct Shape {
        uint32_t ids, most_allows, seeds;
    };
    for (const Shape shape : {Shape{12, 7, 400}, Shape{60, 16, 300}}) {
        size_t redundant_seen = 0;
        for (uint32_t seed = 1; seed <= shape.seeds; ++seed) {
            std::mt19937 rng(seed);
            std::vector<AllowGrant> allows(1 + rng() % shape.most_allows);
            for (AllowGrant &a : allows) {
                for (uint32_t p = 0; p < 3; ++p)
                    if (rng() % 2) a.permissions.push_back(p);
                a.senders = random_spans(rng, shape.ids);
                a.objects = random_spans(rng, shape.ids);
                if (rng() % 4 == 0 && &a != &allows.front()) a = allows.front();  // alike allows
            }
            const auto got = lint::redundant_allows(allows, 1u << 20, allows.size());
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(named(*got), brute_force(allows)) << "ids " << shape.ids << ", seed " << seed;
            for (const auto &r : *got) redundant_seen += r.redundant ? 1 : 0;
        }
        // The random classes must reach the redundant case, or the
        // comparison says little.
        EXPECT_GT(redundant_seen, 50u) << "ids " << shape.ids;
    }
}

// The work is known before it is done: one allow of many senders and many
// object intervals, split into as many sender sets as it has senders by
// allows of one sender each, costs its intervals once per set.
TEST(RedundantAllows, WorkPastTheBudgetIsNotDone) {
    std::vector<AllowGrant> allows;
    AllowGrant wide{{0}, {{0, 999}}, {}};
    for (uint32_t o = 0; o < 2000; o += 2) wide.objects.push_back({o, o});
    allows.push_back(wide);
    for (uint32_t s = 0; s < 1000; s += 2) allows.push_back({{0}, {{s, s}}, {{1, 1}}});
    // The wide allow's 1000 intervals in 501 sender sets (500 shared with
    // an allow of one sender, one of the odd senders alone), and the 500
    // single intervals.
    EXPECT_FALSE(lint::redundant_allows(allows, 501u * 1000 + 499, 3).has_value());
    const auto within = lint::redundant_allows(allows, 501u * 1000 + 500, 3);
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(within->size(), allows.size());
}

// Every size from one slot to past a power of two, changes and questions
// at random: the least count is the row's, whatever is still pending above
// the stretch asked about.
TEST(MinAddTree, AnswersAsAPlainRowOfCounts) {
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        std::mt19937 rng(seed);
        const size_t slots = 1 + rng() % 70;
        tavril::policy::MinAddTree tree(slots);
        std::vector<int32_t> row(slots, 0);
        for (int step = 0; step < 60; ++step) {
            size_t first = rng() % (slots + 1), last = rng() % (slots + 1);
            if (first > last) std::swap(first, last);
            if (rng() % 2) {
                const int32_t by = rng() % 2 ? 1 : -1;
                tree.add(first, last, by);
                for (size_t k = first; k < last; ++k) row[k] += by;
            } else {
                const int32_t want =
                    first == last ? INT32_MAX
                                  : *std::min_element(row.begin() + first, row.begin() + last);
                ASSERT_EQ(tree.least(first, last), want)
                    << "seed " << seed << ", " << slots << " slots, [" << first << ", " << last
                    << ")";
            }
        }
    }
}

}  // namespace
