// cmd_decompile.cpp: `tavril decompile FILE`.
#include <iostream>
#include <memory>

#include "commands.h"
#include "input.h"
#include "policy/source.h"
#include "policy/verify.h"

namespace tavril::tool {

namespace {

void run_decompile(const std::string &path) {
    const LoadedPolicy loaded = load_input(path);
    // Only a clean file has one meaning to print; verify says what is wrong.
    std::vector<policy::Diagnostic> problems = policy::verify_policy(loaded.bytes);
    if (policy::has_errors(problems)) {
        std::erase_if(problems, [](const policy::Diagnostic &p) {
            return p.severity != policy::Severity::error;
        });
        report_problems(std::cerr, path, problems);
        std::cerr << "tavril: " << path << " is not a valid policy file; nothing decompiled\n";
        exit_with(kExitNo);
    }
    try {
        std::cout << policy::print_source(loaded.policy);
    } catch (const policy::PrintError &e) {
        std::cerr << "tavril: " << path << ": " << e.what() << "\n";
        exit_with(kExitNo);
    }
}

}  // namespace

void add_decompile(CLI::App &app) {
    auto path = std::make_shared<std::string>();
    CLI::App *cmd = app.add_subcommand(
        "decompile",
        "Print the policy source of a policy file that verify calls clean. Compiling it "
        "gives the same bytes for a file the compiler made, and the same answers for any "
        "other.\nExit codes: 0 printed; 1 the file is not clean, or holds names that are "
        "not UTF-8; 2 usage error or unreadable input.");
    cmd->add_option("file", *path, "policy file (or policy source)")->required();
    cmd->callback([path] { run_decompile(*path); });
}

}  // namespace tavril::tool
