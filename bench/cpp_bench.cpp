// cpp_bench: the C++ interface's permission check against the C call it
// wraps. Both check the same resolved permission for the same message, so
// any difference between the pair is what <tavril/tavril.hpp> adds.
#include <benchmark/benchmark.h>

#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "policy/model.h"
#include "policy/file_io.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace {

constexpr uint32_t kPolicyId = 11;
constexpr uint32_t kSender = 1;
constexpr uint32_t kObject = 40;  // in the sender's third range

// A class whose sender walks a few ranges before the one that grants.
tavril::policy::Policy bench_policy() {
    tavril::policy::Policy p;
    p.policy_id = kPolicyId;
    p.types = {"server", "client"};
    tavril::policy::Class cls;
    cls.name = "queue";
    cls.class_id = 4;
    cls.permissions = {{"submit", 0}};
    cls.types = {{kSender, {{{2, 5}, {10, 20}, {30, 50}, {60, 70}}}}};
    p.classes = {cls};
    return p;
}

// The permission, looked up once per process through the C++ interface; the
// C benchmark checks the very same handle.
const tavril::permission &submit() {
    static const tavril::permission s_submit = [] {
        const std::string path = "/tmp/tavril-cpp-bench-" + std::to_string(getpid()) + ".bin";
        tavril::policy::write_whole(path, tavril::policy::write_policy(bench_policy()));
        host_sim_set_policy_id(kPolicyId);
        host_sim_trace_enable(0);  // both sides would pay the same trace cost
        const tavril::file policy = tavril::file::open(path);
        std::remove(path.c_str());
        // Class blobs live in the process-wide cache, so the permission
        // outlives the handle it was looked up through.
        return policy.get_permission("queue", "submit", TAVRIL_PERM_STRICT);
    }();
    return s_submit;
}

void BM_CheckPermission_C(benchmark::State &state) {
    const tavril_permission_t *permission = submit().native();
    const sender_info sender = {100, 7, kSender};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavril_check_permission(&sender, kObject, permission));
    }
}
BENCHMARK(BM_CheckPermission_C);

void BM_CheckPermission_Cpp(benchmark::State &state) {
    const tavril::permission permission = submit();
    const sender_info sender = {100, 7, kSender};
    for (auto _ : state) {
        benchmark::DoNotOptimize(permission.check(sender, kObject));
    }
}
BENCHMARK(BM_CheckPermission_Cpp);

}  // namespace

BENCHMARK_MAIN();
