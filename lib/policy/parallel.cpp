// parallel.cpp: independent pieces of work done at once.
#include "parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tavril::policy {

namespace {

unsigned cores_to_run_on() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// What a thread reserves of the address space: its stack and its
// allocator arena's heap (glibc reserves 64 MiB a heap on 64-bit systems).
constexpr uint64_t kThreadReserve = uint64_t{72} << 20;

// How many threads the address space left under RLIMIT_AS can hold while
// keeping three quarters of it for the work's data (no limit: any).
unsigned threads_the_address_space_holds() {
#ifdef __linux__
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<unsigned>::max();
    uint64_t pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0;
        if (std::fscanf(statm, "%llu", &size) == 1) pages = size;
        std::fclose(statm);
    }
    const uint64_t used = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t room = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    return static_cast<unsigned>(std::clamp<uint64_t>(room / 4 / kThreadReserve, 1, 1024));
#else
    return std::numeric_limits<unsigned>::max();
#endif
}

// Under a sanitizer, malloc is the sanitizer's, which grows otherwise.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRIL_OWN_ALLOCATOR 1
#endif
#endif

// The arena of a thread other than the first (glibc's allocator) grows its
// heap by only what an allocation lacks: a page at a time for small ones,
// each step an mprotect under the process's memory map lock, which the page
// faults of every other thread wait for. The threads building the model of
// an 87 MB source made 75,000 such calls, and an eighth of the compile's
// CPU samples waited for that lock (perf: osq_lock under do_mprotect_pkey).
// Blocks just below the least mmap threshold, taken and given back before
// an item, grow the heap in steps of their size instead; a heap trimmed
// later keeps its mapping (only its pages go), and the items' allocations
// find it ready. Each block touches its first page, which stays with the
// arena: so this is done only on a thread whose last item moved the arena's
// top by more than the room, which the first block's place tells (it is
// taken from the top when nothing freed fits). Threads of small items
// never do it.
#if defined(__GLIBC__) && !defined(TAVRIL_OWN_ALLOCATOR)
constexpr size_t kRoomBlock = size_t{120} << 10;
constexpr size_t kRoomBlocks = 34;  // 4 MiB
thread_local uintptr_t t_top_before = 0;
thread_local bool t_items_grow_the_arena = false;

void make_room_in_this_threads_arena() {
    std::array<void *, kRoomBlocks> blocks{};
    blocks[0] = std::malloc(kRoomBlock);
    const auto top = reinterpret_cast<uintptr_t>(blocks[0]);
    if (t_items_grow_the_arena)
        for (size_t b = 1; b < kRoomBlocks; ++b) blocks[b] = std::malloc(kRoomBlock);
    else if (t_top_before && top > t_top_before + kRoomBlock * kRoomBlocks)
        t_items_grow_the_arena = true;
    t_top_before = top;
    // The blocks' places leave here, so the compiler keeps the calls.
    asm volatile("" : : "r"(blocks.data()) : "memory");
    for (auto b = blocks.rbegin(); b != blocks.rend(); ++b) std::free(*b);
}
#else
void make_room_in_this_threads_arena() {}
#endif

}  // namespace

unsigned usable_cores() { return std::min(cores_to_run_on(), threads_the_address_space_holds()); }

void for_each_at_once(size_t n, const std::function<void(size_t)> &work, unsigned threads) {
    if (n == 0) return;
    const size_t count = std::min<size_t>(n, threads ? threads : usable_cores());
    std::vector<std::exception_ptr> failed(n);
    std::atomic<size_t> next{0};
    const auto take = [&](bool other_thread) {
        for (size_t k = next++; k < n; k = next++) {
            if (other_thread) make_room_in_this_threads_arena();
            try {
                work(k);
            } catch (...) {
                failed[k] = std::current_exception();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(count - 1);
        for (size_t t = 1; t < count; ++t) pool.emplace_back(take, true);
        take(false);
    }
    for (const std::exception_ptr &e : failed)
        if (e) std::rethrow_exception(e);
}

namespace {

// One trim at a time: two at once race where the C library first sets up
// its allocator, which an allocator of a sanitizer's leaves to the first
// trim (a null arena at the second).
std::mutex s_trimming;

void trim() {
#ifdef __GLIBC__
    const std::lock_guard<std::mutex> one(s_trimming);
    malloc_trim(0);
#endif
}

}  // namespace

void give_back_freed_memory() { trim(); }

namespace {
std::mutex s_giving_back_lock;
std::jthread s_giving_back;  // joined at exit too, should no compile wait for it
}  // namespace

void give_back_freed_memory_meanwhile() {
    const std::lock_guard<std::mutex> one(s_giving_back_lock);
    if (s_giving_back.joinable()) s_giving_back.join();
    s_giving_back = std::jthread(trim);
}

void wait_for_freed_memory() {
    const std::lock_guard<std::mutex> one(s_giving_back_lock);
    if (s_giving_back.joinable()) s_giving_back.join();
}

}  // namespace tavril::policy
