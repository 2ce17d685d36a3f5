// writer.h: lays out policy files.
//
// Two levels. write_policy turns a model into a valid policy file. Below it,
// the blob encoders and FileBuilder place arbitrary bytes, so that tests can
// build the files a correct writer never makes: wrong magic or version, more
// descriptors announced than present, blobs past the end of the file,
// duplicate and unknown tags, custom index entries that point anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model.h"

namespace tavril::policy {

using Bytes = std::vector<uint8_t>;

// A model the writer cannot lay out (a name with a NUL byte, a slot out of
// range, a rule whose ranges do not fit 16-bit offsets, ...).
struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- Blob encoders: the bytes of one blob, as a correct writer lays it out.

// Type map of types[i] = name of type id i; the sorted array orders ids by
// name under strcmp.
Bytes encode_type_map(const std::vector<std::string> &types);

// Derive blob: one type record per source type (ascending), its mappings in
// the order given.
Bytes encode_derive(uint32_t policy_id,
                    const std::map<uint32_t, std::vector<DerivedName>> &derived);

// Custom class blob. policy_id is used when cls.policy_id is unset. Type
// records are sorted by type_id; each type's ranges are stored rule by rule.
// share_strings: equal names stored once, as lay_out stores them.
Bytes encode_class(const Class &cls, uint32_t policy_id, bool share_strings = false);

// One custom index entry as stored: a name and where its class blob lies.
struct IndexEntry {
    std::string name;
    uint32_t blob_offset = 0;
    uint32_t blob_size = 0;
};
Bytes encode_custom_index(uint32_t policy_id, const std::vector<IndexEntry> &entries);

// Little-endian helpers for tests that patch encoded bytes. They only touch
// bytes that exist: an offset whose word would run past the end throws
// std::out_of_range, so a patch at a wrong offset cannot grow a blob unseen.
void put_u32(Bytes &bytes, size_t offset, uint32_t value);
void put_u16(Bytes &bytes, size_t offset, uint16_t value);
uint32_t get_u32(const Bytes &bytes, size_t offset);

// ---- FileBuilder: a policy file assembled piece by piece.
//
// The file is the 12-byte header, the descriptor table, then the chunks in the
// order they were added, each starting at a multiple of 4 (zero padding
// between them), then the trailer directly after the last chunk. Offsets are
// fixed when build() runs, so descriptors and custom index entries refer to
// chunks by id, also to chunks added later. An id that names no chunk throws
// std::out_of_range (add_descriptor_for at once, index entries in build());
// a file that would not fit 32-bit offsets throws WriteError.
class FileBuilder {
public:
    using ChunkId = size_t;

    // Header fields; the defaults make a valid header.
    uint32_t magic;
    uint32_t version;
    // Descriptor count written into the header; unset: the real count.
    std::optional<uint32_t> announced_count;

    FileBuilder();

    // Bytes placed in the file without a descriptor (a class blob reached
    // only through the custom index, or filler).
    ChunkId add_chunk(Bytes data);
    // A chunk with a descriptor of the given tag (appended to the table).
    ChunkId add_blob(uint32_t tag, Bytes data);
    // A descriptor for a chunk that was already added (a second descriptor for
    // the same bytes, or a class blob that also gets a descriptor).
    void add_descriptor_for(uint32_t tag, ChunkId chunk);
    // A descriptor with whatever offset and size the test wants.
    void add_raw_descriptor(uint32_t tag, uint32_t offset, uint32_t size);

    // Where an index entry points: a chunk, or an explicit offset and size.
    struct Extent {
        uint32_t offset;
        uint32_t size;
    };
    using Target = std::variant<ChunkId, Extent>;
    // A custom index blob (with a "CIDX" descriptor) whose entries point at
    // chunks or explicit extents, resolved when the file is built.
    ChunkId add_custom_index(uint32_t policy_id,
                             std::vector<std::pair<std::string, Target>> entries);

    // Extra bytes after the last chunk (for blobs that must end exactly at
    // the end of the file, or files with trailing data).
    void append_trailer(Bytes data);

    Bytes build() const;

private:
    struct Chunk {
        size_t size;
        // Produces the chunk's size bytes once every chunk's offset is known
        // (and, for index entries that point at chunks, every chunk's size).
        std::function<Bytes(const std::vector<uint32_t> &chunk_offsets,
                            const std::vector<uint32_t> &chunk_sizes)>
            make;
    };
    struct Descriptor {
        uint32_t tag;
        std::variant<ChunkId, Extent> where;
    };
    std::vector<Chunk> chunks_;
    std::vector<Descriptor> descriptors_;
    Bytes trailer_;
};

// Which blobs write_policy emits. By default: the type map, the derive blob,
// and, when the model has classes, the custom index with one class blob each.
struct WriteOptions {
    bool type_map = true;
    bool derive = true;
    bool custom_index = true;
};

// A complete, valid policy file for the model. Throws WriteError for a model
// that cannot be laid out.
Bytes write_policy(const Policy &policy, const WriteOptions &options = {});

// ---- The compiler's layout.

// The toolchain's groups blob, tag "GRPS": the source's groups, so that tools
// reading a compiled file can speak of them again. The library ignores it.
// All words u32 little-endian; offsets from the start of the blob:
//   header (24 bytes): blob_type "GRPS", group_count, groups_offset,
//                      members_offset, string_offset, string_size
//   group record (12 bytes, group_count of them, sorted by name under strcmp,
//                 names unique): name_offset (in the string table),
//                 first_member (index into the member array), member_count
//   member array: type ids, each group's ascending and unique
inline constexpr uint32_t kGroupsTag = 0x53505247u;  // "GRPS"
inline constexpr size_t kGroupsHeaderSize = 24;
inline constexpr size_t kGroupRecordSize = 12;
Bytes encode_groups(const std::map<std::string, std::vector<uint32_t>> &groups);

// The compiler's file for a model: the same bytes for every model with the
// same answers and groups. Type map, derive blob, class blobs sorted by name
// with their custom index, then the groups blob when there are groups.
// Derived names are sorted by name, each source type's first one kept;
// permissions keep their order, and those whose rules are the same for every
// sender share one rule slot; each rule's ranges are the object types it
// grants, merged and ascending; senders that hold nothing get no record;
// equal strings are stored once per table. Throws WriteError.
Bytes lay_out(const Policy &policy);

// The model lay_out writes, before it is encoded: sorted, merged and with
// its rule slots shared as described above. Models with the same answers and
// groups have equal canonical models.
Policy canonical_policy(const Policy &policy);

// lay_out's file for a model that canonical_policy gave: lay_out without
// computing the canonical model again.
Bytes encode_canonical(const Policy &canonical);

}  // namespace tavril::policy
