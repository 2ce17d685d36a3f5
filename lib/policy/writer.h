// writer.h: lays out policy files: the blob encoders, the container, and the
// compiler's layout (lay_out). The crafting FileBuilder and the plain
// write_policy, which only tests, fuzz targets and benchmarks need, are in
// policy/testing/file_builder.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "canonical.h"
#include "format.h"
#include "model.h"

namespace tavril::policy {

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
// the order given. share_strings: equal names stored once, as lay_out stores
// them.
Bytes encode_derive(uint32_t policy_id,
                    const std::map<uint32_t, std::vector<DerivedName>> &derived,
                    bool share_strings = false);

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

// ---- The container: the 12-byte header, the descriptor table, then the
// chunks in order, each at a multiple of 4 (zero padding between them).
// lay_out places its blobs so, and so does the crafting FileBuilder
// (policy/testing/file_builder.h).

struct ChunkPlaces {
    std::vector<uint32_t> offsets;  // where each chunk starts
    size_t end = 0;                 // the end of the last
};
// Where chunks of the given sizes lie after a table of descriptor_count
// descriptors. Throws WriteError when one would end past 4 GiB.
ChunkPlaces place_chunks(size_t descriptor_count, const std::vector<size_t> &sizes);
void put_file_header(Bytes &file, uint32_t magic, uint32_t version, uint32_t blob_count);
void put_descriptor(Bytes &file, size_t index, uint32_t tag, uint32_t offset, uint32_t size);

// ---- The compiler's layout.

// The groups blob (format.h: GroupsBlob, GroupRecord).
Bytes encode_groups(const std::map<std::string, std::vector<uint32_t>> &groups);

// The assertions blob (kAssertionsTag, format.h) as the compiler lays it out.
Bytes encode_assertions(const Assertions &assertions);

// The compiler's file for a model: the same bytes for every model with the
// same answers and groups. Type map, derive blob, class blobs sorted by name
// with their custom index, then the groups blob when there are groups.
// Derived names are sorted by name, each source type's first one kept;
// permissions keep their order, and those whose rules are the same for every
// sender share one rule slot; each rule's ranges are the object types it
// grants, merged and ascending; senders that hold nothing get no record;
// equal strings are stored once per table. Throws WriteError.
Bytes lay_out(const Policy &policy);

// The model lay_out writes: canonical_policy (canonical.h).

// lay_out's file for a model that canonical_policy gave: lay_out without
// computing the canonical model again. Toolchain blobs the model does not
// hold (the source map) follow the groups blob, in the order given.
struct ToolchainBlob {
    uint32_t tag = 0;
    Bytes data;
    // When set, the blob's bytes are asked for (instead of data) only when
    // the layout reaches them, after the class blobs: a blob made on
    // another thread meanwhile (the source map) is waited for there.
    std::function<Bytes()> make = {};
};
Bytes encode_canonical(const Policy &canonical, const std::vector<ToolchainBlob> &extra = {});

// Where a layout puts a file's bytes as it makes them: bytes that lie at
// offset in the file. What no call covers (the padding between chunks, and
// after the last when it is empty) is zero. The span lives for the call only.
using FileSink = std::function<void(size_t offset, std::span<const uint8_t> bytes)>;

// encode_canonical's file, given to sink as it is laid out, in one pass: each
// chunk once, in the file's order (type map, derive blob, each class blob,
// custom index, groups, assertions, extra), then last the header and
// descriptor table at offset 0. Returns the file's length, the end of its
// last chunk. Throws WriteError (after giving sink the chunks before the one
// it refuses), and passes on what sink throws.
size_t emit_canonical(const Policy &canonical, const std::vector<ToolchainBlob> &extra,
                      const FileSink &sink);

}  // namespace tavril::policy
