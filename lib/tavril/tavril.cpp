// tavril.cpp: libtavril in one source unit.
//
// Sections, in order:
//   1. Shared pieces: byte and field loads, locks, errno keeping, blob views.
//   2. File access: handles and the default handle, blob reads and searches,
//      the per-handle blob cache, the custom index.
//   3. Plain-memory utilities: entry search, CRC, error text.
//   4. Security types: own type and policy id, the type map, derived names,
//      process type control.
//   5. Custom permissions: the class load check, the class cache, lookup and
//      its event, the check.
//   6. The C interface: every exported function, in the order of tavril.h.
// Sections 1 to 5 are one anonymous namespace. Calls inside the library go to
// the internal functions there, never through an exported name, so they are
// direct calls that nothing can interpose.
//
// Locks (all statically initialised, all process-wide):
//   s_handle_mutex  recursive; guards the default slot and every handle's
//                   fields, cache slots and file position, and the class
//                   cache. Held from acquire_handle to release_handle.
//   s_misc_mutex    plain; held around every write of s_type_id.
//   s_policy_mutex  plain; held around the policy-id request of permission
//                   lookups until one has succeeded.
// Order: s_handle_mutex first; under it s_misc_mutex or s_policy_mutex may
// be taken. Neither of those is held while another lock is taken.
// tavril_check_permission takes no lock at all.

#include <tavril/host.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include "format_rules.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#ifndef TAVRIL_DEFAULT_PATH
#error "the build defines TAVRIL_DEFAULT_PATH, the policy file of a NULL handle"
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "policy files are little-endian and read in place");

// An open policy file. Fields are guarded by s_handle_mutex, except that
// tavril_reset may store blob_index without it (hence the atomic accesses).
struct tavril_file_s {
    int fd;                                         // read-only, close-on-exec
    int blob_count;                                 // from the header
    tavril_blob_t *blobs;                           // descriptor table as stored
    int blob_index;                                 // iteration; -1: before the first
    tavril_tm_blob_t *tm_blob;                      // cached type map
    tavril_derive_blob_t *derive_blob;              // cached derive blob
    tavril_custom_index_blob_t *custom_index_blob;  // cached custom index
};

// A loaded custom class: the blob and views into it. Filled completely before
// it is linked into the class cache; never changed or freed afterwards. The
// last three fields are the check's search parameters, taken from the header
// once so that each check starts its bisection at once.
struct custom_class_blob_s {
    const tavril_custom_class_blob_t *blob;
    const tavril_custom_permission_t *permissions;
    const char *strings;  // first string: the class name
    const tavril_custom_range_t *ranges;
    custom_class_blob_s *next;
    const uint8_t *types;  // the type-record array
    uint32_t type_count;
    uint32_t record_size;  // bounded by the load check wherever a rule is reachable
};
typedef struct custom_class_blob_s custom_class_blob_t;

// A permission handle. class_blob is a cache entry (resolved), the handle
// itself (no policy in force) or NULL (unresolved). A resolved handle carries
// its entry's search parameters too, so that a check's bisection starts one
// dependent load earlier; they are zero in the other two forms.
struct tavril_permission_s {
    custom_class_blob_t *class_blob;
    uint32_t perm_index;
    uint32_t type_count;
    const uint8_t *types;
    uint32_t record_size;
};

namespace {

// ===========================================================================
// 1. Shared pieces
// ===========================================================================

constexpr char kDefaultPath[] = TAVRIL_DEFAULT_PATH;
constexpr uint32_t kNoType = TAVRIL_NO_TYPE;
constexpr uint32_t kNoSlot = TAVRIL_PERMISSION_NO_SLOT;

// The format's arithmetic and load checks, shared with the toolchain's reader.
using tavril::format::BlobView;
using tavril::format::load_u32;
using tavril::format::class_record_size;
using tavril::format::rule_ranges;
using tavril::format::RuleRanges;
using tavril::format::u16_at;
using tavril::format::u32_at;

void lock(pthread_mutex_t *mutex) {
    if (pthread_mutex_lock(mutex) != 0) std::abort();
}

// An unlock that fails means the lock state is corrupt; no caller could go on.
void unlock(pthread_mutex_t *mutex) {
    if (pthread_mutex_unlock(mutex) != 0) std::abort();
}

// Keeps errno across cleanup calls (close, free) that may change it.
class ErrnoGuard {
public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;

private:
    int saved_;
};

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// Result of a load check: 0, or the error number a failed load reports.
using CheckResult = int;
using BlobCheck = CheckResult (*)(const BlobView &);

// ===========================================================================
// 2. File access
// ===========================================================================

pthread_mutex_t s_handle_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
tavril_file_t *s_default_handle = nullptr;
bool s_default_handle_valid = false;
int s_default_error = 0;  // in the default-failed state: why the default open failed

int load_blob_index(const tavril_file_t *h) {
    return std::atomic_ref<const int>(h->blob_index).load(std::memory_order_relaxed);
}

void store_blob_index(tavril_file_t *h, int index) {
    std::atomic_ref<int>(h->blob_index).store(index, std::memory_order_relaxed);
}

// The size of the file behind fd when the file system knows it. Regular files
// with a size of 0 are taken as unknown: pseudo files report 0.
std::optional<uint64_t> known_file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// Whether bytes [offset, offset + size) can lie in the file. Checked before a
// buffer is allocated, so that a corrupt size never makes us allocate more
// than the file holds; the read itself still decides. An empty extent reads
// nothing wherever it lies, so it always may.
bool extent_may_fit(int fd, uint64_t offset, uint64_t size) {
    if (size == 0) return true;
    const std::optional<uint64_t> file_size = known_file_size(fd);
    return !file_size || (offset <= *file_size && size <= *file_size - offset);
}

// Whether one buffer of size bytes can be allocated and filled by one read()
// whose result tells a complete read from a failure. Where size_t and ssize_t
// are 32 bits wide, a size from the file may not be; with the size of a pipe
// or pseudo file unknown, nothing else would stop it from wrapping.
bool fits_one_read(uint64_t size) {
    return size <= static_cast<uint64_t>(std::numeric_limits<ssize_t>::max());
}

void free_handle(tavril_file_t *h) {
    ErrnoGuard keep_errno;
    close(h->fd);
    std::free(h->blobs);
    std::free(h->tm_blob);
    std::free(h->derive_blob);
    std::free(h->custom_index_blob);
    std::free(h);
}

// A table up to this size is allocated without asking the file system how
// large the file is: the short read of a table that the file does not hold
// refuses it all the same, and the fstat it saves is a good part of the cost
// of an open. Only larger tables, where a corrupt count could make us
// allocate much more than the file holds, are checked first.
constexpr uint64_t kTableSizeReadUnchecked = 64 * 1024;

// Reads the descriptor table that follows the header. An empty table reads
// nothing and needs no buffer.
bool read_descriptor_table(tavril_file_t *h, uint32_t count) {
    const uint64_t table_size = uint64_t{count} * sizeof(tavril_blob_t);
    if (table_size == 0) return true;
    if (!fits_one_read(table_size)) return false;
    if (table_size > kTableSizeReadUnchecked &&
        !extent_may_fit(h->fd, sizeof(tavril_file_header_t), table_size))
        return false;
    h->blobs = static_cast<tavril_blob_t *>(std::malloc(table_size));
    if (!h->blobs) return false;
    return read(h->fd, h->blobs, table_size) == static_cast<ssize_t>(table_size);
}

// Reads and checks the header; on failure errno says why and fd is closed.
bool read_header(int fd, tavril_file_header_t *header) {
    const ssize_t n = read(fd, header, sizeof *header);
    if (n < 0) {
        ErrnoGuard keep_errno;
        close(fd);
        return false;
    }
    if (n != static_cast<ssize_t>(sizeof *header) || header->magic != TAVRIL_FILE_MAGIC ||
        header->version != TAVRIL_FILE_VERSION) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    return true;
}

// Opens path as a new handle; called with the handle lock held.
tavril_file_t *open_handle(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    tavril_file_header_t header;
    if (!read_header(fd, &header)) return nullptr;
    auto *h = static_cast<tavril_file_t *>(std::calloc(1, sizeof(tavril_file_t)));
    if (!h) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    h->fd = fd;
    h->blob_count = static_cast<int>(header.blob_count);
    if (!read_descriptor_table(h, header.blob_count)) {
        free_handle(h);
        errno = EINVAL;
        return nullptr;
    }
    h->blob_index = -1;
    return h;
}

// A failed default open is remembered with its error number, so that every
// call that finds no handle in the default slot can say why.
void set_default(tavril_file_t *h, int error) {
    s_default_handle = h;
    s_default_handle_valid = true;
    s_default_error = h ? 0 : error;
}

void clear_default() {
    s_default_handle = nullptr;
    s_default_handle_valid = false;
    s_default_error = 0;
}

tavril_file_t *open_policy(const char *path, uint32_t flags) {
    const bool as_default = (flags & TAVRIL_USE_AS_DEFAULT) != 0;
    lock(&s_handle_mutex);
    if (as_default && s_default_handle) {
        unlock(&s_handle_mutex);
        errno = EBUSY;
        return nullptr;
    }
    tavril_file_t *h = open_handle(path ? path : kDefaultPath);
    if (as_default) set_default(h, errno);
    unlock(&s_handle_mutex);
    return h;
}

void close_policy(tavril_file_t *handle) {
    lock(&s_handle_mutex);
    if (handle == s_default_handle) clear_default();
    if (handle) free_handle(handle);
    unlock(&s_handle_mutex);
}

// Takes the handle lock (left held) and turns the caller's argument into the
// handle to work on. *allocated tells whether a temporary handle was opened
// for this call, also when that open failed. No handle comes back with errno
// saying why: the temporary open's error, or the failed default open's.
tavril_file_t *acquire_handle(tavril_file_t *handle, bool *allocated) {
    lock(&s_handle_mutex);
    *allocated = false;
    if (handle) return handle;
    if (s_default_handle_valid) {
        if (!s_default_handle) errno = s_default_error;
        return s_default_handle;
    }
    *allocated = true;
    return open_policy(nullptr, 0);
}

// Drops the lock and closes a temporary handle. A temporary open that failed
// left nothing to close; closing NULL here would also clear a default-failed
// state that another thread set after we dropped the lock.
void release_handle(tavril_file_t *h, bool allocated) {
    unlock(&s_handle_mutex);
    if (allocated && h) close_policy(h);
}

// Reads the blob of descriptor blob into a new buffer. A blob of size 0 gives
// a valid buffer holding no bytes: one byte is asked for, so that the result
// does not depend on what the allocator makes of a zero-byte request.
int read_blob(tavril_file_t *h, const tavril_blob_t *blob, void **data) {
    if (!fits_one_read(blob->size) || !extent_may_fit(h->fd, blob->offset, blob->size)) {
        errno = EIO;
        return -1;
    }
    Owned<void> buffer(std::malloc(blob->size ? blob->size : 1));
    if (!buffer) {
        errno = ENOMEM;
        return -1;
    }
    if (lseek(h->fd, static_cast<off_t>(blob->offset), SEEK_SET) < 0 ||
        read(h->fd, buffer.get(), blob->size) != static_cast<ssize_t>(blob->size)) {
        errno = EIO;
        return -1;
    }
    *data = buffer.release();
    return 0;
}

// The next descriptor of the iteration, or NULL past the end. The position
// goes on counting past the end, but stops at INT_MAX rather than overflow.
const tavril_blob_t *next_descriptor(tavril_file_t *h) {
    const int current = load_blob_index(h);
    const int index = current == INT32_MAX ? current : current + 1;
    store_blob_index(h, index);
    return index < h->blob_count ? &h->blobs[index] : nullptr;
}

// The index of the first descriptor with tag, or blob_count when none has it.
// Reads nothing but the table, and never the iteration position.
int first_index_with_tag(const tavril_file_t *h, uint32_t tag) {
    int index = 0;
    while (index < h->blob_count && h->blobs[index].type != tag) ++index;
    return index;
}

// The first descriptor with tag; the position ends on it, or at the end.
const tavril_blob_t *descriptor_by_tag(tavril_file_t *h, uint32_t tag) {
    const int index = first_index_with_tag(h, tag);
    store_blob_index(h, index);
    return index < h->blob_count ? &h->blobs[index] : nullptr;
}

int find_blob_locked(tavril_file_t *h, uint32_t type, tavril_blob_t *blob_info, void **data) {
    const tavril_blob_t *found =
        type == TAVRIL_BLOB_NEXT ? next_descriptor(h) : descriptor_by_tag(h, type);
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    if (blob_info) *blob_info = *found;
    return data ? read_blob(h, found, data) : 0;
}

// Loads the first blob with tag into a cache slot of the handle, unless it is
// there already, and checks it. The iteration position is never written: a
// tavril_reset on another thread, which takes no lock, may store it meanwhile,
// and must not be undone. A blob that cannot be read or fails the check
// leaves the slot empty, with errno set.
template <typename Blob>
bool fetch_cached_blob(tavril_file_t *h, uint32_t tag, Blob **slot, BlobCheck check) {
    if (*slot) return true;
    const int index = first_index_with_tag(h, tag);
    if (index == h->blob_count) {
        errno = ENOENT;
        return false;
    }
    const tavril_blob_t &found = h->blobs[index];
    void *data = nullptr;
    if (read_blob(h, &found, &data) != 0) return false;
    Owned<void> loaded(data);
    if (const CheckResult error = check(BlobView(loaded.get(), found.size))) {
        errno = error;
        return false;
    }
    *slot = static_cast<Blob *>(loaded.release());
    return true;
}

// --- Load checks. Each makes sure that everything the readers below will
// touch lies inside the blob and every string they compare ends inside it.
// Fields no reader uses are not looked at, and order is not checked.

CheckResult check_custom_index(const BlobView &b) {
    return tavril::format::check_custom_index(b, tavril::format::stop_at_first) ? 0 : EINVAL;
}

int find_custom_blob_locked(tavril_file_t *h, const char *name, tavril_blob_t *out, void **data) {
    if (!fetch_cached_blob(h, TAVRIL_BLOB_CIDX, &h->custom_index_blob, check_custom_index))
        return -1;
    const tavril_custom_index_blob_t *index = h->custom_index_blob;
    const auto *base = reinterpret_cast<const char *>(index);
    const uint32_t entries =
        u32_at(index, offsetof(tavril_custom_index_blob_t, custom_index_offset));
    const uint32_t count = u32_at(index, offsetof(tavril_custom_index_blob_t, custom_index_count));
    const uint64_t strings = u32_at(index, offsetof(tavril_custom_index_blob_t, string_offset));
    for (uint64_t i = 0; i < count; ++i) {
        const char *entry = base + entries + i * sizeof(tavril_custom_index_entry_t);
        const uint64_t name_at =
            strings + u32_at(entry, offsetof(tavril_custom_index_entry_t, name_offset));
        if (std::strcmp(name, base + name_at) != 0) continue;
        out->type = TAVRIL_BLOB_CUST;
        out->offset = u32_at(entry, offsetof(tavril_custom_index_entry_t, blob_offset));
        out->size = u32_at(entry, offsetof(tavril_custom_index_entry_t, blob_size));
        return data ? read_blob(h, out, data) : 0;
    }
    errno = ENOENT;
    return -1;
}

int find_blob(tavril_file_t *handle, uint32_t type, tavril_blob_t *blob_info, void **data) {
    bool allocated;
    tavril_file_t *h = acquire_handle(handle, &allocated);
    const int result = h ? find_blob_locked(h, type, blob_info, data) : -1;
    release_handle(h, allocated);
    return result;
}

int find_custom_blob(tavril_file_t *handle, const char *name, tavril_blob_t *blob_info,
                     void **data) {
    tavril_blob_t own;
    bool allocated;
    tavril_file_t *h = acquire_handle(handle, &allocated);
    const int result =
        h ? find_custom_blob_locked(h, name, blob_info ? blob_info : &own, data) : -1;
    release_handle(h, allocated);
    return result;
}

// ===========================================================================
// 3. Plain-memory utilities
// ===========================================================================

// A bisection over records sorted by a leading 32-bit key, with the midpoint
// of left and right left to the caller. Midpoints that agree give the same
// probes in the same order, hence the same record among equal keys.
template <typename Midpoint>
const uint8_t *bisect(uint32_t key, const uint8_t *base, uint32_t ecount, uint32_t esize,
                      Midpoint midpoint) {
    int32_t left = 0;
    int32_t right = static_cast<int32_t>(ecount - 1);  // -1 for an empty array
    while (left <= right) {
        const int32_t mid = midpoint(left, right);
        const uint8_t *probe = base + static_cast<size_t>(mid) * esize;
        const uint32_t id = load_u32(probe);
        if (id < key) {
            left = mid + 1;
        } else if (id > key) {
            right = mid - 1;
        } else {
            return probe;
        }
    }
    return nullptr;
}

// The bisection of tavril_find_entry, which may search any array: its
// midpoint cannot overflow for any count. The derived-name lookup calls it
// here, so that it can be inlined; the permission check has its own midpoint.
const uint8_t *find_entry(uint32_t key, const uint8_t *base, uint32_t ecount, uint32_t esize) {
    return bisect(key, base, ecount, esize,
                  [](int32_t left, int32_t right) { return left + (right - left) / 2; });
}

constexpr uint32_t kCrcPolynomial = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 0x80000000u) ? (reg << 1) ^ kCrcPolynomial : reg << 1;
        table[i] = reg;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[0] == 0 && crc32_table[1] == kCrcPolynomial &&
              crc32_table[255] == 0xB1F740B4u);

uint32_t crc32(const uint8_t *bytes, uint32_t nbytes) {
    uint32_t reg = 0;
    for (uint32_t i = 0; i < nbytes; ++i) reg = crc32_table[(reg >> 24) ^ bytes[i]] ^ (reg << 8);
    return reg;
}

struct ErrorText {
    int errnum;
    const char *text;
};

// Where the library gives an error number a meaning of its own, the C
// library's words for it would mislead ("Function not implemented" after a
// strict lookup) or be missing (ENOTYPE is not a Linux error number).
constexpr ErrorText kErrorTexts[] = {
    {ENOTYPE, "not a known security type"},
    {ENOSYS, "permission not resolved in the policy in force"},
    {ENOTSUP, "no policy in force"},
};

// strerrordesc_np hands out the C library's static table entries, so no
// buffer is shared between threads as strerror's "Unknown error N" is. A
// number it does not know gets a fixed text without the number: a static
// string cannot carry it, and callers have the number already.
const char *error_text(int errnum) {
    for (const ErrorText &entry : kErrorTexts)
        if (entry.errnum == errnum) return entry.text;
    const char *text = strerrordesc_np(errnum);
    return text ? text : "Unknown error";
}

// ===========================================================================
// 4. Security types
// ===========================================================================

// --- Own type and policy id

std::atomic<uint32_t> s_type_id{kNoType};  // read without a lock; written under s_misc_mutex
pthread_mutex_t s_misc_mutex = PTHREAD_MUTEX_INITIALIZER;

// The policy id of permission lookups. s_policy_id is written once, under
// s_policy_mutex, before s_policy_known turns true; after that neither changes.
pthread_mutex_t s_policy_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> s_policy_known{false};
uint32_t s_policy_id = 0;

std::optional<uint32_t> query_own_type() {
    host_type_record *record = host_query_own_type_id(HOST_SELF_CONNECTION, HOST_QUERY_TYPE_GROUPS);
    if (!record) return std::nullopt;
    std::optional<uint32_t> type;
    if (record->group_count > 0) type = record->groups[0];
    host_free_type_record(record);
    return type;
}

// The calling process's type id: the cached one, unless refetch asks the host
// afresh (a failed query keeps what was cached).
uint32_t fetch_type_id(bool refetch) {
    const uint32_t cached = s_type_id.load(std::memory_order_relaxed);
    if (!refetch && cached != kNoType) return cached;
    lock(&s_misc_mutex);
    if (const std::optional<uint32_t> type = query_own_type()) s_type_id.store(*type);
    const uint32_t result = s_type_id.load();
    unlock(&s_misc_mutex);
    return result;
}

// One policy-id request to the process manager. 0, or -1 with the request's
// errno and *policy_id unchanged.
int request_policy_id(uint32_t *policy_id) {
    policy_id_request message{};
    message.request.type = HOST_POLICY_ID_REQUEST_TYPE;
    message.request.subtype = HOST_POLICY_ID_REQUEST_SUBTYPE;
    if (host_process_manager_request(HOST_PROCESS_MANAGER_CONNECTION, &message, sizeof message,
                                     &message, sizeof message) == -1)
        return -1;
    *policy_id = message.policy_id;
    return 0;
}

// The policy id in force, for permission lookups: asked of the process
// manager until one request succeeds, then kept for the life of the process.
// A failed request says nothing about the policy (a reply of 0 is what says
// that none is in force), so it is not kept: nullopt, with the request's
// errno, and the next call asks again. Callers racing for the first request
// wait for it and share its answer.
std::optional<uint32_t> policy_id() {
    if (s_policy_known.load(std::memory_order_acquire)) return s_policy_id;
    lock(&s_policy_mutex);
    std::optional<uint32_t> result;
    uint32_t id = 0;
    if (s_policy_known.load(std::memory_order_relaxed)) {
        result = s_policy_id;
    } else if (request_policy_id(&id) == 0) {
        s_policy_id = id;
        s_policy_known.store(true, std::memory_order_release);
        result = id;
    }
    ErrnoGuard keep_request_errno;
    unlock(&s_policy_mutex);
    return result;
}

// --- Type map

CheckResult check_type_map(const BlobView &b) {
    return tavril::format::check_type_map(b, tavril::format::stop_at_first) ? 0 : EINVAL;
}

bool fetch_type_map(tavril_file_t *h) {
    return fetch_cached_blob(h, TAVRIL_BLOB_TMAP, &h->tm_blob, check_type_map);
}

uint32_t type_count(const tavril_tm_blob_t *map) {
    return u32_at(map, offsetof(tavril_tm_blob_t, type_count));
}

const char *type_map_name(const tavril_tm_blob_t *map, uint32_t id) {
    const auto *base = reinterpret_cast<const char *>(map);
    const uint32_t names = u32_at(map, offsetof(tavril_tm_blob_t, id_to_name_offset));
    const uint32_t strings = u32_at(map, offsetof(tavril_tm_blob_t, string_offset));
    return base + strings + u32_at(base, names + uint64_t{id} * 4);
}

uint32_t type_map_lookup(const tavril_tm_blob_t *map, const char *name) {
    const auto *sorted = reinterpret_cast<const uint8_t *>(map) +
                         u32_at(map, offsetof(tavril_tm_blob_t, sorted_id_offset));
    int32_t left = 0;
    int32_t right = static_cast<int32_t>(type_count(map) - 1);
    while (left <= right) {
        const int32_t mid = left + (right - left) / 2;
        const uint32_t id = u32_at(sorted, static_cast<uint64_t>(mid) * 4);
        const int order = std::strcmp(name, type_map_name(map, id));
        if (order > 0) {
            left = mid + 1;
        } else if (order < 0) {
            right = mid - 1;
        } else {
            return id;
        }
    }
    return kNoType;
}

uint32_t get_type_id_locked(tavril_file_t *h, const char *name) {
    const uint32_t id = fetch_type_map(h) ? type_map_lookup(h->tm_blob, name) : kNoType;
    if (id == kNoType) errno = ENOTYPE;
    return id;
}

const char *get_type_name_locked(tavril_file_t *h, uint32_t type_id) {
    if (!fetch_type_map(h) || type_id >= type_count(h->tm_blob)) {
        errno = ENOTYPE;
        return nullptr;
    }
    return type_map_name(h->tm_blob, type_id);
}

uint32_t get_type_id(tavril_file_t *handle, const char *type_name) {
    bool allocated;
    tavril_file_t *h = acquire_handle(handle, &allocated);
    const uint32_t result = h ? get_type_id_locked(h, type_name) : kNoType;
    release_handle(h, allocated);
    return result;
}

const char *get_type_name(tavril_file_t *handle, uint32_t type_id) {
    bool allocated;
    tavril_file_t *h = acquire_handle(handle, &allocated);
    const char *result = nullptr;
    if (h && allocated) {
        errno = EINVAL;  // the name would lie in a map freed before we return
    } else if (h) {
        result = get_type_name_locked(h, type_id);
    }
    release_handle(h, allocated);
    return result;
}

// --- Derived names

constexpr size_t kDeriveTypeSize = sizeof(tavril_derive_type_t);
constexpr size_t kDeriveMappingSize = sizeof(tavril_derive_mapping_t);

// The mappings that type records reference may overlap. To keep the check
// linear, bad mappings are first sought in the span all records cover
// together; only when there are some is each record's own run checked,
// through a prefix count of bad mappings. That count is the one allocation of
// any load check, at most half the blob's size; without memory for it the
// load fails with ENOMEM.
CheckResult check_derive_mappings(const BlobView &b, uint64_t end) {
    bool all_ok = true;
    for (uint64_t i = 0; i < end && all_ok; ++i) all_ok = tavril::format::derive_mapping_ok(b, i);
    if (all_ok) return 0;

    Owned<uint32_t> bad_before(static_cast<uint32_t *>(std::malloc((end + 1) * sizeof(uint32_t))));
    if (!bad_before) return ENOMEM;
    uint32_t *prefix = bad_before.get();
    prefix[0] = 0;
    for (uint64_t i = 0; i < end; ++i)
        prefix[i + 1] = prefix[i] + (tavril::format::derive_mapping_ok(b, i) ? 0 : 1);
    const uint64_t types = u32_at(b.data(), offsetof(tavril_derive_blob_t, types_offset));
    const uint32_t count = u32_at(b.data(), offsetof(tavril_derive_blob_t, type_count));
    for (uint64_t t = 0; t < count; ++t) {
        const uint64_t record = types + t * kDeriveTypeSize;
        const uint64_t first =
            u32_at(b.data(), record + offsetof(tavril_derive_type_t, map_offset));
        const uint64_t n = u32_at(b.data(), record + offsetof(tavril_derive_type_t, map_count));
        if (n != 0 && prefix[first + n] != prefix[first]) return EINVAL;
    }
    return 0;
}

CheckResult check_derive_blob(const BlobView &b) {
    uint64_t end = 0;
    if (!tavril::format::check_derive_runs(b, end, tavril::format::stop_at_first)) return EINVAL;
    return check_derive_mappings(b, end);
}

bool fetch_derive_blob(tavril_file_t *h) {
    return fetch_cached_blob(h, TAVRIL_BLOB_DRVT, &h->derive_blob, check_derive_blob);
}

// The derived type that name gives source type in the blob, or kNoType.
uint32_t derive_lookup(const tavril_derive_blob_t *blob, uint32_t source, const char *name) {
    const uint32_t count = u32_at(blob, offsetof(tavril_derive_blob_t, type_count));
    if (count == 0) return kNoType;
    const auto *base = reinterpret_cast<const uint8_t *>(blob);
    const uint8_t *record =
        find_entry(source, base + u32_at(blob, offsetof(tavril_derive_blob_t, types_offset)), count,
                   kDeriveTypeSize);
    if (!record) return kNoType;
    const uint32_t first = u32_at(record, offsetof(tavril_derive_type_t, map_offset));
    const uint32_t mappings = u32_at(record, offsetof(tavril_derive_type_t, map_count));
    const uint32_t mapping_offset = u32_at(blob, offsetof(tavril_derive_blob_t, mapping_offset));
    const auto *strings = reinterpret_cast<const char *>(base) +
                          u32_at(blob, offsetof(tavril_derive_blob_t, string_offset));
    for (uint32_t i = 0; i < mappings; ++i) {
        const uint8_t *mapping = base + mapping_offset + (uint64_t{first} + i) * kDeriveMappingSize;
        if (std::strcmp(strings + u32_at(mapping, offsetof(tavril_derive_mapping_t, str_offset)),
                        name) == 0)
            return u32_at(mapping, offsetof(tavril_derive_mapping_t, derived_type_id));
    }
    return kNoType;
}

// A name that the own type does not map reports ENOTYPE, as a plain name that
// the type map lacks does.
uint32_t get_derived_type_id(tavril_file_t *handle, const char *name) {
    uint32_t result = kNoType;
    bool allocated;
    tavril_file_t *h = acquire_handle(handle, &allocated);
    if (h && fetch_derive_blob(h)) {
        result = derive_lookup(h->derive_blob, fetch_type_id(true), name);
        if (result == kNoType) errno = ENOTYPE;
    }
    release_handle(h, allocated);
    return result;
}

uint32_t resolve_name(tavril_file_t *handle, const char *name, uint32_t flags) {
    if (flags & TAVRIL_TYPE_NAME) return get_type_id(handle, name);
    return get_derived_type_id(handle, name);
}

// --- Process type control

// Asks the process manager afresh whether a policy is in force, and resolves
// name if one is. *policy is nullopt when the request failed (errno is the
// request's: it tells nothing about the policy), 0 when no policy is in force
// (errno ENOTSUP).
uint32_t resolve_type_id(tavril_file_t *handle, const char *name, uint32_t flags,
                         std::optional<uint32_t> *policy) {
    uint32_t in_force = 0;
    if (request_policy_id(&in_force) != 0) {
        *policy = std::nullopt;
        return kNoType;
    }
    *policy = in_force;
    if (in_force == 0) {
        errno = ENOTSUP;
        return kNoType;
    }
    const uint32_t type = resolve_name(handle, name, flags);
    if (type == kNoType) errno = ENOTYPE;
    return type;
}

// Records type in the attribute object: the apply flag (other bits kept),
// then the type id. Returns 0 or the failing call's error number.
int apply_spawn_type(posix_spawnattr_t *attrp, uint32_t type) {
    uint32_t xflags = 0;
    if (const int error = host_spawnattr_get_xflags(attrp, &xflags)) return error;
    if (const int error = host_spawnattr_set_xflags(attrp, xflags | HOST_SPAWN_APPLY_TYPE))
        return error;
    return host_spawnattr_set_type_id(attrp, type);
}

int transition_type(tavril_file_t *handle, const char *name, uint32_t flags) {
    if (!name && (flags & TAVRIL_TYPE_NAME)) {
        fetch_type_id(true);
        return 0;
    }
    std::optional<uint32_t> policy;
    const uint32_t type = resolve_type_id(handle, name ? name : "run", flags, &policy);
    if (type == kNoType) return -1;
    lock(&s_misc_mutex);
    const int result = host_set_own_type_id(type);
    if (result == 0) s_type_id.store(type);
    unlock(&s_misc_mutex);
    return result;
}

// A failed policy-id request leaves the attributes untouched and fails: the
// launcher must not believe that its child will start as the derived type.
// A reply of 0 (no policy in force) succeeds with nothing applied.
int spawnattr_settypeid(tavril_file_t *handle, posix_spawnattr_t *attrp, const char *name,
                        uint32_t flags) {
    if (!name && (flags & TAVRIL_TYPE_NAME)) {
        errno = EINVAL;
        return -1;
    }
    std::optional<uint32_t> policy;
    const uint32_t type = resolve_type_id(handle, name ? name : "child", flags, &policy);
    if (!policy) return -1;
    if (*policy == 0) return 0;
    // The type is recorded even when it did not resolve, so that the object
    // carries TAVRIL_NO_TYPE rather than a type from an earlier call.
    if (const int error = apply_spawn_type(attrp, type)) {
        errno = error;
        return -1;
    }
    if (type == kNoType) {
        errno = ENOTYPE;
        return -1;
    }
    return 0;
}

// ===========================================================================
// 5. Custom permissions
// ===========================================================================
//
// Publication. A cache entry and its blob are written completely, then the
// entry is linked in with a release store under s_handle_mutex, and nothing
// in either is written again. A permission handle is written completely, after
// the entry it points to, before tavril_get_permission returns it. A thread
// that checks with a handle got the handle's address from the thread that
// looked it up, through whatever synchronisation the program uses to share it
// (a mutex, a thread start, an atomic with release/acquire); that
// synchronisation orders every earlier write of the looking-up thread -- the
// entry, the blob and the handle -- before the checker's reads. So the check
// reads them whole without a lock of its own. Lookups on other threads see
// the list under s_handle_mutex, and its head is also loaded with acquire, so
// the list can be walked safely from anywhere.

std::atomic<custom_class_blob_t *> s_custom_blob_list{nullptr};

using tavril::format::kLookupEventHeader;
using tavril::format::kLookupEventMax;
constexpr size_t kStackReserve = 128;
constexpr size_t kCheckEventSize = 24;

// What a lookup has found so far, and the error it will report. policy is
// nullopt until asked, and stays so when the request failed.
struct Lookup {
    int error = 0;
    std::optional<uint32_t> policy;
    custom_class_blob_t *class_blob = nullptr;
    uint32_t perm_index = kNoSlot;
};

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// --- Class blob layout, shared by the load check and the permission check

// The type record size and the rule arithmetic (rule_ranges) are the
// format's, in format_rules.h: the load check bounds exactly what they give,
// and the check walks exactly that.

// --- The class load check

// A class blob is usable when its header, names and reachable rules lie
// inside it (the rules a lookup can reach: for every rule slot that a
// permission name selects, the rule in every type record, and its ranges),
// and when its string table begins with the name the index lists it under:
// the cache recognises a class by that string, and a blob that does not
// carry it would be read and cached again on every lookup.
CheckResult check_class_blob(const BlobView &b, const char *class_name) {
    if (!tavril::format::check_class_permissions(b, tavril::format::stop_at_first)) return EINVAL;
    const uint64_t permissions =
        u32_at(b.data(), offsetof(tavril_custom_class_blob_t, permission_offset));
    const uint32_t count = u32_at(b.data(), offsetof(tavril_custom_class_blob_t, permission_count));
    bool types_checked = false;
    for (uint64_t p = 0; p < count; ++p) {
        const uint32_t slot =
            u32_at(b.data(), permissions + p * sizeof(tavril_custom_permission_t) +
                                 offsetof(tavril_custom_permission_t, index));
        if (slot == kNoSlot) continue;
        if (!types_checked && !tavril::format::check_class_types(b, tavril::format::stop_at_first)) return EINVAL;
        types_checked = true;
        if (!tavril::format::check_slot_rules(b, slot, tavril::format::stop_at_first)) return EINVAL;
    }
    const uint64_t strings = u32_at(b.data(), offsetof(tavril_custom_class_blob_t, string_offset));
    return std::strcmp(b.str(strings), class_name) == 0 ? 0 : EINVAL;
}

// --- The class cache

// Points at offset inside a blob of size bytes. Offsets that no reader uses
// (an empty array's) may lie anywhere; they are pinned to the blob's end so
// that no pointer is formed outside it.
template <typename T>
const T *blob_at(const void *blob, uint64_t offset, size_t size) {
    return reinterpret_cast<const T *>(static_cast<const uint8_t *>(blob) +
                                       std::min<uint64_t>(offset, size));
}

uint32_t class_u32(const custom_class_blob_t *entry, size_t offset) {
    return u32_at(entry->blob, offset);
}

custom_class_blob_t *find_cached_class(const char *name) {
    for (custom_class_blob_t *entry = s_custom_blob_list.load(std::memory_order_acquire); entry;
         entry = entry->next)
        if (std::strcmp(entry->strings, name) == 0) return entry;
    return nullptr;
}

// Reads the class from the file through the custom index and links it into
// the cache. A class that cannot be read or fails its check is not cached and
// reports no error of its own: the lookup falls back.
custom_class_blob_t *load_class(tavril_file_t *h, const char *name, Lookup *lk) {
    tavril_blob_t info{};
    void *data = nullptr;
    if (find_custom_blob_locked(h, name, &info, &data) != 0) return nullptr;
    Owned<void> blob(data);
    const BlobView view(blob.get(), info.size);
    if (check_class_blob(view, name) != 0) return nullptr;
    auto *entry = static_cast<custom_class_blob_t *>(std::calloc(1, sizeof(custom_class_blob_t)));
    if (!entry) {
        lk->error = ENOMEM;
        return nullptr;
    }
    const void *header = blob.get();
    entry->blob = static_cast<const tavril_custom_class_blob_t *>(header);
    entry->permissions = blob_at<tavril_custom_permission_t>(
        header, u32_at(header, offsetof(tavril_custom_class_blob_t, permission_offset)), info.size);
    entry->strings = blob_at<char>(
        header, u32_at(header, offsetof(tavril_custom_class_blob_t, string_offset)), info.size);
    entry->ranges = blob_at<tavril_custom_range_t>(
        header, u32_at(header, offsetof(tavril_custom_class_blob_t, range_offset)), info.size);
    entry->types = blob_at<uint8_t>(
        header, u32_at(header, offsetof(tavril_custom_class_blob_t, types_offset)), info.size);
    entry->type_count = u32_at(header, offsetof(tavril_custom_class_blob_t, type_count));
    // Where no rule is reachable the size may exceed 32 bits; it is never used
    // then, since no permission of the class resolves.
    entry->record_size = static_cast<uint32_t>(
        class_record_size(u32_at(header, offsetof(tavril_custom_class_blob_t, permission_count))));
    entry->next = s_custom_blob_list.load(std::memory_order_relaxed);
    (void)blob.release();  // owned by the cache entry from now on, for good
    s_custom_blob_list.store(entry, std::memory_order_release);
    return entry;
}

// --- Lookup

// The rule slot of perm_name in the class, or kNoSlot.
uint32_t find_permission_slot(const custom_class_blob_t *entry, const char *perm_name) {
    const auto *records = reinterpret_cast<const uint8_t *>(entry->permissions);
    const uint32_t count = class_u32(entry, offsetof(tavril_custom_class_blob_t, permission_count));
    for (uint64_t p = 0; p < count; ++p) {
        const uint8_t *record = records + p * sizeof(tavril_custom_permission_t);
        if (std::strcmp(
                entry->strings + u32_at(record, offsetof(tavril_custom_permission_t, name_offset)),
                perm_name) == 0)
            return u32_at(record, offsetof(tavril_custom_permission_t, index));
    }
    return kNoSlot;
}

// Steps of a lookup that run under the handle lock: the policy in force,
// asked once per lookup at most, then, with a handle, the class (cached or
// loaded) and the permission's rule slot. A failed request is reported unless
// the acquisition already set an error.
void resolve_permission(tavril_file_t *h, const char *class_name, const char *perm_name,
                        Lookup *lk) {
    lk->policy = policy_id();
    if (!lk->policy) {
        if (lk->error == 0) lk->error = errno;
        return;
    }
    if (*lk->policy == 0 || !h) return;
    custom_class_blob_t *entry = find_cached_class(class_name);
    if (!entry) entry = load_class(h, class_name, lk);
    if (!entry) return;
    lk->class_blob = entry;
    if (class_u32(entry, offsetof(tavril_custom_class_blob_t, policy_id)) != *lk->policy ||
        class_u32(entry, offsetof(tavril_custom_class_blob_t, permission_count)) == 0)
        return;
    lk->perm_index = find_permission_slot(entry, perm_name);
}

tavril_permission_t *new_permission(custom_class_blob_t *class_blob, uint32_t perm_index) {
    auto *p = static_cast<tavril_permission_t *>(std::calloc(1, sizeof(tavril_permission_t)));
    if (!p) return nullptr;
    p->class_blob = class_blob;
    p->perm_index = perm_index;
    if (class_blob) {
        p->types = class_blob->types;
        p->type_count = class_blob->type_count;
        p->record_size = class_blob->record_size;
    }
    return p;
}

// No resolved permission: NULL with the reason under TAVRIL_PERM_STRICT,
// otherwise a handle that stands in for the permission. Only a reply of 0
// means that no policy is in force; after a failed request the lookup fails
// closed, as with a policy in force and the permission unresolved.
tavril_permission_t *fall_back(unsigned flags, Lookup *lk) {
    const bool no_policy = lk->policy && *lk->policy == 0;
    if (flags & TAVRIL_PERM_STRICT) {
        if (no_policy)
            lk->error = ENOTSUP;
        else if (lk->error == 0)
            lk->error = ENOSYS;
        return nullptr;
    }
    tavril_permission_t *p = new_permission(nullptr, 0);
    if (!p) {
        lk->error = ENOMEM;
        return nullptr;
    }
    if (no_policy)
        p->class_blob = reinterpret_cast<custom_class_blob_t *>(p);
    else
        p->perm_index = 0xFFFFFFFFu;
    return p;
}

// The permission lookup event, built on the stack when it fits.
void emit_lookup_event(const char *class_name, const char *perm_name, const Lookup &lk) {
    const size_t class_len = std::strlen(class_name) + 1;
    const size_t perm_len = std::strlen(perm_name) + 1;
    const size_t size = round_up(kLookupEventHeader + class_len + perm_len, 4);
    if (size > kLookupEventMax) return;
    if (host_stack_available() <= round_up(size, 8) + kStackReserve) return;
    alignas(8) uint8_t record[kLookupEventMax] = {};
    const uint32_t words[4] = {
        static_cast<uint32_t>(getpid()),
        static_cast<uint32_t>(lk.error),
        lk.class_blob ? class_u32(lk.class_blob, offsetof(tavril_custom_class_blob_t, class_id))
                      : 0xFFFFFFFFu,
        lk.perm_index != kNoSlot ? lk.perm_index : 0xFFFFFFFFu,
    };
    std::memcpy(record, words, sizeof words);
    std::memcpy(record + kLookupEventHeader, class_name, class_len);
    std::memcpy(record + kLookupEventHeader + class_len, perm_name, perm_len);
    host_trace_event(TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_LOOKUP, record, size);
}

tavril_permission_t *get_permission(tavril_file_t *handle, const char *class_name,
                                    const char *perm_name, unsigned flags) {
    const int caller_errno = errno;
    Lookup lk;
    bool allocated;
    tavril_file_t *h = acquire_handle(handle, &allocated);
    if (!h) lk.error = errno;
    resolve_permission(h, class_name, perm_name, &lk);
    tavril_permission_t *permission;
    if (lk.perm_index != kNoSlot) {
        permission = new_permission(lk.class_blob, lk.perm_index);
        if (!permission) lk.error = ENOMEM;
    } else {
        permission = fall_back(flags, &lk);
    }
    emit_lookup_event(class_name, perm_name, lk);
    release_handle(h, allocated);
    errno = lk.error ? lk.error : caller_errno;
    return permission;
}

// --- The check

// The check's bisection: find_entry's, with the midpoint as a plain sum,
// which gives the same midpoints wherever the sum does not overflow. Here it
// cannot: a class resolves a permission only after the load check has held
// its type_count records of record_size bytes inside the blob, whose size is
// a 32-bit count, and record_size is (permission_count + 2) * 4 >= 12 with
// permission_count >= 1. So type_count < 2^32 / 12 < 2^29, both indices lie
// in [-1, 2^29), and left + right < 2^30. The subtraction that the general
// form needs would add a step to the chain that carries each probe into the
// next, which is most of a cached check's time. The sum is non-negative
// inside the loop, so the shift is the division by 2.
const uint8_t *find_type_record(uint32_t key, const uint8_t *types, uint32_t count,
                                uint32_t record_size) {
    return bisect(key, types, count, record_size, [](int32_t left, int32_t right) {
        return static_cast<int32_t>(static_cast<uint32_t>(left + right) >> 1);
    });
}

bool rule_grants(const tavril_permission_t *permission, uint32_t sender_type, uint32_t otype) {
    const custom_class_blob_t *entry = permission->class_blob;
    const uint8_t *record = find_type_record(sender_type, permission->types, permission->type_count,
                                             permission->record_size);
    if (!record) return false;
    const RuleRanges rule = rule_ranges(record, permission->perm_index);
    const auto *ranges = reinterpret_cast<const uint8_t *>(entry->ranges);
    struct Bounds {
        uint16_t low, high;
    };
    return tavril::format::ranges_grant(rule.count, otype, [ranges, &rule](uint32_t i) {
        const uint8_t *range = ranges + (uint64_t{rule.first} + i) * sizeof(tavril_custom_range_t);
        return Bounds{u16_at(range, offsetof(tavril_custom_range_t, low)),
                      u16_at(range, offsetof(tavril_custom_range_t, high))};
    });
}

// The no-policy permission grants a sender whose effective user id is 0. The
// record starts out with an effective user id that cannot grant, so that a
// host that reports success without filling it in refuses.
int check_superuser(const sender_info *info) {
    const int caller_errno = errno;
    host_credentials cred{};
    cred.euid = -1;
    if (host_query_sender_credentials(info->connection_id, &cred, 0, nullptr) == -1 ||
        cred.euid != 0) {
        errno = EPERM;
        return -1;
    }
    errno = caller_errno;
    return 0;
}

void emit_check_event(const sender_info *info, uint32_t otype,
                      const tavril_permission_t *permission, uint32_t outcome) {
    const uint32_t record[kCheckEventSize / 4] = {
        static_cast<uint32_t>(info->pid),
        info->type_id,
        otype,
        class_u32(permission->class_blob, offsetof(tavril_custom_class_blob_t, class_id)),
        permission->perm_index,
        outcome};
    host_trace_event(TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, record, sizeof record);
}

// A resolved permission's decision and its event. errno is touched only
// around the host's trace call, the one step that may change it: EPERM is
// stored before the event of a refusal and again after it; a grant puts back
// what the caller had.
int check_rule(const sender_info *info, uint32_t otype, const tavril_permission_t *permission) {
    if (!rule_grants(permission, info->type_id, otype)) {
        errno = EPERM;
        emit_check_event(info, otype, permission, EPERM);
        errno = EPERM;
        return -1;
    }
    const int caller_errno = errno;
    emit_check_event(info, otype, permission, 0);
    errno = caller_errno;
    return 0;
}

int check_permission(const sender_info *info, uint32_t otype,
                     const tavril_permission_t *permission) {
    if (!permission || !permission->class_blob) {
        errno = EPERM;
        return -1;
    }
    if (permission->class_blob == reinterpret_cast<const custom_class_blob_t *>(permission))
        return check_superuser(info);
    return check_rule(info, otype, permission);
}

}  // namespace

// ===========================================================================
// 6. The C interface
// ===========================================================================

extern "C" tavril_file_t *tavril_open(const char *path, uint32_t flags) {
    return open_policy(path, flags);
}

extern "C" void tavril_close(tavril_file_t *handle) { close_policy(handle); }

extern "C" void tavril_reset(tavril_file_t *handle) { store_blob_index(handle, -1); }

extern "C" int tavril_find_blob(tavril_file_t *handle, uint32_t type, tavril_blob_t *blob_info,
                                void **data) {
    return find_blob(handle, type, blob_info, data);
}

extern "C" int tavril_find_custom_blob(tavril_file_t *handle, const char *name,
                                       tavril_blob_t *blob_info, void **data) {
    return find_custom_blob(handle, name, blob_info, data);
}

extern "C" void *tavril_find_entry(uint32_t type_id, void *array, uint32_t ecount, uint32_t esize) {
    return const_cast<uint8_t *>(find_entry(type_id, static_cast<uint8_t *>(array), ecount, esize));
}

extern "C" uint32_t tavril_crc32(const void *buffer, uint32_t nbytes) {
    return crc32(static_cast<const uint8_t *>(buffer), nbytes);
}

extern "C" const char *tavril_strerror(int errnum) { return error_text(errnum); }

extern "C" uint32_t tavril_get_type_id(tavril_file_t *handle, const char *type_name) {
    return get_type_id(handle, type_name);
}

extern "C" const char *tavril_get_type_name(tavril_file_t *handle, uint32_t type_id) {
    return get_type_name(handle, type_id);
}

extern "C" uint32_t tavril_resolve_name(tavril_file_t *handle, const char *name, uint32_t flags) {
    return resolve_name(handle, name, flags);
}

extern "C" int tavril_transition_type(tavril_file_t *handle, const char *name, uint32_t flags) {
    return transition_type(handle, name, flags);
}

extern "C" int tavril_posix_spawnattr_settypeid(tavril_file_t *handle, posix_spawnattr_t *attrp,
                                                const char *name, uint32_t flags) {
    return spawnattr_settypeid(handle, attrp, name, flags);
}

extern "C" uint32_t tavril_type_id(void) { return fetch_type_id(false); }

extern "C" int tavril_get_policy_id(uint32_t *policy_id) { return request_policy_id(policy_id); }

extern "C" tavril_permission_t *tavril_get_permission(tavril_file_t *handle, const char *_class,
                                                      const char *perm_name, unsigned int flags) {
    return get_permission(handle, _class, perm_name, flags);
}

extern "C" int tavril_check_permission(const sender_info *info, uint32_t otype,
                                       const tavril_permission_t *permission) {
    return check_permission(info, otype, permission);
}
