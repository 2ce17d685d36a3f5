// source_budget.h: what a compile's expansions cost, in bytes, before they
// are built.
//
// A few lines of source can stand for millions of entries (a group of a
// range of ids, an allow from a large group, a class of many permissions),
// so the resolver prices each expansion before it builds it and refuses the
// one that passes the budget (CompileOptions::max_memory) or the file
// format's 32-bit offsets (diagnostic output-limit). The prices are the
// bytes the model holds for an entry (twice: the resolver's model and the
// canonical one the writer lays out), plus the bytes the entry takes in the
// file (twice for class records: the blob, then the file it is copied into). They follow the
// model's containers on a 64-bit glibc; they are estimates, not a count of the allocator's every
// byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavril::policy {

// The heap block glibc's malloc takes for n bytes (its 16-byte chunks with
// an 8-byte header, 32 bytes at the least); 0 for none.
constexpr uint64_t heap_bytes(uint64_t n) {
    if (n == 0) return 0;
    const uint64_t chunk = (n + 8 + 15) & ~uint64_t{15};
    return chunk < 32 ? 32 : chunk;
}

// A std::string of n bytes: the object and, past its 15 inline bytes, its
// heap block.
constexpr uint64_t string_bytes(uint64_t n) { return 32 + (n > 15 ? heap_bytes(n + 1) : 0); }

// A group member: its id in the model's and the canonical model's member
// vectors and in the groups blob.
inline constexpr uint64_t kGroupMemberBytes = 3 * 4;

// One derived name of one source type: a map entry for the source type (a
// tree node and its vector) and the name and target in the resolver's model
// and in the canonical one, and the place kept for the name (a tree node
// with its own copy, in the compile's table of places); in the file a
// mapping and the source type's record (the name itself is stored once).
constexpr uint64_t derived_name_bytes(uint64_t name_size) {
    return 3 * (80 + string_bytes(name_size) + 8) + 64 + 8 + 12;
}

// One sender's record in a class of `permissions` permissions holding
// `rules` non-empty rules of `ranges` ranges in all: in each model the
// record, its rule vectors and their heap blocks; in the file the record
// (8 bytes and 4 per permission) and 4 bytes per range, twice. An upper
// bound: senders of the same allows share one set of rule vectors, the
// canonical model shares the model's, and the class blobs are laid out
// straight into the file's bytes; the price stays as it was, so that a
// budget refuses what it refused before.
struct RecordCost {
    uint64_t memory = 0;  // both models and the file
    uint64_t file = 0;    // the file alone
};
constexpr RecordCost record_cost(uint64_t permissions, uint64_t rules, uint64_t ranges) {
    const uint64_t file = 8 + 4 * permissions + 4 * ranges;
    // Each non-empty rule's block, bounded as if its ranges were spread
    // evenly (a block holds 4 bytes a range).
    const uint64_t blocks = rules == 0 ? 0 : rules * heap_bytes(4 * ((ranges + rules - 1) / rules));
    const uint64_t model = 32 + 24 * permissions + blocks;
    return {2 * model + 2 * file, file};
}

// The budget a command gives a compile when --max-memory is not given:
// 4 GiB, or half of the physical memory, or half of the address space the
// process may take (RLIMIT_AS), whichever is least.
uint64_t default_memory_budget();

// A size as --max-memory takes it: digits and an optional unit, B (bytes,
// the default), K, M, G or T (powers of 1024; KiB, MiB, GiB and TiB the
// same), in either case. Nothing for anything else, for 0 or past 2^64.
std::optional<uint64_t> parse_memory_size(std::string_view text);

}  // namespace tavril::policy
