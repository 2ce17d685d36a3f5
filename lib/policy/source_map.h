// source_map.h: the toolchain's source-map blob, tag "SMAP".
//
// A compiled file keeps where each allow was written and what it grants in
// source terms (places.h), so that the tools can cite the source's rules
// when only the file is at hand. The library ignores the blob like any tag it
// does not know. The layout is in docs/policy-file.md ("The source-map blob").
//
// Reading it trusts nothing: every count is checked against the bytes that
// remain before anything is kept for it, and names are views into the
// blob's string table until a record is taken whole, so a blob of n bytes
// costs memory in proportion to n and time in proportion to n.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "places.h"
#include "reader.h"
#include "writer.h"

namespace tavril::policy {

inline constexpr uint32_t kSourceMapTag = 0x50414D53u;  // "SMAP"
inline constexpr uint32_t kSourceMapVersion = 2;  // what the compiler writes; 1 is read too
inline constexpr size_t kSourceMapHeaderSize = 24;

// The blob for the files and allows of places (the declarations' places are
// not stored). The same places give the same bytes. Version 1 (fixed-width
// words) is written only to test that it is still read.
Bytes encode_source_map(const Places &places, uint32_t version = kSourceMapVersion);

// The places of a source-map blob (its bytes alone), with what is wrong with
// it as problems of the blob labelled label at file offset base. The places
// are given only when the blob could be read whole and has no error.
struct SourceMapRead {
    std::optional<Places> places;
    std::vector<Diagnostic> problems;
};
SourceMapRead decode_source_map(std::span<const uint8_t> blob, const std::string &label = "SMAP",
                                uint64_t base = 0);

// The first source-map blob of a policy file, read as above; nullopt places
// and no problem when the file has none.
SourceMapRead read_source_map(std::span<const uint8_t> file, const FileLayout &layout);

// What the blob says that the model contradicts: a class the model lacks, a
// permission its class lacks, a type id beyond the type map. Warnings: the
// library never reads the blob, but an explanation from it would be wrong.
std::vector<Diagnostic> check_source_map(const Places &places, const Policy &model,
                                      const std::string &label = "SMAP", uint64_t base = 0);

// read_source_map's problems, then (when the blob reads whole)
// check_source_map's against model, without keeping the places:
// each allow is held against the model as it is read and let go, so that
// the blob costs about one allow beyond its bytes. model needs only its
// classes' names and permissions and its types.
std::vector<Diagnostic> verify_source_map(std::span<const uint8_t> file, const FileLayout &layout,
                                          const Policy &model);

}  // namespace tavril::policy
