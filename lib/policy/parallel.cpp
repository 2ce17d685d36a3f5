// parallel.cpp: independent pieces of work done at once.
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tavril::policy {

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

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

void give_back_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

namespace {
std::mutex s_giving_back_lock;
std::jthread s_giving_back;  // joined at exit too, should no compile wait for it
}  // namespace

void give_back_freed_memory_meanwhile() {
    const std::lock_guard<std::mutex> one(s_giving_back_lock);
    if (s_giving_back.joinable()) s_giving_back.join();
    s_giving_back = std::jthread(give_back_freed_memory);
}

void wait_for_freed_memory() {
    const std::lock_guard<std::mutex> one(s_giving_back_lock);
    if (s_giving_back.joinable()) s_giving_back.join();
}

}  // namespace tavril::policy
