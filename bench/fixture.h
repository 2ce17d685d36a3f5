// fixture.h: a benchmark policy written, opened and loaded, with every view
// the baselines need, its answers checked before anything is timed.
#pragma once

#include <tavril/tavril.h>

#include <cstdint>
#include <string>
#include <vector>

#include "baseline.h"
#include "workload.h"

namespace tavril::bench {

// The number of queries of each kind: enough that the random ones miss the
// caches as a busy server's would.
inline constexpr size_t kQueryCount = 1 << 16;

class LoadedPolicy {
public:
    // Writes the shape's policy into a scratch directory, opens it, looks up
    // slot 0 of its class and reads the blobs the baselines use. Every query
    // of every kind is then decided by the library and the baseline and
    // compared with the model; a difference ends the process (status 2).
    explicit LoadedPolicy(const Shape &shape);
    ~LoadedPolicy();
    LoadedPolicy(const LoadedPolicy &) = delete;
    LoadedPolicy &operator=(const LoadedPolicy &) = delete;

    const Shape &shape() const { return shape_; }
    const std::string &path() const { return path_; }
    tavril_file_t *handle() const { return handle_; }
    const tavril_permission_t *permission() const { return permission_; }
    const ClassBytes &class_bytes() const { return class_bytes_; }
    const void *class_blob() const { return class_blob_; }
    const TypeMapBytes &type_map() const { return type_map_; }
    const std::vector<Query> &queries(QueryKind kind) const;

private:
    void verify() const;

    Shape shape_;
    ScratchDir dir_;
    std::string path_;
    tavril_file_t *handle_ = nullptr;
    const tavril_permission_t *permission_ = nullptr;
    void *class_blob_ = nullptr;
    void *type_map_blob_ = nullptr;
    ClassBytes class_bytes_;
    TypeMapBytes type_map_;
    std::vector<Query> granted_, refused_, mixed_;
};

// The large policy, built on first use and kept for the process.
const LoadedPolicy &large_policy();

// Ends the process with a message: a benchmark whose answers are wrong must
// not report a time.
[[noreturn]] void die(const std::string &message);

}  // namespace tavril::bench
