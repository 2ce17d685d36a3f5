// Policy file access: opening and closing handles, the default handle and
// what a NULL handle means, blob lookup by tag and by iteration, the custom
// index, and the blobs a handle caches.
#include "support/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

// Descriptors compare and print field by field (found by argument-dependent
// lookup, so they live in the descriptor's own, global, namespace).
static bool operator==(const tavril_blob_t &a, const tavril_blob_t &b) {
    // The tests compare whole descriptors with EXPECT_EQ, so a wrong type, offset or size fails
    // the comparison, and a descriptor left at kUntouched can be told from one that was written.
    return a.type == b.type && a.offset == b.offset && a.size == b.size;
}

// GoogleTest calls this for a failed comparison and would otherwise dump raw bytes. The stream is
// switched back to decimal at the end because std::hex is sticky and would change the numbers
// printed after this one.
static void PrintTo(const tavril_blob_t &b, std::ostream *os) {
    *os << std::hex << "{type 0x" << b.type << ", offset 0x" << b.offset << ", size 0x" << b.size
        << "}" << std::dec;
}

namespace {

using tavril::policy::Bytes;
using tavril::policy::FileBuilder;
using tavril::policy::get_u32;
using tavril::policy::put_u32;
using tavril::test::Handle;
using tavril::test::kDefaultPolicy;
using tavril::test::open_fd_count;
using tavril::test::open_handle;
using tavril::test::PolicyTest;
using tavril::test::ScratchDir;
using Extent = FileBuilder::Extent;

// Packs four characters with the first in the lowest byte, so the tag reads in text order when
// stored little-endian: "TMAP" gives 0x50414D54. The uint8_t casts stop a negative char from
// spreading its sign bit over the higher bytes. The string must have at least four characters.
constexpr uint32_t tag(std::string_view s) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
// Ties the byte order of tag() to the library's own constants at compile time. If the packing were
// reversed, the build would stop here instead of lookups failing one by one at run time.
static_assert(tag("TMAP") == TAVRIL_BLOB_TMAP && tag("CIDX") == TAVRIL_BLOB_CIDX);

// Stored in errno before calls that must report a definite error, so a call that fails without
// setting errno shows up as 4242 and not as a stale but plausible code.
constexpr int kSentinelErrno = 4242;
// Descriptor outputs start out as this value. A call that must not write its output has to leave
// all three fields as they are, which a zeroed descriptor could not show as clearly.
constexpr tavril_blob_t kUntouched{0xA5A5A5A5u, 0x5A5A5A5Au, 0xC3C3C3C3u};
// A non-NULL pointer that is compared but not dereferenced. It separates an output left alone from
// one that was set to NULL, which starting from nullptr could not do.
void *const kDataSentinel = reinterpret_cast<void *>(uintptr_t{0x5A5A5A50});

// n bytes that differ from those of every other seed.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    // As 37 is odd, two seeds from 0 to 255 differ at each index modulo 256. The i >> 8 term
    // breaks the 256-byte period that i * 11 alone would have: with seed 1, byte 0 is 37 and byte
    // 256 is 38, so data shifted by a whole 256-byte page does not compare equal.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed * 37u + i * 11u + (i >> 8));
    return bytes;
}

// Builds the fixed 12-byte start of a policy file: magic at byte 0, version at 4, descriptor count
// at 8. Nothing is checked, which lets the refusal rows combine wrong values freely.
Bytes header_bytes(uint32_t magic, uint32_t version, uint32_t count) {
    return tavril::test::words({magic, version, count});
}

// The first argument is taken by value, so the bytes are appended to a copy and the caller's
// vector keeps its contents.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The descriptor table of a built file, as the file stores it.
std::vector<tavril_blob_t> table_of(const Bytes &file) {
    // The count is read from byte 8 of the file and believed as it stands, so this is meant for
    // files whose table is really there.
    std::vector<tavril_blob_t> table(get_u32(file, 8));
    // Descriptors are 12 bytes and start right after the 12-byte header, with type, offset and
    // size in that order. Descriptor 1, for example, has its fields at bytes 24, 28 and 32.
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = {get_u32(file, 12 + 12 * i), get_u32(file, 16 + 12 * i),
                    get_u32(file, 20 + 12 * i)};
    return table;
}

// The bytes of [offset, offset + size) of the file; the extent must lie in it
// (an empty extent anywhere gives no bytes).
Bytes slice(const Bytes &file, uint64_t offset, uint64_t size) {
    // This test has to come before the range check: a descriptor of size 0 beyond the end is a
    // valid read of nothing, and the check below would throw for it.
    if (size == 0) return {};
    // The parameters are 64 bits wide, so a sum of two 32-bit descriptor fields cannot wrap:
    // 0xFFFFFFF8 + 16 is 0x100000008 here and is refused, where 32-bit arithmetic would give 8.
    if (offset + size > file.size()) throw std::out_of_range("slice outside the file");
    return Bytes(file.begin() + static_cast<ptrdiff_t>(offset),
                 file.begin() + static_cast<ptrdiff_t>(offset + size));
}

// Copies out and frees a buffer that the library handed over.
Bytes take(void *data, size_t size) {
    // The buffer is released with std::free, so ownership ends here and the caller must not use
    // the pointer again. The size has to be that of the blob, since it decides how many bytes are
    // copied.
    const auto *bytes = static_cast<const uint8_t *>(data);
    Bytes copy(bytes, bytes + size);
    std::free(data);
    return copy;
}

// Changes the file behind a path without replacing it, so that descriptors
// already open on it see the new bytes.
void overwrite_in_place(const std::string &path, uint64_t offset, const Bytes &bytes) {
    // Without O_TRUNC and O_CREAT the same inode keeps its other bytes. Writing a new file under
    // the same name would leave open handles reading the old inode, and the tests that repair or
    // damage a file under an open handle would prove nothing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    // pwrite may also extend the file, which is how a file cut short earlier gets its missing end
    // back.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    // A short write counts as a failure too, because a half-repaired file would make the following
    // expectations misleading.
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("pwrite " + path);
}

// Cuts the file by path but keeps its inode, so a handle opened before the cut finds the bytes
// gone on its next read.
void truncate_in_place(const std::string &path, uint64_t size) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("truncate " + path + ": " + std::strerror(errno));
}

// ===========================================================================
// Opening: every refusal, with and without making the result the default
// ===========================================================================

constexpr uint32_t kMark = tag("MARK");
// Its place right after "MARK" matters: the default-slot tests ask for the next blob after finding
// "MARK", and getting this tag shows that the position was remembered.
constexpr uint32_t kSecond = tag("SECD");

// A small file that names itself: descriptor 0 "MARK" holds the one byte id,
// descriptor 1 is "SECD", descriptor 2 the custom index, listing "marker".
Bytes marker_file(char id) {
    // The files differ in the id, so a test can find out which file a handle stands for by reading
    // one byte, for example 'A' for a.bin and 'D' for the default path. The chunk id returned for
    // "MARK" is what lets the index entry share that blob's extent.
    FileBuilder b;
    const FileBuilder::ChunkId mark = b.add_blob(kMark, Bytes{static_cast<uint8_t>(id)});
    b.add_blob(kSecond, pattern(16, static_cast<uint8_t>(id)));
    b.add_custom_index(5, {{"marker", mark}});
    return b.build();
}

// One way for an open to fail. The maker runs inside the test, when the scratch directory exists,
// and must leave no descriptor open of its own.
struct OpenFailure {
    const char *name;
    std::string (*make)(const ScratchDir &dir);  // returns the path to open
    int error;
};

// Makes GoogleTest describe the parameter by its name instead of by the bytes of its pointers.
void PrintTo(const OpenFailure &c, std::ostream *os) { *os << c.name; }

// The rows go from path errors through unreadable objects to files whose header or table is wrong.
// The path errors keep the system's errno, while bad contents give EINVAL. The names end up in
// test names, so they may hold only letters and digits and must differ.
const OpenFailure kOpenFailures[] = {
    {"Missing", [](const ScratchDir &d) { return d.file("absent.bin"); }, ENOENT},
    {"ParentIsAFile",
     [](const ScratchDir &d) {
         // A regular file used as a directory in the path makes the lookup fail with ENOTDIR, not
         // with the ENOENT of a missing name.
         d.write("plain.bin", marker_file('P'));
         return d.file("plain.bin/policy.bin");
     },
     ENOTDIR},
    {"SymlinkLoop",
     [](const ScratchDir &d) {
         // The link target is relative, so it is resolved in the link's own directory and leads
         // back to the link itself.
         std::filesystem::create_symlink("loop.bin", d.file("loop.bin"));
         return d.file("loop.bin");
     },
     ELOOP},
    {"Unreadable",
     [](const ScratchDir &d) {
         // The contents are valid, so the missing read permission is the one reason for the open
         // to fail.
         const std::string path = d.write("unreadable.bin", marker_file('U'));
         ::chmod(path.c_str(), 0);
         // A process that ignores file modes would open this file without trouble; the test body
         // checks for that and skips.
         return path;
     },
     EACCES},
    // A directory opens read-only; reading its header is what fails.
    {"Directory",
     [](const ScratchDir &d) {
         // The expected EISDIR therefore comes from the read of the header and has to reach the
         // caller unchanged, not turned into the EINVAL of a short file.
         std::filesystem::create_directory(d.file("dir.bin"));
         return d.file("dir.bin");
     },
     EISDIR},
    {"Empty", [](const ScratchDir &d) { return d.write("f.bin", {}); }, EINVAL},
    {"FourBytes",
     [](const ScratchDir &d) {
         // A file that ends inside its header, well before the version and count fields.
         return d.write("f.bin", {'T', 'A', 'V', 'R'});
     },
     EINVAL},
    {"ElevenBytes",
     [](const ScratchDir &d) {
         // One byte short of a complete header. Apart from the missing last byte of the count this
         // is the valid empty file that a later test opens, so the length alone must cause the
         // refusal.
         Bytes h = header_bytes(TAVRIL_FILE_MAGIC, 1, 0);
         h.pop_back();
         return d.write("f.bin", h);
     },
     EINVAL},
    {"MagicByteSwapped",
     [](const ScratchDir &d) { return d.write("f.bin", header_bytes(tag("RVAT"), 1, 0)); }, EINVAL},
    {"MagicZero", [](const ScratchDir &d) { return d.write("f.bin", header_bytes(0, 1, 0)); },
     EINVAL},
    {"Version0",
     [](const ScratchDir &d) { return d.write("f.bin", header_bytes(TAVRIL_FILE_MAGIC, 0, 0)); },
     EINVAL},
    {"Version2",
     [](const ScratchDir &d) { return d.write("f.bin", header_bytes(TAVRIL_FILE_MAGIC, 2, 0)); },
     EINVAL},
    {"VersionByteSwapped",
     [](const ScratchDir &d) {
         // This is version 1 with its four bytes reversed, as a writer of the other byte order
         // would store it.
         return d.write("f.bin", header_bytes(TAVRIL_FILE_MAGIC, 0x01000000u, 0));
     },
     EINVAL},
    {"TableMissing",
     [](const ScratchDir &d) { return d.write("f.bin", header_bytes(TAVRIL_FILE_MAGIC, 1, 1)); },
     EINVAL},
    {"TableCutShort",
     [](const ScratchDir &d) {
         // One announced descriptor needs 12 bytes after the header and 11 are there, the closest
         // miss possible.
         return d.write("f.bin", concat(header_bytes(TAVRIL_FILE_MAGIC, 1, 1), pattern(11, 1)));
     },
     EINVAL},
    {"TableLongerThanFile",
     [](const ScratchDir &d) {
         // Two descriptors are built but six announced. The table would take 72 bytes and so run
         // through the blobs and past the end of the file, although the first two descriptors are
         // fine.
         FileBuilder b;
         b.add_blob(kMark, pattern(4, 1));
         b.add_blob(kSecond, pattern(4, 2));
         b.announced_count = 6;  // 48 more table bytes than the 8 bytes of blobs
         return d.write("f.bin", b.build());
     },
     EINVAL},
    // Huge counts must be refused from the file's size, not by trying to
    // allocate the table.
    {"HugeCount",
     [](const ScratchDir &d) {
         // 0x10000000 descriptors of 12 bytes make a table of 0xC0000000 bytes, 3 GiB. The product
         // still fits in 32 bits, so this row tests the comparison with the file size and not an
         // overflow.
         return d.write("f.bin",
                        concat(header_bytes(TAVRIL_FILE_MAGIC, 1, 0x10000000u), pattern(48, 1)));
     },
     EINVAL},
    {"CountWithHighBit",
     [](const ScratchDir &d) {
         // 0x80000000 * 12 is 0x600000000, whose low 32 bits are zero. Size arithmetic in 32 bits
         // would take this for an empty table and accept the file.
         return d.write("f.bin",
                        concat(header_bytes(TAVRIL_FILE_MAGIC, 1, 0x80000000u), pattern(48, 1)));
     },
     EINVAL},
    {"CountAllOnes",
     [](const ScratchDir &d) {
         // 0xFFFFFFFF * 12 ends in 0xFFFFFFF4, and adding the 12 header bytes wraps to 0 in 32
         // bits, so a check of header plus table against the file size holds only in wider
         // arithmetic.
         return d.write("f.bin",
                        concat(header_bytes(TAVRIL_FILE_MAGIC, 1, 0xFFFFFFFFu), pattern(48, 1)));
     },
     EINVAL},
};

// The parameter pairs a failure row with the flags of the open, so that one body covers both the
// plain open and the open as default.
class FileAccessOpenFailure
    : public PolicyTest,
      public testing::WithParamInterface<std::tuple<OpenFailure, uint32_t>> {};

TEST_P(FileAccessOpenFailure, RefusesWithErrnoAndLeavesNothingOpen) {
    const auto &[row, flags] = GetParam();
    // A good file on the default path makes the last part of the test decisive: a NULL handle can
    // fail only because the slot remembers the failed open, not because there is nothing to open.
    dir_.write(kDefaultPolicy, marker_file('D'));
    const std::string path = row.make(dir_);
    // Permission bits do not stop a privileged process such as root, so the open would succeed and
    // the row would test nothing.
    if (row.error == EACCES && ::access(path.c_str(), R_OK) == 0)
        GTEST_SKIP() << "this process may read files whatever their mode";

    // The count is taken after the files were made and before the open, so a difference later can
    // come only from the library calls.
    const size_t fds = open_fd_count();
    errno = 0;
    tavril_file_t *h = tavril_open(path.c_str(), flags);
    // errno is saved at once because the assertions and their output may call functions that
    // change it.
    const int error = errno;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, row.error) << std::strerror(error);
    EXPECT_EQ(open_fd_count(), fds);
    // Reached only after a failed expectation. Closing the handle keeps a descriptor, and possibly
    // a filled default slot, from spoiling the rest of the test.
    if (h) tavril_close(h);

    // With the default flag even a failed open fills the default slot, so a
    // NULL handle then fails with the failed open's errno; without it a NULL
    // handle still means a temporary handle on the default path.
    errno = kSentinelErrno;
    tavril_blob_t info = kUntouched;
    // The same call separates the two states: with the flag it must repeat the old error, without
    // it it opens the default path and finds "MARK".
    const int rc = tavril_find_blob(nullptr, kMark, &info, nullptr);
    if (flags & TAVRIL_USE_AS_DEFAULT) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, row.error) << std::strerror(errno);
        // A call that cannot get a handle at all must not touch its outputs either.
        EXPECT_EQ(info, kUntouched);
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(info.type, kMark);
    }
    // Holds for both branches: the temporary handle of the plain case has to be closed again by
    // the time the call returns.
    EXPECT_EQ(open_fd_count(), fds);
}

// Combine runs each row once per flag value. The braces around the constant give both values the
// type uint32_t, as the parameter tuple needs.
INSTANTIATE_TEST_SUITE_P(Rows, FileAccessOpenFailure,
                         testing::Combine(testing::ValuesIn(kOpenFailures),
                                          testing::Values(0u, uint32_t{TAVRIL_USE_AS_DEFAULT})),
                         [](const testing::TestParamInfo<std::tuple<OpenFailure, uint32_t>> &row) {
                             // Joins the row name and the mode, as in "MissingPlain" and
                             // "MissingAsDefault", which keeps the generated names unique.
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "AsDefault" : "Plain");
                         });

// ===========================================================================
// Opening files that are valid
// ===========================================================================

using FileAccessOpen = PolicyTest;

// The bare header with no descriptors, alone and followed by bytes that no
// descriptor refers to.
TEST_F(FileAccessOpen, EmptyTableOpensAndFindsNothing) {
    // The files are 12 and 112 bytes long. The second has a tail that would be long enough for
    // descriptors, so a reader that goes by the file size instead of the count would find some.
    const Bytes files[] = {header_bytes(TAVRIL_FILE_MAGIC, 1, 0),
                           concat(header_bytes(TAVRIL_FILE_MAGIC, 1, 0), pattern(100, 3))};
    for (const Bytes &file : files) {
        SCOPED_TRACE(testing::Message() << file.size() << "-byte file");
        const size_t fds = open_fd_count();
        Handle h = open_handle(dir_.write("empty.bin", file));
        ASSERT_NE(h, nullptr) << std::strerror(errno);
        // An open handle holds exactly one descriptor, even if there is nothing to read from the
        // file later.
        EXPECT_EQ(open_fd_count(), fds + 1);
        // Tag 0 is in the list because it would match a descriptor made of zeros, if an empty
        // table were represented by one.
        for (uint32_t t : {TAVRIL_BLOB_TMAP, TAVRIL_BLOB_DRVT, TAVRIL_BLOB_CIDX, TAVRIL_BLOB_CUST,
                           0u, tag("TAVR")}) {
            tavril_blob_t info = kUntouched;
            void *data = kDataSentinel;
            errno = 0;
            EXPECT_EQ(tavril_find_blob(h.get(), t, &info, &data), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(info, kUntouched);
            EXPECT_EQ(data, kDataSentinel);
        }
        // The inner loop asks twice to show that the end is a lasting state and not a single
        // error. The outer loop shows that a reset of an empty table leads straight back to the
        // end.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 2; ++i) {
                errno = 0;
                EXPECT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), -1);
                EXPECT_EQ(errno, ENOENT);
            }
            tavril_reset(h.get());
        }
        errno = 0;
        // A file without an index gives the same ENOENT as an index that does not list the name.
        EXPECT_EQ(tavril_find_custom_blob(h.get(), "anything", nullptr, nullptr), -1);
        EXPECT_EQ(errno, ENOENT);
        h.reset();
        EXPECT_EQ(open_fd_count(), fds);
    }
}

// Two handles on one path must share neither the descriptor nor the position. The first handle is
// moved to descriptor 1 before the second is used, so a shared position would make the second
// start at descriptor 2.
TEST_F(FileAccessOpen, EveryOpenIsANewHandleWithItsOwnDescriptor) {
    const Bytes file = marker_file('A');
    const std::string path = dir_.write("a.bin", file);
    const std::vector<tavril_blob_t> table = table_of(file);
    const size_t fds = open_fd_count();
    Handle first = open_handle(path);
    Handle second = open_handle(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Equal pointers would mean that the library hands out one object twice, and closing both
    // would free it twice.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(open_fd_count(), fds + 2);

    // Each handle iterates on its own.
    tavril_blob_t info{};
    ASSERT_EQ(tavril_find_blob(first.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info, table[0]);
    ASSERT_EQ(tavril_find_blob(first.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info, table[1]);
    ASSERT_EQ(tavril_find_blob(second.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info, table[0]);
    // Closing one handle must give back its own descriptor and leave the other's open, which is
    // why the count is checked after each step.
    first.reset();
    EXPECT_EQ(open_fd_count(), fds + 1);
    second.reset();
    EXPECT_EQ(open_fd_count(), fds);
}

// The header and the table are read in sequence, without seeking: a file
// that cannot seek (a pipe) still opens, and its table is complete.
TEST_F(FileAccessOpen, HeaderAndTableAreReadWithoutSeeking) {
    // The setting holds for the whole process from here on. With the default action, writing to a
    // FIFO whose reader has gone would kill the test program.
    std::signal(SIGPIPE, SIG_IGN);  // a writer must not die if the open gives up early
    const Bytes file = marker_file('A');
    // Linux writes up to 4096 bytes to a pipe in one piece, and a larger file could reach the
    // reader in parts.
    ASSERT_LT(file.size(), 4096u);  // one atomic pipe write
    const std::string fifo = dir_.file("policy.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Opening a FIFO blocks until the other end is opened too, so the writer needs a thread of its
    // own; from one thread the two opens would wait for each other for good.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t n = ::write(fd, file.data(), file.size());
        ::close(fd);
    });
    Handle h = open_handle(fifo);
    const int error = errno;
    // If the library failed before it opened the FIFO, the writer still waits in its open. A
    // non-blocking read open succeeds at once and lets it continue, without which the join below
    // would hang.
    if (!h) ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // free the writer
    writer.join();
    ASSERT_NE(h, nullptr) << std::strerror(error);
    const std::vector<tavril_blob_t> table = table_of(file);
    // No data is asked for, since a pipe cannot seek to a blob. The descriptors have to come from
    // the table that was read when the handle was opened.
    for (const tavril_blob_t &expected : table) {
        tavril_blob_t info{};
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
        EXPECT_EQ(info, expected);
    }
    EXPECT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), -1);
}

// ===========================================================================
// The default slot, and what a NULL handle means in each of its states
// ===========================================================================

enum class Source { A, B, DefaultPath, Missing, BadMagic };
// CloseLast closes the newest handle still open, like popping a stack. CloseNull passes NULL to
// tavril_close, which matters for the failed state of the slot.
enum class Op { Open, CloseLast, CloseNull, Expect };

// One plain record for all kinds of step, so that a case is just a list. An operation reads the
// fields it needs and leaves the others at their defaults.
struct Step {
    Op op;
    Source source = Source::A;
    uint32_t flags = 0;
    int error = 0;             // Open: the errno of a refusal, 0 for success
    std::string_view meaning;  // Expect: what a NULL handle turns out to mean
};

// With an error given, the step expects a refusal with that errno; left out, it expects a handle.
constexpr Step open_as(Source source, uint32_t flags, int error = 0) {
    return {Op::Open, source, flags, error, {}};
}
constexpr Step close_last() { return {Op::CloseLast, Source::A, 0, 0, {}}; }
// Distinct from closing a handle: it can clear a remembered failure, but a default that is set
// stays in place.
constexpr Step close_null() { return {Op::CloseNull, Source::A, 0, 0, {}}; }
// The text is compared literally with what observe_null_handle() returns, so a typing error in a
// row shows up as a failed test.
constexpr Step expect(std::string_view meaning) { return {Op::Expect, Source::A, 0, 0, meaning}; }

// What a NULL handle can mean: "temporary D" (a handle on the default path
// for the one call), "default X" (the default handle, on file X), "fails".
constexpr std::string_view kTemporary = "temporary D";
// Stands for a NULL handle refused because of an earlier open. The errno is not part of the text;
// the fixture checks it separately.
constexpr std::string_view kFails = "fails";

constexpr uint32_t kDefault = TAVRIL_USE_AS_DEFAULT;

// A named script of steps, played in order against a fresh fixture.
struct SlotCase {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const SlotCase &c, std::ostream *os) { *os << c.name; }

// The slot is empty, set or failed. An open as default fills an empty or failed slot, successfully
// or not, but gets EBUSY from a set one, even for a file that is missing. Closing the default
// handle empties a set slot; closing NULL empties a failed one. Of the flags just the lowest bit
// counts in these rows: 2 and 0xFFFFFFFE act as 0, while 3 and 0xFFFFFFFF act as the default flag.
const SlotCase kSlotCases[] = {
    {"NoDefaultMeansTemporary", {expect(kTemporary), expect(kTemporary)}},
    {"PlainOpensLeaveSlotAlone",
     {open_as(Source::A, 0), expect(kTemporary), open_as(Source::DefaultPath, 0),
      expect(kTemporary), close_last(), close_last(), expect(kTemporary)}},
    {"OpenAsDefaultSetsDefault", {open_as(Source::A, kDefault), expect("default A")}},
    {"DefaultPathAsDefault", {open_as(Source::DefaultPath, kDefault), expect("default D")}},
    {"MissingFileAsDefaultFails", {open_as(Source::Missing, kDefault, ENOENT), expect(kFails)}},
    {"BadFileAsDefaultFails", {open_as(Source::BadMagic, kDefault, EINVAL), expect(kFails)}},
    {"FailedThenDefaultSucceeds",
     {open_as(Source::Missing, kDefault, ENOENT), open_as(Source::A, kDefault),
      expect("default A")}},
    {"FailedThenFailsAgain",
     {open_as(Source::Missing, kDefault, ENOENT), open_as(Source::BadMagic, kDefault, EINVAL),
      expect(kFails)}},
    {"FailedUnchangedByPlainOpenAndClose",
     {open_as(Source::Missing, kDefault, ENOENT), open_as(Source::A, 0), expect(kFails),
      close_last(), expect(kFails)}},
    {"SetRefusesAnotherDefault",
     {open_as(Source::A, kDefault), open_as(Source::B, kDefault, EBUSY), expect("default A"),
      open_as(Source::Missing, kDefault, EBUSY), open_as(Source::DefaultPath, kDefault, EBUSY),
      expect("default A")}},
    {"SetUnchangedByPlainOpenAndClose",
     {open_as(Source::A, kDefault), open_as(Source::B, 0), expect("default A"), close_last(),
      expect("default A")}},
    {"SetUnchangedByCloseNull", {open_as(Source::A, kDefault), close_null(), expect("default A")}},
    {"CloseDefaultClearsSlot",
     {open_as(Source::A, kDefault), close_last(), expect(kTemporary), open_as(Source::B, kDefault),
      expect("default B")}},
    {"ClosedDefaultThenFailedOpen",
     {open_as(Source::A, kDefault), close_last(), open_as(Source::Missing, kDefault, ENOENT),
      expect(kFails)}},
    {"CloseNullClearsFailedState",
     {open_as(Source::Missing, kDefault, ENOENT), close_null(), expect(kTemporary),
      open_as(Source::B, kDefault), expect("default B")}},
    {"CloseNullWithoutDefaultDoesNothing",
     {close_null(), expect(kTemporary), open_as(Source::A, kDefault), expect("default A")}},
    {"PlainFailuresLeaveSlotAlone",
     {open_as(Source::Missing, 0, ENOENT), expect(kTemporary), open_as(Source::Missing, 2, ENOENT),
      expect(kTemporary), open_as(Source::BadMagic, 0, EINVAL), expect(kTemporary)}},
    {"Flags2ActAsNone",
     {open_as(Source::A, 2), expect(kTemporary), open_as(Source::B, kDefault),
      expect("default B")}},
    {"Flags3ActAsDefault",
     {open_as(Source::A, 3), expect("default A"), open_as(Source::B, 3, EBUSY),
      open_as(Source::B, kDefault, EBUSY), expect("default A")}},
    {"Flags3FailureSetsFailedState", {open_as(Source::Missing, 3, ENOENT), expect(kFails)}},
    {"HighBitsIgnored",
     {open_as(Source::A, 0xFFFFFFFEu), expect(kTemporary), open_as(Source::B, 0xFFFFFFFFu),
      expect("default B")}},
};

// Plays the steps and keeps a small model of the slot beside the library: default_ for a set slot,
// default_error_ for a failed one. The library's behaviour is compared with that model at each
// Expect step.
class FileAccessDefaultSlot : public PolicyTest, public testing::WithParamInterface<SlotCase> {
protected:
    void SetUp() override {
        // The base fixture is set up first, since the lines below write into its scratch
        // directory.
        PolicyTest::SetUp();
        dir_.write(kDefaultPolicy, marker_file('D'));
        path_a_ = dir_.write("a.bin", marker_file('A'));
        path_b_ = dir_.write("b.bin", marker_file('B'));
        // A complete header with a wrong magic, so the open gets as far as reading the file and
        // fails with EINVAL instead of a path error.
        path_bad_ = dir_.write("bad.bin", header_bytes(tag("RVAT"), 1, 0));
    }

    void TearDown() override {
        // Closes what the script left open. This includes a handle that is still the default,
        // because opened_ owns it as well, and so the slot is emptied for the next case.
        for (tavril_file_t *h : opened_) tavril_close(h);
    }

    const char *path_of(Source source) const {
        switch (source) {
            case Source::A:
                return path_a_.c_str();
            case Source::B:
                return path_b_.c_str();
            case Source::DefaultPath:
                // A NULL path asks tavril_open for the default path, where SetUp wrote the file
                // with the id 'D'.
                return nullptr;
            case Source::Missing:
                // A relative name that SetUp does not create, so the open ends in ENOENT.
                return "missing.bin";
            case Source::BadMagic:
                return path_bad_.c_str();
        }
        return nullptr;
    }

    // Tells, from behaviour alone, what a NULL handle means now. The file is
    // told by the byte of its "MARK" blob; a handle that lives on by the
    // position its tag search leaves for the next search. A NULL handle that
    // fails reports why the last default open failed.
    std::string observe_null_handle() const {
        // Works in three stages: a search that fails shows the failed state, the byte of "MARK"
        // tells the file, and one more step tells a lasting handle from a temporary one.
        errno = kSentinelErrno;
        tavril_blob_t info = kUntouched;
        void *data = kDataSentinel;
        if (tavril_find_blob(nullptr, kMark, &info, &data) != 0) {
            // The error must be that of the open that failed, however many calls came in between.
            // For a missing file it is ENOENT on this call and on later ones too.
            EXPECT_EQ(errno, default_error_);
            EXPECT_EQ(info, kUntouched);
            EXPECT_EQ(data, kDataSentinel);
            errno = kSentinelErrno;
            // The lookup by name has to find the same failed state, so the refusal does not depend
            // on which function is called.
            EXPECT_EQ(tavril_find_custom_blob(nullptr, "marker", &info, &data), -1);
            EXPECT_EQ(errno, default_error_);
            EXPECT_EQ(info, kUntouched);
            EXPECT_EQ(data, kDataSentinel);
            return std::string(kFails);
        }
        const Bytes marker = take(data, info.size);
        // Guards the access to marker[0] below and gives a readable result if a wrong file or blob
        // was found.
        if (marker.size() != 1) return "unexpected MARK blob";
        tavril_blob_t next{};
        if (tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &next, nullptr) != 0)
            return "NEXT after MARK failed";
        // On a default handle the search has left the position at descriptor 0, so the next one is
        // "SECD". A temporary handle of the second call starts afresh and gives "MARK" again.
        const char *kind = next.type == kSecond ? "default " : "temporary ";
        // For the file with the id 'A' on a lasting handle this yields "default A", the spelling
        // used in the rows.
        return kind + std::string(1, static_cast<char>(marker[0]));
    }

    // The NULL handle is the very handle that the default open returned.
    void expect_null_is(tavril_file_t *h) {
        // A failed assertion in a helper returns from the helper only; run() goes on to its end,
        // and the test body then checks for the fatal failure.
        ASSERT_NE(h, nullptr);
        // observe_null_handle() has moved the position, so it is put back to the start first. One
        // step through NULL and one through h must then give descriptors 0 and 1, which works only
        // if both share a position. Two handles on the same file would both give descriptor 0.
        tavril_reset(h);
        tavril_blob_t info{};
        ASSERT_EQ(tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &info, nullptr), 0);
        EXPECT_EQ(info.type, kMark);
        ASSERT_EQ(tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr), 0);
        EXPECT_EQ(info.type, kSecond);
    }

    // Performs one step on the library and then brings the model up to date. Expect is the
    // exception: it changes no model state and just compares.
    void run(const Step &step) {
        switch (step.op) {
            case Op::Open: {
                errno = 0;
                tavril_file_t *h = tavril_open(path_of(step.source), step.flags);
                const int error = errno;
                // Recorded before the checks, so that a handle from an open that should have been
                // refused is still closed in TearDown.
                if (h) opened_.push_back(h);
                const bool as_default = (step.flags & TAVRIL_USE_AS_DEFAULT) != 0;
                // EBUSY means that the slot was left alone, so the remembered error stays.
                // Otherwise the last open as default decides: ENOENT after a missing file, and 0
                // again once a later one succeeds.
                if (as_default && step.error != EBUSY) default_error_ = step.error;
                if (step.error == 0) {
                    ASSERT_NE(h, nullptr) << std::strerror(error);
                    if (as_default) default_ = h;
                } else {
                    EXPECT_EQ(h, nullptr);
                    EXPECT_EQ(error, step.error) << std::strerror(error);
                }
                break;
            }
            case Op::CloseLast:
                ASSERT_FALSE(opened_.empty());
                // The model forgets the default before the handle is freed, so default_ does not
                // dangle.
                if (opened_.back() == default_) default_ = nullptr;
                tavril_close(opened_.back());
                opened_.pop_back();
                break;
            case Op::CloseNull:
                tavril_close(nullptr);
                // Closing NULL clears a remembered failure, but it must not touch a default that
                // is set, and in that state the error is 0 already.
                if (!default_) default_error_ = 0;
                break;
            case Op::Expect:
                EXPECT_EQ(observe_null_handle(), step.meaning);
                // The text shows that NULL stands for some lasting handle on the right file; this
                // adds that it is the very handle the model expects.
                if (step.meaning.starts_with("default")) expect_null_is(default_);
                break;
        }
    }

    std::string path_a_, path_b_, path_bad_;
    // In the order of opening, so the back is what CloseLast refers to. Raw pointers are used
    // because the scripts decide when a handle is closed.
    std::vector<tavril_file_t *> opened_;
    // Points to one of the handles in opened_ and does not own it.
    tavril_file_t *default_ = nullptr;
    int default_error_ = 0;  // the errno of the default open that left the slot failed
};

TEST_P(FileAccessDefaultSlot, NullHandleFollowsTheSlot) {
    const size_t fds = open_fd_count();
    const std::vector<Step> &steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        run(steps[i]);
        // An assertion that failed inside run() ended just that function. Later steps rely on the
        // handles of this one, so the script stops here.
        if (HasFatalFailure()) return;
        // Only the handles still open hold descriptors: temporaries are gone.
        EXPECT_EQ(open_fd_count(), fds + opened_.size());
    }
}

INSTANTIATE_TEST_SUITE_P(States, FileAccessDefaultSlot, testing::ValuesIn(kSlotCases),
                         [](const testing::TestParamInfo<SlotCase> &row) {
                             return std::string(row.param.name);
                         });

// ===========================================================================
// Temporary handles: a NULL handle with no default set
// ===========================================================================

using FileAccessTemporary = PolicyTest;

// Three calls for the next blob give descriptor 0 three times, as each works on a new handle that
// starts at the beginning and is closed before the call returns.
TEST_F(FileAccessTemporary, EachCallOpensTheDefaultPathAfresh) {
    const Bytes file = marker_file('D');
    dir_.write(kDefaultPolicy, file);
    const std::vector<tavril_blob_t> table = table_of(file);
    const size_t fds = open_fd_count();
    for (int call = 0; call < 3; ++call) {
        tavril_blob_t info{};
        ASSERT_EQ(tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &info, nullptr), 0);
        EXPECT_EQ(info, table[0]) << "call " << call;
        EXPECT_EQ(open_fd_count(), fds);
    }
    // A tag search does not carry over to the next call either.
    ASSERT_EQ(tavril_find_blob(nullptr, kSecond, nullptr, nullptr), 0);
    // The search before it stopped at descriptor 1 of its own temporary handle. Had that handle
    // lived on, this step would find descriptor 2 and not descriptor 0.
    tavril_blob_t info{};
    ASSERT_EQ(tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info, table[0]);
    ASSERT_EQ(tavril_find_custom_blob(nullptr, "marker", &info, nullptr), 0);
    EXPECT_EQ(open_fd_count(), fds);

    // None of the temporaries became the default.
    Handle h = open_handle(dir_.write("a.bin", marker_file('A')), TAVRIL_USE_AS_DEFAULT);
    // If one of the earlier calls had left its handle in the slot, this open would be refused with
    // EBUSY.
    EXPECT_NE(h, nullptr) << std::strerror(errno);
}

// The two files share neither a tag nor a name in the index, so a result kept from the first file
// could not pass for one from the second.
TEST_F(FileAccessTemporary, FileReplacedBetweenCallsIsReadAnew) {
    FileBuilder one;
    const FileBuilder::ChunkId first_blob = one.add_blob(tag("ONE!"), pattern(9, 1));
    one.add_custom_index(5, {{"alpha", first_blob}});
    dir_.write(kDefaultPolicy, one.build());

    void *data = nullptr;
    tavril_blob_t info{};
    ASSERT_EQ(tavril_find_blob(nullptr, tag("ONE!"), &info, &data), 0);
    EXPECT_EQ(take(data, info.size), pattern(9, 1));
    // Loads the index of the first file, which gives a wrongly kept copy the chance to show itself
    // below.
    ASSERT_EQ(tavril_find_custom_blob(nullptr, "alpha", &info, nullptr), 0);

    FileBuilder two;
    const FileBuilder::ChunkId second_blob = two.add_blob(tag("TWO!"), pattern(21, 2));
    two.add_custom_index(5, {{"beta", second_blob}});
    dir_.write(kDefaultPolicy, two.build());

    errno = 0;
    EXPECT_EQ(tavril_find_blob(nullptr, tag("ONE!"), nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(tavril_find_blob(nullptr, tag("TWO!"), &info, &data), 0);
    EXPECT_EQ(take(data, info.size), pattern(21, 2));
    // The custom index of the first file was not kept either.
    errno = 0;
    EXPECT_EQ(tavril_find_custom_blob(nullptr, "alpha", nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(tavril_find_custom_blob(nullptr, "beta", nullptr, &data), 0);
    // No descriptor was asked for in this lookup, so the size is given from the 21 bytes the blob
    // was built with.
    EXPECT_EQ(take(data, 21), pattern(21, 2));
}

// A temporary handle that cannot be opened fails the call with the open's
// errno, and leaves no default state behind.
TEST_F(FileAccessTemporary, UnopenableDefaultPathFailsTheCall) {
    // Keeps the default path's possible states together with the errno a NULL call must report for
    // them.
    struct Row {
        const char *name;
        void (*make)(const ScratchDir &dir);
        int error;
    };
    const Row rows[] = {
        {"missing", [](const ScratchDir &) {}, ENOENT},
        {"directory",
         [](const ScratchDir &d) { std::filesystem::create_directory(d.file(kDefaultPolicy)); },
         EISDIR},
        {"bad magic",
         [](const ScratchDir &d) { d.write(kDefaultPolicy, header_bytes(tag("RVAT"), 1, 0)); },
         EINVAL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the previous row left, be it a file or a directory, and does nothing if the
        // path does not exist.
        std::filesystem::remove_all(dir_.file(kDefaultPolicy));
        row.make(dir_);
        const size_t fds = open_fd_count();
        tavril_blob_t info = kUntouched;
        errno = 0;
        // Both lookup functions are tried, as both have to open the temporary handle themselves
        // and pass on why that failed.
        EXPECT_EQ(tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &info, nullptr), -1);
        EXPECT_EQ(errno, row.error);
        errno = 0;
        EXPECT_EQ(tavril_find_custom_blob(nullptr, "marker", &info, nullptr), -1);
        EXPECT_EQ(errno, row.error);
        EXPECT_EQ(info, kUntouched);
        EXPECT_EQ(open_fd_count(), fds);
    }
    // Still no default: a file that opens now serves the next NULL call.
    std::filesystem::remove_all(dir_.file(kDefaultPolicy));
    dir_.write(kDefaultPolicy, marker_file('D'));
    // After an open as default that failed, this call would repeat the old error. Failures of
    // temporary handles must not count as such.
    EXPECT_EQ(tavril_find_blob(nullptr, kMark, nullptr, nullptr), 0);
}

// ===========================================================================
// The iteration position
// ===========================================================================

enum class Move { Next, NextData, Tag, TagData, Reset, TypeLookup, CustomLookup, CustomMissing };

// One operation on the handle with its expected result. For ENOENT the index stays -1, since no
// descriptor is found; for EIO it names the descriptor that was found but could not be read.
struct IterStep {
    Move move;
    uint32_t tag = 0;
    int index = -1;  // descriptor found (also when reading it fails)
    // Checked by the steps that search or iterate; reset and the lookup moves leave it at 0 and
    // have their own expectations in the test body.
    int error = 0;   // 0, ENOENT or EIO
};

constexpr IterStep next_is(int index) { return {Move::Next, 0, index, 0}; }
constexpr IterStep next_fails() { return {Move::Next, 0, -1, ENOENT}; }
// Needs a request for data, because a descriptor outside the file is still found when no data is
// asked for.
constexpr IterStep next_read_fails_at(int index) { return {Move::NextData, 0, index, EIO}; }
constexpr IterStep tag_is(uint32_t t, int index) { return {Move::Tag, t, index, 0}; }
constexpr IterStep tag_fails(uint32_t t) { return {Move::Tag, t, -1, ENOENT}; }
constexpr IterStep tag_read_is(uint32_t t, int index) { return {Move::TagData, t, index, 0}; }
constexpr IterStep tag_read_fails_at(uint32_t t, int index) {
    return {Move::TagData, t, index, EIO};
}
constexpr IterStep reset() { return {Move::Reset, 0, -1, 0}; }
// Asks for a type id, which makes the library find and read the type map blob. The point is that
// this inner search must not show in the caller's position.
constexpr IterStep type_lookup() { return {Move::TypeLookup, 0, -1, 0}; }
constexpr IterStep custom_lookup() { return {Move::CustomLookup, 0, -1, 0}; }
constexpr IterStep custom_missing() { return {Move::CustomMissing, 0, -1, 0}; }

constexpr uint32_t kA = tag("AAAA");
constexpr uint32_t kBad = tag("BAD!");
constexpr uint32_t kZ = tag("ZZZZ");
// No descriptor of iteration_file() has this tag, so a search for it runs off the end of the
// table.
constexpr uint32_t kNone = tag("NONE");

// Descriptors: 0 "AAAA", 1 "TMAP" (types a, b, c), 2 "DRVT" (never read
// here), 3 "CIDX" (lists "alpha": blob 0), 4 "AAAA" again, 5 "BAD!" past the
// end of the file, 6 "ZZZZ".
Bytes iteration_file() {
    // The order of the calls fixes the descriptor numbers used in the rows; the test body checks
    // the resulting types before it relies on them.
    FileBuilder b;
    const FileBuilder::ChunkId a = b.add_blob(kA, pattern(8, 1));
    b.add_blob(TAVRIL_BLOB_TMAP, tavril::policy::encode_type_map({"a", "b", "c"}));
    b.add_blob(TAVRIL_BLOB_DRVT, pattern(8, 2));
    b.add_custom_index(5, {{"alpha", a}});
    b.add_blob(kA, pattern(8, 4));
    // The extent ends at 0xFFFFFF10, so it lies far outside the file without a 32-bit wrap, and
    // reading it has to fail with EIO.
    b.add_raw_descriptor(kBad, 0xFFFFFF00u, 16);
    b.add_blob(kZ, pattern(8, 6));
    return b.build();
}

struct IterCase {
    const char *name;
    std::vector<IterStep> steps;
};

void PrintTo(const IterCase &c, std::ostream *os) { *os << c.name; }

// The rules behind the rows: a tag search starts at the beginning of the table wherever the handle
// stands, and moves the position to what it finds. In the duplicates row the handle is at
// descriptor 4, "AAAA", yet the search gives 0 and the next step 1. A search that fails leaves the
// position at the end, so the next step fails until a reset or a successful search. Loading the
// type map or the index changes nothing.
const IterCase kIterCases[] = {
    {"NewHandleIteratesInTableOrder",
     {next_is(0), next_is(1), next_is(2), next_is(3), next_is(4), next_is(5), next_is(6),
      next_fails(), next_fails(), reset(), next_is(0), next_is(1)}},
    {"ResetAfterRunningFarPastTheEnd",
     {next_is(0), next_is(1), next_is(2), next_is(3), next_is(4), next_is(5), next_is(6),
      next_fails(), next_fails(), next_fails(), next_fails(), reset(), next_is(0)}},
    {"ResetInTheMiddle", {next_is(0), next_is(1), next_is(2), reset(), next_is(0)}},
    {"TagThenNextGivesTheFollowingDescriptor",
     {tag_is(TAVRIL_BLOB_DRVT, 2), next_is(3), tag_is(TAVRIL_BLOB_CIDX, 3), next_is(4),
      tag_is(kZ, 6), next_fails()}},
    {"TagFindsTheFirstOfDuplicates",
     {next_is(0), next_is(1), next_is(2), next_is(3), next_is(4), tag_is(kA, 0), next_is(1)}},
    {"FailedTagThenNextFails", {tag_fails(kNone), next_fails(), next_fails(), reset(), next_is(0)}},
    {"FailedTagAfterIterating", {next_is(0), next_is(1), tag_fails(kNone), next_fails()}},
    {"TagWorksFromAnyPosition",
     {tag_fails(kNone), tag_is(TAVRIL_BLOB_TMAP, 1), next_is(2), next_is(3), next_is(4), next_is(5),
      next_is(6), next_fails(), tag_is(TAVRIL_BLOB_DRVT, 2), next_is(3), tag_is(kA, 0),
      next_is(1)}},
    {"TypeMapLoadKeepsPosition",
     {next_is(0), type_lookup(), next_is(1), next_is(2), type_lookup(), next_is(3)}},
    {"TypeMapLoadOnNewHandleKeepsStart", {type_lookup(), next_is(0)}},
    {"TypeMapLoadPastTheEndKeepsPosition",
     {tag_is(kZ, 6), next_fails(), type_lookup(), next_fails(), reset(), next_is(0)}},
    {"CustomLookupKeepsPosition",
     {next_is(0), custom_lookup(), next_is(1), custom_missing(), next_is(2), custom_lookup(),
      next_is(3)}},
    {"CustomLookupOnNewHandleKeepsStart",
     {custom_missing(), next_is(0), custom_lookup(), next_is(1)}},
    {"FailedTagReadStandsOnTheDescriptor", {tag_read_fails_at(kBad, 5), next_is(6)}},
    {"FailedNextReadStandsOnTheDescriptor",
     {next_is(0), next_is(1), next_is(2), next_is(3), next_is(4), next_read_fails_at(5),
      next_is(6)}},
    {"ReadingDataMovesNoFurther", {tag_read_is(TAVRIL_BLOB_TMAP, 1), next_is(2)}},
};

class FileAccessIteration : public PolicyTest, public testing::WithParamInterface<IterCase> {};

TEST_P(FileAccessIteration, PositionFollowsTheOperations) {
    const Bytes file = iteration_file();
    const std::vector<tavril_blob_t> table = table_of(file);
    const uint32_t layout[] = {kA, TAVRIL_BLOB_TMAP, TAVRIL_BLOB_DRVT, TAVRIL_BLOB_CIDX, kA, kBad,
                               kZ};
    ASSERT_EQ(table.size(), std::size(layout));
    // Guards the numbers in the rows: if the builder laid out the table differently, the test
    // stops here and not at a puzzling step later.
    for (size_t i = 0; i < table.size(); ++i) ASSERT_EQ(table[i].type, layout[i]) << i;
    Handle h = open_handle(dir_.write("iter.bin", file));
    ASSERT_NE(h, nullptr) << std::strerror(errno);

    const std::vector<IterStep> &steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        const IterStep &step = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        // The sentinels and errno are set anew for each step, so a value written by an earlier
        // step cannot hide a missing or unwanted write.
        tavril_blob_t info = kUntouched;
        void *data = kDataSentinel;
        errno = 0;
        switch (step.move) {
            case Move::Reset:
                tavril_reset(h.get());
                continue;
            case Move::TypeLookup:
                // "b" is the second of the types a, b, c and ids count from 0, so the answer is 1.
                // It also proves that the type map was really loaded.
                EXPECT_EQ(tavril_get_type_id(h.get(), "b"), 1u);
                continue;
            case Move::CustomLookup:
                ASSERT_EQ(tavril_find_custom_blob(h.get(), "alpha", &info, &data), 0);
                // A lookup by name reports the type "CUST" together with the extent of the blob,
                // not the tag "AAAA" that the blob has in the table.
                EXPECT_EQ(info, (tavril_blob_t{TAVRIL_BLOB_CUST, table[0].offset, table[0].size}));
                EXPECT_EQ(take(data, info.size), pattern(8, 1));
                continue;
            case Move::CustomMissing:
                // Loads the index if no earlier step has done so; a name that is not found must
                // not move the position either.
                EXPECT_EQ(tavril_find_custom_blob(h.get(), "nope", &info, nullptr), -1);
                EXPECT_EQ(errno, ENOENT);
                continue;
            case Move::Next:
            case Move::NextData:
            case Move::Tag:
            case Move::TagData:
                break;
        }
        const bool next = step.move == Move::Next || step.move == Move::NextData;
        // Requests for data are separate moves because a failed read must not move the position
        // differently from a plain find.
        const bool read = step.move == Move::NextData || step.move == Move::TagData;
        const int rc = tavril_find_blob(h.get(), next ? TAVRIL_BLOB_NEXT : step.tag, &info,
                                        read ? &data : nullptr);
        const int error = errno;
        if (step.error == 0) {
            ASSERT_EQ(rc, 0) << std::strerror(error);
            EXPECT_EQ(info, table[static_cast<size_t>(step.index)]);
            if (read) {
                // The expected bytes are cut from the file image, so the comparison does not
                // depend on which blob it is.
                EXPECT_EQ(take(data, info.size), slice(file, info.offset, info.size));
            } else {
                EXPECT_EQ(data, kDataSentinel);
            }
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, step.error) << std::strerror(error);
        EXPECT_EQ(data, kDataSentinel);
        // With ENOENT there is no descriptor to report. After a failed read the descriptor is
        // still written, so the caller can tell which blob could not be delivered.
        if (step.error == ENOENT) {
            EXPECT_EQ(info, kUntouched);
        } else {
            EXPECT_EQ(info, table[static_cast<size_t>(step.index)]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileAccessIteration, testing::ValuesIn(kIterCases),
                         [](const testing::TestParamInfo<IterCase> &row) {
                             return std::string(row.param.name);
                         });

// ===========================================================================
// tavril_find_blob: outputs and data
// ===========================================================================

using FileAccessBlob = PolicyTest;

TEST_F(FileAccessBlob, OutputsAreWrittenOnlyAsStated) {
    FileBuilder b;
    b.add_blob(tag("ONE!"), pattern(5, 1));
    b.add_blob(tag("TWO!"), pattern(9, 2));
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    Handle h = open_handle(dir_.write("p.bin", file));
    ASSERT_NE(h, nullptr);

    // A failed search writes neither output.
    tavril_blob_t info = kUntouched;
    void *data = kDataSentinel;
    errno = 0;
    EXPECT_EQ(tavril_find_blob(h.get(), kNone, &info, &data), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(info, kUntouched);
    EXPECT_EQ(data, kDataSentinel);
    errno = 0;
    EXPECT_EQ(tavril_find_blob(h.get(), kNone, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // With both outputs NULL the result only tells whether the tag exists.
    EXPECT_EQ(tavril_find_blob(h.get(), tag("TWO!"), nullptr, nullptr), 0);

    // blob_info alone: no data.
    ASSERT_EQ(tavril_find_blob(h.get(), tag("TWO!"), &info, nullptr), 0);
    EXPECT_EQ(info, table[1]);

    // data alone.
    ASSERT_EQ(tavril_find_blob(h.get(), tag("ONE!"), nullptr, &data), 0);
    ASSERT_NE(data, nullptr);
    // The size comes from the test's own data here, as the call was made without a descriptor
    // output.
    EXPECT_EQ(take(data, 5), pattern(5, 1));

    // Past the end of the iteration: again nothing written.
    ASSERT_EQ(tavril_find_blob(h.get(), tag("TWO!"), nullptr, nullptr), 0);
    // Both outputs were written by the successful calls above, so the sentinels have to be put
    // back before the next check that nothing is written.
    info = kUntouched;
    data = kDataSentinel;
    errno = 0;
    EXPECT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, &data), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(info, kUntouched);
    EXPECT_EQ(data, kDataSentinel);
}

TEST_F(FileAccessBlob, DataIsExactlyTheBlobsBytes) {
    // The sizes cover lengths around a word, one just below 256, a whole page and one above 64 KiB
    // that is no multiple of a page, so a read done in blocks has to handle a partial last block.
    constexpr size_t kSizes[] = {1, 2, 3, 4, 5, 13, 255, 4096, 70001};
    FileBuilder b;
    for (size_t i = 0; i < std::size(kSizes); ++i)
        b.add_blob(0x100u + static_cast<uint32_t>(i), pattern(kSizes[i], static_cast<uint8_t>(i)));
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    Handle h = open_handle(dir_.write("p.bin", file));
    ASSERT_NE(h, nullptr);
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        SCOPED_TRACE(testing::Message() << "blob " << i);
        const Bytes expected = pattern(kSizes[i], static_cast<uint8_t>(i));
        tavril_blob_t info{};
        void *data = nullptr;
        ASSERT_EQ(tavril_find_blob(h.get(), 0x100u + static_cast<uint32_t>(i), &info, &data), 0);
        EXPECT_EQ(info, table[i]);
        // Fatal on a mismatch, because take() below copies as many bytes as the descriptor states.
        ASSERT_EQ(info.size, kSizes[i]);
        EXPECT_EQ(take(data, info.size), expected);
    }
    // The same bytes when iterating, read in table order.
    tavril_reset(h.get());
    for (size_t i = 0; i < std::size(kSizes); ++i) {
        tavril_blob_t info{};
        void *data = nullptr;
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, &data), 0);
        EXPECT_EQ(take(data, info.size), pattern(kSizes[i], static_cast<uint8_t>(i))) << i;
    }
}

// The first three descriptors share a tag and the third also shares the first one's bytes. The
// search has to stop at the first, while iteration must return them separately and not merge equal
// extents.
TEST_F(FileAccessBlob, DuplicateTagsAreFoundFirstAndIteratedAll) {
    // A tag with a meaning of its own to the library. The contents are not a type map, which does
    // no harm as this test asks for no type.
    constexpr uint32_t kDup = TAVRIL_BLOB_TMAP;
    FileBuilder b;
    const FileBuilder::ChunkId first = b.add_blob(kDup, pattern(6, 1));
    b.add_blob(kDup, pattern(7, 2));
    // Adds a second descriptor for bytes already in the file, which is why the third expected blob
    // below equals the first.
    b.add_descriptor_for(kDup, first);
    b.add_blob(tag("OTHR"), pattern(3, 3));
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    Handle h = open_handle(dir_.write("p.bin", file));
    ASSERT_NE(h, nullptr);

    // At the end of a round the handle stands on descriptor 2, so from the second round on the
    // search has to go back to the start to find descriptor 0.
    for (int round = 0; round < 3; ++round) {
        tavril_blob_t info{};
        void *data = nullptr;
        ASSERT_EQ(tavril_find_blob(h.get(), kDup, &info, &data), 0);
        EXPECT_EQ(info, table[0]);
        EXPECT_EQ(take(data, info.size), pattern(6, 1));
        // Moving on from the second duplicate does not change what the tag finds.
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), 0);
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), 0);
    }
    tavril_reset(h.get());
    const Bytes expected[] = {pattern(6, 1), pattern(7, 2), pattern(6, 1), pattern(3, 3)};
    for (size_t i = 0; i < table.size(); ++i) {
        tavril_blob_t info{};
        void *data = nullptr;
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, &data), 0);
        EXPECT_EQ(info, table[i]);
        EXPECT_EQ(take(data, info.size), expected[i]) << i;
    }
}

TEST_F(FileAccessBlob, UnknownTagsAreReturnedByIterationAndSearch) {
    // Covers both ends of the range, the tag of a custom blob, and values that are not readable
    // text. The search has to treat them as plain numbers and must not reserve 0 for an empty
    // slot.
    constexpr uint32_t kTags[] = {0u, 1u, 0x12345678u, TAVRIL_BLOB_CUST, 0x80000000u, 0xFFFFFFFEu};
    FileBuilder b;
    for (size_t i = 0; i < std::size(kTags); ++i)
        b.add_blob(kTags[i], pattern(4 + i, static_cast<uint8_t>(i)));
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    Handle h = open_handle(dir_.write("p.bin", file));
    ASSERT_NE(h, nullptr);
    for (size_t i = 0; i < std::size(kTags); ++i) {
        tavril_blob_t info{};
        void *data = nullptr;
        // The blobs also differ in length, from 4 bytes for the first to 9 for the last, so a
        // mix-up shows in the size as well as in the bytes.
        ASSERT_EQ(tavril_find_blob(h.get(), kTags[i], &info, &data), 0) << i;
        EXPECT_EQ(info, table[i]);
        EXPECT_EQ(take(data, info.size), pattern(4 + i, static_cast<uint8_t>(i)));
    }
    tavril_reset(h.get());
    for (size_t i = 0; i < std::size(kTags); ++i) {
        tavril_blob_t info{};
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
        EXPECT_EQ(info.type, kTags[i]);
    }
}

TEST_F(FileAccessBlob, ZeroSizeBlobReadsAsAValidBuffer) {
    constexpr uint32_t kEmpty = tag("NULL");
    FileBuilder b;
    b.add_blob(kA, pattern(4, 1));
    b.add_blob(kEmpty, {});
    b.add_blob(kZ, pattern(4, 2));
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    // Makes sure that the builder kept the descriptor with size 0, as the rest of the test depends
    // on it.
    ASSERT_EQ(table[1].size, 0u);
    Handle h = open_handle(dir_.write("p.bin", file));
    ASSERT_NE(h, nullptr);

    tavril_blob_t info{};
    void *data = nullptr;
    ASSERT_EQ(tavril_find_blob(h.get(), kEmpty, &info, &data), 0) << std::strerror(errno);
    EXPECT_EQ(info, table[1]);
    // malloc(0) may return NULL, so the library has to see to it that an empty blob still gives a
    // pointer. A caller can then take NULL as a sign that nothing was delivered.
    EXPECT_NE(data, nullptr);
    std::free(data);

    data = nullptr;
    // Reading an empty blob must move the position like a normal read, so the following step finds
    // the third descriptor with its data.
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, &data), 0);
    EXPECT_EQ(info, table[2]);
    EXPECT_EQ(take(data, info.size), pattern(4, 2));
}

// ===========================================================================
// Descriptors that point anywhere: found freely, read only when they fit
// ===========================================================================

// Where a descriptor points, given the size of the file that holds it.
struct ExtentCase {
    const char *name;
    // Functions instead of numbers, because the size of the file is known only once it has been
    // built.
    uint32_t (*offset)(uint32_t file_size);
    uint32_t (*size)(uint32_t file_size);
    // Tells whether a request for data succeeds. Finding the descriptor without data has to
    // succeed in both cases.
    bool readable;
};

constexpr uint32_t at_start(uint32_t) { return 0; }
constexpr uint32_t at_end(uint32_t f) { return f; }
// A whole page past the end, so the extent starts clearly outside the file and does not merely
// touch its edge.
constexpr uint32_t beyond_end(uint32_t f) { return f + 4096; }
constexpr uint32_t nothing(uint32_t) { return 0; }

void PrintTo(const ExtentCase &c, std::ostream *os) { *os << c.name; }

// For a file of 100 bytes, the extent that just fits is [92, 100) and the one that runs over is
// [93, 101). Two rows aim at 32-bit sums: 0xFFFFFFF8 + 16 wraps to 8, and twice 0xFFFFFFFF wraps
// to 0xFFFFFFFE. The first would look as if it ended inside the file.
const ExtentCase kExtentCases[] = {
    {"WholeFile", at_start, at_end, true},
    {"EndsAtEndOfFile", [](uint32_t f) { return f - 8; }, [](uint32_t) { return 8u; }, true},
    {"RunsOneBytePastEnd", [](uint32_t f) { return f - 7; }, [](uint32_t) { return 8u; }, false},
    {"WholeFileAndOneByte", at_start, [](uint32_t f) { return f + 1; }, false},
    {"StartsAtEnd", at_end, [](uint32_t) { return 1u; }, false},
    {"StartsBeyondEnd", beyond_end, [](uint32_t) { return 4u; }, false},
    {"HugeSize", [](uint32_t) { return 12u; }, [](uint32_t) { return 0xFFFFFFF0u; }, false},
    {"EndWrapsIn32Bits", [](uint32_t) { return 0xFFFFFFF8u; }, [](uint32_t) { return 16u; }, false},
    {"AllOnes", [](uint32_t) { return 0xFFFFFFFFu; }, [](uint32_t) { return 0xFFFFFFFFu; }, false},
    {"EmptyAtStart", at_start, nothing, true},
    {"EmptyAtEnd", at_end, nothing, true},
    // Seeking past the end succeeds, and reading nothing delivers all of nothing.
    {"EmptyBeyondEnd", beyond_end, nothing, true},
};

class FileAccessExtent : public PolicyTest, public testing::WithParamInterface<ExtentCase> {};

// Builds three descriptors and bends the middle one. Its neighbours have valid extents, so they
// show that a bad descriptor affects neither the search before it nor the iteration after it.
TEST_P(FileAccessExtent, FoundWithoutReadingAndReadOnlyWhenInTheFile) {
    const ExtentCase &c = GetParam();
    constexpr uint32_t kGood = tag("GOOD");
    constexpr uint32_t kEdge = tag("EDGE");
    constexpr uint32_t kTail = tag("TAIL");
    FileBuilder b;
    b.add_blob(kGood, pattern(8, 1));
    // A placeholder for the extent under test. It cannot be filled in yet, because the extent
    // depends on the final size of the file.
    b.add_raw_descriptor(kEdge, 0, 0);
    b.add_blob(kTail, pattern(4, 2));
    // Puts 8 bytes behind the last blob, so the row that ends exactly at the end of the file reads
    // bytes that belong to no other descriptor.
    b.append_trailer(pattern(8, 9));
    Bytes file = b.build();
    const auto file_size = static_cast<uint32_t>(file.size());
    const uint32_t size = c.size(file_size);
    // Descriptor 1 begins at byte 12 + 12 = 24, so its offset field is at 28 and its size field at
    // 32. Overwriting them changes no length, and the size computed above stays right.
    put_u32(file, 12 + 12 + 4, c.offset(file_size));
    put_u32(file, 12 + 12 + 8, size);
    const std::vector<tavril_blob_t> table = table_of(file);
    const tavril_blob_t edge{kEdge, c.offset(file_size), size};
    // Reads the patched table back, which catches a patch that hit the wrong field.
    ASSERT_EQ(table[1], edge);
    Handle h = open_handle(dir_.write("p.bin", file));
    ASSERT_NE(h, nullptr) << "such a descriptor does not stop the file from opening";

    // Without data nothing is read: found by tag and by iteration.
    tavril_blob_t info = kUntouched;
    ASSERT_EQ(tavril_find_blob(h.get(), kEdge, &info, nullptr), 0);
    EXPECT_EQ(info, edge);
    tavril_reset(h.get());
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), 0);
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    EXPECT_EQ(info, edge);

    for (const bool by_tag : {true, false}) {
        SCOPED_TRACE(by_tag ? "by tag" : "by iteration");
        if (!by_tag) {
            tavril_reset(h.get());
            // Steps over "GOOD", so the next request in this round reaches the edge descriptor by
            // iteration.
            ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), 0);
        }
        info = kUntouched;
        void *data = kDataSentinel;
        errno = 0;
        const int rc = tavril_find_blob(h.get(), by_tag ? kEdge : TAVRIL_BLOB_NEXT, &info, &data);
        const int error = errno;
        // Checked for the readable and the unreadable rows alike, since the descriptor is reported
        // even if its data cannot be read.
        EXPECT_EQ(info, edge);
        if (c.readable) {
            ASSERT_EQ(rc, 0) << std::strerror(error);
            ASSERT_NE(data, nullptr);
            // The expected bytes come from the patched image, because the row that reads the whole
            // file includes the table itself.
            EXPECT_EQ(take(data, size), slice(file, edge.offset, size));
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, EIO) << std::strerror(error);
            // The caller must get neither a partial buffer nor NULL after a failed read, so there
            // is nothing to free.
            EXPECT_EQ(data, kDataSentinel);
        }
        // The position stands on the descriptor, read or not.
        ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
        // A failed read that left the position before the edge descriptor would return "EDGE"
        // again here and could trap a caller's loop on one bad blob.
        EXPECT_EQ(info.type, kTail);
    }

    // The handle stays usable.
    void *data = nullptr;
    // Goes back to the first descriptor and reads it, which shows that a failed read left no error
    // or file position behind that disturbs later reads.
    ASSERT_EQ(tavril_find_blob(h.get(), kGood, &info, &data), 0);
    EXPECT_EQ(take(data, info.size), pattern(8, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, FileAccessExtent, testing::ValuesIn(kExtentCases),
                         [](const testing::TestParamInfo<ExtentCase> &row) {
                             return std::string(row.param.name);
                         });

// ===========================================================================
// tavril_find_custom_blob
// ===========================================================================

constexpr uint32_t kClassA = tag("CLSA");
constexpr uint32_t kClassB = tag("CLSB");
constexpr uint32_t kClassC = tag("CLSC");

// Descriptors 0..2 are the class blobs (so that the test knows where they
// lie), 3 the custom index.
Bytes custom_file() {
    FileBuilder b;
    const FileBuilder::ChunkId a = b.add_blob(kClassA, pattern(40, 1));
    const FileBuilder::ChunkId bb = b.add_blob(kClassB, pattern(17, 2));
    const FileBuilder::ChunkId c = b.add_blob(kClassC, pattern(3, 3));
    // The index holds an offset and a size per name, and they need not belong to a descriptor of
    // the table. Entries that point outside the file do not make the index invalid; just reading
    // their data fails. "dup" is listed for two different blobs to show which entry wins.
    b.add_custom_index(5, {
                              {"alpha", a},
                              {"Beta", bb},
                              {"dup", bb},
                              {"dup", c},
                              {"gamma", c},
                              {"", a},
                              {"header", Extent{0, 12}},
                              {"empty", Extent{0, 0}},
                              {"past", Extent{0xFFFF0000u, 16}},
                              {"huge", Extent{12, 0xFFFFFFF0u}},
                          });
    return b.build();
}

enum class Listed { None, ClassA, ClassB, ClassC, Header, Empty, Past, Huge };

// The descriptor a lookup reports for an entry of custom_file().
tavril_blob_t listed_blob(Listed listed, const std::vector<tavril_blob_t> &table) {
    // Repeats the extents written in custom_file(), so the two have to be changed together. The
    // type is "CUST" for all entries, whatever tag the blob has in the table.
    switch (listed) {
        case Listed::ClassA:
            return {TAVRIL_BLOB_CUST, table[0].offset, table[0].size};
        case Listed::ClassB:
            return {TAVRIL_BLOB_CUST, table[1].offset, table[1].size};
        case Listed::ClassC:
            return {TAVRIL_BLOB_CUST, table[2].offset, table[2].size};
        case Listed::Header:
            return {TAVRIL_BLOB_CUST, 0, 12};
        case Listed::Empty:
            return {TAVRIL_BLOB_CUST, 0, 0};
        case Listed::Past:
            return {TAVRIL_BLOB_CUST, 0xFFFF0000u, 16};
        case Listed::Huge:
            return {TAVRIL_BLOB_CUST, 12, 0xFFFFFFF0u};
        case Listed::None:
            break;
    }
    // None has no extent to report and stands for an output that was not written.
    return kUntouched;
}

struct CustomCase {
    const char *test_name;
    const char *lookup;
    Listed listed;
};

void PrintTo(const CustomCase &c, std::ostream *os) { *os << c.test_name; }

// Names match as whole strings and with case, so "alph", "alphax" and "beta" are not found beside
// "alpha" and "Beta". For a name listed twice the first entry counts, which makes "dup" the class
// B blob.
const CustomCase kCustomCases[] = {
    {"Listed", "alpha", Listed::ClassA},
    {"ListedWithCapital", "Beta", Listed::ClassB},
    {"ListedLast", "gamma", Listed::ClassC},
    {"CaseDiffersLower", "beta", Listed::None},
    {"CaseDiffersUpper", "ALPHA", Listed::None},
    {"Prefix", "alph", Listed::None},
    {"Extension", "alphax", Listed::None},
    {"NotListed", "delta", Listed::None},
    {"DuplicateGivesFirst", "dup", Listed::ClassB},
    {"EmptyName", "", Listed::ClassA},
    {"FileHeader", "header", Listed::Header},
    {"EmptyBlob", "empty", Listed::Empty},
    {"PastEndOfFile", "past", Listed::Past},
    {"HugeSize", "huge", Listed::Huge},
};

class FileAccessCustom : public PolicyTest, public testing::WithParamInterface<CustomCase> {};

TEST_P(FileAccessCustom, LookupByName) {
    const CustomCase &c = GetParam();
    const Bytes file = custom_file();
    const std::vector<tavril_blob_t> table = table_of(file);
    ASSERT_EQ(table.size(), 4u);
    ASSERT_EQ(table[3].type, TAVRIL_BLOB_CIDX);
    Handle h = open_handle(dir_.write("custom.bin", file));
    ASSERT_NE(h, nullptr);
    // Moves the handle to descriptor 0, so that the check at the end can tell an unchanged
    // position from one that was reset.
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), 0);

    const tavril_blob_t expected = listed_blob(c.listed, table);
    const bool readable = c.listed != Listed::Past && c.listed != Listed::Huge;
    // The two low bits choose the outputs: 0 asks for neither, 1 for the descriptor, 2 for the
    // data and 3 for both. The same handle is used throughout, so the later rounds find the index
    // already loaded.
    for (int mode = 0; mode < 4; ++mode) {
        const bool with_info = (mode & 1) != 0;
        const bool with_data = (mode & 2) != 0;
        SCOPED_TRACE(testing::Message() << "info " << with_info << " data " << with_data);
        tavril_blob_t info = kUntouched;
        void *data = kDataSentinel;
        errno = 0;
        const int rc = tavril_find_custom_blob(h.get(), c.lookup, with_info ? &info : nullptr,
                                               with_data ? &data : nullptr);
        const int error = errno;
        // A name that is not listed fails the same way in all four modes, also when no output was
        // asked for.
        if (c.listed == Listed::None) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, ENOENT);
            EXPECT_EQ(info, kUntouched);
            EXPECT_EQ(data, kDataSentinel);
            continue;
        }
        // Comes before the check for unreadable data because the descriptor is written even if the
        // read then fails.
        if (with_info) {
            EXPECT_EQ(info, expected);
        }
        // For "past" and "huge" the modes without data fall through to the success check below:
        // knowing where a blob lies does not need the file.
        if (with_data && !readable) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(error, EIO);
            EXPECT_EQ(data, kDataSentinel);
            continue;
        }
        ASSERT_EQ(rc, 0) << std::strerror(error);
        if (with_data) {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(take(data, expected.size), slice(file, expected.offset, expected.size));
        } else {
            EXPECT_EQ(data, kDataSentinel);
        }
    }
    // None of this moved the iteration.
    tavril_blob_t info{};
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    // One step was taken before the lookups, so the next descriptor is number 1, whatever number
    // of lookups came in between.
    EXPECT_EQ(info, table[1]);
}

INSTANTIATE_TEST_SUITE_P(Names, FileAccessCustom, testing::ValuesIn(kCustomCases),
                         [](const testing::TestParamInfo<CustomCase> &row) {
                             return std::string(row.param.test_name);
                         });

using FileAccessCustomIndex = PolicyTest;

// A "CUST" descriptor in the table is not an index: only "CIDX" is.
TEST_F(FileAccessCustomIndex, NoIndexFailsEveryTime) {
    FileBuilder b;
    b.add_blob(TAVRIL_BLOB_TMAP, tavril::policy::encode_type_map({"a"}));
    // The contents are a proper index that lists "alpha", so a lookup that went by the contents or
    // by the wrong tag would succeed.
    b.add_blob(TAVRIL_BLOB_CUST, tavril::policy::encode_custom_index(5, {{"alpha", 0, 12}}));
    Handle h = open_handle(dir_.write("p.bin", b.build()));
    ASSERT_NE(h, nullptr);
    // The repeated calls show that a missing index stays an ordinary ENOENT and does not leave the
    // handle in some half-loaded state.
    for (int call = 0; call < 3; ++call) {
        tavril_blob_t info = kUntouched;
        void *data = kDataSentinel;
        errno = 0;
        EXPECT_EQ(tavril_find_custom_blob(h.get(), "alpha", &info, &data), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(info, kUntouched);
        EXPECT_EQ(data, kDataSentinel);
    }
}

TEST_F(FileAccessCustomIndex, IndexThatCannotBeReadIsTriedAgain) {
    FileBuilder b;
    const FileBuilder::ChunkId fill = b.add_blob(tag("FILL"), pattern(8, 1));
    b.add_custom_index(5, {{"alpha", fill}});  // the last chunk: the one cut off below
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    ASSERT_EQ(table[1].type, TAVRIL_BLOB_CIDX);
    // The index must be the last thing in the file; otherwise the cut below would also remove
    // other data and the errors would not be due to the index alone.
    ASSERT_EQ(uint64_t{table[1].offset} + table[1].size, file.size());
    // Header, table and the "FILL" blob stay whole, so the file opens, but only the first 10 bytes
    // of the index are left and reading it fails with EIO.
    const std::string path = dir_.write("p.bin", slice(file, 0, table[1].offset + 10));
    Handle h = open_handle(path);
    ASSERT_NE(h, nullptr);
    // The second call must fail with EIO again. If the first failure had been remembered as an
    // empty index, it would give ENOENT instead.
    for (int call = 0; call < 2; ++call) {
        tavril_blob_t info = kUntouched;
        errno = 0;
        EXPECT_EQ(tavril_find_custom_blob(h.get(), "alpha", &info, nullptr), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(info, kUntouched);
    }
    // Restores the missing end on the same inode. The handle is still the one that failed twice,
    // so success below means that the index was read again.
    overwrite_in_place(path, 0, file);
    tavril_blob_t info{};
    void *data = nullptr;
    ASSERT_EQ(tavril_find_custom_blob(h.get(), "alpha", &info, &data), 0) << std::strerror(errno);
    EXPECT_EQ(info, (tavril_blob_t{TAVRIL_BLOB_CUST, table[0].offset, 8}));
    EXPECT_EQ(take(data, 8), pattern(8, 1));
}

// An index too short to hold its own header is malformed.
TEST_F(FileAccessCustomIndex, IndexShorterThanItsHeaderIsMalformed) {
    // The sizes run from an empty blob up to 23 bytes. The read itself succeeds in these cases, so
    // the error has to be EINVAL and not the EIO of a read that fell short.
    for (size_t size : {0u, 4u, 20u, 23u}) {
        SCOPED_TRACE(testing::Message() << size << "-byte index");
        FileBuilder b;
        b.add_blob(TAVRIL_BLOB_CIDX, Bytes(size, 0));
        Handle h = open_handle(dir_.write("p.bin", b.build()));
        ASSERT_NE(h, nullptr);
        errno = 0;
        EXPECT_EQ(tavril_find_custom_blob(h.get(), "", nullptr, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// A well-formed index with entries "first" (the file header, 12 bytes) and
// "second" (its first 4 bytes), followed by three bytes without a NUL.
Bytes index_with_tail() {
    Bytes index = tavril::policy::encode_custom_index(5, {{"first", 0, 12}, {"second", 0, 4}});
    // A name that starts in these three bytes finds no terminator before the end of the blob. A
    // plain strlen on it would run past the buffer.
    index.insert(index.end(), {'X', 'Y', 'Z'});
    return index;
}

// The place in the index header where the offset of the entry array is stored, not the place of
// the array itself.
constexpr size_t kEntriesAt = offsetof(tavril_custom_index_blob_t, custom_index_offset);
constexpr size_t kCountAt = offsetof(tavril_custom_index_blob_t, custom_index_count);
constexpr size_t kStringsAt = offsetof(tavril_custom_index_blob_t, string_offset);

// Gives the position of an entry's name_offset field within the index. The start of the entry
// array is read from the index, so this must be used while that field still has its proper value.
size_t entry_name_at(const Bytes &index, size_t entry) {
    return get_u32(index, kEntriesAt) + entry * sizeof(tavril_custom_index_entry_t) +
           offsetof(tavril_custom_index_entry_t, name_offset);
}

uint32_t size_of(const Bytes &index) { return static_cast<uint32_t>(index.size()); }

// One way to spoil an index, applied in place. The length must stay the same, as the repaired
// index is later written over the same extent.
struct Malformation {
    const char *name;
    void (*apply)(Bytes &index);
};

void PrintTo(const Malformation &c, std::ostream *os) { *os << c.name; }

// Entries take 12 bytes, so an array starting 12 bytes before the end has room for one of the two.
// The wrapping rows look harmless in 32-bit arithmetic: 0xFFFFFFF4 plus 24 bytes of entries gives
// 12, and 0x15555556 entries of 12 bytes give 8. The name rows spoil entry 1 and leave entry 0
// correct, which shows that the whole index is checked.
const Malformation kMalformations[] = {
    {"TooManyEntries", [](Bytes &x) { put_u32(x, kCountAt, 1000); }},
    {"EntryArrayRunsPastEnd", [](Bytes &x) { put_u32(x, kEntriesAt, size_of(x) - 12); }},
    {"EntryArrayBeyondEnd", [](Bytes &x) { put_u32(x, kEntriesAt, size_of(x) + 12); }},
    // offset + 2 entries wraps to 20 in 32 bits
    {"EntryArrayEndWraps", [](Bytes &x) { put_u32(x, kEntriesAt, 0xFFFFFFF4u); }},
    // count * 12 wraps to 8 in 32 bits
    {"EntryCountTimesSizeWraps", [](Bytes &x) { put_u32(x, kCountAt, 0x15555556u); }},
    {"NameWithoutNul",
     [](Bytes &x) { put_u32(x, entry_name_at(x, 1), size_of(x) - 3 - get_u32(x, kStringsAt)); }},
    {"NameAtEndOfBlob",
     [](Bytes &x) { put_u32(x, entry_name_at(x, 1), size_of(x) - get_u32(x, kStringsAt)); }},
    {"NameOffsetHuge", [](Bytes &x) { put_u32(x, entry_name_at(x, 1), 0xFFFFFFFFu); }},
    {"StringTableBeyondEnd", [](Bytes &x) { put_u32(x, kStringsAt, size_of(x) + 64); }},
    // string_offset + name_offset gives the right names only in 32-bit arithmetic
    {"StringOffsetsWrap",
     [](Bytes &x) {
         // Adding 0x80000000 to both parts adds 0x100000000 to their sum. With a string offset of
         // 48 and a name offset of 0, the sum becomes 0x100000030, which is 48 again in 32 bits.
         // The index would seem fine to a check that lets the sum wrap.
         put_u32(x, kStringsAt, get_u32(x, kStringsAt) + 0x80000000u);
         for (size_t entry = 0; entry < 2; ++entry)
             put_u32(x, entry_name_at(x, entry), get_u32(x, entry_name_at(x, entry)) + 0x80000000u);
     }},
};

class FileAccessMalformedIndex : public PolicyTest,
                                 public testing::WithParamInterface<Malformation> {};

// Every entry and name is checked when the index is loaded, so a malformed
// index fails every lookup, even of an entry that is fine, and is not kept:
// once the file is repaired the same handle finds the names.
TEST_P(FileAccessMalformedIndex, FailsWithEinvalAndIsLoadedAgainNextTime) {
    const Bytes good = index_with_tail();
    Bytes bad = good;
    GetParam().apply(bad);
    // The repair below overwrites exactly this extent, so a change in length would damage the file
    // or leave remains of the bad index.
    ASSERT_EQ(bad.size(), good.size());
    FileBuilder b;
    b.add_blob(tag("FILL"), pattern(8, 1));
    b.add_blob(TAVRIL_BLOB_CIDX, bad);
    const Bytes file = b.build();
    const std::vector<tavril_blob_t> table = table_of(file);
    const std::string path = dir_.write("p.bin", file);
    Handle h = open_handle(path);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr), 0);

    // "first" is asked for again after "second" to show that the earlier failures left no partly
    // loaded index that would answer it.
    for (const char *name : {"first", "second", "first"}) {
        tavril_blob_t info = kUntouched;
        void *data = kDataSentinel;
        errno = 0;
        EXPECT_EQ(tavril_find_custom_blob(h.get(), name, &info, &data), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        EXPECT_EQ(info, kUntouched);
        EXPECT_EQ(data, kDataSentinel);
    }

    // Writes the good index over the bad one while the handle stays open. The descriptor in the
    // handle's table still fits because both have the same length.
    overwrite_in_place(path, table[1].offset, good);
    tavril_blob_t info{};
    void *data = nullptr;
    ASSERT_EQ(tavril_find_custom_blob(h.get(), "second", &info, &data), 0) << std::strerror(errno);
    EXPECT_EQ(info, (tavril_blob_t{TAVRIL_BLOB_CUST, 0, 4}));
    // The image still holds the bad index, but the four bytes compared here are the start of the
    // file header, which is the same in both.
    EXPECT_EQ(take(data, 4), slice(file, 0, 4));
    ASSERT_EQ(tavril_find_custom_blob(h.get(), "first", &info, nullptr), 0);
    EXPECT_EQ(info, (tavril_blob_t{TAVRIL_BLOB_CUST, 0, 12}));

    // None of the loads moved the iteration.
    ASSERT_EQ(tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, nullptr), 0);
    // The first step of the iteration was taken before the failed loads, so neither they nor the
    // successful one may have moved the position away from descriptor 0.
    EXPECT_EQ(info, table[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileAccessMalformedIndex, testing::ValuesIn(kMalformations),
                         [](const testing::TestParamInfo<Malformation> &row) {
                             return std::string(row.param.name);
                         });

// The index is read once per handle: after the first lookup (found or not)
// the file's index is destroyed on disk, and the handle still answers every
// name from what it loaded, while a handle opened afterwards sees the damage.
// Class blobs are not cached: reading one goes to the file each time.
enum class Damage { Truncate, Scribble };

void PrintTo(Damage d, std::ostream *os) {
    *os << (d == Damage::Truncate ? "truncated" : "scribbled");
}

// Combines the kind of damage with the name looked up first, because a miss must keep the loaded
// index just as a hit does.
class FileAccessIndexCache : public PolicyTest,
                             public testing::WithParamInterface<std::tuple<Damage, const char *>> {
};

TEST_P(FileAccessIndexCache, LoadedOncePerHandle) {
    const auto &[damage, first_lookup] = GetParam();
    const Bytes file = custom_file();
    const std::vector<tavril_blob_t> table = table_of(file);
    const tavril_blob_t index = table[3];
    ASSERT_EQ(index.type, TAVRIL_BLOB_CIDX);
    const std::string path = dir_.write("custom.bin", file);
    Handle h = open_handle(path);
    ASSERT_NE(h, nullptr);

    // Compares the text through string_view; comparing the two char pointers would not be
    // reliable.
    const bool listed = std::string_view(first_lookup) == "alpha";
    errno = 0;
    EXPECT_EQ(tavril_find_custom_blob(h.get(), first_lookup, nullptr, nullptr), listed ? 0 : -1);
    if (!listed) {
        EXPECT_EQ(errno, ENOENT);
    }

    if (damage == Damage::Truncate) {
        truncate_in_place(path, 12 + 12 * table.size());  // header and table only
    } else {
        // Turns the offsets and counts of the index into 0xFFFFFFFF. The extent can still be read,
        // so a new handle gets as far as checking it and reports EINVAL.
        overwrite_in_place(path, index.offset, Bytes(index.size, 0xFF));
    }
    {
        // Opens without error, since the header and the table survive both kinds of damage. The
        // lookup after it proves that the index on disk is really unusable, without which the
        // answers of the old handle would mean little.
        Handle fresh = open_handle(path);
        ASSERT_NE(fresh, nullptr);
        errno = 0;
        EXPECT_EQ(tavril_find_custom_blob(fresh.get(), "gamma", nullptr, nullptr), -1);
        // Cutting the file makes the read of the index fail, while scribbling leaves it readable
        // but malformed, hence the two codes.
        EXPECT_EQ(errno, damage == Damage::Truncate ? EIO : EINVAL);
    }

    const std::pair<const char *, Listed> names[] = {
        {"gamma", Listed::ClassC}, {"Beta", Listed::ClassB},   {"dup", Listed::ClassB},
        {"alpha", Listed::ClassA}, {"header", Listed::Header}, {"past", Listed::Past}};
    for (const auto &[name, listed_as] : names) {
        tavril_blob_t info = kUntouched;
        // No data is requested, so the answer can come from the loaded index alone. That is why
        // the truncated file and the entry "past" give no error here.
        ASSERT_EQ(tavril_find_custom_blob(h.get(), name, &info, nullptr), 0) << name;
        EXPECT_EQ(info, listed_blob(listed_as, table)) << name;
    }
    errno = 0;
    // A miss is answered from memory too. Going back to the file would give EIO or EINVAL instead
    // of ENOENT.
    EXPECT_EQ(tavril_find_custom_blob(h.get(), "delta", nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // The header survives both kinds of damage; class C only the scribble.
    void *data = nullptr;
    ASSERT_EQ(tavril_find_custom_blob(h.get(), "header", nullptr, &data), 0);
    EXPECT_EQ(take(data, 12), slice(file, 0, 12));
    data = kDataSentinel;
    errno = 0;
    // Here data is requested, so the loaded index supplies the extent but the bytes come from the
    // file. After the cut they are gone, and the call fails with EIO and leaves the output as it
    // was.
    const int rc = tavril_find_custom_blob(h.get(), "gamma", nullptr, &data);
    if (damage == Damage::Truncate) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(data, kDataSentinel);
    } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(take(data, 3), pattern(3, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileAccessIndexCache,
    testing::Combine(testing::Values(Damage::Truncate, Damage::Scribble),
                     testing::Values("alpha", "nope")),
    [](const testing::TestParamInfo<std::tuple<Damage, const char *>> &row) {
        // Produces names such as "TruncatedAfterFound" and "ScribbledAfterMissed", with the damage
        // first and the result of the first lookup second.
        return std::string(std::get<0>(row.param) == Damage::Truncate ? "Truncated" : "Scribbled") +
               "After" + (std::string_view(std::get<1>(row.param)) == "alpha" ? "Found" : "Missed");
    });

// ===========================================================================
// Threads
// ===========================================================================

// Class blobs, the custom index, and a type map; every tag is distinct.
Bytes thread_file() {
    // The tags have to be distinct because the thread tests look up each descriptor by its tag and
    // expect that very descriptor; with a duplicate the search would return the first one.
    FileBuilder b;
    const FileBuilder::ChunkId a = b.add_blob(kClassA, pattern(40, 1));
    const FileBuilder::ChunkId bb = b.add_blob(kClassB, pattern(517, 2));
    b.add_custom_index(5, {{"alpha", a}, {"beta", bb}});
    b.add_blob(TAVRIL_BLOB_TMAP, tavril::policy::encode_type_map({"a", "b", "c"}));
    return b.build();
}

// One lookup, with data, of descriptor i by its tag; false on any mismatch.
bool tag_lookup_matches(tavril_file_t *h, const Bytes &file, const tavril_blob_t &expected) {
    tavril_blob_t info{};
    void *data = nullptr;
    if (tavril_find_blob(h, expected.type, &info, &data) != 0) return false;
    // The descriptor is compared first, so a wrong extent ends the check before slice() is called
    // with it.
    return info == expected && take(data, info.size) == slice(file, info.offset, info.size);
}

// The entry shares its extent with the class blob but is reported with the type "CUST", so the
// expected descriptor is put together here from the extent alone.
bool custom_lookup_matches(tavril_file_t *h, const Bytes &file, const char *name,
                           const tavril_blob_t &expected_class) {
    tavril_blob_t info{};
    void *data = nullptr;
    if (tavril_find_custom_blob(h, name, &info, &data) != 0) return false;
    return info == tavril_blob_t{TAVRIL_BLOB_CUST, expected_class.offset, expected_class.size} &&
           take(data, info.size) == slice(file, info.offset, info.size);
}

using FileAccessThreads = PolicyTest;

// Three threads iterate and search on handles of their own while a fourth uses NULL with no
// default set. No handle is shared, so iterating is allowed here, in contrast to the test with a
// shared handle.
TEST_F(FileAccessThreads, OwnHandlesAndTemporaryHandles) {
    const Bytes file = thread_file();
    const std::vector<tavril_blob_t> table = table_of(file);
    const std::string path = dir_.write("policy.bin", file);
    dir_.write(kDefaultPolicy, file);
    const size_t fds = open_fd_count();
    constexpr int kRounds = 40;
    // The threads count mismatches and leave the assertions to the main thread after the join, so
    // a failure does not have to stop a thread halfway.
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};

    auto own_handles = [&] {
        for (int round = 0; round < kRounds; ++round) {
            Handle h = open_handle(path);
            if (!h) {
                ++failures;
                // Skips the round counter as well, so a failed open shows in both totals checked
                // at the end.
                continue;
            }
            for (const tavril_blob_t &expected : table) {
                tavril_blob_t info{};
                void *data = nullptr;
                // The order of the conditions matters: data holds a buffer only if the call
                // succeeded, and the slice is taken only once the descriptor is known to be the
                // expected one.
                if (tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &info, &data) != 0 ||
                    !(info == expected) ||
                    take(data, info.size) != slice(file, info.offset, info.size))
                    ++failures;
            }
            // The loop has just returned the last descriptor, so one more step must fail. A
            // position disturbed by another thread would show up here.
            if (tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, nullptr, nullptr) != -1) ++failures;
            if (!tag_lookup_matches(h.get(), file, table[1])) ++failures;
            if (!custom_lookup_matches(h.get(), file, "beta", table[1])) ++failures;
            if (tavril_get_type_id(h.get(), "c") != 2u) ++failures;
            ++rounds;
        }
    };
    auto temporary_handles = [&] {
        for (int round = 0; round < kRounds; ++round) {
            // Two calls, two temporary handles: the second lookup cannot use an index or a
            // position from the first.
            if (!tag_lookup_matches(nullptr, file, table[0])) ++failures;
            if (!custom_lookup_matches(nullptr, file, "alpha", table[0])) ++failures;
            ++rounds;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(own_handles);
    threads.emplace_back(temporary_handles);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Makes sure that the four threads ran all of their 40 rounds, 160 together, since a count of
    // zero failures alone would also be reached by doing nothing.
    EXPECT_EQ(rounds.load(), 4 * kRounds);
    // All handles went out of scope and the temporaries were closed by their calls, so the number
    // of open descriptors must be back where it started.
    EXPECT_EQ(open_fd_count(), fds);
}

// Threads sharing one handle, some through it and some through NULL as the
// default handle, all searching by tag and by name (no iteration).
TEST_F(FileAccessThreads, SharedHandleTagSearches) {
    const Bytes file = thread_file();
    const std::vector<tavril_blob_t> table = table_of(file);
    // Opened as the default, so that NULL in the worker threads means this same handle and not a
    // temporary one.
    Handle shared = open_handle(dir_.write("policy.bin", file), TAVRIL_USE_AS_DEFAULT);
    ASSERT_NE(shared, nullptr);
    constexpr int kRounds = 150;
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};

    auto worker = [&](int id) {
        // Threads 0 and 2 use the pointer and threads 1 and 3 use NULL, which brings both ways to
        // the same object into competition.
        tavril_file_t *h = id % 2 == 0 ? shared.get() : nullptr;
        for (int round = 0; round < kRounds; ++round) {
            for (size_t k = 0; k < table.size(); ++k) {
                // Each thread starts at a different descriptor: with four of them, thread 1 goes
                // through 1, 2, 3, 0. At any moment the threads therefore tend to seek to
                // different places in the file, and a seek and read that are not kept together
                // would deliver another blob's bytes.
                const tavril_blob_t &expected = table[(k + static_cast<size_t>(id)) % table.size()];
                if (!tag_lookup_matches(h, file, expected)) ++failures;
            }
            // Neighbouring threads ask for different names in the same round. In round 0 thread 0
            // wants "alpha" and thread 1 wants "beta", so the extents looked up differ as well.
            const bool alpha = (round + id) % 2 == 0;
            if (!custom_lookup_matches(h, file, alpha ? "alpha" : "beta", table[alpha ? 0 : 1]))
                ++failures;
            // This name is not in the index of thread_file(). The first lookups of the threads can
            // meet while the index is still being loaded, and a half-loaded one must not be
            // visible to the others.
            if (tavril_find_custom_blob(h, "gamma", nullptr, nullptr) != -1) ++failures;
            // Type ids need the type map, which is a second thing the handle loads on demand, so
            // its first use is contested between the threads as well.
            if (tavril_get_type_id(h, "b") != 1u) ++failures;
            ++rounds;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Four threads with 150 rounds each make 600. A thread that ended early would leave the
    // failure count at 0 but not reach this number.
    EXPECT_EQ(rounds.load(), kThreads * kRounds);
}

}  // namespace
