// The commands that read a policy file, run on crafted files whose records
// share one long name or one run of members, under an address-space limit of
// 1 GiB, where spelling the sharing out would take gigabytes: each ends with
// its answer (verify's refusal, show's note of what it leaves out).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "policy/format.h"
#include "support/run_tool.h"
#include "support/shared_runs.h"
#include "support/support.h"

namespace {

using namespace tavril;
using namespace tavril::test;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIL_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIL_UNDER_SANITIZER 1
#endif

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space
// for their shadow, so under them the limit is lifted; their own checks and
// the answers still hold.
#ifdef TAVRIL_UNDER_SANITIZER
constexpr const char *kLimitKiB = "unlimited";
#else
constexpr const char *kLimitKiB = "1048576";
#endif

// The command under `ulimit -v`, through the shell.
ToolRun limited(const std::vector<std::string> &args) {
    std::vector<std::string> shell = {"-c", std::string("ulimit -v ") + kLimitKiB +
                                                " && exec \"$0\" \"$@\"",
                                      TAVRIL_CLI};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_tool("/bin/sh", shell);
}

struct BoundedRead {
    const char *name;
    std::function<policy::Bytes()> file;
    std::vector<std::string> args;   // before the file
    std::vector<std::string> after;  // after the file
    int status;                      // the exit code
    std::string said;                // in stdout or stderr
};

void PrintTo(const BoundedRead &c, std::ostream *os) { *os << c.name; }

class Bounded : public ::testing::TestWithParam<BoundedRead> {
protected:
    ScratchDir dir_;
};

policy::Bytes shared_type_name() {
    return file_of(TAVRIL_BLOB_TMAP, type_map(kRecords, {std::string(kLongName, 'n')},
                                              [](uint32_t) { return 0; }));
}

policy::Bytes shared_mapping_name() {
    return file_of(TAVRIL_BLOB_DRVT, derive_blob(kRecords, {std::string(kLongName, 'd')},
                                                 [](uint32_t) { return 0; }));
}

policy::Bytes shared_member_run() {
    return file_of(policy::kGroupsTag,
                   groups_blob(kRecords, kRecords, kRecords, [](uint32_t) { return 0; }));
}

// show's line for a blob the reader refuses: the library loads it.
std::string refused_line(const char *tag) {
    return std::string(tag) +
           " (blob 0) is not shown, though the library loads it: the records spell out ";
}

// verify reports the refusal; show leaves the refused blob out and says so,
// and exits 1 as the file fails verify;
// type answers through the library, which needs no copy of what is shared.
const BoundedRead kCases[] = {
    {"VerifySharedTypeName", shared_type_name, {"verify"}, {}, 1, "the records spell out "},
    {"ShowSharedTypeName", shared_type_name, {"show"}, {}, 1, refused_line("TMAP")},
    {"TypeSharedTypeName", shared_type_name, {"type"}, {"0"}, 0, std::string(kLongName, 'n')},
    {"VerifySharedMappingName", shared_mapping_name, {"verify"}, {}, 1, "the records spell out "},
    {"ShowSharedMappingName", shared_mapping_name, {"show"}, {}, 1, refused_line("DRVT")},
    {"VerifySharedMemberRun", shared_member_run, {"verify"}, {}, 1, "the records spell out "},
    {"ShowSharedMemberRun", shared_member_run, {"show"}, {}, 1, refused_line("GRPS")},
};

TEST_P(Bounded, RefusedWithTheProblemWithinTheLimit) {
    const BoundedRead &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back(dir_.write("policy.bin", c.file()));
    args.insert(args.end(), c.after.begin(), c.after.end());
    const ToolRun r = limited(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, Bounded, ::testing::ValuesIn(kCases),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
