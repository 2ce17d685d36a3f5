// Where the command's output goes: each kind of -o target ends as documented
// (regular files replaced whole, devices and FIFOs written in place, symlinks
// followed, inputs refused), every command that fails to write its standard
// output says so with exit code 2, names from a hostile policy reach the
// terminal escaped, and inputs that are not regular files are read only as
// far as they can still be a policy.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "policy/writer.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::slurp;
using tavril::test::ToolRun;

const std::string kExample = TAVRIL_EXAMPLES "/spool.toml";
const std::string kOtherSource = "policy_id = 3\ntypes = [\"a\", \"b\"]\n";

ToolRun tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void put(const std::string &path, const std::string &text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// ---- -o targets

struct Target {
    std::string label;
    // Makes the target in dir (the cwd) and returns the -o argument; "" skips.
    std::function<std::string()> make;
    int status;
    std::string err_has;  // a piece of stderr ("" for a success)
    // Checks what is at the target afterwards; compiled is the policy file.
    std::function<void(const std::string &compiled)> check;
};

void PrintTo(const Target &t, std::ostream *os) { *os << t.label; }

class OutputTarget : public ::testing::TestWithParam<Target> {
protected:
    tavril::test::ScratchDir dir_;
};

// A FIFO is written in place: the reader gets the file, the FIFO stays.
TEST(OutputFifo, IsWrittenInPlaceAndStaysAFifo) {
    const tavril::test::ScratchDir dir;
    ASSERT_EQ(tavril_run({"compile", kExample, "-o", "want.bin"}).status, 0);
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    std::string got;
    std::thread reader([&] {
        const int fd = ::open("pipe", O_RDONLY);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    });
    const ToolRun r = tavril_run({"compile", kExample, "-o", "pipe"});
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(stat_of("pipe").st_mode));
    EXPECT_EQ(got, slurp("want.bin"));
    EXPECT_TRUE(tavril::test::temp_files_left(dir.path()).empty());
}

TEST_P(OutputTarget, EndsAsDocumented) {
    const Target &t = GetParam();
    ASSERT_EQ(tavril_run({"compile", kExample, "-o", "want.bin"}).status, 0);
    const std::string target = t.make();
    if (target.empty()) GTEST_SKIP() << "needs root";
    const ToolRun r = tavril_run({"compile", kExample, "-o", target});
    EXPECT_EQ(r.status, t.status) << r.err;
    if (t.err_has.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(t.err_has), std::string::npos) << r.err;
    t.check(slurp("want.bin"));
    EXPECT_TRUE(tavril::test::temp_files_left(dir_.path()).empty());
}

const std::string kLongName = std::string(252, 'n');

const Target kTargets[] = {
    {"new_file", [] { return std::string("out.bin"); }, 0, "",
     [](const std::string &want) { EXPECT_EQ(slurp("out.bin"), want); }},
    {"file_0600_keeps_its_mode",
     [] {
         put("out.bin", "old");
         ::chmod("out.bin", 0600);
         return std::string("out.bin");
     },
     0, "",
     [](const std::string &want) {
         EXPECT_EQ(slurp("out.bin"), want);
         EXPECT_EQ(stat_of("out.bin").st_mode & 07777, 0600u);
     }},
    {"symlink_is_followed_and_kept",
     [] {
         put("real.bin", "old");
         ::symlink("real.bin", "link.bin");
         return std::string("link.bin");
     },
     0, "",
     [](const std::string &want) {
         EXPECT_TRUE(S_ISLNK(stat_of("link.bin").st_mode));
         EXPECT_EQ(slurp("real.bin"), want);
     }},
    {"dangling_symlink_makes_its_target",
     [] {
         ::mkdir("sub", 0755);
         ::symlink("sub/made.bin", "link.bin");
         return std::string("link.bin");
     },
     0, "",
     [](const std::string &want) {
         EXPECT_TRUE(S_ISLNK(stat_of("link.bin").st_mode));
         EXPECT_EQ(slurp("sub/made.bin"), want);
     }},
    {"hard_link_is_broken",
     [] {
         put("out.bin", "old");
         ::link("out.bin", "other.bin");
         return std::string("out.bin");
     },
     0, "",
     [](const std::string &want) {
         EXPECT_EQ(slurp("out.bin"), want);
         EXPECT_EQ(slurp("other.bin"), "old");
     }},
    {"dev_stdout_reaches_the_command_s_stdout", [] { return std::string("/dev/stdout"); }, 0, "",
     [](const std::string &want) { EXPECT_EQ(slurp("run.out"), want); }},
    {"name_of_252_bytes", [] { return kLongName; }, 0, "",
     [](const std::string &want) { EXPECT_EQ(slurp(kLongName), want); }},
    {"the_input_is_refused", [] { return kExample; }, 2, "names the input",
     [](const std::string &) {
         EXPECT_NE(slurp(kExample).find("[class.spool]"), std::string::npos);
     }},
    {"the_input_through_a_symlink_is_refused",
     [] {
         ::symlink(kExample.c_str(), "src.toml");
         return std::string("src.toml");
     },
     2, "names the input",
     [](const std::string &) {
         EXPECT_TRUE(S_ISLNK(stat_of("src.toml").st_mode));
         EXPECT_NE(slurp(kExample).find("[class.spool]"), std::string::npos);
     }},
    {"trailing_slash_is_a_directory", [] { return std::string("out.bin/"); }, 2, "Is a directory",
     [](const std::string &) {
         struct stat st {};
         EXPECT_NE(::lstat("out.bin", &st), 0);
     }},
    {"a_directory_is_refused",
     [] {
         ::mkdir("outdir", 0755);
         return std::string("outdir");
     },
     2, "Is a directory",
     [](const std::string &) { EXPECT_TRUE(S_ISDIR(stat_of("outdir").st_mode)); }},
    {"device_node_is_written_in_place",
     // A device of our own in the scratch directory: the same null device as
     // the system's, never the system's node itself.
     [] {
         if (::geteuid() != 0) return std::string();
         EXPECT_EQ(::mknod("null", S_IFCHR | 0666, makedev(1, 3)), 0);
         return std::string("null");
     },
     0, "",
     [](const std::string &) {
         const struct stat st = stat_of("null");
         EXPECT_TRUE(S_ISCHR(st.st_mode));
         EXPECT_EQ(st.st_rdev, makedev(1, 3));
     }},
};

INSTANTIATE_TEST_SUITE_P(Targets, OutputTarget, ::testing::ValuesIn(kTargets),
                         [](const auto &row) { return row.param.label; });

// ---- Standard output that cannot be written

struct Command {
    std::string label;
    std::vector<std::string> args;  // "P" is the compiled example, "S" its source
};

void PrintTo(const Command &c, std::ostream *os) { *os << c.label; }

class FullStdout : public ::testing::TestWithParam<Command> {
protected:
    tavril::test::ScratchDir dir_;
};

// /dev/full is only ever opened for writing as the command's stdout: no
// command is given its path, so nothing could replace it.
TEST_P(FullStdout, ExitsTwoNamingTheError) {
    ASSERT_EQ(tavril_run({"compile", kExample, "-o", "p.bin"}).status, 0);
    put("other.toml", kOtherSource);
    put("bad.bin", "TAVR");
    std::vector<std::string> args = GetParam().args;
    for (std::string &a : args) {
        if (a == "P") a = "p.bin";
        if (a == "S") a = kExample;
    }
    const ToolRun r = tavril::test::run_tool_to("/dev/full", TAVRIL_CLI, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

const Command kCommands[] = {
    {"compile_to_stdout", {"compile", "S", "-o", "-"}},
    {"decompile", {"decompile", "P"}},
    {"show", {"show", "P"}},
    {"show_json", {"show", "--json", "P"}},
    {"verify_with_problems", {"verify", "bad.bin"}},
    {"check", {"check", "P", "spool", "submit", "--sender", "user", "--object", "queue_public"}},
    {"check_refused",
     {"check", "P", "spool", "purge", "--sender", "user", "--object", "queue_public"}},
    {"who", {"who", "P", "spool", "submit", "--object", "queue_public"}},
    {"can", {"can", "P", "--sender", "admin"}},
    {"derive", {"derive", "P", "--as", "init", "child"}},
    {"type", {"type", "P", "spoold"}},
    {"reach", {"reach", "P", "--from", "shell"}},
    {"graph", {"graph", "P"}},
    {"graph_json", {"graph", "--json", "P"}},
    {"diff", {"diff", "P", "other.toml"}},
    {"help", {"--help"}},
    {"completion_words", {"completion-words"}},
    {"completion_names", {"completion-names", "P", "--types"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, FullStdout, ::testing::ValuesIn(kCommands),
                         [](const auto &row) { return row.param.label; });

// ---- Names that would steer a terminal

bool has_control(const std::string &text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) return true;
    }
    return false;
}

// A policy file whose type, class, permission and derived names each hold an
// escape sequence (set the title, clear the screen).
policy::Policy hostile_policy() {
    policy::Policy p = tavril::test::sample_policy();
    p.types[2] = "ser\x1b]0;owned\x07ver";
    p.types[4] = "file\x1b[2J_t";
    for (auto &[source, names] : p.derived)
        for (policy::DerivedName &d : names) d.name += "\x1b[H";
    p.classes[0].name = "fi\x1b[31mle";
    p.classes[0].permissions[0].name =
        "re\x1b"
        "ad";
    return p;
}

TEST(HostileNames, ReachTheTerminalEscaped) {
    const tavril::test::ScratchDir dir;
    const std::string file = dir.write("h.bin", policy::write_policy(hostile_policy()));
    const std::string plain =
        dir.write("s.bin", policy::write_policy(tavril::test::sample_policy()));
    const std::string cls = "fi\x1b[31mle", perm =
                                                "re\x1b"
                                                "ad";
    const std::vector<std::vector<std::string>> runs = {
        {"type", file, "2"},
        {"who", file, cls, perm, "--object", "4"},
        {"can", file, "--sender", "2"},
        {"reach", file, "--from", "1"},
        {"derive", file, "--as", "1", "run\x1b[H"},
        {"check", file, cls, perm, "--sender", "2", "--object", "4"},
        {"diff", plain, file},
        {"graph", file},
        {"show", file},
    };
    for (const std::vector<std::string> &args : runs) {
        const ToolRun r = tavril_run(args);
        EXPECT_LE(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_FALSE(r.out.empty()) << args[0];
        EXPECT_FALSE(has_control(r.out)) << args[0] << ": " << r.out;
        EXPECT_NE(r.out.find("\\x1b"), std::string::npos) << args[0] << ": " << r.out;
    }
}

// ---- Inputs that are not regular files

// Fed through a FIFO, a bounded amount, so that a reader that does not stop
// still ends (with the wrong message) instead of filling memory as
// /dev/zero would.
ToolRun run_on_fifo(const std::vector<std::string> &args, const std::string &fed) {
    ::signal(SIGPIPE, SIG_IGN);  // the command may stop reading early
    EXPECT_EQ(::mkfifo("in.fifo", 0644), 0);
    std::thread writer([&] {
        const int fd = ::open("in.fifo", O_WRONLY);
        for (size_t done = 0; fd >= 0 && done < fed.size();) {
            const ssize_t n = ::write(fd, fed.data() + done, fed.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (fd >= 0) ::close(fd);
    });
    const ToolRun r = tavril_run(args);
    writer.join();
    ::unlink("in.fifo");
    return r;
}

TEST(StreamInputs, StopAtTheFirstByteThatRulesThemOut) {
    const tavril::test::ScratchDir dir;
    ASSERT_EQ(tavril_run({"compile", kExample, "-o", "p.bin"}).status, 0);
    const struct {
        std::string label, fed;
        int status;
        std::string err_has;
    } cases[] = {
        {"zeros", std::string(8 << 20, '\0'), 2,
         "in.fifo: neither a policy file (no magic \"TAVR\") nor a policy source (a NUL byte "
         "at offset 0)"},
        {"text_then_zeros", "types = []\n" + std::string(8 << 20, '\0'), 2,
         "a NUL byte at offset 11)"},
        {"a_policy_file", slurp("p.bin"), 0, ""},
        {"a_source", slurp(kExample), 0, ""},
    };
    for (const auto &c : cases)
        for (const char *command : {"show", "verify", "decompile"}) {
            const ToolRun r = run_on_fifo({command, "in.fifo"}, c.fed);
            EXPECT_EQ(r.status, c.status) << c.label << " " << command << ": " << r.err;
            if (!c.err_has.empty()) {
                EXPECT_NE(r.err.find(c.err_has), std::string::npos)
                    << c.label << " " << command << ": " << r.err;
            }
        }
}

// compile reads its sources as text, straight into place for a regular file
// and through the same stream rules for anything else.
TEST(StreamInputs, CompileTakesASourceThroughAFifoAsFromAFile) {
    const tavril::test::ScratchDir dir;
    ASSERT_EQ(tavril_run({"compile", "--strip", kExample, "-o", "file.bin"}).status, 0);
    const ToolRun fed =
        run_on_fifo({"compile", "--strip", "in.fifo", "-o", "fifo.bin"}, slurp(kExample));
    ASSERT_EQ(fed.status, 0) << fed.err;
    EXPECT_EQ(slurp("fifo.bin"), slurp("file.bin"));
    const ToolRun zeros = run_on_fifo({"compile", "in.fifo", "-o", "zeros.bin"},
                                      "types = []\n" + std::string(8 << 20, '\0'));
    EXPECT_EQ(zeros.status, 2) << zeros.err;
    EXPECT_NE(zeros.err.find("in.fifo: neither a policy file (no magic \"TAVR\") nor a policy "
                             "source (a NUL byte at offset 11)"),
              std::string::npos)
        << zeros.err;
}

TEST(StreamInputs, BeginningsOfTheMagicAreTruncatedPolicyFiles) {
    const tavril::test::ScratchDir dir;
    for (const std::string text : {"T", "TA", "TAV", "TAVR"}) {
        put("short.bin", text);
        const ToolRun r = tavril_run({"show", "short.bin"});
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_NE(r.err.find("short.bin: a truncated policy file"), std::string::npos)
            << text << ": " << r.err;
    }
}

}  // namespace
