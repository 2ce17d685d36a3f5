// workload.h: the policies and queries that the benchmarks share.
//
// A policy shape fixes the number of types, which of them send, and how many
// object-type ranges each rule holds. The same shape gives the library's
// policy file, the peer's policy.conf and the expected answer of every query,
// so every implementation is asked the same questions about the same policy.
#pragma once

#include <tavril/host.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy/model.h"

namespace tavril::bench {

// The policy id the benchmark programs put in force in the simulated host.
inline constexpr uint32_t kPolicyId = 77;

// The two permissions of every benchmark class, in rule-slot order.
inline constexpr const char *kPermissionNames[] = {"send", "recv"};
inline constexpr uint32_t kPermissionCount = 2;

struct Shape {
    std::string class_name;
    uint32_t types = 0;             // type ids 0 .. types-1, named "ty<id>"
    bool sparse_senders = false;    // every 16th type holds no record in the class
    uint32_t object_types = 65536;  // object types 0 .. object_types-1
    uint32_t ranges_per_rule = 8;   // ranges of every rule, spread over the object types
    uint32_t groups = 64;           // senders of one group share their ranges
};

// 65,536 types and a class of 61,440 sender records: the policy of a large
// system, on which the ratios and the peer comparison are measured.
Shape large_shape();

// The large policy as far as libsepol can hold it: its type values are 16
// bits wide and count the attributes too, so 65,024 types (60,960 of them
// senders), which are also the object types.
Shape peer_shape();

// All types send, with ranges_per_rule ranges each: the policies of the size
// sweep.
Shape sweep_shape(uint32_t types, uint32_t ranges_per_rule);

std::string type_name(uint32_t id);
bool is_sender(const Shape &shape, uint32_t type);
uint32_t group_of(const Shape &shape, uint32_t type);

// The ranges that group holds under permission slot, ascending and disjoint.
std::vector<policy::Range> group_ranges(const Shape &shape, uint32_t group, uint32_t slot);

// Whether a sender of sender_type holds slot on otype.
bool grants(const Shape &shape, uint32_t slot, uint32_t sender_type, uint32_t otype);

policy::Policy make_policy(const Shape &shape);

// One message to decide, and its expected outcome (1 granted).
struct Query {
    sender_info sender;
    uint32_t otype;
    uint32_t granted;
};

enum class QueryKind { granted, refused, mixed };

// count queries on slot 0 (a power of two, so that loops wrap with a mask).
// granted and refused pick sender records of the class and object types
// inside or outside their rule; mixed picks any type and any object type.
std::vector<Query> make_queries(const Shape &shape, QueryKind kind, size_t count, uint64_t seed);

// Names of count types drawn at random (each its own string, as a caller
// holds them), and the type ids they name.
struct NameQueries {
    std::vector<std::string> names;
    std::vector<uint32_t> ids;
};
NameQueries make_name_queries(const Shape &shape, size_t count, uint64_t seed);

// A directory of its own under TMPDIR (else /tmp), removed with its files
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes the shape's policy file to path.
void write_policy_file(const Shape &shape, const std::string &path);

}  // namespace tavril::bench
