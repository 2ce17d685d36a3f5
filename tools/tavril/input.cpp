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

namespace tavril::tool {

namespace {

constexpr size_t kHeaderSize = 12;

[[noreturn]] void unreadable(const std::string &message) {
    std::cerr << "tavril: " << message << "\n";
    exit_with(kExitError);
}

}  // namespace

policy::CompileResult compile_and_report(const std::vector<policy::SourceFile> &sources,
                                         const policy::CompileOptions &options) {
    policy::CompileResult result = policy::compile_sources(sources, options);
    policy::SourceTexts texts;
    for (const policy::SourceFile &s : sources) texts.emplace(s.path, s.text);
    policy::report(std::cerr, result.diagnostics, texts, policy::colour_for(STDERR_FILENO));
    return result;
}

bool is_policy_file(const policy::Bytes &bytes) {
    static constexpr uint8_t kMagic[4] = {'T', 'A', 'V', 'R'};
    // "T", "TA" and "TAV" are cut short of the magic, not sources.
    const size_t compared = std::min(bytes.size(), sizeof kMagic);
    return compared > 0 && std::equal(kMagic, kMagic + compared, bytes.begin());
}

policy::Bytes compile_input(const std::string &path, const policy::Bytes &text) {
    const policy::CompileResult result =
        compile_and_report({{path, std::string(text.begin(), text.end())}}, {});
    if (!result.policy) unreadable(path + ": the source does not compile");
    // Every command then sees the model of the file the library would read
    // (slots shared, ranges merged), not the resolver's.
    return policy::lay_out(*result.policy);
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
        for (const policy::Problem &p : read.problems)
            std::cerr << path << ": " << policy::format_problem(p) << "\n";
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
