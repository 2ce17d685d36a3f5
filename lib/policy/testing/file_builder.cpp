// file_builder.cpp: policy files assembled piece by piece, and the plain
// writer of whole files, for the tests, fuzz targets and benchmarks.
#include "policy/testing/file_builder.h"

#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tavril::policy {

namespace {

// Chunk ids are plain indexes into the offsets build() computes, so an id is resolved during the
// build and not when it is handed in. With three chunks, ids 0 to 2 resolve and id 3 throws.
uint32_t resolve_offset(const std::vector<uint32_t> &offsets, FileBuilder::ChunkId id) {
    if (id >= offsets.size())
        throw std::out_of_range("policy writer: no chunk " + std::to_string(id));
    return offsets[id];
}

}  // namespace

FileBuilder::FileBuilder() : magic(TAVRIL_FILE_MAGIC), version(TAVRIL_FILE_VERSION) {}

FileBuilder::ChunkId FileBuilder::add_chunk(Bytes data) {
    // Read before data is moved into the closure; build() later holds the bytes the closure
    // returns to this size.
    const size_t size = data.size();
    chunks_.push_back(
        {size, [bytes = std::move(data)](const std::vector<uint32_t> &,
                                         const std::vector<uint32_t> &) { return bytes; }});
    return chunks_.size() - 1;
}

FileBuilder::ChunkId FileBuilder::add_blob(uint32_t tag, Bytes data) {
    // The chunk goes in first, so the descriptor refers to an id that already exists.
    const ChunkId id = add_chunk(std::move(data));
    descriptors_.push_back({tag, id});
    return id;
}

// Adds no bytes: the new descriptor shares the chunk's offset and size with whatever else points
// at it.
void FileBuilder::add_descriptor_for(uint32_t tag, ChunkId chunk) {
    if (chunk >= chunks_.size())
        throw std::out_of_range("policy writer: no chunk " + std::to_string(chunk));
    descriptors_.push_back({tag, chunk});
}

// The extent is stored as given, and build() writes it without holding it against the file's real
// size.
void FileBuilder::add_raw_descriptor(uint32_t tag, uint32_t offset, uint32_t size) {
    descriptors_.push_back({tag, Extent{offset, size}});
}

// Encodes the index twice: here with zeroed extents to learn its size, and in build() with the
// real ones, through the closure. An entry may therefore name a chunk added after the index.
FileBuilder::ChunkId FileBuilder::add_custom_index(
    uint32_t policy_id, std::vector<std::pair<std::string, Target>> entries) {
    // The index's size depends on its names alone, never on where its
    // entries point, so it is known before any offset is.
    std::vector<IndexEntry> unplaced;
    for (const auto &[name, target] : entries) unplaced.push_back({name, 0, 0});
    const size_t size = encode_custom_index(policy_id, unplaced).size();

    auto make = [policy_id, entries = std::move(entries)](const std::vector<uint32_t> &offsets,
                                                          const std::vector<uint32_t> &sizes) {
        std::vector<IndexEntry> placed;
        for (const auto &[name, target] : entries) {
            if (const auto *chunk = std::get_if<ChunkId>(&target)) {
                // Has to come before sizes[*chunk]: it throws for an id out of range, while the
                // indexing of sizes is unchecked.
                const uint32_t offset = resolve_offset(offsets, *chunk);
                placed.push_back({name, offset, sizes[*chunk]});
            } else {
                const Extent &extent = std::get<Extent>(target);
                placed.push_back({name, extent.offset, extent.size});
            }
        }
        return encode_custom_index(policy_id, placed);
    };
    chunks_.push_back({size, std::move(make)});
    const ChunkId id = chunks_.size() - 1;
    descriptors_.push_back({TAVRIL_BLOB_CIDX, id});
    return id;
}

void FileBuilder::append_trailer(Bytes data) {
    trailer_.insert(trailer_.end(), data.begin(), data.end());
}

// Fixes the layout from the recorded sizes first, then fills in header, table and chunks. The
// closures return fresh bytes and the builder is not changed, so it can be built again, also after
// further additions.
Bytes FileBuilder::build() const {
    std::vector<size_t> chunk_sizes;
    for (const Chunk &chunk : chunks_) chunk_sizes.push_back(chunk.size);
    // The table's room follows the real number of descriptors. A differing announced_count changes
    // only the number in the header and moves no chunk.
    const ChunkPlaces places = place_chunks(descriptors_.size(), chunk_sizes);
    const std::vector<uint32_t> &offsets = places.offsets;
    // place_chunks has bounded every size to 32 bits.
    const std::vector<uint32_t> sizes(chunk_sizes.begin(), chunk_sizes.end());

    // Zero-filled, so the gaps between chunks need no padding step of their own.
    Bytes file(places.end, 0);
    put_file_header(file, magic, version,
                    announced_count.value_or(static_cast<uint32_t>(descriptors_.size())));
    for (size_t i = 0; i < descriptors_.size(); ++i) {
        const Descriptor &d = descriptors_[i];
        Extent where{};
        if (const auto *chunk = std::get_if<ChunkId>(&d.where))
            where = {resolve_offset(offsets, *chunk), sizes[*chunk]};
        else
            where = std::get<Extent>(d.where);
        put_descriptor(file, i, d.tag, where.offset, where.size);
    }
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const Bytes bytes = chunks_[i].make(offsets, sizes);
        // The offsets were laid out from the recorded size. Longer bytes would run into the next
        // chunk or past the buffer, so a mismatch throws before the copy.
        if (bytes.size() != chunks_[i].size)
            throw std::logic_error("policy writer: chunk " + std::to_string(i) +
                                   " changed its size when placed");
        std::copy(bytes.begin(), bytes.end(), file.begin() + offsets[i]);
    }
    // Grows the file past places.end; no offset computed above depends on the trailer.
    file.insert(file.end(), trailer_.begin(), trailer_.end());
    return file;
}

// ---- Whole files

Bytes write_policy(const Policy &policy, const WriteOptions &options) {
    FileBuilder file;
    if (options.type_map) file.add_blob(TAVRIL_BLOB_TMAP, encode_type_map(policy.types));
    if (options.derive)
        file.add_blob(TAVRIL_BLOB_DRVT, encode_derive(policy.policy_id, policy.derived));
    if (options.custom_index && !policy.classes.empty()) {
        // Class blobs are reached through the index only, so they get no
        // descriptor of their own.
        std::vector<std::pair<std::string, FileBuilder::Target>> entries;
        // With default options and two classes, chunks 0 and 1 are the type map and derive blob, 2
        // and 3 the classes and 4 the index, but the table holds only three descriptors.
        for (const Class &cls : policy.classes) {
            const FileBuilder::ChunkId chunk = file.add_chunk(encode_class(cls, policy.policy_id));
            entries.emplace_back(cls.name, chunk);
        }
        file.add_custom_index(policy.policy_id, std::move(entries));
    }
    return file.build();
}

}  // namespace tavril::policy
