// run_tool.cpp: see run_tool.h.
#include "run_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char **environ;

namespace tavril::test {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// Both public runners end here; an empty stdout_path selects run.out, which is read back
// afterwards. The call blocks until the child has ended, so the files are complete when they are
// read.
ToolRun spawn(const std::string &program, const std::vector<std::string> &args,
              const std::string &stdout_path) {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of argv_s, so argv_s must not change from here until
    // posix_spawn has returned.
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, "run.out", O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    else
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ToolRun r;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports failure by its return value. No child exists then to wait for, and the
    // caller sees status -1 with both texts empty.
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A program that exits with 3 gives 3; one killed by signal 11 gives 128 + 11 = 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_path.empty()) r.out = slurp("run.out");
    r.err = slurp("run.err");
    return r;
}

}  // namespace

ToolRun run_tool(const std::string &program, const std::vector<std::string> &args) {
    return spawn(program, args, "");
}

ToolRun run_tool_to(const std::string &stdout_path, const std::string &program,
                    const std::vector<std::string> &args) {
    return spawn(program, args, stdout_path);
}

}  // namespace tavril::test
