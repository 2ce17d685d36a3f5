// cmd_decompile.cpp: `tavril decompile FILE`.
#include <iostream>
#include <memory>

#include "commands.h"
#include "input.h"
#include "source_text.h"
#include "policy/source.h"
#include "policy/verify.h"

namespace tavril::tool {

namespace {

// The source map's allows, as comments after the source: compiling the
// printed source gives the same policy, with places of its own.
void print_source_map(const LoadedPolicy &loaded) {
    if (!loaded.places || loaded.places->allows.empty()) return;
    std::cout << "\n# Source map: where the allows of this policy were written.\n";
    for (const policy::AllowPlace &a : loaded.places->allows)
        std::cout << "# " << allow_text(*loaded.places, a) << "\n";
}

void run_decompile(const std::vector<std::string> &paths) {
    const LoadedPolicy &loaded = kept(load_inputs(paths));
    const std::string &path = loaded.path;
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
        print_source_map(loaded);
    } catch (const policy::PrintError &e) {
        std::cerr << "tavril: " << path << ": " << e.what() << "\n";
        exit_with(kExitNo);
    }
}

}  // namespace

void add_decompile(CLI::App &app) {
    auto path = std::make_shared<std::vector<std::string>>();
    CLI::App *cmd = app.add_subcommand(
        "decompile",
        "Print the policy source of a policy file that verify calls clean, then its source "
        "map (where the allows were written) as comments. Compiling it gives the same bytes "
        "for a file the compiler made (but for the source map, which then names the printed "
        "lines), and the same answers for any other.\nExit codes: 0 printed; 1 the file is not clean, or holds names that are "
        "not UTF-8; 2 usage error or unreadable input.");
    add_policy_paths(*cmd, *path, {});
    cmd->callback([path] { run_decompile(*path); });
}

}  // namespace tavril::tool
