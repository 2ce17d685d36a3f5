// input.cpp: a policy from a policy file or from source.
#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "policy/file_io.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/source_names.h"

namespace tavril::tool {

namespace {

constexpr size_t kHeaderSize = 12;

[[noreturn]] void unreadable(const std::string &message) {
    std::cerr << "tavril: " << message << "\n";
    exit_with(kExitError);
}

// The command runs once per process, and every compile it makes (one source,
// or two for diff) takes the same options.
policy::CompileOptions &options() {
    static policy::CompileOptions o;
    return o;
}

policy::ReportLimits &limits() {
    static policy::ReportLimits l;
    return l;
}

// The warning an option names; anything else is a usage error.
std::string warning_named(const std::string &id) {
    const policy::DiagnosticKind *kind = policy::find_kind(id);
    if (kind != nullptr && kind->severity == policy::Severity::warning) return id;
    const std::vector<std::string_view> known = policy::warning_ids();
    std::string message = "'" + id + "' names no warning";
    const std::string_view close = policy::closest(id, known);
    if (!close.empty()) {
        message += " (did you mean '" + std::string(close) + "'?)";
    } else {
        std::string all;
        for (const std::string_view k : known) all += (all.empty() ? "" : ", ") + std::string(k);
        message += " (the warnings: " + all + ")";
    }
    throw CLI::ValidationError(message);
}

}  // namespace

void add_source_options(CLI::App &command) {
    static std::vector<std::string> werror;
    command
        .add_flag("--werror", werror,
                  "treat warnings as errors; --werror=ID only the warning ID (repeatable)")
        ->each([](const std::string &value) {
            // A bare flag gives CLI11's "true", which names no warning.
            if (value == "true")
                options().werror = true;
            else
                options().werror_ids.insert(warning_named(value));
        });
    static std::vector<std::string> w;
    std::string ids;
    for (const std::string_view id : policy::warning_ids())
        ids += (ids.empty() ? "" : ", ") + std::string(id);
    command
        .add_option("-W", w,
                    "-Wno-ID: do not give the warning ID (repeatable). The warnings: " + ids)
        ->type_name("no-ID")
        ->allow_extra_args(false)
        ->each([](const std::string &value) {
            if (value.rfind("no-", 0) != 0)
                throw CLI::ValidationError("-W" + value + " is not -Wno-ID");
            options().suppressed.insert(warning_named(value.substr(3)));
        });
    command
        .add_option_function<size_t>(
            "--error-limit", [](const size_t &n) { limits().error_limit = n; },
            "show at most N errors of a source, then one line that counts the others "
            "(default 20; 0: every one)")
        ->type_name("N");
    command.add_flag_callback(
        "--all", [] { limits().all = true; },
        "list every warning; without it, of the warnings of one kind only the first is shown, "
        "then a line that counts the others");
}

const policy::CompileOptions &source_options() { return options(); }

policy::CompileResult compile_and_report(std::vector<policy::SourceFile> sources) {
    policy::CompileResult result = policy::compile_sources(std::move(sources), options());
    policy::report(std::cerr, result.diagnostics, result.sources,
                   policy::colour_for(STDERR_FILENO), "generated", limits());
    return result;
}

void report_problems(std::ostream &out, const std::string &path,
                     const std::vector<policy::Diagnostic> &problems) {
    policy::SourceSet files;
    const uint32_t file = files.add(path, "");
    // A file's errors are each a fact about it, and come in full.
    const policy::ReportLimits shown{0, limits().all};
    for (const policy::Selection::Shown &s : policy::select_shown(problems, shown).shown) {
        policy::Diagnostic d = problems[s.index];
        std::get<policy::BinaryPlace>(d.where).file = file;
        out << policy::render(d, files, false);
        if (s.more_like_this > 0) out << policy::more_like_this(s.more_like_this) << "\n";
    }
}

bool is_policy_file(const policy::Bytes &bytes) {
    static constexpr uint8_t kMagic[4] = {'T', 'A', 'V', 'R'};
    // "T", "TA" and "TAV" are cut short of the magic, not sources.
    const size_t compared = std::min(bytes.size(), sizeof kMagic);
    return compared > 0 && std::equal(kMagic, kMagic + compared, bytes.begin());
}

policy::Bytes compile_input(const std::string &path, const policy::Bytes &text) {
    const policy::CompileResult result =
        compile_and_report({{path, std::string(text.begin(), text.end())}});
    if (!result.canonical) unreadable(path + ": the source does not compile");
    // Every command then sees the model of the file the library would read
    // (slots shared, ranges merged), not the resolver's.
    return policy::encode_canonical(*result.canonical);
}

policy::Bytes read_input(const std::string &path) {
    try {
        return policy::read_file(path);
    } catch (const std::exception &e) {
        unreadable(e.what());
    }
}

LoadedPolicy load_input(const std::string &path) {
    LoadedPolicy loaded;
    loaded.path = path;
    policy::Bytes bytes = read_input(path);
    if (!is_policy_file(bytes)) {
        bytes = compile_input(path, bytes);
        loaded.from_source = true;
    }
    policy::ReadResult read = policy::read_policy(bytes);
    if (!read.policy) {
        report_problems(std::cerr, path, read.problems);
        unreadable(path + (bytes.size() < kHeaderSize ? ": a truncated policy file"
                                                      : ": not a policy file that can be read"));
    }
    loaded.policy = std::move(*read.policy);
    loaded.bytes = std::move(bytes);
    loaded.layout = std::move(read.layout);
    loaded.problems = std::move(read.problems);
    return loaded;
}

}  // namespace tavril::tool
