// cmd_compile.cpp: `tavril compile SRC... -o FILE`.
#include <unistd.h>

#include <iostream>
#include <memory>

#include "commands.h"
#include "input.h"
#include "policy/file_io.h"
#include "policy/text.h"

namespace tavril::tool {

namespace {

struct CompileArgs {
    std::vector<std::string> sources;
    std::string output;
    bool strip = false;
};

// -o naming a source would replace it with bytes.
void refuse_input_as_output(const CompileArgs &args) {
    if (args.output == "-") return;
    for (const std::string &source : args.sources)
        if (policy::same_file(source, args.output)) {
            std::cerr << "tavril: -o " << policy::display_name(args.output) << " names the input "
                      << policy::display_name(source) << "; it is left as it is\n";
            exit_with(kExitError);
        }
}

void run_compile(const CompileArgs &args) {
    refuse_input_as_output(args);
    std::vector<policy::SourceFile> sources;
    for (const std::string &path : args.sources) sources.push_back({path, read_source_input(path)});
    // The file is laid out from the canonical model alone: the model goes
    // into it as it is made, so that the two are never held whole together.
    policy::CompileResult &result = kept(compile_and_report(std::move(sources), false, !args.strip));
    if (!result.canonical) exit_with(kExitNo);
    try {
        // Standard output is written as it is, so its bytes are made first;
        // a file named by -o is written as it is laid out.
        if (args.output == "-")
            policy::write_all(STDOUT_FILENO, compiled_file(result, args.strip), "standard output");
        else
            write_compiled_file(result, args.strip, args.output);
    } catch (const std::exception &e) {
        std::cerr << "tavril: " << e.what() << "\n";
        exit_with(kExitError);
    }
}

}  // namespace

void add_compile(CLI::App &app) {
    auto args = std::make_shared<CompileArgs>();
    CLI::App *cmd = app.add_subcommand(
        "compile",
        "Compile policy source files (merged, in any order) into one policy file.\n"
        "Exit codes: 0 compiled; 1 the sources have errors (each reported on stderr "
        "with its place); 2 usage error or unreadable input.");
    cmd->add_option("sources", args->sources, "policy source files (TOML)")
        ->required()
        ->check(CLI::ExistingFile);
    cmd->add_option(
           "-o,--output", args->output,
           "policy file to write ('-': standard output); a regular file is written whole or not "
           "at all, a device or FIFO in place; never one of the sources")
        ->required();
    cmd->add_flag("--strip", args->strip,
                  "leave out the source map (where each allow was written), which the library "
                  "never reads; the file then answers every lookup as before, but the tools "
                  "cannot cite the source's rules from it");
    cmd->callback([args] { run_compile(*args); });
}

}  // namespace tavril::tool
