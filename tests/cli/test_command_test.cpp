// `tavril test` as a user runs it: random policies with random
// expectations, some of them wrong on purpose, where the exit code, the
// failure lines and the JUnit counts must be exact; coverage against brute
// force; mistakes in a test file, which are errors with their place.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "policy/check.h"
#include "policy/file_io.h"
#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/source_names.h"
#include "policy/writer.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::ToolRun;

// Runs the built tavril program from outside: each test puts policy and expectation files in a
// scratch directory, starts a command and compares exit status, output and report with answers
// worked out here. The randomized tests share one path: a seed gives a policy, random_tests writes
// expectations for it while counting the wrong ones, and those counts predict what the run must
// print. The other tests use the example spool policy. Status 0 means that everything held, 1 that
// an expectation or a carried assertion failed, and 2 that the input or arguments were rejected.
ToolRun tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

class TestCommand : public tavril::test::PolicyTest {};

// Whether a chain of one or more derived names leads from `from` to `to`.
bool reaches(const policy::Policy &p, uint32_t from, uint32_t to) {
    const std::vector<policy::DerivedEdge> edges = policy::derived_edges(p);
    // The start is not marked as seen, so a type reaches itself only through a cycle: with edges 1
    // to 2 and 2 to 1 the answer for (1, 1) is true, with the first edge alone it is false.
    std::set<uint32_t> seen;
    std::deque<uint32_t> queue = {from};
    while (!queue.empty()) {
        const uint32_t u = queue.front();
        queue.pop_front();
        for (const policy::DerivedEdge &e : edges) {
            if (e.from != u) continue;
            if (e.to == to) return true;
            // Queueing a type only at its first insertion is what ends the search when derived
            // names form a cycle.
            if (seen.insert(e.to).second) queue.push_back(e.to);
        }
    }
    return false;
}

// One generated test file together with the answers its run must give. tests counts the
// expectations really written, which can be fewer than were asked for, and wrong counts those
// among them that state a false result.
struct Written {
    std::string text;
    size_t tests = 0;
    size_t wrong = 0;
    // The request of one [[expect]] table, kept for the recount of coverage. It is kept whether
    // the stated result is right or wrong, because coverage depends on the request alone.
    struct Check {
        std::string cls, perm;
        uint32_t sender, object;
    };
    std::vector<Check> checks;
};

// Expectations of every kind, each made wrong one time in four.
Written random_tests(const policy::Policy &p, policy::Random &rng, size_t count) {
    Written w;
    std::ostringstream out;
    // Every branch draws type ids below n, so the caller must not pass a policy without types.
    const auto n = static_cast<uint32_t>(p.types.size());
    for (size_t i = 0; i < count; ++i) {
        const bool wrong = rng.one_in(4);
        const uint32_t kind = rng.below(3);
        // When the policy has no classes, a draw of 0 lands in the reach branch at the end, so an
        // expectation is still written.
        if (kind == 0 && !p.classes.empty()) {
            const policy::Class &c = rng.pick(p.classes);
            // This also skips the counting at the end of the loop, so an attempt on a class
            // without permissions changes neither the text nor the counts.
            if (c.permissions.empty()) continue;
            const std::string &perm = rng.pick(c.permissions).name;
            const uint32_t sender = rng.below(n), object = rng.below(n);
            // A name that resolves to no slot counts as refused, and grants is then not called.
            const auto slot = p.resolve(c.name, perm, p.policy_id);
            const bool granted = slot && p.grants(c, *slot, sender, object);
            // granted != wrong flips the answer only when a mistake is wanted: a granted request
            // with wrong set is written as "refused", a refused one as "granted", and with wrong
            // unset the true answer stands.
            out << "[[expect]]\nclass = " << policy::toml_string(c.name)
                << "\npermission = " << policy::toml_string(perm) << "\nsender = " << sender
                << "\nobject = " << object << "\nresult = \""
                << ((granted != wrong) ? "granted" : "refused") << "\"\n\n";
            w.checks.push_back({c.name, perm, sender, object});
        } else if (kind == 1) {
            const uint32_t from = rng.below(n);
            std::string name = rng.one_in(3) ? "nothing" : "child";
            // A type that has derived names gets one of its real ones two times in three;
            // otherwise the made-up name stays, so that "none" answers come up as well.
            if (const auto it = p.derived.find(from); it != p.derived.end() && !rng.one_in(3))
                name = rng.pick(it->second).name;
            const uint32_t got = p.derived_type(from, name);
            std::string to = got == policy::kNoType ? "\"none\"" : std::to_string(got);
            // The mistake swaps the two forms of answer: a missing type is claimed to be some id,
            // an existing one to be "none". Another random id for an existing type could be the
            // right one by chance, and wrong would then be too high.
            if (wrong) to = got == policy::kNoType ? std::to_string(rng.below(n)) : "\"none\"";
            out << "[[expect_derive]]\nfrom = " << from << "\nname = " << policy::toml_string(name)
                << "\nto = " << to << "\n\n";
        } else {
            const uint32_t from = rng.below(n), to = rng.below(n);
            const bool granted = reaches(p, from, to);
            out << "[[expect_reach]]\nfrom = " << from << "\nto = " << to << "\nresult = \""
                << ((granted != wrong) ? "granted" : "refused") << "\"\n\n";
        }
        ++w.tests;
        w.wrong += wrong;
    }
    w.text = out.str();
    return w;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(TestCommand, ExitCodesFailuresAndJUnitCountsAreExactOverRandomPolicies) {
    size_t all_wrong = 0, all_right = 0;
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        policy::RandomOptions options;
        options.expressible = true;
        const policy::Bytes bytes = policy::lay_out(policy::random_policy(seed, options));
        // Expectations are computed on the policy read back from the same bytes the tool is given,
        // not on the generator's model, so both sides judge the same file.
        const policy::Policy p = *policy::read_policy(bytes).policy;
        if (p.types.empty()) continue;
        policy::Random rng(seed);
        // Both files draw from one generator, a before b, so they differ from each other and a
        // seed always reproduces the same pair.
        const Written a = random_tests(p, rng, 12), b = random_tests(p, rng, 9);
        const std::string file = dir_.write("p.bin", bytes);
        const std::string ta = dir_.write("a.toml", policy::Bytes(a.text.begin(), a.text.end()));
        const std::string tb = dir_.write("b.toml", policy::Bytes(b.text.begin(), b.text.end()));
        const ToolRun r = tavril_run({"test", file, "--tests", ta, "--tests", tb, "--junit",
                                      dir_.file("junit.xml")});
        const size_t wrong = a.wrong + b.wrong, tests = a.tests + b.tests;
        all_wrong += wrong;
        all_right += tests - wrong;
        // One wrong expectation in either file is enough for status 1, so the counts of both are
        // added first.
        EXPECT_EQ(r.status, wrong > 0 ? 1 : 0) << r.out << r.err;
        EXPECT_EQ(count_of(r.out, ": FAIL "), wrong) << r.out;
        EXPECT_NE(r.out.find(std::to_string(tests) + " expectations, " + std::to_string(wrong) +
                             " failed"),
                  std::string::npos)
            << r.out;
        const std::string xml = tavril::test::slurp(dir_.file("junit.xml"));
        // The text stops at the quote after the failure count, so a count of 1 cannot match 12,
        // while further attributes may follow in the element.
        const auto suite = [](const std::string &path, size_t n, size_t failures) {
            return "<testsuite name=\"" + path + "\" tests=\"" + std::to_string(n) +
                   "\" failures=\"" + std::to_string(failures) + "\"";
        };
        EXPECT_NE(xml.find(suite(ta, a.tests, a.wrong)), std::string::npos) << xml;
        EXPECT_NE(xml.find(suite(tb, b.tests, b.wrong)), std::string::npos) << xml;
        // The opening bracket and the trailing space keep the testsuite elements and their
        // failures attributes out of these two counts.
        EXPECT_EQ(count_of(xml, "<testcase "), tests);
        EXPECT_EQ(count_of(xml, "<failure "), wrong);
    }
    // Keeps the loop from passing on next to nothing, since policies without types and classes
    // without permissions are skipped. At most 30 seeds with 21 expectations make 630, about a
    // quarter of them wrong.
    EXPECT_GT(all_wrong, 50u);
    EXPECT_GT(all_right, 150u);
}

// Coverage of a policy file counts, for each rule of a sender record, the
// check expectations whose request lies in it.
TEST_F(TestCommand, CoverageEqualsBruteForce) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        policy::RandomOptions options;
        options.expressible = true;
        const policy::Bytes bytes = policy::lay_out(policy::random_policy(seed, options));
        const policy::Policy p = *policy::read_policy(bytes).policy;
        if (p.types.empty()) continue;
        policy::Random rng(seed + 1000);
        const Written w = random_tests(p, rng, 40);
        const std::string tests = dir_.write("t.toml", policy::Bytes(w.text.begin(), w.text.end()));
        const ToolRun r =
            tavril_run({"test", dir_.write("p.bin", bytes), "--tests", tests, "--coverage", "--json"});
        // Some expectations are wrong on purpose, so 0 and 1 are both fine here; a higher status
        // would leave no report to parse.
        ASSERT_LE(r.status, 1) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        std::vector<size_t> brute;
        size_t covered = 0;
        // The walk goes by class, then type, then slot, and the reported items must come in this
        // same order because the lists are compared element by element.
        for (const policy::Class &c : p.classes)
            for (const policy::ClassType &t : c.types)
                for (uint32_t slot = 0; slot < t.rules.size(); ++slot) {
                    // Several permission names can share a slot, so an expectation that uses any
                    // of them covers the rule.
                    std::vector<std::string> perms;
                    for (const policy::Permission &perm : c.permissions)
                        if (perm.slot == slot) perms.push_back(perm.name);
                    const auto objects = policy::effective_ranges(t.rules[slot]);
                    // A slot that no permission names, or whose rule allows no object, is not
                    // counted as an allow at all, not even as an uncovered one.
                    if (perms.empty() || objects.empty()) continue;
                    size_t hits = 0;
                    for (const Written::Check &e : w.checks) {
                        if (e.cls != c.name || e.sender != t.type_id ||
                            std::find(perms.begin(), perms.end(), e.perm) == perms.end())
                            continue;
                        // Each range holding the object adds one: for 5 to 7, object 7 adds 1 and
                        // object 8 adds 0. This counts expectations only as long as the effective
                        // ranges do not overlap.
                        for (const policy::Range &o : objects) hits += o.low <= e.object && e.object <= o.high;
                    }
                    brute.push_back(hits);
                    // covered counts rules with at least one hit, however many expectations fall
                    // into them.
                    covered += hits > 0;
                }
        std::vector<size_t> got;
        for (const nlohmann::json &item : j["coverage"]["items"]) got.push_back(item["expectations"]);
        EXPECT_EQ(got, brute);
        EXPECT_EQ(j["coverage"]["covered"], covered);
        EXPECT_EQ(j["coverage"]["allows"], brute.size());
    }
}

struct BadTest {
    std::string label;
    std::string text;
    std::string message;  // the one diagnostic, as rendered (its first line)
};

const BadTest kBadTests[] = {
    {"unknown_type",
     "[[expect]]\nclass = \"spool\"\npermission = \"submit\"\nsender = \"usr\"\nobject = "
     "\"queue_public\"\nresult = \"granted\"\n",
     "t.toml:4:10: error: unknown type 'usr' (did you mean 'user'?)"},
    {"unknown_class",
     "[[expect]]\nclass = \"spol\"\npermission = \"submit\"\nsender = \"user\"\nobject = "
     "\"queue_public\"\nresult = \"granted\"\n",
     "t.toml:2:9: error: unknown class 'spol' (did you mean 'spool'?)"},
    {"unknown_permission",
     "[[expect]]\nclass = \"spool\"\npermission = \"sumbit\"\nsender = \"user\"\nobject = "
     "\"queue_public\"\nresult = \"granted\"\n",
     "t.toml:3:14: error: unknown permission 'sumbit' in class 'spool' (did you mean 'submit'?)"},
    {"missing_key", "[[expect_reach]]\nfrom = \"user\"\nresult = \"refused\"\n",
     "t.toml:1:1: error: [[expect_reach]] needs 'to'"},
    {"bad_result", "[[expect_reach]]\nfrom = \"user\"\nto = \"admin\"\nresult = \"no\"\n",
     "t.toml:4:10: error: result is \"granted\" or \"refused\""},
    {"unknown_key", "[[expect_derive]]\nfrom = \"user\"\nnme = \"run\"\nto = \"none\"\n",
     "t.toml:3:1: error: unknown key 'nme' in [[expect_derive]] (did you mean 'name'?)"},
    {"unknown_table", "[[expekt]]\nfrom = 1\n",
     "t.toml:1:3: error: unknown key 'expekt' in a test file (the keys here: [[expect]], "
     "[[expect_derive]], [[expect_reach]])"},
};

class BadTestFile : public tavril::test::PolicyTest,
                    public ::testing::WithParamInterface<BadTest> {};

TEST_P(BadTestFile, IsAnErrorWithItsPlace) {
    const BadTest &c = GetParam();
    dir_.write("t.toml", policy::Bytes(c.text.begin(), c.text.end()));
    // The relative name keeps the scratch directory's path out of the diagnostic, so the whole
    // first line can be compared.
    const ToolRun r = tavril_run({"test", TAVRIL_EXAMPLES "/spool.toml", "--tests", "t.toml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << r.err;
    // A mistake in the test file must stop the run before any result is printed.
    EXPECT_EQ(r.out, "");
}

// The labels become part of the test names, so they must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, BadTestFile, ::testing::ValuesIn(kBadTests),
                         [](const auto &param) { return param.param.label; });

TEST_F(TestCommand, JUnitEscapesWhatItQuotes) {
    const std::string text =
        "[[expect]]\nname = \"<a & 'b'> \\\"c\\\"\"\nclass = \"spool\"\npermission = "
        "\"purge\"\nsender = \"user\"\nobject = \"queue_public\"\nresult = \"granted\"\n";
    dir_.write("t.toml", policy::Bytes(text.begin(), text.end()));
    const ToolRun r = tavril_run(
        {"test", TAVRIL_EXAMPLES "/spool.toml", "--tests", "t.toml", "--junit", "j.xml"});
    // The expectation is false, so the report has to carry a failure as well as the quoted name.
    EXPECT_EQ(r.status, 1);
    const std::string xml = tavril::test::slurp(dir_.file("j.xml"));
    EXPECT_NE(xml.find("<testcase name=\"&lt;a &amp; &apos;b&apos;&gt; &quot;c&quot;\""),
              std::string::npos)
        << xml;
    // Searches the whole report, so the raw name may not turn up in the failure's text either.
    EXPECT_EQ(xml.find("<a &"), std::string::npos);
}

TEST_F(TestCommand, LeavesAnInputNamedAsTheReportAlone) {
    const std::string text = "[[expect_reach]]\nfrom = \"user\"\nto = \"admin\"\nresult = \"refused\"\n";
    const std::string tests = dir_.write("t.toml", policy::Bytes(text.begin(), text.end()));
    const ToolRun r =
        tavril_run({"test", TAVRIL_EXAMPLES "/spool.toml", "--tests", tests, "--junit", tests});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("names the input"), std::string::npos) << r.err;
    // Reading the file back after the run shows that the refusal came before the report was opened
    // for writing.
    EXPECT_EQ(tavril::test::slurp(tests), text);
}

// A compiled file whose grants were changed afterwards so that they break
// an assertion it carries: verify says so and fails.
TEST_F(TestCommand, VerifyCatchesGrantsChangedAfterCompiling) {
    const ToolRun compiled = tavril_run({"compile", TAVRIL_EXAMPLES "/spool.toml", "-o", "p.bin"});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const policy::Policy p = *policy::read_policy(policy::read_file(dir_.file("p.bin"))).policy;
    // The same file with user's submit and cancel slot widened to every queue
    // and the printer: users may now submit to the printer.
    policy::Policy edited = p;
    // Replaces the whole rule of slot 0 with the single range 5 to 7. classes[0] must be the spool
    // class, since the message expected below names it.
    for (policy::ClassType &t : edited.classes[0].types)
        if (t.type_id == p.type_id("user")) t.rules.edit()[0] = {{5, 7}};
    // Only the grants may differ; with changed assertions the failure below would prove nothing
    // about them.
    ASSERT_EQ(edited.assertions, p.assertions);
    dir_.write("edited.bin", policy::lay_out(edited));
    const ToolRun r = tavril_run({"verify", "edited.bin"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("never rule 1: broken: the file grants what the rule forbids in class "
                         "\"spool\" (only the spool daemon drives the printer): \"user\" cancel "
                         "on \"printer_dev\""),
              std::string::npos)
        << r.out;
    // The unedited file passes, so the failure above comes from the widened range.
    EXPECT_EQ(tavril_run({"verify", "p.bin"}).status, 0);
}

}  // namespace
