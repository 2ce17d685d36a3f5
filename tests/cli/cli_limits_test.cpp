// How much the `tavril` program shows of many diagnostics: at most
// --error-limit errors of a source and a line counting the rest; one warning
// of each kind and a line counting the others, every one under --all; verify
// groups its warnings alike and shows every error.
#include <gtest/gtest.h>
#include <tavril/tavril.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "policy/file_io.h"
#include "policy/model.h"
#include "policy/reader.h"
#include "policy/writer.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::ToolRun;

ToolRun tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The lines that hold a diagnostic's head, and the lines that count others.
struct Seen {
    size_t errors = 0;
    size_t warnings = 0;
    std::vector<std::string> counts;  // "and N more ..." lines
    std::string last;                 // the summary line
};

Seen seen(const std::string &text) {
    Seen s;
    for (const std::string &line : lines_of(text)) {
        if (line.find(": error: ") != std::string::npos) ++s.errors;
        if (line.find(": warning: ") != std::string::npos) ++s.warnings;
        if (line.rfind("and ", 0) == 0 || line.rfind("  and ", 0) == 0) s.counts.push_back(line);
        s.last = line;
    }
    return s;
}

// 25 allows, each naming an unknown sender; 5 types used nowhere.
std::string many_errors() {
    std::string text = "policy_id = 1\ntypes = [\"a\"]\n[class.k]\nid = 1\npermissions = [\"p\"]\n";
    for (int i = 0; i < 25; ++i)
        text += "[[class.k.allow]]\nsenders = [\"x" + std::to_string(i) +
                "\"]\npermissions = [\"p\"]\nobjects = [\"a\"]\n";
    return text;
}
constexpr char kUnusedTypes[] = "policy_id = 1\ntypes = [\"t0\", \"t1\", \"t2\", \"t3\", \"t4\"]\n";

struct Row {
    const char *label;
    std::vector<std::string> args;
    int status;
    size_t errors, warnings;
    std::vector<std::string> counts;
    std::string last;
};

const Row kRows[] = {
    {"ErrorsUpToTheDefaultLimit",
     {"compile", "errors.toml", "-o", "out.bin"},
     1,
     20,
     0,
     {"and 5 more errors were found; `--error-limit 0` shows every one"},
     "25 errors generated."},
    {"ErrorsUpToAGivenLimit",
     {"compile", "errors.toml", "-o", "out.bin", "--error-limit", "3"},
     1,
     3,
     0,
     {"and 22 more errors were found; `--error-limit 0` shows every one"},
     "25 errors generated."},
    {"EveryErrorWithLimitZero",
     {"compile", "errors.toml", "-o", "out.bin", "--error-limit", "0"},
     1,
     25,
     0,
     {},
     "25 errors generated."},
    {"ALimitOfAllTheErrors",
     {"compile", "errors.toml", "-o", "out.bin", "--error-limit", "25"},
     1,
     25,
     0,
     {},
     "25 errors generated."},
    {"WarningsOfOneKindOnce",
     {"compile", "unused.toml", "-o", "out.bin"},
     0,
     0,
     1,
     {"  and 4 more like this; `--all` lists them"},
     "5 warnings generated."},
    {"EveryWarningWithAll",
     {"compile", "unused.toml", "-o", "out.bin", "--all"},
     0,
     0,
     5,
     {},
     "5 warnings generated."},
    // Made errors, they are errors: in full up to the limit.
    {"WarningsMadeErrors",
     {"compile", "unused.toml", "-o", "out.bin", "--werror", "--error-limit", "2"},
     1,
     2,
     0,
     {"and 3 more errors were found; `--error-limit 0` shows every one"},
     "5 errors generated."},
    // Every command that compiles a source shows the same.
    {"CheckOfASource",
     {"check", "errors.toml", "k", "p", "--sender", "a", "--object", "a", "--error-limit", "1"},
     2,
     1,
     0,
     {"and 24 more errors were found; `--error-limit 0` shows every one"},
     "tavril: errors.toml: the source does not compile"},
};

class Limits : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        std::ofstream(dir_.file("errors.toml")) << many_errors();
        std::ofstream(dir_.file("unused.toml")) << kUnusedTypes;
    }
    tavril::test::ScratchDir dir_;
};

TEST_P(Limits, ShowWhatTheyLetThroughAndCountTheRest) {
    const Row &row = GetParam();
    const ToolRun r = tavril_run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    const Seen s = seen(r.err);
    EXPECT_EQ(s.errors, row.errors) << r.err;
    EXPECT_EQ(s.warnings, row.warnings) << r.err;
    EXPECT_EQ(s.counts, row.counts) << r.err;
    EXPECT_EQ(s.last, row.last) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, Limits, ::testing::ValuesIn(kRows), tavril::test::ByLabel());

// verify groups its warnings as the compiler does, and shows every error
// whatever --error-limit says.
TEST(VerifyLimits, WarningsOfOneKindOnceAndEveryError) {
    const tavril::test::ScratchDir dir;
    policy::Policy p;
    p.types = {"a", "b"};
    for (const uint32_t source : {5u, 6u, 7u}) p.derived[source] = {{"run", 0}};
    dir.write("strays.bin", policy::write_policy(p));

    const ToolRun grouped = tavril_run({"verify", "strays.bin"});
    EXPECT_EQ(grouped.status, 0) << grouped.err;
    const std::vector<std::string> lines = lines_of(grouped.out);
    ASSERT_EQ(lines.size(), 2u) << grouped.out;
    EXPECT_NE(lines[0].find(": warning: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("source type 5 is not in the type map"), std::string::npos);
    EXPECT_EQ(lines[1], "  and 2 more like this; `--all` lists them");
    EXPECT_EQ(grouped.err, "3 warnings found.\n");

    const ToolRun all = tavril_run({"verify", "strays.bin", "--all"});
    EXPECT_EQ(seen(all.out).warnings, 3u) << all.out;
    EXPECT_TRUE(seen(all.out).counts.empty()) << all.out;

    // A file cut short after its type map: each blob after it is an error,
    // and each is shown.
    policy::Class c;
    c.name = "k";
    c.permissions = {{"p", 0}};
    p.classes = {c};
    policy::Bytes bytes = policy::write_policy(p);
    size_t type_map_end = 0;
    for (const policy::BlobPlace &b : policy::read_policy(bytes).layout.blobs)
        if (b.tag == TAVRIL_BLOB_TMAP) type_map_end = b.offset + b.size;
    ASSERT_GT(type_map_end, 0u);
    bytes.resize(type_map_end);
    dir.write("cut.bin", bytes);
    const ToolRun full = tavril_run({"verify", "cut.bin", "--error-limit", "1"});
    EXPECT_EQ(full.status, 1);
    const Seen cut = seen(full.out);
    EXPECT_GE(cut.errors, 2u) << full.out;
    EXPECT_TRUE(cut.counts.empty()) << full.out;
}

}  // namespace
