// verify_fuzz: the input is a policy file, read by the toolchain's reader and
// verifier and loaded by the library. Property: the reader and the verifier
// never crash, never read outside the input, never hang and never leak, and
// they agree with the library on every blob it loads:
//   - verify reports no error  =>  the library opens the file, reads every
//     descriptor's blob, and loads the type map, the derive blob, the custom
//     index and every class the index lists without taking a rejection path;
//     and then every type name and id the library gives is the model's;
//   - the library fails to open the file, to read a blob, or rejects one at
//     load  =>  verify reports an error for that blob (the header or file
//     for a failed open);
//   - the reader's own problems name exactly the blobs the library fails to
//     read or rejects (the reader checks what the library checks, no less
//     and no more, but for a bound of 2^24 on what one blob's records reach
//     together, far beyond an input of the fuzz stage's size), and it gives
//     a model exactly when the file opens.
//
// How the library's verdict is seen. Type map: the name of type 0 (a map of
// no types loads or not alike, and is left out). Derive blob: a derived
// lookup fails with EINVAL only for a rejected blob. Custom index:
// tavril_find_custom_blob fails with EINVAL only for a rejected index. Class:
// the lookup event names the class id of a class that loaded, and 0xFFFFFFFF
// when none did (a class whose own id is 0xFFFFFFFF is left out).
//
// Classes stay in the library's process-wide cache by name; the harness
// mirrors that cache (ClassCacheModel) and looks a class up only when its
// name is not cached yet (at most kMaxCachedClasses names per process), so
// that every verdict comes from this input's bytes; a name cached from the
// same bytes is known to have loaded. So that mutated classes get fresh
// names, every class whose own name matches its index entry is renamed
// first, after a hash of the rest of its blob (renamed_classes); the reader,
// the verifier and the library all see the renamed file.
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "policy/reader.h"
#include "policy/verify.h"
#include "reference.h"

namespace {

using namespace tavril;
using fuzz::ByteSpan;

constexpr size_t kMaxCachedClasses = 1024;
constexpr size_t kMinNameLength = 6;
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxDescriptorsRead = 64;
constexpr size_t kMaxTypeIds = 64;
constexpr uint32_t kLookupEvent = 4;

fuzz::ClassCacheModel s_cache;

struct Verdicts {
    std::vector<policy::Diagnostic> verified;
    std::vector<policy::Diagnostic> read;
    bool clean = false;  // verify reports no error
};

bool names(const std::vector<policy::Diagnostic> &problems, const std::string &blob) {
    for (const policy::Diagnostic &p : problems)
        if (p.severity == policy::Severity::error &&
            std::get<policy::BinaryPlace>(p.where).blob == blob)
            return true;
    return false;
}

// The library failed to load blob: verify must say so, and the reader too.
void library_failed(const Verdicts &v, const std::string &blob, const char *how) {
    FUZZ_CHECK(!v.clean, "verify calls the file clean, but the library %s %s", how, blob.c_str());
    FUZZ_CHECK(names(v.verified, blob), "the library %s %s, verify reports no error for it", how,
               blob.c_str());
    FUZZ_CHECK(names(v.read, blob), "the library %s %s, the reader reports no problem with it", how,
               blob.c_str());
}

void library_loaded(const Verdicts &v, const std::string &blob) {
    FUZZ_CHECK(!names(v.read, blob), "the library loads %s, but the reader reports a problem",
               blob.c_str());
}

void check_reads(tavril_file_t *h, const policy::FileLayout &layout, const Verdicts &v) {
    tavril_reset(h);
    for (const policy::BlobPlace &p : layout.blobs) {
        if (!p.descriptor || *p.descriptor >= kMaxDescriptorsRead) continue;
        tavril_blob_t info;
        void *data = nullptr;
        const int result = tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, &data);
        std::free(data);
        if (result != 0) library_failed(v, p.label, "cannot read");
    }
}

const policy::BlobPlace *first_with(const policy::FileLayout &layout, uint32_t tag) {
    for (const policy::BlobPlace &p : layout.blobs)
        if (p.descriptor && p.tag == tag) return &p;
    return nullptr;
}

// The word at offset of the blob, or 0 when it is not there.
uint32_t blob_word(ByteSpan file, const policy::BlobPlace &p, uint32_t offset) {
    if (!p.inside || p.size < offset + 4) return 0;
    const uint8_t *w = file.data() + p.offset + offset;
    return uint32_t{w[0]} | uint32_t{w[1]} << 8 | uint32_t{w[2]} << 16 | uint32_t{w[3]} << 24;
}

void check_type_map(tavril_file_t *h, ByteSpan file, const policy::FileLayout &layout,
                    const Verdicts &v, const std::optional<policy::Policy> &model) {
    const policy::BlobPlace *p = first_with(layout, TAVRIL_BLOB_TMAP);
    if (!p) return;
    const bool loaded = tavril_get_type_name(h, 0) != nullptr;
    if (loaded) {
        library_loaded(v, p->label);
    } else if (blob_word(file, *p, 4) != 0 || p->size < sizeof(tavril_tm_blob_t) || !p->inside) {
        library_failed(v, p->label, "rejects");
    }
    if (!v.clean || !model) return;
    // A clean file's names are unique and sorted: every one is found.
    for (uint32_t id = 0; id < model->types.size() && id < kMaxTypeIds; ++id) {
        const char *name = tavril_get_type_name(h, id);
        FUZZ_CHECK(name && model->types[id] == name, "type %u: the library and the model differ",
                   id);
        FUZZ_CHECK(tavril_get_type_id(h, name) == id, "type %u is not found by its name", id);
    }
}

void check_derive(tavril_file_t *h, const policy::FileLayout &layout, const Verdicts &v) {
    const policy::BlobPlace *p = first_with(layout, TAVRIL_BLOB_DRVT);
    if (!p) return;
    errno = fuzz::kErrnoSentinel;
    const uint32_t type = tavril_resolve_name(h, "\x01no such name", 0);
    if (type == 0xFFFFFFFFu && (errno == EINVAL || errno == EIO))
        library_failed(v, p->label, errno == EIO ? "cannot read" : "rejects");
    else
        library_loaded(v, p->label);
}

void check_index(tavril_file_t *h, const policy::FileLayout &layout, const Verdicts &v) {
    const policy::BlobPlace *p = first_with(layout, TAVRIL_BLOB_CIDX);
    if (!p) return;
    tavril_blob_t info;
    errno = fuzz::kErrnoSentinel;
    const int result = tavril_find_custom_blob(h, "\x01no such class", &info, nullptr);
    if (result != 0 && (errno == EINVAL || errno == EIO))
        library_failed(v, p->label, errno == EIO ? "cannot read" : "rejects");
    else
        library_loaded(v, p->label);
}

// The class id the last lookup event names.
uint32_t last_lookup_class(size_t before) {
    const size_t count = fuzz::trace_count();
    FUZZ_CHECK(count == before + 1, "a lookup made %zu trace records", count - before);
    uint32_t event = 0;
    const std::vector<uint8_t> record = fuzz::trace_record(count - 1, &event);
    FUZZ_CHECK(event == kLookupEvent && record.size() >= 16, "no lookup event");
    return uint32_t{record[8]} | uint32_t{record[9]} << 8 | uint32_t{record[10]} << 16 |
           uint32_t{record[11]} << 24;
}

// The class blob's bytes in the file, when they lie there.
std::optional<ByteSpan> class_bytes(ByteSpan file, const policy::BlobPlace &p) {
    if (!p.inside) return std::nullopt;
    return p.size == 0 ? ByteSpan() : file.subspan(p.offset, p.size);
}

void check_classes(tavril_file_t *h, ByteSpan file, const policy::DecodedFile &decoded,
                   const Verdicts &v) {
    const fuzz::PolicyFile reference(file);
    std::set<std::string> seen;
    for (const policy::BlobPlace &p : decoded.layout.blobs) {
        if (!p.entry || !seen.insert(p.name).second) continue;  // the first entry of a name wins
        if (p.name.size() > kMaxNameLength) continue;
        const std::optional<ByteSpan> bytes = class_bytes(file, p);
        if (s_cache.find(p.name)) {
            // The library answers from the class it cached: when that came from
            // the very same bytes, it loaded them.
            if (bytes && s_cache.cached_as(p.name, *bytes)) library_loaded(v, p.label);
            continue;
        }
        if (s_cache.size() >= kMaxCachedClasses) continue;
        const policy::DecodedClass *c = nullptr;
        for (const policy::DecodedClass &d : decoded.classes)
            if (d.entry == *p.entry) c = &d;
        if (c && c->class_id == 0xFFFFFFFFu) continue;
        const size_t before = fuzz::trace_count();
        fuzz::keep_permission(tavril_get_permission(h, p.name.c_str(), "p", TAVRIL_PERM_STRICT));
        const bool loaded = last_lookup_class(before) != 0xFFFFFFFFu;
        s_cache.reach(p.name, reference);
        if (loaded)
            library_loaded(v, p.label);
        else
            library_failed(v, p.label, "rejects");
    }
}

uint64_t fnv1a(uint64_t hash, ByteSpan bytes) {
    for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
    return hash;
}

// Gives every class that names itself as the index lists it (with a name of
// kMinNameLength bytes or more) a name of the same length drawn from a hash
// of the rest of its blob, in the blob and in the index alike. Classes stay
// cached by name, so a mutated class under its old name would never be
// loaded again; renamed, each new blob gets a fresh name, and equal blobs
// the same one (whose cached copy then has the same bytes).
std::vector<uint8_t> renamed_classes(ByteSpan input) {
    std::vector<uint8_t> out(input.begin(), input.end());
    const policy::DecodedFile d = policy::decode_file(input);
    if (!d.index) return out;
    for (const policy::DecodedClass &c : d.classes) {
        if (!c.own_name || c.own_name->text != c.listed_name ||
            c.listed_name.size() < kMinNameLength)
            continue;
        const policy::BlobPlace &p = d.layout.blobs[c.place];
        const uint64_t name_at = c.own_name->at - p.offset, length = c.listed_name.size();
        const ByteSpan blob = input.subspan(p.offset, p.size);
        uint64_t hash = fnv1a(0xCBF29CE484222325ull, blob.first(name_at));
        hash = fnv1a(hash, blob.subspan(name_at + length));
        static constexpr char kDigits[] =
            "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (uint64_t i = 0; i < length; ++i) {
            const auto digit = static_cast<uint8_t>(kDigits[hash % 62]);
            hash = hash / 62 ^ (hash * 0x9E3779B97F4A7C15ull);
            out[c.own_name->at + i] = digit;
            out[d.index->entries[c.entry].name.at + i] = digit;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::InputScope scope("verify_fuzz");
    const std::vector<uint8_t> renamed = renamed_classes(ByteSpan(data, size));
    const ByteSpan file(renamed);
    Verdicts v;
    v.verified = policy::verify_policy(file);
    v.clean = !policy::has_errors(v.verified);
    const policy::ReadResult read = policy::read_policy(file);
    v.read = read.problems;
    const policy::DecodedFile decoded = policy::decode_file(file);
    for (const policy::Diagnostic &p : v.verified) {
        FUZZ_CHECK(!policy::format_problem(p).empty(), "a problem without a line");
        FUZZ_CHECK(policy::find_kind(p.id) != nullptr, "a problem of no known kind: %s",
                   policy::format_problem(p).c_str());
    }

    fuzz::write_policy_file(file);
    tavril_file_t *h = tavril_open(fuzz::kPolicyFile, 0);
    FUZZ_CHECK((h != nullptr) == read.layout.header_ok, "the library %s the file, the reader %s",
               h ? "opens" : "does not open", read.layout.header_ok ? "does" : "does not");
    FUZZ_CHECK((h != nullptr) == read.policy.has_value(), "a model exactly when the file opens");
    if (!h) {
        FUZZ_CHECK(names(v.verified, "header") || names(v.verified, "file"),
                   "the library cannot open the file, verify reports no error for it");
        return 0;
    }
    check_reads(h, read.layout, v);
    check_type_map(h, file, read.layout, v, read.policy);
    check_derive(h, read.layout, v);
    check_index(h, read.layout, v);
    check_classes(h, file, decoded, v);
    tavril_close(h);
    return 0;
}
