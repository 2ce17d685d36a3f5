// host.cpp: the simulated host.
//
// Stands in for the host operating system's services (host.h) on a machine
// that does not run it, with the controls of host_sim.h. All state is
// process-wide. Scalar controls are atomics; the tables of senders and spawn
// attribute objects sit behind one mutex; the event trace is lock-free.
//
// The trace keeps one ring of kRingSlots records per tracing thread. A record
// takes a number from one shared counter and is written only by its thread,
// into that thread's ring, under a per-slot sequence stamp, so recording
// never waits for a lock and readers detect records that are being
// overwritten. Any record among the last kRingSlots made is still in its
// thread's ring, since that ring has taken at most kRingSlots records since.
// Rings of threads that have ended are handed to new threads.

#include <tavril/host.h>
#include <tavril/host_sim.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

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

// One record. stamp is the record's absolute number + 1 while the slot holds
// it whole, 0 while it is being written. Every field is atomic, so a reader
// racing with a writer reads stale or mixed bytes, never undefined ones, and
// the stamp check tells it to discard them.
struct Slot {
    std::atomic<uint64_t> stamp{0};
    std::atomic<uint32_t> trace_class{0};
    std::atomic<uint32_t> event{0};
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> words[kRecordWords] = {};
};

struct Ring {
    Slot slots[kRingSlots];
    uint64_t written = 0;  // records taken, owned by the ring's thread
    std::atomic<bool> in_use{true};
    Ring *next = nullptr;
};

std::atomic<Ring *> s_rings{nullptr};
std::atomic<uint64_t> s_trace_next{0};  // absolute number of the next record
std::atomic<uint64_t> s_trace_base{0};  // absolute number of record index 0
std::atomic<bool> s_trace_on{true};

Ring *claim_ring() {
    for (Ring *r = s_rings.load(std::memory_order_acquire); r; r = r->next) {
        bool idle = false;
        if (r->in_use.compare_exchange_strong(idle, true, std::memory_order_acquire)) return r;
    }
    Ring *fresh = new (std::nothrow) Ring;
    if (!fresh) return nullptr;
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

void write_slot(Slot &slot, uint64_t number, uint32_t trace_class, uint32_t event, const void *data,
                size_t size) {
    slot.stamp.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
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
    uint32_t trace_class;
    uint32_t event;
    uint32_t size;
    uint32_t words[kRecordWords];
};

// Copies the record numbered number out of slot if the slot holds it whole.
bool read_slot(const Slot &slot, uint64_t number, ReadRecord *out) {
    const uint64_t before = slot.stamp.load(std::memory_order_acquire);
    if (before != number + 1) return false;
    out->trace_class = slot.trace_class.load(std::memory_order_relaxed);
    out->event = slot.event.load(std::memory_order_relaxed);
    out->size = slot.size.load(std::memory_order_relaxed);
    const size_t words = (out->size + 3) / 4 <= kRecordWords ? (out->size + 3) / 4 : kRecordWords;
    for (size_t w = 0; w < words; ++w)
        out->words[w] = slot.words[w].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.stamp.load(std::memory_order_relaxed) == before;
}

bool find_record(uint64_t number, ReadRecord *out) {
    for (const Ring *r = s_rings.load(std::memory_order_acquire); r; r = r->next)
        for (const Slot &slot : r->slots)
            if (read_slot(slot, number, out)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Stack
// ---------------------------------------------------------------------------

// The lowest address of the calling thread's stack, looked up once per thread
// (for the main thread the C library reads the process's memory map).
uintptr_t stack_low_bound() {
    thread_local uintptr_t low = 0;
    thread_local bool known = false;
    if (!known) {
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                low = reinterpret_cast<uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        known = true;
    }
    return low;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host services
// ---------------------------------------------------------------------------

extern "C" int host_process_manager_request(int32_t connection_id, const void *request,
                                            size_t request_size, void *reply, size_t reply_size) {
    s_policy_requests.fetch_add(1);
    policy_id_request message;
    if (connection_id != HOST_PROCESS_MANAGER_CONNECTION || !request ||
        request_size != sizeof message || !reply || reply_size < sizeof message) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&message, request, sizeof message);
    if (message.request.type != HOST_POLICY_ID_REQUEST_TYPE ||
        message.request.subtype != HOST_POLICY_ID_REQUEST_SUBTYPE) {
        errno = EINVAL;
        return -1;
    }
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
    if (connection_id != HOST_SELF_CONNECTION || flags != HOST_QUERY_TYPE_GROUPS) {
        errno = EINVAL;
        return nullptr;
    }
    if (s_own_type_fails.load()) {
        errno = ESRCH;
        return nullptr;
    }
    auto *record =
        static_cast<host_type_record *>(std::malloc(sizeof(host_type_record) + sizeof(uint32_t)));
    if (!record) {
        errno = ENOMEM;
        return nullptr;
    }
    record->group_count = 1;
    record->groups[0] = s_own_type.load();
    return record;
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

extern "C" int host_trace_event(uint32_t trace_class, uint32_t event, const void *data,
                                size_t size) {
    if (!s_trace_on.load(std::memory_order_relaxed)) return 0;
    if (size > HOST_TRACE_MAX_RECORD || (size > 0 && !data)) {
        errno = size > HOST_TRACE_MAX_RECORD ? E2BIG : EINVAL;
        return -1;
    }
    Ring *ring = t_ring.get();
    if (!ring) {
        errno = ENOMEM;
        return -1;
    }
    const uint64_t number = s_trace_next.fetch_add(1);
    Slot &slot = ring->slots[ring->written++ % kRingSlots];
    write_slot(slot, number, trace_class, event, data, size);
    return 0;
}

extern "C" size_t host_stack_available(void) {
    const size_t forced = s_stack_override.load(std::memory_order_relaxed);
    if (forced != SIZE_MAX) return forced;
    const uintptr_t low = stack_low_bound();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return low && here > low ? here - low : 0;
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
    const uint64_t next = s_trace_next.load();
    const uint64_t base = s_trace_base.load();
    return next > base ? static_cast<size_t>(next - base) : 0;
}

extern "C" size_t host_sim_trace_read(size_t index, uint32_t *trace_class, uint32_t *event,
                                      void *buf, size_t cap) {
    const uint64_t base = s_trace_base.load();
    const uint64_t next = s_trace_next.load();
    if (next <= base || index >= next - base) return 0;  // never made since the last clear
    const uint64_t number = base + index;
    ReadRecord record;
    if (!find_record(number, &record)) return 0;
    if (trace_class) *trace_class = record.trace_class;
    if (event) *event = record.event;
    if (buf) std::memcpy(buf, record.words, cap < record.size ? cap : record.size);
    return record.size;
}

extern "C" void host_sim_trace_clear(void) { s_trace_base.store(s_trace_next.load()); }
