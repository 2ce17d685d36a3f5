// cmd_suggest.cpp: `tavril suggest`: the refusals of a capture turned into
// the narrowest change of the sources that grants them, as a unified diff.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "input.h"
#include "policy/text.h"
#include "policy/source_read.h"
#include "policy/suggest.h"
#include "policy/trace.h"

namespace tavril::tool {
namespace {

namespace tr = policy::trace;
namespace sg = policy::suggest;

// CLI11 fills these fields while it parses the command line; run_suggest only reads them.
struct SuggestOptions {
    std::string capture;
    std::vector<std::string> sources;
    bool broad = false;
};

// Reads the sources in the order given and compiles them as one set. On return result.policy is
// set, so run_suggest dereferences it without a check; that holds only because exit_with does not
// come back.
policy::CompileResult compile_sources_of(const SuggestOptions &o) {
    std::vector<policy::SourceFile> files;
    for (const std::string &path : o.sources) {
        const policy::Bytes text = read_input(path);
        if (is_policy_file(text)) {
            std::cerr << "tavril: suggest: " << path
                      << " is a policy file; suggest changes the sources it was compiled from\n";
            exit_with(kExitError);
        }
        files.push_back({path, std::string(text.begin(), text.end())});
    }
    policy::CompileResult result = compile_and_report(std::move(files));
    if (!result.policy) {
        std::cerr << "tavril: suggest: the sources do not compile\n";
        exit_with(kExitError);
    }
    return result;
}

// The raw bytes go into the caller's variable, so they live as long as the capture returned beside
// them and do not end with this call.
tr::Capture read_capture_of(const SuggestOptions &o, policy::Bytes &bytes) {
    bytes = read_input(o.capture);
    tr::Capture capture = tr::read_capture(bytes);
    // All problems are printed, but only a leading not_capture ends the command. With any other
    // problem the capture goes on to be used as far as it was read.
    for (const tr::Problem &p : capture.problems)
        std::cerr << o.capture << ": " << p.message << "\n";
    // The emptiness test has to come first, since front() on an empty vector is undefined.
    if (!capture.problems.empty() && capture.problems.front().kind == tr::ProblemKind::not_capture)
        exit_with(kExitError);
    return capture;
}

std::string place_text(const policy::CompileResult &c, const policy::SourcePlace &at) {
    if (at.file >= c.sources.size()) return "";
    return c.sources.path(at.file) + ":" + std::to_string(at.line) + ":" +
           std::to_string(at.column) + ": ";
}

std::string refusals_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " refusal" : " refusals");
}

// Writes to stderr only, because stdout carries the diff and must stay fit for piping into patch.
void report(const sg::Result &r, const policy::CompileResult &c, bool broad) {
    for (const sg::Explained &e : r.explained)
        std::cerr << (e.at ? place_text(c, *e.at) : "") << "not suggested: " << e.what << ": "
                  << e.reason << "\n";
    for (const sg::Change &ch : r.changes) {
        std::cerr << c.sources.path(ch.file) << ":" << ch.line << ": class "
                  << policy::display_name(ch.class_name) << ": " << ch.what << " ("
                  << refusals_text(ch.refusals.size());
        // The extra count is printed only with --broad, as in "(2 refusals; 5 more requests
        // granted)"; without it the bracket closes after the refusals.
        if (broad) std::cerr << "; " << ch.beyond << " more requests granted";
        std::cerr << ")\n";
    }
}

void run_suggest(const SuggestOptions &o) {
    policy::Bytes capture_bytes;
    const tr::Capture capture = read_capture_of(o, capture_bytes);
    const policy::CompileResult compiled = compile_sources_of(o);
    // The declarations again, with the places of every allow.
    std::vector<policy::Declarations> declarations;
    // These diagnostics are dropped because the same texts have already been through
    // compile_and_report.
    std::vector<policy::Diagnostic> ignored;
    // Pushed in index order, so declarations[f] belongs to file f of compiled.sources.
    for (uint32_t f = 0; f < compiled.sources.size(); ++f)
        declarations.push_back(policy::read_source(compiled.sources, f, ignored));
    // A request the policy's never rules forbid is explained, not granted.
    const sg::Result result = sg::suggest(
        capture, compiled, declarations,
        {.broad = o.broad, .forbidden = sg::never_rules(*compiled.policy, declarations)});
    if (result.failure) {
        std::cerr << "tavril: suggest: no change offered: " << *result.failure << "\n";
        exit_with(kExitError);
    }
    // Comes before the exits below, so the reasons for refusals that got no change are printed
    // even when there is no diff.
    report(result, compiled, o.broad);
    // Nothing refused and nothing explained means the capture had no refusal at all; refusals that
    // led to no change are told apart by the next test.
    if (result.refusals.empty() && result.explained.empty()) {
        std::cerr << "tavril: suggest: the capture holds no refusal\n";
        exit_with(kExitNo);
    }
    if (result.changes.empty()) {
        std::cerr << "tavril: suggest: nothing to suggest\n";
        exit_with(kExitNo);
    }
    // The diff is taken against the text held since compiling, not a fresh read of the file, so
    // the insertions fit the text they were worked out for.
    for (const sg::FileChange &f : result.files)
        std::cout << policy::unified_diff(compiled.sources.path(f.file),
                                          compiled.sources.text(f.file), f.insertions);
}

}  // namespace

void add_suggest(CLI::App &app) {
    // The callback runs during parsing, after this function has returned, and the options hold
    // references to the fields. The copy of the shared pointer in the callback keeps the struct
    // alive until then.
    auto o = std::make_shared<SuggestOptions>();
    CLI::App *cmd = app.add_subcommand(
        "suggest",
        "Proposes the narrowest change of the sources that grants the requests a capture\n"
        "(TAVRIL_HOST_SIM_TRACE) saw refused: a unified diff on stdout, for patch -p1 or\n"
        "git apply from the directory the paths are given from; the sources are not written.\n"
        "What no rule can grant is explained on stderr.\n"
        "Exit codes: 0 a diff printed, 1 nothing to suggest, 2 unreadable input, sources that\n"
        "do not compile, or usage.");
    cmd->add_option("CAPTURE", o->capture, "capture file")->required();
    cmd->add_option("SOURCES", o->sources, "the policy's source files")->required();
    cmd->add_flag("--broad", o->broad,
                  "fold requests into groups and ranges the sources already name, saying per "
                  "change how many requests it grants beyond those refused");
    cmd->callback([o] { run_suggest(*o); });
}

}  // namespace tavril::tool
