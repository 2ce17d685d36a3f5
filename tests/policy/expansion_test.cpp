// Tests of the reader's model budget: crafted files whose records share one
// long name or one run of members would make the reader's model (and so
// verify, show and type) many times larger than the file. read_policy and
// verify_policy must refuse each with a problem naming the blob and what it
// would spell out, before building it; the same shapes without sharing read
// clean, so the bound is the file's own size and not a fixed one.
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include "policy/format.h"
#include "policy/reader.h"
#include "policy/verify.h"
#include "policy/writer.h"
#include "support/shared_runs.h"

namespace {

using namespace tavril::policy;

using namespace tavril::test;

struct ExpansionCase {
    const char *name;
    std::function<Bytes()> file;
    // The problem's blob and the bytes it says the records spell out; no
    // blob: the file reads without a problem.
    std::string blob;
    uint64_t spelled = 0;
};

void PrintTo(const ExpansionCase &c, std::ostream *os) { *os << c.name; }

class Expansion : public ::testing::TestWithParam<ExpansionCase> {};

const ExpansionCase kCases[] = {
    {"TypesShareOneLongName",
     [] {
         return file_of(TAVRIL_BLOB_TMAP, type_map(kRecords, {std::string(kLongName, 'n')},
                                                   [](uint32_t) { return 0; }));
     },
     "TMAP (blob 0)", uint64_t{kRecords} * kLongName},
    {"TypesWithTheirOwnNames",
     [] {
         return file_of(TAVRIL_BLOB_TMAP,
                        type_map(kRecords, numbered(kRecords), [](uint32_t i) { return i; }));
     },
     "", 0},
    {"MappingsShareOneLongName",
     [] {
         return file_of(TAVRIL_BLOB_DRVT, derive_blob(kRecords, {std::string(kLongName, 'd')},
                                                      [](uint32_t) { return 0; }));
     },
     "DRVT (blob 0)", uint64_t{kRecords} * kLongName},
    {"MappingsWithTheirOwnNames",
     [] {
         return file_of(TAVRIL_BLOB_DRVT,
                        derive_blob(kRecords, numbered(kRecords), [](uint32_t t) { return t; }));
     },
     "", 0},
    {"GroupsShareOneLongRun",
     [] {
         return file_of(kGroupsTag,
                        groups_blob(kRecords, kRecords, kRecords, [](uint32_t) { return 0; }));
     },
     "GRPS (blob 0)",
     [] {
         uint64_t names = 0;
         for (const std::string &n : numbered(kRecords, 'g')) names += n.size();
         return names + uint64_t{kRecords} * kRecords * kGroupMemberSize;
     }()},
    {"GroupsWithTheirOwnRuns",
     [] {
         return file_of(kGroupsTag, groups_blob(kRecords, 4, 4 * kRecords,
                                                [](uint32_t i) { return 4 * i; }));
     },
     "", 0},
};

std::string lines(const std::vector<Diagnostic> &problems) {
    std::string out;
    for (const Diagnostic &p : problems) out += format_problem(p).substr(0, 300) + "\n";
    return out;
}

bool is_refusal(const Diagnostic &p, const ExpansionCase &c) {
    const std::string said = "the records spell out " + std::to_string(c.spelled) + " bytes";
    // show tells this refusal from the library's by its id.
    return p.severity == Severity::error && p.id == "file-expansion" &&
           std::get<BinaryPlace>(p.where).blob == c.blob && p.message.rfind(said, 0) == 0;
}

TEST_P(Expansion, SharingPastTheFilesBudgetIsRefusedBeforeTheModel) {
    const ExpansionCase &c = GetParam();
    const Bytes bytes = c.file();
    ASSERT_LT(bytes.size(), size_t{1} << 20) << "the reproducer itself stays small";
    const ReadResult r = read_policy(bytes);
    ASSERT_TRUE(r.policy.has_value());
    const std::vector<Diagnostic> verified = verify_policy(bytes);
    if (c.blob.empty()) {
        EXPECT_FALSE(has_errors(r.problems)) << lines(r.problems);
        EXPECT_FALSE(has_errors(verified)) << lines(verified);
        EXPECT_EQ(r.policy->types.size() + r.policy->derived.size() + r.policy->groups.size(),
                  size_t{kRecords});
        return;
    }
    ASSERT_EQ(r.problems.size(), 1u) << lines(r.problems);
    EXPECT_TRUE(is_refusal(r.problems[0], c)) << format_problem(r.problems[0]);
    EXPECT_TRUE(r.policy->types.empty() && r.policy->derived.empty() && r.policy->groups.empty());
    EXPECT_TRUE(std::any_of(verified.begin(), verified.end(),
                            [&c](const Diagnostic &p) { return is_refusal(p, c); }));
}

INSTANTIATE_TEST_SUITE_P(Rows, Expansion, ::testing::ValuesIn(kCases),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
