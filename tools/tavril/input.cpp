// input.cpp: a policy from a policy file or from source.
#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <iostream>
#include <map>

#include "commands.h"
#include "policy/file_io.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/source_budget.h"
#include "policy/source_map.h"
#include "policy/source_names.h"
#include "policy/text.h"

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
    static policy::CompileOptions o = [] {
        policy::CompileOptions given;
        given.max_memory = policy::default_memory_budget();
        return given;
    }();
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
    command
        .add_option_function<std::string>(
            "--max-memory",
            [](const std::string &value) {
                const auto size = policy::parse_memory_size(value);
                if (!size)
                    throw CLI::ValidationError("--max-memory " + value +
                                               " is not a size (as 512M, 4G or 1073741824)");
                options().max_memory = *size;
            },
            "the memory a compile may take for what its groups and rules expand to (default: "
            "4G, half the physical memory or half the address-space limit, whichever is least)")
        ->type_name("SIZE");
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

policy::CompileResult compile_and_report(std::vector<policy::SourceFile> sources,
                                         bool keep_model, bool source_map) {
    policy::CompileOptions given = options();
    given.keep_model = keep_model;
    given.source_map = source_map;
    policy::CompileResult result = policy::compile_sources(std::move(sources), given);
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
    policy::CompileResult result =
        compile_and_report({{path, std::string(text.begin(), text.end())}}, false, true);
    if (!result.canonical) unreadable(path + ": the source does not compile");
    // Every command then sees the model of the file the library would read
    // (slots shared, ranges merged), not the resolver's.
    return compiled_file(result, false);
}

namespace {

// The source map: the one the compile encoded while it laid out the model,
// or else one encoded on a thread of its own while the class blobs are laid
// out (the layout waits for it where it comes, after them).
std::vector<policy::ToolchainBlob> toolchain_blobs(policy::CompileResult &result, bool strip) {
    std::vector<policy::ToolchainBlob> extra;
    if (strip) return extra;
    if (result.source_map) {
        extra.push_back({policy::kSourceMapTag, std::move(*result.source_map)});
        result.source_map.reset();
        return extra;
    }
    auto map = std::make_shared<std::future<policy::Bytes>>(std::async(
        std::launch::async, [&places = result.places] { return policy::encode_source_map(places); }));
    extra.push_back({policy::kSourceMapTag, {}, [map] { return map->get(); }});
    return extra;
}

}  // namespace

policy::Bytes compiled_file(policy::CompileResult &result, bool strip) {
    return policy::encode_canonical(*result.canonical, toolchain_blobs(result, strip));
}

void write_compiled_file(policy::CompileResult &result, bool strip, const std::string &path) {
    const std::vector<policy::ToolchainBlob> extra = toolchain_blobs(result, strip);
    policy::write_whole(path, [&](const policy::FileSink &sink) {
        return policy::emit_canonical(*result.canonical, extra, sink);
    });
}

policy::Bytes read_input(const std::string &path) {
    try {
        return policy::read_file(path);
    } catch (const std::exception &e) {
        unreadable(e.what());
    }
}

std::string read_source_input(const std::string &path) {
    try {
        return policy::read_text_file(path);
    } catch (const std::exception &e) {
        unreadable(e.what());
    }
}

LoadedPolicy load_input(const std::string &path) { return load_inputs({path}); }

namespace {

// The sources compiled together: the file's bytes and the compile's places.
void compile_all(LoadedPolicy &loaded, std::vector<policy::Bytes> texts) {
    std::vector<policy::SourceFile> sources;
    for (size_t k = 0; k < texts.size(); ++k) {
        sources.push_back({loaded.paths[k], std::string(texts[k].begin(), texts[k].end())});
        policy::Bytes().swap(texts[k]);
    }
    policy::CompileResult result = compile_and_report(std::move(sources), false, true);
    if (!result.canonical)
        unreadable(loaded.paths.size() == 1 ? loaded.path + ": the source does not compile"
                                            : "the sources do not compile");
    // The bytes are those compile writes, source map included, so that a
    // source shows and answers as its compiled file does.
    loaded.bytes = compiled_file(result, false);
    loaded.places = std::move(result.places);
    loaded.from_source = true;
}

}  // namespace

LoadedPolicy load_input_bytes(const std::vector<std::string> &paths) {
    LoadedPolicy loaded;
    loaded.paths = paths;
    loaded.path = paths.empty() ? std::string() : paths.front();
    std::vector<policy::Bytes> texts;
    for (const std::string &path : paths) {
        texts.push_back(read_input(path));
        if (paths.size() > 1 && is_policy_file(texts.back())) {
            std::cerr << "tavril: " << policy::display_name(path)
                      << " is a policy file: give one policy file alone, or source files\n";
            exit_with(kExitError);
        }
    }
    if (texts.size() == 1 && is_policy_file(texts.front()))
        loaded.bytes = std::move(texts.front());
    else
        compile_all(loaded, std::move(texts));
    return loaded;
}

void refuse_unreadable(const LoadedPolicy &loaded,
                       const std::vector<policy::Diagnostic> &problems) {
    report_problems(std::cerr, loaded.path, problems);
    unreadable(loaded.path + (loaded.bytes.size() < kHeaderSize
                                  ? ": a truncated policy file"
                                  : ": not a policy file that can be read"));
}

LoadedPolicy load_inputs(const std::vector<std::string> &paths) {
    LoadedPolicy loaded = load_input_bytes(paths);
    policy::Bytes &bytes = loaded.bytes;
    policy::ReadResult read = policy::read_policy(bytes);
    if (!read.policy) refuse_unreadable(loaded, read.problems);
    loaded.policy = std::move(*read.policy);
    loaded.layout = std::move(read.layout);
    loaded.problems = std::move(read.problems);
    if (!loaded.from_source) {
        policy::SourceMapRead map = policy::read_source_map(bytes, loaded.layout);
        loaded.places = std::move(map.places);
        loaded.source_map_problems = std::move(map.problems);
    }
    return loaded;
}

namespace {

std::map<const CLI::App *, std::vector<std::string>> &own_names() {
    static std::map<const CLI::App *, std::vector<std::string>> names;
    return names;
}

}  // namespace

const std::vector<std::string> *own_positionals(const CLI::App &command) {
    const auto it = own_names().find(&command);
    return it == own_names().end() ? nullptr : &it->second;
}

void add_policy_paths(CLI::App &command, std::vector<std::string> &paths,
                      std::vector<PositionalTarget> own) {
    for (const PositionalTarget &t : own) own_names()[&command].push_back(t.name);
    own_names().try_emplace(&command);
    std::string names;
    for (const PositionalTarget &t : own) names += " " + t.name;
    command
        .add_option("FILE", paths,
                    "one policy file, or one or more policy source files compiled together; "
                    "the" + names + " argument" + (own.size() == 1 ? "" : "s") + " follow")
        ->required()
        ->expected(1, -1);
    // CLI11 gives a vector positional every positional argument: the
    // command's own are the last ones.
    command.parse_complete_callback([&paths, own = std::move(own)] {
        if (paths.size() < own.size() + 1) {
            // The arguments given fill FILE and the first of own.
            std::string missing;
            for (size_t k = paths.size(); k <= own.size(); ++k)
                missing += (missing.empty() ? "" : " ") + (k == 0 ? "FILE" : own[k - 1].name);
            throw CLI::RequiredError(missing);
        }
        const size_t first = paths.size() - own.size();
        for (size_t k = 0; k < own.size(); ++k) *own[k].value = paths[first + k];
        paths.resize(first);
    });
}

}  // namespace tavril::tool
