// format_rules.h: the policy file's load rules, written once.
//
// Internal: included by the library (tavril.cpp) and by the toolchain's
// reader (lib/policy/reader.cpp), never installed. Both judge a blob with the
// same arithmetic: 64-bit sums of the stored 32-bit fields, one bound for
// every array and string, the 32-bit rule sum the check walks. The checks are
// templated on a reporter that receives each fault and says whether to go
// on: the library's stops at the first (its load fails with EINVAL), the
// reader's records every fault with its offset and goes on.
//
// Everything here builds without exceptions, RTTI or allocation.
#pragma once

#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "trace_format.h"

namespace tavril::format {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "policy files are little-endian and read in place");

inline constexpr uint32_t kNoSlot = TAVRIL_PERMISSION_NO_SLOT;

// Blob fields may lie at any offset, so words are loaded bytewise; on the
// little-endian hosts we support this is one unaligned load.
inline uint32_t load_u32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint16_t load_u16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Every field, in a header or in a record anywhere in a blob, is read as base
// plus offsetof(record, field), with no assumption about alignment.
inline uint32_t u32_at(const void *base, uint64_t offset) {
    return load_u32(static_cast<const uint8_t *>(base) + offset);
}

inline uint16_t u16_at(const void *base, uint64_t offset) {
    return load_u16(static_cast<const uint8_t *>(base) + offset);
}

// A class blob's type record: type_id, range_offset, one rule per rule slot.
inline constexpr uint64_t kClassRecordFixed = 8;  // type_id and range_offset
inline constexpr uint64_t kClassRuleSize = sizeof(tavril_custom_rule_t);
inline constexpr uint64_t class_record_size(uint32_t permission_count) {
    return kClassRecordFixed + uint64_t{permission_count} * kClassRuleSize;
}

// The bytes of one blob, where it lies in its file (base), and the bounds
// arithmetic of the load checks. All offsets are 64-bit, so no sum of stored
// 32-bit values wraps.
class BlobView {
public:
    explicit BlobView(std::span<const uint8_t> bytes, uint64_t base = 0)
        : bytes_(bytes), base_(base), last_nul_(find_last_nul(bytes)) {}
    BlobView(const void *data, size_t size)
        : BlobView(std::span<const uint8_t>(static_cast<const uint8_t *>(data), size)) {}

    const uint8_t *data() const { return bytes_.data(); }
    uint64_t size() const { return bytes_.size(); }
    // The file offset of offset inside the blob.
    uint64_t at(uint64_t offset) const { return base_ + offset; }

    // Whether count records of record_size bytes starting at offset lie
    // inside. An empty array holds nothing to read, wherever it points.
    bool holds(uint64_t offset, uint64_t count, uint64_t record_size) const {
        if (count == 0) return true;
        if (offset > bytes_.size()) return false;
        return record_size == 0 || count <= (bytes_.size() - offset) / record_size;
    }

    // Whether a NUL-terminated string starting at offset ends inside the
    // blob. Every position up to the last NUL byte has a NUL at or after it,
    // so one scan per blob answers this for every string.
    bool holds_string(uint64_t offset) const { return last_nul_ && offset <= *last_nul_; }

    // Unchecked: the caller has bounded offset.
    const char *str(uint64_t offset) const {
        return reinterpret_cast<const char *>(bytes_.data() + offset);
    }

    // Checked reads for callers that read before they judge: 0, or the empty
    // string, outside the blob.
    uint32_t u32(uint64_t offset) const { return holds(offset, 1, 4) ? u32_at(data(), offset) : 0; }
    uint16_t u16(uint64_t offset) const { return holds(offset, 1, 2) ? u16_at(data(), offset) : 0; }
    std::string_view text(uint64_t offset) const {
        return holds_string(offset) ? std::string_view(str(offset)) : std::string_view();
    }

private:
    static std::optional<uint64_t> find_last_nul(std::span<const uint8_t> bytes) {
        const void *nul = bytes.empty() ? nullptr : memrchr(bytes.data(), 0, bytes.size());
        if (!nul) return std::nullopt;
        return static_cast<uint64_t>(static_cast<const uint8_t *>(nul) - bytes.data());
    }

    std::span<const uint8_t> bytes_;
    uint64_t base_ = 0;
    std::optional<uint64_t> last_nul_;
};

// The permission lookup event (TAVRIL_TRACE_PERMISSION_LOOKUP) in its record
// form (trace_format.h): a 16-byte header, then the class and permission
// names with their NULs, padded to 4 bytes; a lookup whose record would pass
// the maximum (148 bytes) emits none. The limit on the names alone follows in
// lib/policy/format.h.
inline constexpr size_t kLookupEventMax = trace_format::kLookupMax;
inline constexpr size_t kLookupEventHeader = trace_format::kLookupHeader;

// ---- Rules and their ranges

// The range records a rule selects.
struct RuleRanges {
    uint32_t first;  // index into the class's range array
    uint16_t count;
};

// The ranges of rule slot of the type record at record. The first index is
// the record's range_offset plus the rule's offset, summed in 32 bits as the
// file format defines it (so it may wrap). The load check bounds exactly what
// this gives, and the check walks exactly that.
inline RuleRanges rule_ranges(const uint8_t *record, uint32_t slot) {
    const uint8_t *rule = record + offsetof(tavril_custom_type_t, permissions) +
                          uint64_t{slot} * sizeof(tavril_custom_rule_t);
    return {u32_at(record, offsetof(tavril_custom_type_t, range_offset)) +
                u16_at(rule, offsetof(tavril_custom_rule_t, offset)),
            u16_at(rule, offsetof(tavril_custom_rule_t, count))};
}

// The same sum from fields already read.
inline constexpr uint32_t rule_first(uint32_t range_offset, uint16_t offset) {
    return range_offset + offset;
}
inline constexpr uint64_t rule_end(uint32_t first, uint16_t count) {
    return uint64_t{first} + count;
}

// The walk that decides a rule: ranges in stored order, the first whose low
// lies above otype ends it. range(i) gives a record with low and high.
template <typename RangeAt>
bool ranges_grant(uint32_t count, uint32_t otype, RangeAt range) {
    for (uint32_t i = 0; i < count; ++i) {
        const auto r = range(i);
        if (otype < r.low) return false;
        if (otype <= r.high) return true;
    }
    return false;
}

// ---- Load checks

// One reason a blob does not load. field is the blob offset of the field or
// record at fault; the other members are what a message needs.
struct Fault {
    enum class Kind {
        short_blob,  // fewer bytes than the header
        array,       // count records of record_size at offset run past the blob
        name,        // the string at table_offset does not end inside
        sorted_id,   // value is not below count
        slot,        // rule slot value is not below count
        run,         // a record's run [first, first + count) runs past the array
        class_name,  // the string table holds no class name ending inside
    };
    Kind kind;
    const char *what;  // the array or header: "name array", "type map", ...
    uint64_t field = 0;
    uint64_t index = 0;  // the record's position in its array
    uint64_t offset = 0, count = 0, record_size = 0;
    uint64_t value = 0;   // table_offset for names; the id or slot; run first
    uint64_t record = 0;  // for runs: the blob offset of the record
};

// A reporter is callable as bool(const Fault &): true to go on.
inline bool stop_at_first(const Fault &) { return false; }

namespace detail {
template <typename Report>
bool header_fits(const BlobView &b, uint64_t header, const char *what, Report &report) {
    if (b.size() >= header) return true;
    report(Fault{Fault::Kind::short_blob, what, 0, 0, 0, 0, header, 0});
    return false;
}
}  // namespace detail

// Bounds of an array of count records at offset, the header field at field.
template <typename Report>
bool check_array(const BlobView &b, uint64_t field, uint64_t offset, uint64_t count,
                 uint64_t record_size, const char *what, Report &report) {
    if (b.holds(offset, count, record_size)) return true;
    report(Fault{Fault::Kind::array, what, field, 0, offset, count, record_size, 0});
    return false;
}

// The type map: both arrays inside, every name ends inside, every sorted id
// below the count. Order is verify's business.
template <typename Report>
bool check_type_map(const BlobView &b, Report &&report) {
    using H = tavril_tm_blob_t;
    if (!detail::header_fits(b, sizeof(H), "type map", report)) return false;
    const uint32_t count = u32_at(b.data(), offsetof(H, type_count));
    const uint32_t names = u32_at(b.data(), offsetof(H, id_to_name_offset));
    const uint32_t sorted = u32_at(b.data(), offsetof(H, sorted_id_offset));
    const uint64_t strings = u32_at(b.data(), offsetof(H, string_offset));
    // Both arrays are judged before either is read.
    bool ok = check_array(b, offsetof(H, id_to_name_offset), names, count, 4, "name array", report);
    ok = check_array(b, offsetof(H, sorted_id_offset), sorted, count, 4, "sorted id array",
                     report) &&
         ok;
    if (!ok) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t name = u32_at(b.data(), names + i * 4);
        if (!b.holds_string(strings + name)) {
            ok = false;
            if (!report(Fault{Fault::Kind::name, "type", names + i * 4, i, 0, 0, 0, name}))
                return false;
        }
        const uint32_t id = u32_at(b.data(), sorted + i * 4);
        if (id >= count) {
            ok = false;
            if (!report(Fault{Fault::Kind::sorted_id, "sorted position", sorted + i * 4, i, 0,
                              count, 0, id}))
                return false;
        }
    }
    return ok;
}

// The custom index: its entry array inside and every class name ending inside.
template <typename Report>
bool check_custom_index(const BlobView &b, Report &&report) {
    using H = tavril_custom_index_blob_t;
    using E = tavril_custom_index_entry_t;
    if (!detail::header_fits(b, sizeof(H), "custom index", report)) return false;
    const uint32_t entries = u32_at(b.data(), offsetof(H, custom_index_offset));
    const uint32_t count = u32_at(b.data(), offsetof(H, custom_index_count));
    const uint64_t strings = u32_at(b.data(), offsetof(H, string_offset));
    if (!check_array(b, offsetof(H, custom_index_offset), entries, count, sizeof(E),
                     "entry array", report))
        return false;
    bool ok = true;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = entries + i * sizeof(E);
        const uint32_t name = u32_at(b.data(), entry + offsetof(E, name_offset));
        if (b.holds_string(strings + name)) continue;
        ok = false;
        if (!report(Fault{Fault::Kind::name, "entry", entry, i, 0, 0, 0, name})) return false;
    }
    return ok;
}

// A class blob's header, class name and permission records: each name ends
// inside, each rule slot lies below the permission count (or is none).
template <typename Report>
bool check_class_permissions(const BlobView &b, Report &&report) {
    using H = tavril_custom_class_blob_t;
    using P = tavril_custom_permission_t;
    if (!detail::header_fits(b, sizeof(H), "class blob", report)) return false;
    const uint64_t permissions = u32_at(b.data(), offsetof(H, permission_offset));
    const uint32_t count = u32_at(b.data(), offsetof(H, permission_count));
    const uint64_t strings = u32_at(b.data(), offsetof(H, string_offset));
    bool ok = true;
    if (!b.holds_string(strings)) {
        ok = false;
        if (!report(Fault{Fault::Kind::class_name, "class blob", offsetof(H, string_offset), 0,
                          strings, 0, 0, 0}))
            return false;
    }
    if (!check_array(b, offsetof(H, permission_offset), permissions, count, sizeof(P),
                     "permission-name array", report))
        return false;
    for (uint64_t p = 0; p < count; ++p) {
        const uint64_t record = permissions + p * sizeof(P);
        const uint32_t name = u32_at(b.data(), record + offsetof(P, name_offset));
        const uint32_t slot = u32_at(b.data(), record + offsetof(P, index));
        if (!b.holds_string(strings + name)) {
            ok = false;
            if (!report(Fault{Fault::Kind::name, "permission", record, p, 0, 0, 0, name}))
                return false;
        }
        if (slot != kNoSlot && slot >= count) {
            ok = false;
            if (!report(Fault{Fault::Kind::slot, "permission", record + offsetof(P, index), p, 0,
                              count, 0, slot}))
                return false;
        }
    }
    return ok;
}

// The rules of one rule slot that a permission selects: the type records
// inside (the array is judged once, by the caller's first slot), and in every
// record the slot's ranges inside the range array.
template <typename Report>
bool check_slot_rules(const BlobView &b, uint32_t slot, Report &&report) {
    using H = tavril_custom_class_blob_t;
    const uint64_t types = u32_at(b.data(), offsetof(H, types_offset));
    const uint32_t type_count = u32_at(b.data(), offsetof(H, type_count));
    const uint64_t ranges = u32_at(b.data(), offsetof(H, range_offset));
    const uint64_t record_size = class_record_size(u32_at(b.data(), offsetof(H, permission_count)));
    bool ok = true;
    for (uint64_t t = 0; t < type_count; ++t) {
        const uint64_t record = types + t * record_size;
        const RuleRanges rule = rule_ranges(b.data() + record, slot);
        if (rule.count == 0 ||
            b.holds(ranges, rule_end(rule.first, rule.count), sizeof(tavril_custom_range_t)))
            continue;
        ok = false;
        if (!report(Fault{Fault::Kind::run, "rule",
                          record + offsetof(tavril_custom_type_t, permissions) + uint64_t{slot} * 4,
                          t, 0, rule.count, sizeof(tavril_custom_range_t), rule.first, record}))
            return false;
    }
    return ok;
}

// Whether the type record array lies inside, for the rules of any slot.
template <typename Report>
bool check_class_types(const BlobView &b, Report &&report) {
    using H = tavril_custom_class_blob_t;
    return check_array(b, offsetof(H, types_offset), u32_at(b.data(), offsetof(H, types_offset)),
                       u32_at(b.data(), offsetof(H, type_count)),
                       class_record_size(u32_at(b.data(), offsetof(H, permission_count))),
                       "type record array", report);
}

// The derive blob's type records inside, and each record's run of mappings
// inside the mapping array. end receives how far the runs reach together.
template <typename Report>
bool check_derive_runs(const BlobView &b, uint64_t &end, Report &&report) {
    using H = tavril_derive_blob_t;
    using T = tavril_derive_type_t;
    end = 0;
    if (!detail::header_fits(b, sizeof(H), "derive blob", report)) return false;
    const uint32_t types = u32_at(b.data(), offsetof(H, types_offset));
    const uint32_t count = u32_at(b.data(), offsetof(H, type_count));
    const uint64_t mappings = u32_at(b.data(), offsetof(H, mapping_offset));
    if (!check_array(b, offsetof(H, types_offset), types, count, sizeof(T), "type record array",
                     report))
        return false;
    bool ok = true;
    for (uint64_t t = 0; t < count; ++t) {
        const uint64_t record = types + t * sizeof(T);
        const uint64_t first = u32_at(b.data(), record + offsetof(T, map_offset));
        const uint64_t n = u32_at(b.data(), record + offsetof(T, map_count));
        if (n == 0) continue;
        if (!b.holds(mappings, first + n, sizeof(tavril_derive_mapping_t))) {
            ok = false;
            if (!report(Fault{Fault::Kind::run, "source type", record, t, 0, n,
                              sizeof(tavril_derive_mapping_t), first, record}))
                return false;
            continue;
        }
        if (first + n > end) end = first + n;
    }
    return ok;
}

// Whether mapping i names a string that ends inside the blob.
inline bool derive_mapping_ok(const BlobView &b, uint64_t i) {
    using H = tavril_derive_blob_t;
    const uint64_t mappings = u32_at(b.data(), offsetof(H, mapping_offset));
    const uint64_t strings = u32_at(b.data(), offsetof(H, string_offset));
    return b.holds_string(
        strings + u32_at(b.data(), mappings + i * sizeof(tavril_derive_mapping_t) +
                                        offsetof(tavril_derive_mapping_t, str_offset)));
}

}  // namespace tavril::format
