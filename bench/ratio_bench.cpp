// ratio_bench: each operation of the library beside its baseline.
//
// Every measurement is registered as a pair (or a family) of benchmarks whose
// names differ only in the last part: ".../tavril" for the library and
// ".../baseline" (or the name of a container, or "syscalls") for the least
// work the same answer needs. The check's baseline makes the host trace call
// the library makes, with the same record, whether or not the simulated host
// records it; ".../decision-only" leaves that call out. scripts/bench.sh runs
// them interleaved over many short repetitions on an idle core and prints the
// ratios (bench/report.py).
//
// Families, by name prefix:
//   check/       one permission check on the large policy, repeated or random
//                queries, granted or refused, trace recording off or on
//   threads/     random checks on 1, 2, 4 and 8 threads, recording off or on
//   name-to-id/, id-to-name/
//                type map lookups against a sorted-array search,
//                std::unordered_map and std::map over the same names
//   lookup/      a permission lookup of a class already cached
//   open-close/  tavril_open + tavril_close against the bare system calls
//   cold/        a fresh process: open + first lookup, and the first lookup
//                that loads a class, against the system calls (probes)
//   memory/      resident memory with the large policy open and in use
//   size/        check time against policy size: sender types and ranges
//                per rule (the plot in docs/performance.md)
#include <benchmark/benchmark.h>

#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "baseline.h"
#include "fixture.h"
#include "probe.h"
#include "workload.h"

namespace {

using tavril::bench::ClassBytes;
using tavril::bench::large_policy;
using tavril::bench::LoadedPolicy;
using tavril::bench::Query;
using tavril::bench::QueryKind;

constexpr size_t kNameQueryCount = 4096;

// --- Checks

// Decides queries in turn from start, wrapping; a set of one query repeats it.
template <typename Check>
void run_checks(benchmark::State &state, const std::vector<Query> &queries, size_t start,
                Check check) {
    const size_t mask = queries.size() - 1;
    size_t i = start & mask;
    for (auto _ : state) {
        const Query &q = queries[i];
        benchmark::DoNotOptimize(check(&q.sender, q.otype));
        i = (i + 1) & mask;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Who decides: the library, the baseline with the host call the library
// makes (host_trace_event, which drops the record while recording is off),
// or the bare decision without it.
enum class Side { tavril, baseline, decision_only };

const char *side_name(Side side) {
    switch (side) {
        case Side::tavril:
            return "tavril";
        case Side::baseline:
            return "baseline";
        case Side::decision_only:
            return "decision-only";
    }
    return "";
}

// Every benchmark sets recording as it needs it and leaves it so: a thread that
// restored it on leaving would change it under threads still running.
void run_side(benchmark::State &state, const LoadedPolicy &policy,
              const std::vector<Query> &queries, bool trace, Side side, size_t start = 0) {
    host_sim_trace_enable(trace);
    const tavril_permission_t *perm = policy.permission();
    const ClassBytes *cls = &policy.class_bytes();
    switch (side) {
        case Side::tavril:
            run_checks(state, queries, start, [perm](const sender_info *s, uint32_t o) {
                return tavril_check_permission(s, o, perm);
            });
            break;
        case Side::baseline:
            run_checks(state, queries, start, [cls](const sender_info *s, uint32_t o) {
                return tavril::bench::baseline_check_traced(s, o, cls);
            });
            break;
        case Side::decision_only:
            run_checks(state, queries, start, [cls](const sender_info *s, uint32_t o) {
                return tavril::bench::baseline_check(s, o, cls);
            });
            break;
    }
}

const std::vector<Query> &one_query(QueryKind kind) {
    static const std::vector<Query> granted{large_policy().queries(QueryKind::granted)[7]};
    static const std::vector<Query> refused{large_policy().queries(QueryKind::refused)[7]};
    return kind == QueryKind::granted ? granted : refused;
}

void register_checks() {
    for (const bool repeated : {true, false})
        for (const QueryKind kind : {QueryKind::granted, QueryKind::refused})
            for (const bool trace : {false, true})
                for (const Side side : {Side::tavril, Side::baseline, Side::decision_only}) {
                    if (trace && side == Side::decision_only) continue;
                    const std::string name =
                        std::string("check/") + (repeated ? "repeated/" : "random/") +
                        (kind == QueryKind::granted ? "granted" : "refused") +
                        (trace ? "/trace:on/" : "/trace:off/") + side_name(side);
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
                        const auto &queries =
                            repeated ? one_query(kind) : large_policy().queries(kind);
                        run_side(state, large_policy(), queries, trace, side);
                    });
                }
}

void register_threads() {
    for (const bool trace : {false, true})
        for (const Side side : {Side::tavril, Side::baseline}) {
            const std::string name =
                std::string("threads/") + (trace ? "trace:on/" : "trace:off/") + side_name(side);
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State &state) {
                    const auto &queries = large_policy().queries(QueryKind::granted);
                    // Threads start apart, so that
                    // they do not share cache lines.
                    const size_t start = static_cast<size_t>(state.thread_index() * 8191);
                    run_side(state, large_policy(), queries, trace, side, start);
                })
                ->ThreadRange(1, 8)
                ->UseRealTime();
        }
}

// --- Type names

struct NameTables {
    tavril::bench::NameQueries queries;
    std::unordered_map<std::string_view, uint32_t> hashed;
    std::map<std::string_view, uint32_t> ordered;
    std::unordered_map<uint32_t, const char *> hashed_ids;
    std::map<uint32_t, const char *> ordered_ids;
};

// The containers hold the names of the type map itself; every lookup of
// every query is checked against the model first.
const NameTables &name_tables() {
    static const NameTables tables = [] {
        const LoadedPolicy &policy = large_policy();
        NameTables t;
        t.queries = tavril::bench::make_name_queries(policy.shape(), kNameQueryCount, 4);
        for (uint32_t id = 0; id < policy.shape().types; ++id) {
            const char *name = tavril::bench::baseline_type_name(&policy.type_map(), id);
            t.hashed.emplace(name, id);
            t.ordered.emplace(name, id);
            t.hashed_ids.emplace(id, name);
            t.ordered_ids.emplace(id, name);
        }
        for (size_t i = 0; i < t.queries.ids.size(); ++i) {
            const char *name = t.queries.names[i].c_str();
            const uint32_t id = t.queries.ids[i];
            if (tavril_get_type_id(policy.handle(), name) != id ||
                tavril::bench::baseline_type_id(&policy.type_map(), name) != id ||
                t.hashed.at(name) != id || t.ordered.at(name) != id ||
                std::strcmp(tavril_get_type_name(policy.handle(), id), name) != 0)
                tavril::bench::die("type name lookups differ from the model for " +
                                   t.queries.names[i]);
        }
        return t;
    }();
    return tables;
}

template <typename Lookup>
void run_names(benchmark::State &state, Lookup lookup) {
    const NameTables &t = name_tables();
    const size_t mask = t.queries.names.size() - 1;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(t, i));
        i = (i + 1) & mask;
    }
}

void register_names() {
    const auto name_of = [](const NameTables &t, size_t i) { return t.queries.names[i].c_str(); };
    benchmark::RegisterBenchmark("name-to-id/random/tavril", [=](benchmark::State &state) {
        tavril_file_t *h = large_policy().handle();
        run_names(state, [=](const NameTables &t, size_t i) {
            return tavril_get_type_id(h, name_of(t, i));
        });
    });
    benchmark::RegisterBenchmark("name-to-id/random/sorted-array", [=](benchmark::State &state) {
        const auto *map = &large_policy().type_map();
        run_names(state, [=](const NameTables &t, size_t i) {
            return tavril::bench::baseline_type_id(map, name_of(t, i));
        });
    });
    benchmark::RegisterBenchmark("name-to-id/random/unordered_map", [=](benchmark::State &state) {
        run_names(state, [=](const NameTables &t, size_t i) {
            return t.hashed.find(name_of(t, i))->second;
        });
    });
    benchmark::RegisterBenchmark("name-to-id/random/std::map", [=](benchmark::State &state) {
        run_names(state, [=](const NameTables &t, size_t i) {
            return t.ordered.find(name_of(t, i))->second;
        });
    });
    benchmark::RegisterBenchmark("id-to-name/random/tavril", [](benchmark::State &state) {
        tavril_file_t *h = large_policy().handle();
        run_names(state, [=](const NameTables &t, size_t i) {
            return tavril_get_type_name(h, t.queries.ids[i]);
        });
    });
    benchmark::RegisterBenchmark("id-to-name/random/array", [](benchmark::State &state) {
        const auto *map = &large_policy().type_map();
        run_names(state, [=](const NameTables &t, size_t i) {
            return tavril::bench::baseline_type_name(map, t.queries.ids[i]);
        });
    });
    benchmark::RegisterBenchmark("id-to-name/random/unordered_map", [](benchmark::State &state) {
        run_names(state, [](const NameTables &t, size_t i) {
            return t.hashed_ids.find(t.queries.ids[i])->second;
        });
    });
    benchmark::RegisterBenchmark("id-to-name/random/std::map", [](benchmark::State &state) {
        run_names(state, [](const NameTables &t, size_t i) {
            return t.ordered_ids.find(t.queries.ids[i])->second;
        });
    });
}

// --- Lookup, open and close

void register_lookup_and_open() {
    // The library hands out a new handle per lookup and never frees it; the
    // caller may, and here does, so that the loop does not grow the heap.
    benchmark::RegisterBenchmark("lookup/cached/trace:off/tavril", [](benchmark::State &state) {
        const LoadedPolicy &policy = large_policy();
        const char *cls = policy.shape().class_name.c_str();
        host_sim_trace_enable(0);
        for (auto _ : state) {
            tavril_permission_t *p =
                tavril_get_permission(policy.handle(), cls, tavril::bench::kPermissionNames[1], 0);
            benchmark::DoNotOptimize(p);
            std::free(p);
        }
        host_sim_trace_enable(1);
    });
    benchmark::RegisterBenchmark("lookup/cached/trace:off/baseline", [](benchmark::State &state) {
        const LoadedPolicy &policy = large_policy();
        const char *cls = policy.shape().class_name.c_str();
        for (auto _ : state) {
            void *p = tavril::bench::baseline_lookup(policy.class_blob(), cls,
                                                     tavril::bench::kPermissionNames[1]);
            benchmark::DoNotOptimize(p);
            std::free(p);
        }
    });
    benchmark::RegisterBenchmark("open-close/tavril", [](benchmark::State &state) {
        const char *path = large_policy().path().c_str();
        for (auto _ : state) {
            tavril_file_t *h = tavril_open(path, 0);
            benchmark::DoNotOptimize(h);
            tavril_close(h);
        }
    });
    benchmark::RegisterBenchmark("open-close/syscalls", [](benchmark::State &state) {
        const char *path = large_policy().path().c_str();
        for (auto _ : state) benchmark::DoNotOptimize(tavril::bench::baseline_open_close(path));
    });
}

// --- Fresh processes

void run_probes(benchmark::State &state, const std::string &mode) {
    const LoadedPolicy &policy = large_policy();
    for (auto _ : state) {
        const std::vector<double> ns =
            tavril::bench::run_probe({mode, policy.path(), policy.shape().class_name});
        state.SetIterationTime(ns[0] * 1e-9);
    }
}

void register_probes() {
    const std::pair<const char *, const char *> probes[] = {
        {"cold/open+first-lookup/tavril", "open-lookup"},
        {"cold/open+first-lookup/syscalls", "open-lookup-syscalls"},
        {"cold/first-lookup/tavril", "load"},
        {"cold/first-lookup/syscalls", "load-syscalls"},
    };
    for (const auto &[name, mode] : probes)
        benchmark::RegisterBenchmark(
            name, [mode = std::string(mode)](benchmark::State &state) { run_probes(state, mode); })
            ->UseManualTime()
            ->Iterations(10);
    benchmark::RegisterBenchmark("memory/large-policy/tavril", [](benchmark::State &state) {
        const LoadedPolicy &policy = large_policy();
        tavril::bench::measure_memory(state, {"memory", policy.path(), policy.shape().class_name});
    })->Iterations(1);
}

// --- Size sweep

void register_sweep() {
    for (const uint32_t types : {16u, 64u, 256u, 1024u, 4096u, 16384u, 65536u})
        for (const uint32_t ranges : {1u, 4u, 16u, 64u, 256u})
            for (const Side side : {Side::tavril, Side::baseline}) {
                const std::string name = "size/types:" + std::to_string(types) +
                                         "/ranges:" + std::to_string(ranges) + "/" +
                                         side_name(side);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
                    // Loaded on first use and kept: the class cache keeps the
                    // class for the process anyway.
                    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<LoadedPolicy>>
                        loaded;
                    auto &slot = loaded[{types, ranges}];
                    if (!slot)
                        slot = std::make_unique<LoadedPolicy>(
                            tavril::bench::sweep_shape(types, ranges));
                    run_side(state, *slot, slot->queries(QueryKind::mixed), false, side);
                });
            }
}

void register_all() {
    register_checks();
    register_threads();
    register_names();
    register_lookup_and_open();
    register_probes();
    register_sweep();
}

}  // namespace

int main(int argc, char **argv) {
    return tavril::bench::benchmark_main(argc, argv, register_all, nullptr);
}
