// format.h: the policy file's layout as the toolchain writes and reads it.
//
// The library's own blobs are described by <tavril/tavril_file.h> and their
// load rules by lib/tavril/format_rules.h; this adds what only the toolchain
// knows: its groups blob, the sizes a compiler needs to know before it lays
// a class out, the little-endian helpers, and the limits in one place.
#pragma once

#include <tavril/tavril_file.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavril/format_rules.h"

namespace tavril::policy {

using Bytes = std::vector<uint8_t>;

// ---- Little-endian helpers for building and patching bytes. They only touch
// bytes that exist: an offset whose word would run past the end throws
// std::out_of_range, so a patch at a wrong offset cannot grow a blob unseen.

void put_u32(Bytes &bytes, size_t offset, uint32_t value);
void put_u16(Bytes &bytes, size_t offset, uint16_t value);
uint32_t get_u32(const Bytes &bytes, size_t offset);

// ---- The groups blob, tag "GRPS": the source's groups, so that tools
// reading a compiled file can speak of them again. The library ignores it.
// All words u32 little-endian; offsets from the start of the blob. Group
// records are sorted by name under strcmp, names unique; each group's members
// (type ids) ascend, each once.

inline constexpr uint32_t kGroupsTag = 0x53505247u;  // "GRPS"

struct GroupsBlob {
    uint32_t blob_type;  // kGroupsTag
    uint32_t group_count;
    uint32_t groups_offset;   // the group records
    uint32_t members_offset;  // the member array
    uint32_t string_offset;
    uint32_t string_size;
};

struct GroupRecord {
    uint32_t name_offset;   // in the string table
    uint32_t first_member;  // index into the member array
    uint32_t member_count;
};

inline constexpr size_t kGroupsHeaderSize = sizeof(GroupsBlob);
inline constexpr size_t kGroupRecordSize = sizeof(GroupRecord);
inline constexpr size_t kGroupMemberSize = 4;
static_assert(kGroupsHeaderSize == 24 && kGroupRecordSize == 12);

// ---- The assertions blob, tag "ASRT": the source's never and
// never_reach rules (assertion.h), so that verify can check a file's own
// grants against them and decompile can give them back. The library
// ignores it. All words u32 little-endian; offsets from the start of the
// blob; a run is (first, count) into an array, and the runs of all records
// together take no more entries than the array has:
//   header (44 bytes): blob_type "ASRT", never_count, never_offset,
//                      reach_count, reach_offset, interval_count,
//                      interval_offset, name_count, name_offset,
//                      string_offset, string_size
//   never record (48 bytes): class name, reason (string offsets; an empty
//                      reason is none), then runs of permissions (names),
//                      senders, except_senders, objects, except_objects
//                      (intervals)
//   reach record (28 bytes): reason, then runs of from, to (intervals) and
//                      through (names; none: every derived name)
//   interval (8 bytes): low, high type ids; each run ascending, disjoint and
//                      apart
//   name (4 bytes): a string offset
inline constexpr uint32_t kAssertionsTag = 0x54525341u;  // "ASRT"
inline constexpr size_t kAssertionsHeaderSize = 44;
inline constexpr size_t kNeverRecordSize = 48;
inline constexpr size_t kReachRecordSize = 28;

// ---- Class blob sizes: what the compiler checks before it lays a class out
// and what the writer lays out.

inline constexpr uint64_t kClassHeaderSize = sizeof(tavril_custom_class_blob_t);
inline constexpr uint64_t kPermissionRecordSize = sizeof(tavril_custom_permission_t);
inline constexpr uint64_t kRangeRecordSize = sizeof(tavril_custom_range_t);
using format::class_record_size;  // a type record of a class with n permissions
// A rule's offset into its sender's ranges is 16 bits: a rule starts within
// the first kMaxRuleOffset + 1 ranges of its sender.
inline constexpr uint64_t kMaxRuleOffset = 0xFFFF;
// Blobs are addressed by 32-bit offsets and sizes.
inline constexpr uint64_t kMaxBlobSize = 0xFFFFFFFFu;

// The fixed part of a class blob: header, permission records, and the class
// name with its NUL (the permission names and the type records come on top).
inline constexpr uint64_t class_fixed_size(uint64_t permission_count, uint64_t name_size) {
    return kClassHeaderSize + kPermissionRecordSize * permission_count + name_size + 1;
}

// ---- Limits

// The lookup event's record holds at most format::kLookupEventMax (148)
// bytes: its 16-byte header and both names with their NULs. The names alone,
// without NULs, may so hold at most 130 bytes together; a longer pair is
// looked up without an event.
inline constexpr size_t kLookupEventNames = format::kLookupEventMax - format::kLookupEventHeader - 2;
static_assert(kLookupEventNames == 130);
static_assert(format::kLookupEventMax % 4 == 0, "the record is padded to 4 bytes");

// The greatest object type id: ranges are 16-bit.
inline constexpr uint32_t kMaxObjectType = 65535;

// What the reader spells out in its model beyond the file's own bytes.
// Records may share a stored name or a run of group members, which the model
// copies for each record; a file whose model would hold more than
// kModelBytesPerFileByte times its size plus kModelBytesSlack bytes of names
// and members is refused with a problem before anything is built. Files the
// compiler writes store each name once per table and each group's members
// once, so they stay far below.
inline constexpr uint64_t kModelBytesPerFileByte = 16;
inline constexpr uint64_t kModelBytesSlack = uint64_t{64} << 20;
inline constexpr uint64_t model_budget(uint64_t file_size) {
    return kModelBytesPerFileByte * file_size + kModelBytesSlack;
}

// The most mappings, or ranges, that the records of one blob may reach
// together in the reader's model: 2^24, far beyond what a policy holds (a
// million rules).
inline constexpr uint64_t kMaxExpandedRuns = uint64_t{1} << 24;

}  // namespace tavril::policy
