// writer.cpp: lays out policy files from models and from raw pieces.
//
// Every blob is laid out as: its header, then its fixed-size record arrays,
// then its string table. Headers and records are whole words, so every array
// starts 4-byte aligned within the blob; the blob ends with its last string,
// unpadded, so that its size is exactly what it holds.
#include "writer.h"

#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>

#include "parallel.h"

namespace tavril::policy {

namespace {

constexpr size_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxU16 = std::numeric_limits<uint16_t>::max();

constexpr size_t kFileHeaderSize = sizeof(tavril_file_header_t);
constexpr size_t kDescriptorSize = sizeof(tavril_blob_t);
constexpr size_t kTypeMapHeaderSize = sizeof(tavril_tm_blob_t);
constexpr size_t kDeriveHeaderSize = sizeof(tavril_derive_blob_t);
constexpr size_t kDeriveTypeSize = sizeof(tavril_derive_type_t);
constexpr size_t kDeriveMappingSize = sizeof(tavril_derive_mapping_t);
constexpr size_t kClassHeaderSize = sizeof(tavril_custom_class_blob_t);
constexpr size_t kPermissionSize = sizeof(tavril_custom_permission_t);
constexpr size_t kClassTypeFixedSize = sizeof(tavril_custom_type_t);
constexpr size_t kRuleSize = sizeof(tavril_custom_rule_t);
constexpr size_t kRangeSize = sizeof(tavril_custom_range_t);
constexpr size_t kIndexHeaderSize = sizeof(tavril_custom_index_blob_t);
constexpr size_t kIndexEntrySize = sizeof(tavril_custom_index_entry_t);

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Every offset, count and size the file stores is a 32-bit word.
uint32_t to_u32(size_t value, const char *what) {
    if (value > kMaxU32) throw WriteError(std::string(what) + " does not fit 32 bits");
    return static_cast<uint32_t>(value);
}

// Where each chunk of a file lies, given one at a time in the file's order:
// after the header and a table of descriptor_count descriptors, each at a
// multiple of 4 after the end of the one before it (zero padding between
// them), every one within the first 4 GiB, the file's addressable range.
class ChunkPlacer {
public:
    explicit ChunkPlacer(size_t descriptor_count)
        : end_(kFileHeaderSize + descriptor_count * kDescriptorSize) {}
    // Where a chunk of size bytes lies. Throws WriteError past 4 GiB.
    uint32_t place(size_t size) {
        end_ = align4(end_);
        const uint32_t offset = to_u32(end_, "chunk offset");
        to_u32(size, "chunk size");
        end_ += size;
        to_u32(end_, "chunk end");
        return offset;
    }
    // The end of the last chunk placed: the file's length.
    size_t end() const { return end_; }

private:
    size_t end_;
};

uint16_t to_u16(size_t value, const char *what) {
    if (value > kMaxU16) throw WriteError(std::string(what) + " does not fit 16 bits");
    return static_cast<uint16_t>(value);
}

void check_bounds(const Bytes &bytes, size_t offset, size_t width) {
    if (offset > bytes.size() || bytes.size() - offset < width)
        throw std::out_of_range("policy writer: word at offset " + std::to_string(offset) +
                                " lies outside " + std::to_string(bytes.size()) + " bytes");
}

// Little-endian stores into bytes whose bounds the caller checked whole.
void store_u32(uint8_t *at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void store_u16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// A blob's string table. Names are stored with their NUL byte, so a name
// that holds one would read back cut short.
class StringTable {
public:
    // share: a name added again gets the offset it got the first time.
    explicit StringTable(bool share = false) : share_(share) {}
    uint32_t add(std::string_view name) {
        if (name.find('\0') != std::string_view::npos)
            throw WriteError("name holds a NUL byte: \"" +
                             std::string(name.substr(0, name.find('\0'))) + "\\0...\"");
        if (share_) {
            const auto seen = seen_.find(name);
            if (seen != seen_.end()) return seen->second;
        }
        const uint32_t offset = to_u32(bytes_.size(), "string table");
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        bytes_.push_back(0);
        if (share_) seen_.emplace(std::string(name), offset);
        return offset;
    }
    size_t size() const { return bytes_.size(); }
    const Bytes &bytes() const { return bytes_; }

private:
    bool share_;
    std::map<std::string, uint32_t, std::less<>> seen_;
    Bytes bytes_;
};

// A blob of size bytes, all zero, ready for its fields; size must fit the
// 32-bit offsets that the file addresses it with.
Bytes blank_blob(size_t size) {
    to_u32(size, "blob size");
    return Bytes(size, 0);
}

void put_strings(Bytes &blob, size_t at, const StringTable &strings) {
    std::copy(strings.bytes().begin(), strings.bytes().end(),
              blob.begin() + static_cast<std::ptrdiff_t>(at));
}

// --- Custom class blob

// Where one sender type's rules point in the class's range array.
struct TypeLayout {
    const ClassType *type;
    uint32_t range_offset;  // first range, in the class's range array
    uint32_t rules_at;      // its first rule place, in ClassLayout::rules
};

// A rule's offset (relative to its record's range_offset) and count.
using RulePlace = std::pair<uint16_t, uint16_t>;

void check_slots(const Class &cls) {
    const size_t count = cls.permissions.size();
    for (const Permission &p : cls.permissions)
        if (p.slot != kNoSlot && p.slot >= count)
            throw WriteError("class \"" + cls.name + "\": permission \"" + p.name + "\" has slot " +
                             std::to_string(p.slot) + " of " + std::to_string(count));
}

// The sender types in ascending type_id order (stable, so duplicates keep the
// order given), and the class's range array as the runs it is made of.
struct ClassLayout {
    std::vector<TypeLayout> types;
    // The records' rules (one per permission each), one array, not a vector
    // per record; a record that points where the one before it does shares
    // that record's places.
    std::vector<RulePlace> rules;
    std::vector<Rule> runs;  // in order of the range array
    size_t range_count = 0;
};

std::vector<TypeLayout> sorted_types(const Class &cls) {
    std::vector<TypeLayout> layout;
    for (const ClassType &t : cls.types) {
        if (t.rules.size() != cls.permissions.size())
            throw WriteError("class \"" + cls.name + "\": type " + std::to_string(t.type_id) +
                             " has " + std::to_string(t.rules.size()) + " rules for " +
                             std::to_string(cls.permissions.size()) + " permissions");
        layout.push_back({&t, 0, 0});
    }
    const auto by_id = [](const TypeLayout &a, const TypeLayout &b) {
        return a.type->type_id < b.type->type_id;
    };
    // The canonical model's records come sorted already.
    if (!std::is_sorted(layout.begin(), layout.end(), by_id))
        std::stable_sort(layout.begin(), layout.end(), by_id);
    return layout;
}

// Each type's rules placed after the previous type's, one run per rule.
void place_every_run(ClassLayout &out) {
    for (TypeLayout &t : out.types) {
        t.range_offset = to_u32(out.range_count, "range index");
        t.rules_at = to_u32(out.rules.size(), "rule index");
        size_t relative = 0;
        for (const Rule rule : t.type->rules) {
            out.rules.emplace_back(to_u16(relative, "rule offset"),
                                   to_u16(rule.size(), "rule count"));
            out.runs.push_back(rule);
            relative += rule.size();
        }
        out.range_count += relative;
    }
}

// Runs compared and hashed by their ranges.
struct RunHash {
    size_t operator()(Rule run) const {
        uint64_t h = 1469598103934665603ull;
        for (const Range &r : run) h = (h ^ (uint64_t{r.low} << 16 | r.high)) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};
struct RunEqual {
    bool operator()(Rule a, Rule b) const { return std::ranges::equal(a, b); }
};

// A record's non-empty rules as distinct runs, worked out once per rule
// storage that records share: each run numbered in order of first sight.
struct StorageRuns {
    size_t total = 0;  // ranges of every rule together
    struct Run {
        uint32_t slot, id;
        size_t size;
    };
    std::vector<Run> runs;  // in slot order
};

class RunIds {
public:
    const StorageRuns &of(const Rules &rules) {
        if (rules.storage() == last_storage_ && last_) return *last_;
        const auto [it, fresh] = of_storage_.try_emplace(rules.storage());
        if (fresh)
            for (size_t k = 0; k < rules.size(); ++k) {
                const Rule rule = rules[k];
                it->second.total += rule.size();
                if (!rule.empty())
                    it->second.runs.push_back({static_cast<uint32_t>(k), id_of(rule), rule.size()});
            }
        last_storage_ = rules.storage();
        last_ = &it->second;
        return it->second;
    }
    size_t count() const { return ids_.size(); }

private:
    uint32_t id_of(Rule rule) {
        return ids_.try_emplace(rule, static_cast<uint32_t>(ids_.size())).first->second;
    }
    std::unordered_map<Rule, uint32_t, RunHash, RunEqual> ids_;
    std::unordered_map<const void *, StorageRuns> of_storage_;
    const void *last_storage_ = nullptr;
    const StorageRuns *last_ = nullptr;
};

// Each distinct run stored once where the 16-bit rule offsets allow: a rule
// points at the last copy of its run when that copy lies close enough
// behind the end of the array (every offset of the record, from the lowest
// run it uses, must fit 16 bits, whatever its other runs add); otherwise its
// run is appended. Empty rules point at offset 0. The layout depends only on
// the model, in its order, so equal models give equal bytes.
void share_runs(ClassLayout &out) {
    constexpr size_t kNotPlaced = std::numeric_limits<size_t>::max();
    RunIds ids;
    std::vector<size_t> placed;  // by run id: where its last copy starts
    std::vector<size_t> first;   // by non-empty rule of the record
    const void *previous = nullptr;  // the storage of the record before
    for (TypeLayout &t : out.types) {
        const Rules &rules = t.type->rules;
        const StorageRuns &runs = ids.of(rules);
        if (placed.size() < ids.count()) placed.resize(ids.count(), kNotPlaced);
        // A run reused at or after this point keeps every offset in 16 bits.
        const size_t reach =
            out.range_count + runs.total > kMaxU16 ? out.range_count + runs.total - kMaxU16 : 0;
        // The record before held the same rules and placed each of its runs
        // at or after its range_offset: when that is still within reach,
        // this record points where it did.
        const bool as_before = rules.storage() == previous && previous != nullptr &&
                               (&t - 1)->range_offset >= reach;
        previous = rules.storage();
        if (as_before) {
            t.range_offset = (&t - 1)->range_offset;
            t.rules_at = (&t - 1)->rules_at;
            continue;
        }
        first.clear();
        size_t base = out.range_count;
        for (const StorageRuns::Run &run : runs.runs) {
            size_t &last = placed[run.id];
            if (last == kNotPlaced || last < reach) {
                last = out.range_count;
                out.runs.push_back(rules[run.slot]);
                out.range_count += run.size;
            }
            first.push_back(last);
            base = std::min(base, last);
        }
        t.range_offset = to_u32(base, "range index");
        const size_t at = out.rules.size();
        t.rules_at = to_u32(at, "rule index");
        out.rules.resize(at + rules.size(), RulePlace{0, 0});
        for (size_t r = 0; r < runs.runs.size(); ++r)
            out.rules[at + runs.runs[r].slot] = {to_u16(first[r] - base, "rule offset"),
                                                 to_u16(runs.runs[r].size, "rule count")};
    }
}

// The reader spells every record's runs out (format.h: kMaxExpandedRuns), so
// a class whose rules reach more ranges together than it holds is refused
// here rather than written as a file the toolchain cannot read back. Sharing
// runs shrinks the file, not this figure: it is the count of ranges an
// unshared layout would store. Only the compiler's layout (shared runs) is
// held to it: a class blob laid out run by run is what tests and benchmarks
// craft for the library, which reads any size its offsets reach.
void check_expansion(const Class &cls, const ClassLayout &layout) {
    const size_t count = cls.permissions.size();
    uint64_t total = 0;
    for (const TypeLayout &t : layout.types)
        for (size_t k = 0; k < count; ++k) total += layout.rules[t.rules_at + k].second;
    if (total > kMaxExpandedRuns)
        throw WriteError("class \"" + cls.name + "\": its rules reach " + std::to_string(total) +
                         " ranges together, more than a reader spells out (" +
                         std::to_string(kMaxExpandedRuns) + ")");
}

ClassLayout lay_out_types(const Class &cls, bool share) {
    ClassLayout out;
    out.types = sorted_types(cls);
    if (share)
        share_runs(out);
    else
        place_every_run(out);
    to_u32(out.range_count, "range count");
    if (share) check_expansion(cls, out);
    return out;
}

}  // namespace

// ===========================================================================
// Little-endian helpers
// ===========================================================================

void put_u32(Bytes &bytes, size_t offset, uint32_t value) {
    check_bounds(bytes, offset, 4);
    for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_u16(Bytes &bytes, size_t offset, uint16_t value) {
    check_bounds(bytes, offset, 2);
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t get_u32(const Bytes &bytes, size_t offset) {
    check_bounds(bytes, offset, 4);
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
    return value;
}

// ===========================================================================
// Blob encoders
// ===========================================================================

Bytes encode_type_map(const std::vector<std::string> &types) {
    const uint32_t count = to_u32(types.size(), "type count");
    StringTable strings;
    std::vector<uint32_t> name_at;
    for (const std::string &name : types) name_at.push_back(strings.add(name));

    // Names hold no NUL (checked above), so strcmp sees each name whole.
    std::vector<uint32_t> sorted(count);
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::stable_sort(sorted.begin(), sorted.end(), [&types](uint32_t a, uint32_t b) {
        return std::strcmp(types[a].c_str(), types[b].c_str()) < 0;
    });

    const size_t id_to_name_at = kTypeMapHeaderSize;
    const size_t sorted_at = id_to_name_at + size_t{count} * 4;
    const size_t strings_at = align4(sorted_at + size_t{count} * 4);
    Bytes blob = blank_blob(strings_at + strings.size());
    put_u32(blob, offsetof(tavril_tm_blob_t, blob_type), TAVRIL_BLOB_TMAP);
    put_u32(blob, offsetof(tavril_tm_blob_t, type_count), count);
    put_u32(blob, offsetof(tavril_tm_blob_t, id_to_name_offset), to_u32(id_to_name_at, "offset"));
    put_u32(blob, offsetof(tavril_tm_blob_t, sorted_id_offset), to_u32(sorted_at, "offset"));
    put_u32(blob, offsetof(tavril_tm_blob_t, string_offset), to_u32(strings_at, "offset"));
    put_u32(blob, offsetof(tavril_tm_blob_t, string_size), to_u32(strings.size(), "strings"));
    for (size_t i = 0; i < count; ++i) {
        put_u32(blob, id_to_name_at + i * 4, name_at[i]);
        put_u32(blob, sorted_at + i * 4, sorted[i]);
    }
    put_strings(blob, strings_at, strings);
    return blob;
}

namespace {

Bytes derive_blob(uint32_t policy_id, const std::map<uint32_t, std::vector<DerivedName>> &derived,
                  bool share) {
    const uint32_t type_count = to_u32(derived.size(), "derive type count");
    size_t mapping_count = 0;
    for (const auto &[source, names] : derived) mapping_count += names.size();
    to_u32(mapping_count, "mapping count");

    const size_t types_at = kDeriveHeaderSize;
    const size_t mappings_at = types_at + size_t{type_count} * kDeriveTypeSize;
    const size_t strings_at = align4(mappings_at + mapping_count * kDeriveMappingSize);

    StringTable strings(share);
    std::vector<uint32_t> name_at;
    for (const auto &[source, names] : derived)
        for (const DerivedName &d : names) name_at.push_back(strings.add(d.name));

    Bytes blob = blank_blob(strings_at + strings.size());
    put_u32(blob, offsetof(tavril_derive_blob_t, blob_type), TAVRIL_BLOB_DRVT);
    put_u32(blob, offsetof(tavril_derive_blob_t, policy_id), policy_id);
    put_u32(blob, offsetof(tavril_derive_blob_t, types_offset), to_u32(types_at, "offset"));
    put_u32(blob, offsetof(tavril_derive_blob_t, type_count), type_count);
    put_u32(blob, offsetof(tavril_derive_blob_t, mapping_offset), to_u32(mappings_at, "offset"));
    put_u32(blob, offsetof(tavril_derive_blob_t, mapping_count),
            static_cast<uint32_t>(mapping_count));
    put_u32(blob, offsetof(tavril_derive_blob_t, string_offset), to_u32(strings_at, "offset"));
    put_u32(blob, offsetof(tavril_derive_blob_t, string_size), to_u32(strings.size(), "strings"));

    size_t record_at = types_at;
    size_t mapping = 0;
    for (const auto &[source, names] : derived) {
        put_u32(blob, record_at + offsetof(tavril_derive_type_t, type_id), source);
        put_u32(blob, record_at + offsetof(tavril_derive_type_t, map_offset),
                static_cast<uint32_t>(mapping));
        put_u32(blob, record_at + offsetof(tavril_derive_type_t, map_count),
                static_cast<uint32_t>(names.size()));
        record_at += kDeriveTypeSize;
        for (const DerivedName &d : names) {
            const size_t at = mappings_at + mapping * kDeriveMappingSize;
            put_u32(blob, at + offsetof(tavril_derive_mapping_t, str_offset), name_at[mapping]);
            put_u32(blob, at + offsetof(tavril_derive_mapping_t, derived_type_id), d.type_id);
            ++mapping;
        }
    }
    put_strings(blob, strings_at, strings);
    return blob;
}

// Where a class blob's arrays and strings lie, for its layout.
struct ClassPlan {
    ClassLayout layout;
    StringTable strings;
    std::vector<uint32_t> name_at;  // of each permission
    size_t record_size = 0, permissions_at = 0, types_at = 0, ranges_at = 0, strings_at = 0;
    size_t size() const { return strings_at + strings.size(); }
};

ClassPlan plan_class_blob(const Class &cls, bool share) {
    check_slots(cls);
    ClassPlan plan{lay_out_types(cls, share), StringTable(share), {}};
    const size_t permission_count = cls.permissions.size();
    // The class name comes first: the library recognises a cached class by
    // the string at offset 0.
    plan.strings.add(cls.name);
    for (const Permission &p : cls.permissions) plan.name_at.push_back(plan.strings.add(p.name));
    plan.record_size = kClassTypeFixedSize + permission_count * kRuleSize;
    plan.permissions_at = kClassHeaderSize;
    plan.types_at = plan.permissions_at + permission_count * kPermissionSize;
    plan.ranges_at = plan.types_at + plan.layout.types.size() * plan.record_size;
    plan.strings_at = align4(plan.ranges_at + plan.layout.range_count * kRangeSize);
    to_u32(plan.size(), "blob size");
    return plan;
}

// The class blob of plan, into out's zeroed bytes from base on.
void put_class_blob(Bytes &out, size_t base, const Class &cls, uint32_t policy_id,
                    const ClassPlan &plan) {
    const ClassLayout &layout = plan.layout;
    const size_t permission_count = cls.permissions.size();
    const size_t range_count = layout.range_count;
    check_bounds(out, base, plan.size());
    using H = tavril_custom_class_blob_t;
    put_u32(out, base + offsetof(H, blob_type), TAVRIL_BLOB_CUST);
    put_u32(out, base + offsetof(H, policy_id), cls.policy_id.value_or(policy_id));
    put_u32(out, base + offsetof(H, class_id), cls.class_id);
    put_u32(out, base + offsetof(H, permission_offset), to_u32(plan.permissions_at, "offset"));
    put_u32(out, base + offsetof(H, permission_count),
            to_u32(permission_count, "permission count"));
    put_u32(out, base + offsetof(H, types_offset), to_u32(plan.types_at, "offset"));
    put_u32(out, base + offsetof(H, type_count),
            to_u32(layout.types.size(), "class type count"));
    put_u32(out, base + offsetof(H, range_offset), to_u32(plan.ranges_at, "offset"));
    put_u32(out, base + offsetof(H, range_count), to_u32(range_count, "range count"));
    put_u32(out, base + offsetof(H, string_offset), to_u32(plan.strings_at, "offset"));
    put_u32(out, base + offsetof(H, string_size), to_u32(plan.strings.size(), "strings"));

    for (size_t p = 0; p < permission_count; ++p) {
        const size_t at = base + plan.permissions_at + p * kPermissionSize;
        put_u32(out, at + offsetof(tavril_custom_permission_t, name_offset), plan.name_at[p]);
        put_u32(out, at + offsetof(tavril_custom_permission_t, index), cls.permissions[p].slot);
    }

    // The records and ranges, hundreds of thousands of words in a large
    // class, are stored within the blob checked whole above.
    uint8_t *record = out.data() + base + plan.types_at;
    for (const TypeLayout &t : layout.types) {
        const RulePlace *place = layout.rules.data() + t.rules_at;
        store_u32(record + offsetof(tavril_custom_type_t, type_id), t.type->type_id);
        store_u32(record + offsetof(tavril_custom_type_t, range_offset), t.range_offset);
        for (size_t k = 0; k < permission_count; ++k, ++place) {
            uint8_t *rule = record + kClassTypeFixedSize + k * kRuleSize;
            store_u16(rule + offsetof(tavril_custom_rule_t, offset), place->first);
            store_u16(rule + offsetof(tavril_custom_rule_t, count), place->second);
        }
        record += plan.record_size;
    }
    uint8_t *range = out.data() + base + plan.ranges_at;
    for (const Rule run : layout.runs)
        for (const Range &r : run) {
            store_u16(range + offsetof(tavril_custom_range_t, low), r.low);
            store_u16(range + offsetof(tavril_custom_range_t, high), r.high);
            range += kRangeSize;
        }
    put_strings(out, base + plan.strings_at, plan.strings);
}

Bytes class_blob(const Class &cls, uint32_t policy_id, bool share) {
    const ClassPlan plan = plan_class_blob(cls, share);
    Bytes blob = blank_blob(plan.size());
    put_class_blob(blob, 0, cls, policy_id, plan);
    return blob;
}

}  // namespace

Bytes encode_derive(uint32_t policy_id,
                    const std::map<uint32_t, std::vector<DerivedName>> &derived,
                    bool share_strings) {
    return derive_blob(policy_id, derived, share_strings);
}

Bytes encode_class(const Class &cls, uint32_t policy_id, bool share_strings) {
    return class_blob(cls, policy_id, share_strings);
}

Bytes encode_custom_index(uint32_t policy_id, const std::vector<IndexEntry> &entries) {
    const uint32_t count = to_u32(entries.size(), "index entry count");
    StringTable strings;
    std::vector<uint32_t> name_at;
    for (const IndexEntry &e : entries) name_at.push_back(strings.add(e.name));

    const size_t entries_at = kIndexHeaderSize;
    const size_t strings_at = align4(entries_at + size_t{count} * kIndexEntrySize);
    Bytes blob = blank_blob(strings_at + strings.size());
    using H = tavril_custom_index_blob_t;
    put_u32(blob, offsetof(H, blob_type), TAVRIL_BLOB_CIDX);
    put_u32(blob, offsetof(H, policy_id), policy_id);
    put_u32(blob, offsetof(H, custom_index_offset), to_u32(entries_at, "offset"));
    put_u32(blob, offsetof(H, custom_index_count), count);
    put_u32(blob, offsetof(H, string_offset), to_u32(strings_at, "offset"));
    put_u32(blob, offsetof(H, string_size), to_u32(strings.size(), "strings"));
    for (size_t i = 0; i < count; ++i) {
        const size_t at = entries_at + i * kIndexEntrySize;
        put_u32(blob, at + offsetof(tavril_custom_index_entry_t, name_offset), name_at[i]);
        put_u32(blob, at + offsetof(tavril_custom_index_entry_t, blob_offset),
                entries[i].blob_offset);
        put_u32(blob, at + offsetof(tavril_custom_index_entry_t, blob_size), entries[i].blob_size);
    }
    put_strings(blob, strings_at, strings);
    return blob;
}

// ===========================================================================
// The container
// ===========================================================================

ChunkPlaces place_chunks(size_t descriptor_count, const std::vector<size_t> &sizes) {
    ChunkPlacer placer(descriptor_count);
    ChunkPlaces places;
    for (const size_t size : sizes) places.offsets.push_back(placer.place(size));
    places.end = placer.end();
    return places;
}

void put_file_header(Bytes &file, uint32_t magic, uint32_t version, uint32_t blob_count) {
    put_u32(file, offsetof(tavril_file_header_t, magic), magic);
    put_u32(file, offsetof(tavril_file_header_t, version), version);
    put_u32(file, offsetof(tavril_file_header_t, blob_count), blob_count);
}

void put_descriptor(Bytes &file, size_t index, uint32_t tag, uint32_t offset, uint32_t size) {
    const size_t at = kFileHeaderSize + index * kDescriptorSize;
    put_u32(file, at + offsetof(tavril_blob_t, type), tag);
    put_u32(file, at + offsetof(tavril_blob_t, offset), offset);
    put_u32(file, at + offsetof(tavril_blob_t, size), size);
}

// ===========================================================================
// The compiler's layout (its canonical model: canonical.cpp)
// ===========================================================================

Bytes encode_groups(const std::map<std::string, std::vector<uint32_t>> &groups) {
    StringTable strings;
    std::vector<uint32_t> name_at;
    size_t member_count = 0;
    for (const auto &[name, members] : groups) {
        name_at.push_back(strings.add(name));
        member_count += members.size();
    }
    const size_t records_at = kGroupsHeaderSize;
    const size_t members_at = records_at + groups.size() * kGroupRecordSize;
    const size_t strings_at = members_at + member_count * kGroupMemberSize;
    Bytes blob = blank_blob(strings_at + strings.size());
    put_u32(blob, offsetof(GroupsBlob, blob_type), kGroupsTag);
    put_u32(blob, offsetof(GroupsBlob, group_count), to_u32(groups.size(), "group count"));
    put_u32(blob, offsetof(GroupsBlob, groups_offset), to_u32(records_at, "offset"));
    put_u32(blob, offsetof(GroupsBlob, members_offset), to_u32(members_at, "offset"));
    put_u32(blob, offsetof(GroupsBlob, string_offset), to_u32(strings_at, "offset"));
    put_u32(blob, offsetof(GroupsBlob, string_size), to_u32(strings.size(), "strings"));
    size_t record_at = records_at;
    size_t member = 0;
    size_t g = 0;
    for (const auto &[name, members] : groups) {
        put_u32(blob, record_at + offsetof(GroupRecord, name_offset), name_at[g++]);
        put_u32(blob, record_at + offsetof(GroupRecord, first_member),
                static_cast<uint32_t>(member));
        put_u32(blob, record_at + offsetof(GroupRecord, member_count),
                static_cast<uint32_t>(members.size()));
        record_at += kGroupRecordSize;
        for (uint32_t id : members) put_u32(blob, members_at + kGroupMemberSize * member++, id);
    }
    put_strings(blob, strings_at, strings);
    return blob;
}

// Type map, derive blob, the class blobs (reached through the index only, so
// without descriptors of their own), the custom index, then the groups blob.
Bytes lay_out(const Policy &policy) { return encode_canonical(canonical_policy(policy)); }

// One pass is possible because every chunk whose size is not known before it
// is laid out, a class blob, comes before anything that depends on it: the
// custom index, which says where each class blob lies, follows the classes,
// and the header and descriptor table, which say where the other chunks lie,
// are given last. Their own size is fixed by the descriptor count alone, so
// the first chunk's place is known before any chunk is laid out. Each class
// blob is planned once, laid out into a buffer of its own size, handed to
// the sink and freed: the file is never whole in memory unless the sink keeps
// it.
// What the class blobs made at once hold, about (emit_canonical): two blobs
// of a class of 20,000 senders over 16 permissions (1.2 MB each) at once,
// for about as much memory as the model frees by then.
constexpr size_t kBlobsInFlight = size_t{3} << 20;

size_t emit_canonical(const Policy &c, const std::vector<ToolchainBlob> &extra,
                      const FileSink &sink) {
    const size_t descriptors = 2 + (c.classes.empty() ? 0 : 1) + (c.groups.empty() ? 0 : 1) +
                               (c.assertions.empty() ? 0 : 1) + extra.size();
    Bytes table(kFileHeaderSize + descriptors * kDescriptorSize, 0);
    put_file_header(table, TAVRIL_FILE_MAGIC, TAVRIL_FILE_VERSION,
                    to_u32(descriptors, "blob count"));
    ChunkPlacer placer(descriptors);
    size_t described = 0;
    // Places a chunk after the ones before it, describes it when it has a
    // tag, and gives it to the sink; returns where it lies.
    const auto emit = [&](std::optional<uint32_t> tag, std::span<const uint8_t> bytes) {
        const uint32_t offset = placer.place(bytes.size());
        if (tag)
            put_descriptor(table, described++, *tag, offset,
                           static_cast<uint32_t>(bytes.size()));
        sink(offset, bytes);
        return offset;
    };
    emit(TAVRIL_BLOB_TMAP, encode_type_map(c.types));
    emit(TAVRIL_BLOB_DRVT, derive_blob(c.policy_id, c.derived, true));
    // The class blobs are made a window at a time, on up to every usable
    // core, and given to the sink in class order. The window holds about
    // kBlobsInFlight bytes of blobs, judged by the largest made so far:
    // many small classes are made at once, large ones one by one, so that
    // the blobs held never add much to the model's memory.
    std::vector<IndexEntry> entries;
    const size_t cores = usable_cores();
    size_t window = 1, largest = 0;
    std::vector<Bytes> blobs;
    for (size_t first = 0; first < c.classes.size(); first += blobs.size()) {
        blobs.resize(std::min(window, c.classes.size() - first));
        for_each_at_once(blobs.size(), [&](size_t k) {
            blobs[k] = class_blob(c.classes[first + k], c.policy_id, true);
        });
        for (size_t k = 0; k < blobs.size(); ++k) {
            const uint32_t offset = emit(std::nullopt, blobs[k]);
            entries.push_back({c.classes[first + k].name, offset,
                               static_cast<uint32_t>(blobs[k].size())});
            largest = std::max(largest, blobs[k].size());
            Bytes().swap(blobs[k]);
        }
        window = std::clamp<size_t>(kBlobsInFlight / std::max<size_t>(largest, 1), 1, cores);
    }
    if (!entries.empty()) emit(TAVRIL_BLOB_CIDX, encode_custom_index(c.policy_id, entries));
    if (!c.groups.empty()) emit(kGroupsTag, encode_groups(c.groups));
    if (!c.assertions.empty()) emit(kAssertionsTag, encode_assertions(c.assertions));
    for (const ToolchainBlob &b : extra) emit(b.tag, b.make ? b.make() : b.data);
    sink(0, table);
    return placer.end();
}

// The chunks are kept as they come and joined once the file's length is
// known: the file is allocated once, its pages are touched only as chunks
// are copied in, and each chunk is freed once copied, so that the file and
// its chunks are not both held whole.
Bytes encode_canonical(const Policy &c, const std::vector<ToolchainBlob> &extra) {
    std::vector<std::pair<size_t, Bytes>> chunks;
    const size_t length =
        emit_canonical(c, extra, [&](size_t offset, std::span<const uint8_t> bytes) {
            chunks.emplace_back(offset, Bytes(bytes.begin(), bytes.end()));
        });
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Bytes file;
    file.reserve(length);
    for (auto &[offset, bytes] : chunks) {
        file.resize(offset);  // the zero padding before the chunk
        file.insert(file.end(), bytes.begin(), bytes.end());
        Bytes().swap(bytes);
    }
    file.resize(length);
    return file;
}

}  // namespace tavril::policy
