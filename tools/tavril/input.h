// input.h: the policy a reading command works on, from a policy file or from
// source.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "policy/model.h"
#include "policy/places.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/writer.h"

namespace tavril::tool {

struct LoadedPolicy {
    std::string path;                // the policy file, or the first source
    std::vector<std::string> paths;  // every path given
    policy::Bytes bytes;    // the policy file (compiled in memory from source)
    policy::Policy policy;  // the model of bytes; policy.groups holds the groups when known
    bool from_source = false;
    policy::FileLayout layout;                 // where each blob of bytes lies
    std::vector<policy::Diagnostic> problems;  // what the reader found wrong with bytes
    // Where the allows were written: from the sources compiled, or from the
    // policy file's source map; none for a file compiled with --strip (or
    // whose source map cannot be read: source_map_problems says why).
    std::optional<policy::Places> places;
    std::vector<policy::Diagnostic> source_map_problems;
};

// Reads path: a policy file (it starts with the magic "TAVR", or is cut
// short within it) or a policy
// source, compiled in memory. On failure (unreadable file, a source with
// errors, a policy file that cannot be made sense of) prints the reasons to
// stderr and ends the command with exit code 2.
LoadedPolicy load_input(const std::string &path);

// What a reading command takes, as compile does: one policy file, or one or
// more source files compiled together in memory (a policy file among
// several paths is a usage error, exit code 2). Failures as load_input.
LoadedPolicy load_inputs(const std::vector<std::string> &paths);

// The first step of load_inputs: path, paths, bytes, and for sources
// from_source and places; the file is not read (no model, layout or
// problems), for a command that reads it its own way.
LoadedPolicy load_input_bytes(const std::vector<std::string> &paths);

// Ends the command as load_inputs does for bytes that cannot be made sense
// of (their layout has no sound header): the reader's problems, then the
// reason, exit code 2.
[[noreturn]] void refuse_unreadable(const LoadedPolicy &loaded,
                                    const std::vector<policy::Diagnostic> &problems);

// Adds the command's positionals: "FILE..." (one policy file or the
// sources), then the command's own, all required; after parsing, the last
// arguments go to own and the rest stay in paths.
struct PositionalTarget {
    std::string name;      // as the help shows it: "CLASS"
    std::string *value;
};
void add_policy_paths(CLI::App &command, std::vector<std::string> &paths,
                      std::vector<PositionalTarget> own);

// The positionals a command's help and completion show after FILE: the
// names add_policy_paths was given (CLI11 holds only FILE).
const std::vector<std::string> *own_positionals(const CLI::App &command);

// The policy file of a compile: the canonical model's layout, with the
// source map of result.places unless strip. A source map the compile
// encoded (result.source_map) moves into the file.
policy::Bytes compiled_file(policy::CompileResult &result, bool strip);

// compiled_file's bytes written to path (policy::write_whole) as they are
// laid out. Throws std::runtime_error "cannot write PATH: REASON", and
// policy::WriteError for a model the layout refuses.
void write_compiled_file(policy::CompileResult &result, bool strip, const std::string &path);

// The bytes of a file; an unreadable one ends the command with exit code 2.
policy::Bytes read_input(const std::string &path);
// The same file as text, read straight into the string (a source to compile).
std::string read_source_input(const std::string &path);

// Whether bytes start with the policy file's magic "TAVR", or are 1 to 3
// bytes that begin it (a truncated policy file, not a source).
bool is_policy_file(const policy::Bytes &bytes);

// The policy file compiled from the source text read from path; a source with
// errors (reported to stderr) ends the command with exit code 2.
policy::Bytes compile_input(const std::string &path, const policy::Bytes &text);

// Adds the options on warnings to a command that may compile sources:
// --werror (every warning an error), --werror=ID (that one), -Wno-ID (that
// one not given), each repeatable. An ID that names no warning is a usage
// error. They apply to every compile of the command (one per process). And
// the options on how much is shown: --error-limit N (of a source's errors;
// default 20, 0 for all) and --all (every warning, not one of each kind).
void add_source_options(CLI::App &command);

// The compile options the command line gave.
const policy::CompileOptions &source_options();

// Compiles the sources with source_options() and reports the diagnostics to
// stderr (with their source lines, coloured on a terminal) and a count of
// them.
// keep_model false: only the canonical model (and the places) is wanted,
// to lay out the file; CompileResult::policy then stays empty. source_map:
// the file will hold the source map, encoded meanwhile.
policy::CompileResult compile_and_report(std::vector<policy::SourceFile> sources,
                                         bool keep_model = true, bool source_map = false);

// Prints a policy file's problems (reader or verify) with path in front:
// every error, and of the warnings of one kind the first with a line that
// counts the others (every one under --all).
void report_problems(std::ostream &out, const std::string &path,
                     const std::vector<policy::Diagnostic> &problems);

}  // namespace tavril::tool
