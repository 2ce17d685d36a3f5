// entry_fuzz: tavril_find_entry and tavril_crc32 on fuzzed memory, against
// simple reference implementations. Property: neither reads outside its
// buffer; over records sorted by key, tavril_find_entry returns a record
// holding the key (any of them, with duplicates) and returns NULL exactly when
// no record holds it; over unsorted records whatever it returns holds the key;
// every result lies on a record boundary; tavril_crc32 equals a bitwise CRC
// (polynomial 0x04C11DB7, initial value 0, no reflection, no final XOR).
//
// Input: byte 0 chooses the record size (4 .. 32), byte 1 the misalignment
// of the array (bits 0-2), whether keys are sorted (bit 3 clear) and whether
// they are narrowed to a few values so that duplicates abound (bit 4); the
// rest are the records, whose leading four bytes are the keys. The array is a
// heap buffer of exactly its size, so a read past its end is caught.
#include <tavril/tavril.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "reference.h"

namespace {

using tavril::fuzz::ByteSpan;

constexpr size_t kMaxRecords = 4096;
constexpr size_t kMaxKeysAsked = 64;

uint32_t key_at(const uint8_t *record) {
    return uint32_t{record[0]} | uint32_t{record[1]} << 8 | uint32_t{record[2]} << 16 |
           uint32_t{record[3]} << 24;
}

void put_key(uint8_t *record, uint32_t key) {
    for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(key >> (8 * i));
}

// A buffer of exactly size bytes (at least one, so that it has an address).
struct Exact {
    explicit Exact(size_t size) : bytes(static_cast<uint8_t *>(std::malloc(size ? size : 1))) {
        FUZZ_CHECK(bytes, "harness: out of memory");
    }
    ~Exact() { std::free(bytes); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    uint8_t *bytes;
};

void check_search(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const uint32_t esize = 4 + data[0] % 29;
    const size_t misalign = data[1] & 7;
    const bool sorted = (data[1] & 0x08) == 0;
    const bool narrow = (data[1] & 0x10) != 0;
    const size_t count = std::min((size - 2) / esize, kMaxRecords);

    std::vector<std::vector<uint8_t>> records;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *at = data + 2 + i * esize;
        records.emplace_back(at, at + esize);
        if (narrow) put_key(records.back().data(), key_at(at) % 5);
    }
    if (sorted)
        std::stable_sort(records.begin(), records.end(), [](const auto &a, const auto &b) {
            return key_at(a.data()) < key_at(b.data());
        });

    Exact buffer(misalign + count * esize);
    uint8_t *array = buffer.bytes + misalign;
    for (size_t i = 0; i < count; ++i) std::memcpy(array + i * esize, records[i].data(), esize);

    std::vector<uint32_t> keys{0, 1, 0xFFFFFFFFu, 0x80000000u};
    for (size_t i = 0; i < count && keys.size() < kMaxKeysAsked; ++i) {
        const uint32_t k = key_at(records[i].data());
        for (const uint32_t probe : {k, k - 1, k + 1}) keys.push_back(probe);
    }
    if (size >= 6) keys.push_back(key_at(data + size - 4));

    for (const uint32_t key : keys) {
        const bool held = std::any_of(records.begin(), records.end(),
                                      [key](const auto &r) { return key_at(r.data()) == key; });
        void *found =
            tavril_find_entry(key, count ? array : nullptr, static_cast<uint32_t>(count), esize);
        if (!found) {
            FUZZ_CHECK(!sorted || !held, "find_entry(%#x) missed a key of %zu sorted records of %u",
                       key, count, esize);
            continue;
        }
        const auto *record = static_cast<const uint8_t *>(found);
        FUZZ_CHECK(
            record >= array && record < array + count * esize && (record - array) % esize == 0,
            "find_entry(%#x) returned an address off the records", key);
        FUZZ_CHECK(key_at(record) == key, "find_entry(%#x) returned a record with key %#x", key,
                   key_at(record));
    }
}

void check_crc(const uint8_t *data, size_t size) {
    FUZZ_CHECK(tavril_crc32(nullptr, 0) == 0, "crc32 of nothing is not 0");
    FUZZ_CHECK(tavril_crc32(data, static_cast<uint32_t>(size)) ==
                   tavril::fuzz::reference_crc32(ByteSpan(data, size)),
               "crc32 of %zu bytes differs from the bitwise CRC", size);
    // The same bytes, from an odd address, to the end of a heap buffer.
    if (size < 2) return;
    const size_t tail = size - 1;
    Exact copy(tail + 1);
    std::memcpy(copy.bytes + 1, data + 1, tail);
    FUZZ_CHECK(tavril_crc32(copy.bytes + 1, static_cast<uint32_t>(tail)) ==
                   tavril::fuzz::reference_crc32(ByteSpan(data + 1, tail)),
               "crc32 of %zu unaligned bytes differs from the bitwise CRC", tail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_search(data, size);
    check_crc(data, size);
    return 0;
}
