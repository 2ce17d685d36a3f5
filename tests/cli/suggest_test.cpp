// `tavril suggest` as a user runs it: the example spool server recorded
// against a policy missing two of its rules, the suggestion applied with
// patch -p1, and the server run again with nothing refused; random policies
// whose recorded refusals, once the suggestion is applied, are granted and
// nothing else is (every request that can differ, before and after); and the
// command's exit codes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "policy/testing/random.h"
#include "policy/source.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::ToolRun;

constexpr uint32_t kPolicyId = 7;

ToolRun tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

// program with TAVRIL_HOST_SIM_TRACE=capture in its environment.
ToolRun recorded(const std::string &capture, const std::string &program,
                 std::vector<std::string> args) {
    args.insert(args.begin(), {"TAVRIL_HOST_SIM_TRACE=" + capture, program});
    return tavril::test::run_tool("/usr/bin/env", args);
}

ToolRun patch(const std::string &diff) {
    return tavril::test::run_tool(PATCH_PROGRAM, {"-p1", "--forward", "--batch", "-i", diff});
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// examples/spool.toml without its last two allows (admin's and spoold's).
std::string spool_missing_two_rules() {
    const std::string full = tavril::test::slurp(TAVRIL_EXAMPLES "/spool.toml");
    const size_t admin = full.find("[[class.spool.allow]]\nsenders = [\"admin\"]");
    EXPECT_NE(admin, std::string::npos);
    return full.substr(0, admin);
}

TEST(SuggestLoop, SpoolServerRecordedPatchedAndRerunIsRefusedNothing) {
    tavril::test::ScratchDir dir;
    write_text("spool.toml", spool_missing_two_rules());
    ASSERT_EQ(tavril_run({"compile", "spool.toml", "-o", "spool.bin"}).status, 0);
    const ToolRun first = recorded("run.cap", SPOOL_SERVER, {"spool.bin"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(count_of(first.out, " granted\n"), 2u) << first.out;

    const ToolRun refused = tavril_run({"trace", "run.cap", "--policy", "spool.bin", "--refused"});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(count_of(refused.out, " refused\n"), 6u) << refused.out;

    const ToolRun suggested = tavril_run({"suggest", "run.cap", "spool.toml"});
    ASSERT_EQ(suggested.status, 0) << suggested.err;
    write_text("fix.diff", suggested.out);
    // The sources are not written; the diff names them as given.
    EXPECT_EQ(tavril::test::slurp("spool.toml"), spool_missing_two_rules());
    EXPECT_EQ(suggested.out.rfind("--- a/spool.toml\n+++ b/spool.toml\n@@ ", 0), 0u)
        << suggested.out;
    // The user's allow gains the private queue; the rest are new allows,
    // each saying which refusal it answers.
    EXPECT_NE(suggested.out.find("+objects = [\"queue_public\", \"queue_private\"]"),
              std::string::npos)
        << suggested.out;
    EXPECT_EQ(count_of(suggested.out, "+[[class.spool.allow]]"), 4u) << suggested.out;
    EXPECT_EQ(count_of(suggested.out, "+# answers "), 6u) << suggested.out;
    EXPECT_NE(suggested.out.find(
                  "+# answers spoold [purge] on printer_dev, refused 1 time, first pid 401 at "),
              std::string::npos)
        << suggested.out;
    // inspect is looked up but has no rule slot: explained, not fixed.
    EXPECT_NE(suggested.err.find("spool.toml:49:1: not suggested: lookup of spool inspect"),
              std::string::npos)
        << suggested.err;

    const ToolRun applied = patch("fix.diff");
    ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
    ASSERT_EQ(tavril_run({"compile", "spool.toml", "-o", "fixed.bin"}).status, 0);
    const ToolRun second = recorded("rerun.cap", SPOOL_SERVER, {"fixed.bin"});
    ASSERT_EQ(second.status, 0) << second.err;
    // Every check granted; only inspect, which no rule can grant, is still refused.
    EXPECT_EQ(count_of(second.out, " granted\n"), 8u) << second.out;
    EXPECT_NE(second.out.find("admin   inspect  queue_public   refused"), std::string::npos)
        << second.out;
    const ToolRun left = tavril_run({"trace", "rerun.cap", "--policy", "fixed.bin", "--refused"});
    ASSERT_EQ(left.status, 0) << left.err;
    EXPECT_EQ(left.out, "");
    // And nothing more to suggest.
    const ToolRun again = tavril_run({"suggest", "rerun.cap", "spool.toml"});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(again.out, "");
}

// The policy's never rules hold: a refusal they forbid is listed with the
// rule's place and reason, and the rest is still suggested and applies.
TEST(SuggestLoop, RefusalsANeverRuleForbidsAreListedNotSuggested) {
    tavril::test::ScratchDir dir;
    write_text("spool.toml",
               spool_missing_two_rules() +
                   "\n[[class.spool.never]]\nsenders = [\"user\", \"init\"]\n"
                   "permissions = [\"purge\", \"submit\"]\nobjects = [\"queue_public\"]\n"
                   "except_senders = [\"user\"]\nreason = \"init submits nothing\"\n");
    ASSERT_EQ(tavril_run({"compile", "spool.toml", "-o", "spool.bin"}).status, 0);
    ASSERT_EQ(recorded("run.cap", SPOOL_SERVER, {"spool.bin"}).status, 0);
    const ToolRun suggested = tavril_run({"suggest", "run.cap", "spool.toml"});
    ASSERT_EQ(suggested.status, 0) << suggested.err;
    EXPECT_NE(
        suggested.err.find("spool.toml:57:1: not suggested: init [submit cancel] on queue_public: "
                           "forbidden: init submits nothing"),
        std::string::npos)
        << suggested.err;
    EXPECT_EQ(suggested.out.find("init"), std::string::npos) << suggested.out;
    // The user may purge the public queue: the rule exempts it.
    EXPECT_NE(suggested.out.find("+# answers user [purge] on queue_public"), std::string::npos)
        << suggested.out;
    write_text("fix.diff", suggested.out);
    ASSERT_EQ(patch("fix.diff").status, 0);
    ASSERT_EQ(tavril_run({"compile", "spool.toml", "-o", "fixed.bin"}).status, 0);
    ASSERT_EQ(recorded("rerun.cap", SPOOL_SERVER, {"fixed.bin"}).status, 0);
    const ToolRun left = tavril_run({"trace", "rerun.cap", "--policy", "fixed.bin", "--refused"});
    EXPECT_NE(left.out.find("sender init (0) object queue_public (5) refused"), std::string::npos)
        << left.out;
    EXPECT_EQ(count_of(left.out, " refused\n"), 1u) << left.out;
}

// --- Random policies

// (class, permission, sender, object)
using Request = std::tuple<std::string, std::string, uint32_t, uint32_t>;

// The objects at which a grant of either policy can change: each bound of
// every stored range and its neighbours, and the requests' objects.
std::set<uint32_t> telling_objects(const std::vector<const policy::Policy *> &policies,
                                   const std::set<uint32_t> &extra) {
    std::set<uint32_t> out = extra;
    for (const policy::Policy *p : policies)
        for (const policy::Class &c : p->classes)
            for (const policy::ClassType &t : c.types)
                for (const auto &rule : t.rules)
                    for (const policy::Range &r : rule)
                        for (const uint32_t b : {uint32_t{r.low}, uint32_t{r.high}})
                            for (const int d : {-1, 0, 1})
                                if (b + d <= 0xFFFF && !(b == 0 && d < 0)) out.insert(b + d);
    return out;
}

std::set<Request> granted(const policy::Policy &p, const std::set<uint32_t> &senders,
                          const std::set<uint32_t> &objects) {
    std::set<Request> out;
    for (const policy::Class &c : p.classes)
        for (const policy::Permission &perm : c.permissions) {
            const auto slot = p.resolve(c.name, perm.name, kPolicyId);
            if (!slot) continue;
            for (const uint32_t s : senders)
                for (const uint32_t o : objects)
                    if (p.grants(c, *slot, s, o)) out.insert({c.name, perm.name, s, o});
        }
    return out;
}

policy::CompileResult compiled(const std::string &path) {
    return policy::compile_sources({{path, tavril::test::slurp(path)}});
}

class RandomSuggestions : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomSuggestions, AppliedChangeGrantsExactlyTheRefusedRequests) {
    tavril::test::ScratchDir dir;
    const uint32_t seed = GetParam();
    const policy::Policy model = policy::random_policy(
        seed, {.policy_id = kPolicyId, .class_prefix = "", .expressible = true});
    std::string source;
    try {
        source = policy::print_source(model);
    } catch (const policy::PrintError &) {
        GTEST_SKIP() << "seed " << seed << " gives no source";
    }
    write_text("policy.toml", source);
    const ToolRun compile = tavril_run({"compile", "policy.toml", "-o", "policy.bin"});
    ASSERT_EQ(compile.status, 0) << compile.err;
    const policy::CompileResult before = compiled("policy.toml");
    ASSERT_TRUE(before.canonical);

    const ToolRun run =
        recorded("run.cap", TRACE_RECORDER, {"checks", std::to_string(seed), "policy.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    // What the suggestion must grant: for each refused check of a resolved
    // permission, that permission and every other one looked up that shares
    // its rule slot in the file (the check cannot tell them apart).
    std::map<size_t, std::vector<size_t>> looked_up;  // class -> permissions
    std::set<Request> expected;
    std::set<uint32_t> senders, objects;
    for (const std::string &line : lines(run.out)) {
        std::istringstream in(line);
        std::string kind, verdict;
        size_t c = 0, k = 0;
        uint32_t sender = 0, object = 0;
        in >> kind >> c >> k;
        if (kind == "lookup") {
            looked_up[c].push_back(k);
            continue;
        }
        in >> sender >> object >> verdict;
        senders.insert(sender);
        if (object <= 0xFFFF) objects.insert(object);
        if (verdict != "refused" || object > 0xFFFF) continue;
        const policy::Class &cls = model.classes[c];
        const auto slot = before.canonical->resolve(cls.name, cls.permissions[k].name, kPolicyId);
        if (!slot) continue;
        for (const size_t other : looked_up[c]) {
            const std::string &name = cls.permissions[other].name;
            if (before.canonical->resolve(cls.name, name, kPolicyId) == slot)
                expected.insert({cls.name, name, sender, object});
        }
    }

    const ToolRun suggested = tavril_run({"suggest", "run.cap", "policy.toml"});
    ASSERT_EQ(suggested.status, expected.empty() ? 1 : 0) << suggested.err << suggested.out;
    if (!expected.empty()) {
        write_text("fix.diff", suggested.out);
        const ToolRun applied = patch("fix.diff");
        ASSERT_EQ(applied.status, 0) << applied.out << applied.err << suggested.out;
    }
    const policy::CompileResult after = compiled("policy.toml");
    ASSERT_TRUE(after.canonical) << tavril::test::slurp("policy.toml");

    for (uint32_t t = 0; t < model.types.size() + 4; ++t) senders.insert(t);
    for (const policy::Policy *p : {&*before.canonical, &*after.canonical})
        for (const policy::Class &c : p->classes)
            for (const policy::ClassType &t : c.types) senders.insert(t.type_id);
    const std::set<uint32_t> probe =
        telling_objects({&*before.canonical, &*after.canonical}, objects);
    const std::set<Request> was = granted(*before.canonical, senders, probe);
    const std::set<Request> now = granted(*after.canonical, senders, probe);
    std::set<Request> added, lost;
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(),
                        std::inserter(added, added.end()));
    std::set_difference(was.begin(), was.end(), now.begin(), now.end(),
                        std::inserter(lost, lost.end()));
    EXPECT_TRUE(lost.empty()) << suggested.out;
    EXPECT_EQ(added, expected) << suggested.out << suggested.err;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSuggestions, ::testing::Range(1u, 41u));

// --- Exit codes and what cannot be fixed

TEST(SuggestCommand, ExitCodesSayWhatWasFound) {
    tavril::test::ScratchDir dir;
    write_text("spool.toml", spool_missing_two_rules());
    write_text("broken.toml", "policy_id = 42\ntypes = [\"a\"\n");
    ASSERT_EQ(tavril_run({"compile", "spool.toml", "-o", "spool.bin"}).status, 0);
    ASSERT_EQ(tavril_run({"compile", TAVRIL_EXAMPLES "/spool.toml", "-o", "full.bin"}).status, 0);
    ASSERT_EQ(recorded("run.cap", SPOOL_SERVER, {"spool.bin"}).status, 0);
    ASSERT_EQ(recorded("none.cap", SPOOL_SERVER, {"spool.bin", "--no-policy"}).status, 0);
    write_text("junk.cap", "not a capture at all, not even close");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a substring expected
    } cases[] = {
        {{"suggest", "run.cap", "spool.toml"}, 0, "new allow"},
        {{"suggest", "run.cap", "spool.bin"}, 2, "is a policy file"},
        {{"suggest", "run.cap", "broken.toml"}, 2, "do not compile"},
        {{"suggest", "junk.cap", "spool.toml"}, 2, "not a trace capture"},
        {{"suggest", "missing.cap", "spool.toml"}, 2, "missing.cap"},
        {{"suggest", "run.cap"}, 2, "SOURCES"},
        // With no policy in force every lookup falls back: nothing a rule changes.
        {{"suggest", "none.cap", "spool.toml"}, 1, "not suggested: lookup of spool submit by pid"},
    };
    for (const Case &c : cases) {
        const ToolRun r = tavril_run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.out, "") << c.args[1];
        }
    }
}

}  // namespace
