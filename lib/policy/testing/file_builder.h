// file_builder.h: policy files for tests, fuzz targets and benchmarks.
//
// Two levels. write_policy turns a model into a valid policy file. Below it,
// the blob encoders (writer.h) and FileBuilder place arbitrary bytes, so that
// tests can build the files a correct writer never makes: wrong magic or
// version, more descriptors announced than present, blobs past the end of
// the file, duplicate and unknown tags, custom index entries that point
// anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "policy/model.h"
#include "policy/writer.h"

namespace tavril::policy {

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

}  // namespace tavril::policy
