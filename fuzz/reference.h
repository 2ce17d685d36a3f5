// reference.h: a second reader of the policy file, for the fuzz targets.
//
// It is written from the documented file format (docs/policy-file.md,
// <tavril/tavril_file.h>), not from the library, and every read it makes is
// bounds-checked, so it can be pointed at any bytes. Whether a blob passes
// its load check it asks of the toolchain's reader (lib/policy/reader.h),
// which verify_fuzz holds to the library blob by blob. It answers what the
// library must answer for a file: whether a handle opens, which blob each
// search finds, whether a blob passes its load check, and what the type,
// derived-name and permission lookups give. The targets compare the library
// against it.
//
// Where the format leaves the library a choice (which of several equal keys a
// bisection reaches, what a bisection over unsorted records finds), the
// reference gives the set of acceptable answers instead of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::fuzz {

using ByteSpan = std::span<const uint8_t>;

inline constexpr uint32_t kNoType = 0xFFFFFFFFu;
inline constexpr uint32_t kNoSlot = 0x7FFFFFFFu;

// Bytes with bounds-checked little-endian reads. The checked accessors stop
// the process when asked for bytes outside: that is a fault of the harness,
// never of the library, and says so.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(ByteSpan bytes) : bytes_(bytes) {}

    uint64_t size() const { return bytes_.size(); }
    ByteSpan span() const { return bytes_; }
    // Whether [offset, offset + length) lies inside.
    bool inside(uint64_t offset, uint64_t length) const;
    // Whether count records of record_size bytes from offset lie inside. An
    // array with no records holds nothing to read, wherever it points.
    bool array_inside(uint64_t offset, uint64_t count, uint64_t record_size) const;
    // The NUL-terminated string at offset, when its NUL lies inside.
    std::optional<std::string_view> string_at(uint64_t offset) const;

    std::optional<uint32_t> try_u32(uint64_t offset) const;
    uint32_t u32(uint64_t offset) const;
    uint16_t u16(uint64_t offset) const;
    std::string_view str(uint64_t offset) const;

private:
    ByteSpan bytes_;
};

// ---- Container

struct Descriptor {
    uint32_t tag = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    bool operator==(const Descriptor &) const = default;
};

// How loading a blob into a handle ends, and the error number the library
// reports for it where the caller sees that number.
enum class Load { ok, absent, unreadable, malformed };

class PolicyFile {
public:
    explicit PolicyFile(ByteSpan file);

    ByteSpan bytes() const { return file_.span(); }
    // Whether tavril_open makes a handle: the header, magic, version, and a
    // descriptor table wholly in the file.
    bool opens() const { return opens_; }
    const std::vector<Descriptor> &table() const { return table_; }
    // Index of the first descriptor with tag.
    std::optional<size_t> first_with(uint32_t tag) const;
    // The bytes a read of an extent gives, when it can be read: an extent in
    // the file, or an empty one anywhere.
    std::optional<ByteSpan> extent(uint32_t offset, uint32_t size) const;
    // The blob of the first descriptor with tag, when it can be read.
    Load read_first(uint32_t tag, ByteSpan *bytes) const;

private:
    Bytes file_;
    bool opens_ = false;
    std::vector<Descriptor> table_;
};

// ---- Type map

class TypeMap {
public:
    // The map, when the blob passes the type map's load check.
    static std::optional<TypeMap> check(Bytes blob);

    uint32_t count() const { return count_; }
    std::string_view name(uint32_t id) const;
    uint32_t sorted_id(uint32_t position) const;
    // Whether the sorted array orders the names ascending (equal names
    // allowed), so that a bisection finds every name it holds.
    bool ordered() const;
    // Whether an id of the sorted array has the name.
    bool holds(std::string_view name) const;

private:
    Bytes b_;
    uint32_t count_ = 0, names_ = 0, sorted_ = 0, strings_ = 0;
};

// ---- Derive blob

class DeriveBlob {
public:
    struct Record {
        uint32_t type_id, first, count;
    };

    static std::optional<DeriveBlob> check(Bytes blob);

    uint32_t record_count() const { return count_; }
    Record record(uint32_t i) const;
    bool ordered() const;  // type ids ascending, equal ones allowed
    // What record r gives name: its first mapping with the name.
    std::optional<uint32_t> mapping_for(const Record &r, std::string_view name) const;
    // The distinct derived names of the blob, at most cap of them.
    std::vector<std::string> names(size_t cap) const;
    // The source type ids of the records, at most cap of them.
    std::vector<uint32_t> sources(size_t cap) const;

    // The answers a lookup of name for own_type may give: kNoType included
    // when the lookup may miss.
    std::vector<uint32_t> answers(uint32_t own_type, std::string_view name) const;

private:
    Bytes b_;
    uint32_t types_ = 0, count_ = 0, mappings_ = 0, strings_ = 0;
};

// ---- Custom index

class CustomIndex {
public:
    struct Entry {
        std::string_view name;
        uint32_t offset, size;
    };

    static std::optional<CustomIndex> check(Bytes blob);

    uint32_t count() const { return count_; }
    Entry entry(uint32_t i) const;
    // The first entry with exactly name.
    std::optional<Entry> find(std::string_view name) const;

private:
    Bytes b_;
    uint32_t entries_ = 0, count_ = 0, strings_ = 0;
};

// Names listed in a custom index that may be malformed: the entries and names
// that lie inside, at most cap entries looked at.
std::vector<std::string> index_names_defensively(ByteSpan index, size_t cap);

// ---- Custom class blob

class ClassBlob {
public:
    // The class, when the blob passes the class load check for the name the
    // index lists it under.
    static std::optional<ClassBlob> check(Bytes blob, std::string_view listed_name);

    uint32_t policy_id() const { return b_.u32(4); }
    uint32_t class_id() const { return b_.u32(8); }
    uint32_t permission_count() const { return permission_count_; }
    uint32_t type_count() const { return type_count_; }

    // The slot stored with the first permission-name record of that name.
    std::optional<uint32_t> slot_of(std::string_view perm) const;
    std::vector<std::string> permission_names(size_t cap) const;

    // Type records (only read for classes with a selected slot, whose
    // records the load check has placed inside the blob).
    uint32_t record_type(uint32_t record) const;
    bool ordered() const;  // type ids ascending, equal ones allowed
    bool grants(uint32_t record, uint32_t slot, uint32_t otype) const;
    // Object types at and around the bounds of a record's rule.
    std::vector<uint32_t> boundary_types(uint32_t record, uint32_t slot, size_t cap) const;

    // The outcomes a check of (slot, sender, otype) may give: a subset of
    // {refused, granted}.
    struct Outcomes {
        bool refused = false;
        bool granted = false;
    };
    Outcomes outcomes(uint32_t slot, uint32_t sender, uint32_t otype) const;

private:
    uint64_t record_at(uint32_t record) const;
    uint32_t first_range(uint32_t record, uint32_t slot) const;

    Bytes b_;
    uint32_t permissions_ = 0, permission_count_ = 0, types_ = 0, type_count_ = 0;
    uint32_t ranges_ = 0, strings_ = 0;
};

// Best-effort reads of a class blob that may be malformed, for choosing what
// to ask: permission names, sender types, object types near range bounds.
struct ClassProbe {
    std::vector<std::string> permission_names;
    std::vector<uint32_t> sender_types;
    std::vector<uint32_t> object_types;
};
ClassProbe probe_class_defensively(ByteSpan blob, size_t cap);

// ---- The process-wide class cache, mirrored

// The library keeps every class it loads, by name, for the rest of the
// process. The model keeps a copy of each such blob, so that the answer for
// a cached class comes from the bytes that were cached, as the library's does.
class ClassCacheModel {
public:
    const ClassBlob *find(std::string_view name) const;
    size_t size() const { return classes_.size(); }
    // What the library reaches for name through a handle on file: the cached
    // class, or the class loaded now (and then cached), or none.
    const ClassBlob *reach(std::string_view name, const PolicyFile &file);
    // The blob that a lookup of name would read from file, and whether it
    // passes its check: what reach would load, without caching it.
    struct Candidate {
        bool found = false;  // the index lists the name and its blob can be read
        bool loads = false;  // ... and it passes the check
        ByteSpan bytes;
    };
    static Candidate candidate(std::string_view name, const PolicyFile &file);
    // Whether the cached bytes of name equal bytes.
    bool cached_as(std::string_view name, ByteSpan bytes) const;

private:
    struct Entry {
        std::vector<uint8_t> bytes;
        ClassBlob blob;
    };
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> classes_;
};

// What a permission lookup must give.
struct ExpectedPermission {
    const ClassBlob *reached = nullptr;  // the class whose id the lookup event names
    std::optional<uint32_t> slot;        // set: the permission resolves to this slot
};
ExpectedPermission expect_permission(const ClassBlob *reached, std::string_view perm,
                                     uint32_t policy_in_force);

// The bitwise CRC of the library's documented parameters.
uint32_t reference_crc32(ByteSpan bytes);

}  // namespace tavril::fuzz
