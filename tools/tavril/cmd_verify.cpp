// cmd_verify.cpp: `tavril verify FILE`.
#include <algorithm>
#include <iostream>
#include <memory>

#include "commands.h"
#include "input.h"
#include "policy/verify.h"

namespace tavril::tool {

namespace {

// A policy file is judged as its bytes stand, however broken; only text that
// is not one (no NUL byte, not starting with the magic) is compiled first.
// An empty file is an empty policy file, which has no header.
bool looks_like_source(const policy::Bytes &bytes) {
    if (bytes.empty() || is_policy_file(bytes)) return false;
    return std::find(bytes.begin(), bytes.end(), 0) == bytes.end();
}

void run_verify(const std::vector<std::string> &paths) {
    const std::string &path = paths.front();
    policy::Bytes bytes;
    if (paths.size() > 1) {
        bytes = load_inputs(paths).bytes;  // sources compiled together
    } else {
        bytes = read_input(path);
        if (looks_like_source(bytes)) bytes = compile_input(path, bytes);
    }
    const std::vector<policy::Diagnostic> problems = policy::verify_policy(bytes);
    report_problems(std::cout, path, problems);
    const size_t errors = std::count_if(problems.begin(), problems.end(), [](const auto &p) {
        return p.severity == policy::Severity::error;
    });
    std::cout.flush();
    const std::string counted = policy::summary(errors, problems.size() - errors, "found");
    if (!counted.empty()) std::cerr << counted << "\n";
    if (errors > 0) exit_with(kExitNo);
}

}  // namespace

void add_verify(CLI::App &app) {
    auto path = std::make_shared<std::vector<std::string>>();
    CLI::App *cmd = app.add_subcommand(
        "verify",
        "Check every invariant of every blob of a policy file: what the library relies on "
        "(bounds, strings, ids, rule slots, ranges) and what the format requires beyond it "
        "(sorted arrays, each type once, unique names, a custom index that matches its "
        "classes). Each problem is one line on stdout, FILE: OFFSET: SEVERITY: BLOB, RECORD: "
        "MESSAGE, OFFSET the byte offset in the file. Errors break a lookup; warnings are what "
        "no lookup notices (unused strings and records, padding, names that are not UTF-8). "
        "Policy sources are compiled first (together) and their file verified.\n"
        "Exit codes: 0 no error; 1 errors found; 2 usage error or unreadable input.");
    add_policy_paths(*cmd, *path, {});
    cmd->callback([path] { run_verify(*path); });
}

}  // namespace tavril::tool
