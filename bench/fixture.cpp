// fixture.cpp: loading a benchmark policy and checking its answers.
#include "fixture.h"

#include <tavril/host_sim.h>

#include <cstdio>
#include <cstdlib>

namespace tavril::bench {

// Loads a benchmark policy and compares its answers with the model before anything is timed. The
// constructor writes and opens the file, resolves the permission, builds the baseline views and
// query sets, then runs verify. Failures detected here end in die, which exits, so callers need no
// error path.
void die(const std::string &message) {
    std::fprintf(stderr, "tavril bench: %s\n", message.c_str());
    std::exit(2);
}

// path_ is built from dir_, which works because dir_ is declared first in the class; keep that
// order.
LoadedPolicy::LoadedPolicy(const Shape &shape)
    : shape_(shape), path_(dir_.file(shape.class_name + ".bin")) {
    write_policy_file(shape_, path_);
    handle_ = tavril_open(path_.c_str(), 0);
    if (!handle_) die("cannot open " + path_);
    permission_ = tavril_get_permission(handle_, shape_.class_name.c_str(), kPermissionNames[0],
                                        TAVRIL_PERM_STRICT);
    if (!permission_) die("no permission " + shape_.class_name + "/" + kPermissionNames[0]);
    tavril_blob_t info;
    if (tavril_find_custom_blob(handle_, shape_.class_name.c_str(), &info, &class_blob_) != 0 ||
        tavril_find_blob(handle_, TAVRIL_BLOB_TMAP, &info, &type_map_blob_) != 0)
        die("cannot read the blobs of " + path_);
    // Slot 0 must name the same permission as kPermissionNames[0] above, or library and baseline
    // would decide different rules. Both views point into blobs this object owns until its
    // destructor.
    class_bytes_ = view_class(class_blob_, 0);
    type_map_ = view_type_map(type_map_blob_);
    granted_ = make_queries(shape_, QueryKind::granted, kQueryCount, 1);
    refused_ = make_queries(shape_, QueryKind::refused, kQueryCount, 2);
    mixed_ = make_queries(shape_, QueryKind::mixed, kQueryCount, 3);
    verify();
}

LoadedPolicy::~LoadedPolicy() {
    tavril_close(handle_);
    std::free(class_blob_);
    std::free(type_map_blob_);
}

const std::vector<Query> &LoadedPolicy::queries(QueryKind kind) const {
    switch (kind) {
        case QueryKind::granted:
            return granted_;
        case QueryKind::refused:
            return refused_;
        case QueryKind::mixed:
            return mixed_;
    }
    return mixed_;
}

void LoadedPolicy::verify() const {
    // Keeps the verification queries out of the trace.
    host_sim_trace_enable(0);
    for (const auto *set : {&granted_, &refused_, &mixed_}) {
        for (const Query &q : *set) {
            const int expected = q.granted ? 0 : -1;
            if (tavril_check_permission(&q.sender, q.otype, permission_) != expected ||
                baseline_check(&q.sender, q.otype, &class_bytes_) != expected)
                die("check of type " + std::to_string(q.sender.type_id) + " on " +
                    std::to_string(q.otype) + " differs from the model in " + shape_.class_name);
        }
    }
    // Switches tracing on whatever its earlier state, so a benchmark that wants it off must
    // disable it after loading the policy.
    host_sim_trace_enable(1);
}

// The static is built once, on the first call, so that call also pays for writing and verifying.
const LoadedPolicy &large_policy() {
    static const LoadedPolicy policy(large_shape());
    return policy;
}

}  // namespace tavril::bench
