// cmd_expand.cpp: `tavril expand SOURCES...`: the sources with every
// template instance written out.
#include <iostream>
#include <memory>

#include "commands.h"
#include "input.h"
#include "output.h"
#include "policy/source_expand.h"

namespace tavril::tool {

namespace {

void run_expand(const std::vector<std::string> &paths) {
    std::vector<policy::SourceFile> sources;
    for (const std::string &path : paths) {
        const policy::Bytes bytes = read_input(path);
        sources.push_back({path, std::string(bytes.begin(), bytes.end())});
    }
    // Only a policy that compiles has one expansion to show; the compile
    // reports what is wrong, inside templates with the instance chain.
    const policy::CompileResult result = compile_and_report(sources);
    if (!result.canonical) exit_with(kExitNo);
    const policy::Expansion e = policy::expand_files(std::move(sources), source_options());
    for (uint32_t f = 0; f < e.declarations.size(); ++f) {
        if (e.declarations.size() > 1)
            std::cout << (f ? "\n" : "") << "# ==== " << e.sources.path(f) << " ====\n";
        std::cout << policy::print_expanded(e.declarations[f], e.sources);
        stop_if_output_failed();
    }
}

}  // namespace

void add_expand(CLI::App &app) {
    auto paths = std::make_shared<std::vector<std::string>>();
    CLI::App *cmd = app.add_subcommand(
        "expand",
        "Print policy sources with every template instance written out, each name or table "
        "an instance made after a comment that names the instance (and the instances it is "
        "in). Compiling the output gives the same bytes. With several files, each file's "
        "expansion follows a '# ==== PATH ====' line.\nExit codes: 0 printed; 1 the sources "
        "have errors; 2 usage error or unreadable input.");
    cmd->add_option("sources", *paths, "policy source files (TOML)")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->callback([paths] { run_expand(*paths); });
}

}  // namespace tavril::tool
