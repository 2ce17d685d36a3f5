// The utilities that need no policy: the sorted-record search, the CRC and the error text.
#include <tavril/tavril.h>

#include <gtest/gtest.h>

#include "support/support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Checks the record search, the CRC and the error text against fixed tables and, where one exists,
// an independent slower answer: a linear scan for the search, a bit-at-a-time CRC, and strerror
// for ordinary error numbers. Records lays sorted keys into a raw buffer, runs the search on it
// and turns the returned pointer back into an index, so the same keys can be tried under many
// layouts. Random inputs come from fixed seeds. Several tests put the value below into errno
// before a call and expect it back afterwards, which shows that the call did not set errno.
constexpr int kSentinelErrno = 4242;

// ---------------------------------------------------------------------------
// tavril_find_entry

// ecount records of esize bytes, placed shift bytes into their buffer so that
// keys can be made to sit at odd addresses. Each record holds its key in the
// first four bytes (little-endian) and garbage in the rest.
class Records {
public:
    // esize must be at least 4, or neighbouring keys would overlap. The extra byte keeps the
    // buffer non-empty even with no keys and no shift, so base() is still a real pointer.
    Records(std::span<const uint32_t> keys, uint32_t esize, size_t shift, uint32_t seed)
        : esize_(esize),
          shift_(shift),
          count_(static_cast<uint32_t>(keys.size())),
          storage_(shift + keys.size() * esize + 1) {
        std::mt19937 garbage(seed);
        // The garbage goes in before the keys, since the other order would overwrite them. It
        // covers the shift bytes and the tail of each record, so a search that reads a key from
        // the wrong offset most likely sees a wrong value.
        for (uint8_t &byte : storage_) byte = static_cast<uint8_t>(garbage());
        // Copied bytewise because a record may start at an address where a uint32_t store would be
        // misaligned.
        for (size_t k = 0; k < keys.size(); ++k) std::memcpy(record(k), &keys[k], 4);
    }

    uint8_t *base() { return storage_.data() + shift_; }
    uint8_t *record(size_t k) { return base() + k * esize_; }
    uint32_t count() const { return count_; }
    uint32_t esize() const { return esize_; }

    void *find(uint32_t key) { return tavril_find_entry(key, base(), count_, esize_); }

    // The index of the record that p points at, or nullopt when p is not the
    // start of one of the records.
    std::optional<size_t> index_of(const void *p) {
        const auto *byte = static_cast<const uint8_t *>(p);
        // The range is checked before the subtraction, so the offset is never negative. Widening
        // count_ first keeps the product from wrapping at 32 bits.
        if (byte < base() || byte >= base() + size_t{count_} * esize_) return std::nullopt;
        const size_t offset = static_cast<size_t>(byte - base());
        // A pointer into the middle of a record is rejected, not rounded down: with esize 12,
        // offset 24 gives index 2 and offset 26 gives nullopt.
        if (offset % esize_ != 0) return std::nullopt;
        return offset / esize_;
    }

    uint32_t key_at(size_t k) {
        uint32_t key;
        std::memcpy(&key, record(k), 4);
        return key;
    }

private:
    uint32_t esize_;
    size_t shift_;
    uint32_t count_;
    std::vector<uint8_t> storage_;
};

// Record sizes and placements that every table case runs under: the plain
// word array, the derive blob's 12-byte records, and odd sizes that leave
// keys unaligned.
struct Layout {
    uint32_t esize;
    size_t shift;
};
// With esize 7 and shift 1 the keys sit at offsets 1, 8, 15 and 22, which covers every remainder
// modulo 4. With esize 8 and shift 1 each key is one byte past a multiple of 4.
constexpr Layout kLayouts[] = {{4, 0}, {12, 0}, {7, 1}, {5, 3}, {13, 2}, {8, 1}};

TEST(FindEntry, EmptyArrayIsNeverRead) {
    errno = kSentinelErrno;
    // With a count of zero the base may be null, so any read through it would most likely crash
    // the test.
    EXPECT_EQ(tavril_find_entry(0, nullptr, 0, 4), nullptr);
    EXPECT_EQ(tavril_find_entry(7, nullptr, 0, 12), nullptr);
    EXPECT_EQ(tavril_find_entry(0xFFFFFFFFu, nullptr, 0, 7), nullptr);
    // A matching key just past the (empty) array must not be found either.
    const uint32_t key = 7;
    EXPECT_EQ(tavril_find_entry(7, const_cast<uint32_t *>(&key), 0, 4), nullptr);
    EXPECT_EQ(errno, kSentinelErrno);
}

TEST(FindEntry, SingleRecord) {
    const uint32_t keys[] = {7};
    for (const Layout &layout : kLayouts) {
        SCOPED_TRACE(testing::Message() << "esize " << layout.esize << " shift " << layout.shift);
        Records records(keys, layout.esize, layout.shift, 1);
        EXPECT_EQ(records.find(7), records.base());
        // 6 and 8 are the direct neighbours of the key. 0x07000000 is 7 with its bytes reversed,
        // which a search reading keys in the wrong byte order would match.
        for (uint32_t other : {0u, 6u, 8u, 0x07000000u, 0xFFFFFFFFu})
            EXPECT_EQ(records.find(other), nullptr) << other;
    }
}

struct EntryCase {
    const char *name;
    std::vector<uint32_t> keys;  // ascending, unsigned
    uint32_t query;
    std::optional<size_t> expected;  // index of the record found
};

class FindEntryTable : public testing::TestWithParam<EntryCase> {};

TEST_P(FindEntryTable, FindsTheRecordUnderEveryLayout) {
    const EntryCase &c = GetParam();
    for (const Layout &layout : kLayouts) {
        SCOPED_TRACE(testing::Message() << "esize " << layout.esize << " shift " << layout.shift);
        Records records(c.keys, layout.esize, layout.shift, 99);
        void *found = records.find(c.query);
        // This tests whether an index is expected at all, not its value, so an expected index of 0
        // still counts as a hit.
        if (c.expected) {
            EXPECT_EQ(found, records.record(*c.expected));
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
}

const std::vector<uint32_t> kFive = {10, 20, 30, 40, 50};
// Sorted as unsigned numbers; a signed comparison would put the last two first.
const std::vector<uint32_t> kUnsigned = {1, 2, 0x80000000u, 0xFFFFFFFFu};
const std::vector<uint32_t> kEven = {2, 4, 6, 8, 10, 12};

// GoogleTest finds this overload through the namespace of EntryCase and prints the case name in
// place of a raw byte dump.
void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

// The last field is a record index, not a byte offset: "Middle" expects index 2, which under esize
// 12 is the address base() + 24. The key vectors are copied in here, so they must be defined above
// this table.
const EntryCase kEntryCases[] = {
    {"BelowSmallest", kFive, 5, std::nullopt},
    {"Zero", kFive, 0, std::nullopt},
    {"AboveLargest", kFive, 55, std::nullopt},
    {"AllOnesAboveLargest", kFive, 0xFFFFFFFFu, std::nullopt},
    {"BetweenKeys", kFive, 25, std::nullopt},
    {"First", kFive, 10, 0},
    {"Middle", kFive, 30, 2},
    {"Last", kFive, 50, 4},
    {"SecondOfEven", kEven, 4, 1},
    {"FifthOfEven", kEven, 10, 4},
    {"MissingOddInEven", kEven, 7, std::nullopt},
    {"Unsigned1", kUnsigned, 1, 0},
    {"Unsigned2", kUnsigned, 2, 1},
    {"UnsignedHighBit", kUnsigned, 0x80000000u, 2},
    {"UnsignedAllOnes", kUnsigned, 0xFFFFFFFFu, 3},
    {"UnsignedMissingZero", kUnsigned, 0, std::nullopt},
    {"UnsignedMissingBelowHighBit", kUnsigned, 0x7FFFFFFFu, std::nullopt},
    {"UnsignedMissingAboveHighBit", kUnsigned, 0x80000001u, std::nullopt},
    {"UnsignedMissingBelowAllOnes", kUnsigned, 0xFFFFFFFEu, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, FindEntryTable, testing::ValuesIn(kEntryCases),
                         [](const testing::TestParamInfo<EntryCase> &row) {
                             // The name becomes the test's suffix, so it must be unique in the
                             // table and use only characters GoogleTest accepts in test names.
                             return std::string(row.param.name);
                         });

// Which of several equal records comes back is left open. For key 3 in the first array any index
// from 1 to 5 passes, because only the key at the returned index is compared.
TEST(FindEntry, DuplicateKeysGiveOneOfTheirRecords) {
    const std::vector<std::vector<uint32_t>> arrays = {
        {1, 3, 3, 3, 3, 3, 9},
        {5, 5, 5, 5},
        {0, 0, 1},
        {1, 2, 2},
    };
    for (const std::vector<uint32_t> &keys : arrays) {
        for (const Layout &layout : kLayouts) {
            Records records(keys, layout.esize, layout.shift, 3);
            for (uint32_t key : keys) {
                const std::optional<size_t> index = records.index_of(records.find(key));
                ASSERT_TRUE(index) << "key " << key << " esize " << layout.esize;
                EXPECT_EQ(records.key_at(*index), key);
            }
        }
    }
}

// The search against a linear scan over many random sorted arrays, with
// dense keys (many duplicates) and sparse ones, present and absent queries.
TEST(FindEntry, AgreesWithLinearSearchOnRandomArrays) {
    std::mt19937 rng(20240611);
    constexpr uint32_t kSizes[] = {4, 5, 6, 7, 8, 12, 16, 20};
    for (int round = 0; round < 600; ++round) {
        const size_t count = std::uniform_int_distribution<size_t>(0, 150)(rng);
        // Dense rounds draw from just 41 values, so any array longer than 41 must hold duplicates.
        const bool dense = round % 2 == 0;
        std::uniform_int_distribution<uint32_t> key_dist(0, dense ? 40u : 0xFFFFFFFFu);
        std::vector<uint32_t> keys(count);
        for (uint32_t &key : keys) key = key_dist(rng);
        // The search relies on ascending unsigned order, so the keys are sorted before they are
        // laid out.
        std::sort(keys.begin(), keys.end());
        const uint32_t esize = kSizes[rng() % std::size(kSizes)];
        const size_t shift = rng() % 4;
        Records records(keys, esize, shift, static_cast<uint32_t>(rng()));

        std::vector<uint32_t> queries = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
        for (uint32_t key : keys) {
            queries.push_back(key);
            // Neighbours probe the gaps beside each key. Unsigned wraparound is fine here: key 0
            // adds the query 0xFFFFFFFF, and key 0xFFFFFFFF adds 0.
            queries.push_back(key - 1);
            queries.push_back(key + 1);
        }
        for (int i = 0; i < 10; ++i) queries.push_back(key_dist(rng));

        for (uint32_t query : queries) {
            // Presence is decided by the scan and not by how the query was made, since key + 1 may
            // itself be a key.
            const bool present = std::find(keys.begin(), keys.end(), query) != keys.end();
            void *found = records.find(query);
            if (!present) {
                ASSERT_EQ(found, nullptr) << "round " << round << " query " << query;
                continue;
            }
            const std::optional<size_t> index = records.index_of(found);
            ASSERT_TRUE(index) << "round " << round << " query " << query;
            ASSERT_EQ(records.key_at(*index), query) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------------------
// tavril_crc32

// The CRC one bit at a time, most significant bit first, straight from the
// polynomial: no table, no byte-wise shortcut.
uint32_t crc_bitwise(std::span<const uint8_t> bytes) {
    uint32_t reg = 0;
    for (uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((byte >> bit) & 1u) != 0;
            // The top bit has to be read before the shift below discards it.
            const bool out = (reg & 0x80000000u) != 0;
            reg <<= 1;
            if (in != out) reg ^= 0x04C11DB7u;
        }
    }
    return reg;
}

uint32_t crc_of(std::string_view text) {
    return tavril_crc32(text.data(), static_cast<uint32_t>(text.size()));
}

uint32_t crc_of(const std::vector<uint8_t> &bytes) {
    return tavril_crc32(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

struct CrcCheck {
    std::string_view input;
    uint32_t crc;
};

TEST(Crc32, CheckValues) {
    using namespace std::string_view_literals;
    constexpr CrcCheck kChecks[] = {
        {""sv, 0},
        {"\x01"sv, 0x04C11DB7u},
        {"\xFF"sv, 0xB1F740B4u},
        {"123456789"sv, 0x89A1897Fu},
        {"abc"sv, 0x2C17398Cu},
    };
    errno = kSentinelErrno;
    for (const CrcCheck &check : kChecks) {
        EXPECT_EQ(crc_of(check.input), check.crc) << '"' << check.input << '"';
        // The reference is held to the same fixed values, so the later tests that compare against
        // it rest on more than two routines agreeing.
        EXPECT_EQ(crc_bitwise(
                      {reinterpret_cast<const uint8_t *>(check.input.data()), check.input.size()}),
                  check.crc)
            << "reference, \"" << check.input << '"';
    }
    EXPECT_EQ(errno, kSentinelErrno);
    // The reflected CRC-32 with final XOR has a different check value.
    EXPECT_NE(crc_of("123456789"), 0xCBF43926u);
}

TEST(Crc32, NullBufferWithZeroBytes) { EXPECT_EQ(tavril_crc32(nullptr, 0), 0u); }

TEST(Crc32, ZeroBytesOfAnyLengthGiveZero) {
    // A zero register fed zero bits never takes the XOR with the polynomial, so it stays zero at
    // any length.
    for (size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 63u, 1000u, 65536u})
        EXPECT_EQ(crc_of(std::vector<uint8_t>(length, 0)), 0u) << length;
}

// This follows from the zero starting value: the register is still 0 when the first non-zero byte
// arrives. A CRC with a non-zero start would fail here.
TEST(Crc32, LeadingZerosDoNotChangeTheCrc) {
    std::mt19937 rng(7);
    std::vector<uint8_t> random(57);
    for (uint8_t &byte : random) byte = static_cast<uint8_t>(rng());
    const std::string_view digits = "123456789";
    for (size_t zeros : {1u, 2u, 3u, 4u, 5u, 8u, 17u, 100u}) {
        std::vector<uint8_t> padded(zeros, 0);
        padded.insert(padded.end(), digits.begin(), digits.end());
        EXPECT_EQ(crc_of(padded), 0x89A1897Fu) << zeros;
        std::vector<uint8_t> padded_random(zeros, 0);
        padded_random.insert(padded_random.end(), random.begin(), random.end());
        EXPECT_EQ(crc_of(padded_random), crc_of(random)) << zeros;
    }
}

// Every single byte exercises one table entry; together they cover the table.
TEST(Crc32, EverySingleByteMatchesBitwiseReference) {
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop
    // would never end.
    for (unsigned value = 0; value < 256; ++value) {
        const uint8_t byte = static_cast<uint8_t>(value);
        EXPECT_EQ(tavril_crc32(&byte, 1), crc_bitwise({&byte, 1})) << value;
    }
}

TEST(Crc32, MatchesBitwiseReferenceOnRandomBuffers) {
    std::mt19937 rng(31337);
    // The largest start is 7 and the largest length 2048, so a span ends at byte 2055 at most,
    // inside the 2056 allocated.
    std::vector<uint8_t> storage(2048 + 8);
    for (int round = 0; round < 400; ++round) {
        for (uint8_t &byte : storage) byte = static_cast<uint8_t>(rng());
        const size_t start = rng() % 8;  // unaligned starts too
        const size_t length = rng() % 2049;
        const std::span<const uint8_t> bytes(storage.data() + start, length);
        ASSERT_EQ(tavril_crc32(bytes.data(), static_cast<uint32_t>(length)), crc_bitwise(bytes))
            << "round " << round << " length " << length;
    }
}

// ---------------------------------------------------------------------------
// tavril_strerror

using tavril::test::PrintTo;

struct ErrorTextCase {
    const char *label;
    int errnum;
    const char *text;
};

// ENOSYS and ENOTSUP expect wording that differs from the C library's. Numbers without a meaning
// expect plain "Unknown error", without the number that glibc's strerror would append.
const ErrorTextCase kErrorTextCases[] = {
    {"ENOTYPE", ENOTYPE, "not a known security type"},
    {"ENOSYS", ENOSYS, "permission not resolved in the policy in force"},
    {"ENOTSUP", ENOTSUP, "no policy in force"},
    {"EPERM", EPERM, "Operation not permitted"},
    {"ENOENT", ENOENT, "No such file or directory"},
    {"EINVAL", EINVAL, "Invalid argument"},
    {"EBUSY", EBUSY, "Device or resource busy"},
    {"ENOMEM", ENOMEM, "Cannot allocate memory"},
    {"Success", 0, "Success"},
    {"Unknown", 4242, "Unknown error"},
    {"Negative", -1, "Unknown error"},
};

class ErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorText, GivesTheLibrarysWordsAndLeavesErrnoAlone) {
    const ErrorTextCase &c = GetParam();
    errno = kSentinelErrno;
    EXPECT_STREQ(tavril_strerror(c.errnum), c.text);
    EXPECT_EQ(errno, kSentinelErrno);
    // EXPECT_EQ on two char pointers compares addresses, not characters, so equal text in two
    // different buffers would fail.
    EXPECT_EQ(tavril_strerror(c.errnum), tavril_strerror(c.errnum)) << "one static string";
}

INSTANTIATE_TEST_SUITE_P(Numbers, ErrorText, ::testing::ValuesIn(kErrorTextCases),
                         tavril::test::ByLabel());

// The C library's own words for the numbers the library leaves alone.
TEST(ErrorTextOthers, MatchStrerror) {
    // ENOTYPE, ENOSYS and ENOTSUP are left out because the table above expects the library's own
    // wording for them.
    for (int errnum : {EPERM, ENOENT, EIO, ENOMEM, EBUSY, EINVAL, E2BIG, ESRCH, EAGAIN})
        EXPECT_STREQ(tavril_strerror(errnum), std::strerror(errnum)) << errnum;
}

// Threads asking for different numbers at once each get their own number's
// text, never another thread's (ThreadSanitizer sees any shared buffer).
TEST(ErrorTextOthers, ThreadsGetTheirOwnText) {
    const std::vector<int> numbers = {ENOTYPE, EIO, 4242, ENOSYS, EINVAL, 5000, ENOTSUP, ENOENT};
    std::vector<std::string> expected;
    // The texts are copied into strings up front, so a buffer overwritten later could not change
    // the expected value too.
    for (int errnum : numbers) expected.emplace_back(tavril_strerror(errnum));
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so the counters need no lock.
    std::vector<int> mismatches(numbers.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < numbers.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20000; ++round)
                if (expected[t] != tavril_strerror(numbers[t])) ++mismatches[t];
        });
    // Joining comes before the counters are read, which makes every thread's writes visible here.
    // Destroying a thread that is still joinable would end the program.
    for (std::thread &thread : threads) thread.join();
    for (size_t t = 0; t < numbers.size(); ++t) EXPECT_EQ(mismatches[t], 0) << numbers[t];
}

}  // namespace
