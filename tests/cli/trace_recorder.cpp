// trace_recorder.cpp: a program that knows nothing of recording, run by
// trace_test under TAVRIL_HOST_SIM_TRACE, as a server would be.
//
//   trace_recorder requests SEED POLICY RING   random lookups and checks through
//       the library on a random policy, written to POLICY; prints one line per
//       check event it caused ("sender object granted"), in
//       order, and saves the ring to RING with host_sim_trace_save.
//   trace_recorder fork N M                    N children, each emitting M
//       events of every kind and size through the host, at once (they share
//       the parent's descriptor of the capture).
//   trace_recorder spawn N M                   the same from N programs started
//       afresh (each opens the capture itself; the first to find it missing
//       or empty writes its header).
//   trace_recorder emit C M                    one of those programs: child C.
//   trace_recorder checks SEED POLICY          on POLICY (compiled by the test
//       from the source of random_policy(SEED), expressible, policy id 7):
//       lookups of a random part of every class's permissions, printed as
//       "lookup CLASS PERM" (indexes into the model), then random checks
//       through them, printed as "check CLASS PERM SENDER OBJECT granted|refused".
#include <spawn.h>
#include <sys/wait.h>
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

extern char **environ;

namespace {

namespace policy = tavril::policy;

constexpr uint32_t kPolicyId = 7;

// Permission handles are never freed, by design; kept reachable here so that
// the leak check at exit does not report them (a vector never destroyed).
auto *const kept_permissions = new std::vector<tavril_permission_t *>;

bool write_file(const std::string &path, const policy::Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A type id to try: one the class names, a neighbour, or one far away.
uint32_t some_type(policy::Random &rng, const policy::Policy &p) {
    switch (rng.below(4)) {
        case 0: return rng.word();
        case 1: return rng.below(static_cast<uint32_t>(p.types.size()) + 2);
        default: return rng.below(70000);
    }
}

int requests(uint32_t seed, const std::string &policy_path, const std::string &ring_path) {
    const policy::Policy p = policy::random_policy(seed, {.policy_id = kPolicyId, .class_prefix = "", .expressible = false});
    if (!write_file(policy_path, policy::write_policy(p))) return 2;
    host_sim_set_policy_id(kPolicyId);
    tavril_file_t *handle = tavril_open(policy_path.c_str(), 0);
    if (!handle) return 2;
    policy::Random rng(seed ^ 0x9E3779B9u);
    // Fewer events than the ring keeps, so that the saved ring holds them all.
    for (int round = 0; round < 40 && !p.classes.empty(); ++round) {
        const policy::Class &cls = rng.pick(p.classes);
        if (cls.permissions.empty()) continue;
        const std::string &perm = rng.pick(cls.permissions).name;
        if (cls.name.find('\0') != std::string::npos || perm.find('\0') != std::string::npos)
            continue;
        tavril_permission_t *permission =
            tavril_get_permission(handle, cls.name.c_str(), perm.c_str(), TAVRIL_PERM_STRICT);
        if (!permission) continue;
        kept_permissions->push_back(permission);
        for (int i = 0; i < 8; ++i) {
            uint32_t sender = some_type(rng, p);
            uint32_t object = some_type(rng, p);
            // Half the requests come from a sender with rules, for an object
            // inside one of its ranges: grants are likely there.
            if (!cls.types.empty() && rng.one_in(2)) {
                const policy::ClassType &t = rng.pick(cls.types);
                sender = t.type_id;
                for (const policy::Rule rule : t.rules)
                    if (!rule.empty()) {
                        const policy::Range &r = rng.pick(rule);
                        object = r.low + rng.below(r.high >= r.low ? r.high - r.low + 1u : 1u);
                    }
            }
            const sender_info info{static_cast<pid_t>(1000 + i), 3, sender};
            const bool granted = tavril_check_permission(&info, object, permission) == 0;
            std::printf("%u %u %s\n", sender, object, granted ? "granted" : "refused");
        }
    }
    tavril_close(handle);
    return host_sim_trace_save(ring_path.c_str()) == 0 ? 0 : 2;
}

int checks(uint32_t seed, const std::string &policy_path) {
    const policy::Policy p =
        policy::random_policy(seed, {.policy_id = kPolicyId, .class_prefix = "", .expressible = true});
    host_sim_set_policy_id(kPolicyId);
    tavril_file_t *handle = tavril_open(policy_path.c_str(), 0);
    if (!handle) return 2;
    policy::Random rng(seed ^ 0x5BD1E995u);
    struct Looked {
        size_t cls, perm;
        tavril_permission_t *handle;
    };
    std::vector<Looked> looked;
    // Every lookup before the first check, so that each check's permission
    // names are those of every lookup of its slot.
    for (size_t c = 0; c < p.classes.size(); ++c)
        for (size_t k = 0; k < p.classes[c].permissions.size(); ++k) {
            if (rng.one_in(4)) continue;
            const policy::Class &cls = p.classes[c];
            if (cls.name.find('\0') != std::string::npos ||
                cls.permissions[k].name.find('\0') != std::string::npos)
                continue;
            tavril_permission_t *permission =
                tavril_get_permission(handle, cls.name.c_str(), cls.permissions[k].name.c_str(), 0);
            if (!permission) continue;
            kept_permissions->push_back(permission);
            looked.push_back({c, k, permission});
            std::printf("lookup %zu %zu\n", c, k);
        }
    for (int i = 0; i < 60 && !looked.empty(); ++i) {
        const Looked &l = rng.pick(looked);
        const policy::Class &cls = p.classes[l.cls];
        uint32_t sender = some_type(rng, p);
        uint32_t object = some_type(rng, p);
        if (!cls.types.empty() && rng.one_in(3)) sender = rng.pick(cls.types).type_id;
        const sender_info info{static_cast<pid_t>(2000 + i), 3, sender};
        const bool granted = tavril_check_permission(&info, object, l.handle) == 0;
        std::printf("check %zu %zu %u %u %s\n", l.cls, l.perm, sender, object,
                    granted ? "granted" : "refused");
    }
    tavril_close(handle);
    return 0;
}

// Child c's event i: of the library's class now and then, of others too, with
// every size up to the largest record, so that records of many lengths
// interleave.
int emit_events(int child, int count) {
    uint8_t bytes[HOST_TRACE_MAX_RECORD];
    for (int i = 0; i < count; ++i) {
        const size_t size = static_cast<size_t>(i * 7 + child) % (HOST_TRACE_MAX_RECORD + 1);
        std::memset(bytes, child + 1, size);
        if (host_trace_event(0x100u + static_cast<uint32_t>(child), static_cast<uint32_t>(i), bytes,
                             size) != 0)
            return 1;
    }
    return 0;
}

int wait_all(const std::vector<pid_t> &children);

int fork_children(int n, int m) {
    std::vector<pid_t> children;
    for (int c = 0; c < n; ++c) {
        const pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) _exit(emit_events(c, m));
        children.push_back(pid);
    }
    return wait_all(children);
}

int wait_all(const std::vector<pid_t> &children) {
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed ? 1 : 0;
}

// Starts n copies of this program as "emit c m" at once and waits for them.
int spawn_children(const char *self, int n, int m) {
    std::vector<pid_t> children;
    const std::string count = std::to_string(m);
    for (int c = 0; c < n; ++c) {
        const std::string child = std::to_string(c);
        const char *argv[] = {self, "emit", child.c_str(), count.c_str(), nullptr};
        pid_t pid;
        if (posix_spawn(&pid, self, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return 2;
        children.push_back(pid);
    }
    return wait_all(children);
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "requests")
        return requests(static_cast<uint32_t>(std::stoul(args[1])), args[2], args[3]);
    if (args.size() == 3 && args[0] == "fork")
        return fork_children(std::stoi(args[1]), std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "spawn")
        return spawn_children(argv[0], std::stoi(args[1]), std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "emit") return emit_events(std::stoi(args[1]), std::stoi(args[2]));
    if (args.size() == 3 && args[0] == "checks")
        return checks(static_cast<uint32_t>(std::stoul(args[1])), args[2]);
    std::fprintf(stderr, "usage: trace_recorder requests SEED POLICY RING | fork N M | spawn N M | emit C M | checks SEED POLICY\n");
    return 2;
}
