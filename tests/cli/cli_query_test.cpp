// The query subcommands as a user runs them: the built `tavril` program,
// spawned once per question (so each question meets a fresh library, as a
// server started on the file would). A table of questions over the example
// policy with their exact answers and exit codes; JSON outputs that say what
// the text says; the command's engine against the shared library over random
// policies; and a large policy that must be answered in seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/writer.h"
#include "support/large_policy.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::PrintTo;

// TAVRIL_EXAMPLES has to be a string literal, since it is joined to the file name at compile time.
// Tests that compare cited places copy this file to spool.toml first, as the answers repeat the
// path they were given.
const std::string kExample = TAVRIL_EXAMPLES "/spool.toml";

using Outcome = tavril::test::ToolRun;
using tavril::test::slurp;

// Starts a new process for each call and waits for its status and output. The tests create files
// by bare names in their own working directory and pass the same names here, so both processes
// must share that directory.
Outcome tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

// A final newline does not add an empty line: "a\nb\n" gives two elements and an empty text gives
// none. The tests that compare a count of lines with a count of JSON entries depend on this.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Adds nothing to its base, which supplies the scratch directory. It gives the tests here a suite
// name of their own, and the parameterised fixtures below build on it.
class CliTest : public tavril::test::PolicyTest {};

// ---- The table of questions over the example policy

struct Question {
    // Names the gtest case and is printed when a loop over the table fails, where gtest's own name
    // would not tell which question it was.
    std::string label;
    std::vector<std::string> args;  // FILE is inserted after the subcommand
    // 0 is a positive answer, 1 a negative one such as a refusal or an empty list, and 2 a
    // question that names something the policy lacks.
    int status;
    // The exact stdout. For stderr the table holds nothing; the test only looks at whether it is
    // empty.
    std::string out;
};

// Three tests read this table: against the source, against the compiled file, and as the text that
// the JSON must match. The last one picks its comparison by args[0], so a row with a new
// subcommand needs a branch there too. In the example policy submit and cancel share rule slot 0,
// purge has slot 1, and inspect has none, which is why asking for inspect falls back although the
// class lists it. The cited lines are those of spool.toml.
const Question kQuestions[] = {
    {"check_granted",
     {"check", "spool", "submit", "--sender", "user", "--object", "queue_public"},
     0,
     "granted: user (3) spool submit on queue_public (5)\n"
     "  by spool.toml:51:1: allow of spool: senders user; permissions submit, cancel; objects "
     "queue_public\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission submit: rule slot 0\n"
     "  sender user (3): type record 2 of 3\n"
     "  range queue_public (5): holds the object: granted\n"},
    {"check_rule_empty",
     {"check", "spool", "purge", "--sender", "user", "--object", "queue_public"},
     1,
     "refused: user (3) spool purge on queue_public (5)\n"
     "  no allow of class spool with permission purge names user (3), directly or through a "
     "group (2 name other senders)\n"
     "  it is named for other permissions by spool.toml:51:1: allow of spool: senders user; "
     "permissions submit, cancel; objects queue_public\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission purge: rule slot 1\n"
     "  sender user (3): type record 2 of 3\n"
     "  the rule of slot 1 for user (3) has no ranges: refused\n"},
    {"check_range_of_two",
     {"check", "spool", "cancel", "--sender", "admin", "--object", "6"},
     0,
     "granted: admin (4) spool cancel on queue_private (6)\n"
     "  by spool.toml:56:1: allow of spool: senders admin; permissions submit, cancel, purge; "
     "objects queues (group)\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission cancel: rule slot 0\n"
     "  sender admin (4): type record 3 of 3\n"
     "  range queue_public..queue_private (5..6): holds the object: granted\n"},
    {"check_walk_passes",
     {"check", "spool", "submit", "--sender", "user", "--object", "queue_private"},
     1,
     "refused: user (3) spool submit on queue_private (6)\n"
     "  1 allow of class spool with permission submit names user (3), but none covers "
     "queue_private (6); the nearest:\n"
     "    spool.toml:51:1: allow of spool: senders user; permissions submit, cancel; objects "
     "queue_public\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission submit: rule slot 0\n"
     "  sender user (3): type record 2 of 3\n"
     "  range queue_public (5): the object lies above it, on to the next\n"
     "  no range holds the object: refused\n"},
    {"check_walk_stops",
     {"check", "spool", "submit", "--sender", "user", "--object", "init"},
     1,
     "refused: user (3) spool submit on init (0)\n"
     "  1 allow of class spool with permission submit names user (3), but none covers init "
     "(0); the nearest:\n"
     "    spool.toml:51:1: allow of spool: senders user; permissions submit, cancel; objects "
     "queue_public\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission submit: rule slot 0\n"
     "  sender user (3): type record 2 of 3\n"
     "  range queue_public (5): lies above the object: the walk stops here, refused\n"},
    {"check_object_beyond_16_bits",
     {"check", "spool", "purge", "--sender", "spoold", "--object", "70000"},
     1,
     "refused: spoold (2) spool purge on 70000\n"
     "  1 allow of class spool with permission purge names spoold (2), but none covers 70000; "
     "the nearest:\n"
     "    spool.toml:61:1: allow of spool: senders spoold; permissions purge; objects "
     "queue_public..printer_dev\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission purge: rule slot 1\n"
     "  sender spoold (2): type record 1 of 3\n"
     "  range queue_public..printer_dev (5..7): the object lies above it, on to the next\n"
     "  no range holds the object: refused\n"},
    {"check_no_record",
     {"check", "spool", "submit", "--sender", "init", "--object", "queue_public"},
     1,
     "refused: init (0) spool submit on queue_public (5)\n"
     "  no allow of class spool with permission submit names init (0), directly or through a "
     "group (2 name other senders)\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  permission submit: rule slot 0\n"
     "  sender init (0) has no type record in class 'spool': refused\n"},
    {"check_no_rule_slot",
     {"check", "spool", "inspect", "--sender", "admin", "--object", "queue_public"},
     1,
     "refused: admin (4) spool inspect on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (permission 'inspect' of class 'spool' has "
     "no rule slot)\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  the lookup fell back (permission 'inspect' of class 'spool' has no rule slot): with a "
     "policy in force the fallback refuses every sender\n"},
    {"check_class_missing",
     {"check", "print", "submit", "--sender", "user", "--object", "queue_public"},
     2,
     "refused: user (3) print submit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (the policy has no class 'print')\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  the lookup fell back (the policy has no class 'print'): with a policy in force the "
     "fallback refuses every sender\n"},
    // A class name from the command line is escaped in the reason too.
    {"check_class_missing_escaped",
     {"check", "pr\x1b[2Jint", "submit", "--sender", "user", "--object", "queue_public"},
     2,
     "refused: user (3) \"pr\\x1b[2Jint\" submit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (the policy has no class 'pr\\x1b[2Jint')\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  the lookup fell back (the policy has no class 'pr\\x1b[2Jint'): with a policy in force "
     "the fallback refuses every sender\n"},
    {"check_misspelt_permission",
     {"check", "spool", "sumbit", "--sender", "user", "--object", "queue_public"},
     2,
     "refused: user (3) spool sumbit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (class 'spool' has no permission 'sumbit'; "
     "did you mean 'submit'?)\n"
     "policy file:\n"
     "  policy in force: 42 (the file's own)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  the lookup fell back (class 'spool' has no permission 'sumbit'; did you mean "
     "'submit'?): with a policy in force the fallback refuses every sender\n"},
    {"check_other_policy_strict",
     {"check", "spool", "submit", "--sender", "user", "--object", "queue_public", "--policy-id",
      "43", "--strict"},
     1,
     "refused: user (3) spool submit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (class 'spool' was built for policy 42, not "
     "the one in force)\n"
     "policy file:\n"
     "  policy in force: 43 (the file's own is 42)\n"
     "  class spool (class id 3), built for policy 42\n"
     "  the strict lookup returned no permission (ENOSYS: class 'spool' was built for policy "
     "42, not the one in force): refused\n"},
    {"check_no_policy_root",
     {"check", "spool", "purge", "--sender", "user", "--object", "queue_public", "--policy-id", "0",
      "--euid", "0"},
     0,
     "granted: user (3) spool purge on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (no policy is in force, so no class is "
     "looked up)\n"
     "policy file:\n"
     "  no policy in force\n"
     "  the lookup fell back (no policy is in force, so no class is looked up): the fallback "
     "grants only a sender whose effective user id is 0; the sender's is 0: granted\n"},
    {"check_no_policy_user",
     {"check", "spool", "submit", "--sender", "user", "--object", "queue_public", "--policy-id",
      "0", "--euid", "1000"},
     1,
     "refused: user (3) spool submit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (no policy is in force, so no class is "
     "looked up)\n"
     "policy file:\n"
     "  no policy in force\n"
     "  the lookup fell back (no policy is in force, so no class is looked up): the fallback "
     "grants only a sender whose effective user id is 0; the sender's is 1000: refused\n"},
    {"check_no_policy_unknown_euid",
     {"check", "spool", "submit", "--sender", "user", "--object", "queue_public", "--policy-id",
      "0"},
     1,
     "refused: user (3) spool submit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (no policy is in force, so no class is "
     "looked up)\n"
     "policy file:\n"
     "  no policy in force\n"
     "  the lookup fell back (no policy is in force, so no class is looked up): the fallback "
     "grants only a sender whose effective user id is 0; the sender's cannot be reported (no "
     "--euid given): refused\n"},
    {"check_no_policy_strict",
     {"check", "spool", "submit", "--sender", "user", "--object", "queue_public", "--policy-id",
      "0", "--euid", "0", "--strict"},
     1,
     "refused: user (3) spool submit on queue_public (5)\n"
     "  no allow has a say: the lookup fell back (no policy is in force, so no class is "
     "looked up)\n"
     "policy file:\n"
     "  no policy in force\n"
     "  the strict lookup returned no permission (ENOTSUP: no policy is in force, so no class "
     "is looked up): refused\n"},
    {"check_unknown_sender",
     {"check", "spool", "submit", "--sender", "usr", "--object", "queue_public"},
     2,
     ""},
    {"who_two", {"who", "spool", "submit", "--object", "queue_public"}, 0, "user (3)\nadmin (4)\n"},
    {"who_purge", {"who", "spool", "purge", "--object", "printer_dev"}, 0, "spoold (2)\n"},
    {"who_nobody", {"who", "spool", "inspect", "--object", "queue_public"}, 1, ""},
    {"who_unknown_object", {"who", "spool", "submit", "--object", "queue"}, 2, ""},
    {"can_admin",
     {"can", "--sender", "admin"},
     0,
     "spool submit: queue_public..queue_private (5..6)\n"
     "spool cancel: queue_public..queue_private (5..6)\n"
     "spool purge: queue_public..queue_private (5..6)\n"},
    {"can_spoold",
     {"can", "--sender", "spoold", "--class", "spool"},
     0,
     "spool purge: queue_public..printer_dev (5..7)\n"},
    {"can_nothing", {"can", "--sender", "shell"}, 1, ""},
    {"can_unknown_class", {"can", "--sender", "user", "--class", "print"}, 2, ""},
    {"derive_spooler",
     {"derive", "--as", "shell", "spooler"},
     0,
     "shell (1) -spooler-> spoold (2)\n"},
    {"derive_child", {"derive", "--as", "init", "child"}, 0, "init (0) -child-> shell (1)\n"},
    {"derive_none", {"derive", "--as", "user", "run"}, 1, ""},
    {"type_by_name", {"type", "spoold"}, 0, "2\n"},
    {"type_by_id", {"type", "7"}, 0, "printer_dev\n"},
    {"type_none", {"type", "8"}, 1, ""},
    {"reach_shell",
     {"reach", "--from", "shell"},
     0,
     "shell (1): shell (1)\n"
     "user (3): shell (1) -child-> user (3)\n"
     "spoold (2): shell (1) -spooler-> spoold (2)\n"
     "printer_dev (7): shell (1) -spooler-> spoold (2) -child-> printer_dev (7)\n"},
    {"reach_through_child",
     {"reach", "--from", "init", "--through", "child"},
     0,
     "init (0): init (0)\n"
     "shell (1): init (0) -child-> shell (1)\n"
     "user (3): init (0) -child-> shell (1) -child-> user (3)\n"},
    {"graph_from_spoold",
     {"graph", "--from", "spoold"},
     0,
     "digraph derived {\n"
     "    node [shape=box];\n"
     "    t2 [label=\"spoold\"];\n"
     "    t7 [label=\"printer_dev\"];\n"
     "    t2 -> t7 [label=\"child\"];\n"
     "    t2 -> t2 [label=\"run\"];\n"
     "}\n"},
};

class ExampleQuestions : public CliTest, public ::testing::WithParamInterface<Question> {};

// Takes the arguments by value, so the shared table is left as it is. They must hold at least the
// subcommand: {"type", "7"} with spool.bin becomes {"type", "spool.bin", "7"}.
std::vector<std::string> with_file(std::vector<std::string> args, const std::string &file) {
    args.insert(args.begin() + 1, file);
    return args;
}

// Asks each question of the source file itself; the test after this one repeats them on the
// compiled form.
TEST_P(ExampleQuestions, GetTheirExactAnswerAndExitCode) {
    const Question &q = GetParam();
    // By a relative path, as the answers cite the source's places.
    const Outcome r = tavril_run(with_file(q.args, dir_.copy(kExample, "spool.toml")));
    EXPECT_EQ(r.status, q.status) << r.err;
    EXPECT_EQ(r.out, q.out);
    // An error, and only an error, says why on stderr.
    if (q.status == 2) {
        // The wording is left open here, since the table has no column for it.
        // MisspeltNamesGetTheNameMeant compares some of these messages exactly.
        EXPECT_NE(r.err, "");
    } else if (q.status == 0) {
        // Status 1 is left out on purpose of this pair: some negative answers are silent on
        // stderr, while others, such as an id that no type has, may say so there.
        EXPECT_EQ(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Example, ExampleQuestions, ::testing::ValuesIn(kQuestions),
                         tavril::test::ByLabel());

// The compiled file answers as its source does, groups folded back included.
TEST_F(CliTest, CompiledFileAnswersAsItsSourceWithGroupsFoldedBack) {
    // Two sources are compiled into one file, so the groups of one module have to be found again
    // for a class that may come from the other.
    const std::string base = TAVRIL_EXAMPLES "/modules/base.toml";
    const std::string print = TAVRIL_EXAMPLES "/modules/print.toml";
    ASSERT_EQ(tavril_run({"compile", base, print, "-o", "modules.bin"}).status, 0);
    const Outcome who =
        tavril_run({"who", "modules.bin", "print", "status", "--object", "queue_2"});
    EXPECT_EQ(who.status, 0) << who.err;
    // Three senders that together make up the group everyone are shown as one line. lpd stands
    // outside that group and keeps a line of its own.
    EXPECT_EQ(who.out, "everyone (group of 3)\nlpd (4)\n");
    // The object is given by its id here and by its name above; both forms must be accepted.
    const Outcome enqueue = tavril_run({"who", "modules.bin", "print", "enqueue", "--object", "5"});
    EXPECT_EQ(enqueue.out, "users (group of 2)\n");

    // The copy gives the compiler the relative path spool.toml. That path is what the compiled
    // file cites later, and the expected texts contain it.
    ASSERT_EQ(tavril_run({"compile", dir_.copy(kExample, "spool.toml"), "-o", "spool.bin"}).status,
              0);
    // Runs one process per question. The texts must be equal to the last character, places
    // included, so this also covers the source map that compile stores.
    for (const Question &q : kQuestions) {
        const Outcome from_file = tavril_run(with_file(q.args, "spool.bin"));
        EXPECT_EQ(from_file.status, q.status) << q.label;
        EXPECT_EQ(from_file.out, q.out) << q.label;
    }
}

// A misspelt name on the command line is answered with the name meant.
TEST_F(CliTest, MisspeltNamesGetTheNameMeant) {
    // "usr" is one letter short of "user", so a suggestion is expected. "xyzzy" is close to
    // nothing in the policy and gets the plain explanation without one.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"check", "spool", "submit", "--sender", "usr", "--object", "queue_public"},
         2,
         "tavril: --sender: unknown type 'usr'; did you mean 'user'?\n"},
        {{"reach", "--from", "xyzzy"},
         2,
         "tavril: --from: unknown type 'xyzzy' (neither a type name of the policy nor a type "
         "id)\n"},
        {{"can", "--sender", "user", "--class", "spol"},
         2,
         "tavril: --class: the policy has no class 'spol'; did you mean 'spool'?\n"},
        {{"who", "spol", "submit", "--object", "queue_public"},
         2,
         "tavril: the policy has no class 'spol'; did you mean 'spool'?\n"},
    };
    for (const auto &c : cases) {
        // The example is used in place, without a copy, as none of these messages cites a place in
        // the file.
        const Outcome r = tavril_run(with_file(c.args, kExample));
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(CliTest, UnreadableInputIsAnError) {
    // In the diff case the first file is good and only the second is missing. In the check case
    // the class and permission names are made up, so the complaint must be about the file and not
    // about them.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"who", "missing.bin", "spool", "submit", "--object", "1"},
             {"diff", kExample, "missing.toml"},
             {"check", "missing.bin", "a", "b", "--sender", "1", "--object", "1"}}) {
        const Outcome r = tavril_run(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        // The searched word is part of each missing file's name, so this holds when the message
        // names the file that failed.
        EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
    }
}

// A file written by another tool may carry names that are no UTF-8; JSON
// still comes out, with U+FFFD in their place.
TEST_F(CliTest, JsonOfNamesThatAreNoUtf8IsStillJson) {
    // The policy is built in memory and written directly, which gets bytes into a name without
    // passing through a source file that would have to be valid text.
    policy::Policy p;
    // The byte 0xFF cannot occur anywhere in UTF-8, so this name is invalid whatever stands around
    // it. It gets id 1, the one asked for below.
    p.types = {"ok", "bad\xff"};
    dir_.write("latin.bin", policy::write_policy(p));
    const Outcome r = tavril_run({"type", "latin.bin", "1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // EF BF BD is U+FFFD in UTF-8. The parser rejects invalid UTF-8 by throwing, so reaching this
    // comparison already shows that the output is well formed.
    EXPECT_EQ(nlohmann::json::parse(r.out)["name"], "bad\xef\xbf\xbd");
}

// A file that breaks an invariant the library relies on (a sender listed
// three times in a class, which its bisection may find anywhere): check goes
// by the library and says that the explanation differs.
TEST_F(CliTest, CheckGoesByTheLibraryAndWarnsWhenTheModelDiffers) {
    // Built by hand, as the point is a class that lists one sender more than once.
    policy::Policy p;
    p.policy_id = 5;
    p.types = {"a", "b"};
    policy::Class c;
    c.name = "spool";
    // One permission, on rule slot 0, so each type record below holds one rule.
    c.permissions = {{"go", 0}};
    // Three records for type 0. The first has a rule with no ranges, the other two allow 1..1,
    // which is type b. A reader that stops at the first record refuses, and one that lands on the
    // second or third grants.
    c.types = {{0, {{}}}, {0, {{{1, 1}}}}, {0, {{{1, 1}}}}};
    p.classes = {c};
    dir_.write("dup.bin", policy::write_policy(p));
    const Outcome r =
        tavril_run({"check", "dup.bin", "spool", "go", "--sender", "a", "--object", "b", "--json"});
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_FALSE(doc["agrees"].get<bool>());
    // Which of the two answers the library gives is not fixed here. The exit code must follow it,
    // whatever the explanation says.
    EXPECT_EQ(r.status, doc["library"]["granted"].get<bool>() ? 0 : 1);
    EXPECT_NE(r.err.find("tavril verify"), std::string::npos) << r.err;
}

// ---- diff of the example against a changed copy

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    // Only the first occurrence is replaced, so the text searched for has to be specific enough to
    // hit the intended line.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // When nothing was found the failure is already recorded, and the text is returned unchanged.
    // Passing npos on to replace would throw and hide that message.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(CliTest, DiffNamesEveryChangeInPolicyTerms) {
    // The relative name is what the A: lines of the expected output cite.
    const std::string before = dir_.copy(kExample, "spool.toml");
    EXPECT_EQ(tavril_run({"diff", before, before}).status, 0);
    std::string changed = slurp(kExample);
    changed = replaced(changed, "spooler = \"spoold\"\n", "");
    changed = replaced(changed, "senders = [\"user\"]", "senders = [\"user\", \"admin\"]");
    // Ends because the new name does not contain the old one. 11 is the length of "printer_dev".
    for (size_t at; (at = changed.find("printer_dev")) != std::string::npos;)
        changed.replace(at, 11, "printer");
    // Has to come after the loop, since it searches for the name already changed to "printer". The
    // range shrinks from 5..7 to 6..7, so spoold loses purge on queue_public (5) and on nothing
    // else.
    changed = replaced(changed, "objects = [\"queue_public..printer\"]",
                       "objects = [\"queue_private..printer\"]");
    std::ofstream("changed.toml") << changed;
    const Outcome r = tavril_run({"diff", before, "changed.toml"});
    // As with the other commands, 1 is an answer and not an error: the files differ.
    EXPECT_EQ(r.status, 1) << r.err;
    // Each change of grants is followed by the allows behind it: A's that
    // granted it, then B's that name the sender for other objects.
    EXPECT_EQ(r.out,
              "type renamed: 7 printer_dev -> printer\n"
              "derived shell (1) -spooler-> spoold (2) -> (none)\n"
              "- spool purge: spoold (2) on queue_public (5)\n"
              "    A: spool.toml:61:1: allow of spool: senders spoold; permissions purge; objects "
              "queue_public..printer_dev\n"
              "    B: changed.toml:60:1: allow of spool: senders spoold; permissions purge; objects "
              "queue_private..printer\n");
    // A stripped file has no places to cite: the change alone.
    ASSERT_EQ(tavril_run({"compile", "--strip", before, "-o", "stripped.bin"}).status, 0);
    // Only the first file is stripped, so the A: line disappears and the B: line, cited from
    // changed.toml, stays.
    EXPECT_EQ(tavril_run({"diff", "stripped.bin", "changed.toml"}).out,
              "type renamed: 7 printer_dev -> printer\n"
              "derived shell (1) -spooler-> spoold (2) -> (none)\n"
              "- spool purge: spoold (2) on queue_public (5)\n"
              "    B: changed.toml:60:1: allow of spool: senders spoold; permissions purge; objects "
              "queue_private..printer\n");
    // Granting admin submit and cancel on queue_public again changes nothing:
    // it already holds both.
}

// ---- JSON says what the text says

TEST_F(CliTest, JsonOutputsParseAndMatchTheText) {
    for (const Question &q : kQuestions) {
        // Questions that end with 2 are left out, as several of them print no answer that could be
        // compared.
        if (q.status == 2) continue;
        std::vector<std::string> args = with_file(q.args, kExample);
        args.push_back("--json");
        const Outcome j = tavril_run(args);
        // Fatal, so that the output of a failed run is not handed to the parser, which would
        // throw.
        ASSERT_EQ(j.status, q.status) << q.label;
        const nlohmann::json doc = nlohmann::json::parse(j.out);
        // The JSON is compared with the expected text of the table, not with a second run, as
        // ExampleQuestions already ties that text to the real output.
        const std::vector<std::string> text = lines(q.out);
        const std::string &cmd = q.args[0];
        if (cmd == "check") {
            // rfind with position 0 can match only at the start, so this asks whether the first
            // line begins with "granted".
            EXPECT_EQ(doc["granted"].get<bool>(), text[0].rfind("granted", 0) == 0) << q.label;
            EXPECT_TRUE(doc["agrees"].get<bool>()) << q.label;
            // Each range that was looked at has one line starting with two spaces and "range".
            // check_walk_passes has one and check_rule_empty has none. The closing line "no range
            // holds the object" starts differently and is not counted.
            EXPECT_EQ(
                doc["explanation"]["walked"].size(),
                std::count_if(text.begin(), text.end(),
                              [](const std::string &l) { return l.rfind("  range ", 0) == 0; }))
                << q.label;
        } else if (cmd == "who") {
            std::vector<std::string> names;
            for (const auto &t : doc["types"]) names.push_back(t["name"].get<std::string>());
            // Stops before the loop below can index past the shorter list. For who_nobody both are
            // empty and the loop does nothing.
            ASSERT_EQ(names.size(), text.size()) << q.label;
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(text[i].rfind(names[i] + " (", 0), 0u) << q.label;
        } else if (cmd == "can") {
            ASSERT_EQ(doc["holdings"].size(), text.size()) << q.label;
            for (size_t i = 0; i < text.size(); ++i) {
                const auto &h = doc["holdings"][i];
                // Rebuilds the start of the line, for example "spool submit: queue_public", from
                // the first range's low end. The rest of the line is not compared.
                const std::string head = h["class"].get<std::string>() + " " +
                                         h["permission"].get<std::string>() + ": " +
                                         h["objects"][0]["low"]["name"].get<std::string>();
                EXPECT_EQ(text[i].rfind(head, 0), 0u) << q.label;
            }
        } else if (cmd == "derive") {
            EXPECT_EQ(doc["resolved"].get<bool>(), q.status == 0) << q.label;
            // The type is read only when the name resolved, since a const lookup of a key that is
            // absent has no defined result.
            if (q.status == 0) {
                EXPECT_NE(text[0].find("-> " + doc["type"]["name"].get<std::string>()),
                          std::string::npos);
            }
        } else if (cmd == "type") {
            EXPECT_EQ(doc["found"].get<bool>(), q.status == 0) << q.label;
            if (q.status == 0) {
                // The text holds just the half that was not asked for: "spoold" is answered with
                // 2, and 7 with printer_dev. The JSON has both, so either one may match.
                EXPECT_TRUE(text[0] == std::to_string(doc["id"].get<uint32_t>()) ||
                            text[0] == doc["name"].get<std::string>());
            }
        } else if (cmd == "reach") {
            ASSERT_EQ(doc["reached"].size(), text.size()) << q.label;
            for (size_t i = 0; i < text.size(); ++i) {
                const auto &r = doc["reached"][i];
                EXPECT_EQ(text[i].rfind(r["type"]["name"].get<std::string>() + " (", 0), 0u);
                // The starting type has depth 0 and an empty chain.
                EXPECT_EQ(r["chain"].size(), r["depth"].get<size_t>());
                // Every step is printed as one arrow with one '>' in it, so counting that
                // character gives the depth. printer_dev is reached from shell by spooler and then
                // child: two arrows, depth 2.
                EXPECT_EQ(std::count(text[i].begin(), text[i].end(), '>'),
                          static_cast<long>(r["depth"].get<size_t>()));
            }
        } else if (cmd == "graph") {
            // Only edge lines contain " -> "; the node lines and the braces do not.
            // graph_from_spoold has two of them, one of which leads from spoold back to itself.
            EXPECT_EQ(doc["edges"].size(),
                      std::count_if(text.begin(), text.end(), [](const std::string &l) {
                          return l.find(" -> ") != std::string::npos;
                      }));
        } else {
            // Makes a new subcommand in the table fail here until it gets a comparison, where
            // otherwise it would pass unchecked.
            ADD_FAILURE() << "no JSON comparison for " << cmd;
        }
    }
    // diff: one text line per change.
    std::string changed = replaced(slurp(kExample), "run = \"shell\"", "run = \"user\"");
    std::ofstream("changed.toml") << changed;
    const Outcome text = tavril_run({"diff", kExample, "changed.toml"});
    const Outcome j = tavril_run({"diff", kExample, "changed.toml", "--json"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(j.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_FALSE(doc["same"].get<bool>());
    // Holds because the edit touches a derived name only. A changed grant would be followed by
    // further lines with the allows behind it, as DiffNamesEveryChangeInPolicyTerms shows, and the
    // sum would come out too small.
    EXPECT_EQ(lines(text.out).size(), doc["types"].size() + doc["derived"].size() +
                                          doc["classes"].size() + doc["grants"].size());
    ASSERT_EQ(doc["derived"].size(), 1u);
    EXPECT_EQ(doc["derived"][0]["after"]["name"], "user");
}

// ---- The command's engine against the shared library, over random policies
//
// The command answers through its own, static copy of the library's code on
// its in-process host. The reference here is the shared library on the
// simulated host, in this test process: each case puts one policy id in
// force before its first lookup (the library keeps the first one it fetches,
// and CTest runs every case in a process of its own), then asks the command
// and the library the same questions. The command's own explanation from the
// model must agree too.

struct PolicyInForce {
    // Forms the second half of the case name, as in seed1_own.
    std::string label;
    uint32_t policy_id;  // 77: the file's own; 0: none in force; 78: another policy
};

// Covers the three situations that a lookup tells apart: the class was built for the policy in
// force, no policy is in force, and the class was built for another one.
const PolicyInForce kPoliciesInForce[] = {{"own", 77}, {"none", 0}, {"foreign", 78}};

struct EngineCase {
    std::string label;
    // Seeds both the policy and the questions put to it, so a failing case can be repeated from
    // its name.
    uint32_t seed;
    PolicyInForce in_force;
};

// Crosses the six seeds with the three policy ids, 18 cases in all. Each must be its own gtest
// case, not a loop inside one, since the library's policy id can be chosen only once per process.
std::vector<EngineCase> engine_cases() {
    std::vector<EngineCase> cases;
    for (const uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u})
        for (const PolicyInForce &f : kPoliciesInForce)
            cases.push_back({"seed" + std::to_string(seed) + "_" + f.label, seed, f});
    return cases;
}

// The library's lookup error as the command's JSON names it.
std::string errno_word(int e) {
    // A value outside the list becomes "other", so that a mismatch is reported in words.
    switch (e) {
        case EPERM:
            return "EPERM";
        case ENOSYS:
            return "ENOSYS";
        case ENOTSUP:
            return "ENOTSUP";
        case ENOMEM:
            return "ENOMEM";
        case ENOENT:
            return "ENOENT";
        case EIO:
            return "EIO";
        default:
            return "other";
    }
}

constexpr int32_t kConnection = 1;  // any connection: the command's sender is on one too

class CliEngineAgreesWithTheLibrary : public CliTest,
                                      public ::testing::WithParamInterface<EngineCase> {
protected:
    void SetUp() override {
        CliTest::SetUp();
        // Reaches only the library in this process. The command is told the same id through
        // --policy-id, and both sides must get the same value for the comparison to mean anything.
        host_sim_set_policy_id(GetParam().in_force.policy_id);
    }
};

// Puts each question to the library first and then to the command, and compares the verdict, the
// handle, the lookup error and the exit code.
TEST_P(CliEngineAgreesWithTheLibrary, OnCheckOverRandomPolicies) {
    const EngineCase &param = GetParam();
    policy::RandomOptions options;
    // The same number as in the "own" entry of kPoliciesInForce; the other two entries are to
    // differ from it.
    options.policy_id = 77;
    options.expressible = true;
    const policy::Policy p = policy::random_policy(param.seed, options);
    const std::string file = dir_.write("random.bin", policy::write_policy(p));
    const tavril::test::Handle lib = tavril::test::open_handle(file);
    ASSERT_TRUE(lib);
    policy::Random rng(param.seed);
    size_t asked = 0;
    for (const policy::Class &c : p.classes) {
        for (int k = 0; k < 3; ++k) {
            // A class without permissions is still asked for one, "none", which it does not have.
            // That takes the path of an unknown name.
            const std::string perm = c.permissions.empty() ? "none" : rng.pick(c.permissions).name;
            // Picks a sender that has a record in the class where there is one, so that many
            // questions get as far as its ranges instead of ending at a missing record.
            const uint32_t sender = c.types.empty() ? rng.below(5) : rng.pick(c.types).type_id;
            // About a third of the objects are drawn from 0 to 69,999, so some exceed 65,535, the
            // largest value of 16 bits.
            const uint32_t object = rng.one_in(3) ? rng.word() % 70000 : rng.bound();
            const bool strict = rng.one_in(3);
            std::optional<int> euid;
            // Half of the questions leave the user id unknown; the rest split between 0, which the
            // fallback may grant, and 5, which it refuses.
            if (rng.one_in(2)) euid = rng.one_in(2) ? 0 : 5;
            std::vector<std::string> args = {
                "check",    "random.bin",           c.name,      perm,
                "--sender", std::to_string(sender), "--object",  std::to_string(object),
                "--json",   "--policy-id",          std::to_string(param.in_force.policy_id)};
            if (strict) args.push_back("--strict");
            if (euid) args.insert(args.end(), {"--euid", std::to_string(*euid)});

            // Puts the simulated host in the state that the command line describes. Without --euid
            // the sender must be forgotten, or an id set for an earlier question would still be
            // there.
            if (euid)
                host_sim_set_sender_euid(kConnection, *euid);
            else
                host_sim_forget_sender(kConnection);
            // Clears what earlier calls left behind, so a value read after a failed lookup belongs
            // to that lookup.
            errno = 0;
            tavril_permission_t *perm_handle = tavril::test::keep(tavril_get_permission(
                lib.get(), c.name.c_str(), perm.c_str(), strict ? TAVRIL_PERM_STRICT : 0));
            // Read at once, before another call can change errno, and only after a failure, as a
            // successful call says nothing through it.
            const int lookup_errno = perm_handle ? 0 : errno;
            const sender_info info{4242, kConnection, sender};
            // A missing handle is passed on as well, because the verdict in that case has to agree
            // too.
            const bool granted = tavril_check_permission(&info, object, perm_handle) == 0;

            // A permission the class does not list is a name the policy does
            // not have: answered, but with exit code 2.
            const policy::Class *first = p.find_class(c.name);
            // Looks in the class that the policy finds under this name, not in c itself, as the
            // command also gets no more than the name.
            const bool unknown = std::none_of(
                first->permissions.begin(), first->permissions.end(),
                [&perm](const policy::Permission &q) { return q.name == perm; });
            const Outcome r = tavril_run(args);
            const nlohmann::json doc = nlohmann::json::parse(r.out);
            const nlohmann::json &engine = doc["library"];
            EXPECT_EQ(engine["granted"].get<bool>(), granted) << r.out;
            EXPECT_EQ(engine["permission_handle"].get<bool>(), perm_handle != nullptr) << r.out;
            // A lookup that gave a handle has no error to report, which the JSON shows as null and
            // not as 0.
            if (perm_handle) {
                EXPECT_TRUE(engine["lookup_errno"].is_null()) << r.out;
            } else {
                EXPECT_EQ(engine["lookup_errno"], errno_word(lookup_errno)) << r.out;
            }
            EXPECT_TRUE(doc["agrees"].get<bool>()) << r.out;
            // An unknown name comes before the verdict. With no policy in force and user id 0, a
            // lookup that is not strict can fall back to a grant and the command still ends with
            // 2.
            EXPECT_EQ(r.status, unknown ? 2 : granted ? 0 : 1) << r.err;
            ++asked;
        }
    }
    // A random policy without classes would pass without a single comparison; this makes it fail.
    EXPECT_GT(asked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CliEngineAgreesWithTheLibrary,
                         ::testing::ValuesIn(engine_cases()), tavril::test::ByLabel{});

// derive and type need no policy in force: one case per seed. An argument
// that is a type's name stands for that type (names come before ids), so ids
// whose decimal text is also a name are left out.
class CliEngineResolvesAsTheLibrary : public CliTest,
                                      public ::testing::WithParamInterface<uint32_t> {};

// Compares the two lookups by name, first for derived names and then for types, with the library's
// answer as the reference for each.
TEST_P(CliEngineResolvesAsTheLibrary, DeriveAndTypeOverRandomPolicies) {
    policy::RandomOptions options;
    options.policy_id = 77;
    options.expressible = true;
    const policy::Policy p = policy::random_policy(GetParam(), options);
    const std::string file = dir_.write("random.bin", policy::write_policy(p));
    const tavril::test::Handle lib = tavril::test::open_handle(file);
    ASSERT_TRUE(lib);
    policy::Random rng(GetParam());
    size_t asked = 0;
    for (const auto &[source, names] : p.derived) {
        // If type 12 were named "7", the argument 7 would mean type 12 and the answers would be
        // about different types.
        if (p.type_id(std::to_string(source)) != policy::kNoType) continue;
        for (const policy::DerivedName &d : names) {
            // The derived name, and one that the source type does not have.
            for (const std::string &name : {d.name, d.name + "_not"}) {
                // The library resolves a name for the type of the calling process, so the host is
                // given the source type. The command takes the same type from --as.
                host_sim_set_own_type(source);
                // The library's result decides what is expected, also for the name with "_not"
                // added, which is not simply assumed to be absent.
                const uint32_t want = tavril_resolve_name(lib.get(), name.c_str(), 0);
                const Outcome r =
                    tavril_run({"derive", "random.bin", name, "--as", std::to_string(source),
                                "--json"});
                // Both outcomes expected here are answers, 0 or 1. A 2 would mean that the
                // question itself was turned down, and the output might not be JSON.
                ASSERT_NE(r.status, 2) << r.err;
                const nlohmann::json doc = nlohmann::json::parse(r.out);
                EXPECT_EQ(doc["resolved"].get<bool>(), want != TAVRIL_NO_TYPE) << r.out;
                if (want != TAVRIL_NO_TYPE) {
                    EXPECT_EQ(doc["type"]["id"], want) << r.out;
                }
                EXPECT_EQ(r.status, want != TAVRIL_NO_TYPE ? 0 : 1) << r.out;
                ++asked;
            }
        }
    }
    // Fails when the seed gives no derived names or each source was skipped, which is why the
    // seeds below are chosen by hand.
    EXPECT_GT(asked, 0u);
    for (int k = 0; k < 6 && !p.types.empty(); ++k) {
        // Adds 2 to the number of types so that ids just past the last one are drawn at times and
        // the "not found" answer is tested as well.
        const uint32_t id = rng.below(static_cast<uint32_t>(p.types.size()) + 2);
        if (p.type_id(std::to_string(id)) != policy::kNoType) continue;
        // Null when there is no type with this id, which is then what the command must report as
        // not found.
        const char *name = tavril_get_type_name(lib.get(), id);
        const Outcome by_id = tavril_run({"type", "random.bin", std::to_string(id), "--json"});
        ASSERT_NE(by_id.status, 2) << by_id.err;
        const nlohmann::json doc = nlohmann::json::parse(by_id.out);
        EXPECT_EQ(doc["found"].get<bool>(), name != nullptr) << by_id.out;
        if (name) {
            EXPECT_EQ(doc["name"], name) << by_id.out;
            // Goes the other way, from the name to an id. The result is compared with the
            // library's id for that name and not with the one drawn, as the two would differ if
            // types shared a name.
            const Outcome by_name = tavril_run({"type", "random.bin", name, "--json"});
            EXPECT_EQ(nlohmann::json::parse(by_name.out)["id"],
                      tavril_get_type_id(lib.get(), name))
                << by_name.out;
        }
    }
}

// Seeds whose policies have derived names.
INSTANTIATE_TEST_SUITE_P(Seeds, CliEngineResolvesAsTheLibrary,
                         ::testing::Values(3u, 5u, 8u, 13u, 34u, 89u));

// ---- A large policy: 100,000 types, 200 classes, a million rules

TEST_F(CliTest, LargePolicyIsAnsweredInSeconds) {
    // The policy goes straight to the binary form, so the time spent here is on answering and not
    // on compiling a source.
    dir_.write("large.bin", policy::write_policy(tavril::test::large_policy()));
    const Outcome who = tavril_run({"who", "large.bin", "class_7", "perm_2", "--object", "1352"});
    EXPECT_EQ(who.status, 0) << who.err;
    // From the bounds, s is at least (1352 - 102) / 13 = 96.2 and at most (1352 - 2) / 13 = 103.8,
    // which leaves the seven whole numbers from 97 to 103.
    EXPECT_EQ(lines(who.out).size(), 7u);  // senders 97..103 of class_7: 13s+2 <= 1352 <= 13s+102
    const Outcome can =
        tavril_run({"can", "large.bin", "--sender", "type_2900", "--class", "class_7"});
    EXPECT_EQ(can.status, 0) << can.err;
    EXPECT_EQ(lines(can.out).size(), 5u);
    const Outcome reach =
        tavril_run({"reach", "large.bin", "--from", "type_99990", "--through", "run"});
    // The starting type has a line of its own at depth 0, so ten lines are type_99990 and nine
    // types reached from it.
    EXPECT_EQ(lines(reach.out).size(), 10u);
    // By the formula above, 1302 is 13 x 100 + 2, the low end of the range for s = 100, so the
    // question sits on a boundary.
    const Outcome check = tavril_run(
        {"check", "large.bin", "class_7", "perm_2", "--sender", "type_2900", "--object", "1302"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Reads and compares the large file twice over, and equal files must give no output at all.
    const Outcome same = tavril_run({"diff", "large.bin", "large.bin"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "");
}

// ---- Templates: instance order and type ids, as diff shows them

const std::string kTemplated = TAVRIL_EXAMPLES "/templates/services.toml";

// An allow an instance made is cited at the template's line with the
// instance, from the sources and from the compiled file's source map alike.
TEST_F(CliTest, CheckCitesTheTemplateLineAndTheInstance) {
    const std::string cited = "  by " + kTemplated + ":52:1 (in instance at " + kTemplated +
                              ":68:1): allow of spool: senders users (group), staff (group); "
                              "permissions submit, cancel; objects print_queue_t";
    ASSERT_EQ(tavril_run({"compile", kTemplated, "-o", "services.bin"}).status, 0);
    for (const std::string &input : {kTemplated, std::string("services.bin")}) {
        const Outcome r = tavril_run(
            {"check", input, "spool", "submit", "--sender", "alice", "--object", "print_queue_t"});
        EXPECT_EQ(r.status, 0) << input << ": " << r.err;
        // Searches for the citation only; the rest of the explanation is covered by the table of
        // questions.
        EXPECT_NE(r.out.find(cited), std::string::npos) << input << ":\n" << r.out;
    }
}

// Checks the expanded text by itself and then by compiling it, which has to give the same policy
// as the source with templates.
TEST_F(CliTest, ExpandPrintsTheSourceWrittenOutWithEachInstanceNamed) {
    const Outcome r = tavril_run({"expand", kTemplated});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // No template may be left over: the output must stand alone as a plain source.
    EXPECT_EQ(r.out.find("[template."), std::string::npos);
    EXPECT_NE(r.out.find("    # instance of 'daemon' at " + kTemplated + ":49:1, in instance of "
                         "'service' at " + kTemplated + ":68:1\n    \"print_t\",\n"),
              std::string::npos)
        << r.out;
    std::ofstream("expanded.toml") << r.out;
    // Without the source maps, which name each file's own lines.
    ASSERT_EQ(tavril_run({"compile", "--strip", kTemplated, "-o", "templated.bin"}).status, 0);
    ASSERT_EQ(tavril_run({"compile", "--strip", "expanded.toml", "-o", "expanded.bin"}).status, 0);
    // Byte for byte the same, which covers type ids and the order of everything stored. slurp
    // returns a std::string, so zero bytes in the files do not cut the comparison short.
    EXPECT_EQ(slurp("templated.bin"), slurp("expanded.bin"));

    // A source with errors: they are reported, nothing is printed.
    std::ofstream("bad.toml") << slurp(kTemplated) << "\n[[use.daemon]]\nnmae = \"x\"\n";
    const Outcome bad = tavril_run({"expand", "bad.toml"});
    // An error in the source ends with 1 here, unlike a file that cannot be read or a name that is
    // unknown, which end with 2.
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("error: unknown argument 'nmae' of template 'daemon'"),
              std::string::npos)
        << bad.err;
}

TEST_F(CliTest, AnInstanceAddedAtTheEndRenumbersNothing) {
    // The leading newline makes sure that the table header starts a line of its own, however the
    // example file ends.
    std::ofstream("end.toml") << slurp(kTemplated) << "\n[[use.daemon]]\nname = \"audit\"\n";
    const Outcome r = tavril_run({"diff", kTemplated, "end.toml"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("renumbered"), std::string::npos) << r.out;
    // The new type gets id 34, the first one free after 0 to 33. at() throws on an empty output,
    // where operator[] would read past the end.
    EXPECT_EQ(lines(r.out).at(0), "type added: audit_t (34)");
}

TEST_F(CliTest, AnInstanceAddedInTheMiddleShowsEveryMovedType) {
    const std::string text = slurp(kTemplated);
    // The search spans both lines, since the header alone occurs for other instances too. The new
    // instance is put right before this one.
    const size_t at = text.find("[[use.daemon]]\nname = \"cron\"");
    ASSERT_NE(at, std::string::npos);
    std::ofstream("middle.toml") << text.substr(0, at) << "[[use.daemon]]\nname = \"audit\"\n\n"
                                 << text.substr(at);
    const Outcome r = tavril_run({"diff", kTemplated, "middle.toml"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> out = lines(r.out);
    // The two lines below are read by index, so fewer lines must end the test here.
    ASSERT_GE(out.size(), 2u);
    // The added instance brings three types, which take the ids 5 to 7 and push cron_t from 5 to
    // 8. The example has the ids 0 to 33, so those from 5 on, 29 types, are the ones that move.
    EXPECT_EQ(out[0], "type renumbered: cron_t 5 -> 8");
    EXPECT_EQ(out[1], "type added: audit_t (5)");
    // Each of the 29 types after it moves by three.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string &l) { return l.starts_with("type renumbered: "); }),
              29);
}


}  // namespace
