// parallel.cpp: independent pieces of work done at once.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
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

}  // namespace

unsigned usable_cores() { return std::min(cores_to_run_on(), threads_the_address_space_holds()); }

void for_each_at_once(size_t n, const std::function<void(size_t)> &work, unsigned threads) {
    if (n == 0) return;
    const size_t count = std::min<size_t>(n, threads ? threads : usable_cores());
    std::vector<std::exception_ptr> failed(n);
    std::atomic<size_t> next{0};
    const auto take = [&] {
        for (size_t k = next++; k < n; k = next++) {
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
        for (size_t t = 1; t < count; ++t) pool.emplace_back(take);
        take();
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
