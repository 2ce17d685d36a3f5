// host.cpp: the simulated host.
//
// Stands in for the host operating system's services (host.h) on a machine
// that does not run it, with the controls of host_sim.h. All state is
// process-wide. Scalar controls are atomics; the tables of senders and spawn
// attribute objects sit behind one mutex; the event trace is lock-free.
//
// The trace keeps one ring of kRingSlots records per tracing thread. A record
// is written only by its thread, into that thread's ring, under a per-slot
// sequence stamp, with the time it was made; recording shares no counter and
// no cache line with other threads, so it never waits for them, and readers
// detect records that are being overwritten. Readers merge the rings by
// time into one numbering. Any record among the last kRingSlots made is
// still in its thread's ring, since that ring has taken at most kRingSlots
// records since. Rings of threads that have ended are handed to new threads.

#include <tavril/host.h>
#include <tavril/host_sim.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_rules.h"
#include "trace_format.h"

namespace trace_format = tavril::trace_format;

namespace {

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

std::atomic<uint32_t> s_policy_id{0};
std::atomic<int> s_policy_error{0};
std::atomic<unsigned> s_policy_requests{0};

std::atomic<uint32_t> s_own_type{0};
std::atomic<bool> s_own_type_fails{false};
std::atomic<unsigned> s_own_type_queries{0};

// The failure of host_set_own_type_id: result in the high word, errno low.
std::atomic<uint64_t> s_set_type_failure{0};
std::atomic<unsigned> s_set_type_calls{0};

enum SpawnCall { kGetXflags = 1, kSetXflags = 2, kSetTypeId = 3 };
std::atomic<int> s_spawn_errors[4] = {};

std::atomic<size_t> s_stack_override{SIZE_MAX};

struct SpawnRecord {
    uint32_t xflags = 0;
    uint32_t type_id = 0;
};

std::mutex s_table_mutex;
std::unordered_map<const void *, SpawnRecord> s_spawn_records;  // by object address
std::unordered_map<int, int> s_sender_euids;                    // by connection id

uint64_t pack_failure(int result, int error) {
    return (uint64_t{static_cast<uint32_t>(result)} << 32) | static_cast<uint32_t>(error);
}

// ---------------------------------------------------------------------------
// Event trace
// ---------------------------------------------------------------------------

constexpr size_t kRingSlots = 1024;
constexpr size_t kRecordWords = HOST_TRACE_MAX_RECORD / 4;

// One record. stamp is the record's number in its ring + 1 while the slot
// holds it whole, 0 while it is being written. Every field is atomic, so a
// reader racing with a writer reads stale or mixed bytes, never undefined
// ones, and the stamp check tells it to discard them.
struct Slot {
    std::atomic<uint64_t> stamp{0};
    std::atomic<uint64_t> made{0};  // when the record was made, for the order across rings
    std::atomic<uint32_t> trace_class{0};
    std::atomic<uint32_t> event{0};
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> pid{0};  // of the process that made it (a child keeps its parent's)
    std::atomic<uint32_t> words[kRecordWords] = {};
};

// Aligned so that no two threads' rings share a cache line.
struct alignas(64) Ring {
    Slot slots[kRingSlots];
    std::atomic<uint64_t> written{0};  // records taken; stored only by the ring's thread
    std::atomic<uint64_t> base{0};     // written at the last clear
    std::atomic<bool> in_use{true};
    uint32_t order = 0;  // creation order: breaks ties between rings
    Ring *next = nullptr;
};

std::atomic<Ring *> s_rings{nullptr};
std::atomic<uint32_t> s_ring_count{0};
std::atomic<bool> s_trace_on{true};

// The clock that orders records across rings. CLOCK_MONOTONIC is one clock
// for the whole machine and never goes back, so a record made after another
// (in one thread, or in another thread that learnt of the first through any
// synchronisation) takes a later or equal time.
uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

Ring *claim_ring() {
    for (Ring *r = s_rings.load(std::memory_order_acquire); r; r = r->next) {
        bool idle = false;
        if (r->in_use.compare_exchange_strong(idle, true, std::memory_order_acquire)) return r;
    }
    Ring *fresh = new (std::nothrow) Ring;
    if (!fresh) return nullptr;
    fresh->order = s_ring_count.fetch_add(1);
    fresh->next = s_rings.load(std::memory_order_relaxed);
    while (!s_rings.compare_exchange_weak(fresh->next, fresh, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    return fresh;
}

// The calling thread's ring, claimed on its first record and handed back when
// the thread ends. Rings are never freed: readers may still be scanning them.
class RingLease {
public:
    ~RingLease() {
        if (ring_) ring_->in_use.store(false, std::memory_order_release);
    }
    Ring *get() {
        if (!ring_) ring_ = claim_ring();
        return ring_;
    }

private:
    Ring *ring_ = nullptr;
};

thread_local RingLease t_ring;

void write_slot(Slot &slot, uint64_t number, uint64_t made, uint32_t pid, uint32_t trace_class,
                uint32_t event, const void *data, size_t size) {
    slot.stamp.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.made.store(made, std::memory_order_relaxed);
    slot.pid.store(pid, std::memory_order_relaxed);
    slot.trace_class.store(trace_class, std::memory_order_relaxed);
    slot.event.store(event, std::memory_order_relaxed);
    slot.size.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t w = 0; w * 4 < size; ++w) {
        uint32_t word = 0;
        std::memcpy(&word, bytes + w * 4, size - w * 4 < 4 ? size - w * 4 : 4);
        slot.words[w].store(word, std::memory_order_relaxed);
    }
    slot.stamp.store(number + 1, std::memory_order_release);
}

struct ReadRecord {
    uint64_t made;
    uint32_t pid;
    uint32_t trace_class;
    uint32_t event;
    uint32_t size;
    uint32_t words[kRecordWords];
};

// Copies the record numbered number (in its ring) out of slot if the slot
// holds it whole.
bool read_slot(const Slot &slot, uint64_t number, ReadRecord *out) {
    const uint64_t before = slot.stamp.load(std::memory_order_acquire);
    if (before != number + 1) return false;
    out->made = slot.made.load(std::memory_order_relaxed);
    out->pid = slot.pid.load(std::memory_order_relaxed);
    out->trace_class = slot.trace_class.load(std::memory_order_relaxed);
    out->event = slot.event.load(std::memory_order_relaxed);
    out->size = slot.size.load(std::memory_order_relaxed);
    const size_t words = (out->size + 3) / 4 <= kRecordWords ? (out->size + 3) / 4 : kRecordWords;
    for (size_t w = 0; w < words; ++w)
        out->words[w] = slot.words[w].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.stamp.load(std::memory_order_relaxed) == before;
}

// The time a record was made, if the slot still holds that record.
std::optional<uint64_t> made_time(const Slot &slot, uint64_t number) {
    if (slot.stamp.load(std::memory_order_acquire) != number + 1) return std::nullopt;
    const uint64_t made = slot.made.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.stamp.load(std::memory_order_relaxed) != number + 1) return std::nullopt;
    return made;
}

// --- Reading: the rings merged into one numbering
//
// Records are numbered across rings by the time they were made, ties broken
// by ring and then by number in the ring. A ring keeps its last kRingSlots
// records; what it no longer keeps was made before what it keeps. So, walking
// from the newest record backwards, the numbering is exact until the walk
// reaches the oldest kept record of a ring that has lost older ones: past
// that point a lost record could belong anywhere. Any record among the last
// kRingSlots made lies before that point, since its ring has taken at most
// kRingSlots records since.
//
// Merging costs a sort of the kept records, so the merged order is kept and
// reused while no ring has taken a record and no clear has happened.

struct RingState {
    const Ring *ring;
    uint64_t written;
    uint64_t base;
};

struct MergedRecord {
    uint64_t made;
    uint32_t order;
    uint64_t number;
    const Ring *ring;
};

struct Merged {
    std::vector<RingState> states;           // what the merge was made from
    uint64_t total = 0;                      // records since the last clear
    std::vector<MergedRecord> newest_first;  // exactly numbered records, newest first
};

std::mutex s_merge_mutex;  // readers only: recording never takes it
Merged s_merged;

std::vector<RingState> ring_states() {
    std::vector<RingState> states;
    for (const Ring *r = s_rings.load(std::memory_order_acquire); r; r = r->next) {
        const uint64_t written = r->written.load(std::memory_order_acquire);
        const uint64_t base = r->base.load(std::memory_order_relaxed);
        states.push_back({r, written, base < written ? base : written});
    }
    return states;
}

bool same_states(const std::vector<RingState> &a, const std::vector<RingState> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].ring != b[i].ring || a[i].written != b[i].written || a[i].base != b[i].base)
            return false;
    return true;
}

bool newer(const MergedRecord &a, const MergedRecord &b) {
    if (a.made != b.made) return a.made > b.made;
    if (a.order != b.order) return a.order > b.order;
    return a.number > b.number;
}

// The kept records of one ring since the last clear, oldest first, and
// whether the ring has lost records since then (or is losing them to a
// writer right now). A slot that no longer holds its record stands for
// every older one: writers overwrite a ring's oldest slots first.
bool collect_ring(const RingState &state, std::vector<MergedRecord> *out) {
    const uint64_t kept_from =
        state.written - state.base > kRingSlots ? state.written - kRingSlots : state.base;
    bool lost = kept_from > state.base;
    const size_t first = out->size();
    for (uint64_t n = kept_from; n < state.written; ++n) {
        const std::optional<uint64_t> made = made_time(state.ring->slots[n % kRingSlots], n);
        if (!made) {
            out->resize(first);  // this and everything older of this ring is gone
            lost = true;
            continue;
        }
        out->push_back({*made, state.ring->order, n, state.ring});
    }
    return lost;
}

void merge(Merged *m) {
    m->total = 0;
    m->newest_first.clear();
    std::vector<MergedRecord> all;
    std::vector<std::pair<size_t, bool>> spans;  // per ring: first index in all, lost
    for (const RingState &state : m->states) {
        m->total += state.written - state.base;
        const size_t first = all.size();
        spans.emplace_back(first, collect_ring(state, &all));
    }
    // The oldest kept record of each ring that has lost records: the walk
    // from the newest end stops there.
    std::optional<MergedRecord> stop;
    for (size_t i = 0; i < spans.size(); ++i) {
        const size_t first = spans[i].first;
        const size_t end = i + 1 < spans.size() ? spans[i + 1].first : all.size();
        if (!spans[i].second) continue;
        if (first == end) {
            // Nothing kept at all of a ring that took records since the clear:
            // no record's number is known.
            return;
        }
        if (!stop || newer(all[first], *stop)) stop = all[first];
    }
    std::sort(all.begin(), all.end(), newer);
    for (const MergedRecord &r : all) {
        m->newest_first.push_back(r);
        if (stop && r.ring == stop->ring && r.number == stop->number) break;
    }
}

// Reads record index (0: the oldest since the last clear) through the merged
// order, rebuilding it when the rings have moved on.
bool find_record(uint64_t index, ReadRecord *out, uint64_t *total) {
    std::lock_guard<std::mutex> guard(s_merge_mutex);
    std::vector<RingState> states = ring_states();
    if (!same_states(states, s_merged.states)) {
        s_merged.states = std::move(states);
        merge(&s_merged);
    }
    *total = s_merged.total;
    if (index >= s_merged.total) return false;
    const uint64_t from_newest = s_merged.total - 1 - index;
    if (from_newest >= s_merged.newest_first.size()) return false;
    const MergedRecord &r = s_merged.newest_first[from_newest];
    return read_slot(r.ring->slots[r.number % kRingSlots], r.number, out);
}

// Every record kept, oldest first, as the merged order has them.
std::vector<ReadRecord> kept_records() {
    std::lock_guard<std::mutex> guard(s_merge_mutex);
    std::vector<RingState> states = ring_states();
    if (!same_states(states, s_merged.states)) {
        s_merged.states = std::move(states);
        merge(&s_merged);
    }
    std::vector<ReadRecord> out;
    out.reserve(s_merged.newest_first.size());
    for (auto r = s_merged.newest_first.rbegin(); r != s_merged.newest_first.rend(); ++r) {
        ReadRecord record;
        if (read_slot(r->ring->slots[r->number % kRingSlots], r->number, &record))
            out.push_back(record);
    }
    return out;
}

// --- Capture files
//
// TAVRIL_HOST_SIM_TRACE is read once, by a constructor that runs when the
// library is loaded, before main: the file is open before the first record
// and recording takes no lock and no once-flag. Each record then costs one
// write(2) of the whole record on a descriptor opened with O_APPEND, which
// the kernel appends in one piece, so processes that share the file (a
// server and its children, or programs started with the same environment)
// never tear each other's records. The header is written under an exclusive
// flock by whichever process finds the file empty, and every process takes
// that lock before its first record, so no record can precede the header.

std::atomic<int> s_capture_fd{-1};
std::atomic<uint32_t> s_pid{0};  // the calling process's id: getpid(2) is a system call

void refresh_pid() { s_pid.store(static_cast<uint32_t>(getpid()), std::memory_order_relaxed); }

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void say(const char *path, const char *what) {
    // The only text the simulated host writes: recording was asked for and
    // will not happen, which a test run must not miss.
    const std::string line = std::string("libtavril_host: TAVRIL_HOST_SIM_TRACE=") + path + ": " +
                             what + "; not recording\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

// Under the file's lock: an empty file gets the header; anything else must
// start with one, so that recording never appends to a file of another kind.
bool claim_header(int fd, const char *path) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    uint8_t header[trace_format::kHeaderSize];
    if (st.st_size == 0) {
        trace_format::encode_header(header);
        if (!write_all(fd, header, sizeof header)) {
            say(path, strerror(errno));
            return false;
        }
        return true;
    }
    uint8_t expected[trace_format::kHeaderSize];
    trace_format::encode_header(expected);
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, expected, sizeof header) != 0) {
        say(path, "not a capture file of this version");
        return false;
    }
    return true;
}

int open_capture(const char *path) {
    const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        say(path, strerror(errno));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            say(path, strerror(errno));
            close(fd);
            return -1;
        }
    }
    const bool ok = claim_header(fd, path);
    flock(fd, LOCK_UN);
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

[[gnu::constructor]] void start_recording() {
    refresh_pid();
    pthread_atfork(nullptr, nullptr, refresh_pid);
    const char *path = getenv("TAVRIL_HOST_SIM_TRACE");
    if (path && *path) s_capture_fd.store(open_capture(path), std::memory_order_relaxed);
}

// Appends one record; a record that cannot be written is lost to the file
// (the ring still has it). errno is the caller's afterwards.
void append_record(int fd, uint64_t made, uint32_t trace_class, uint32_t event, const void *data,
                   size_t size) {
    const int saved = errno;
    uint8_t record[trace_format::kRecordMax];
    const size_t length = trace_format::encode_record(
        record, trace_class, event, s_pid.load(std::memory_order_relaxed), made, data, size);
    ssize_t n;
    do n = write(fd, record, length);
    while (n < 0 && errno == EINTR);
    errno = saved;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host services
// ---------------------------------------------------------------------------

extern "C" int host_process_manager_request(int32_t connection_id, const void *request,
                                            size_t request_size, void *reply, size_t reply_size) {
    s_policy_requests.fetch_add(1);
    policy_id_request message;
    if (!tavril::host_detail::read_policy_request(connection_id, request, request_size, reply,
                                                  reply_size, message))
        return -1;
    if (const int error = s_policy_error.load()) {
        errno = error;
        return -1;
    }
    message.policy_id = s_policy_id.load();
    std::memcpy(reply, &message, sizeof message);
    return static_cast<int>(sizeof message);
}

extern "C" host_type_record *host_query_own_type_id(int32_t connection_id, uint32_t flags) {
    s_own_type_queries.fetch_add(1);
    if (!tavril::host_detail::own_type_query_valid(connection_id, flags)) return nullptr;
    if (s_own_type_fails.load()) {
        errno = ESRCH;
        return nullptr;
    }
    return tavril::host_detail::one_type_record(s_own_type.load());
}

extern "C" void host_free_type_record(host_type_record *record) { std::free(record); }

extern "C" int host_set_own_type_id(uint32_t type_id) {
    s_set_type_calls.fetch_add(1);
    const uint64_t failure = s_set_type_failure.load();
    if (const int result = static_cast<int>(failure >> 32)) {
        errno = static_cast<int>(failure & 0xFFFFFFFFu);
        return result;
    }
    s_own_type.store(type_id);
    return 0;
}

extern "C" int host_spawnattr_get_xflags(const posix_spawnattr_t *attr, uint32_t *xflags) {
    if (const int error = s_spawn_errors[kGetXflags].load()) return error;
    if (!attr || !xflags) return EINVAL;
    std::lock_guard<std::mutex> guard(s_table_mutex);
    const auto found = s_spawn_records.find(attr);
    *xflags = found == s_spawn_records.end() ? 0 : found->second.xflags;
    return 0;
}

namespace {

template <typename Update>
int update_spawn_record(const posix_spawnattr_t *attr, SpawnCall call, Update update) {
    if (const int error = s_spawn_errors[call].load()) return error;
    if (!attr) return EINVAL;
    try {
        std::lock_guard<std::mutex> guard(s_table_mutex);
        update(s_spawn_records[attr]);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" int host_spawnattr_set_xflags(posix_spawnattr_t *attr, uint32_t xflags) {
    return update_spawn_record(attr, kSetXflags, [=](SpawnRecord &r) { r.xflags = xflags; });
}

extern "C" int host_spawnattr_set_type_id(posix_spawnattr_t *attr, uint32_t type_id) {
    return update_spawn_record(attr, kSetTypeId, [=](SpawnRecord &r) { r.type_id = type_id; });
}

extern "C" int host_query_sender_credentials(int32_t connection_id, host_credentials *cred,
                                             int group_count, uint32_t *groups) {
    (void)group_count;  // senders of the simulated host have no supplementary groups
    (void)groups;
    if (!cred) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_table_mutex);
    const auto found = s_sender_euids.find(connection_id);
    if (found == s_sender_euids.end()) {
        errno = ESRCH;
        return -1;
    }
    *cred = host_credentials{found->second, found->second, found->second, 0, 0, 0};
    return 0;
}

namespace {

// Kept out of line, so that a trace call with recording off is a load and a
// return, with no frame set up for the work it does not do.
[[gnu::noinline]] int record_event(uint32_t trace_class, uint32_t event, const void *data,
                                   size_t size) {
    if (size > HOST_TRACE_MAX_RECORD || (size > 0 && !data)) {
        errno = size > HOST_TRACE_MAX_RECORD ? E2BIG : EINVAL;
        return -1;
    }
    Ring *ring = t_ring.get();
    if (!ring) {
        errno = ENOMEM;
        return -1;
    }
    const uint64_t number = ring->written.load(std::memory_order_relaxed);
    const uint64_t made = now_ns();
    write_slot(ring->slots[number % kRingSlots], number, made,
               s_pid.load(std::memory_order_relaxed), trace_class, event, data, size);
    ring->written.store(number + 1, std::memory_order_release);
    const int fd = s_capture_fd.load(std::memory_order_relaxed);
    if (fd >= 0) append_record(fd, made, trace_class, event, data, size);
    return 0;
}

}  // namespace

extern "C" int host_trace_event(uint32_t trace_class, uint32_t event, const void *data,
                                size_t size) {
    if (!s_trace_on.load(std::memory_order_relaxed)) return 0;
    return record_event(trace_class, event, data, size);
}

extern "C" size_t host_stack_available(void) {
    const size_t forced = s_stack_override.load(std::memory_order_relaxed);
    if (forced != SIZE_MAX) return forced;
    return tavril::host_detail::stack_left(
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

// ---------------------------------------------------------------------------
// Controls
// ---------------------------------------------------------------------------

extern "C" void host_sim_reset(void) {
    s_policy_id.store(0);
    s_policy_error.store(0);
    s_policy_requests.store(0);
    s_own_type.store(0);
    s_own_type_fails.store(false);
    s_own_type_queries.store(0);
    s_set_type_failure.store(0);
    s_set_type_calls.store(0);
    for (auto &error : s_spawn_errors) error.store(0);
    s_stack_override.store(SIZE_MAX);
    {
        std::lock_guard<std::mutex> guard(s_table_mutex);
        s_spawn_records.clear();
        s_sender_euids.clear();
    }
    s_trace_on.store(true);
    host_sim_trace_clear();
}

extern "C" void host_sim_set_policy_id(uint32_t policy_id) { s_policy_id.store(policy_id); }
extern "C" void host_sim_fail_policy_request(int error) { s_policy_error.store(error); }
extern "C" unsigned host_sim_policy_requests(void) { return s_policy_requests.load(); }

extern "C" void host_sim_set_own_type(uint32_t type_id) { s_own_type.store(type_id); }
extern "C" void host_sim_fail_own_type_query(int fail) { s_own_type_fails.store(fail != 0); }
extern "C" unsigned host_sim_own_type_queries(void) { return s_own_type_queries.load(); }

extern "C" void host_sim_fail_set_type(int result, int error) {
    s_set_type_failure.store(result ? pack_failure(result, error) : 0);
}
extern "C" unsigned host_sim_set_type_calls(void) { return s_set_type_calls.load(); }

extern "C" int host_sim_spawnattr_get(const posix_spawnattr_t *attr, uint32_t *xflags,
                                      uint32_t *type_id) {
    std::lock_guard<std::mutex> guard(s_table_mutex);
    const auto found = s_spawn_records.find(attr);
    if (found == s_spawn_records.end()) return -1;
    if (xflags) *xflags = found->second.xflags;
    if (type_id) *type_id = found->second.type_id;
    return 0;
}

extern "C" void host_sim_fail_spawnattr(int which, int error) {
    if (which >= kGetXflags && which <= kSetTypeId) s_spawn_errors[which].store(error);
}

extern "C" void host_sim_set_sender_euid(int connection_id, int euid) {
    try {
        std::lock_guard<std::mutex> guard(s_table_mutex);
        s_sender_euids[connection_id] = euid;
    } catch (const std::bad_alloc &) {
        // A control of the test harness: out of memory here leaves the sender
        // unknown, which the test will see as a failing credentials query.
    }
}

extern "C" void host_sim_forget_sender(int connection_id) {
    std::lock_guard<std::mutex> guard(s_table_mutex);
    s_sender_euids.erase(connection_id);
}

extern "C" void host_sim_set_stack_available(size_t bytes) { s_stack_override.store(bytes); }

extern "C" void host_sim_trace_enable(int on) { s_trace_on.store(on != 0); }

extern "C" size_t host_sim_trace_count(void) {
    uint64_t total = 0;
    for (const RingState &state : ring_states()) total += state.written - state.base;
    return static_cast<size_t>(total);
}

extern "C" size_t host_sim_trace_read(size_t index, uint32_t *trace_class, uint32_t *event,
                                      void *buf, size_t cap) {
    ReadRecord record;
    uint64_t total = 0;
    try {
        if (!find_record(index, &record, &total)) return 0;
    } catch (const std::bad_alloc &) {
        return 0;  // no memory to merge the rings: as if the record were gone
    }
    if (trace_class) *trace_class = record.trace_class;
    if (event) *event = record.event;
    if (buf) std::memcpy(buf, record.words, cap < record.size ? cap : record.size);
    return record.size;
}

extern "C" void host_sim_trace_clear(void) {
    for (Ring *r = s_rings.load(std::memory_order_acquire); r; r = r->next)
        r->base.store(r->written.load(std::memory_order_acquire), std::memory_order_relaxed);
}

extern "C" int host_sim_trace_save(const char *path) {
    std::vector<uint8_t> bytes(trace_format::kHeaderSize);
    try {
        trace_format::encode_header(bytes.data());
        uint8_t record[trace_format::kRecordMax];
        for (const ReadRecord &r : kept_records()) {
            const size_t length = trace_format::encode_record(record, r.trace_class, r.event,
                                                              r.pid, r.made, r.words, r.size);
            bytes.insert(bytes.end(), record, record + length);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const bool written = write_all(fd, bytes.data(), bytes.size());
    const int error = errno;
    if (close(fd) != 0 && written) return -1;
    if (!written) {
        errno = error;
        return -1;
    }
    return 0;
}
