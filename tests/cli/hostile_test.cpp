// Hostile inputs: each reproducer of a crash, a blow-up of memory or a
// quadratic run, generated here (none is committed), given to every command
// that reads its kind of input. Each command runs in a child process under
// an address-space limit of 1 GiB (RLIMIT_AS) and a CPU-time limit
// (RLIMIT_CPU): it must end by itself, with the expected exit code and the
// diagnostic that names the problem, never by a signal or an allocation
// failure. The limits are bounds on a run, not timings.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define TAVRIL_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIL_UNDER_SANITIZER 1
#endif

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space for
// their shadow: under them no address-space limit is set (their own checks
// still run), the compile is given the budget that the limit gives it by
// default (half of it), and the CPU bound allows for their slowdown.
#ifdef TAVRIL_UNDER_SANITIZER
constexpr rlim_t kAddressSpace = RLIM_INFINITY;
constexpr rlim_t kCpuSeconds = 120;
const std::vector<std::string> kBudget = {"--max-memory", "512M"};
#else
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
constexpr rlim_t kCpuSeconds = 20;
const std::vector<std::string> kBudget = {};
#endif

struct LimitedRun {
    bool exited = false;
    int status = -1;  // the exit code, or the signal
    std::string out, err;
};

// The command under the limits, its output in files of the scratch
// directory (the current one).
LimitedRun run_limited(const std::vector<std::string> &args) {
    std::vector<std::string> argv_s = {TAVRIL_CLI};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit as{kAddressSpace, kAddressSpace};
        const rlimit cpu{kCpuSeconds, kCpuSeconds};
        const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (setrlimit(RLIMIT_AS, &as) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 || out < 0 ||
            err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    LimitedRun r;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    r.out = slurp("run.out");
    r.err = slurp("run.err");
    return r;
}

std::string repeat(const std::string &piece, size_t times, const std::string &between = "") {
    std::string out;
    for (size_t k = 0; k < times; ++k) out.append(k ? between : "").append(piece);
    return out;
}

std::string numbered_names(const std::string &prefix, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k)
        out.append(k ? ", \"" : "\"").append(prefix).append(std::to_string(k)).append("\"");
    return out;
}

const std::string kHead = "policy_id = 1\ntypes = [\"t\"]\n";

// ---- The reproducers

std::string group_chain(size_t length, bool cycle) {
    std::string text = kHead + "[groups]\n";
    for (size_t k = 0; k < length; ++k) {
        const std::string next =
            k + 1 < length ? std::string("g").append(std::to_string(k + 1)) : (cycle ? "g0" : "t");
        text.append("g").append(std::to_string(k)).append(" = [\"").append(next).append("\"]\n");
    }
    return text;
}

std::string dotted_key() { return kHead + repeat("a", 40000, ".") + " = 1\n"; }

std::string nested_arrays() {
    return kHead + "x = " + repeat("[", 100000) + repeat("]", 100000) + "\n";
}

// 1 KB: a group of 4 million ids, every one given a 1,000-byte name.
std::string long_name_over_group() {
    return kHead + "[groups]\ng = [\"0..3999999\"]\n[derive.g]\n" + std::string(1000, 'n') +
           " = \"t\"\n";
}

// 10,000 senders of a class of 5,000 permissions, one of them granted:
// every record holds a rule for each permission.
std::string records_of_many_permissions() {
    return kHead + "[groups]\ng = [\"0..9999\"]\n[class.c]\nid = 1\npermissions = [" +
           numbered_names("p", 5000) +
           "]\n[[class.c.allow]]\nsenders = \"g\"\npermissions = \"p0\"\nobjects = \"t\"\n";
}

// 300 groups of pseudo-random members and 20,000 allows from group to group.
std::string group_over_group() {
    uint64_t state = 16;
    const auto next = [&state](uint64_t bound) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return (state >> 33) % bound;
    };
    std::string text = "policy_id = 1\ntypes = [" + numbered_names("t", 20000) + "]\n[groups]\n";
    for (int g = 0; g < 300; ++g) {
        text.append("g").append(std::to_string(g)).append(" = [");
        for (int m = 0; m < 150; ++m)
            text.append(m ? ", " : "").append(std::to_string(next(20000)));
        text.append("]\n");
    }
    text += "[class.c]\nid = 1\npermissions = [" + numbered_names("p", 8) + "]\n";
    for (int a = 0; a < 20000; ++a)
        text.append("[[class.c.allow]]\nsenders = \"g")
            .append(std::to_string(next(300)))
            .append("\"\npermissions = [\"p")
            .append(std::to_string(next(8)))
            .append("\", \"p")
            .append(std::to_string(next(8)))
            .append("\"]\nobjects = \"g")
            .append(std::to_string(next(300)))
            .append("\"\n");
    return text;
}

// 20,000 unknown members against 20,000 types, all on one line.
std::string unknown_names() {
    return "policy_id = 1\ntypes = [" + numbered_names("type_", 20000) + "]\n[groups]\ng = [" +
           numbered_names("typo_", 20000) + "]\n";
}

// 20,000 errors on one line of 150 KB.
std::string errors_on_one_line() {
    return "policy_id = 1\ntypes = [\"a\", \"b\"]\n[groups]\ng = [" +
           repeat("\"1..0\"", 20000, ", ") + "]\n";
}

std::string bound_past_32_bits() { return kHead + "[groups]\ng = [\"0..4294967296\"]\n"; }

std::string as_text(const policy::Bytes &b) { return std::string(b.begin(), b.end()); }

std::string shared_type_name() {
    return as_text(file_of(TAVRIL_BLOB_TMAP, type_map(kRecords, {std::string(kLongName, 'n')},
                                                      [](uint32_t) { return 0; })));
}

std::string shared_member_run() {
    return as_text(file_of(policy::kGroupsTag,
                           groups_blob(kRecords, kRecords, kRecords, [](uint32_t) { return 0; })));
}

// ---- The commands, and what each reports

// Every command that reads a policy file or a source; FILE is the input.
struct Command {
    const char *name;
    std::vector<std::string> args;
};

const Command kCommands[] = {
    {"compile", {"compile", "FILE", "-o", "out.bin"}},
    {"verify", {"verify", "FILE"}},
    {"show", {"show", "FILE"}},
    {"decompile", {"decompile", "FILE"}},
    {"check", {"check", "FILE", "c", "p0", "--sender", "0", "--object", "0"}},
    {"who", {"who", "FILE", "c", "p0", "--object", "0"}},
    {"can", {"can", "FILE", "--sender", "0"}},
    {"derive", {"derive", "FILE", "run", "--as", "0"}},
    {"type", {"type", "FILE", "0"}},
    {"reach", {"reach", "FILE", "--from", "0"}},
    {"graph", {"graph", "FILE"}},
    {"diff", {"diff", "FILE", "FILE"}},
};

// A source with errors: compile exits 1, every other command 2 (it cannot
// read its input), and both say why.
struct Expected {
    const char *said;  // on stdout or stderr
    int compile = 1;
    int others = 2;
};

struct Hostile {
    const char *name;
    std::function<std::string()> input;
    Expected expected;
    // Commands whose outcome differs from `others`, by name.
    std::vector<std::pair<std::string, Expected>> except = {};
};

const Hostile kHostile[] = {
    // A chain this deep is a policy like any other: it compiles, and every
    // command answers (check and who cannot, with no class "c"; can finds
    // nothing held, derive no derived name "run").
    {"GroupChain8000",
     [] { return group_chain(8000, false); },
     {"", 0, 0},
     {{"check", {"the policy has no class 'c'", 0, 2}},
      {"who", {"the policy has no class 'c'", 0, 2}},
      {"derive", {"", 0, 1}},
      {"can", {"", 0, 1}}}},
    {"GroupCycle10000",
     [] { return group_chain(10000, true); },
     {"group 'g0' contains itself (g0 -> g1 -> g2 -> g3 -> ... (9992 more) -> g9996"}},
    {"DottedKey40000", dotted_key, {"a dotted key of more than 64 segments"}},
    {"NestedArrays100000", nested_arrays, {"arrays and inline tables nested more than 64 deep"}},
    {"LongDerivedNameOverFourMillionIds",
     long_name_over_group,
     {"derived name of 1000 bytes given to 4000000 types needs"}},
    {"RecordsOfFiveThousandPermissions",
     records_of_many_permissions,
     {"class 'c' needs more than"}},
    {"GroupOverGroupAllows", group_over_group, {"class 'c' needs more than"}},
    // Every error is counted; the first ones are shown, with a suggestion.
    {"UnknownNames20000",
     unknown_names,
     {"unknown type or group 'typo_0' (did you mean 'type_0'?)"},
     {{"compile", {"and 19,980 more errors were found", 1, 2}}}},
    {"ErrorsOnOneLongLine", errors_on_one_line, {"reversed range '1..0'"}},
    {"BoundPast32Bits",
     bound_past_32_bits,
     {"range bound '4294967296' is above 4294967295, the highest type id"}},
    // Cut short within the magic: a policy file, truncated (compile reads
    // it as a source that holds no TOML it can take).
    {"TruncatedMagic",
     [] { return std::string("TAV"); },
     {"a truncated policy file", 1, 2},
     {{"compile", {"", 1, 2}}, {"verify", {"fewer than the 12-byte header", 1, 1}}}},
    // The reader's reproducers: files whose records share one long name or
    // one run of members. verify refuses them; show leaves the blob out,
    // says so and fails; the rest answer or refuse from what the library
    // loads.
    {"SharedTypeName",
     shared_type_name,
     {"", 1, 0},
     {{"compile", {"", 1, 2}},
      {"verify", {"the records spell out ", 1, 1}},
      {"decompile", {"", 1, 1}},
      {"show", {"is not shown", 1, 1}},
      {"check", {"the policy has no class 'c'", 1, 2}},
      {"who", {"the policy has no class 'c'", 1, 2}},
      {"can", {"", 1, 1}},
      {"derive", {"", 1, 1}}}},
    {"SharedMemberRun",
     shared_member_run,
     {"", 1, 0},
     {{"compile", {"", 1, 2}},
      {"verify", {"the records spell out ", 1, 1}},
      {"decompile", {"", 1, 1}},
      {"show", {"is not shown", 1, 1}},
      {"check", {"the policy has no class 'c'", 1, 2}},
      {"who", {"the policy has no class 'c'", 1, 2}},
      {"can", {"", 1, 1}},
      {"derive", {"", 1, 1}},
      {"type", {"", 1, 1}}}},
};

struct Case {
    const Hostile *input;
    const Command *command;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.input->name << " " << c.command->name; }

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (const Hostile &h : kHostile)
        for (const Command &c : kCommands) cases.push_back({&h, &c});
    return cases;
}

class HostileInput : public ::testing::TestWithParam<Case> {
protected:
    ScratchDir dir_;
};

TEST_P(HostileInput, EndsWithItsDiagnosticWithinTheLimits) {
    const Hostile &h = *GetParam().input;
    const Command &command = *GetParam().command;
    const std::string text = h.input();
    const std::string path = dir_.write("input", policy::Bytes(text.begin(), text.end()));
    const Expected *expected = &h.expected;
    for (const auto &[name, e] : h.except)
        if (name == command.name) expected = &e;
    const int status =
        std::string(command.name) == "compile" ? expected->compile : expected->others;

    std::vector<std::string> args;
    for (const std::string &a : command.args) args.push_back(a == "FILE" ? path : a);
    args.insert(args.begin() + 1, kBudget.begin(), kBudget.end());
    const LimitedRun r = run_limited(args);
    ASSERT_TRUE(r.exited) << "killed by signal " << r.status << "\n" << r.err.substr(0, 2000);
    EXPECT_EQ(r.status, status) << r.err.substr(0, 2000);
    // An allocation that failed is reported as an exception: never expected.
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_NE((r.out + r.err).find(expected->said), std::string::npos) << r.err.substr(0, 2000);
    // What cannot be read is explained on stderr.
    if (r.status == 2) {
        EXPECT_FALSE(r.err.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInput, ::testing::ValuesIn(all_cases()), [](const auto &row) {
    return std::string(row.param.input->name) + "_" + row.param.command->name;
});

}  // namespace
