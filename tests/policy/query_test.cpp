// Tests of the policy questions: the explanation of a check against the
// library's own decision over random policies (one process per seed and
// policy in force, since the library fetches the policy id once per
// process); reach, who, can and diff against brute force over the model's
// own answers; and a large policy that the indexes must handle quickly.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "policy/query.h"
#include "policy/testing/random.h"
#include "support/large_policy.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using policy::Range;
using tavril::test::keep;

// Nonzero on purpose, because 0 stands for no policy in force. The random models are built with
// this id, so their classes can resolve when the host reports it.
constexpr uint32_t kPolicyInForce = 0x5EED;
// Shared by four suites. The library comparison also reruns the odd seeds with no policy in force;
// the who/can, reach and diff suites take each seed once.
constexpr uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0xBEEF, 0xC0FFEE};

// Senders worth asking about: every sender of every class, its neighbours,
// and ids no class lists.
std::set<uint32_t> interesting_senders(const policy::Policy &p) {
    // A set keeps the ids ascending and free of duplicates, and the who test relies on that order
    // when it compares whole vectors. The neighbour of 0xFFFFFFFF wraps to 0, which is already
    // here.
    std::set<uint32_t> out = {0, 1, 0xFFFFFFFFu};
    for (const policy::Class &c : p.classes)
        for (const policy::ClassType &t : c.types) out.insert({t.type_id, t.type_id + 1});
    return out;
}

// Object types at and around every range bound of a class: between two of
// them every object type gets the same answer.
std::set<uint32_t> critical_objects(const std::vector<const policy::Class *> &classes) {
    // 65535 and 65536 lie on either side of the 16-bit limit. Each bound adds itself and both
    // neighbours: 10..20 gives 9, 10, 11, 19, 20 and 21. The bounds are widened to 32 bits first,
    // so 65535 + 1 gives 65536, while 0 - 1 wraps to 0xFFFFFFFF, a value already in the set.
    std::set<uint32_t> out = {0, 1, 65535, 65536, 0xFFFFFFFFu};
    for (const policy::Class *c : classes)
        for (const policy::ClassType &t : c->types)
            for (const auto &rule : t.rules)
                for (const Range &r : rule)
                    for (uint32_t v : {uint32_t{r.low}, uint32_t{r.high}})
                        out.insert({v - 1, v, v + 1});
    return out;
}

// Accepts null for a class that was not found and then returns just "absent". That name is in the
// result for real classes too, so each caller also exercises a permission lookup that should fail.
// Going through a set drops repeated names and sorts the rest.
std::vector<std::string> permission_names(const policy::Class *c) {
    std::set<std::string> names = {"absent"};
    if (c)
        for (const policy::Permission &p : c->permissions) names.insert(p.name);
    return {names.begin(), names.end()};
}

// ---- The explanation's verdict is the library's

struct Scenario {
    uint32_t seed;
    uint32_t policy_in_force;  // 0: none in force
};

// Combines the temporary directory and library setup of PolicyTest with one Scenario per case.
// Each case has to run in its own process, because the policy id the library has fetched cannot be
// replaced afterwards.
class ExplainMatchesLibrary : public tavril::test::PolicyTest,
                              public ::testing::WithParamInterface<Scenario> {};

// Connections of three senders: root, an ordinary user, and one whose
// credentials the host cannot report.
constexpr int kRootConnection = 11, kUserConnection = 12, kUnknownConnection = 13;

// One random model takes two routes: written to a file and opened by the library, and indexed in
// memory for explain. Both then answer the same question for each combination of class,
// permission, strictness, sender, object type and connection, and the two verdicts must agree.
TEST_P(ExplainMatchesLibrary, OverEveryLookupAndCheck) {
    const Scenario sc = GetParam();
    policy::RandomOptions options;
    options.policy_id = kPolicyInForce;
    const policy::Policy model = policy::random_policy(sc.seed, options);
    // The host must know the policy id before the first permission lookup, since the library keeps
    // the first id it fetches for the life of the process.
    host_sim_set_policy_id(sc.policy_in_force);
    host_sim_set_sender_euid(kRootConnection, 0);
    host_sim_set_sender_euid(kUserConnection, 1000);
    const tavril::test::Handle h =
        tavril::test::open_handle(dir_.write("p.bin", policy::write_policy(model)));
    ASSERT_TRUE(h);
    const policy::PolicyIndex index = policy::build_index(model);

    // The made-up name comes first so that the lookup of a missing class is compared as well, in
    // both the strict and the ordinary mode.
    std::vector<std::string> classes = {"no such class"};
    std::vector<const policy::Class *> all;
    for (const policy::Class &c : model.classes) {
        classes.push_back(c.name);
        all.push_back(&c);
    }
    const std::set<uint32_t> senders = interesting_senders(model);
    const std::set<uint32_t> objects = critical_objects(all);
    // Pairs what the simulated host reports for a connection with what the question tells explain.
    // The two columns must stay in step: no euid was set for the unknown connection, so its
    // question carries nullopt.
    const std::pair<int, std::optional<int>> connections[] = {
        {kRootConnection, 0}, {kUserConnection, 1000}, {kUnknownConnection, std::nullopt}};
    size_t checks = 0, granted = 0;
    for (const std::string &cls : classes) {
        for (const std::string &perm : permission_names(model.find_class(cls))) {
            for (const bool strict : {false, true}) {
                // Cleared so that a value left by an earlier call cannot pass for the reason this
                // lookup failed.
                errno = 0;
                tavril_permission_t *p = tavril_get_permission(h.get(), cls.c_str(), perm.c_str(),
                                                               strict ? TAVRIL_PERM_STRICT : 0);
                // Copied at once, because the calls that follow may change errno before the
                // strict-failure comparison below uses it.
                const int lookup_errno = errno;
                // The library fetches the policy id once per process: a case run
                // after another in the same process would meet the other's id.
                if (host_sim_policy_requests() == 0)
                    GTEST_SKIP() << "needs a process of its own (CTest gives it one)";
                if (p) keep(p);
                for (const uint32_t sender : senders) {
                    for (const uint32_t object : objects) {
                        for (const auto &[connection, euid] : connections) {
                            // The euid belongs in the question because a lookup that falls back
                            // decides by the caller's credentials and not by the rules. With no
                            // policy in force, for example, euid 0 is granted and euid 1000 is
                            // refused.
                            policy::CheckQuestion q{
                                cls, perm, sender, object, sc.policy_in_force, strict, euid};
                            const policy::Explanation e = policy::explain(index, q);
                            const sender_info info{77, connection, sender};
                            // Zero from the library means granted. After a failed strict lookup p
                            // is null and the check still runs, so explain has to give the same
                            // verdict for that case too.
                            const bool lib = tavril_check_permission(&info, object, p) == 0;
                            // An assertion and not an expectation: the loops make a great many
                            // checks, and the first mismatch already names the whole question.
                            ASSERT_EQ(e.granted, lib)
                                << cls << "/" << perm << " sender " << sender << " object "
                                << object << " strict " << strict << " euid " << euid.value_or(-1);
                            ++checks;
                            granted += lib;
                        }
                    }
                }
                // A strict lookup that fails names its reason as the library does.
                if (strict && !p) {
                    // Sender and object are zero here because just the lookup error is compared,
                    // and that is settled before either of them matters.
                    const policy::Explanation e = policy::explain(
                        index, {cls, perm, 0, 0, sc.policy_in_force, true, std::nullopt});
                    EXPECT_EQ(e.lookup_error, lookup_errno) << cls << "/" << perm;
                }
                // A lookup resolves when look_up reports no fallback. An ordinary lookup must
                // return a permission even when it does not resolve; a strict one must return null
                // in exactly that case.
                const bool resolves =
                    policy::look_up(index, cls, perm, sc.policy_in_force).fallback ==
                    policy::Fallback::none;
                EXPECT_EQ(p != nullptr, !strict || resolves) << cls << "/" << perm;
            }
        }
    }
    // Keeps the test from passing with empty loops. The number of grants goes into the test
    // report, where a seed that grants almost nothing can be noticed.
    EXPECT_GT(checks, 0u);
    RecordProperty("granted", static_cast<int>(granted));
}

// Gives 24 cases: 14 seeds with the policy in force, the 9 odd ones again with none, and one with
// a policy id that differs from the one the model was built with.
std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    for (uint32_t seed : kSeeds) {
        out.push_back({seed, kPolicyInForce});
        if (seed % 2) out.push_back({seed, 0});
    }
    // A policy in force that no class of the file was built for.
    out.push_back({3, kPolicyInForce + 100});
    return out;
}

// Test names must be unique, and a seed can occur more than once. Seed 3 yields seed3_policy24301,
// seed3_policy0 and seed3_policy24401, so the policy id has to be part of the name.
INSTANTIATE_TEST_SUITE_P(Seeds, ExplainMatchesLibrary, ::testing::ValuesIn(scenarios()),
                         [](const auto &param_info) {
                             return "seed" + std::to_string(param_info.param.seed) + "_policy" +
                                    std::to_string(param_info.param.policy_in_force);
                         });

// ---- The explanation's details on a hand-made class

policy::Policy walk_policy() {
    // A file with policy id 7 and one class that sets no policy id of its own. The senders are
    // added as 2 and then 1, so a record position shows whether the file's sorted order is used.
    policy::Policy p;
    p.policy_id = 7;
    p.types = {"a", "b", "c"};
    policy::Class c;
    c.name = "walk";
    // The number is the permission's slot, its index into each sender's list of rules. "go" reads
    // slot 0, "nothing" reads slot 1, which is empty for both senders, and "later" is declared
    // without a slot.
    c.permissions = {{"go", 0}, {"nothing", 1}, {"later", policy::kNoSlot}};
    // Stored out of order on purpose: 5..8 lies behind 10..20.
    c.types = {{2, {{{10, 20}, {30, 40}, {5, 8}}, {}}}, {1, {{{1, 1}}, {}}}};
    p.classes = {c};
    return p;
}

TEST(Explain, NamesTheRecordTheRangesWalkedAndWhereTheWalkStopped) {
    const policy::Policy p = walk_policy();
    const policy::PolicyIndex index = policy::build_index(p);
    struct Case {
        uint32_t object;
        bool granted;
        policy::Decision decision;
        std::vector<policy::RangeOutcome> walked;
    };
    using O = policy::RangeOutcome;
    using D = policy::Decision;
    // The expected outcomes are in walk order, one for each range looked at, so the length of a
    // list also checks where the walk ended. Object 41 passes all three ranges and is refused
    // because none is left.
    const Case cases[] = {
        {10, true, D::range_holds, {O::holds}},
        {20, true, D::range_holds, {O::holds}},
        {25, false, D::range_stopped, {O::passed, O::stopped}},
        {35, true, D::range_holds, {O::passed, O::holds}},
        {6, false, D::range_stopped, {O::stopped}},  // hidden behind 10..20
        {41, false, D::ranges_exhausted, {O::passed, O::passed, O::passed}},
        {9, false, D::range_stopped, {O::stopped}},
        {70000, false, D::ranges_exhausted, {O::passed, O::passed, O::passed}},
    };
    for (const Case &c : cases) {
        const policy::Explanation e =
            policy::explain(index, {"walk", "go", 2, c.object, 7, false, std::nullopt});
        EXPECT_EQ(e.granted, c.granted) << c.object;
        EXPECT_EQ(e.decision, c.decision) << c.object;
        // Must stop the test on a mismatch, since the loop after it indexes both lists by the
        // expected length.
        ASSERT_EQ(e.walked.size(), c.walked.size()) << c.object;
        for (size_t i = 0; i < c.walked.size(); ++i) EXPECT_EQ(e.walked[i].outcome, c.walked[i]);
        // Sender 2 is the second record in the file's order (sorted by sender).
        EXPECT_EQ(e.record_position, 1u);
        EXPECT_EQ(e.record_count, 2u);
        EXPECT_EQ(e.lookup.slot, 0u);
    }
    // Tells two refusals apart. Sender 2 has a record but its rule for "nothing" holds no range;
    // sender 0 has no record in the class, so there is no rule to look at.
    EXPECT_EQ(policy::explain(index, {"walk", "nothing", 2, 10, 7, false, std::nullopt}).decision,
              D::rule_empty);
    EXPECT_EQ(policy::explain(index, {"walk", "go", 0, 10, 7, false, std::nullopt}).decision,
              D::no_record);
}

// Each way a lookup can miss has its own fallback value. The two added classes supply the cases
// that the "walk" class cannot: one built for another policy id and one without permissions.
TEST(Explain, NamesWhyTheLookupFellBack) {
    policy::Policy p = walk_policy();
    policy::Class foreign;
    foreign.name = "foreign";
    foreign.policy_id = 8;
    foreign.permissions = {{"go", 0}};
    policy::Class empty;
    empty.name = "empty";
    p.classes.push_back(foreign);
    p.classes.push_back(empty);
    const policy::PolicyIndex index = policy::build_index(p);
    using F = policy::Fallback;
    struct Case {
        const char *cls, *perm;
        uint32_t in_force;
        F fallback;
    };
    // The first row names a class and permission that do exist, so having no policy in force takes
    // precedence over them. "Go" shows that names are case sensitive. "foreign" falls back under 7
    // but resolves under 8, so a class's own policy id overrides the file's id of 7.
    const Case cases[] = {
        {"walk", "go", 0, F::no_policy},
        {"none", "go", 7, F::class_missing},
        {"foreign", "go", 7, F::foreign_policy},
        {"empty", "go", 7, F::no_permissions},
        {"walk", "Go", 7, F::permission_unknown},
        {"walk", "later", 7, F::permission_without_rule},
        {"walk", "go", 7, F::none},
        {"foreign", "go", 8, F::none},
    };
    for (const Case &c : cases)
        EXPECT_EQ(policy::look_up(index, c.cls, c.perm, c.in_force).fallback, c.fallback)
            << c.cls << "/" << c.perm << " under " << c.in_force;
    // With no policy in force only euid 0 is granted; unknown credentials are refused.
    EXPECT_TRUE(policy::explain(index, {"walk", "go", 0, 0, 0, false, 0}).granted);
    EXPECT_FALSE(policy::explain(index, {"walk", "go", 0, 0, 0, false, 1000}).granted);
    EXPECT_FALSE(policy::explain(index, {"walk", "go", 0, 0, 0, false, std::nullopt}).granted);
    // Strictness turns a fallback into an error even for euid 0, which the ordinary lookup above
    // grants. The errno tells the reasons apart: ENOTSUP for no policy in force, ENOSYS for a
    // missing class.
    EXPECT_EQ(policy::explain(index, {"walk", "go", 0, 0, 0, true, 0}).lookup_error, ENOTSUP);
    EXPECT_EQ(policy::explain(index, {"none", "go", 0, 0, 7, true, 0}).lookup_error, ENOSYS);
}

// ---- who and can against every sender and object the model knows

class WhoAndCan : public ::testing::TestWithParam<uint32_t> {};

// Checks three things against the model's grants: who returns exactly the right senders, the
// ranges that can returns are right at each critical object, and can leaves out no permission that
// grants something.
TEST_P(WhoAndCan, AgreeWithTheModelsGrants) {
    policy::RandomOptions options;
    options.policy_id = kPolicyInForce;
    const policy::Policy p = policy::random_policy(GetParam(), options);
    const policy::PolicyIndex index = policy::build_index(p);
    const std::set<uint32_t> senders = interesting_senders(p);
    for (const policy::Class &c : p.classes) {
        // When names repeat, lookup by name yields one class. Another class with that name cannot
        // be reached by a question, so comparing its rules with the answers would report false
        // differences.
        if (p.find_class(c.name) != &c) continue;
        const std::set<uint32_t> objects = critical_objects({&c});
        for (const std::string &perm : permission_names(&c)) {
            // Empty for "absent" and for a permission without a rule. The expected list then stays
            // empty, and who must return no senders.
            const std::optional<uint32_t> slot = p.resolve(c.name, perm, kPolicyInForce);
            for (const uint32_t object : objects) {
                // Filled in ascending order, because the senders come from a set, and compared as
                // a vector, so who must return its senders sorted and without repeats. The
                // candidates include each sender listed in any class, so no rightful holder is
                // missing from the expectation.
                std::vector<uint32_t> want;
                for (const uint32_t s : senders)
                    if (slot && p.grants(c, *slot, s, object)) want.push_back(s);
                EXPECT_EQ(policy::who(index, c.name, perm, object, kPolicyInForce).senders, want)
                    << c.name << "/" << perm << " on " << object;
            }
        }
    }
    for (const uint32_t s : senders) {
        for (const policy::Holding &h : policy::can(index, s, kPolicyInForce)) {
            const std::optional<uint32_t> slot =
                p.resolve(h.cls->name, h.permission->name, kPolicyInForce);
            // A holding must name a permission that resolves under the policy in force; the slot
            // is dereferenced in the loop below.
            ASSERT_TRUE(slot);
            for (const uint32_t object : critical_objects({h.cls})) {
                // Compared in both directions: a range that is too wide fails just as one that is
                // too narrow does. Testing at and next to the bounds is enough, since the answer
                // cannot change between them.
                const bool inside = std::any_of(
                    h.objects.begin(), h.objects.end(),
                    [object](const Range &r) { return object >= r.low && object <= r.high; });
                EXPECT_EQ(inside, p.grants(*h.cls, *slot, s, object))
                    << h.cls->name << "/" << h.permission->name << " " << s << " on " << object;
            }
        }
        // Nothing can leaves out: every (class, permission) that grants s
        // something at a critical point is listed.
        for (const policy::Class &c : p.classes) {
            if (p.find_class(c.name) != &c) continue;
            for (const std::string &perm : permission_names(&c)) {
                const auto slot = p.resolve(c.name, perm, kPolicyInForce);
                const auto objects = critical_objects({&c});
                // Tells whether the sender holds the permission on any object at all. The listing
                // must match this exactly, so a permission whose rule is empty for the sender must
                // not appear in what can returns.
                const bool any =
                    slot && std::any_of(objects.begin(), objects.end(),
                                        [&](uint32_t o) { return p.grants(c, *slot, s, o); });
                const auto held = policy::can(index, s, kPolicyInForce, c.name);
                const bool listed = std::any_of(held.begin(), held.end(), [&](const auto &h) {
                    return h.permission->name == perm;
                });
                EXPECT_EQ(listed, any) << c.name << "/" << perm << " sender " << s;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WhoAndCan, ::testing::ValuesIn(kSeeds));

TEST(FoldGroups, ShowsWholeGroupsOnlyAndTheLargestFirst) {
    // With senders 1, 3, 4, 5 and 6, the groups staff, people and admins are all complete, but
    // people covers the other two and is the one shown. ops lacks 7, so 6 stays a single type
    // beside 1.
    const std::map<std::string, std::vector<uint32_t>> groups = {
        {"staff", {3, 4}}, {"people", {3, 4, 5}}, {"admins", {4}}, {"ops", {6, 7}}};
    const policy::FoldedSenders f = policy::fold_groups(groups, {1, 3, 4, 5, 6});
    EXPECT_EQ(f.groups, std::vector<std::string>({"people"}));
    EXPECT_EQ(f.types, std::vector<uint32_t>({1, 6}));
    EXPECT_TRUE(policy::fold_groups(groups, {}).groups.empty());
}

// ---- reach against a brute-force closure

// Shortest chain lengths by relaxing every derived name of every type until
// nothing changes.
std::map<uint32_t, size_t> brute_reach(const policy::Policy &p, uint32_t from,
                                       const std::vector<std::string> &through) {
    // The start counts as reached at length 0, so reach has to list it too, with an empty chain.
    std::map<uint32_t, size_t> dist = {{from, 0}};
    for (bool changed = true; changed;) {
        changed = false;
        // Walks a copy, so a round works from the lengths the previous round left while new ones
        // go into dist. The rounds end because the set of types is finite and a stored length is
        // only ever replaced by a smaller one.
        for (const auto &[type, d] : std::map<uint32_t, size_t>(dist)) {
            const auto names = p.derived.find(type);
            if (names == p.derived.end()) continue;
            for (const policy::DerivedName &n : names->second) {
                if (!through.empty() &&
                    std::find(through.begin(), through.end(), n.name) == through.end())
                    continue;
                // Asks the model for the target and does not take it from the entry. When a type
                // lists the same name twice, the first entry counts, and the second must not open
                // a path.
                const uint32_t to = p.derived_type(type, n.name);
                if (to == policy::kNoType) continue;
                const auto at = dist.find(to);
                if (at == dist.end() || at->second > d + 1) {
                    dist[to] = d + 1;
                    changed = true;
                }
            }
        }
    }
    return dist;
}

class Reach : public ::testing::TestWithParam<uint32_t> {};

// Compares reach with the relaxation above and also replays each chain. The lengths show that the
// chains are shortest; the replay shows that each step is a real derivation and starts where the
// previous one ended.
TEST_P(Reach, FindsEveryTypeWithAShortestValidChain) {
    const policy::Policy p = policy::random_policy(GetParam());
    std::set<uint32_t> starts = {0, 1, 0xFFFFFFF5u};
    for (const auto &[source, names] : p.derived) starts.insert(source);
    // An empty filter lets any name through. "ru" is a prefix of "run", so an implementation that
    // matched by prefix would follow links the brute force rejects.
    std::vector<std::vector<std::string>> filters = {{}, {"run"}, {"child", "ru"}};
    for (const uint32_t from : starts) {
        for (const auto &through : filters) {
            const std::vector<policy::Reached> got = policy::reach(p, from, through);
            const std::map<uint32_t, size_t> want = brute_reach(p, from, through);
            std::map<uint32_t, size_t> depths;
            for (size_t i = 0; i < got.size(); ++i) {
                depths[got[i].type] = got[i].depth;
                const auto chain = policy::chain_to(got, i);
                ASSERT_EQ(chain.size(), got[i].depth);
                uint32_t at = from;
                for (const policy::DerivedEdge &step : chain) {
                    EXPECT_EQ(step.from, at);
                    EXPECT_EQ(p.derived_type(at, step.name), step.to);
                    at = step.to;
                }
                EXPECT_EQ(at, got[i].type);
            }
            // The map keeps one depth per type and would hide a repeat, so its size is compared
            // with the raw list before the contents are.
            EXPECT_EQ(depths.size(), got.size()) << "a type reached twice";
            EXPECT_EQ(depths, want) << "from " << from;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Reach, ::testing::ValuesIn(kSeeds));

TEST(Graph, HoldsOneLabelledEdgePerDerivedNameAndOnlyWhatIsReached) {
    policy::Policy p;
    p.types = {"init", "shell", "say \"hi\"", "lone"};
    p.derived[0] = {{"child", 1}, {"child", 3}};  // the second "child" never counts
    // 70000 has no entry in the type list, so its node must be labelled with the number instead of
    // a name.
    p.derived[1] = {{"run", 2}, {"far", 70000}};
    const std::string all = policy::derived_graph_dot(p);
    EXPECT_NE(all.find("t0 -> t1 [label=\"child\"];"), std::string::npos) << all;
    EXPECT_EQ(all.find("t0 -> t3"), std::string::npos) << all;
    EXPECT_NE(all.find("t2 [label=\"say \\\"hi\\\"\"];"), std::string::npos) << all;
    EXPECT_NE(all.find("t70000 [label=\"70000\"];"), std::string::npos) << all;
    EXPECT_NE(all.find("t3 [label=\"lone\"];"), std::string::npos) << all;
    // Starting from shell leaves out init, which leads to it, and lone, which it does not reach.
    // The search for "t0" cannot match the node t70000 by accident, because a 7 follows the t
    // there.
    const std::string from_shell = policy::derived_graph_dot(p, 1);
    EXPECT_EQ(from_shell.find("t0"), std::string::npos) << from_shell;
    EXPECT_EQ(from_shell.find("t3"), std::string::npos) << from_shell;
    EXPECT_NE(from_shell.find("t1 -> t70000 [label=\"far\"];"), std::string::npos) << from_shell;
}

// ---- diff against brute force

// A changed copy: a few edits of the kinds a policy change makes.
policy::Policy mutate(policy::Policy p, uint32_t seed) {
    policy::Random rng(seed);
    // Makes one to four edits, drawn from the seed alone, so a failing case can be repeated
    // exactly.
    for (uint32_t n = 1 + rng.below(4); n > 0; --n) {
        // Draws 0 to 6, and the default takes both 5 and 6, so rule edits come up twice as often
        // as any other kind.
        switch (rng.below(7)) {
            case 0:
                if (!p.types.empty()) p.types[rng.below(uint32_t(p.types.size()))] += "'";
                break;
            case 1:
                p.types.push_back("new" + std::to_string(rng.word()));
                break;
            case 2:
                // Exchanges the ids of two names without adding or removing one, which produces
                // renumbered types.
                if (p.types.size() > 1) std::swap(p.types.front(), p.types.back());
                break;
            case 3: {
                // The source and the target may each lie up to two ids past the type list, so
                // derivations of unnamed types are covered. The entry goes in front because the
                // first one with a name wins; appended behind another "run" it would change
                // nothing.
                auto &names = p.derived[rng.below(uint32_t(p.types.size()) + 2)];
                names.insert(names.begin(), {"run", rng.below(uint32_t(p.types.size()) + 2)});
                break;
            }
            case 4:
                if (!p.classes.empty()) p.classes.erase(p.classes.begin());
                break;
            default:
                for (policy::Class &c : p.classes)
                    for (policy::ClassType &t : c.types)
                        for (auto &rule : t.rules.edit())
                            if (rng.one_in(4)) rule = policy::random_rule(rng);
                break;
        }
    }
    return p;
}

// Both ends of the sender pair and of each object range are inclusive. One entry must match on all
// points together; a sender from one entry and an object from another do not count.
bool in_grant_changes(const policy::PolicyDiff &d, const std::string &cls, const std::string &perm,
                      bool added, uint32_t sender, uint32_t object) {
    return std::any_of(d.grants.begin(), d.grants.end(), [&](const policy::GrantChange &g) {
        return g.class_name == cls && g.permission == perm && g.added == added &&
               sender >= g.senders.first && sender <= g.senders.second &&
               std::any_of(g.objects.begin(), g.objects.end(), [object](const Range &r) {
                   return object >= r.low && object <= r.high;
               });
    });
}

class Diff : public ::testing::TestWithParam<uint32_t> {};

// Each expectation is an equality, so a grant that diff misses and one it invents both fail.
// Comparing a policy with itself must report nothing.
TEST_P(Diff, ListsExactlyTheGrantsThatDiffer) {
    const policy::Policy a = policy::random_policy(GetParam());
    const policy::Policy b = mutate(a, GetParam() * 7 + 1);
    const policy::PolicyDiff d = policy::diff(a, b);
    EXPECT_TRUE(policy::diff(a, a).same());

    std::set<std::string> class_names;
    std::vector<const policy::Class *> all;
    // Takes names and ranges from both policies. A class that the edit removed still has to be
    // visited, and a bound that exists on just one side is where the two can differ.
    for (const auto *p : {&a, &b})
        for (const policy::Class &c : p->classes) {
            class_names.insert(c.name);
            all.push_back(&c);
        }
    std::set<uint32_t> senders = interesting_senders(a);
    for (uint32_t s : interesting_senders(b)) senders.insert(s);
    const std::set<uint32_t> objects = critical_objects(all);
    bool grants_differ = false;
    for (const std::string &cls : class_names) {
        std::set<std::string> perms;
        for (const auto *p : {&a, &b})
            for (const std::string &n : permission_names(p->find_class(cls))) perms.insert(n);
        for (const std::string &perm : perms) {
            // Each side is resolved under its own policy id, so the comparison is about what each
            // file grants when it is the one in force.
            const auto sa = a.resolve(cls, perm, a.policy_id);
            const auto sb = b.resolve(cls, perm, b.policy_id);
            for (const uint32_t s : senders) {
                for (const uint32_t o : objects) {
                    // The slot is tested first. A class or permission that one side lacks has no
                    // slot, which counts as no grant and avoids following the null that find_class
                    // would give.
                    const bool ga = sa && a.grants(*a.find_class(cls), *sa, s, o);
                    const bool gb = sb && b.grants(*b.find_class(cls), *sb, s, o);
                    grants_differ |= ga != gb;
                    EXPECT_EQ(in_grant_changes(d, cls, perm, true, s, o), gb && !ga)
                        << cls << "/" << perm << " " << s << " on " << o;
                    EXPECT_EQ(in_grant_changes(d, cls, perm, false, s, o), ga && !gb)
                        << cls << "/" << perm << " " << s << " on " << o;
                }
            }
        }
    }
    // Type and derived-name changes, brute force.
    bool types_differ = a.types != b.types;
    bool derived_differ = false;
    std::set<uint32_t> sources;
    std::set<std::string> names;
    for (const auto *p : {&a, &b})
        for (const auto &[source, mapped] : p->derived) {
            sources.insert(source);
            for (const auto &n : mapped) names.insert(n.name);
        }
    // Crosses the sources and names of both policies, so a mapping that only one of them has is
    // compared too. Resolving through derived_type means that an entry hidden behind an earlier
    // one of the same name is not a change.
    for (uint32_t s : sources)
        for (const std::string &n : names) {
            const bool changed = a.derived_type(s, n) != b.derived_type(s, n);
            derived_differ |= changed;
            const bool listed = std::any_of(d.derived.begin(), d.derived.end(), [&](const auto &c) {
                return c.source == s && c.name == n;
            });
            if (changed) {
                EXPECT_TRUE(listed) << "derived " << n << " of " << s;
            }
        }
    EXPECT_EQ(!d.types.empty(), types_differ);
    if (grants_differ || types_differ || derived_differ) {
        EXPECT_FALSE(d.same());
    }
    // Shows which fields each kind fills. Added and removed use id and name in the one policy that
    // has the type; renamed keeps the id and carries both names; renumbered keeps the name and
    // carries both ids.
    for (const policy::TypeChange &t : d.types) {
        switch (t.kind) {
            case policy::TypeChange::added:
                EXPECT_EQ(a.type_id(t.name), policy::kNoType);
                EXPECT_EQ(b.types.at(t.id), t.name);
                break;
            case policy::TypeChange::removed:
                EXPECT_EQ(b.type_id(t.name), policy::kNoType);
                EXPECT_EQ(a.types.at(t.id), t.name);
                break;
            case policy::TypeChange::renamed:
                EXPECT_EQ(a.types.at(t.id), t.old_name);
                EXPECT_EQ(b.types.at(t.id), t.name);
                break;
            case policy::TypeChange::renumbered:
                EXPECT_EQ(a.type_id(t.name), t.old_id);
                EXPECT_EQ(b.type_id(t.name), t.id);
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Diff, ::testing::ValuesIn(kSeeds));

// Id 2 holds "old" in one policy and "new" in the other, and neither name occurs elsewhere, so
// this is one rename and not a removal plus an addition. x and y trade ids 3 and 4 and count as
// renumbered. An addition repeats its id as the old id, giving 5>5.
TEST(DiffTypes, TellsRenamedFromRenumberedAddedAndRemoved) {
    policy::Policy a, b;
    a.types = {"init", "shell", "old", "x", "y"};
    b.types = {"init", "shell", "new", "y", "x", "extra"};
    const policy::PolicyDiff d = policy::diff(a, b);
    std::vector<std::string> got;
    for (const policy::TypeChange &t : d.types)
        got.push_back(std::to_string(t.kind) + " " + t.old_name + ">" + t.name + " " +
                      std::to_string(t.old_id) + ">" + std::to_string(t.id));
    using policy::TypeChange;
    EXPECT_EQ(got, std::vector<std::string>({
                       std::to_string(TypeChange::renamed) + " old>new 2>2",
                       std::to_string(TypeChange::renumbered) + " >x 3>4",
                       std::to_string(TypeChange::renumbered) + " >y 4>3",
                       std::to_string(TypeChange::added) + " >extra 5>5",
                   }));
}

TEST(DiffGrants, FoldsSendersAndObjectsIntoRanges) {
    policy::Policy a;
    a.types = {"t0", "t1", "t2", "t3", "t4"};
    policy::Class c;
    c.name = "spool";
    c.permissions = {{"submit", 0}};
    // Sender s is stored at index s - 1, so index 3 in the edits below is sender 4.
    for (uint32_t s = 1; s <= 4; ++s) c.types.push_back({s, {{{10, 20}}}});
    a.classes = {c};
    policy::Policy b = a;
    // Senders 1..3 lose 15..20 and gain 30..31; sender 4, next to them, loses
    // 13..20 and must not be folded in with them.
    for (uint32_t s = 0; s < 3; ++s) b.classes[0].types[s].rules.edit()[0] = {{10, 14}, {30, 31}};
    b.classes[0].types[3].rules.edit()[0] = {{10, 12}};
    const policy::PolicyDiff d = policy::diff(a, b);
    struct Want {
        bool added;
        uint32_t first, last;
        uint16_t low, high;
    };
    // 10..20 less 10..14 leaves 15..20 for senders 1 to 3, and 10..20 less 10..12 leaves 13..20
    // for sender 4. Removed grants are expected before added ones, with senders ascending within
    // each.
    const Want want[] = {{false, 1, 3, 15, 20}, {false, 4, 4, 13, 20}, {true, 1, 3, 30, 31}};
    ASSERT_EQ(d.grants.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const policy::GrantChange &g = d.grants[i];
        EXPECT_EQ(g.added, want[i].added) << i;
        EXPECT_EQ(g.senders, std::make_pair(want[i].first, want[i].last)) << i;
        ASSERT_EQ(g.objects.size(), 1u) << i;
        EXPECT_EQ(g.objects[0].low, want[i].low) << i;
        EXPECT_EQ(g.objects[0].high, want[i].high) << i;
    }
    // A layout-only change (records in another order) is no difference.
    policy::Policy shuffled = a;
    std::reverse(shuffled.classes[0].types.begin(), shuffled.classes[0].types.end());
    EXPECT_TRUE(policy::diff(a, shuffled).same());
}

// ---- A large policy: 100,000 types, 200 classes, a million rules

TEST(LargePolicy, WhoCanReachAndDiffAnswerCorrectlyAtScale) {
    const policy::Policy p = tavril::test::large_policy();
    // Built once and shared by the who and can questions, which is how the index is meant to pay
    // off on a file of this size.
    const policy::PolicyIndex index = policy::build_index(p);

    // Sender s of class k (type id 400k + s) holds perm_n on (13s+n)%60000 .. +100.
    std::vector<uint32_t> want;
    // For perm_2 the range starts at 13s + 2, so object 1352 is held when 13s lies between 1250
    // and 1350. That gives s = 97 to 103, seven senders with type ids 2897 to 2903.
    for (uint32_t s = 0; s < 1000; ++s)
        if ((s * 13 + 2) % 60000 <= 1352 && 1352 <= (s * 13 + 2) % 60000 + 100)
            want.push_back(7 * 400 + s);
    EXPECT_EQ(policy::who(index, "class_7", "perm_2", 1352, 9).senders, want);

    // Type 2900 is sender 500 of class_5, 300 of class_6 and 100 of class_7.
    const auto held = policy::can(index, 2900, 9);
    // Five permissions in each of three classes, in class order, so entry 12 is the third
    // permission of the third class. Type 2900 is sender 100 of class_7, and 13 * 100 + 2 gives
    // the range 1302..1402.
    ASSERT_EQ(held.size(), 15u);
    EXPECT_EQ(held[12].cls->name, "class_7");
    EXPECT_EQ(held[12].permission->name, "perm_2");
    ASSERT_EQ(held[12].objects.size(), 1u);
    EXPECT_EQ(held[12].objects[0].low, 1302);
    EXPECT_EQ(held[12].objects[0].high, 1402);

    const std::vector<policy::Reached> reached = policy::reach(p, 0, {"run"});
    // The "run" links form one chain through all the types, so the last is 99,999 steps from the
    // start. This makes it the deepest walk that reach has to survive in these tests.
    ASSERT_EQ(reached.size(), 100000u);
    EXPECT_EQ(reached.back().depth, 99999u);
    EXPECT_EQ(policy::reach(p, 0).size(), 100000u);

    policy::Policy changed = p;
    changed.types[50000] = "renamed";
    // Record 10 of class 100 is type 100 * 400 + 10 = 40010, and slot 3 is perm_3. Emptying this
    // one rule out of a million must give exactly one change, for that sender alone.
    changed.classes[100].types[10].rules.edit()[3] = {};
    const policy::PolicyDiff d = policy::diff(p, changed);
    ASSERT_EQ(d.types.size(), 1u);
    EXPECT_EQ(d.types[0].kind, policy::TypeChange::renamed);
    ASSERT_EQ(d.grants.size(), 1u);
    EXPECT_EQ(d.grants[0].class_name, "class_100");
    EXPECT_EQ(d.grants[0].permission, "perm_3");
    EXPECT_EQ(d.grants[0].senders, std::make_pair(40010u, 40010u));
    EXPECT_GT(policy::derived_graph_dot(p).size(), 100000u * 10);
}

}  // namespace
