// policy_fuzz: the input is a policy file, driven through every public
// operation. Property: whatever the file holds, the library never crashes,
// never reads outside a buffer, never hangs and never leaks, and every answer
// is the one the file's format gives, as a second, bounds-checked reader
// (reference.h) works it out:
//   - tavril_open makes a handle exactly when the header and the descriptor
//     table are sound (EINVAL otherwise), also as the default handle; a second
//     default open is refused with EBUSY;
//   - iteration returns every descriptor in table order, each blob's data is
//     the file's bytes at its extent (EIO when it lies outside), then ENOENT;
//     a search by tag gives the first descriptor with that tag and its bytes,
//     and the next search the descriptor after it; loading cached blobs in
//     between moves no iteration;
//   - tavril_find_custom_blob gives, for every name of the index, the first
//     entry of that name and the bytes at the extent it reports; ENOENT,
//     EINVAL, EIO as the index is absent, malformed or unreadable;
//   - type names of ids 0 .. min(type_count, 64) are the map's, and a found
//     id's name compares equal to the name looked up (found whenever the
//     sorted array is in order and holds the name);
//   - derived names ("run", "child", the derive blob's own) resolve, for
//     several own types, to what the blob maps them to, also through
//     tavril_transition_type and tavril_posix_spawnattr_settypeid;
//   - permission lookups for the index's classes resolve exactly when the
//     class loads (or was cached), is built for the policy in force and names
//     the permission with a slot; strict and not; with the documented errno
//     and lookup event; a granted check returns 0 and leaves errno alone, a
//     refused one gives EPERM, and each decision on a resolved permission
//     emits its check event;
//   - NULL handles mean the default handle (the same type-name pointers),
//     after a failed default open fail with that open's errno, and otherwise
//     open the default file for the one call.
//
// The library links with the default path "tavril-default.bin", and the
// harness works in a private directory where every input is written to that
// name, so that NULL handles open the input too.
//
// Process-wide state. The policy id in force is fetched once per process: the
// simulated host reports kPolicyInForce (5) from the start, as the seeds
// expect. Classes stay in the library's cache for the rest of the process,
// by name. The harness mirrors that cache (ClassCacheModel), and looks a class
// up only when the answer does not depend on earlier inputs: a class not yet
// cached, or cached from the very bytes this file holds for it. That keeps
// every finding reproducible from its input alone. New classes are cached for
// at most kMaxCachedClasses names per process (64): every lookup of a name
// the cache lacks walks the whole cache, so it must stay small; class blobs
// themselves are fuzzed, each one fresh, by class_fuzz. Permission handles are
// kept in a bounded ring (the harness frees the oldest).
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <spawn.h>

#include <algorithm>
#include <cctype>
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

constexpr size_t kMaxCachedClasses = 64;
constexpr size_t kMaxTypeIds = 64;
constexpr size_t kMaxClasses = 6;
constexpr size_t kMaxPermissions = 4;
constexpr size_t kMaxNameLength = 64;
constexpr uint32_t kAbsentTag = 0x454E4F4Eu;  // "NONE"
constexpr uint32_t kKnownTags[] = {TAVRIL_BLOB_TMAP, TAVRIL_BLOB_DRVT, TAVRIL_BLOB_CIDX,
                                   TAVRIL_BLOB_CUST};
constexpr tavril_blob_t kUnwritten{0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu};
constexpr uint32_t kSomeTypes[] = {0, 1};  // for checks of handles that refuse everything

ClassCacheModel s_cache;

bool same(const tavril_blob_t &a, const Descriptor &b) {
    return a.type == b.tag && a.offset == b.offset && a.size == b.size;
}

bool untouched(const tavril_blob_t &a) {
    return a.type == kUnwritten.type && a.offset == kUnwritten.offset && a.size == kUnwritten.size;
}

bool contains(const std::vector<uint32_t> &values, uint32_t v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

void add_name(std::vector<std::string> &names, std::string_view name, size_t cap) {
    if (names.size() < cap && name.size() <= kMaxNameLength &&
        std::find(names.begin(), names.end(), name) == names.end())
        names.emplace_back(name);
}

// The name with the case of its first letter changed: a different name.
std::string other_case(std::string name) {
    for (char &ch : name) {
        const auto u = static_cast<unsigned char>(ch);
        if (std::isalpha(u)) {
            ch = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
            break;
        }
    }
    return name;
}

// What a data read of descriptor d must give: the bytes at its extent, or
// EIO when the extent lies outside the file. Frees the data.
void expect_data(const PolicyFile &file, const Descriptor &d, int result, int error, void *data,
                 const char *what) {
    const std::optional<ByteSpan> bytes = file.extent(d.offset, d.size);
    if (!bytes) {
        FUZZ_CHECK(result == -1 && error == EIO && !data,
                   "%s: blob at %u+%u past the end of %zu bytes gave %d (errno %d)", what, d.offset,
                   d.size, file.bytes().size(), result, error);
        return;
    }
    FUZZ_CHECK(result == 0 && data, "%s: blob at %u+%u gave %d (errno %d)", what, d.offset, d.size,
               result, error);
    FUZZ_CHECK(bytes->empty() || std::memcmp(data, bytes->data(), bytes->size()) == 0,
               "%s: data differs from the file's bytes at %u+%u", what, d.offset, d.size);
    std::free(data);
}

// --- Blobs by iteration and by tag

void check_iteration(tavril_file_t *h, const PolicyFile &file) {
    const std::vector<Descriptor> &table = file.table();
    tavril_reset(h);
    for (size_t i = 0; i < table.size(); ++i) {
        if (i == table.size() / 2) {
            // Loading the handle's cached blobs moves no iteration.
            tavril_get_type_id(h, "");
            tavril_find_custom_blob(h, "", nullptr, nullptr);
            tavril_resolve_name(h, "run", 0);
        }
        tavril_blob_t info = kUnwritten;
        void *data = nullptr;
        errno = kErrnoSentinel;
        const int result = tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, &data);
        const int error = errno;
        FUZZ_CHECK(same(info, table[i]), "iteration step %zu reported tag %#x at %u+%u", i,
                   info.type, info.offset, info.size);
        expect_data(file, table[i], result, error, data, "iteration");
    }
    for (int past = 0; past < 2; ++past) {
        tavril_blob_t info = kUnwritten;
        errno = kErrnoSentinel;
        const int result = tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr);
        FUZZ_CHECK(result == -1 && errno == ENOENT && untouched(info),
                   "iteration past the end gave %d (errno %d)", result, errno);
    }
    tavril_reset(h);
    tavril_blob_t info = kUnwritten;
    const int result = tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr);
    FUZZ_CHECK(table.empty() ? result == -1 : result == 0 && same(info, table[0]),
               "the first step after a reset gave %d", result);
}

void check_tag_searches(tavril_file_t *h, const PolicyFile &file) {
    const std::vector<Descriptor> &table = file.table();
    std::vector<uint32_t> tags(std::begin(kKnownTags), std::end(kKnownTags));
    for (const Descriptor &d : table)
        if (d.tag != TAVRIL_BLOB_NEXT && tags.size() < 12 && !contains(tags, d.tag))
            tags.push_back(d.tag);
    if (!contains(tags, kAbsentTag)) tags.push_back(kAbsentTag);

    for (const uint32_t tag : tags) {
        const std::optional<size_t> first = file.first_with(tag);
        tavril_blob_t info = kUnwritten;
        void *data = nullptr;
        errno = kErrnoSentinel;
        const int result = tavril_find_blob(h, tag, &info, &data);
        const int error = errno;
        if (!first) {
            FUZZ_CHECK(result == -1 && error == ENOENT && untouched(info) && !data,
                       "search for absent tag %#x gave %d (errno %d)", tag, result, error);
        } else {
            FUZZ_CHECK(same(info, table[*first]),
                       "search for tag %#x reported %u+%u, not descriptor %zu", tag, info.offset,
                       info.size, *first);
            expect_data(file, table[*first], result, error, data, "search by tag");
        }
        // The search left the position on what it found (at the end when it
        // found nothing).
        const size_t next = first ? *first + 1 : table.size();
        tavril_blob_t after = kUnwritten;
        errno = kErrnoSentinel;
        const int step = tavril_find_blob(h, TAVRIL_BLOB_NEXT, &after, nullptr);
        if (next < table.size())
            FUZZ_CHECK(step == 0 && same(after, table[next]),
                       "the step after a search for %#x did not give descriptor %zu", tag, next);
        else
            FUZZ_CHECK(step == -1 && errno == ENOENT && untouched(after),
                       "the step after a search for %#x past the end gave %d", tag, step);
        FUZZ_CHECK((tavril_find_blob(h, tag, nullptr, nullptr) == 0) == first.has_value(),
                   "search for %#x without outputs disagrees", tag);
    }
}

// --- Custom index

std::vector<std::string> index_names(const PolicyFile &file, size_t cap) {
    ByteSpan index;
    if (file.read_first(TAVRIL_BLOB_CIDX, &index) != Load::ok) return {};
    return index_names_defensively(index, cap);
}

void check_custom_index(tavril_file_t *h, const PolicyFile &file) {
    ByteSpan index_bytes;
    const Load load = file.read_first(TAVRIL_BLOB_CIDX, &index_bytes);
    const std::optional<CustomIndex> index =
        load == Load::ok ? CustomIndex::check(Bytes(index_bytes)) : std::nullopt;

    std::vector<std::string> names;
    for (const std::string &n : index_names(file, 16)) add_name(names, n, 16);
    for (size_t i = 0, listed = names.size(); i < listed && i < 4; ++i)
        add_name(names, other_case(names[i]), 24);
    for (const char *n : {"spool", "file", "", "no-such-class"}) add_name(names, n, 28);

    tavril_reset(h);
    for (const std::string &name : names) {
        tavril_blob_t info = kUnwritten;
        void *data = nullptr;
        errno = kErrnoSentinel;
        const int result = tavril_find_custom_blob(h, name.c_str(), &info, &data);
        const int error = errno;
        const char *n = name.c_str();
        if (load != Load::ok || !index) {
            const int want = load == Load::absent       ? ENOENT
                             : load == Load::unreadable ? EIO
                                                        : EINVAL;
            FUZZ_CHECK(result == -1 && error == want && untouched(info) && !data,
                       "find_custom_blob(%s) on an index that does not load gave %d (errno %d, "
                       "expected %d)",
                       n, result, error, want);
            continue;
        }
        const std::optional<CustomIndex::Entry> entry = index->find(name);
        if (!entry) {
            FUZZ_CHECK(result == -1 && error == ENOENT && untouched(info) && !data,
                       "find_custom_blob(%s), not in the index, gave %d (errno %d)", n, result,
                       error);
            continue;
        }
        const Descriptor d{TAVRIL_BLOB_CUST, entry->offset, entry->size};
        FUZZ_CHECK(same(info, d), "find_custom_blob(%s) reported %#x %u+%u, the index %u+%u", n,
                   info.type, info.offset, info.size, entry->offset, entry->size);
        expect_data(file, d, result, error, data, "find_custom_blob");

        // Without a descriptor output it still reads the same bytes.
        data = nullptr;
        const int again = tavril_find_custom_blob(h, name.c_str(), nullptr, &data);
        expect_data(file, d, again, errno, data, "find_custom_blob without descriptor");
    }
    // None of this moved the iteration, which stands before the first blob.
    tavril_blob_t info = kUnwritten;
    const int result = tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr);
    FUZZ_CHECK(file.table().empty() ? result == -1 : result == 0 && same(info, file.table()[0]),
               "find_custom_blob moved the iteration");
}

// --- Type map

std::optional<TypeMap> type_map(const PolicyFile &file, uint32_t *raw_count) {
    ByteSpan bytes;
    *raw_count = 4;
    if (file.read_first(TAVRIL_BLOB_TMAP, &bytes) != Load::ok) return std::nullopt;
    if (const auto count = Bytes(bytes).try_u32(4)) *raw_count = *count;
    return TypeMap::check(Bytes(bytes));
}

std::vector<std::string> check_type_map(tavril_file_t *h, const PolicyFile &file) {
    uint32_t raw_count = 0;
    const std::optional<TypeMap> map = type_map(file, &raw_count);
    std::vector<std::string> names;

    std::vector<uint32_t> ids;
    for (uint32_t id = 0; id <= std::min<uint32_t>(raw_count, kMaxTypeIds); ++id) ids.push_back(id);
    ids.push_back(0xFFFFFFFFu);
    if (raw_count > kMaxTypeIds) ids.push_back(raw_count - 1);
    for (const uint32_t id : ids) {
        errno = kErrnoSentinel;
        const char *name = tavril_get_type_name(h, id);
        if (map && id < map->count()) {
            FUZZ_CHECK(name && map->name(id) == name, "type_name(%u) is not the map's name", id);
            add_name(names, name, kMaxTypeIds);
        } else {
            FUZZ_CHECK(!name && errno == ENOTYPE, "type_name(%u) with %s gave %s (errno %d)", id,
                       map ? "an id past the map" : "no usable map", name ? "a name" : "NULL",
                       errno);
        }
    }
    for (size_t i = 0, found = names.size(); i < found && i < 4; ++i)
        add_name(names, other_case(names[i]), kMaxTypeIds + 4);
    add_name(names, "", kMaxTypeIds + 8);
    add_name(names, "no-such-type", kMaxTypeIds + 8);

    for (const std::string &name : names) {
        errno = kErrnoSentinel;
        const uint32_t id = tavril_get_type_id(h, name.c_str());
        const int error = errno;
        if (id != kNoType) {
            FUZZ_CHECK(map && id < map->count() && map->name(id) == name,
                       "type_id(%s) gave %u, whose name differs", name.c_str(), id);
            errno = kErrnoSentinel;
            const char *back = tavril_get_type_name(h, id);
            FUZZ_CHECK(back && name == back, "type_name(type_id(%s)) differs", name.c_str());
        } else {
            FUZZ_CHECK(error == ENOTYPE, "type_id(%s) failed with errno %d", name.c_str(), error);
            FUZZ_CHECK(!map || !map->ordered() || !map->holds(name),
                       "type_id(%s) missed a name the ordered map holds", name.c_str());
        }
        FUZZ_CHECK(tavril_resolve_name(h, name.c_str(), TAVRIL_TYPE_NAME) == id,
                   "resolve_name(%s, TYPE_NAME) differs from type_id", name.c_str());
    }
    return names;
}

// --- Derived names

struct DeriveExpectation {
    Load load = Load::absent;
    std::optional<DeriveBlob> blob;

    // The answers a derived lookup may give, and the errno of a failure.
    std::vector<uint32_t> answers(uint32_t own_type, const std::string &name) const {
        return blob ? blob->answers(own_type, name) : std::vector<uint32_t>{kNoType};
    }
    int failure_errno() const {
        switch (load) {
            case Load::absent:
                return ENOENT;
            case Load::unreadable:
                return EIO;
            default:
                return blob ? ENOTYPE : EINVAL;
        }
    }
};

void check_derived(tavril_file_t *h, const PolicyFile &file,
                   const std::vector<std::string> &type_names) {
    DeriveExpectation expect;
    ByteSpan bytes;
    expect.load = file.read_first(TAVRIL_BLOB_DRVT, &bytes);
    if (expect.load == Load::ok) {
        expect.blob = DeriveBlob::check(Bytes(bytes));
        if (!expect.blob) expect.load = Load::malformed;
    }

    std::vector<std::string> names{"run", "child"};
    if (expect.blob)
        for (const std::string &n : expect.blob->names(8)) add_name(names, n, 10);
    add_name(names, "", 11);
    std::vector<uint32_t> own_types{0, 1, 2, 0xFFFFFFFFu};
    if (expect.blob)
        for (const uint32_t t : expect.blob->sources(4))
            if (!contains(own_types, t)) own_types.push_back(t);

    for (const uint32_t own : own_types) {
        host_sim_set_own_type(own);
        for (const std::string &name : names) {
            errno = kErrnoSentinel;
            const uint32_t got = tavril_resolve_name(h, name.c_str(), 0);
            const int error = errno;
            const std::vector<uint32_t> answers = expect.answers(own, name);
            FUZZ_CHECK(contains(answers, got), "resolve_name(%s) for own type %u gave %u",
                       name.c_str(), own, got);
            if (got == kNoType)
                FUZZ_CHECK(error == expect.failure_errno(),
                           "resolve_name(%s) failed with errno %d, expected %d", name.c_str(),
                           error, expect.failure_errno());
            if (expect.blob)
                FUZZ_CHECK(tavril_type_id() == own,
                           "a derived lookup did not refresh the own type");
        }
    }

    // Moving the process and preparing a child resolve the same way.
    const uint32_t own = own_types.back();
    host_sim_set_own_type(own);
    errno = kErrnoSentinel;
    const int moved = tavril_transition_type(h, nullptr, 0);
    const std::vector<uint32_t> run = expect.answers(own, "run");
    if (moved == 0)
        FUZZ_CHECK(contains(run, tavril_type_id()), "transition to \"run\" reached type %u",
                   tavril_type_id());
    else
        FUZZ_CHECK(moved == -1 && errno == ENOTYPE && contains(run, kNoType),
                   "transition to \"run\" failed with %d (errno %d)", moved, errno);

    host_sim_set_own_type(own);
    posix_spawnattr_t attr;
    FUZZ_CHECK(posix_spawnattr_init(&attr) == 0, "harness: posix_spawnattr_init");
    std::vector<std::pair<std::string, uint32_t>> spawns{{"child", 0}};
    if (!type_names.empty()) spawns.emplace_back(type_names.front(), TAVRIL_TYPE_NAME);
    for (const auto &[name, flags] : spawns) {
        errno = kErrnoSentinel;
        const int result = tavril_posix_spawnattr_settypeid(h, &attr, name.c_str(), flags);
        const int error = errno;
        uint32_t xflags = 0, type = 0;
        FUZZ_CHECK(
            host_sim_spawnattr_get(&attr, &xflags, &type) == 0 && (xflags & HOST_SPAWN_APPLY_TYPE),
            "settypeid(%s) did not mark the attributes", name.c_str());
        const uint32_t want = flags ? tavril_get_type_id(h, name.c_str()) : kNoType;
        if (flags)
            FUZZ_CHECK(type == want, "settypeid(%s, TYPE_NAME) recorded %u, type_id %u",
                       name.c_str(), type, want);
        else
            FUZZ_CHECK(contains(expect.answers(own, name), type), "settypeid(%s) recorded %u",
                       name.c_str(), type);
        FUZZ_CHECK(type == kNoType ? result == -1 && error == ENOTYPE : result == 0,
                   "settypeid(%s) recorded %u and gave %d (errno %d)", name.c_str(), type, result,
                   error);
    }
    posix_spawnattr_destroy(&attr);
}

// --- Permissions

// Looks class_name up through handle (strict and not) for a few permissions,
// when the answer cannot depend on earlier inputs, and checks the handles.
void check_class(tavril_file_t *handle, const PolicyFile &file, const std::string &class_name) {
    const ClassCacheModel::Candidate now = ClassCacheModel::candidate(class_name, file);
    if (s_cache.find(class_name)) {
        if (!now.found || !s_cache.cached_as(class_name, now.bytes)) return;
    } else if (now.loads && s_cache.size() >= kMaxCachedClasses) {
        return;
    }
    const ClassBlob *reached = s_cache.reach(class_name, file);

    const ClassProbe probe = probe_class_defensively(now.bytes, 8);
    std::vector<std::string> perms;
    if (reached)
        for (const std::string &p : reached->permission_names(kMaxPermissions - 1))
            add_name(perms, p, kMaxPermissions - 1);
    else
        for (const std::string &p : probe.permission_names) add_name(perms, p, 1);
    add_name(perms, "no-such-permission", kMaxPermissions);

    for (const std::string &perm : perms) {
        const ExpectedPermission expected = expect_permission(reached, perm, kPolicyInForce);
        const tavril_permission_t *strict =
            lookup_and_verify(handle, class_name, perm, TAVRIL_PERM_STRICT, expected);
        verify_checks(strict, expected, std::span(probe.sender_types).first(1),
                      std::span(probe.object_types).first(1));
        const tavril_permission_t *lenient =
            lookup_and_verify(handle, class_name, perm, 0, expected);
        std::vector<uint32_t> otypes = probe.object_types;
        if (expected.slot)
            for (uint32_t r = 0; r < reached->type_count() && r < 2; ++r)
                for (const uint32_t t : reached->boundary_types(r, *expected.slot, 8))
                    if (!contains(otypes, t)) otypes.push_back(t);
        verify_checks(lenient, expected, probe.sender_types, otypes);
    }
}

std::vector<std::string> class_names(const PolicyFile &file) {
    std::vector<std::string> names;
    for (const std::string &n : index_names(file, 16)) add_name(names, n, kMaxClasses - 2);
    for (const char *n : {"spool", "file", "net"}) add_name(names, n, kMaxClasses);
    return names;
}

void check_permissions(tavril_file_t *h, const PolicyFile &file) {
    for (const std::string &name : class_names(file)) check_class(h, file, name);
}

// --- NULL handles

void check_default_handle(const PolicyFile &file, const std::vector<std::string> &type_names) {
    errno = kErrnoSentinel;
    tavril_file_t *d = tavril_open(nullptr, TAVRIL_USE_AS_DEFAULT);
    FUZZ_CHECK((d != nullptr) == file.opens(), "default open gave %s for a file that %s",
               d ? "a handle" : "NULL", file.opens() ? "opens" : "does not open");
    if (!d) {
        FUZZ_CHECK(errno == EINVAL, "a failed default open set errno %d", errno);
        // No handle at all now: calls fail with the failed open's EINVAL.
        errno = kErrnoSentinel;
        FUZZ_CHECK(
            tavril_find_blob(nullptr, TAVRIL_BLOB_TMAP, nullptr, nullptr) == -1 && errno == EINVAL,
            "find_blob after a failed default open");
        errno = kErrnoSentinel;
        FUZZ_CHECK(tavril_get_type_id(nullptr, "init") == kNoType && errno == EINVAL,
                   "type_id after a failed default open");
        errno = kErrnoSentinel;
        tavril_permission_t *p =
            tavril_get_permission(nullptr, "spool", "submit", TAVRIL_PERM_STRICT);
        FUZZ_CHECK(!p && errno == EINVAL, "strict lookup after a failed default open");
        errno = kErrnoSentinel;
        p = tavril_get_permission(nullptr, "spool", "submit", 0);
        keep_permission(p);
        FUZZ_CHECK(p && errno == EINVAL, "lookup after a failed default open");
        verify_checks(p, {}, kSomeTypes, kSomeTypes);
        tavril_close(nullptr);  // back to no default
        return;
    }
    errno = kErrnoSentinel;
    FUZZ_CHECK(!tavril_open(kPolicyFile, TAVRIL_USE_AS_DEFAULT) && errno == EBUSY,
               "a second default open was not refused with EBUSY");
    for (uint32_t id = 0; id < 4; ++id)
        FUZZ_CHECK(tavril_get_type_name(nullptr, id) == tavril_get_type_name(d, id),
                   "type_name(NULL, %u) is not the default handle's", id);
    for (const std::string &name : type_names)
        FUZZ_CHECK(tavril_get_type_id(nullptr, name.c_str()) == tavril_get_type_id(d, name.c_str()),
                   "type_id(NULL, %s) is not the default handle's", name.c_str());
    // The default handle keeps its iteration from call to call.
    tavril_reset(d);
    for (size_t i = 0; i < std::min<size_t>(file.table().size(), 3); ++i) {
        tavril_blob_t info = kUnwritten;
        FUZZ_CHECK(tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &info, nullptr) == 0 &&
                       same(info, file.table()[i]),
                   "step %zu over the default handle", i);
    }
    const std::vector<std::string> classes = class_names(file);
    if (!classes.empty()) check_class(nullptr, file, classes.front());
    tavril_close(d);
}

void check_temporary_handles(const PolicyFile &file, const std::vector<std::string> &type_names) {
    // No default is set: each NULL call opens the default file for itself.
    for (const uint32_t tag : {TAVRIL_BLOB_TMAP, TAVRIL_BLOB_NEXT}) {
        tavril_blob_t info = kUnwritten;
        errno = kErrnoSentinel;
        const int result = tavril_find_blob(nullptr, tag, &info, nullptr);
        const int error = errno;
        const std::optional<size_t> at =
            !file.opens() ? std::nullopt
            : tag == TAVRIL_BLOB_NEXT
                ? (file.table().empty() ? std::nullopt : std::optional<size_t>(0))
                : file.first_with(tag);
        if (at)
            FUZZ_CHECK(result == 0 && same(info, file.table()[*at]),
                       "find_blob(NULL, %#x) on a temporary handle", tag);
        else
            FUZZ_CHECK(result == -1 && error == (file.opens() ? ENOENT : EINVAL),
                       "find_blob(NULL, %#x) gave %d (errno %d)", tag, result, error);
    }
    errno = kErrnoSentinel;
    FUZZ_CHECK(!tavril_get_type_name(nullptr, 0) && errno == EINVAL,
               "type_name(NULL) on a temporary handle gave a name or errno %d", errno);
    if (!file.opens()) {
        errno = kErrnoSentinel;
        FUZZ_CHECK(tavril_get_type_id(nullptr, "init") == kNoType && errno == EINVAL,
                   "type_id(NULL) without a file that opens");
        errno = kErrnoSentinel;
        tavril_permission_t *p = tavril_get_permission(nullptr, "spool", "submit", 0);
        keep_permission(p);
        FUZZ_CHECK(p && errno == EINVAL, "lookup without a file that opens set errno %d", errno);
        verify_checks(p, {}, kSomeTypes, kSomeTypes);
        return;
    }
    tavril_file_t *h = tavril_open(kPolicyFile, 0);
    FUZZ_CHECK(h, "a file that opened once no longer opens");
    for (const std::string &name : type_names)
        FUZZ_CHECK(tavril_get_type_id(nullptr, name.c_str()) == tavril_get_type_id(h, name.c_str()),
                   "type_id(NULL, %s) differs from an explicit handle's", name.c_str());
    tavril_close(h);
    const std::vector<std::string> classes = class_names(file);
    if (classes.size() > 1) check_class(nullptr, file, classes[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const InputScope scope("policy_fuzz");
    const ByteSpan input(data, size);
    write_policy_file(input);
    const PolicyFile file(input);

    errno = kErrnoSentinel;
    tavril_file_t *h = tavril_open(kPolicyFile, 0);
    FUZZ_CHECK((h != nullptr) == file.opens(), "open gave %s for a file that %s",
               h ? "a handle" : "NULL", file.opens() ? "opens" : "does not open");
    std::vector<std::string> type_names;
    if (!h) {
        FUZZ_CHECK(errno == EINVAL, "a refused file set errno %d, not EINVAL", errno);
    } else {
        check_iteration(h, file);
        check_tag_searches(h, file);
        check_custom_index(h, file);
        type_names = check_type_map(h, file);
        check_derived(h, file, type_names);
        check_permissions(h, file);
        tavril_close(h);
    }
    if (type_names.size() > 8) type_names.resize(8);
    check_default_handle(file, type_names);
    check_temporary_handles(file, type_names);
    return 0;
}
