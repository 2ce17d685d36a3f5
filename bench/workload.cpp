// workload.cpp: benchmark policies, their expected answers, and queries.
#include "workload.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "policy/file_io.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace tavril::bench {

namespace {

constexpr uint32_t kObjectSpace = 65536;  // object types a 16-bit range can hold

// Integer division, so ranges_per_rule must not be zero; a remainder leaves the topmost object
// types in no slice. 65536 over 8 gives slices of 8192.
uint32_t span_of(const Shape &shape) { return shape.object_types / shape.ranges_per_rule; }

}  // namespace

Shape large_shape() {
    Shape s;
    s.class_name = "bench_large";
    s.types = 65536;
    s.sparse_senders = true;
    return s;
}

Shape peer_shape() {
    Shape s = large_shape();
    s.class_name = "bench_peer";
    s.types = 65024;
    // Lowered along with types, so slices shrink to 65024 / 8 = 8128 and no range reaches an
    // object type the policy does not name.
    s.object_types = s.types;
    return s;
}

Shape sweep_shape(uint32_t types, uint32_t ranges_per_rule) {
    Shape s;
    s.class_name = "sweep_" + std::to_string(types) + "_" + std::to_string(ranges_per_rule);
    s.types = types;
    s.ranges_per_rule = ranges_per_rule;
    return s;
}

std::string type_name(uint32_t id) { return "ty" + std::to_string(id); }

bool is_sender(const Shape &shape, uint32_t type) {
    return type < shape.types && (!shape.sparse_senders || type % 16 != 15);
}

// A multiplicative hash, so that neighbouring types land in different groups
// and a run of queries does not walk the same ranges.
uint32_t group_of(const Shape &shape, uint32_t type) {
    // The 32-bit product is meant to wrap. With 64 groups, type 1 gives 40503 % 64 = 55 and type 2
    // gives 15470 % 64 = 46.
    return ((type * 2654435761u) >> 16) % shape.groups;
}

// Range r of a rule lies in the r-th of ranges_per_rule equal slices of the
// object space, at an offset and width that vary with group and slot; so the
// ranges of one rule are ascending and disjoint, as the file requires.
std::vector<policy::Range> group_ranges(const Shape &shape, uint32_t group, uint32_t slot) {
    const uint32_t span = span_of(shape);
    std::vector<policy::Range> ranges;
    ranges.reserve(shape.ranges_per_rule);
    for (uint32_t r = 0; r < shape.ranges_per_rule; ++r) {
        // The offset stays in the lower half of the slice and the width is at most a quarter, so a
        // range ends before the next slice starts. A span below 4 would make the width's modulus
        // zero. With span 8192, group 1, slot 0 and r 1, low is 8192 + 5502 % 4096 = 9598, width
        // is 9 and high is 9606.
        const uint32_t low = r * span + ((group * 37 + slot * 11 + r * 5) * 131) % (span / 2);
        const uint32_t width = 1 + (group * 7 + slot * 3 + r) % (span / 4);
        ranges.push_back({static_cast<uint16_t>(low), static_cast<uint16_t>(low + width - 1)});
    }
    return ranges;
}

bool grants(const Shape &shape, uint32_t slot, uint32_t sender_type, uint32_t otype) {
    if (!is_sender(shape, sender_type)) return false;
    for (const policy::Range &r : group_ranges(shape, group_of(shape, sender_type), slot))
        if (otype >= r.low && otype <= r.high) return true;
    return false;
}

policy::Policy make_policy(const Shape &shape) {
    // The zero test must come first, because span_of divides by ranges_per_rule. The bound on
    // object_types keeps range ends within the 16 bits group_ranges casts them to.
    if (shape.ranges_per_rule == 0 || shape.ranges_per_rule > 256 ||
        shape.object_types > kObjectSpace || span_of(shape) < 4)
        throw std::invalid_argument("1 to 256 ranges per rule, each slice 4 object types wide");
    policy::Policy p;
    p.policy_id = kPolicyId;
    p.types.reserve(shape.types);
    for (uint32_t t = 0; t < shape.types; ++t) p.types.push_back(type_name(t));
    policy::Class cls;
    cls.name = shape.class_name;
    cls.class_id = 1;
    for (uint32_t slot = 0; slot < kPermissionCount; ++slot)
        cls.permissions.push_back({kPermissionNames[slot], slot});
    // Indexed by group, then slot. Ranges depend on the group alone, so they are computed once per
    // group, not once per sender.
    std::vector<std::vector<std::vector<policy::Range>>> rules_of_group(shape.groups);
    for (uint32_t g = 0; g < shape.groups; ++g)
        for (uint32_t slot = 0; slot < kPermissionCount; ++slot)
            rules_of_group[g].push_back(group_ranges(shape, g, slot));
    for (uint32_t t = 0; t < shape.types; ++t)
        if (is_sender(shape, t)) cls.types.push_back({t, rules_of_group[group_of(shape, t)]});
    p.classes.push_back(std::move(cls));
    return p;
}

std::vector<Query> make_queries(const Shape &shape, QueryKind kind, size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    // A plain modulo, unlike the standard distributions, gives the same queries for a seed with
    // every standard library. n must not be zero.
    const auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    const auto any_sender = [&] {
        uint32_t t;
        // Redraws until the type has a record; type 0 always does, so the loop can end.
        do t = below(shape.types);
        while (!is_sender(shape, t));
        return t;
    };
    std::vector<Query> queries;
    queries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t sender = 0;
        uint32_t otype = 0;
        switch (kind) {
            case QueryKind::granted: {
                sender = any_sender();
                const auto ranges = group_ranges(shape, group_of(shape, sender), 0);
                const policy::Range &r = ranges[below(shape.ranges_per_rule)];
                // The + 1 makes high reachable: for 9598 to 9606 the draw is 0 to 8.
                otype = r.low + below(uint32_t{r.high} - r.low + 1);
                break;
            }
            case QueryKind::refused:
                sender = any_sender();
                // Ranges cover at most a quarter of each slice, so few redraws are needed.
                do otype = below(shape.object_types);
                while (grants(shape, 0, sender, otype));
                break;
            case QueryKind::mixed:
                sender = below(shape.types);
                otype = below(shape.object_types);
                break;
        }
        const sender_info info{static_cast<int32_t>(1000 + i % 97), 3, sender};
        // The expected answer comes from grants for every kind, which mixed needs since its sender
        // may have no record.
        queries.push_back({info, otype, grants(shape, 0, sender, otype) ? 1u : 0u});
    }
    return queries;
}

NameQueries make_name_queries(const Shape &shape, size_t count, uint64_t seed) {
    std::mt19937_64 random(seed);
    NameQueries q;
    for (size_t i = 0; i < count; ++i) {
        const auto id = static_cast<uint32_t>(random() % shape.types);
        q.ids.push_back(id);
        q.names.push_back(type_name(id));
    }
    return q;
}

ScratchDir::ScratchDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavril-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern holds the real name only after success.
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void write_policy_file(const Shape &shape, const std::string &path) {
    // A rejected shape throws before the file is touched.
    policy::write_whole(path, policy::write_policy(make_policy(shape)));
}

}  // namespace tavril::bench
