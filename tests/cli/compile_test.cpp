// Compiler properties: decompiling and compiling again gives the same bytes,
// the bytes do not depend on how the sources are arranged, a failing compile
// writes nothing, and decompile prints the examples as their golden files.
#include <sys/wait.h>
#include <tavril/tavril.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/source_names.h"
#include "policy/verify.h"
#include "policy/writer.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
namespace fs = std::filesystem;

// One list drives the RoundTrip, Determinism and Canonical suites. Each value becomes a test named
// "seed" plus the number, and GoogleTest rejects repeated names, so a value may stand here only
// once.
constexpr uint32_t kSeeds[] = {1,  2,  3,   4,   5,   6,   7,   8,      9,       10, 11,
                               12, 13, 14,  15,  16,  17,  18,  19,     20,      21, 34,
                               55, 89, 144, 233, 377, 610, 987, 0xBEEF, 0xC0FFEE};

// The id follows from the seed and stays within 1..5: seed 34 gives 1 + 34 % 5 = 5. Canonical
// calls random_policy itself, without the expressible option, because its models never pass
// through source text.
policy::Policy expressible(uint32_t seed) {
    return policy::random_policy(
        seed, {.policy_id = 1 + seed % 5, .class_prefix = {}, .expressible = true});
}

// Only errors go into the report, so a source that compiles with warnings passes. The check is an
// EXPECT because the ASSERT macros return nothing and cannot stand in a function with a result.
// After a failure the caller goes on with an empty policy, and its own comparison may then fail as
// well.
policy::Policy compile_or_fail(const std::vector<policy::SourceFile> &files) {
    const policy::CompileResult result = policy::compile_sources(files);
    std::string report;
    for (const policy::Diagnostic &d : result.diagnostics)
        if (d.severity == policy::Severity::error)
            report += policy::render(d, result.sources, false);
    EXPECT_TRUE(result.policy.has_value()) << report;
    return result.policy.value_or(policy::Policy{});
}

// The source printed for a file's model, as decompile prints it.
std::string decompiled(const policy::Bytes &file) {
    // The bytes must pass both the reader and the verifier before they are printed. Verifier
    // findings below the level of an error are let through.
    const policy::ReadResult read = policy::read_policy(file);
    EXPECT_TRUE(read.policy.has_value());
    EXPECT_FALSE(policy::has_errors(policy::verify_policy(file)));
    return policy::print_source(read.policy.value_or(policy::Policy{}));
}

class RoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RoundTrip, DecompiledSourceCompilesToTheSameBytes) {
    const policy::Bytes file = policy::lay_out(expressible(GetParam()));
    const std::string source = decompiled(file);
    // The path is model, bytes, source, model, bytes. The random model itself is never compared
    // with the compiled one, only the two laid-out files are.
    const policy::Bytes again = policy::lay_out(compile_or_fail({{"p.toml", source}}));
    EXPECT_EQ(again, file) << source;
}

// A file laid out otherwise (each permission its own slot, ranges as stored,
// no groups blob) decompiles to source whose file answers the same: the
// compiler's layout is a function of the answers, so equal bytes say so.
TEST_P(RoundTrip, FileLaidOutByTheWriterKeepsItsAnswers) {
    policy::Policy model = expressible(GetParam());
    model.groups.clear();
    const std::string source = decompiled(policy::write_policy(model));
    EXPECT_EQ(policy::lay_out(compile_or_fail({{"p.toml", source}})), policy::lay_out(model))
        << source;
}

// Another tool's layout: blobs in another order with filler between them,
// a blob of a tag nobody knows, index entries in reverse.
TEST_P(RoundTrip, FileInAnotherToolsLayoutKeepsItsAnswers) {
    policy::Policy model = expressible(GetParam());
    model.groups.clear();
    policy::FileBuilder builder;
    builder.add_chunk(policy::Bytes(40, 0xEE));
    // Each class name is kept with the target add_chunk returned for it. Reversing the list
    // therefore changes the order of the index entries but not which chunk a name points to.
    std::vector<std::pair<std::string, policy::FileBuilder::Target>> entries;
    for (const policy::Class &cls : model.classes)
        entries.emplace_back(cls.name,
                             builder.add_chunk(policy::encode_class(cls, model.policy_id)));
    std::reverse(entries.begin(), entries.end());
    builder.add_blob(0x41525458u, policy::Bytes(9, 0x11));  // "XTRA"
    builder.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map(model.types));
    builder.add_chunk(policy::Bytes(7, 0));
    // A model without classes gets no index at all. The entries are moved into the builder, so
    // nothing below may use them.
    if (!entries.empty()) builder.add_custom_index(model.policy_id, std::move(entries));
    builder.add_blob(TAVRIL_BLOB_DRVT, policy::encode_derive(model.policy_id, model.derived));
    const std::string source = decompiled(builder.build());
    EXPECT_EQ(policy::lay_out(compile_or_fail({{"p.toml", source}})), policy::lay_out(model))
        << source;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RoundTrip, ::testing::ValuesIn(kSeeds),
                         [](const auto &p) { return "seed" + std::to_string(p.param); });

// ---- Determinism

// The printed source cut at its table headers: the top-level keys, then one
// piece per table. Keys are one line each except the types array.
std::vector<std::string> pieces(const std::string &source) {
    // Starting with one empty piece gives the lines before the first header a place. Piece 0 is
    // thus always the top-level part, even for an empty source, and rearranged() relies on that
    // when it erases the first element.
    std::vector<std::string> out(1);
    std::istringstream in(source);
    for (std::string line; std::getline(in, line);) {
        // Only a bracket in the first column starts a piece, so "[class.k]" and
        // "[[class.k.allow]]" both do, while the bracket in "types = [" does not.
        if (!line.empty() && line[0] == '[') out.emplace_back();
        out.back() += line + "\n";
    }
    return out;
}

// The same source arranged another way: the types split over two files at
// first_type_id, the tables shuffled over up to three files, the keys of each
// table shuffled.
std::vector<policy::SourceFile> rearranged(const policy::Policy &model, uint32_t seed) {
    // All choices below draw from this one generator in a fixed order, so a failing seed gives the
    // same arrangement again when rerun with the same standard library. Adding a draw changes
    // everything after it.
    std::mt19937 rng(seed);
    std::vector<std::string> tables = pieces(policy::print_source(model));
    // The top-level piece is dropped because policy_id and the types are written anew below, split
    // over two files.
    tables.erase(tables.begin());
    for (std::string &t : tables) {
        std::vector<std::string> lines;
        std::istringstream in(t);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        std::shuffle(lines.begin() + 1, lines.end(), rng);
        t.clear();
        for (const std::string &l : lines) t += l + "\n";
    }
    std::shuffle(tables.begin(), tables.end(), rng);

    // The split may fall at either end. With 3 types it is 0..3: at 0 the first file lists no
    // types, at 3 the second file lists none and starts at id 3.
    const size_t split = model.types.empty() ? 0 : rng() % (model.types.size() + 1);
    // Writes the types from..to-1. TOML allows a comma after the last array element, so the loop
    // needs no special case, and an empty span gives "types = []".
    const auto type_list = [&](size_t from, size_t to) {
        std::string out = "types = [";
        for (size_t i = from; i < to; ++i) out += policy::toml_string(model.types[i]) + ", ";
        return out + "]\n";
    };
    std::vector<std::string> heads(3);
    heads[0] = "policy_id = " + std::to_string(model.policy_id) + "\n" + type_list(0, split);
    // A type's id is its place in the whole list, so the second file has to say where its part
    // begins. With types a, b, c and a split at 1, a.toml holds id 0 and b.toml starts at id 1.
    // Without the key the rules would name other ids.
    heads[1] =
        "first_type_id = " + std::to_string(split) + "\n" + type_list(split, model.types.size());
    std::vector<policy::SourceFile> files = {
        {"a.toml", heads[0]}, {"b.toml", heads[1]}, {"c.toml", heads[2]}};
    // Tables go after the head because in TOML a key that follows a table header belongs to that
    // table. The third file has no head and may stay empty if no table falls to it.
    for (const std::string &t : tables) files[rng() % 3].text += "\n" + t;
    // Each path moves together with its text, so this changes only the order in which the compiler
    // receives the files.
    std::shuffle(files.begin(), files.end(), rng);
    return files;
}

class Determinism : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Determinism, RearrangedSourcesGiveTheSameBytes) {
    const policy::Policy model = expressible(GetParam());
    const policy::Bytes want = policy::lay_out(model);
    for (uint32_t variant = 0; variant < 4; ++variant) {
        // Seven times the seed plus 0..3 keeps the shuffles of different tests apart: seed 1 uses
        // 7..10 and seed 2 uses 14..17.
        const auto files = rearranged(model, GetParam() * 7 + variant);
        std::string shown;
        for (const auto &f : files) shown += "--- " + f.path + "\n" + f.text;
        EXPECT_EQ(policy::lay_out(compile_or_fail(files)), want) << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Determinism, ::testing::ValuesIn(kSeeds),
                         [](const auto &p) { return "seed" + std::to_string(p.param); });

// The compiler's canonical model answers every question as the model it
// came from (differential_test then holds the library on the compiler's
// layout to the canonical model). Random models of every kind: duplicate
// names, ranges out of order and inverted, slots shared any way.
class Canonical : public ::testing::TestWithParam<uint32_t> {};

// Collects the object numbers at which an answer can change: both ends of every range and their
// neighbours. A range 5..9 gives 4, 5, 6, 8, 9 and 10. The set drops repeats, which keeps the
// nested loops of the test shorter.
std::set<uint32_t> probe_objects(const policy::Policy &p) {
    std::set<uint32_t> out = {0, 1, 65534, 65535};
    for (const policy::Class &cls : p.classes)
        for (const policy::ClassType &t : cls.types)
            for (const auto &rule : t.rules)
                for (const policy::Range &r : rule)
                    for (int d = -1; d <= 1; ++d) {
                        // The cast wraps at 16 bits, so one below 0 becomes 65535 and one above
                        // 65535 becomes 0. Both are valid probes and are in the set already.
                        out.insert(static_cast<uint16_t>(r.low + d));
                        out.insert(static_cast<uint16_t>(r.high + d));
                    }
    return out;
}

TEST_P(Canonical, AnswersAsTheModelItCameFrom) {
    const policy::Policy m =
        policy::random_policy(GetParam(), {.policy_id = 7, .class_prefix = {}});
    const policy::Policy c = policy::canonical_policy(m);
    EXPECT_EQ(c.types, m.types);
    // Both sides are asked through derived_type instead of comparing the lists, so a name listed
    // twice has to give the same answer but need not be stored twice.
    for (const auto &[source, names] : m.derived)
        for (const policy::DerivedName &d : names)
            EXPECT_EQ(c.derived_type(source, d.name), m.derived_type(source, d.name));
    const std::set<uint32_t> objects = probe_objects(m);
    for (const policy::Class &cls : m.classes) {
        // Besides the senders that have a record in the class, this tries fixed ids, among them
        // the largest 32-bit value, which may have none.
        std::set<uint32_t> senders = {0, 1, 0xFFFFFFFFu};
        for (const policy::ClassType &t : cls.types) senders.insert(t.type_id);
        // Each permission is resolved with 7, the model's own policy_id, and with three other ids,
        // so the two models must also agree on when resolving fails.
        for (const policy::Permission &perm : cls.permissions)
            for (uint32_t in_force : {7u, 8u, 9u, 10u}) {
                const auto ms = m.resolve(cls.name, perm.name, in_force);
                const auto cs = c.resolve(cls.name, perm.name, in_force);
                // This has to be an ASSERT: the code below dereferences both results after testing
                // only ms.
                ASSERT_EQ(ms.has_value(), cs.has_value()) << cls.name << "/" << perm.name;
                if (!ms) continue;
                // The class is looked up by name on both sides instead of using cls. Names can
                // repeat in these models, and grants must be asked about the class that the name
                // leads to.
                const policy::Class &mc = *m.find_class(cls.name);
                const policy::Class &cc = *c.find_class(cls.name);
                for (uint32_t sender : senders)
                    for (uint32_t otype : objects) {
                        // Each model is asked with its own slot, since the canonical one numbers
                        // its slots anew. An ASSERT stops at the first difference, where an EXPECT
                        // could report one for every sender and object pair.
                        ASSERT_EQ(m.grants(mc, *ms, sender, otype),
                                  c.grants(cc, *cs, sender, otype))
                            << cls.name << "/" << perm.name << " sender " << sender << " otype "
                            << otype;
                    }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Canonical, ::testing::ValuesIn(kSeeds),
                         [](const auto &p) { return "seed" + std::to_string(p.param); });

// The lay-out merges and shares what a plain writer stores as given.
TEST(Layout, SharesSlotsMergesRangesAndSortsRecords) {
    policy::Policy p;
    p.types = {"a", "b", "c"};
    policy::Class cls;
    cls.name = "k";
    // The second value is the slot, which picks the entry in each record's rules. For sender 2, x
    // grants 5..9, y grants 5..7 and 6..9, which together are also 5..9, and z grants nothing. For
    // sender 0 all three grant just 7.
    cls.permissions = {{"x", 0}, {"y", 1}, {"z", 2}};
    // x and y grant alike for every sender; z differs for sender 2.
    cls.types = {{2, {{{5, 9}, {1, 3}}, {{5, 7}, {6, 9}}, {}}},
                 {0, {{{7, 7}}, {{7, 7}}, {{7, 7}}}}};
    p.classes = {cls};
    const policy::Class c = policy::canonical_policy(p).classes.at(0);
    ASSERT_EQ(c.permissions.size(), 3u);
    EXPECT_EQ(c.permissions[0].slot, 0u);
    EXPECT_EQ(c.permissions[1].slot, 0u);
    EXPECT_EQ(c.permissions[2].slot, 1u);
    ASSERT_EQ(c.types.size(), 2u);
    // The records were given as sender 2, then sender 0, and come back sorted by type id. That is
    // why the checks below read sender 2 at index 1.
    EXPECT_EQ(c.types[0].type_id, 0u);
    EXPECT_EQ(c.types[1].type_id, 2u);
    // {5..9} then {1..3}: the walk stops at 5 before it reaches 1..3.
    ASSERT_EQ(c.types[1].rules[0].size(), 1u);
    EXPECT_EQ(c.types[1].rules[0][0].low, 5);
    EXPECT_EQ(c.types[1].rules[0][0].high, 9);
    // Slot 1 is now z's, whose rule for sender 2 was empty. The record stays, with an empty rule
    // in that place.
    EXPECT_TRUE(c.types[1].rules[1].empty());
    // The plain writer stores three slots and every range as given. The lay-out stores two slots
    // and one range for sender 2's first rule.
    EXPECT_LT(policy::lay_out(p).size(), policy::write_policy(p).size());
}

// A rule stored merged and the same objects stored split, adjacent or
// overlapping, grant alike: the permissions share a slot.
TEST(Layout, SharesASlotBetweenMergedAndSplitRanges) {
    policy::Policy p;
    p.types = {"a", "b"};
    policy::Class cls;
    cls.name = "k";
    cls.permissions = {{"x", 0}, {"y", 1}, {"z", 2}, {"w", 3}};
    // The first three rules all cover 5..9: whole, as adjacent parts 5..7 and 8..9, and as
    // overlapping parts 5..8 and 6..9. The fourth ends at 8, so w differs on object 9 alone and
    // needs its own slot.
    cls.types = {{1, {{{5, 9}}, {{5, 7}, {8, 9}}, {{5, 8}, {6, 9}}, {{5, 8}}}}};
    p.classes = {cls};
    const policy::Class c = policy::canonical_policy(p).classes.at(0);
    ASSERT_EQ(c.permissions.size(), 4u);
    EXPECT_EQ(c.permissions[1].slot, c.permissions[0].slot);
    EXPECT_EQ(c.permissions[2].slot, c.permissions[0].slot);
    EXPECT_NE(c.permissions[3].slot, c.permissions[0].slot);
}

// ---- The command

std::string slurp(const std::string &path) {
    // Reads in binary mode so that policy files come back byte for byte. A file that cannot be
    // opened gives an empty string, not a failure.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct RunResult {
    // Stays -1 when the command could not be started or did not exit by itself, which no expected
    // exit code equals.
    int status = -1;
    std::string out;
};

// Runs the tavril command with args, stdout captured, stderr to a file.
RunResult tavril(const std::string &args, const std::string &err_file = "/dev/null") {
    // The shell splits the string, so callers pass several arguments in one string with spaces
    // between them.
    const std::string command = std::string(TAVRIL_CLI) + " " + args + " 2>" + err_file;
    RunResult r;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    // Appends by length, not as a C string, because "-o -" sends a binary policy with possible
    // zero bytes. The pipe is read to its end before pclose, so the command cannot block on a full
    // pipe while this side waits for it.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit, so an end by a signal is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string example(const std::string &name) {
    return std::string(TAVRIL_SOURCE_DIR) + "/examples/" + name;
}

// GoogleTest builds a new fixture for each test, so each starts with its own scratch directory and
// listing() shows only what that test left there.
class Command : public ::testing::Test {
protected:
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_.path()))
            names.push_back(e.path().filename());
        // The order of directory_iterator is unspecified, so the names are sorted before tests
        // compare them with fixed lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    void write_text(const std::string &name, const std::string &text) const {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next command runs.
        std::ofstream(dir_.file(name)) << text;
    }
    // The tests give the command bare names such as policy.bin and then read them through
    // dir_.file, so they count on this directory being the current one while dir_ lives.
    tavril::test::ScratchDir dir_;
};

TEST_F(Command, HelpAndVersion) {
    for (const char *cmd : {"compile --help", "decompile --help", "--help"}) {
        const RunResult r = tavril(cmd);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find("Exit codes"), std::string::npos) << cmd << ":\n" << r.out;
    }
    EXPECT_EQ(tavril("--version").out, "tavril " + std::string(TAVRIL_VERSION) + "\n");
    EXPECT_EQ(tavril("").status, 2);  // no subcommand
    EXPECT_EQ(tavril("compile --no-such-option x -o y").status, 2);
}

TEST_F(Command, FailingCompileLeavesTheOutputAsItWas) {
    // The derive table names the type "nope", which is not in the types list. The file parses but
    // does not compile, which gives exit code 1.
    write_text("bad.toml", "policy_id = 1\ntypes = [\"a\"]\n[derive.a]\nrun = \"nope\"\n");
    write_text("policy.bin", "the previous policy");
    EXPECT_EQ(tavril("compile bad.toml -o policy.bin").status, 1);
    EXPECT_EQ(slurp(dir_.file("policy.bin")), "the previous policy");
    EXPECT_EQ(listing(), (std::vector<std::string>{"bad.toml", "policy.bin"}));
}

TEST_F(Command, CompileReplacesTheOutputWholeAndLeavesNoTemporaryFile) {
    write_text("policy.bin", "the previous policy");
    EXPECT_EQ(tavril("compile " + example("spool.toml") + " -o policy.bin").status, 0);
    const std::string written = slurp(dir_.file("policy.bin"));
    EXPECT_EQ(written.substr(0, 4), "TAVR");
    EXPECT_EQ(listing(), (std::vector<std::string>{"policy.bin"}));
    // To standard output, the same bytes.
    EXPECT_EQ(tavril("compile " + example("spool.toml") + " -o -").out, written);
}

TEST_F(Command, UnwritableOutputIsAnErrorAndWritesNothing) {
    // The directory "missing" does not exist. Output or source files that cannot be opened give 2,
    // like usage errors, while errors found inside a source give 1.
    EXPECT_EQ(tavril("compile " + example("spool.toml") + " -o missing/policy.bin").status, 2);
    EXPECT_EQ(tavril("compile -o x.bin").status, 2);  // no source: a usage error
    EXPECT_EQ(tavril("compile missing.toml -o x.bin").status, 2);
    EXPECT_TRUE(listing().empty());
}

TEST_F(Command, ModulesInEitherOrderGiveTheSameFile) {
    const std::string base = example("modules/base.toml"), print = example("modules/print.toml");
    const RunResult one = tavril("compile " + base + " " + print + " -o -");
    const RunResult two = tavril("compile " + print + " " + base + " -o -");
    // Without these two checks, two runs that fail in the same way with no output would count as
    // equal.
    EXPECT_EQ(one.status, 0);
    EXPECT_FALSE(one.out.empty());
    EXPECT_EQ(one.out, two.out);
}

TEST_F(Command, DecompileStopsAtANameThatIsNotUtf8) {
    policy::Policy p;
    // The byte 0xFF occurs nowhere in valid UTF-8. Ids count from 0, so the second name is the
    // "type 1" of the message. The file is laid out directly from a model, without going through a
    // source.
    p.types = {"fine", "bad\xFF"};
    dir_.write("policy.bin", policy::lay_out(p));
    EXPECT_EQ(tavril("decompile policy.bin", dir_.file("err")).status, 1);
    EXPECT_NE(slurp(dir_.file("err")).find("type 1 'bad\\xff' is not valid UTF-8"),
              std::string::npos)
        << slurp(dir_.file("err"));
}

TEST_F(Command, DecompileRefusesAFileWithErrors) {
    policy::Bytes file = policy::lay_out(policy::Policy{});
    file.resize(file.size() - 1);  // the last blob now runs past the end
    dir_.write("policy.bin", file);
    EXPECT_EQ(tavril("decompile policy.bin").status, 1);
}

// The options on warnings, through the command: a source with two warnings
// (an unused type, overlapping ranges), each option's exit code and the
// diagnostic lines on stderr, for compile and for a command that reads a
// source (show).
struct WarningCase {
    const char *label;
    const char *command;  // before the source's name
    int status;
    std::vector<std::string> lines;  // stderr lines with a severity, or the usage error
};

const std::string kUnused =
    "w.toml:2:15: warning: type 'lonely' is used nowhere (no group, derived name or rule refers "
    "to it) [-Wunused-type]";
const std::string kOverlap =
    "w.toml:9:20: warning: range overlaps the one at line 9, column 12; the two are merged "
    "[-Wrange-overlap]";

std::string as_error(std::string line, const std::string &id) {
    // Turns the expected warning into its error form: "warning:" becomes "error:", and the closing
    // "[-Wunused-type]" becomes "[-Werror=unused-type]". The id must be the one in the line,
    // because replace throws when find returns npos.
    line.replace(line.find("warning:"), 8, "error:");
    line.replace(line.find(" [-W" + id + "]"), std::string::npos, " [-Werror=" + id + "]");
    return line;
}

// Built from kUnused and kOverlap at start-up, so it must stay below them: objects in one source
// file are initialised in the order they are defined. A warning raised to an error ends compile
// with 1 but show with 2. A wrong option gives 2 and no diagnostics of the source.
const WarningCase kWarningCases[] = {
    {"AsWarnings", "compile -o out.bin", 0, {kUnused, kOverlap}},
    {"AllErrors",
     "compile -o out.bin --werror",
     1,
     {as_error(kUnused, "unused-type"), as_error(kOverlap, "range-overlap")}},
    {"OneError",
     "compile -o out.bin --werror=unused-type",
     1,
     {as_error(kUnused, "unused-type"), kOverlap}},
    {"TwoErrors",
     "compile -o out.bin --werror=range-overlap --werror=unused-type",
     1,
     {as_error(kUnused, "unused-type"), as_error(kOverlap, "range-overlap")}},
    {"OneSilenced", "compile -o out.bin -Wno-unused-type", 0, {kOverlap}},
    {"SilencedBeatsWerror",
     "compile -o out.bin -Wno-unused-type --werror=unused-type",
     0,
     {kOverlap}},
    {"AllSilenced", "compile -o out.bin --werror -Wno-unused-type -Wno-range-overlap", 0, {}},
    {"UnknownWarning",
     "compile -o out.bin --werror=unused-typo",
     2,
     {"--werror: 'unused-typo' names no warning (did you mean 'unused-type'?)"}},
    {"AnErrorIsNoWarning",
     "compile -o out.bin -Wno-syntax",
     2,
     {"-W: 'syntax' names no warning (the warnings: unused-type, unheld-permission, "
      "range-overlap, untraced-lookup, empty-allow, unused-group, redundant-allow, "
      "covered-object)"}},
    {"OnlyTheNoForm", "compile -o out.bin -Wunused-type", 2, {"-W: -Wunused-type is not -Wno-ID"}},
    {"ShowSilenced", "show -Wno-unused-type -Wno-range-overlap", 0, {}},
    {"ShowWerror",
     "show --werror=range-overlap",
     2,
     {kUnused, as_error(kOverlap, "range-overlap")}},
};

class WarningOptions : public ::testing::TestWithParam<WarningCase> {};

TEST_P(WarningOptions, MakeErrorsOrSilenceExactlyTheNamedWarnings) {
    tavril::test::ScratchDir dir;
    std::ofstream(dir.file("w.toml"))
        << "policy_id = 1\ntypes = [\"a\", \"lonely\"]\n[class.k]\nid = 1\n"
           "permissions = [\"p\"]\n[[class.k.allow]]\nsenders = [\"a\"]\n"
           "permissions = [\"p\"]\nobjects = [\"0..0\", \"0..0\"]\n";
    const RunResult r = tavril(std::string(GetParam().command) + " w.toml", dir.file("err"));
    EXPECT_EQ(r.status, GetParam().status);
    // Keeps only the lines listed in the table's terms, so other text on stderr does not matter.
    // The comparison below covers order and number too, so a silenced warning that still appears
    // fails the test.
    std::vector<std::string> lines;
    std::istringstream err(slurp(dir.file("err")));
    for (std::string line; std::getline(err, line);)
        if (line.find(": warning: ") != std::string::npos ||
            line.find(": error: ") != std::string::npos ||
            line.find("names no warning") != std::string::npos ||
            line.find("is not -Wno-ID") != std::string::npos)
            lines.push_back(line);
    EXPECT_EQ(lines, GetParam().lines) << slurp(dir.file("err"));
}

INSTANTIATE_TEST_SUITE_P(Table, WarningOptions, ::testing::ValuesIn(kWarningCases),
                         [](const auto &p) { return std::string(p.param.label); });

// Golden decompile output of the examples; TAVRIL_UPDATE_GOLDEN=1 rewrites them.
struct Golden {
    const char *label;
    // File names below examples/, separated by spaces. The test splits them and puts the directory
    // before each one.
    const char *sources;
    const char *golden;
};

class DecompileGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(DecompileGolden, MatchesTheGoldenFile) {
    tavril::test::ScratchDir dir;
    std::string sources;
    std::istringstream names(GetParam().sources);
    for (std::string n; names >> n;) sources += example(n) + " ";
    ASSERT_EQ(tavril("compile " + sources + "-o policy.bin").status, 0);
    const RunResult r = tavril("decompile policy.bin");
    ASSERT_EQ(r.status, 0);
    const std::string path = std::string(TAVRIL_SOURCE_DIR) + "/tests/golden/" + GetParam().golden;
    // Only the presence of the variable counts, whatever its value. The file is rewritten before
    // it is read, so in that mode the comparison below holds by construction and the new file has
    // to be checked by eye.
    if (std::getenv("TAVRIL_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << r.out;
    EXPECT_EQ(r.out, slurp(path));
    // And the golden source compiles back to the file it came from.
    ASSERT_EQ(tavril("compile " + path + " -o again.bin").status, 0);
    EXPECT_EQ(slurp(dir.file("again.bin")), slurp(dir.file("policy.bin")));
}

INSTANTIATE_TEST_SUITE_P(Examples, DecompileGolden,
                         ::testing::Values(Golden{"spool", "spool.toml", "decompile_spool.toml"},
                                           Golden{"modules", "modules/base.toml modules/print.toml",
                                                  "decompile_modules.toml"}),
                         [](const auto &p) { return std::string(p.param.label); });

}  // namespace
