// Tests of the assertion check (lib/policy/check.h) over models: every
// answer against brute force over small random models, where every
// request can be tried one by one; the assertions blob read back as laid
// out; verify re-checking a file's own grants against the assertions it
// carries, also after the grants were changed behind the compiler's back.
#include <tavril/tavril.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "policy/check.h"
#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/verify.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace {

using namespace tavril::policy;

constexpr uint32_t kIds = 14;  // type ids and object ids range over 0..kIds-1

// Up to max_intervals intervals of 1 to 4 ids, possibly none, clipped at the last id: low 12 with
// 3 more gives 12 to 13. They are drawn in any order and may overlap, hence the normalising at the
// end.
TypeSet random_set(Random &rng, uint32_t max_intervals = 3) {
    TypeSet set;
    for (uint32_t n = rng.below(max_intervals + 1); n > 0; --n) {
        const uint32_t low = rng.below(kIds);
        set.push_back({low, std::min(kIds - 1, low + rng.below(4))});
    }
    return normalise_set(std::move(set));
}

// Ranges in any order, overlapping or inverted, as a file may hold them.
std::vector<Range> random_ranges(Random &rng) {
    std::vector<Range> out;
    for (uint32_t n = rng.below(4); n > 0; --n) {
        const auto low = static_cast<uint16_t>(rng.below(kIds));
        // About one range in six ends below its start and holds nothing, except with low 0, where
        // the end wraps to 65535 and the range holds every object id. Other ends may pass kIds -
        // 1, up to 16; brute force misses nothing by that, as the object sets of the rules stop at
        // 13.
        out.push_back({low, static_cast<uint16_t>(rng.one_in(6) ? low - 1 : low + rng.below(4))});
    }
    if (rng.one_in(2)) std::sort(out.begin(), out.end(), [](Range a, Range b) { return a.low < b.low; });
    return out;
}

// The draws all come from one Random started from the seed, so a draw added or moved here changes
// the models that the tests see, and with them the counts that EqualsBruteForceOverRandomModels
// asks for at its end.
Policy random_model(uint32_t seed) {
    Random rng(seed);
    Policy p;
    // The last two ids, 12 and 13, get no name. They can still turn up as senders, objects and
    // sources of derived names, though not as targets, which are drawn below kIds - 2.
    for (uint32_t id = 0; id < kIds - 2; ++id) p.types.push_back("t" + std::to_string(id));
    const std::vector<std::string> names = {"run", "child", "exec"};
    for (uint32_t n = rng.below(14); n > 0; --n) {
        const uint32_t from = rng.below(kIds);
        const std::string &name = rng.pick(names);
        // A source and a name lead to one type at most, so a pair already taken is passed over;
        // chain_is_walkable relies on derived_type having a single answer.
        if (p.derived_type(from, name) == kNoType) p.derived[from].push_back({name, rng.below(kIds - 2)});
    }
    // Counts down to 1, so each model has a class "c1", which EveryTruncationIsAProblemNotACrash
    // names in its rule.
    for (uint32_t c = rng.below(3) + 1; c > 0; --c) {
        Class cls;
        cls.name = "c" + std::to_string(c);
        const uint32_t perms = rng.below(4) + 1;
        // Slots are drawn below perms with repeats, so permissions may share one and a slot may be
        // selected by none. Each sender type gets perms rules further down, so any slot drawn here
        // has its rule.
        for (uint32_t k = 0; k < perms; ++k)
            cls.permissions.push_back(
                {"p" + std::to_string(k), rng.one_in(5) ? kNoSlot : rng.below(perms)});
        for (uint32_t t = 0; t < kIds; ++t) {
            if (rng.one_in(2)) continue;
            ClassType type{t, {}};
            for (uint32_t k = 0; k < perms; ++k) type.rules.edit().push_back(random_ranges(rng));
            cls.types.push_back(std::move(type));
        }
        p.classes.push_back(std::move(cls));
    }
    for (uint32_t a = rng.below(6); a > 0; --a) {
        NeverAllow n;
        n.class_name = rng.one_in(8) ? "missing" : rng.pick(p.classes).name;
        // "p4" is in no class, as a class has at most p0 to p3, and a name may be drawn twice. The
        // check has to cope with both: a name the class lacks adds no request, and a repeated one
        // adds nothing the second time.
        for (uint32_t k = rng.below(3) + 1; k > 0; --k) n.permissions.push_back("p" + std::to_string(rng.below(5)));
        n.senders = random_set(rng);
        n.objects = random_set(rng);
        if (rng.one_in(2)) n.except_senders = random_set(rng, 1);
        if (rng.one_in(2)) n.except_objects = random_set(rng, 1);
        p.assertions.never.push_back(std::move(n));
    }
    for (uint32_t a = rng.below(4); a > 0; --a) {
        NeverReach r;
        r.from = random_set(rng, 2);
        r.to = random_set(rng, 2);
        if (rng.one_in(2)) r.through.push_back(rng.pick(names));
        p.assertions.never_reach.push_back(std::move(r));
    }
    return p;
}

// Every request that breaks the rule, tried one by one.
std::vector<Request> brute_never(const Policy &p, const NeverAllow &n) {
    std::vector<Request> out;
    const Class *cls = p.find_class(n.class_name);
    if (!cls) return out;
    // A permission listed twice in the rule counts once, at its first place; the place matters
    // because the order of requests is compared too.
    std::vector<std::string> asked;
    for (const std::string &name : n.permissions)
        if (std::find(asked.begin(), asked.end(), name) == asked.end()) asked.push_back(name);
    for (const std::string &name : asked) {
        const auto perm = std::find_if(cls->permissions.begin(), cls->permissions.end(),
                                       [&](const Permission &x) { return x.name == name; });
        if (perm == cls->permissions.end() || perm->slot == kNoSlot) continue;
        // Goes by permission, then sender, then object, ids ascending: check_policy must give its
        // examples in this very order. Two permissions that share a slot yield separate requests.
        for (uint32_t s = 0; s < kIds; ++s) {
            if (!set_holds(n.senders, s) || set_holds(n.except_senders, s)) continue;
            for (uint32_t o = 0; o < kIds; ++o)
                if (set_holds(n.objects, o) && !set_holds(n.except_objects, o) &&
                    p.grants(*cls, perm->slot, s, o))
                    out.push_back({s, name, o});
        }
    }
    return out;
}

// The length of the shortest chain of one or more steps, or 0 for none.
size_t brute_reach(const Policy &p, const NeverReach &r) {
    const std::vector<DerivedEdge> edges = derived_edges(p, r.through);
    size_t best = 0;
    for (uint32_t start = 0; start < kIds; ++start) {
        if (!set_holds(r.from, start)) continue;
        std::map<uint32_t, size_t> depth;
        std::deque<uint32_t> queue = {start};
        depth[start] = 0;
        while (!queue.empty()) {
            const uint32_t u = queue.front();
            queue.pop_front();
            for (const DerivedEdge &e : edges) {
                if (e.from != u) continue;
                // Tested on the edge and before the visited check, so a chain back to its own
                // start counts although the start sits at depth 0. With 2 in both sets and edges 2
                // to 5 and 5 to 2, visiting 2 puts 5 at depth 1, and the edge back then gives best
                // = 2.
                if (set_holds(r.to, e.to) && (best == 0 || depth[u] + 1 < best)) best = depth[u] + 1;
                if (depth.emplace(e.to, depth[u] + 1).second) queue.push_back(e.to);
            }
        }
    }
    return best;
}

// Several shortest chains may exist, so a chain is judged by itself and not against a fixed one:
// it starts and ends in the rule's sets, each step begins where the one before ended, uses a name
// the rule allows (an empty through allows any), and is what the model derives.
bool chain_is_walkable(const Policy &p, const NeverReach &r, const std::vector<DerivedEdge> &chain) {
    if (chain.empty() || !set_holds(r.from, chain.front().from) || !set_holds(r.to, chain.back().to))
        return false;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0 && chain[i - 1].to != chain[i].from) return false;
        if (!r.through.empty() &&
            std::find(r.through.begin(), r.through.end(), chain[i].name) == r.through.end())
            return false;
        if (p.derived_type(chain[i].from, chain[i].name) != chain[i].to) return false;
    }
    return true;
}

TEST(Check, EqualsBruteForceOverRandomModels) {
    size_t broken_never = 0, broken_reach = 0;
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Policy p = random_model(seed);
        // 1000 examples are more than a rule here can need: at most 3 permissions for 14 senders
        // and 14 objects make 588 requests. Only with none cut off can the examples be compared
        // whole.
        const Findings f = check_policy(p, 1000);
        std::set<size_t> never_broken;
        for (const NeverBroken &b : f.never) {
            never_broken.insert(b.assertion);
            const std::vector<Request> all = brute_never(p, p.assertions.never[b.assertion]);
            EXPECT_EQ(b.requests, all.size());
            EXPECT_EQ(b.examples, all);  // with room for all, the examples are all, in order
            EXPECT_FALSE(b.grants.empty());
        }
        // The loop above checks only rules that were reported; this one goes over all rules and so
        // also finds a broken one that was missed.
        for (size_t a = 0; a < p.assertions.never.size(); ++a) {
            const bool brute = !brute_never(p, p.assertions.never[a]).empty();
            EXPECT_EQ(never_broken.count(a) == 1, brute) << "never rule " << a;
            broken_never += brute;
        }
        std::map<size_t, const ReachBroken *> reach_broken;
        for (const ReachBroken &b : f.reach) reach_broken[b.assertion] = &b;
        for (size_t a = 0; a < p.assertions.never_reach.size(); ++a) {
            const NeverReach &r = p.assertions.never_reach[a];
            const size_t shortest = brute_reach(p, r);
            // ASSERT, since reach_broken[a] below would insert a null pointer and follow it for a
            // rule without a finding.
            ASSERT_EQ(reach_broken.count(a) == 1, shortest > 0) << "never_reach rule " << a;
            if (shortest == 0) continue;
            ++broken_reach;
            EXPECT_EQ(reach_broken[a]->chain.size(), shortest);
            EXPECT_TRUE(chain_is_walkable(p, r, reach_broken[a]->chain));
        }
    }
    // The random models exercise both outcomes of both kinds.
    EXPECT_GT(broken_never, 50u);
    EXPECT_GT(broken_reach, 50u);
}

// The breaking grants are exactly the grants whose requests brute force finds.
TEST(Check, NamesEveryBreakingGrantAndNoOther) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Policy p = random_model(seed);
        // The grant numbers in the findings are positions in these classes' grants, so the same
        // list has to serve for the check and for the comparison.
        const std::vector<ClassGrants> classes = model_grants(p);
        const Findings f = check_assertions(p.assertions, classes, p);
        for (const NeverBroken &b : f.never) {
            const NeverAllow &n = p.assertions.never[b.assertion];
            const ClassGrants &c = *std::find_if(classes.begin(), classes.end(),
                                                 [&](const ClassGrants &x) { return x.name == n.class_name; });
            std::set<size_t> named;
            for (const BreakingGrant &g : b.grants) named.insert(g.grant);
            const TypeSet senders = subtract_sets(n.senders, n.except_senders);
            const TypeSet objects = subtract_sets(n.objects, n.except_objects);
            for (size_t g = 0; g < c.grants.size(); ++g) {
                // A grant breaks the rule when it meets it in all three ways: a permission in
                // common, and a sender and an object in common once the exceptions are taken out.
                // Meeting it in just two is no breach.
                bool asked = false;
                for (const uint32_t perm : c.grants[g].permissions)
                    asked |= std::find(n.permissions.begin(), n.permissions.end(),
                                       c.permissions[perm]) != n.permissions.end();
                const bool breaks = asked && !intersect_sets(c.grants[g].senders, senders).empty() &&
                                    !intersect_sets(c.grants[g].objects, objects).empty();
                EXPECT_EQ(named.count(g) == 1, breaks) << "grant " << g;
            }
            EXPECT_LE(b.examples.size(), kExampleRequests);
        }
    }
}

TEST(Check, SetArithmeticAgreesWithMembership) {
    Random rng(7);
    for (int round = 0; round < 2000; ++round) {
        const TypeSet a = random_set(rng, 4), b = random_set(rng, 4);
        const TypeSet both = intersect_sets(a, b), less = subtract_sets(a, b);
        EXPECT_TRUE(canonical_set(both));
        EXPECT_TRUE(canonical_set(less));
        uint64_t in_both = 0;
        // Goes two ids past the largest one that random_set can produce, 13, so a result that
        // reaches too far is noticed.
        for (uint32_t id = 0; id < kIds + 2; ++id) {
            EXPECT_EQ(set_holds(both, id), set_holds(a, id) && set_holds(b, id));
            EXPECT_EQ(set_holds(less, id), set_holds(a, id) && !set_holds(b, id));
            in_both += set_holds(a, id) && set_holds(b, id);
        }
        EXPECT_EQ(set_size(both), in_both);
        EXPECT_EQ(sets_meet(a, b), in_both > 0);
    }
    // The ends of the id space.
    const TypeSet all = {{0, 0xFFFFFFFFu}};
    // Cutting at 0 and at 0xFFFFFFFF is where stepping one id below or above an interval would
    // wrap round.
    EXPECT_EQ(subtract_sets(all, {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}}),
              (TypeSet{{1, 0xFFFFFFFEu}}));
    // One more than 32 bits can hold, so the size has to be counted in 64.
    EXPECT_EQ(set_size(all), uint64_t{1} << 32);
}

// ---- The blob

TEST(AssertionsBlob, ReadsBackAsLaidOut) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Policy p = random_model(seed);
        // verify reports a rule about a class the file lacks on that ground alone, as
        // FlagsRulesTheFileCannotAnswer shows, so these rules go before the errors are counted.
        p.assertions.never.erase(
            std::remove_if(p.assertions.never.begin(), p.assertions.never.end(),
                           [](const NeverAllow &n) { return n.class_name == "missing"; }),
            p.assertions.never.end());
        if (!p.assertions.never.empty()) p.assertions.never[0].reason = "because \"so\"";
        const Bytes bytes = lay_out(p);
        const ReadResult r = read_policy(bytes);
        ASSERT_TRUE(r.policy);
        EXPECT_FALSE(has_errors(r.problems));
        // What is read back is the canonical form, so the model's rules are brought into that form
        // first and not compared as drawn.
        EXPECT_EQ(r.policy->assertions, canonical_assertions(p.assertions));
        // The only errors verify finds are the broken assertions themselves.
        const Findings f = check_policy(p);
        size_t errors = 0;
        for (const Diagnostic &problem : verify_policy(bytes)) {
            if (problem.severity != Severity::error) continue;
            EXPECT_EQ(problem.message.rfind("broken: ", 0), 0u) << format_problem(problem);
            ++errors;
        }
        EXPECT_EQ(errors, f.never.size() + f.reach.size());
    }
}

TEST(AssertionsBlob, EveryTruncationIsAProblemNotACrash) {
    Policy p = random_model(3);
    p.assertions.never = {{"c1", {"p0"}, {{0, 3}}, {}, {{1, 2}}, {}, "r"}};
    p.assertions.never_reach = {{{{0, 1}}, {{5, 5}}, {"run"}, ""}};
    const Bytes bytes = lay_out(p);
    const DecodedFile whole = decode_file(bytes);
    ASSERT_TRUE(whole.assertions);
    const BlobPlace &place = whole.layout.blobs[whole.assertions->place];
    // Stops one short of the full size. Each prefix goes into a new file built around it, so it is
    // the blob that is cut and not the file.
    for (uint32_t cut = 0; cut < place.size; ++cut) {
        FileBuilder f;
        const Bytes blob(bytes.begin() + place.offset, bytes.begin() + place.offset + cut);
        f.add_blob(kAssertionsTag, blob);
        const DecodedFile d = decode_file(f.build());
        EXPECT_FALSE(d.assertions) << "cut at " << cut;
        EXPECT_TRUE(has_errors(d.problems)) << "cut at " << cut;
    }
}

// Runs that share entries could make a small blob stand for much more.
TEST(AssertionsBlob, RunsMayNotTakeMoreThanTheirArray) {
    Policy p;
    p.types = {"a", "b"};
    p.classes = {{"c", 1, std::nullopt, {{"p", 0}}, {}}};
    p.assertions.never = {{"c", {"p"}, {{0, 0}}, {}, {{1, 1}}, {}, ""},
                          {"c", {"p"}, {{1, 1}}, {}, {{0, 0}}, {}, ""}};
    Bytes blob = encode_assertions(p.assertions);
    // The second rule's senders take every interval of the array, the
    // first rule's among them.
    put_u32(blob, kAssertionsHeaderSize + kNeverRecordSize + 16, 0);
    // Start 0 and count 4 lie within the array of four intervals, so a bounds check on each run
    // alone would pass. Together the runs now claim 1 + 1 + 4 + 1 = 7 of 4, and that is what must
    // be refused.
    put_u32(blob, kAssertionsHeaderSize + kNeverRecordSize + 20, 4);
    FileBuilder f;
    f.add_blob(kAssertionsTag, blob);
    const DecodedFile d = decode_file(f.build());
    EXPECT_FALSE(d.assertions);
    ASSERT_EQ(d.problems.size(), 1u);
    EXPECT_NE(d.problems[0].message.find("beyond what the other records leave"), std::string::npos)
        << format_problem(d.problems[0]);
}

// ---- verify re-checks the grants

// A policy whose assertion holds; then its class blob is rewritten to grant
// what the assertion forbids, as another tool might.
TEST(VerifyAssertions, CatchesGrantsChangedAfterCompiling) {
    Policy p;
    p.policy_id = 5;
    p.types = {"init", "user", "admin", "queue", "secret"};
    p.derived = {{0, {{"child", 1}}}};
    Class spool{"spool", 3, std::nullopt, {{"submit", 0}, {"purge", 1}}, {}};
    // Each sender has one list of ranges per slot: user may submit on queue (3) and purge nothing;
    // admin may submit on queue and purge on queue and secret (3 to 4).
    spool.types = {{1, {{{3, 3}}, {}}}, {2, {{{3, 3}}, {{3, 4}}}}};
    p.classes = {spool};
    p.assertions.never = {{"spool", {"purge"}, {{1, 1}}, {}, {{3, 4}}, {}, "only admin purges"}};
    p.assertions.never_reach = {{{{1, 1}}, {{2, 2}}, {}, "users stay users"}};
    const Bytes clean = lay_out(p);
    for (const Diagnostic &problem : verify_policy(clean))
        EXPECT_NE(problem.severity, Severity::error) << format_problem(problem);

    // The same file with user granted purge on secret, and user's child admin.
    Policy edited = p;
    // types[0] is user and slot 1 is purge. The new range meets the forbidden objects 3 to 4 in
    // secret alone, hence "1 request in all" in the message below.
    edited.classes[0].types[0].rules.edit()[1] = {{4, 4}};
    edited.derived[1] = {{"run", 2}};
    FileBuilder f;
    f.add_blob(TAVRIL_BLOB_TMAP, encode_type_map(edited.types));
    f.add_blob(TAVRIL_BLOB_DRVT, encode_derive(edited.policy_id, edited.derived));
    f.add_custom_index(edited.policy_id, {{"spool", f.add_chunk(encode_class(edited.classes[0], 5))}});
    // The assertions are still those of the unedited policy; only the grants and derived names
    // beside them have changed.
    f.add_blob(kAssertionsTag, encode_assertions(p.assertions));
    std::vector<std::string> lines;
    for (const Diagnostic &problem : verify_policy(f.build()))
        if (problem.severity == Severity::error) lines.push_back(std::get<BinaryPlace>(problem.where).record + ": " + problem.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "never rule 0: broken: the file grants what the rule forbids in class "
                         "\"spool\" (only admin purges): \"user\" purge on \"secret\" (1 request "
                         "in all)",
                         "never_reach rule 0: broken: a chain of derived names leads where the "
                         "rule forbids (users stay users): \"user\" -run-> \"admin\"",
                     }));
}

TEST(VerifyAssertions, FlagsRulesTheFileCannotAnswer) {
    Policy p;
    p.types = {"a", "b"};
    p.classes = {{"c", 1, std::nullopt, {{"p", 0}}, {}}};
    p.assertions.never = {{"gone", {"p"}, {{0, 0}}, {}, {{1, 1}}, {}, ""},
                          {"c", {"q"}, {{0, 0}}, {}, {{1, 1}}, {}, ""}};
    FileBuilder f;
    f.add_blob(TAVRIL_BLOB_TMAP, encode_type_map(p.types));
    f.add_custom_index(1, {{"c", f.add_chunk(encode_class(p.classes[0], 1))}});
    Assertions stored = p.assertions;
    // Senders out of order and objects above 65535 go into the stored copy as they are, and
    // encode_assertions keeps them so, as the messages about rule 2 below show.
    stored.never.push_back({"c", {"p"}, {{3, 4}, {0, 1}}, {}, {{70000, 70001}}, {}, ""});
    f.add_blob(kAssertionsTag, encode_assertions(stored));
    std::vector<std::string> lines;  // in file order: records, intervals, names
    for (const Diagnostic &problem : verify_policy(f.build()))
        if (std::get<BinaryPlace>(problem.where).blob.rfind("ASRT", 0) == 0) lines.push_back(std::get<BinaryPlace>(problem.where).record + ": " + problem.message);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "never rule 0: the rule is about class \"gone\", which the file does not hold",
                         "never rule 2: the intervals of its senders do not ascend apart; they are merged",
                         "never rule 2: its objects reach type id 70001, above 65535, which no object has",
                         "never rule 1: class \"c\" has no permission \"q\"",
                     }));
}

}  // namespace
