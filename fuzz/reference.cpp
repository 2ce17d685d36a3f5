// reference.cpp: the fuzz targets' second reader of the policy file. See
// reference.h. Offsets are 64-bit and array extents 128-bit here, so nothing
// the file stores can make a bound wrap.
#include "reference.h"

#include <tavril/tavril.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "check.h"
#include "policy/reader.h"

namespace tavril::fuzz {

namespace {

constexpr uint32_t kMagic = 0x52564154u;  // "TAVR"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kTagCidx = 0x58444943u;

// Sizes are 64-bit so that products with 32-bit counts widen before they are added. Descriptor 2,
// for example, starts at 12 + 2 * 12 = 36.
constexpr uint64_t kFileHeader = 12, kDescriptor = 12;
constexpr uint64_t kDeriveRecord = 12, kDeriveMapping = 8;
constexpr uint64_t kIndexHeader = 24, kIndexEntry = 12;
constexpr uint64_t kClassHeader = 44, kPermissionRecord = 8, kRange = 4;

// A record is two words, the type id and the range offset, then one four-byte rule per permission:
// 3 permissions make 20 bytes. The count is widened before 2 is added, so a count near 2^32 does
// not wrap.
uint64_t class_record_size(uint32_t permission_count) {
    return (uint64_t{permission_count} + 2) * 4;
}

// Keeps the order of first insertion. A full list drops new values silently, so callers that must
// not lose one pass SIZE_MAX.
void add_unique(std::vector<uint32_t> &values, uint32_t value, size_t cap) {
    if (values.size() < cap && std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}

void add_unique(std::vector<std::string> &values, std::string_view value, size_t cap) {
    if (values.size() < cap && std::find(values.begin(), values.end(), value) == values.end())
        values.emplace_back(value);
}

}  // namespace

// ===========================================================================
// Bytes

bool Bytes::inside(uint64_t offset, uint64_t length) const {
    // The first comparison guards the subtraction in the second, which would wrap for an offset
    // past the end. With 10 bytes, offset 8 and length 3 fail because only 2 remain; offset 10
    // with length 0 passes.
    return offset <= size() && length <= size() - offset;
}

bool Bytes::array_inside(uint64_t offset, uint64_t count, uint64_t record_size) const {
    // An array without elements is accepted wherever its offset points, since nothing will be read
    // from it.
    if (count == 0) return true;
    const unsigned __int128 end = static_cast<unsigned __int128>(offset) +
                                  static_cast<unsigned __int128>(count) * record_size;
    return end <= size();
}

std::optional<std::string_view> Bytes::string_at(uint64_t offset) const {
    // An offset equal to the size is refused too: even an empty string needs its NUL inside the
    // bytes. The view returned leaves the NUL out and points into the underlying bytes, so it must
    // not outlive them.
    if (offset >= size()) return std::nullopt;
    const auto *start = bytes_.data() + offset;
    const void *nul = std::memchr(start, 0, size() - offset);
    if (!nul) return std::nullopt;
    return std::string_view(reinterpret_cast<const char *>(start),
                            static_cast<size_t>(static_cast<const uint8_t *>(nul) - start));
}

std::optional<uint32_t> Bytes::try_u32(uint64_t offset) const {
    if (!inside(offset, 4)) return std::nullopt;
    const uint8_t *p = bytes_.data() + offset;
    // Built from single bytes, so the value is little-endian on every host and the offset need not
    // be aligned.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// For offsets that an earlier check has already proved to be inside. A miss here is reported as a
// fault of the harness, not of the library, so bytes that have not been checked must go through
// try_u32 instead.
uint32_t Bytes::u32(uint64_t offset) const {
    const std::optional<uint32_t> v = try_u32(offset);
    FUZZ_CHECK(v, "harness fault: reference reads a word at %llu of %llu bytes",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size()));
    return *v;
}

uint16_t Bytes::u16(uint64_t offset) const {
    FUZZ_CHECK(inside(offset, 2), "harness fault: reference reads a half-word at %llu of %llu",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size()));
    const uint8_t *p = bytes_.data() + offset;
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::string_view Bytes::str(uint64_t offset) const {
    const std::optional<std::string_view> s = string_at(offset);
    FUZZ_CHECK(s, "harness fault: reference reads a string at %llu of %llu",
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size()));
    return *s;
}

// ===========================================================================
// Container

PolicyFile::PolicyFile(ByteSpan file) : file_(file) {
    // The size test has to come first, because u32 treats a read past the end as a harness fault.
    // Any return before opens_ is set leaves the table empty.
    if (file_.size() < kFileHeader || file_.u32(0) != kMagic || file_.u32(4) != kVersion) return;
    const uint32_t count = file_.u32(8);
    // This bounds count by the file's real size before memory is reserved for it: a 36-byte file
    // can claim at most 2 descriptors. The extents of the blobs are not judged here but in
    // extent(), so a file with a bad extent still opens.
    if (!file_.array_inside(kFileHeader, count, kDescriptor)) return;
    opens_ = true;
    table_.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = kFileHeader + i * kDescriptor;
        table_.push_back({file_.u32(at), file_.u32(at + 4), file_.u32(at + 8)});
    }
}

std::optional<size_t> PolicyFile::first_with(uint32_t tag) const {
    for (size_t i = 0; i < table_.size(); ++i)
        if (table_[i].tag == tag) return i;
    return std::nullopt;
}

// An empty extent reads as no bytes wherever it points: seeking past the end
// of a file and reading nothing succeeds.
std::optional<ByteSpan> PolicyFile::extent(uint32_t offset, uint32_t size) const {
    if (size == 0) return ByteSpan();
    if (!file_.inside(offset, size)) return std::nullopt;
    return file_.span().subspan(offset, size);
}

// Only the first descriptor with the tag counts, even when it is unreadable and a later one would
// be fine. *bytes is written only for Load::ok. A blob of size 0 is ok with no bytes; whether its
// content is malformed is left to the caller's check.
Load PolicyFile::read_first(uint32_t tag, ByteSpan *bytes) const {
    const std::optional<size_t> i = first_with(tag);
    if (!i) return Load::absent;
    const std::optional<ByteSpan> e = extent(table_[*i].offset, table_[*i].size);
    if (!e) return Load::unreadable;
    *bytes = *e;
    return Load::ok;
}

// ===========================================================================
// Type map. Each blob's load check is the toolchain reader's
// (policy::blob_loads), which verify_fuzz holds to the library's.

std::optional<TypeMap> TypeMap::check(Bytes blob) {
    // The load check must pass before the header words are read, since the accessors use u32 and
    // str, which do not tolerate a bad offset. Passing does not imply that the sorted array is in
    // order; ordered() answers that separately.
    if (!policy::blob_loads(TAVRIL_BLOB_TMAP, blob.span())) return std::nullopt;
    TypeMap m;
    m.b_ = blob;
    m.count_ = blob.u32(4);
    m.names_ = blob.u32(8);
    m.sorted_ = blob.u32(12);
    m.strings_ = blob.u32(16);
    return m;
}

std::string_view TypeMap::name(uint32_t id) const {
    // Two steps: word id of the names array holds an offset, which counts from the start of the
    // strings. Id 3 reads the word at names_ + 12. The id must be below count_.
    return b_.str(uint64_t{strings_} + b_.u32(names_ + uint64_t{id} * 4));
}

uint32_t TypeMap::sorted_id(uint32_t position) const {
    return b_.u32(sorted_ + uint64_t{position} * 4);
}

bool TypeMap::ordered() const {
    // Equal neighbours count as ordered, and so does a map of no or one entry. Callers demand that
    // a lookup finds a held name only when this is true, because a bisection over an unordered
    // array may miss it.
    for (uint32_t i = 1; i < count_; ++i)
        if (name(sorted_id(i - 1)) > name(sorted_id(i))) return false;
    return true;
}

// The bisection only sees the ids of the sorted array, which need not be every
// id once.
bool TypeMap::holds(std::string_view wanted) const {
    for (uint32_t i = 0; i < count_; ++i)
        if (name(sorted_id(i)) == wanted) return true;
    return false;
}

// ===========================================================================
// Derive blob

std::optional<DeriveBlob> DeriveBlob::check(Bytes blob) {
    if (!policy::blob_loads(TAVRIL_BLOB_DRVT, blob.span())) return std::nullopt;
    DeriveBlob d;
    d.b_ = blob;
    d.types_ = blob.u32(8);
    d.count_ = blob.u32(12);
    d.mappings_ = blob.u32(16);
    d.strings_ = blob.u32(24);
    return d;
}

DeriveBlob::Record DeriveBlob::record(uint32_t i) const {
    const uint64_t at = types_ + uint64_t{i} * kDeriveRecord;
    // The fields are the type id, the index of the record's first mapping and the number of its
    // mappings. The index counts mappings, not bytes.
    return {b_.u32(at), b_.u32(at + 4), b_.u32(at + 8)};
}

bool DeriveBlob::ordered() const {
    for (uint32_t i = 1; i < count_; ++i)
        if (record(i - 1).type_id > record(i).type_id) return false;
    return true;
}

std::optional<uint32_t> DeriveBlob::mapping_for(const Record &r, std::string_view name) const {
    // The end is computed in 64 bits so that first + count cannot wrap. With first 2 and count 3
    // the loop reads mappings 2, 3 and 4, at 16, 24 and 32 bytes past mappings_. When a name
    // occurs twice, the earlier mapping wins.
    for (uint64_t j = r.first; j < uint64_t{r.first} + r.count; ++j) {
        const uint64_t at = mappings_ + j * kDeriveMapping;
        if (b_.str(uint64_t{strings_} + b_.u32(at)) == name) return b_.u32(at + 4);
    }
    return std::nullopt;
}

std::vector<std::string> DeriveBlob::names(size_t cap) const {
    std::vector<std::string> out;
    for (uint32_t t = 0; t < count_ && out.size() < cap; ++t) {
        const Record r = record(t);
        for (uint64_t j = r.first; j < uint64_t{r.first} + r.count && out.size() < cap; ++j)
            add_unique(out, b_.str(uint64_t{strings_} + b_.u32(mappings_ + j * kDeriveMapping)),
                       cap);
    }
    return out;
}

std::vector<uint32_t> DeriveBlob::sources(size_t cap) const {
    std::vector<uint32_t> out;
    for (uint32_t t = 0; t < count_ && out.size() < cap; ++t)
        add_unique(out, record(t).type_id, cap);
    return out;
}

// Gives the set of acceptable answers, not a single one, because several records may carry the
// same type id and a bisection may land on any of them. If two records for type 7 map "run" to 10
// and not at all, the set is 10 and kNoType.
std::vector<uint32_t> DeriveBlob::answers(uint32_t own_type, std::string_view name) const {
    std::vector<uint32_t> out;
    bool any = false;
    for (uint32_t t = 0; t < count_; ++t) {
        const Record r = record(t);
        if (r.type_id != own_type) continue;
        any = true;
        add_unique(out, mapping_for(r, name).value_or(kNoType), SIZE_MAX);
    }
    // A bisection over sorted records reaches one of the records with the
    // key when there is one; over unsorted records it may miss.
    if (!any || !ordered()) add_unique(out, kNoType, SIZE_MAX);
    return out;
}

// ===========================================================================
// Custom index

std::optional<CustomIndex> CustomIndex::check(Bytes blob) {
    if (!policy::blob_loads(TAVRIL_BLOB_CIDX, blob.span())) return std::nullopt;
    CustomIndex x;
    x.b_ = blob;
    x.entries_ = blob.u32(8);
    x.count_ = blob.u32(12);
    x.strings_ = blob.u32(16);
    return x;
}

CustomIndex::Entry CustomIndex::entry(uint32_t i) const {
    const uint64_t at = entries_ + uint64_t{i} * kIndexEntry;
    // The name offset counts from the strings, while the blob's offset and size refer to the whole
    // file. They are returned unjudged; callers pass them to PolicyFile::extent.
    return {b_.str(uint64_t{strings_} + b_.u32(at)), b_.u32(at + 4), b_.u32(at + 8)};
}

std::optional<CustomIndex::Entry> CustomIndex::find(std::string_view name) const {
    // A linear scan makes the first of several equal names win, which is the answer the harness
    // expects of the library.
    for (uint32_t i = 0; i < count_; ++i)
        if (const Entry e = entry(i); e.name == name) return e;
    return std::nullopt;
}

// Collects names to look up even from an index that fails CustomIndex::check, so that the failure
// path is asked about names the file really contains. Hence every read past the header uses the
// variants that can fail.
std::vector<std::string> index_names_defensively(ByteSpan index, size_t cap) {
    const Bytes b(index);
    std::vector<std::string> out;
    if (b.size() < kIndexHeader) return out;
    const uint64_t entries = b.u32(8), count = b.u32(12), strings = b.u32(16);
    // The cap limits the entries visited as well as the names kept, so a huge count costs little
    // and duplicates among the first entries give a shorter list.
    for (uint64_t i = 0; i < count && i < cap; ++i) {
        const std::optional<uint32_t> name = b.try_u32(entries + i * kIndexEntry);
        // Later entries lie further on, so once one is past the end the rest are too. An entry
        // whose string is bad is merely skipped, as the next may be good.
        if (!name) break;
        if (const auto s = b.string_at(strings + *name)) add_unique(out, *s, cap);
    }
    return out;
}

// ===========================================================================
// Custom class blob (the listed name must be the class's own)

std::optional<ClassBlob> ClassBlob::check(Bytes blob, std::string_view listed_name) {
    if (!policy::blob_loads(TAVRIL_BLOB_CUST, blob.span(), listed_name)) return std::nullopt;
    ClassBlob c;
    c.b_ = blob;
    c.permissions_ = blob.u32(12);
    c.permission_count_ = blob.u32(16);
    c.types_ = blob.u32(20);
    c.type_count_ = blob.u32(24);
    c.ranges_ = blob.u32(28);
    c.strings_ = blob.u32(36);
    return c;
}

uint64_t ClassBlob::record_at(uint32_t record) const {
    // The stride depends on the blob's own permission count: with 3 permissions, record 2 starts
    // 40 bytes past types_.
    return types_ + uint64_t{record} * class_record_size(permission_count_);
}

// The rule's first range: the record's range_offset plus the rule's offset,
// a sum the format takes modulo 2^32.
uint32_t ClassBlob::first_range(uint32_t record, uint32_t slot) const {
    const uint64_t rule = record_at(record) + 8 + uint64_t{slot} * 4;
    // The sum has to stay in 32 bits: a range offset of 0xFFFFFFFF and a rule offset of 2 give
    // range 1. Widening either operand would give a different range.
    return b_.u32(record_at(record) + 4) + b_.u16(rule);
}

std::optional<uint32_t> ClassBlob::slot_of(std::string_view perm) const {
    for (uint64_t p = 0; p < permission_count_; ++p) {
        const uint64_t at = permissions_ + p * kPermissionRecord;
        // The slot is the rule's position within every type record and need not equal p. The
        // stored value may be kNoSlot, which differs from the nullopt of an unknown name;
        // expect_permission treats both as unresolved.
        if (b_.str(uint64_t{strings_} + b_.u32(at)) == perm) return b_.u32(at + 4);
    }
    return std::nullopt;
}

std::vector<std::string> ClassBlob::permission_names(size_t cap) const {
    std::vector<std::string> out;
    for (uint64_t p = 0; p < permission_count_ && out.size() < cap; ++p)
        add_unique(out, b_.str(uint64_t{strings_} + b_.u32(permissions_ + p * kPermissionRecord)),
                   cap);
    return out;
}

uint32_t ClassBlob::record_type(uint32_t record) const { return b_.u32(record_at(record)); }

bool ClassBlob::ordered() const {
    for (uint32_t t = 1; t < type_count_; ++t)
        if (record_type(t - 1) > record_type(t)) return false;
    return true;
}

bool ClassBlob::grants(uint32_t record, uint32_t slot, uint32_t otype) const {
    const uint64_t rule = record_at(record) + 8 + uint64_t{slot} * 4;
    const uint16_t count = b_.u16(rule + 2);
    const uint64_t first = first_range(record, slot);
    // Both bounds are inclusive, and the scan stops at the first range that starts above otype, so
    // it relies on ascending ranges. With 5-9 and 20-30, type 12 passes the first and is refused
    // at the second; 25 is granted. otype is compared in full width, so 70000 matches no 16-bit
    // range.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = ranges_ + (first + i) * kRange;
        if (otype < b_.u16(at)) return false;
        if (otype <= b_.u16(at + 2)) return true;
    }
    return false;
}

std::vector<uint32_t> ClassBlob::boundary_types(uint32_t record, uint32_t slot, size_t cap) const {
    std::vector<uint32_t> out;
    const uint64_t rule = record_at(record) + 8 + uint64_t{slot} * 4;
    const uint16_t count = b_.u16(rule + 2);
    const uint64_t first = first_range(record, slot);
    for (uint64_t i = 0; i < count && out.size() < cap; ++i) {
        const uint64_t at = ranges_ + (first + i) * kRange;
        // Each bound is tried with its two neighbours, where an off-by-one would show: range 5-9
        // gives 5, 6, 4, 9, 10, 8. A bound of 0 wraps to 0xFFFFFFFF and 65535 steps to 65536, both
        // beyond what a range can hold.
        for (const uint32_t bound : {uint32_t{b_.u16(at)}, uint32_t{b_.u16(at + 2)}}) {
            add_unique(out, bound, cap);
            add_unique(out, bound + 1, cap);
            add_unique(out, bound - 1, cap);
        }
    }
    return out;
}

// Both flags may be set: when two records share the sender's type and only one grants, either
// decision is acceptable. A sender without a record can only be refused.
ClassBlob::Outcomes ClassBlob::outcomes(uint32_t slot, uint32_t sender, uint32_t otype) const {
    Outcomes o;
    bool any = false;
    for (uint32_t t = 0; t < type_count_; ++t) {
        if (record_type(t) != sender) continue;
        any = true;
        (grants(t, slot, otype) ? o.granted : o.refused) = true;
    }
    if (!any || !ordered()) o.refused = true;
    return o;
}

ClassProbe probe_class_defensively(ByteSpan blob, size_t cap) {
    const Bytes b(blob);
    ClassProbe probe;
    // A few types every probe asks about, so that neither list is empty.
    add_unique(probe.sender_types, 0, cap);
    // 65535 is the highest type a 16-bit bound can name, so the larger ones here can never be
    // granted. These six go in first; under a cap of 8 they leave two places for bounds taken from
    // the blob.
    for (const uint32_t otype : {0u, 1u, 65535u, 65536u, 70000u, 0xFFFFFFFFu})
        add_unique(probe.object_types, otype, cap);
    // The header covers each word read below. A shorter blob still yields the fixed types above,
    // which check_class needs because it takes the first element of both lists.
    if (b.size() < kClassHeader) return probe;
    const uint64_t permissions = b.u32(12), count = b.u32(16), types = b.u32(20);
    const uint64_t type_count = b.u32(24), ranges = b.u32(28), strings = b.u32(36);
    for (uint64_t p = 0; p < count && p < cap; ++p) {
        const std::optional<uint32_t> name = b.try_u32(permissions + p * kPermissionRecord);
        if (!name) break;
        if (const auto s = b.string_at(strings + *name))
            add_unique(probe.permission_names, *s, cap);
    }
    // The cast loses nothing, as count was read from a 32-bit word.
    const uint64_t record_size = class_record_size(static_cast<uint32_t>(count));
    for (uint64_t t = 0; t < type_count && t < cap; ++t) {
        const uint64_t record = types + t * record_size;
        const std::optional<uint32_t> type = b.try_u32(record);
        if (!type) break;
        add_unique(probe.sender_types, *type, cap);
        // The type just above is asked about as well, since it may have no record of its own.
        // 0xFFFFFFFF wraps to 0.
        add_unique(probe.sender_types, *type + 1, cap);
        const std::optional<uint32_t> range_offset = b.try_u32(record + 4);
        for (uint64_t slot = 0; slot < count && slot < 4 && range_offset; ++slot) {
            const std::optional<uint32_t> rule = b.try_u32(record + 8 + slot * 4);
            if (!rule) break;
            // The rule is read as one word here: the low half is its offset and the high half its
            // count, so 0x00020003 means 2 ranges from offset 3. The sum wraps at 32 bits just as
            // in first_range.
            const uint32_t first = *range_offset + (*rule & 0xFFFF);
            for (uint64_t i = 0; i < (*rule >> 16) && i < 2; ++i) {
                const std::optional<uint32_t> range = b.try_u32(ranges + (uint64_t{first} + i) * 4);
                if (!range) break;
                for (const uint32_t bound : {*range & 0xFFFF, *range >> 16}) {
                    add_unique(probe.object_types, bound, cap);
                    add_unique(probe.object_types, bound - 1, cap);
                    add_unique(probe.object_types, bound + 1, cap);
                }
            }
        }
    }
    // Added last, so that types found in the blob take precedence when the cap is reached.
    for (const uint32_t sender : {1u, 65535u, 0xFFFFFFFFu})
        add_unique(probe.sender_types, sender, cap);
    return probe;
}

// ===========================================================================
// Class cache

const ClassBlob *ClassCacheModel::find(std::string_view name) const {
    const auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : &it->second->blob;
}

ClassCacheModel::Candidate ClassCacheModel::candidate(std::string_view name,
                                                      const PolicyFile &file) {
    Candidate c;
    ByteSpan index_bytes;
    if (file.read_first(kTagCidx, &index_bytes) != Load::ok) return c;
    const std::optional<CustomIndex> index = CustomIndex::check(Bytes(index_bytes));
    if (!index) return c;
    const std::optional<CustomIndex::Entry> entry = index->find(name);
    if (!entry) return c;
    const std::optional<ByteSpan> bytes = file.extent(entry->offset, entry->size);
    if (!bytes) return c;
    // found without loads means that the index lists the name and its extent is readable, but the
    // blob fails its check. check_class needs the bytes in that case too, to compare them with a
    // cached class and to draw probes from them.
    c.found = true;
    c.bytes = *bytes;
    c.loads = ClassBlob::check(Bytes(*bytes), name).has_value();
    return c;
}

const ClassBlob *ClassCacheModel::reach(std::string_view name, const PolicyFile &file) {
    // A cached class wins whatever the file holds under that name, as in the library. Callers
    // therefore compare with cached_as first; otherwise the expected answer would depend on
    // earlier inputs.
    if (const ClassBlob *cached = find(name)) return cached;
    const Candidate c = candidate(name, file);
    // A class that does not load is not remembered, so a later input may still supply one under
    // the same name.
    if (!c.loads) return nullptr;
    auto entry = std::make_unique<Entry>();
    // The entry outlives the input, so it needs its own copy of the bytes. The check is then
    // repeated over that copy, so that the ClassBlob reads from it and not from the input; the
    // copy must not be changed afterwards.
    entry->bytes.assign(c.bytes.begin(), c.bytes.end());
    std::optional<ClassBlob> blob = ClassBlob::check(Bytes(entry->bytes), name);
    FUZZ_CHECK(blob, "harness fault: a copied class blob fails the check it passed");
    entry->blob = *blob;
    // Taken before the entry is moved into the map. Moving the unique_ptr does not move the Entry
    // itself, so the pointer stays valid as long as the entry exists.
    const ClassBlob *result = &entry->blob;
    classes_.emplace(std::string(name), std::move(entry));
    return result;
}

bool ClassCacheModel::cached_as(std::string_view name, ByteSpan bytes) const {
    const auto it = classes_.find(name);
    // With both ends given, std::equal also compares lengths, so a blob that is only a prefix of
    // the cached one does not match.
    return it != classes_.end() && std::equal(it->second->bytes.begin(), it->second->bytes.end(),
                                              bytes.begin(), bytes.end());
}

ExpectedPermission expect_permission(const ClassBlob *reached, std::string_view perm,
                                     uint32_t policy_in_force) {
    ExpectedPermission e;
    // Set before any refusal, so the caller can tell a class that was reached but does not resolve
    // the permission from one that was not reached at all.
    e.reached = reached;
    if (!reached || reached->policy_id() != policy_in_force || reached->permission_count() == 0)
        return e;
    const std::optional<uint32_t> slot = reached->slot_of(perm);
    if (slot && *slot != kNoSlot) e.slot = slot;
    return e;
}

// ===========================================================================
// CRC: one bit at a time, most significant first.

uint32_t reference_crc32(ByteSpan bytes) {
    // The register starts at 0 and is returned without a final inversion, so empty input gives 0
    // and leading zero bytes do not change the result.
    uint32_t reg = 0;
    for (const uint8_t byte : bytes) {
        reg ^= uint32_t{byte} << 24;
        // For the single byte 0x01 the register starts as 0x01000000; seven shifts bring the bit
        // to the top, and the eighth drops it and leaves 0x04C11DB7.
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

}  // namespace tavril::fuzz
