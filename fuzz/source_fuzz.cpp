// source_fuzz: the input is policy source text. Property: the compiler never
// crashes, never hangs, never reads outside its input and never leaks; and
// whatever it accepts
//   - lays out to a file that verify calls clean (no error) and that the
//     library loads: every type name and id, every derived name of the first
//     source types, and every class blob through the custom index;
//   - prints to source that compiles to the same bytes (what decompile of
//     that file prints, compiled again, is that file);
// and whatever the text, parsed by toml++ in pieces cut at every top-level
// header (source_pieces.h) it compiles to the same diagnostics and bytes as
// read whole (by the scanner, source_scan.h, where it takes the text).
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.h"
#include "harness.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/verify.h"
#include "policy/writer.h"

namespace {

using namespace tavril;

constexpr size_t kMaxTypesChecked = 64;
constexpr size_t kMaxSourcesChecked = 16;
constexpr size_t kMaxClassesChecked = 16;
constexpr uint64_t kMaxExpansion = 1 << 16;
// Far inside -rss_limit_mb: an expansion the budget misses is a finding.
constexpr uint64_t kMaxMemory = uint64_t{256} << 20;

void check_types(tavril_file_t *handle, const policy::Policy &p) {
    for (uint32_t id = 0; id < p.types.size() && id < kMaxTypesChecked; ++id) {
        const uint32_t got = tavril_get_type_id(handle, p.types[id].c_str());
        FUZZ_CHECK(got == id, "type %u: the library finds id %u for its name", id, got);
        const char *name = tavril_get_type_name(handle, id);
        FUZZ_CHECK(name && p.types[id] == name, "type %u: the library gives another name", id);
    }
}

void check_derived(tavril_file_t *handle, const policy::Policy &p) {
    size_t checked = 0;
    for (const auto &[source, names] : p.derived) {
        if (++checked > kMaxSourcesChecked) break;
        // The host's own "no type" cannot be a process's type.
        if (source == policy::kNoType) continue;
        host_sim_set_own_type(source);
        for (const policy::DerivedName &d : names) {
            const uint32_t got = tavril_resolve_name(handle, d.name.c_str(), 0);
            FUZZ_CHECK(got == p.derived_type(source, d.name),
                       "type %u, derived name of %zu bytes: the library gives %u, the model %u",
                       source, d.name.size(), got, p.derived_type(source, d.name));
        }
    }
}

void check_classes(tavril_file_t *handle, const policy::Policy &p) {
    size_t checked = 0;
    for (const policy::Class &cls : p.classes) {
        if (++checked > kMaxClassesChecked) break;
        tavril_blob_t info{};
        void *data = nullptr;
        const int rc = tavril_find_custom_blob(handle, cls.name.c_str(), &info, &data);
        FUZZ_CHECK(rc == 0, "class of %zu bytes' name: not found through the index (errno %d)",
                   cls.name.size(), errno);
        std::free(data);
    }
}

std::string rendered(const policy::CompileResult &r) {
    std::string out;
    for (const policy::Diagnostic &d : r.diagnostics) out += policy::render(d, r.sources, false);
    return out;
}

void check_pieces(const std::string &text, policy::CompileOptions options,
                  const policy::CompileResult &whole) {
    options.read = {.pieces_from_bytes = 0, .pieces = static_cast<unsigned>(text.size()),
                    .scan = false};
    const policy::CompileResult pieces = policy::compile_sources({{"fuzz.toml", text}}, options);
    FUZZ_CHECK(rendered(pieces) == rendered(whole),
               "read in pieces, other diagnostics (%zu errors, %zu warnings against %zu, %zu)",
               pieces.errors, pieces.warnings, whole.errors, whole.warnings);
    FUZZ_CHECK(pieces.policy.has_value() == whole.policy.has_value() &&
                   (!whole.policy || policy::lay_out(*pieces.policy) == policy::lay_out(*whole.policy)),
               "read in pieces, another policy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    // A few bytes of groups and ranges can stand for millions of rules; the
    // fuzzer explores the language, not the machine's memory.
    const policy::CompileOptions options{.max_expansion = kMaxExpansion, .max_memory = kMaxMemory};
    const policy::CompileResult result = policy::compile_sources({{"fuzz.toml", text}}, options);
    check_pieces(text, options, result);
    if (!result.policy) return 0;

    const policy::Bytes file = policy::lay_out(*result.policy);
    const std::vector<policy::Diagnostic> problems = policy::verify_policy(file);
    for (const policy::Diagnostic &problem : problems)
        FUZZ_CHECK(problem.severity != policy::Severity::error, "verify: %s",
                   policy::format_problem(problem).c_str());

    const policy::CompileResult again =
        policy::compile_sources({{"printed.toml", policy::print_source(*result.policy)}}, options);
    FUZZ_CHECK(again.policy.has_value(), "the printed source does not compile (%zu errors)",
               again.errors);
    FUZZ_CHECK(policy::lay_out(*again.policy) == file,
               "the printed source compiles to other bytes");

    fuzz::InputScope scope("source_fuzz");
    fuzz::write_policy_file(file);
    tavril_file_t *handle = tavril_open(fuzz::kPolicyFile, 0);
    FUZZ_CHECK(handle != nullptr, "the library does not open the file (errno %d)", errno);
    check_types(handle, *result.policy);
    check_derived(handle, *result.policy);
    check_classes(handle, *result.policy);
    tavril_close(handle);
    return 0;
}
