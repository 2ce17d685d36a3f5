// Assertions in the source language: over random sources with random never
// and never_reach rules, a compile fails exactly when brute force over the
// compiled grants finds a broken rule, and names every broken rule's place;
// a table of cases pins the messages; decompile gives the rules back.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/headlines.h"
#include "policy/expect.h"
#include "policy/query.h"
#include "policy/testing/random.h"
#include "policy/source.h"
#include "policy/writer.h"

namespace {

namespace policy = tavril::policy;
using policy::TypeSet;

// Ids run from 0 to 9, and id n is written as the name "tn" because the generated types list has
// the names in that order. Every brute-force loop below walks this whole range, so the names, the
// bare ids and the loops must keep the same count.
constexpr uint32_t kTypes = 10;

using tavril::test::headlines;

// A random source whose ids and sets the generator knows, so that brute
// force can judge each rule without the compiler's help.
struct Generated {
    // Compiled on its own this gives the policy that brute force examines. Compiled with the
    // assertions appended it gives the verdict under test.
    std::string head;        // everything but the assertions
    std::string assertions;  // the rules, after the head
    // The line is that of the rule's own header, counted from 1 in head followed by assertions,
    // which is where the compiler must place its error. The except sets stay empty when the rule
    // has no such key.
    struct Never {
        uint32_t line;
        std::vector<std::string> permissions;
        TypeSet senders, except_senders, objects, except_objects;
    };
    // An empty through means the rule was written without that key. When present it holds one
    // derive name.
    struct Reach {
        uint32_t line;
        TypeSet from, to;
        std::vector<std::string> through;
    };
    std::vector<Never> never;
    std::vector<Reach> reach;
    struct Allow {
        uint32_t line;
        std::vector<std::string> permissions;
        TypeSet senders, objects;
    };
    std::vector<Allow> allows;
};

// Each piece of text is built together with the ids it stands for, so the expected meaning never
// comes from parsing. The constructor draws the groups, then run() writes the source through
// list(), item() and permissions(), all taking from one random stream.
class Writer {
public:
    // Each group makes one to four draws into a set, so repeated draws merge: 3, 7, 3 gives the
    // members 3 and 7. A group is never empty.
    explicit Writer(uint32_t seed) : rng_(seed) {
        for (uint32_t g = 0; g < 3; ++g) {
            std::set<uint32_t> members;
            for (uint32_t n = rng_.below(4) + 1; n > 0; --n) members.insert(rng_.below(kTypes));
            groups_.emplace_back(members.begin(), members.end());
        }
    }

    // An item (type, group, id or, where allowed, range) and its ids.
    std::string item(bool ranges, TypeSet &into) {
        // The fourth choice, a range, can only come up when the caller allows ranges. The other
        // three are open to every list.
        switch (rng_.below(ranges ? 4 : 3)) {
            case 0: {
                const uint32_t t = rng_.below(kTypes);
                into.push_back({t, t});
                return "\"t" + std::to_string(t) + "\"";
            }
            case 1: {
                const uint32_t g = rng_.below(3);
                for (const uint32_t id : groups_[g]) into.push_back({id, id});
                return "\"g" + std::to_string(g) + "\"";
            }
            case 2: {
                // A type may also be written as its bare number, which must mean the same as its
                // name: 4 and "t4" both add the span 4 to 4.
                const uint32_t t = rng_.below(kTypes);
                into.push_back({t, t});
                return std::to_string(t);
            }
            default: {
                const uint32_t low = rng_.below(kTypes);
                // The upper end is clamped to the last type. With low 8 and a draw of 3 the range
                // would end at 11, so it becomes t8..t9. A draw of 0 gives a range of one type,
                // such as t5..t5.
                const uint32_t high = std::min(kTypes - 1, low + rng_.below(4));
                into.push_back({low, high});
                return "\"t" + std::to_string(low) + "..t" + std::to_string(high) + "\"";
            }
        }
    }

    // Writes one to most items and leaves the union of their ids in into, which callers pass in
    // empty. A size above 1 means something already follows the bracket, so a comma is due.
    std::string list(bool ranges, TypeSet &into, uint32_t most = 3) {
        std::string out = "[";
        for (uint32_t n = rng_.below(most) + 1; n > 0; --n)
            out += (out.size() > 1 ? ", " : "") + item(ranges, into);
        // Items are drawn independently and may repeat, overlap or come out of order, for example
        // t5 followed by t3..t6. The set is normalised before set_holds() is asked about it.
        into = policy::normalise_set(std::move(into));
        return out + "]";
    }

    // Returns the one or two names chosen and puts the same list into text as source. Two equal
    // draws collapse to one name, so a rule never repeats a permission.
    std::vector<std::string> permissions(std::string &text) {
        std::set<std::string> names;
        for (uint32_t n = rng_.below(2) + 1; n > 0; --n) names.insert("p" + std::to_string(rng_.below(4)));
        text = "[";
        for (const std::string &n : names) text += (text.size() > 1 ? ", \"" : "\"") + n + "\"";
        text += "]";
        return {names.begin(), names.end()};
    }

    // Writes the head first, because the line numbers of the rules go on from its length. The head
    // ends with a newline, so the first rule starts on a fresh line.
    Generated run() {
        Generated g;
        std::ostringstream head;
        head << "policy_id = 2\ntypes = [";
        for (uint32_t t = 0; t < kTypes; ++t) head << (t ? ", " : "") << "\"t" << t << "\"";
        head << "]\n[groups]\n";
        for (uint32_t k = 0; k < 3; ++k) {
            head << "g" << k << " = [";
            for (size_t m = 0; m < groups_[k].size(); ++m) head << (m ? ", " : "") << "\"t" << groups_[k][m] << "\"";
            head << "]\n";
        }
        const std::vector<std::string> names = {"run", "child"};
        for (uint32_t t = 0; t < kTypes; ++t) {
            // About half the types get a derive table, and each name in it is again a coin toss,
            // so a table may be empty. Targets are unrestricted, so self edges and cycles occur
            // and the search in reach_broken() must cope with them.
            if (rng_.one_in(2)) continue;
            head << "[derive.t" << t << "]\n";
            for (const std::string &n : names)
                if (rng_.one_in(2)) head << n << " = \"t" << rng_.below(kTypes) << "\"\n";
        }
        head << "[class.c]\nid = 1\npermissions = [\"p0\", \"p1\", \"p2\", \"p3\"]\n";
        for (uint32_t a = rng_.below(6) + 1; a > 0; --a) {
            Generated::Allow allow;
            const std::string so_far = head.str();
            allow.line = static_cast<uint32_t>(std::count(so_far.begin(), so_far.end(), '\n')) + 1;
            std::string perms;
            // This call fills perms, so it has to come before the stream expression that prints
            // it.
            allow.permissions = permissions(perms);
            head << "[[class.c.allow]]\nsenders = " << list(false, allow.senders)
                 << "\npermissions = " << perms << "\nobjects = " << list(true, allow.objects, 1)
                 << "\n";
            g.allows.push_back(std::move(allow));
        }
        g.head = head.str();
        uint32_t line = static_cast<uint32_t>(std::count(g.head.begin(), g.head.end(), '\n')) + 1;
        std::ostringstream rules;
        // Zero to four never rules, and below zero to two never_reach rules, so some sources carry
        // no assertion at all and have to compile.
        for (uint32_t a = rng_.below(5); a > 0; --a) {
            Generated::Never n;
            n.line = line;
            std::string perms;
            n.permissions = permissions(perms);
            rules << "[[class.c.never]]\nsenders = " << list(true, n.senders) << "\npermissions = "
                  << perms << "\nobjects = " << list(true, n.objects, 2) << "\n";
            line += 4;
            if (rng_.one_in(2)) {
                rules << "except_senders = " << list(true, n.except_senders, 1) << "\n";
                ++line;
            }
            if (rng_.one_in(2)) {
                rules << "except_objects = " << list(true, n.except_objects, 1) << "\n";
                ++line;
            }
            g.never.push_back(std::move(n));
        }
        for (uint32_t a = rng_.below(3); a > 0; --a) {
            Generated::Reach r;
            r.line = line;
            rules << "[[never_reach]]\nfrom = " << list(true, r.from, 1) << "\nto = " << list(true, r.to, 1)
                  << "\n";
            // Three lines here: the header, from and to.
            line += 3;
            if (rng_.one_in(2)) {
                r.through.push_back(rng_.pick(names));
                rules << "through = [\"" << r.through[0] << "\"]\n";
                ++line;
            }
            g.reach.push_back(std::move(r));
        }
        g.assertions = rules.str();
        return g;
    }

private:
    // Every draw takes from this one stream, so adding, removing or reordering a draw changes the
    // source that each seed yields, and with it the mix of broken and unbroken rules the first
    // test requires.
    policy::Random rng_;
    // The index is the number in the group's name, and members are sorted ids. Both item() and
    // run() read this, so it is filled in the constructor.
    std::vector<std::vector<uint32_t>> groups_;
};

// Tries all 100 sender and object pairs for each permission of the rule. A pair counts only if
// neither exemption covers it: an exempt sender is excused on every object, and an exempt object
// for every sender.
bool never_broken(const policy::Policy &p, const Generated::Never &n) {
    // The generated head declares only class c, so it is the first entry.
    const policy::Class &cls = p.classes.at(0);
    for (const std::string &name : n.permissions) {
        const auto slot = p.resolve("c", name, p.policy_id);
        // A permission that resolves to no slot has no grant to test, so it cannot break the rule.
        if (!slot) continue;
        for (uint32_t s = 0; s < kTypes; ++s)
            for (uint32_t o = 0; o < kTypes; ++o)
                if (policy::set_holds(n.senders, s) && !policy::set_holds(n.except_senders, s) &&
                    policy::set_holds(n.objects, o) && !policy::set_holds(n.except_objects, o) &&
                    p.grants(cls, *slot, s, o))
                    return true;
    }
    return false;
}

// Searches breadth first from each type in from, along the edges that through lets in. At least
// one step is needed: a type in both from and to breaks the rule only if some path leads back to
// it.
bool reach_broken(const policy::Policy &p, const Generated::Reach &r) {
    for (uint32_t start = 0; start < kTypes; ++start) {
        if (!policy::set_holds(r.from, start)) continue;
        // The start is not entered here, so a cycle may queue it once more. After that each type
        // is queued at most once, which ends the search even on cyclic derives.
        std::set<uint32_t> seen;
        std::deque<uint32_t> queue = {start};
        while (!queue.empty()) {
            const uint32_t u = queue.front();
            queue.pop_front();
            for (const policy::DerivedEdge &e : policy::derived_edges(p, r.through)) {
                if (e.from != u) continue;
                // The target is tested before the seen check, on the end of the edge, so an edge
                // back to the start is still noticed.
                if (policy::set_holds(r.to, e.to)) return true;
                if (seen.insert(e.to).second) queue.push_back(e.to);
            }
        }
    }
    return false;
}

TEST(SourceAssertions, CompileFailsExactlyWhenBruteForceFindsABrokenRule) {
    size_t failed = 0, passed = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Generated g = Writer(seed).run();
        const policy::CompileResult plain = policy::compile_sources({{"p.toml", g.head}});
        // The policy is dereferenced below, so a head that does not compile has to stop the test
        // here. It also shows that any later failure comes from the assertions.
        ASSERT_TRUE(plain.policy) << g.head;
        std::set<uint32_t> broken_lines;
        for (const auto &n : g.never)
            if (never_broken(*plain.policy, n)) broken_lines.insert(n.line);
        for (const auto &r : g.reach)
            if (reach_broken(*plain.policy, r)) broken_lines.insert(r.line);
        // The rules go after the same head, so the line numbers recorded by the generator hold for
        // this text.
        const policy::CompileResult full =
            policy::compile_sources({{"p.toml", g.head + g.assertions}});
        EXPECT_EQ(full.policy.has_value(), broken_lines.empty()) << g.head << g.assertions;
        // Notes are left out, since they point at allows and derive lines as well as at rules.
        // std::get throws if an error's place is not a source place.
        std::set<uint32_t> error_lines;
        for (const policy::Diagnostic &d : full.diagnostics)
            if (d.severity == policy::Severity::error)
                error_lines.insert(std::get<policy::SourcePlace>(d.where).line);
        EXPECT_EQ(error_lines, broken_lines) << g.head << g.assertions;
        // The sets above would hide a rule reported twice, so the count checks that each broken
        // rule gives exactly one error.
        EXPECT_EQ(full.errors, broken_lines.size());
        (broken_lines.empty() ? passed : failed) += 1;
        // What compiles keeps its rules: decompile gives them back, and
        // compiling that gives the same bytes.
        if (!full.policy) continue;
        EXPECT_EQ(full.policy->assertions.never.size(), g.never.size());
        // The printed source need not match the original text, so the round trip is judged by the
        // laid-out bytes of the two policies.
        const policy::Bytes bytes = policy::lay_out(*full.policy);
        const policy::CompileResult again =
            policy::compile_sources({{"d.toml", policy::print_source(*full.policy)}});
        ASSERT_TRUE(again.policy) << policy::print_source(*full.policy);
        EXPECT_EQ(policy::lay_out(*again.policy), bytes);
    }
    // Both outcomes must be common among the 300 seeds. If nearly every source passed, or nearly
    // every one failed, the equalities above would test only one side.
    EXPECT_GT(failed, 50u);
    EXPECT_GT(passed, 50u);
}

// Coverage over the allows of a source: for each allow, in source order and
// with its place, the check expectations that ask for a request it grants.
TEST(SourceAssertions, CoverageOfTheAllowsEqualsBruteForce) {
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Generated g = Writer(seed).run();
        const policy::CompileResult r = policy::compile_sources({{"p.toml", g.head}});
        ASSERT_TRUE(r.policy);
        std::vector<policy::AllowRecord> records;
        for (const policy::AllowPlace &a : r.places.allows) records.push_back(policy::record_of(a));
        // The loop below uses one index for records, hits and the generator's allows, so the sizes
        // must agree before it runs.
        ASSERT_EQ(records.size(), g.allows.size());
        policy::Random rng(seed);
        std::vector<policy::Expectation> expectations(30);
        for (policy::Expectation &e : expectations) {
            e.class_name = "c";
            e.permission = "p" + std::to_string(rng.below(4));
            e.sender = rng.below(kTypes);
            e.object = rng.below(kTypes);
        }
        expectations[0].kind = policy::Expectation::Kind::reach;  // counts for no allow
        // These pointers aim into expectations, which must not grow or be reassigned while they
        // are in use.
        std::vector<const policy::Expectation *> asked;
        for (const policy::Expectation &e : expectations) asked.push_back(&e);
        const std::vector<size_t> hits = policy::coverage(records, asked);
        for (size_t i = 0; i < g.allows.size(); ++i) {
            const Generated::Allow &a = g.allows[i];
            EXPECT_EQ(std::get<policy::SourcePlace>(policy::Location(*records[i].where)).line, a.line);
            size_t brute = 0;
            // Starts at 1 to leave out the reach expectation at index 0.
            for (size_t k = 1; k < expectations.size(); ++k) {
                const policy::Expectation &e = expectations[k];
                // Each matching expectation adds one, so two equal requests count twice, and a
                // request granted by several allows counts for each of them.
                brute += std::count(a.permissions.begin(), a.permissions.end(), e.permission) > 0 &&
                         policy::set_holds(a.senders, e.sender) &&
                         policy::set_holds(a.objects, e.object);
            }
            EXPECT_EQ(hits[i], brute) << "allow " << i;
        }
    }
}

// ---- The messages

const std::string kHead = R"(policy_id = 5
types = ["init", "shell", "user", "admin", "spoold", "q_pub", "q_priv", "dev"]
[groups]
people = ["user", "admin"]
queues = ["q_pub", "q_priv"]
[derive.init]
child = "shell"
[derive.shell]
child = "user"
spooler = "spoold"
[class.spool]
id = 3
permissions = ["submit", "purge"]
[[class.spool.allow]]
senders = ["people"]
permissions = ["submit"]
objects = ["queues"]
[[class.spool.allow]]
senders = ["admin", "spoold"]
permissions = ["purge"]
objects = ["q_pub..dev"]
)";  // 21 lines; the case's text starts on line 22

// An empty expected list means the source must compile. Otherwise it holds every headline, errors
// and notes, in the order reported.
struct MessageCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters and
    // digits.
    const char *label;
    std::string text;
    std::vector<std::string> expected;
};

const MessageCase kMessages[] = {
    {"Group",
     "[[class.spool.never]]\nsenders = [\"people\"]\npermissions = [\"purge\"]\nobjects = "
     "[\"dev\"]\n",
     {"p.toml:22:1: error: never rule of class 'spool' broken: 1 allow grants what it forbids",
      "p.toml:18:1: note: this allow grants purge to 'admin', on 'q_pub..dev'",
      "p.toml:22:1: note: for example 'admin' purge on 'dev' (1 request in all)"}},
    {"ThroughGroupAndRange",
     "[[class.spool.never]]\nsenders = [\"user\"]\npermissions = [\"submit\", \"purge\"]\nobjects "
     "= [\"q_priv..dev\"]\n",
     {"p.toml:22:1: error: never rule of class 'spool' broken: 1 allow grants what it forbids",
      "p.toml:14:1: note: this allow grants submit to group 'people' ('user'), on group 'queues' "
      "('q_priv')",
      "p.toml:22:1: note: for example 'user' submit on 'q_priv' (1 request in all)"}},
    {"Exemption",
     "[[class.spool.never]]\nsenders = [\"people\", \"spoold\"]\npermissions = [\"purge\"]\n"
     "objects = [\"queues\"]\nexcept_senders = [\"admin\"]\nexcept_objects = [\"q_priv\"]\n",
     {"p.toml:22:1: error: never rule of class 'spool' broken: 1 allow grants what it forbids",
      "p.toml:18:1: note: this allow grants purge to 'spoold', on 'q_pub..dev'",
      "p.toml:22:1: note: for example 'spoold' purge on 'q_pub' (1 request in all)"}},
    {"ExemptionHolds",
     "[[class.spool.never]]\nsenders = [\"people\", \"spoold\"]\npermissions = [\"purge\"]\n"
     "objects = [\"queues\"]\nexcept_senders = [\"admin\", \"spoold\"]\n",
     {}},
    {"Reason",
     "[[class.spool.never]]\nsenders = [\"admin\"]\npermissions = [\"purge\"]\nobjects = "
     "[\"q_pub\"]\nreason = \"only the daemon purges\"\n",
     {"p.toml:22:1: error: never rule of class 'spool' broken (only the daemon purges): 1 allow "
      "grants what it forbids",
      "p.toml:18:1: note: this allow grants purge to 'admin', on 'q_pub..dev'",
      "p.toml:22:1: note: for example 'admin' purge on 'q_pub' (1 request in all)"}},
    {"Chain",
     "[[never_reach]]\nfrom = [\"init\"]\nto = [\"people\"]\nreason = \"logins only\"\n",
     {"p.toml:22:1: error: never_reach rule broken (logins only): 'init' reaches 'user' in 2 steps",
      "p.toml:7:1: note: 'init' -child-> 'shell'",
      "p.toml:9:1: note: 'shell' -child-> 'user'"}},
    {"ChainThroughNamesOnly",
     "[[never_reach]]\nfrom = [\"shell\"]\nto = [\"spoold\", \"user\"]\nthrough = [\"spooler\"]\n",
     {"p.toml:22:1: error: never_reach rule broken: 'shell' reaches 'spoold' in 1 step",
      "p.toml:10:1: note: 'shell' -spooler-> 'spoold'"}},
    {"ChainNotThroughOtherNames",
     "[[never_reach]]\nfrom = [\"init\"]\nto = [\"user\"]\nthrough = [\"run\"]\n", {}},
    {"EveryBrokenRule",
     "[[class.spool.never]]\nsenders = [\"spoold\"]\npermissions = [\"purge\"]\nobjects = "
     "[\"dev\"]\n[[never_reach]]\nfrom = [\"shell\"]\nto = [\"spoldd\"]\n",
     {"p.toml:22:1: error: never rule of class 'spool' broken: 1 allow grants what it forbids",
      "p.toml:18:1: note: this allow grants purge to 'spoold', on 'q_pub..dev'",
      "p.toml:22:1: note: for example 'spoold' purge on 'dev' (1 request in all)",
      "p.toml:28:7: error: unknown type or group 'spoldd' (did you mean 'spoold'?)"}},
    {"UnknownPermission",
     "[[class.spool.never]]\nsenders = [\"user\"]\npermissions = [\"prge\"]\nobjects = [\"dev\"]\n",
     {"p.toml:24:16: error: unknown permission 'prge' in class 'spool' (did you mean 'purge'?)"}},
    {"MissingKey", "[[class.spool.never]]\nsenders = [\"user\"]\npermissions = [\"purge\"]\n",
     {"p.toml:22:1: error: a never rule of class 'spool' needs senders, permissions and objects"}},
    {"UnknownKey",
     "[[class.spool.never]]\nsenders = [\"user\"]\npermissions = [\"purge\"]\nobjects = "
     "[\"dev\"]\nexcept_sender = [\"admin\"]\n",
     {"p.toml:26:1: error: unknown key 'except_sender' in a never rule of class 'spool' (did you "
      "mean 'except_senders'?)"}},
    {"ReachNeedsBothEnds", "[[never_reach]]\nfrom = [\"user\"]\n",
     {"p.toml:22:1: error: a never_reach rule needs from and to"}},
};

class AssertionMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(AssertionMessages, AreExact) {
    const MessageCase &c = GetParam();
    const policy::CompileResult r = policy::compile_sources({{"p.toml", kHead + c.text}});
    // Comparing whole lists makes an extra, missing or reordered headline fail, as well as a
    // changed word.
    EXPECT_EQ(headlines(r), c.expected);
    EXPECT_EQ(r.policy.has_value(), c.expected.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AssertionMessages, ::testing::ValuesIn(kMessages),
                         [](const auto &param) { return std::string(param.param.label); });

// The examples of a broken rule: a few requests, and how many there are.
TEST(SourceAssertions, CountsTheRequestsThatBreakARule) {
    // The rule spans 3 senders, 2 permissions and 3 objects, or 18 requests, but only the 10 that
    // are granted count. The examples stop after three and end in dots, and a group is shown by
    // its first matching member.
    const policy::CompileResult r = policy::compile_sources(
        {{"p.toml", kHead + "[[class.spool.never]]\nsenders = [\"people\", \"spoold\"]\n"
                            "permissions = [\"submit\", \"purge\"]\nobjects = [\"q_pub..dev\"]\n"}});
    // submit: user and admin on q_pub and q_priv (4); purge: admin and
    // spoold on q_pub..dev (6).
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{
                  "p.toml:22:1: error: never rule of class 'spool' broken: 2 allows grant what "
                  "it forbids",
                  "p.toml:14:1: note: this allow grants submit to group 'people' ('user', ...), "
                  "on group 'queues' ('q_pub', ...)",
                  "p.toml:18:1: note: this allow grants purge to 'admin', 'spoold', on "
                  "'q_pub..dev'",
                  "p.toml:22:1: note: for example 'user' submit on 'q_pub', 'user' submit on "
                  "'q_priv', 'admin' submit on 'q_pub', ... (10 requests in all)",
              }));
}

}  // namespace
