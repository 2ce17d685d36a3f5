// peer_bench: the library's check beside libsepol's access computation.
//
// The program writes the large policy twice: as a policy file for the library
// and as an equivalent policy.conf, which checkpolicy compiles. Every sender
// group becomes an attribute, and so does the set of object types that a
// group's rule holds; one allow rule per group and permission joins them, as
// a policy writer would state it. Before anything is timed, every query of
// every kind is decided by both and the answers compared; a difference ends
// the program. Both sides answer without tracing (the peer records nothing).
//
//   peer/          checks: repeated and random, granted, refused and mixed
//   memory/        resident memory of a fresh process with the policy loaded
//                  and every sender decided once, ours and the peer's
#include <benchmark/benchmark.h>

#include <sepol/policydb/services.h>
#include <sepol/sepol.h>

#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "probe.h"
#include "workload.h"

namespace {

using tavril::bench::die;
using tavril::bench::Query;
using tavril::bench::QueryKind;
using tavril::bench::Shape;

std::string sender_attribute(uint32_t group) { return "send_" + std::to_string(group); }
std::string object_attribute(uint32_t group, uint32_t slot) {
    return "obj_" + std::to_string(group) + "_" + std::to_string(slot);
}

// The attributes each object type carries: those of the rules that hold it.
std::vector<std::vector<std::string>> object_attributes(const Shape &shape) {
    std::vector<std::vector<std::string>> of_type(shape.types);
    for (uint32_t g = 0; g < shape.groups; ++g)
        for (uint32_t slot = 0; slot < tavril::bench::kPermissionCount; ++slot)
            for (const auto &r : tavril::bench::group_ranges(shape, g, slot))
                for (uint32_t o = r.low; o <= r.high && o < shape.types; ++o)
                    of_type[o].push_back(object_attribute(g, slot));
    return of_type;
}

// A policy.conf that grants exactly what the shape grants. The names avoid
// the words checkpolicy reserves (t1, u2, r3, ...).
void write_policy_conf(const Shape &shape, const std::string &path) {
    std::ofstream out(path);
    const std::string &cls = shape.class_name;
    out << "class process\nclass " << cls << "\nsid kernel\n";
    out << "class process { transition }\nclass " << cls << " {";
    for (const char *perm : tavril::bench::kPermissionNames) out << ' ' << perm;
    out << " }\nattribute alltypes;\n";
    for (uint32_t g = 0; g < shape.groups; ++g) {
        out << "attribute " << sender_attribute(g) << ";\n";
        for (uint32_t slot = 0; slot < tavril::bench::kPermissionCount; ++slot)
            out << "attribute " << object_attribute(g, slot) << ";\n";
    }
    const auto objects = object_attributes(shape);
    for (uint32_t t = 0; t < shape.types; ++t) {
        out << "type " << tavril::bench::type_name(t) << ", alltypes";
        if (tavril::bench::is_sender(shape, t))
            out << ", " << sender_attribute(tavril::bench::group_of(shape, t));
        for (const std::string &a : objects[t]) out << ", " << a;
        out << ";\n";
    }
    for (uint32_t g = 0; g < shape.groups; ++g)
        for (uint32_t slot = 0; slot < tavril::bench::kPermissionCount; ++slot)
            out << "allow " << sender_attribute(g) << ' ' << object_attribute(g, slot) << " : "
                << cls << ' ' << tavril::bench::kPermissionNames[slot] << ";\n";
    out << "role r;\nrole r types alltypes;\nuser u roles r;\nsid kernel u:r:ty0\n";
    if (!out.flush()) die("cannot write " + path);
}

// Our side of the comparison, built on first use.
const tavril::bench::LoadedPolicy &peer_policy() {
    static const tavril::bench::LoadedPolicy policy(tavril::bench::peer_shape());
    return policy;
}

void compile_policy_conf(const std::string &conf, const std::string &binary) {
    const std::string command =
        std::string(TAVRIL_CHECKPOLICY) + " -o '" + binary + "' '" + conf + "' >/dev/null";
    if (std::system(command.c_str()) != 0) die("checkpolicy failed on " + conf);
}

void load_peer_policy(const std::string &binary) {
    FILE *f = std::fopen(binary.c_str(), "r");
    if (!f || sepol_set_policydb_from_file(f) != 0) die("libsepol cannot load " + binary);
    std::fclose(f);
}

// The peer, loaded: the class, the permission's bit and a SID for every type.
struct PeerPolicy {
    sepol_security_class_t tclass = 0;
    sepol_access_vector_t perm = 0;
    std::vector<sepol_security_id_t> sids;
};

PeerPolicy resolve_peer(const Shape &shape) {
    PeerPolicy p;
    if (sepol_string_to_security_class(shape.class_name.c_str(), &p.tclass) != 0 ||
        sepol_string_to_av_perm(p.tclass, tavril::bench::kPermissionNames[0], &p.perm) != 0)
        die("libsepol does not know " + shape.class_name);
    p.sids.resize(shape.types);
    for (uint32_t t = 0; t < shape.types; ++t) {
        const std::string context = "u:r:" + tavril::bench::type_name(t);
        if (sepol_context_to_sid(context.c_str(), context.size() + 1, &p.sids[t]) != 0)
            die("libsepol rejects " + context);
    }
    return p;
}

int peer_check(const PeerPolicy &p, sepol_security_id_t source, sepol_security_id_t target) {
    sepol_av_decision avd{};
    if (sepol_compute_av(source, target, p.tclass, p.perm, &avd) != 0) return -1;
    return (avd.allowed & p.perm) ? 0 : -1;
}

// A query as the peer is asked it: the SIDs of sender and object.
struct PeerQuery {
    sepol_security_id_t source;
    sepol_security_id_t target;
};

std::vector<PeerQuery> translate(const PeerPolicy &p, const std::vector<Query> &queries) {
    std::vector<PeerQuery> out;
    for (const Query &q : queries) {
        const int expected = q.granted ? 0 : -1;
        const PeerQuery pq{p.sids.at(q.sender.type_id), p.sids.at(q.otype)};
        if (peer_check(p, pq.source, pq.target) != expected)
            die("libsepol's decision for ty" + std::to_string(q.sender.type_id) + " on ty" +
                std::to_string(q.otype) + " differs from ours");
        out.push_back(pq);
    }
    return out;
}

// Our side is loaded (and checked against the model) first; then the peer
// must give the same answer to every query.
struct Peer {
    Peer() {
        const tavril::bench::LoadedPolicy &ours = peer_policy();
        write_policy_conf(ours.shape(), dir.file("policy.conf"));
        compile_policy_conf(dir.file("policy.conf"), binary());
        load_peer_policy(binary());
        policy = resolve_peer(ours.shape());
        granted = translate(policy, ours.queries(QueryKind::granted));
        refused = translate(policy, ours.queries(QueryKind::refused));
        mixed = translate(policy, ours.queries(QueryKind::mixed));
    }
    std::string binary() const { return dir.file("policy.bin"); }
    const std::vector<PeerQuery> &queries(QueryKind kind) const {
        return kind == QueryKind::granted ? granted : kind == QueryKind::refused ? refused : mixed;
    }

    tavril::bench::ScratchDir dir;
    PeerPolicy policy;
    std::vector<PeerQuery> granted, refused, mixed;
};

const Peer &peer() {
    static const Peer loaded;
    return loaded;
}

const char *kind_name(QueryKind kind) {
    return kind == QueryKind::granted   ? "granted"
           : kind == QueryKind::refused ? "refused"
                                        : "mixed";
}

void run_peer(benchmark::State &state, const std::vector<PeerQuery> &queries, size_t count) {
    const PeerPolicy &p = peer().policy;
    const size_t mask = count - 1;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer_check(p, queries[i].source, queries[i].target));
        i = (i + 1) & mask;
    }
}

void run_ours(benchmark::State &state, const std::vector<Query> &queries, size_t count) {
    const tavril_permission_t *perm = peer_policy().permission();
    (void)peer();  // the answers are compared before either side is timed
    host_sim_trace_enable(0);
    const size_t mask = count - 1;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavril_check_permission(&queries[i].sender, queries[i].otype, perm));
        i = (i + 1) & mask;
    }
    host_sim_trace_enable(1);
}

void register_peer_checks() {
    for (const bool repeated : {true, false})
        for (const QueryKind kind : {QueryKind::granted, QueryKind::refused, QueryKind::mixed}) {
            if (repeated && kind == QueryKind::mixed) continue;
            const std::string name =
                std::string("peer/") + (repeated ? "repeated/" : "random/") + kind_name(kind) + "/";
            const size_t count = repeated ? 1 : tavril::bench::kQueryCount;
            benchmark::RegisterBenchmark((name + "tavril").c_str(), [=](benchmark::State &state) {
                run_ours(state, peer_policy().queries(kind), count);
            });
            benchmark::RegisterBenchmark((name + "libsepol").c_str(), [=](benchmark::State &state) {
                run_peer(state, peer().queries(kind), count);
            });
        }
}

// Fresh process: libsepol loads the compiled policy, makes a SID for every
// type and decides every sender once.
int probe_peer_memory(const std::string &binary) {
    const Shape shape = tavril::bench::peer_shape();
    const uint64_t before = tavril::bench::resident_kb();
    load_peer_policy(binary);
    const PeerPolicy p = resolve_peer(shape);
    for (uint32_t t = 0; t < shape.types; ++t) peer_check(p, p.sids[t], p.sids[t]);
    const uint64_t after = tavril::bench::resident_kb();
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(after),
                static_cast<unsigned long long>(tavril::bench::peak_resident_kb()));
    return 0;
}

// The peer's probe: the modes of run_library_probe and peer-memory BINARY.
int run_peer_probe(const std::string &mode, const std::vector<std::string> &args) {
    return mode == "peer-memory" && args.size() == 1 ? probe_peer_memory(args[0]) : -1;
}

void register_memory() {
    benchmark::RegisterBenchmark(
        "memory/peer-policy/tavril",
        [](benchmark::State &state) {
            const auto &ours = peer_policy();
            tavril::bench::measure_memory(state, {"memory", ours.path(), ours.shape().class_name});
        })
        ->Iterations(1)
        ->Repetitions(3);
    benchmark::RegisterBenchmark(
        "memory/peer-policy/libsepol",
        [](benchmark::State &state) {
            tavril::bench::measure_memory(state, {"peer-memory", peer().binary()});
        })
        ->Iterations(1)
        // A fresh libsepol process takes seconds to make its SIDs; memory
        // does not vary from run to run as times do.
        ->Repetitions(3);
}

void register_all() {
    register_peer_checks();
    register_memory();
}

}  // namespace

int main(int argc, char **argv) {
    return tavril::bench::benchmark_main(argc, argv, register_all, run_peer_probe);
}
