// main.cpp: the `tavril` command. Wires the subcommands together and maps
// what goes wrong to exit codes; the subcommands do the work.
#include <cstdio>
#include <exception>
#include <iostream>

#include "commands.h"
#include "input.h"
#include "output.h"

#ifndef TAVRIL_VERSION
#define TAVRIL_VERSION "unknown"
#endif

namespace {

int run(int argc, char **argv) {
    CLI::App app{
        "Compiles, reads and questions policy files.\n"
        "Exit codes: 0 success, granted, same or clean; 1 problems found, refused or "
        "different; 2 usage error or unreadable input.",
        "tavril"};
    app.set_version_flag("--version", "tavril " TAVRIL_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);

    // One line per subcommand.
    tavril::tool::add_compile(app);
    tavril::tool::add_decompile(app);
    tavril::tool::add_expand(app);
    tavril::tool::add_verify(app);
    tavril::tool::add_show(app);
    tavril::tool::add_check(app);
    tavril::tool::add_who(app);
    tavril::tool::add_can(app);
    tavril::tool::add_derive(app);
    tavril::tool::add_reach(app);
    tavril::tool::add_graph(app);
    tavril::tool::add_diff(app);
    tavril::tool::add_test(app);
    tavril::tool::add_lsp(app);
    tavril::tool::add_trace(app);
    tavril::tool::add_complete(app);
    // Every subcommand reads sources, so each takes the options on warnings;
    // the hidden ones the shell completion calls report no diagnostic.
    for (CLI::App *command : app.get_subcommands({}))
        if (!command->get_group().empty()) tavril::tool::add_source_options(*command);

    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError &e) {
        return e.get_exit_code();
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : tavril::tool::kExitError;
    } catch (const std::exception &e) {
        std::cout.flush();
        std::cerr << "tavril: " << e.what() << "\n";
        return tavril::tool::kExitError;
    }
    return tavril::tool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    tavril::tool::install_checked_output();
    // Whatever the command's verdict, output that was lost makes it exit 2.
    return tavril::tool::finish_output(run(argc, argv));
}
