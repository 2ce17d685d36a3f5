// commands.h: the subcommands of `tavril`. Each add_* registers one
// subcommand with its options and help on app; main.cpp calls them all.
//
// Conventions: data on stdout, diagnostics on stderr. A command that ends
// with anything but exit code 0 calls exit_with, which throws CLI11's
// RuntimeError; usage errors are CLI11's and end with 2.
#pragma once

#include <CLI/CLI.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavril::tool {

// 0 success, granted, same or clean; 1 problems found, refused or
// different; 2 usage error or unreadable input.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNo = 1;
inline constexpr int kExitError = 2;

// Ends the running command with the given exit code.
[[noreturn]] inline void exit_with(int code) { throw CLI::RuntimeError(code); }

// Keeps what a command built or loaded alive until the process exits, and
// gives it back. A model of a large policy is millions of small blocks, and
// freeing them one by one took a tenth of a compile and a fifth of a
// decompile; the command is done with them when it ends, and so is the
// process, whose exit returns the memory at once. (Kept reachable from a
// static pointer to a list that no exit handler destroys, so a leak checker,
// which looks after the exit handlers, does not report it.)
template <typename T>
std::decay_t<T> &kept(T &&value) {
    static auto *const s_kept = new std::vector<const void *>;
    auto *held = new std::decay_t<T>(std::forward<T>(value));
    s_kept->push_back(held);
    return *held;
}

void add_compile(CLI::App &app);
void add_decompile(CLI::App &app);
void add_expand(CLI::App &app);
void add_verify(CLI::App &app);
void add_show(CLI::App &app);
void add_check(CLI::App &app);
void add_who(CLI::App &app);
void add_can(CLI::App &app);
void add_derive(CLI::App &app);  // derive and type
void add_reach(CLI::App &app);
void add_graph(CLI::App &app);
void add_diff(CLI::App &app);
void add_test(CLI::App &app);
void add_lsp(CLI::App &app);
void add_trace(CLI::App &app);
void add_suggest(CLI::App &app);
void add_complete(CLI::App &app);  // hidden: completion-words and completion-names

}  // namespace tavril::tool
