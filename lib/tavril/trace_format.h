// trace_format.h: the layouts of the library's trace events and of the
// simulated host's capture files, in one place for the code that writes them
// and the code that reads them. Not installed: the layouts are documented in
// docs/library.md (events) and docs/simulated-host.md (captures), and this
// header is how the repository's own code agrees on them.
//
// Every multi-byte field is a little-endian word.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavril/host.h>

namespace tavril::trace_format {

// --- The library's events (class TAVRIL_TRACE_CLASS)

// Permission lookup (TAVRIL_TRACE_PERMISSION_LOOKUP): four words, then the
// class name and the permission name with their NULs, zero padded to a
// multiple of 4.
inline constexpr size_t kLookupPid = 0;
inline constexpr size_t kLookupError = 4;
inline constexpr size_t kLookupClassId = 8;
inline constexpr size_t kLookupSlot = 12;
inline constexpr size_t kLookupHeader = 16;  // where the names start
inline constexpr size_t kLookupMax = 148;    // larger lookups are left out
inline constexpr uint32_t kNoClass = 0xFFFFFFFFu;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// Permission check (TAVRIL_TRACE_PERMISSION_CHECK): six words.
inline constexpr size_t kCheckPid = 0;
inline constexpr size_t kCheckSender = 4;
inline constexpr size_t kCheckObject = 8;
inline constexpr size_t kCheckClassId = 12;
inline constexpr size_t kCheckSlot = 16;
inline constexpr size_t kCheckOutcome = 20;
inline constexpr size_t kCheckSize = 24;

// --- Capture files (written by the simulated host)
//
// A header of kHeaderSize bytes, written whole by the process that creates
// the file, then records one after another, each starting at a multiple of
// kRecordAlign from the start of the file:
//   mark (kRecordMark), trace class, event, size of the event's bytes, pid of
//   the emitting process, reserved word (0), monotonic time in ns (8 bytes),
//   the event's bytes, zero padding to kRecordAlign.

inline constexpr uint8_t kMagic[8] = {'T', 'A', 'V', 'T', 'R', 'A', 'C', 'E'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderVersion = 8;      // word: kVersion
inline constexpr size_t kHeaderRecordAlign = 12;  // word: kRecordAlign
inline constexpr size_t kHeaderSize = 16;

inline constexpr uint32_t kRecordMark = 0x43525654u;  // the bytes 'T','V','R','C'
inline constexpr size_t kRecordMarkAt = 0;
inline constexpr size_t kRecordClass = 4;
inline constexpr size_t kRecordEvent = 8;
inline constexpr size_t kRecordSize = 12;
inline constexpr size_t kRecordPid = 16;
inline constexpr size_t kRecordReserved = 20;
inline constexpr size_t kRecordTime = 24;  // 8 bytes
inline constexpr size_t kRecordHeader = 32;
inline constexpr size_t kRecordAlign = 8;
inline constexpr size_t kRecordMaxData = HOST_TRACE_MAX_RECORD;
inline constexpr size_t kRecordMax = kRecordHeader + kRecordMaxData;

constexpr size_t padded(size_t size) { return (size + kRecordAlign - 1) / kRecordAlign * kRecordAlign; }

inline void put_u32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t *at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get_u32(const uint8_t *at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
inline uint64_t get_u64(const uint8_t *at) {
    return uint64_t{get_u32(at)} | uint64_t{get_u32(at + 4)} << 32;
}

// The capture header, in out[0, kHeaderSize).
inline void encode_header(uint8_t *out) {
    for (size_t i = 0; i < sizeof kMagic; ++i) out[i] = kMagic[i];
    put_u32(out + kHeaderVersion, kVersion);
    put_u32(out + kHeaderRecordAlign, kRecordAlign);
}

// One record into out (at least kRecordMax bytes); returns its length in the
// file. size is at most kRecordMaxData.
inline size_t encode_record(uint8_t *out, uint32_t trace_class, uint32_t event, uint32_t pid,
                            uint64_t time_ns, const void *data, size_t size) {
    put_u32(out + kRecordMarkAt, kRecordMark);
    put_u32(out + kRecordClass, trace_class);
    put_u32(out + kRecordEvent, event);
    put_u32(out + kRecordSize, static_cast<uint32_t>(size));
    put_u32(out + kRecordPid, pid);
    put_u32(out + kRecordReserved, 0);
    put_u64(out + kRecordTime, time_ns);
    const auto *bytes = static_cast<const uint8_t *>(data);
    const size_t length = kRecordHeader + padded(size);
    for (size_t i = 0; i < size; ++i) out[kRecordHeader + i] = bytes[i];
    for (size_t i = kRecordHeader + size; i < length; ++i) out[i] = 0;
    return length;
}

}  // namespace tavril::trace_format
