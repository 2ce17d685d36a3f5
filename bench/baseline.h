// baseline.h: the least work each measured operation needs, as plain calls.
//
// A baseline reads the same bytes as the library (blobs taken from the same
// policy file) with the same algorithm the file format fixes, and nothing
// else: no handle, no lock, no errno bookkeeping beyond the documented result.
// Each is defined in baseline.cpp and kept out of line, so that it costs a call
// as the library does.
#pragma once

#include <tavril/host.h>
#include <tavril/tavril.h>

#include <cstdint>

namespace tavril::bench {

// A custom class blob and the rule slot of one permission in it.
struct ClassBytes {
    const uint8_t *types = nullptr;  // type-record array
    uint32_t type_count = 0;
    uint32_t record_size = 0;
    const uint8_t *ranges = nullptr;  // range array
    uint32_t class_id = 0;
    uint32_t slot = 0;
};

// A view of the blob at blob (kept alive by the caller), for permission slot.
ClassBytes view_class(const void *blob, uint32_t slot);

// Bisection over the type records and the walk over the rule's ranges: 0 when
// granted, -1 with errno EPERM when refused.
int baseline_check(const sender_info *info, uint32_t otype, const ClassBytes *cls);

// The same, and then the same host trace call with the same 24-byte record
// as the library's check.
int baseline_check_traced(const sender_info *info, uint32_t otype, const ClassBytes *cls);

// A type map blob.
struct TypeMapBytes {
    const uint8_t *id_to_name = nullptr;
    const uint8_t *sorted_ids = nullptr;
    const char *strings = nullptr;
    uint32_t type_count = 0;
};

TypeMapBytes view_type_map(const void *blob);

// Bisection over the sorted id array with strcmp, as the file format fixes.
uint32_t baseline_type_id(const TypeMapBytes *map, const char *name);

// One bounds check and two array reads.
const char *baseline_type_name(const TypeMapBytes *map, uint32_t id);

// The cached-class part of a permission lookup: the class found by name in a
// list of one, the permission name searched, a handle allocated (the caller
// frees it).
void *baseline_lookup(const void *class_blob, const char *class_name, const char *perm_name);

// What opening a policy file needs from the system: open, the header and the
// descriptor table read, close. Returns the blob count, or -1.
int baseline_open_close(const char *path);

}  // namespace tavril::bench
