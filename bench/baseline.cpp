// baseline.cpp: the plain-call baselines of baseline.h.
#include "baseline.h"

#include <tavril/tavril_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tavril::bench {

namespace {

// Answers permission checks, type lookups and permission lookups directly from raw policy blobs.
// view_class and view_type_map turn header offsets into pointers, and the check and type functions
// work from those views without copying, so the blob must outlive them. Both checks share decide,
// which finds the sender's record and then walks one rule's ranges. Offsets and counts are used as
// stored, so a well-formed blob is a precondition.
uint32_t u32(const void *p) {
    uint32_t v;
    // Copying the bytes allows a field at any alignment and avoids aliasing trouble; the value is
    // read in host byte order.
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t u16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t header_word(const void *blob, size_t offset) {
    return u32(static_cast<const uint8_t *>(blob) + offset);
}

// Relies on records sorted by ascending id, with the id as the first word of each. Returns null
// when the sender has no record.
const uint8_t *find_record(const ClassBytes *cls, uint32_t key) {
    int32_t left = 0;
    // Signed bounds make an empty table start with right at -1, so the loop never runs.
    int32_t right = static_cast<int32_t>(cls->type_count) - 1;
    while (left <= right) {
        const int32_t mid = (left + right) / 2;
        const uint8_t *probe = cls->types + static_cast<size_t>(mid) * cls->record_size;
        const uint32_t id = u32(probe);
        if (id < key)
            left = mid + 1;
        else if (id > key)
            right = mid - 1;
        else
            return probe;
    }
    return nullptr;
}

bool walk_rule(const ClassBytes *cls, const uint8_t *record, uint32_t otype) {
    const uint8_t *rule = record + offsetof(tavril_custom_type_t, permissions) + cls->slot * 4u;
    // A rule's first index is relative to its record's range_offset: 100 in the record and 5 in
    // the rule start the walk at range 105 of the class-wide array.
    const uint32_t first = u32(record + offsetof(tavril_custom_type_t, range_offset)) + u16(rule);
    const uint16_t count = u16(rule + offsetof(tavril_custom_rule_t, count));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *range = cls->ranges + (uint64_t{first} + i) * sizeof(tavril_custom_range_t);
        // Ranges must be ascending and include both ends. With 2-5 and 10-20, type 7 passes the
        // first range, falls below 10 and is refused without reading further.
        if (otype < u16(range)) return false;
        if (otype <= u16(range + offsetof(tavril_custom_range_t, high))) return true;
    }
    return false;
}

// A sender without a record is refused exactly like one whose ranges don't hold the object type.
bool decide(const sender_info *info, uint32_t otype, const ClassBytes *cls) {
    const uint8_t *record = find_record(cls, info->type_id);
    return record && walk_rule(cls, record, otype);
}

}  // namespace

ClassBytes view_class(const void *blob, uint32_t slot) {
    using H = tavril_custom_class_blob_t;
    const auto *base = static_cast<const uint8_t *>(blob);
    ClassBytes c;
    c.types = base + header_word(blob, offsetof(H, types_offset));
    c.type_count = header_word(blob, offsetof(H, type_count));
    // A record is two words plus one four-byte rule per permission, so the stride varies by class:
    // three permissions give (3 + 2) * 4 = 20 bytes.
    c.record_size = (header_word(blob, offsetof(H, permission_count)) + 2) * 4;
    c.ranges = base + header_word(blob, offsetof(H, range_offset));
    c.class_id = header_word(blob, offsetof(H, class_id));
    // Must be below the permission count; a larger slot would make walk_rule read past this
    // record's rules.
    c.slot = slot;
    return c;
}

__attribute__((noinline)) int baseline_check(const sender_info *info, uint32_t otype,
                                             const ClassBytes *cls) {
    if (decide(info, otype, cls)) return 0;
    errno = EPERM;
    return -1;
}

__attribute__((noinline)) int baseline_check_traced(const sender_info *info, uint32_t otype,
                                                    const ClassBytes *cls) {
    const bool granted = decide(info, otype, cls);
    const uint32_t outcome = granted ? 0 : EPERM;
    // Built for both outcomes, so refusals are traced too; the last word is 0 or EPERM.
    const uint32_t record[6] = {
        static_cast<uint32_t>(info->pid), info->type_id, otype, cls->class_id, cls->slot, outcome};
    if (!granted) errno = EPERM;
    host_trace_event(TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, record, sizeof record);
    return granted ? 0 : -1;
}

TypeMapBytes view_type_map(const void *blob) {
    const auto *base = static_cast<const uint8_t *>(blob);
    TypeMapBytes m;
    m.type_count = header_word(blob, offsetof(tavril_tm_blob_t, type_count));
    m.id_to_name = base + header_word(blob, offsetof(tavril_tm_blob_t, id_to_name_offset));
    m.sorted_ids = base + header_word(blob, offsetof(tavril_tm_blob_t, sorted_id_offset));
    m.strings = reinterpret_cast<const char *>(
        base + header_word(blob, offsetof(tavril_tm_blob_t, string_offset)));
    return m;
}

// sorted_ids holds ids in strcmp order of their names, not in numeric order. If id 0 is "server"
// and id 1 is "client", the array is 1, 0; looking up "server" probes id 1 first, moves right and
// returns 0.
__attribute__((noinline)) uint32_t baseline_type_id(const TypeMapBytes *map, const char *name) {
    int32_t left = 0;
    int32_t right = static_cast<int32_t>(map->type_count) - 1;
    while (left <= right) {
        const int32_t mid = (left + right) / 2;
        const uint32_t id = u32(map->sorted_ids + size_t{static_cast<uint32_t>(mid)} * 4);
        const int order = std::strcmp(name, map->strings + u32(map->id_to_name + size_t{id} * 4));
        if (order > 0)
            left = mid + 1;
        else if (order < 0)
            right = mid - 1;
        else
            return id;
    }
    return TAVRIL_NO_TYPE;
}

__attribute__((noinline)) const char *baseline_type_name(const TypeMapBytes *map, uint32_t id) {
    // Ids index id_to_name directly, so this bound keeps the read inside the array.
    if (id >= map->type_count) return nullptr;
    return map->strings + u32(map->id_to_name + size_t{id} * 4);
}

__attribute__((noinline)) void *baseline_lookup(const void *class_blob, const char *class_name,
                                                const char *perm_name) {
    using H = tavril_custom_class_blob_t;
    const auto *base = static_cast<const uint8_t *>(class_blob);
    const char *strings =
        reinterpret_cast<const char *>(base + header_word(class_blob, offsetof(H, string_offset)));
    // The class name is the first string of the string area, so no offset is needed to find it.
    if (std::strcmp(strings, class_name) != 0) return nullptr;
    const uint8_t *names = base + header_word(class_blob, offsetof(H, permission_offset));
    const uint32_t count = header_word(class_blob, offsetof(H, permission_count));
    // Scanned in stored order, so the cost grows with the permission's position.
    for (uint32_t p = 0; p < count; ++p) {
        const uint8_t *record = names + size_t{p} * sizeof(tavril_custom_permission_t);
        if (std::strcmp(strings + u32(record), perm_name) != 0) continue;
        // Zeroed, with the permission's index in the third word. A failed allocation returns null,
        // just as an unknown name does.
        auto *handle = static_cast<uint32_t *>(std::calloc(1, 16));
        if (handle) handle[2] = u32(record + offsetof(tavril_custom_permission_t, index));
        return handle;
    }
    return nullptr;
}

__attribute__((noinline)) int baseline_open_close(const char *path) {
    constexpr uint32_t kMaxDescriptors = 64;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    tavril_file_header_t header;
    tavril_blob_t table[kMaxDescriptors];
    int result = -1;
    // The count is tested before the second read because it sizes a read into a fixed stack array.
    // A short read or more than 64 descriptors leaves the result at -1, and both still reach
    // close.
    if (read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
        header.blob_count <= kMaxDescriptors) {
        const size_t bytes = header.blob_count * sizeof(tavril_blob_t);
        if (read(fd, table, bytes) == static_cast<ssize_t>(bytes))
            result = static_cast<int>(header.blob_count);
    }
    close(fd);
    return result;
}

}  // namespace tavril::bench
