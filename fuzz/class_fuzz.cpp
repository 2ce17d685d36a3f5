// class_fuzz: the input is one custom class blob, which the harness places in
// a policy file behind a valid custom index, so that every input goes through
// the class load check afresh. Property: the library never crashes, never
// reads outside the blob, never hangs and never leaks; tavril_find_custom_blob
// gives the blob's bytes; a lookup resolves exactly when the blob passes the
// documented class check (reference.h), is built for the policy in force and
// names the permission with a slot, strict and not, with the documented errno
// and lookup event; and every check of a resolved permission gives what the
// class's rules give (a granted check returns 0 and leaves errno alone, a
// refused one EPERM), with its check event.
//
// The class cache. A class that loads stays cached by name for the rest of
// the process, and a later lookup of that name never reads the file again, so
// each input needs a name of its own. The name is part of the blob, though:
// the string at offset 0 of its string table must equal the name the index
// lists. So the harness writes a name of its own over that string, keeping its
// length (the bytes after it, and every NUL, stay as they are), and lists the
// blob under it. The name is a hash of the rest of the input, so an input
// gets the same name, and the same bytes, in every run: findings reproduce
// from the input alone, and a repeated input finds its own identical class in
// the cache. A name shorter than kMinNameLength (too short to be unique) is
// left alone.
//
// Every lookup of a name the cache lacks walks the whole cache, so a process
// caches at most kMaxCachedClasses classes. Beyond that, for blobs whose name
// was left alone, and for inputs whose blob_type word (which no reader
// consults) has bit 7 of its first byte set, the index lists the blob under a
// name it does not carry: the check then runs to its end and fails on the
// name, and nothing is cached. The long campaign runs
// with -fork, so processes, and with them the cache, are renewed.
#include <tavril/tavril.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "harness.h"
#include "reference.h"

namespace {

using namespace tavril::fuzz;

constexpr size_t kMaxCachedClasses = 1024;
constexpr size_t kMinNameLength = 6;
constexpr size_t kMaxPermissions = 6;
constexpr size_t kEventNameBytes = 130;  // the most a lookup event holds of both names
constexpr uint32_t kFileMagic = TAVRIL_FILE_MAGIC, kFileVersion = TAVRIL_FILE_VERSION;
constexpr uint8_t kMismatchBit = 0x80;

ClassCacheModel s_cache;

uint64_t fnv1a(uint64_t hash, const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

// A name of length characters drawn from the hash.
std::string name_from(uint64_t hash, size_t length) {
    static constexpr char kDigits[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string name;
    for (size_t i = 0; i < length; ++i) {
        name.push_back(kDigits[hash % 62]);
        hash = hash / 62 ^ (hash * 0x9E3779B97F4A7C15ull);
    }
    return name;
}

// A name no class blob of the campaign carries ('!' is not among the digits
// of rewritten names).
std::string listed_elsewhere(uint64_t hash) {
    std::string name(1, '!');
    name += name_from(hash, 12);
    return name;
}

struct Placed {
    std::vector<uint8_t> blob;  // the input, with its class name rewritten
    std::string own_name;       // the blob's name after rewriting, if rewritten
    uint64_t hash = 0;
};

Placed rename_blob(ByteSpan input) {
    Placed p;
    p.blob.assign(input.begin(), input.end());
    const Bytes b(input);
    const std::optional<uint32_t> strings = b.try_u32(36);
    const std::optional<std::string_view> name = strings ? b.string_at(*strings) : std::nullopt;
    uint64_t hash = 0xCBF29CE484222325ull;
    if (!name || name->size() < kMinNameLength) {
        p.hash = fnv1a(hash, input.data(), input.size());
        return p;
    }
    const size_t at = *strings, length = name->size();
    hash = fnv1a(hash, input.data(), at);
    hash = fnv1a(hash, input.data() + at + length, input.size() - at - length);
    hash = fnv1a(hash, reinterpret_cast<const uint8_t *>(&length), sizeof length);
    p.hash = hash;
    p.own_name = name_from(hash, length);
    std::memcpy(p.blob.data() + at, p.own_name.data(), length);
    return p;
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// header, one "CIDX" descriptor, the index listing the class under name,
// then the class blob.
std::vector<uint8_t> policy_file(const std::string &name, const std::vector<uint8_t> &blob) {
    constexpr uint32_t kIndexAt = 24, kIndexHeader = 24, kEntry = 12;
    const uint32_t index_size = kIndexHeader + kEntry + static_cast<uint32_t>(name.size()) + 1;
    const uint32_t blob_at = (kIndexAt + index_size + 3) / 4 * 4;
    std::vector<uint8_t> file;
    for (const uint32_t w : {kFileMagic, kFileVersion, 1u, TAVRIL_BLOB_CIDX, kIndexAt, index_size})
        put32(file, w);
    for (const uint32_t w :
         {TAVRIL_BLOB_CIDX, kPolicyInForce, kIndexHeader, 1u, kIndexHeader + kEntry,
          static_cast<uint32_t>(name.size()) + 1, 0u, blob_at, static_cast<uint32_t>(blob.size())})
        put32(file, w);
    file.insert(file.end(), name.begin(), name.end());
    file.push_back(0);
    file.resize(blob_at, 0);
    file.insert(file.end(), blob.begin(), blob.end());
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const InputScope scope("class_fuzz");
    const Placed placed = rename_blob(ByteSpan(data, size));
    const bool fresh = !placed.own_name.empty() && !(size > 0 && (data[0] & kMismatchBit)) &&
                       s_cache.size() < kMaxCachedClasses;
    const std::string listed = fresh ? placed.own_name : listed_elsewhere(placed.hash);

    const std::vector<uint8_t> bytes = policy_file(listed, placed.blob);
    write_policy_file(bytes);
    const PolicyFile file(bytes);
    tavril_file_t *h = tavril_open(kPolicyFile, 0);
    FUZZ_CHECK(h, "the harness's policy file does not open (errno %d)", errno);

    tavril_blob_t info{};
    void *copy = nullptr;
    FUZZ_CHECK(
        tavril_find_custom_blob(h, listed.c_str(), &info, &copy) == 0 &&
            info.type == TAVRIL_BLOB_CUST && info.size == placed.blob.size() &&
            (placed.blob.empty() || std::memcmp(copy, placed.blob.data(), placed.blob.size()) == 0),
        "find_custom_blob does not give the class blob");
    std::free(copy);

    const ClassBlob *reached = s_cache.reach(listed, file);
    const ClassProbe probe = probe_class_defensively(placed.blob, 8);
    if (!reached) {
        // The check fails: the lookup falls back, and the class stays
        // uncached. One lookup runs the check; more would only run it again.
        const std::string perm =
            probe.permission_names.empty() ? "submit" : probe.permission_names.front();
        const unsigned flags = size % 2 ? TAVRIL_PERM_STRICT : 0;
        const tavril_permission_t *p = lookup_and_verify(h, listed, perm, flags, {});
        verify_checks(p, {}, std::span(probe.sender_types).first(1),
                      std::span(probe.object_types).first(1));
        tavril_close(h);
        return 0;
    }

    std::vector<std::string> perms = reached->permission_names(kMaxPermissions);
    perms.push_back("no-such-permission");
    // Names that together hold 130 bytes still get a lookup event; 131 not.
    if (listed.size() < kEventNameBytes)
        for (const size_t extra : {0, 1})
            perms.push_back(std::string(kEventNameBytes - listed.size() + extra, 'p'));
    for (const std::string &perm : perms) {
        const ExpectedPermission expected = expect_permission(reached, perm, kPolicyInForce);
        const tavril_permission_t *strict =
            lookup_and_verify(h, listed, perm, TAVRIL_PERM_STRICT, expected);
        const tavril_permission_t *lenient = lookup_and_verify(h, listed, perm, 0, expected);
        verify_checks(strict, expected, std::span(probe.sender_types).first(1),
                      std::span(probe.object_types).first(1));
        if (!expected.slot) {
            verify_checks(lenient, expected, std::span(probe.sender_types).first(2),
                          std::span(probe.object_types).first(2));
            continue;
        }
        // The resolved slot's own ranges, for the first records, and the
        // probe's sender and object types.
        std::vector<uint32_t> otypes = probe.object_types;
        for (uint32_t r = 0; r < reached->type_count() && r < 4; ++r)
            for (const uint32_t t : reached->boundary_types(r, *expected.slot, 12))
                if (otypes.size() < 40) otypes.push_back(t);
        verify_checks(lenient, expected, probe.sender_types, otypes);
    }
    tavril_close(h);
    return 0;
}
