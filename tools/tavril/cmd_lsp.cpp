// cmd_lsp.cpp: `tavril lsp`, the language server on standard input and
// output (lsp/server.h does the work).
#include <atomic>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "input.h"
#include "jsonrpc.h"
#include "server.h"

namespace tavril::tool {

namespace {

// Runs a blocking loop that reads one framed message from stdin, gives its body to lsp::Server,
// and sends what the server emits to stdout as frames through the callback. Input that ends or
// cannot be framed stops the loop with an error code, and otherwise the server decides when to
// finish.
int run_lsp() {
    std::atomic<bool> write_failed{false};  // set by the worker thread too
    lsp::Server server([&](const lsp::json &msg) {
        // The replace handler turns invalid UTF-8 into U+FFFD; with the default handler, dump
        // would throw on it.
        const std::string body = msg.dump(-1, ' ', false, lsp::json::error_handler_t::replace);
        if (!lsp::write_frame(stdout, body)) write_failed = true;
    }, {.compile = source_options()});
    for (;;) {
        const lsp::Frame frame = lsp::read_frame(stdin);
        if (frame.status == lsp::ReadStatus::end) {
            std::cerr << "tavril lsp: the input ended without exit\n";
            return kExitNo;
        }
        if (frame.status == lsp::ReadStatus::malformed) {
            std::cerr << "tavril lsp: a message without a valid Content-Length header\n";
            return kExitError;
        }
        server.handle(frame.body);
        // Tested before write_failed, so a session that has finished reports the server's own code
        // even if a write failed.
        if (const auto code = server.exit_code()) return *code;
        if (write_failed) {
            std::cerr << "tavril lsp: cannot write to standard output\n";
            return kExitError;
        }
    }
}

}  // namespace

void add_lsp(CLI::App &app) {
    CLI::App *cmd = app.add_subcommand(
        "lsp",
        "Runs the language server on standard input and output (docs/editors.md): the "
        "compiler's diagnostics as you type, hover, definitions, references, rename, "
        "suggested names and keys, symbols and fixes; --werror and -Wno-ID apply to its diagnostics as to "
        "compile. Exit code 0 after shutdown and exit, 1 when exit "
        "comes without shutdown or the input ends.");
    cmd->callback([] {
        const int code = run_lsp();
        if (code != kExitOk) exit_with(code);
    });
}

}  // namespace tavril::tool
