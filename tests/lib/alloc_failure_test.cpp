// Failure injection: every allocation that libtavril makes fails in turn, and
// each failure must give the documented result, leak nothing and leave no
// descriptor open. The library has no hook for this: this program defines
// malloc, calloc and realloc itself, and fails only the calls made from code
// inside libtavril's mapping (gtest's, the simulated host's and our own
// allocations always succeed). Real read and seek failures -- a directory, a
// pipe, a file truncated under an open handle, a blob past the end -- follow.
//
// Under ThreadSanitizer an allocator defined by the program cannot be relied
// on, so there it is left out and every test is skipped.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

// ---------------------------------------------------------------------------
// The allocator

namespace {

// What the allocator is told to do. Constant-initialised: malloc runs before
// any constructor does.
struct Injection {
    std::atomic<bool> armed{false};
    std::atomic<uint64_t> fail_at{0};     // the library allocation to fail, from 1
    std::atomic<uint64_t> seen{0};        // library allocations since arming
    std::atomic<bool> failed{false};      // whether fail_at was reached
    std::atomic<uintptr_t> lib_begin{0};  // libtavril's mapping
    std::atomic<uintptr_t> lib_end{0};
};
constinit Injection g_injection;

// Whether the allocation whose caller returns to caller is to fail.
[[maybe_unused]] bool fail_this(void *caller) {
    if (!g_injection.armed.load(std::memory_order_relaxed)) return false;
    const auto at = reinterpret_cast<uintptr_t>(caller);
    if (at < g_injection.lib_begin.load(std::memory_order_relaxed) ||
        at >= g_injection.lib_end.load(std::memory_order_relaxed))
        return false;
    const uint64_t n = g_injection.seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != g_injection.fail_at.load(std::memory_order_relaxed)) return false;
    g_injection.failed.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace

#if !TAVRIL_UNDER_TSAN
// The sanitizer runtimes define malloc as a weak alias of __interceptor_malloc,
// so these definitions win and forward to the runtime; without a sanitizer
// they forward to the C library's own allocator.
extern "C" {
void *__interceptor_malloc(size_t) __attribute__((weak));
void *__interceptor_calloc(size_t, size_t) __attribute__((weak));
void *__interceptor_realloc(void *, size_t) __attribute__((weak));
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);

void *malloc(size_t size) noexcept {
    if (fail_this(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_malloc ? __interceptor_malloc(size) : __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept {
    if (fail_this(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_calloc ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) noexcept {
    if (fail_this(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __interceptor_realloc ? __interceptor_realloc(p, size) : __libc_realloc(p, size);
}
}  // extern "C"
#endif

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using tavril::policy::Bytes;
using tavril::policy::FileBuilder;
namespace policy = tavril::policy;
using tavril::test::keep;
using tavril::test::open_fd_count;

constexpr int kSentinelErrno = 4242;  // errno before every call: "unchanged" means this
constexpr int kUnchanged = kSentinelErrno;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr char kPolicyFile[] = "policy.bin";

// ---------------------------------------------------------------------------
// Arming

// Fails the nth library allocation made while it is armed, and counts them.
class FailNth {
public:
    explicit FailNth(uint64_t n) {
        g_injection.seen = 0;
        g_injection.failed = false;
        g_injection.fail_at = n;
        g_injection.armed = true;
    }
    ~FailNth() { disarm(); }
    FailNth(const FailNth &) = delete;
    FailNth &operator=(const FailNth &) = delete;

    void disarm() { g_injection.armed = false; }
    bool failed() const { return g_injection.failed; }
    uint64_t seen() const { return g_injection.seen; }
};

// Counts library allocations without failing any.
class CountAllocations : public FailNth {
public:
    CountAllocations() : FailNth(UINT64_MAX) {}
};

struct Mapping {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    bool holds(const void *p) const {
        const auto at = reinterpret_cast<uintptr_t>(p);
        return at >= begin && at < end;
    }
};

// The loaded segments of the object that holds code, from its program headers.
Mapping mapping_of(const void *code) {
    struct Search {
        uintptr_t target;
        Mapping found;
    } search{reinterpret_cast<uintptr_t>(code), {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *arg) -> int {
            auto *s = static_cast<Search *>(arg);
            Mapping m{UINTPTR_MAX, 0};
            bool holds_target = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                const uintptr_t end = begin + ph.p_memsz;
                m.begin = std::min(m.begin, begin);
                m.end = std::max(m.end, end);
                holds_target |= s->target >= begin && s->target < end;
            }
            if (!holds_target) return 0;
            s->found = m;
            return 1;
        },
        &search);
    return search.found;
}

// Each test: a fresh simulated host, a scratch directory, libtavril's mapping
// found, and a policy in force (the id is fetched once per process).
class AllocFailure : public tavril::test::PolicyTest {
protected:
    void SetUp() override {
        if (TAVRIL_UNDER_TSAN) {
            GTEST_SKIP() << "the program's allocator is not used under TSan";
        }
        PolicyTest::SetUp();
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<void *>(&tavril_open), &info), 0);
        const Mapping lib = mapping_of(reinterpret_cast<void *>(&tavril_open));
        ASSERT_TRUE(lib.holds(reinterpret_cast<void *>(&tavril_open)));
        // The mapping is the library's alone: neither this program nor the
        // simulated host lies in it.
        ASSERT_FALSE(lib.holds(reinterpret_cast<void *>(&open_fd_count)));
        ASSERT_FALSE(lib.holds(reinterpret_cast<void *>(&host_sim_reset)));
        g_injection.lib_begin = lib.begin;
        g_injection.lib_end = lib.end;
        host_sim_set_policy_id(5);
        host_sim_set_own_type(1);  // "shell": run -> server (2)
        host_sim_set_sender_euid(kRootConnection, 0);
    }

    void TearDown() override {
        if (__lsan_do_recoverable_leak_check && !IsSkipped()) {
            EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaks reported above";
        }
    }

    // Writes the policy as the test's own file and as the default file.
    void write_policy(const Bytes &bytes) {
        file_ = bytes;
        dir_.write(kPolicyFile, bytes);
        dir_.write(tavril::test::kDefaultPolicy, bytes);
    }

    // Descriptor i of the written file's table.
    tavril_blob_t descriptor(size_t i) const {
        const size_t at = sizeof(tavril_file_header_t) + i * sizeof(tavril_blob_t);
        return {policy::get_u32(file_, at), policy::get_u32(file_, at + 4),
                policy::get_u32(file_, at + 8)};
    }
    uint32_t descriptor_count() const { return policy::get_u32(file_, 8); }

    // The index of descriptor d in the table, or -2 when it is none of them.
    int index_of(const tavril_blob_t &d) const {
        for (uint32_t i = 0; i < descriptor_count(); ++i) {
            const tavril_blob_t at = descriptor(i);
            if (std::memcmp(&d, &at, sizeof d) == 0) return static_cast<int>(i);
        }
        return -2;
    }

    bool holds_blob(const void *data, const tavril_blob_t &where) const {
        return where.offset <= file_.size() && where.size <= file_.size() - where.offset &&
               std::memcmp(data, file_.data() + where.offset, where.size) == 0;
    }

    static constexpr int kRootConnection = 3;
    Bytes file_;
};

// Runs one operation with library allocation n failing, for n = 1, 2, ...,
// and compares run n with rows[n - 1]. The last row is the run in which no
// allocation failed: the table has one row per allocation plus that one.
template <typename Row, typename Run>
void expect_failure_table(std::span<const Row> rows, Run run) {
    for (size_t n = 1; n <= rows.size() + 1; ++n) {
        SCOPED_TRACE("library allocation " + std::to_string(n) + " fails");
        const size_t fds = open_fd_count();
        const auto [row, failed] = run(n);
        EXPECT_EQ(open_fd_count(), fds) << "a descriptor was left open";
        if (n > rows.size()) {
            ADD_FAILURE() << "the operation makes more than " << rows.size() - 1 << " allocations";
            return;
        }
        EXPECT_EQ(row, rows[n - 1]);
        if (!failed) {
            EXPECT_EQ(n, rows.size()) << "the operation makes only " << n - 1 << " allocations";
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// tavril_open

enum class NullHandle { kNotChecked, kFailsWithOpenError, kIsTheDefault };

struct OpenRow {
    bool opened;
    int error;  // errno after a failure; 0 after success
    NullHandle null_handle;
    bool operator==(const OpenRow &) const = default;
};

std::ostream &operator<<(std::ostream &os, const OpenRow &r) {
    static constexpr const char *kNull[] = {"-", "fails with the open's errno", "is the default"};
    return os << "{" << (r.opened ? "handle" : "NULL") << ", errno " << r.error << ", NULL handle "
              << kNull[static_cast<int>(r.null_handle)] << "}";
}

struct OpenCase {
    const char *name;
    bool empty_table;
    uint32_t flags;
    std::vector<OpenRow> rows;
};

const OpenCase kOpenCases[] = {
    // The record, then the descriptor table.
    {"Policy",
     false,
     0,
     {{false, ENOMEM, NullHandle::kNotChecked},
      {false, EINVAL, NullHandle::kNotChecked},
      {true, 0, NullHandle::kNotChecked}}},
    // No descriptors: no table to allocate.
    {"EmptyTable",
     true,
     0,
     {{false, ENOMEM, NullHandle::kNotChecked}, {true, 0, NullHandle::kNotChecked}}},
    // A failed default open leaves the default failed: a NULL handle then
    // means no handle, and the call fails with the failed open's errno.
    {"AsDefault",
     false,
     TAVRIL_USE_AS_DEFAULT,
     {{false, ENOMEM, NullHandle::kFailsWithOpenError},
      {false, EINVAL, NullHandle::kFailsWithOpenError},
      {true, 0, NullHandle::kIsTheDefault}}},
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenFailure : public AllocFailure, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailure, EachAllocationFailsAsDocumented) {
    const OpenCase &c = GetParam();
    if (c.empty_table) {
        write_policy(FileBuilder().build());
    } else {
        write_policy(policy::write_policy(tavril::test::sample_policy()));
    }
    expect_failure_table<OpenRow>(c.rows, [&](size_t n) {
        FailNth inject(n);
        errno = kSentinelErrno;
        tavril_file_t *h = tavril_open(kPolicyFile, c.flags);
        const int error = errno;
        inject.disarm();
        OpenRow row{h != nullptr, h ? 0 : error, NullHandle::kNotChecked};
        if (c.flags & TAVRIL_USE_AS_DEFAULT) {
            errno = kSentinelErrno;
            const int rc = tavril_find_blob(nullptr, TAVRIL_BLOB_TMAP, nullptr, nullptr);
            if (rc == -1 && !h && errno == error) row.null_handle = NullHandle::kFailsWithOpenError;
            if (rc == 0 && h) row.null_handle = NullHandle::kIsTheDefault;
        }
        tavril_close(h);  // closing NULL also clears a failed default
        return std::pair{row, inject.failed()};
    });
}

INSTANTIATE_TEST_SUITE_P(AllocFailure, OpenFailure, ::testing::ValuesIn(kOpenCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Blob reads

enum class HandleKind { kOwn, kOwnIndexLoaded, kDefault, kTemporary };

tavril_file_t *open_for(HandleKind kind) {
    switch (kind) {
        case HandleKind::kOwn:
            return tavril_open(kPolicyFile, 0);
        case HandleKind::kOwnIndexLoaded: {
            tavril_file_t *h = tavril_open(kPolicyFile, 0);
            EXPECT_EQ(tavril_find_custom_blob(h, "file", nullptr, nullptr), 0);
            return h;
        }
        case HandleKind::kDefault:
            return tavril_open(kPolicyFile, TAVRIL_USE_AS_DEFAULT);
        case HandleKind::kTemporary:
            return nullptr;
    }
    return nullptr;
}

// The handle argument that an operation gets for a handle of this kind.
tavril_file_t *argument_for(HandleKind kind, tavril_file_t *h) {
    return kind == HandleKind::kDefault || kind == HandleKind::kTemporary ? nullptr : h;
}

enum class Info { kUntouched, kWritten, kOther };
enum class Data { kUntouched, kBlobBytes, kOther };
constexpr int kNotObserved = -1;

struct BlobRow {
    int rc;
    Info info;
    Data data;
    int error;  // errno after a failure; 0 after success
    int next;   // index that the next iteration step returns afterwards
    bool operator==(const BlobRow &) const = default;
};

std::ostream &operator<<(std::ostream &os, const BlobRow &r) {
    static constexpr const char *kInfo[] = {"untouched", "written", "other"};
    static constexpr const char *kData[] = {"untouched", "the blob", "other"};
    return os << "{rc " << r.rc << ", blob_info " << kInfo[static_cast<int>(r.info)] << ", data "
              << kData[static_cast<int>(r.data)] << ", errno " << r.error << ", next " << r.next
              << "}";
}

enum class BlobOp { kFindTypeMap, kFindCustom };

struct BlobCase {
    const char *name;
    BlobOp op;
    HandleKind handle;
    std::vector<BlobRow> rows;
};

constexpr Info U = Info::kUntouched;
constexpr Info W = Info::kWritten;

const BlobCase kBlobCases[] = {
    // The data buffer. The search stands on the type map (descriptor 0)
    // whether the read fails or not.
    {"FindBlobOwn",
     BlobOp::kFindTypeMap,
     HandleKind::kOwn,
     {{-1, W, Data::kUntouched, ENOMEM, 1}, {0, W, Data::kBlobBytes, 0, 1}}},
    // Open's record and table, then the data buffer.
    {"FindBlobTemporary",
     BlobOp::kFindTypeMap,
     HandleKind::kTemporary,
     {{-1, U, Data::kUntouched, ENOMEM, kNotObserved},
      {-1, U, Data::kUntouched, EINVAL, kNotObserved},
      {-1, W, Data::kUntouched, ENOMEM, kNotObserved},
      {0, W, Data::kBlobBytes, 0, kNotObserved}}},
    // The custom index, then the class blob; the iteration never moves.
    {"FindCustomFirstCall",
     BlobOp::kFindCustom,
     HandleKind::kOwn,
     {{-1, U, Data::kUntouched, ENOMEM, 0},
      {-1, W, Data::kUntouched, ENOMEM, 0},
      {0, W, Data::kBlobBytes, 0, 0}}},
    // The index is cached in the handle: only the class blob is read.
    {"FindCustomIndexLoaded",
     BlobOp::kFindCustom,
     HandleKind::kOwnIndexLoaded,
     {{-1, W, Data::kUntouched, ENOMEM, 0}, {0, W, Data::kBlobBytes, 0, 0}}},
    {"FindCustomTemporary",
     BlobOp::kFindCustom,
     HandleKind::kTemporary,
     {{-1, U, Data::kUntouched, ENOMEM, kNotObserved},
      {-1, U, Data::kUntouched, EINVAL, kNotObserved},
      {-1, U, Data::kUntouched, ENOMEM, kNotObserved},
      {-1, W, Data::kUntouched, ENOMEM, kNotObserved},
      {0, W, Data::kBlobBytes, 0, kNotObserved}}},
};

void PrintTo(const BlobCase &c, std::ostream *os) { *os << c.name; }

class BlobFailure : public AllocFailure, public ::testing::WithParamInterface<BlobCase> {
protected:
    int find(BlobOp op, tavril_file_t *h, tavril_blob_t *info, void **data) {
        return op == BlobOp::kFindTypeMap ? tavril_find_blob(h, TAVRIL_BLOB_TMAP, info, data)
                                          : tavril_find_custom_blob(h, "file", info, data);
    }
};

TEST_P(BlobFailure, EachAllocationFailsAsDocumented) {
    const BlobCase &c = GetParam();
    write_policy(policy::write_policy(tavril::test::sample_policy()));

    // What a call that fails nothing reports, read without data.
    tavril_blob_t expected{};
    {
        tavril_file_t *h = tavril_open(kPolicyFile, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(find(c.op, h, &expected, nullptr), 0);
        tavril_close(h);
    }
    const tavril_blob_t kInfoSentinel{0xA1A1A1A1u, 0xB2B2B2B2u, 0xC3C3C3C3u};
    void *const kDataSentinel = &expected;

    expect_failure_table<BlobRow>(c.rows, [&](size_t n) {
        tavril_file_t *h = open_for(c.handle);
        tavril_blob_t info = kInfoSentinel;
        void *data = kDataSentinel;
        FailNth inject(n);
        errno = kSentinelErrno;
        const int rc = find(c.op, argument_for(c.handle, h), &info, &data);
        const int error = errno;
        inject.disarm();

        BlobRow row{rc, Info::kOther, Data::kOther, rc == 0 ? 0 : error, kNotObserved};
        if (std::memcmp(&info, &kInfoSentinel, sizeof info) == 0) row.info = Info::kUntouched;
        if (std::memcmp(&info, &expected, sizeof info) == 0) row.info = Info::kWritten;
        if (data == kDataSentinel) {
            row.data = Data::kUntouched;
        } else {
            if (data && holds_blob(data, expected)) row.data = Data::kBlobBytes;
            std::free(data);
        }
        if (h) {
            tavril_blob_t next{};
            row.next =
                tavril_find_blob(h, TAVRIL_BLOB_NEXT, &next, nullptr) == 0 ? index_of(next) : -2;
        }
        tavril_close(h);
        return std::pair{row, inject.failed()};
    });
}

INSTANTIATE_TEST_SUITE_P(AllocFailure, BlobFailure, ::testing::ValuesIn(kBlobCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Type lookups and process type control

enum class TypeOp { kTypeId, kTypeName, kResolveDerived, kResolvePlain, kTransition, kSpawnAttr };

// A derive blob whose mapping 1 names a string outside the blob, but lies in
// a gap that no type record references: shell (1) maps only mapping 0 ("run"),
// server (2) only mapping 2. The blob is valid; finding that out takes the
// load check's one allocation of its own.
Bytes derive_blob_with_bad_gap() {
    std::map<uint32_t, std::vector<policy::DerivedName>> derived;
    derived[1] = {{"run", 2}, {"gap", 0}};
    derived[2] = {{"child", 3}};
    Bytes blob = policy::encode_derive(5, derived);
    const uint32_t types = policy::get_u32(blob, offsetof(tavril_derive_blob_t, types_offset));
    const uint32_t mappings = policy::get_u32(blob, offsetof(tavril_derive_blob_t, mapping_offset));
    policy::put_u32(blob, types + offsetof(tavril_derive_type_t, map_count), 1);
    policy::put_u32(blob, mappings + sizeof(tavril_derive_mapping_t), 0xFFFFFF00u);
    return blob;
}

struct TypeRow {
    std::string result;
    int error;  // errno after a failure; 0 after success
    bool operator==(const TypeRow &) const = default;
};

std::ostream &operator<<(std::ostream &os, const TypeRow &r) {
    return os << "{" << r.result << ", errno " << r.error << "}";
}

struct TypeCase {
    const char *name;
    TypeOp op;
    HandleKind handle;
    bool bad_gap;
    std::vector<TypeRow> rows;
};

const TypeCase kTypeCases[] = {
    // The type map; whatever keeps it from loading is ENOTYPE.
    {"TypeIdOwn", TypeOp::kTypeId, HandleKind::kOwn, false, {{"none", ENOTYPE}, {"2", 0}}},
    {"TypeNameOwn", TypeOp::kTypeName, HandleKind::kOwn, false, {{"NULL", ENOTYPE}, {"server", 0}}},
    {"TypeNameDefault",
     TypeOp::kTypeName,
     HandleKind::kDefault,
     false,
     {{"NULL", ENOTYPE}, {"server", 0}}},
    // A temporary handle: a failed open is the call's failure, with the open's
    // errno; then the type map.
    {"TypeIdTemporary",
     TypeOp::kTypeId,
     HandleKind::kTemporary,
     false,
     {{"none", ENOMEM}, {"none", EINVAL}, {"none", ENOTYPE}, {"2", 0}}},
    // A temporary handle is refused before any map is loaded.
    {"TypeNameTemporary",
     TypeOp::kTypeName,
     HandleKind::kTemporary,
     false,
     {{"NULL", ENOMEM}, {"NULL", EINVAL}, {"NULL", EINVAL}}},
    // The derive blob: its load's ENOMEM is passed on.
    {"ResolveDerivedOwn",
     TypeOp::kResolveDerived,
     HandleKind::kOwn,
     false,
     {{"none", ENOMEM}, {"2", 0}}},
    {"ResolveDerivedTemporary",
     TypeOp::kResolveDerived,
     HandleKind::kTemporary,
     false,
     {{"none", ENOMEM}, {"none", EINVAL}, {"none", ENOMEM}, {"2", 0}}},
    {"ResolvePlainOwn",
     TypeOp::kResolvePlain,
     HandleKind::kOwn,
     false,
     {{"none", ENOTYPE}, {"2", 0}}},
    // The derive blob, then the load check's count of bad mappings.
    {"ResolveDerivedBadGap",
     TypeOp::kResolveDerived,
     HandleKind::kOwn,
     true,
     {{"none", ENOMEM}, {"none", ENOMEM}, {"2", 0}}},
    // Any failed resolution is ENOTYPE, and the process does not move.
    {"TransitionOwn",
     TypeOp::kTransition,
     HandleKind::kOwn,
     false,
     {{"rc -1, moves 0", ENOTYPE}, {"rc 0, moves 1", 0}}},
    {"TransitionTemporary",
     TypeOp::kTransition,
     HandleKind::kTemporary,
     false,
     {{"rc -1, moves 0", ENOTYPE},
      {"rc -1, moves 0", ENOTYPE},
      {"rc -1, moves 0", ENOTYPE},
      {"rc 0, moves 1", 0}}},
    // The attribute object is written even when the name does not resolve.
    {"SpawnAttrOwn",
     TypeOp::kSpawnAttr,
     HandleKind::kOwn,
     false,
     {{"rc -1, child type none", ENOTYPE}, {"rc 0, child type 3", 0}}},
};

void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.name; }

class TypeFailure : public AllocFailure, public ::testing::WithParamInterface<TypeCase> {};

std::string type_result(uint32_t id) { return id == kNone ? "none" : std::to_string(id); }

TEST_P(TypeFailure, EachAllocationFailsAsDocumented) {
    const TypeCase &c = GetParam();
    const policy::Policy p = tavril::test::sample_policy();
    if (c.bad_gap) {
        FileBuilder file;
        file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map(p.types));
        file.add_blob(TAVRIL_BLOB_DRVT, derive_blob_with_bad_gap());
        write_policy(file.build());
    } else {
        write_policy(policy::write_policy(p));
    }

    expect_failure_table<TypeRow>(c.rows, [&](size_t n) {
        host_sim_set_own_type(1);
        tavril_file_t *h = open_for(c.handle);
        tavril_file_t *arg = argument_for(c.handle, h);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        const unsigned moves_before = host_sim_set_type_calls();

        FailNth inject(n);
        errno = kSentinelErrno;
        std::string result;
        bool ok = false;
        switch (c.op) {
            case TypeOp::kTypeId: {
                const uint32_t id = tavril_get_type_id(arg, "server");
                ok = id != kNone;
                result = type_result(id);
                break;
            }
            case TypeOp::kTypeName: {
                const char *name = tavril_get_type_name(arg, 2);
                ok = name != nullptr;
                result = name ? name : "NULL";
                break;
            }
            case TypeOp::kResolveDerived:
            case TypeOp::kResolvePlain: {
                const bool plain = c.op == TypeOp::kResolvePlain;
                const uint32_t id = tavril_resolve_name(arg, plain ? "server" : "run",
                                                        plain ? TAVRIL_TYPE_NAME : 0);
                ok = id != kNone;
                result = type_result(id);
                break;
            }
            case TypeOp::kTransition: {
                const int rc = tavril_transition_type(arg, nullptr, 0);
                ok = rc == 0;
                result = "rc " + std::to_string(rc) + ", moves " +
                         std::to_string(host_sim_set_type_calls() - moves_before);
                break;
            }
            case TypeOp::kSpawnAttr: {
                const int rc = tavril_posix_spawnattr_settypeid(arg, &attr, nullptr, 0);
                ok = rc == 0;
                uint32_t xflags = 0;
                uint32_t child = 0;
                host_sim_spawnattr_get(&attr, &xflags, &child);
                result = "rc " + std::to_string(rc) + ", child type " + type_result(child);
                break;
            }
        }
        const int error = errno;
        inject.disarm();
        posix_spawnattr_destroy(&attr);
        tavril_close(h);
        return std::pair{TypeRow{result, ok ? 0 : error}, inject.failed()};
    });
}

INSTANTIATE_TEST_SUITE_P(AllocFailure, TypeFailure, ::testing::ValuesIn(kTypeCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Permission lookups

enum class Form { kNull, kResolved, kUnresolved, kNoPolicy, kOther };

struct LookupEvent {
    uint32_t error = kNone;
    uint32_t class_id = kNone;
    uint32_t slot = kNone;
    bool operator==(const LookupEvent &) const = default;
};

struct PermRow {
    Form form;
    int error;  // errno afterwards (kUnchanged: as before the call)
    LookupEvent event;
    bool operator==(const PermRow &) const = default;
};

std::ostream &operator<<(std::ostream &os, const PermRow &r) {
    static constexpr const char *kForm[] = {"NULL", "resolved", "unresolved", "no-policy", "other"};
    return os << "{" << kForm[static_cast<int>(r.form)] << ", errno " << r.error
              << ", event {error " << r.event.error << ", class " << r.event.class_id << ", slot "
              << r.event.slot << "}}";
}

struct PermCase {
    const char *name;  // also the class's name, so that no two cases share a cached class
    const char *perm;
    unsigned flags;
    HandleKind handle;
    bool primed;  // the class is in the cache before the first run
    std::vector<PermRow> rows;
};

constexpr unsigned kStrict = TAVRIL_PERM_STRICT;
constexpr uint32_t kClassId = 7;
constexpr LookupEvent kNoClass{0, kNone, kNone};

constexpr LookupEvent event(int error, uint32_t class_id, uint32_t slot) {
    return {static_cast<uint32_t>(error), class_id, slot};
}

// A first lookup allocates, in this order: the custom index, the class blob,
// the cache entry, the returned handle. The class cache lasts the process, so
// once a run gets past the entry the class stays cached, and the next run
// allocates only the handle: that run is the table's last.
const PermCase kPermCases[] = {
    {"StrictReadOwn",
     "read",
     kStrict,
     HandleKind::kOwn,
     false,
     {{Form::kNull, ENOSYS, event(ENOSYS, kNone, kNone)},
      {Form::kNull, ENOSYS, event(ENOSYS, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
    {"ReadOwn",
     "read",
     0,
     HandleKind::kOwn,
     false,
     {{Form::kUnresolved, kUnchanged, kNoClass},
      {Form::kUnresolved, kUnchanged, kNoClass},
      {Form::kUnresolved, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
    // A name without a rule slot: the fallback handle is the last allocation.
    {"ExecOwn",
     "exec",
     0,
     HandleKind::kOwn,
     false,
     {{Form::kUnresolved, kUnchanged, kNoClass},
      {Form::kUnresolved, kUnchanged, kNoClass},
      {Form::kUnresolved, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kClassId, kNone)},
      {Form::kUnresolved, kUnchanged, event(0, kClassId, kNone)}}},
    // Strict and unresolved: no handle to allocate at all.
    {"StrictExecOwn",
     "exec",
     kStrict,
     HandleKind::kOwn,
     false,
     {{Form::kNull, ENOSYS, event(ENOSYS, kNone, kNone)},
      {Form::kNull, ENOSYS, event(ENOSYS, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, ENOSYS, event(ENOSYS, kClassId, kNone)}}},
    // A temporary handle: open's record and table come first, and a failed
    // open is reported with open's errno.
    {"StrictReadTemporary",
     "read",
     kStrict,
     HandleKind::kTemporary,
     false,
     {{Form::kNull, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, EINVAL, event(EINVAL, kNone, kNone)},
      {Form::kNull, ENOSYS, event(ENOSYS, kNone, kNone)},
      {Form::kNull, ENOSYS, event(ENOSYS, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
    {"ReadTemporary",
     "read",
     0,
     HandleKind::kTemporary,
     false,
     {{Form::kUnresolved, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kUnresolved, EINVAL, event(EINVAL, kNone, kNone)},
      {Form::kUnresolved, kUnchanged, kNoClass},
      {Form::kUnresolved, kUnchanged, kNoClass},
      {Form::kUnresolved, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
    // Served from the cache: only the returned handle is allocated.
    {"CachedReadOwn",
     "read",
     0,
     HandleKind::kOwn,
     true,
     {{Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
    {"CachedStrictReadDefault",
     "read",
     kStrict,
     HandleKind::kDefault,
     true,
     {{Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
    {"CachedExecOwn",
     "exec",
     0,
     HandleKind::kOwn,
     true,
     {{Form::kNull, ENOMEM, event(ENOMEM, kClassId, kNone)},
      {Form::kUnresolved, kUnchanged, event(0, kClassId, kNone)}}},
    // The cache serves a temporary handle too, after open's allocations.
    {"CachedStrictReadTemporary",
     "read",
     kStrict,
     HandleKind::kTemporary,
     true,
     {{Form::kNull, ENOMEM, event(ENOMEM, kNone, kNone)},
      {Form::kNull, EINVAL, event(EINVAL, kNone, kNone)},
      {Form::kNull, ENOMEM, event(ENOMEM, kClassId, 0)},
      {Form::kResolved, kUnchanged, event(0, kClassId, 0)}}},
};

void PrintTo(const PermCase &c, std::ostream *os) { *os << c.name; }

class PermissionFailure : public AllocFailure, public ::testing::WithParamInterface<PermCase> {
protected:
    // The sample's class "file" under the case's name.
    void write_case_policy(const char *class_name) {
        policy::Policy p = tavril::test::sample_policy();
        policy::Class copy = p.classes[0];
        copy.name = class_name;
        p.classes.push_back(copy);
        write_policy(policy::write_policy(p));
    }

    // Which form a handle has, told by a check: a server (type 2) sender with
    // effective user id 0 on object type 4, which the resolved "read" grants.
    static Form form_of(const tavril_permission_t *p) {
        if (!p) return Form::kNull;
        const size_t events = tavril::test::trace_events(TAVRIL_TRACE_PERMISSION_CHECK).size();
        const sender_info sender{77, kRootConnection, 2};
        errno = kSentinelErrno;
        const int rc = tavril_check_permission(&sender, 4, p);
        const bool checked =
            tavril::test::trace_events(TAVRIL_TRACE_PERMISSION_CHECK).size() == events + 1;
        if (rc == 0 && checked) return Form::kResolved;
        if (rc == 0 && !checked) return Form::kNoPolicy;
        if (rc == -1 && errno == EPERM && !checked) return Form::kUnresolved;
        return Form::kOther;
    }

    // The one lookup event of the call; all words kNone unless exactly one.
    static LookupEvent lookup_event() {
        const auto records = tavril::test::trace_events(TAVRIL_TRACE_PERMISSION_LOOKUP);
        if (records.size() != 1 || records[0].bytes.size() < 16) return {};
        LookupEvent e;
        std::memcpy(&e.error, records[0].bytes.data() + 4, 4);
        std::memcpy(&e.class_id, records[0].bytes.data() + 8, 4);
        std::memcpy(&e.slot, records[0].bytes.data() + 12, 4);
        return e;
    }
};

TEST_P(PermissionFailure, EachAllocationFailsAsDocumented) {
    const PermCase &c = GetParam();
    write_case_policy(c.name);
    if (c.primed) {
        tavril_file_t *h = tavril_open(kPolicyFile, 0);
        tavril_permission_t *p = tavril_get_permission(h, c.name, c.perm, 0);
        ASSERT_NE(p, nullptr);
        keep(p);
        tavril_close(h);
    }

    expect_failure_table<PermRow>(c.rows, [&](size_t n) {
        tavril_file_t *h = open_for(c.handle);
        host_sim_trace_clear();
        FailNth inject(n);
        errno = kSentinelErrno;
        tavril_permission_t *p =
            tavril_get_permission(argument_for(c.handle, h), c.name, c.perm, c.flags);
        const int error = errno;
        inject.disarm();
        keep(p);
        const LookupEvent e = lookup_event();
        const PermRow row{form_of(p), error, e};
        tavril_close(h);
        return std::pair{row, inject.failed()};
    });
}

INSTANTIATE_TEST_SUITE_P(AllocFailure, PermissionFailure, ::testing::ValuesIn(kPermCases),
                         [](const auto &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Allocations that must not happen

// A table that the file cannot hold is refused before its buffer is asked
// for: only the handle record is allocated.
TEST_F(AllocFailure, OversizedTableIsRefusedWithoutAllocatingIt) {
    FileBuilder file;
    file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map({"a", "b"}));
    file.announced_count = 0x15555555u;  // almost 4 GiB of descriptors
    write_policy(file.build());

    const size_t fds = open_fd_count();
    CountAllocations count;
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_open(kPolicyFile, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    count.disarm();
    EXPECT_EQ(count.seen(), 1u);
    EXPECT_EQ(open_fd_count(), fds);
}

// A descriptor that points past the end of the file: found, but its data is
// an EIO read, decided before any buffer is allocated for its huge size.
TEST_F(AllocFailure, BlobPastTheEndFailsToReadWithoutAllocating) {
    FileBuilder file;
    file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map({"a", "b"}));
    file.add_raw_descriptor(TAVRIL_BLOB_DRVT, 0x10000000u, 0xFFFF0000u);
    file.add_blob(0x41424344u, Bytes(8, 1));
    write_policy(file.build());
    tavril_file_t *h = tavril_open(kPolicyFile, 0);
    ASSERT_NE(h, nullptr);

    const tavril_blob_t past_end{TAVRIL_BLOB_DRVT, 0x10000000u, 0xFFFF0000u};
    tavril_blob_t info{};
    void *data = &info;
    {
        CountAllocations count;
        errno = kSentinelErrno;
        EXPECT_EQ(tavril_find_blob(h, TAVRIL_BLOB_DRVT, &info, &data), -1);
        EXPECT_EQ(errno, EIO);
        count.disarm();
        EXPECT_EQ(count.seen(), 0u);
    }
    EXPECT_EQ(std::memcmp(&info, &past_end, sizeof info), 0);
    EXPECT_EQ(data, &info) << "*data written by a failed read";
    // The search stands on the descriptor that it found.
    tavril_blob_t next{};
    ASSERT_EQ(tavril_find_blob(h, TAVRIL_BLOB_NEXT, &next, nullptr), 0);
    EXPECT_EQ(index_of(next), 2);
    // Without data nothing is read, so nothing fails.
    EXPECT_EQ(tavril_find_blob(h, TAVRIL_BLOB_DRVT, &info, nullptr), 0);
    // A derived lookup passes the read's error on.
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_resolve_name(h, "run", 0), kNone);
    EXPECT_EQ(errno, EIO);
    tavril_close(h);
}

// ---------------------------------------------------------------------------
// Real read and seek failures

TEST_F(AllocFailure, DirectoryAsPolicyFileFailsToRead) {
    const size_t fds = open_fd_count();
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_open(dir_.path().c_str(), 0), nullptr);
    EXPECT_EQ(errno, EISDIR);
    // As the default path: the temporary open's errno is the call's.
    ASSERT_EQ(mkdir(tavril::test::kDefaultPolicy, 0755), 0);
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_get_type_id(nullptr, "server"), kNone);
    EXPECT_EQ(errno, EISDIR);
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_open(nullptr, TAVRIL_USE_AS_DEFAULT), nullptr);
    EXPECT_EQ(errno, EISDIR);
    tavril_close(nullptr);
    EXPECT_EQ(open_fd_count(), fds);
}

// A pipe, opened by path, has no size to check and cannot seek.
class PipeFile {
public:
    explicit PipeFile(const Bytes &bytes) {
        if (pipe(fds_) != 0) return;
        // The write end stays open, so that opening the read end by path does
        // not wait for a writer and reads return what the pipe holds.
        ok_ = write(fds_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    ~PipeFile() {
        close(fds_[0]);
        close(fds_[1]);
    }
    PipeFile(const PipeFile &) = delete;
    PipeFile &operator=(const PipeFile &) = delete;

    bool ok() const { return ok_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

private:
    int fds_[2] = {-1, -1};
    bool ok_ = false;
};

TEST_F(AllocFailure, BlobOnAPipeFailsToSeek) {
    write_policy(policy::write_policy(tavril::test::sample_policy()));
    PipeFile pipe_file(file_);
    ASSERT_TRUE(pipe_file.ok());
    tavril_file_t *h = tavril_open(pipe_file.path().c_str(), 0);
    ASSERT_NE(h, nullptr);

    tavril_blob_t info{};
    void *data = &info;
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_find_blob(h, TAVRIL_BLOB_TMAP, &info, &data), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(std::memcmp(&info, &file_[sizeof(tavril_file_header_t)], sizeof info), 0);
    EXPECT_EQ(data, &info);
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_get_type_id(h, "server"), kNone);
    EXPECT_EQ(errno, ENOTYPE);
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_find_custom_blob(h, "file", nullptr, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    tavril_close(h);
}

TEST_F(AllocFailure, ShortTableReadOnAPipeIsRefused) {
    write_policy(policy::write_policy(tavril::test::sample_policy()));
    ASSERT_GT(descriptor_count(), 1u);
    // The header and one descriptor of the three it announces.
    const Bytes head(file_.begin(),
                     file_.begin() + sizeof(tavril_file_header_t) + sizeof(tavril_blob_t));
    PipeFile pipe_file(head);
    ASSERT_TRUE(pipe_file.ok());
    const size_t fds = open_fd_count();
    errno = kSentinelErrno;
    EXPECT_EQ(tavril_open(pipe_file.path().c_str(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_fd_count(), fds);
}

// A file cut back to its header and table under an open handle: every blob
// read fails, each operation reports it as documented, and once the file is
// whole again the same handle reads it, since failed loads are not kept.
TEST_F(AllocFailure, FileTruncatedUnderAnOpenHandle) {
    write_policy(policy::write_policy(tavril::test::sample_policy()));
    tavril_file_t *h = tavril_open(kPolicyFile, 0);
    ASSERT_NE(h, nullptr);
    const size_t table_end =
        sizeof(tavril_file_header_t) + descriptor_count() * sizeof(tavril_blob_t);
    ASSERT_EQ(truncate(kPolicyFile, static_cast<off_t>(table_end)), 0);

    struct Step {
        const char *what;
        std::function<std::string()> run;
        std::string truncated;  // the result while the file is cut short
        std::string restored;   // the result once it is whole again
    };
    // Each step renders its result, with errno after a failure.
    const auto type = [](uint32_t v) {
        const int e = errno;
        return v == kNone ? "none errno " + std::to_string(e) : std::to_string(v);
    };
    const auto rc = [](int v) {
        const int e = errno;
        return "rc " + std::to_string(v) + (v ? " errno " + std::to_string(e) : "");
    };
    const std::vector<Step> steps = {
        {"find type map with data",
         [&] {
             tavril_blob_t info{};
             void *data = nullptr;
             std::string out = rc(tavril_find_blob(h, TAVRIL_BLOB_TMAP, &info, &data));
             out += info.type == TAVRIL_BLOB_TMAP ? ", info" : ", no info";
             out += data ? ", data" : ", no data";
             std::free(data);
             return out;
         },
         "rc -1 errno " + std::to_string(EIO) + ", info, no data", "rc 0, info, data"},
        {"type id", [&] { return type(tavril_get_type_id(h, "server")); },
         "none errno " + std::to_string(ENOTYPE), "2"},
        {"derived name", [&] { return type(tavril_resolve_name(h, "run", 0)); },
         "none errno " + std::to_string(EIO), "2"},
        {"custom blob", [&] { return rc(tavril_find_custom_blob(h, "net", nullptr, nullptr)); },
         "rc -1 errno " + std::to_string(EIO), "rc 0"},
        {"strict permission",
         [&] {
             tavril_permission_t *p = tavril_get_permission(h, "net", "connect", kStrict);
             const int e = errno;
             if (!p) return "NULL errno " + std::to_string(e);
             keep(p);
             return std::string("handle");
         },
         "NULL errno " + std::to_string(ENOSYS), "handle"},
    };
    for (const Step &s : steps) {
        errno = kSentinelErrno;
        EXPECT_EQ(s.run(), s.truncated) << s.what;
    }
    dir_.write(kPolicyFile, file_);  // in place: the handle's descriptor sees it
    for (const Step &s : steps) {
        errno = kSentinelErrno;
        EXPECT_EQ(s.run(), s.restored) << s.what;
    }
    tavril_close(h);
}

}  // namespace
