// run_tool.h: runs a built program of the project, such as the tavril
// command, the way a user would, for tests that check its output and exit
// code.
#pragma once

#include <string>
#include <vector>

namespace tavril::test {

struct ToolRun {
    int status = -1;  // exit code; 128 + the signal for a program killed by one
    std::string out;
    std::string err;
};

// Runs program with args in the current directory; stdout and stderr go to
// files there (run.out, run.err), so that neither pipe can fill up and block.
ToolRun run_tool(const std::string &program, const std::vector<std::string> &args);

// The same with stdout going to stdout_path, an existing file or device
// opened for writing only (never created or truncated, so /dev/full is safe);
// out is then empty.
ToolRun run_tool_to(const std::string &stdout_path, const std::string &program,
                    const std::vector<std::string> &args);

// The whole file at path ("" when it cannot be read).
std::string slurp(const std::string &path);

}  // namespace tavril::test
