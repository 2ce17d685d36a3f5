// source.h: the policy source language (TOML; docs/policy-language.md).
//
// compile_sources parses one or more source files (toml++), resolves names,
// groups and ranges into a model, and reports every mistake as a diagnostic
// with its file, line and column: read_source (source_read.h) for each file,
// then resolve (source_resolve.h) for all of them. print_source turns a model back into
// canonical source, which compiles to the same model.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "format.h"
#include "diagnostics.h"
#include "model.h"
#include "places.h"

namespace tavril::policy {

struct SourceFile {
    std::string path;
    std::string text;
};

// How a source file's TOML is parsed (read_source, source_read.h).
struct ReadOptions {
    // A file of at least this many bytes is parsed in pieces of about equal
    // size, cut at its top-level headers, one thread each
    // (source_pieces.h): the same declarations and diagnostics as one
    // parse, in less time on several cores. From a megabyte on, the pieces
    // pay on eight cores (a 2.2 MB source: 0.33 to 0.27 s, and a lower
    // peak, the freed trees being handed back meanwhile); below it, the
    // threads cost about what they save. The examples stay below it.
    size_t pieces_from_bytes = size_t{1} << 20;
    // How many pieces: 0 for one per core. A file has at most one more
    // piece than top-level headers.
    unsigned pieces = 0;
    // Plain TOML is read by the reader's own scanner (source_scan.h), in a
    // tenth of toml++'s time and memory; off, every file is parsed by
    // toml++ (tests that compare the two, or test the pieces).
    bool scan = true;
};

struct CompileOptions {
    bool werror = false;  // warnings count as errors
    // Warnings by identifier (kDiagnosticKinds): those made errors, and those
    // not given at all. A warning in both is not given.
    std::set<std::string, std::less<>> werror_ids = {};
    std::set<std::string, std::less<>> suppressed = {};
    // What the groups of a source may expand to in all: group members,
    // derived names given to each type of a group, and each (sender,
    // permission) an allow writes. Beyond it the compile fails with an error
    // rather than run out of memory. The default is far above what policies
    // of 100,000 types and a million rules need.
    uint64_t max_expansion = uint64_t{1} << 24;
    // The bytes the compile may take for what it builds from its expansions
    // (group members, derived names, rule records: in the model, the
    // canonical model and the file), priced before each is built
    // (source_budget.h). Beyond it, or past what the file's 32-bit offsets
    // address, the compile fails with an error (output-limit) at the group,
    // derived name or allow that makes it grow. The command's default is
    // default_memory_budget().
    uint64_t max_memory = uint64_t{4} << 30;
    ReadOptions read = {};
    // false: only the canonical model is wanted (to write the file); the
    // model goes into it as it is made, and CompileResult::policy stays
    // empty, so that the two are never held whole together.
    bool keep_model = true;
    // The source map (source_map.h) is wanted: for many allows, it is
    // encoded on a thread of its own while the model is laid out, into
    // CompileResult::source_map.
    bool source_map = false;
};

struct CompileResult {
    // Present when no error was found and the options keep the model;
    // model.groups holds the source's groups, expanded to type ids.
    std::optional<Policy> policy;
    // With policy: its canonical model (canonical_policy, writer.h), as the
    // layout checks computed it; encode_canonical writes its file.
    std::optional<Policy> canonical;
    // The files compiled, in the order given: the diagnostics' file ids.
    SourceSet sources;
    std::vector<Diagnostic> diagnostics;  // in source order, file by file
    // With policy: where its names and allows were written (places.h), the
    // paths as given.
    Places places;
    // With canonical, when the options ask for it and the allows are many:
    // the source map of places.
    std::optional<Bytes> source_map;
    size_t errors = 0;
    size_t warnings = 0;
};

// Reads every file, then resolves them together. The texts move into the
// result's SourceSet.
CompileResult compile_sources(std::vector<SourceFile> files, const CompileOptions &options = {});

// A model the source language cannot say: a name that is not valid UTF-8.
// The message names the type, class, permission or derived name.
struct PrintError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The canonical source of a model: what compiles back to a model with the
// same laid-out bytes (lay_out in writer.h). Throws PrintError.
std::string print_source(const Policy &policy);

}  // namespace tavril::policy
