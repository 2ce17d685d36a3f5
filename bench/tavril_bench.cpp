// tavril_bench: the speed and memory of the library's hot paths.
//
// Every benchmark reports allocs/op, the heap allocations per operation
// counted by the allocator interposed below: the permission check, the
// lookups on a loaded handle and the utilities must stay at 0.
#include <benchmark/benchmark.h>

#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/model.h"
#include "policy/file_io.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

// --- Allocation counting -----------------------------------------------------
// The interposed allocator counts the calls made from inside libtavril and
// from inside the simulated host, apart from each other and from the
// benchmark framework's own.

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

struct CodeRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    bool holds(const void *address) const {
        const auto a = reinterpret_cast<uintptr_t>(address);
        return a >= begin && a < end;
    }
};

CodeRange s_library_code;
CodeRange s_host_code;
std::atomic<uint64_t> s_library_allocations{0};
std::atomic<uint64_t> s_host_allocations{0};

// The executable segments of the shared object that holds symbol.
CodeRange code_range_of(const void *symbol) {
    Dl_info info;
    if (dladdr(symbol, &info) == 0) return {};
    struct Search {
        const void *base;
        CodeRange range;
    } search{info.dli_fbase, {}};
    dl_iterate_phdr(
        [](dl_phdr_info *object, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            if (reinterpret_cast<const void *>(object->dlpi_addr) != s->base) return 0;
            for (int i = 0; i < object->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = object->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
                s->range.begin = object->dlpi_addr + ph.p_vaddr;
                s->range.end = s->range.begin + ph.p_memsz;
            }
            return 1;
        },
        &search);
    return search.range;
}

void count_allocation(const void *caller) {
    if (s_library_code.holds(caller)) s_library_allocations.fetch_add(1, std::memory_order_relaxed);
    if (s_host_code.holds(caller)) s_host_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" void *malloc(size_t n) {
    count_allocation(__builtin_return_address(0));
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t count, size_t n) {
    count_allocation(__builtin_return_address(0));
    return __libc_calloc(count, n);
}
extern "C" void *realloc(void *p, size_t n) {
    count_allocation(__builtin_return_address(0));
    return __libc_realloc(p, n);
}

namespace {

using tavril::policy::Class;
using tavril::policy::Policy;

// Reports the allocations made inside the benchmark loop: allocs/op by the
// library, host_allocs/op by the simulated host on the library's behalf.
class AllocationMeter {
public:
    explicit AllocationMeter(benchmark::State &state)
        : state_(state), library_(s_library_allocations.load()), host_(s_host_allocations.load()) {
        if (!s_library_code.end) {
            s_library_code = code_range_of(reinterpret_cast<const void *>(&tavril_open));
            s_host_code = code_range_of(reinterpret_cast<const void *>(&host_trace_event));
        }
    }
    ~AllocationMeter() {
        const auto per_op = [](uint64_t n) {
            return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
        };
        state_.counters["allocs/op"] = per_op(s_library_allocations.load() - library_);
        state_.counters["host_allocs/op"] = per_op(s_host_allocations.load() - host_);
    }

private:
    benchmark::State &state_;
    uint64_t library_;
    uint64_t host_;
};

// A policy of n types "t0".."t<n-1>", each deriving "run" and "child", and a
// class "bench" in which every type holds "op" on 8 ranges of object types.
Policy scaled_policy(uint32_t n) {
    Policy p;
    p.policy_id = 77;
    for (uint32_t i = 0; i < n; ++i) {
        std::string name = "t";
        name += std::to_string(i);
        p.types.push_back(name);
        p.derived[i] = {{"run", (i + 1) % n}, {"child", (i + 2) % n}};
    }
    Class cls;
    cls.name = "bench";
    cls.class_id = 1;
    cls.permissions = {{"op", 0}};
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<tavril::policy::Range> ranges;
        for (uint16_t r = 0; r < 8; ++r)
            ranges.push_back({static_cast<uint16_t>(r * 100), static_cast<uint16_t>(r * 100 + 50)});
        cls.types.push_back({i, {ranges}});
    }
    p.classes = {cls};
    return p;
}

// The scaled policy written to a file of its own and opened.
struct OpenPolicy {
    explicit OpenPolicy(uint32_t n) {
        path = "/tmp/tavril-bench-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".bin";
        tavril::policy::write_whole(path, tavril::policy::write_policy(scaled_policy(n)));
        handle = tavril_open(path.c_str(), 0);
    }
    ~OpenPolicy() {
        tavril_close(handle);
        unlink(path.c_str());
    }
    std::string path;
    tavril_file_t *handle = nullptr;
};

// The permission handle of "bench"/"op", looked up once per process and size.
const tavril_permission_t *bench_permission(uint32_t n) {
    static std::vector<std::pair<uint32_t, const tavril_permission_t *>> cache;
    for (const auto &[size, perm] : cache)
        if (size == n) return perm;
    // The class cache keys by name, so each size gets its own class name.
    Policy p = scaled_policy(n);
    p.classes[0].name = "bench" + std::to_string(n);
    const std::string path = "/tmp/tavril-bench-perm-" + std::to_string(getpid()) + ".bin";
    tavril::policy::write_whole(path, tavril::policy::write_policy(p));
    tavril_file_t *h = tavril_open(path.c_str(), 0);
    const tavril_permission_t *perm =
        tavril_get_permission(h, p.classes[0].name.c_str(), "op", TAVRIL_PERM_STRICT);
    tavril_close(h);
    unlink(path.c_str());
    cache.emplace_back(n, perm);
    return perm;
}

void BM_CheckPermission(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const bool granted = state.range(1) != 0;
    host_sim_set_policy_id(77);
    host_sim_trace_enable(state.range(2) != 0);
    const tavril_permission_t *perm = bench_permission(n);
    sender_info sender{1234, 5, n / 2};
    const uint32_t otype = granted ? 725 : 760;  // inside the 8th range / between ranges
    AllocationMeter meter(state);
    for (auto _ : state) benchmark::DoNotOptimize(tavril_check_permission(&sender, otype, perm));
    host_sim_trace_enable(1);
}
BENCHMARK(BM_CheckPermission)
    ->ArgNames({"types", "granted", "trace"})
    ->ArgsProduct({{16, 1024, 65536}, {1, 0}, {1, 0}});

void BM_FindEntry(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> records(size_t{n} * 3);
    for (uint32_t i = 0; i < n; ++i) records[size_t{i} * 3] = i * 2;
    uint32_t key = 0;
    AllocationMeter meter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavril_find_entry(key, records.data(), n, 12));
        key = (key + 7919) % (2 * n);
    }
}
BENCHMARK(BM_FindEntry)->RangeMultiplier(16)->Range(16, 1 << 20);

void BM_Crc32(benchmark::State &state) {
    std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0xA5);
    AllocationMeter meter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(tavril_crc32(buffer.data(), static_cast<uint32_t>(buffer.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Range(64, 1 << 20);

void BM_GetTypeId(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    OpenPolicy policy(n);
    std::string name = "t";
    name += std::to_string(n / 3);
    tavril_get_type_id(policy.handle, name.c_str());  // loads the map
    AllocationMeter meter(state);
    for (auto _ : state) benchmark::DoNotOptimize(tavril_get_type_id(policy.handle, name.c_str()));
}
BENCHMARK(BM_GetTypeId)->Range(16, 65536);

void BM_GetTypeName(benchmark::State &state) {
    OpenPolicy policy(static_cast<uint32_t>(state.range(0)));
    tavril_get_type_name(policy.handle, 0);
    AllocationMeter meter(state);
    for (auto _ : state) benchmark::DoNotOptimize(tavril_get_type_name(policy.handle, 7));
}
BENCHMARK(BM_GetTypeName)->Arg(1024);

void BM_ResolveDerived(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    OpenPolicy policy(n);
    host_sim_set_own_type(n / 2);
    tavril_resolve_name(policy.handle, "child", 0);
    AllocationMeter meter(state);
    for (auto _ : state) benchmark::DoNotOptimize(tavril_resolve_name(policy.handle, "child", 0));
}
BENCHMARK(BM_ResolveDerived)->Range(16, 65536);

void BM_TypeIdCached(benchmark::State &state) {
    host_sim_set_own_type(3);
    tavril_type_id();
    AllocationMeter meter(state);
    for (auto _ : state) benchmark::DoNotOptimize(tavril_type_id());
}
BENCHMARK(BM_TypeIdCached);

}  // namespace

BENCHMARK_MAIN();
