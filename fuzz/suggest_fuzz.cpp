// suggest_fuzz: the input is a policy source, a NUL byte, and a capture file
// (lib/policy/suggest.h, tavril suggest). Property: proposing the change
// never crashes, never reads outside the input, never hangs and never leaks;
// and whenever the source compiles, the change proposed (narrow, and with
// --broad unless the source has never rules) is one that, applied to the
// source and compiled, keeps every grant and adds exactly what was asked,
// with no refusal that a never rule forbids (no Result::failure); its insertions
// lie inside the source, and its diff is empty exactly when it changes
// nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "policy/source.h"
#include "policy/source_edit.h"
#include "policy/source_read.h"
#include "policy/suggest.h"
#include "policy/trace.h"

namespace {

namespace policy = tavril::policy;
namespace sg = tavril::policy::suggest;

[[noreturn]] void violated(const char *what, const std::string &detail) {
    std::fprintf(stderr, "suggest_fuzz: property violated: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void check(const policy::trace::Capture &capture, const policy::CompileResult &compiled,
           const std::vector<policy::Declarations> &decls, bool broad) {
    const sg::Result r =
        sg::suggest(capture, compiled, decls,
                    {.broad = broad, .forbidden = sg::never_rules(*compiled.policy, decls)});
    // A broad fold may reach what a never rule forbids beyond the requests;
    // the change's own compile then refuses it, which is all --broad promises.
    const bool may_fail = broad && !compiled.policy->assertions.never.empty();
    if (r.failure && !may_fail) violated("an offered change is not what was asked", *r.failure);
    for (const sg::FileChange &f : r.files) {
        const std::string_view text = compiled.sources.text(f.file);
        for (const policy::Insertion &i : f.insertions)
            if (i.offset > text.size())
                violated("an insertion past the source", std::to_string(i.offset));
        const std::string diff =
            policy::unified_diff(compiled.sources.path(f.file), text, f.insertions);
        if (diff.empty() != (policy::apply_insertions(text, f.insertions) == text))
            violated("the diff and the change disagree", diff);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    size_t nul = 0;
    while (nul < size && data[nul] != 0) ++nul;
    if (nul == size) return 0;
    const policy::trace::Capture capture = policy::trace::read_capture(input.subspan(nul + 1));
    const policy::CompileResult compiled = policy::compile_sources(
        {{"p.toml", std::string(reinterpret_cast<const char *>(data), nul)}});
    if (!compiled.policy) return 0;
    std::vector<policy::Declarations> decls;
    std::vector<policy::Diagnostic> ignored;
    for (uint32_t f = 0; f < compiled.sources.size(); ++f)
        decls.push_back(policy::read_source(compiled.sources, f, ignored));
    check(capture, compiled, decls, false);
    check(capture, compiled, decls, true);
    return 0;
}
