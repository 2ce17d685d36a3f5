// trace_bench: what recording to a capture file (TAVRIL_HOST_SIM_TRACE) adds
// to a permission check over the simulated host's ring alone.
//
//   tavril_trace_bench [benchmark options]
//
// Runs the checks twice: first in this process, where the variable is unset
// and the event goes to the ring only ("ring"), then in a child started
// with TAVRIL_HOST_SIM_TRACE naming a fresh file under TMPDIR ("ring+file"),
// removed afterwards. The variable is read once when the host library loads,
// hence the second process. Each check of a granted and of a refused request
// emits one 24-byte check event; recording writes it as one 56-byte record.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/model.h"
#include "policy/file_io.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

extern char **environ;

namespace {

constexpr char kVariable[] = "TAVRIL_HOST_SIM_TRACE";
constexpr uint32_t kPolicyId = 9;

// One class "bench" whose permission "op" lets type 1 act on types 10..20.
const tavril_permission_t *bench_permission() {
    static const tavril_permission_t *permission = [] {
        tavril::policy::Policy p;
        p.policy_id = kPolicyId;
        p.types = {"a", "b"};
        tavril::policy::Class cls;
        cls.name = "bench";
        cls.class_id = 1;
        cls.permissions = {{"op", 0}};
        cls.types = {{1, {{{10, 20}}}}};
        p.classes.push_back(cls);
        const std::string path = "/tmp/tavril-trace-bench-" + std::to_string(getpid()) + ".bin";
        tavril::policy::write_whole(path, tavril::policy::write_policy(p));
        host_sim_set_policy_id(kPolicyId);
        tavril_file_t *h = tavril_open(path.c_str(), 0);
        const tavril_permission_t *perm =
            tavril_get_permission(h, "bench", "op", TAVRIL_PERM_STRICT);
        tavril_close(h);
        unlink(path.c_str());
        return perm;
    }();
    return permission;
}

void BM_Check(benchmark::State &state) {
    const bool granted = state.range(0) != 0;
    const tavril_permission_t *perm = bench_permission();
    if (!perm) {
        state.SkipWithError("the bench permission did not resolve");
        return;
    }
    const sender_info sender{1234, 5, 1};
    const uint32_t otype = granted ? 15 : 30;
    if ((tavril_check_permission(&sender, otype, perm) == 0) != granted) {
        state.SkipWithError("the check does not decide as the bench expects");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(tavril_check_permission(&sender, otype, perm));
    state.SetLabel(std::getenv(kVariable) ? "ring+file" : "ring");
}
BENCHMARK(BM_Check)->ArgName("granted")->Arg(1)->Arg(0);

// The same program again, recording to a fresh capture file.
int run_recording(char **argv) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string capture = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavril-trace-bench-" +
                                std::to_string(getpid()) + ".cap";
    unlink(capture.c_str());
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kVariable) + "=" + capture);
    std::vector<char *> env;
    for (std::string &s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    pid_t child;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) return 1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    unlink(capture.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool recording = std::getenv(kVariable) != nullptr;
    // Initialize takes out the options it knows; the child gets them all.
    std::vector<char *> args(argv, argv + argc + 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return recording ? 0 : run_recording(args.data());
}
