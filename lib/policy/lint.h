// lint.h: the questions lint asks of a class's allows, on interval sets.
//
// An allow grants the requests (sender, permission, object) of its senders ×
// permissions × objects. Senders and objects are interval sets of type ids,
// so these questions are answered on intervals, never by expanding pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavril::policy::lint {

// Inclusive interval of type ids.
struct Span {
    uint32_t low = 0;
    uint32_t high = 0;
};

// What one allow of a class grants. senders and objects are disjoint and
// ascending; permissions are indices into the class's permissions.
struct AllowGrant {
    std::vector<uint32_t> permissions;
    std::vector<Span> senders;
    std::vector<Span> objects;
};

// For each allow, the other allows that together grant every request it
// grants (those of them that share a request with it, ascending), or an
// empty list when some request of it no other allow grants. An allow that
// grants nothing (no sender, object or permission) is never redundant and
// covers nothing.
//
// Allows are judged from the last to the first, and one found redundant no
// longer counts for those judged after it: of two alike allows the later is
// reported, and removing every allow reported keeps every grant.
//
// Exact, on intervals: the senders fall into segments over which the set of
// allows naming them is the same, and each distinct set is judged once per
// permission with coverage counts over its objects' interval bounds.
//
// The work is the object intervals of every allow, once for each distinct
// set of allows it is in and each permission of it; what the sets hold is
// bounded by the senders the allows name. When that work would pass budget
// (in object intervals), nothing is judged and the result is nullopt.
std::optional<std::vector<std::vector<size_t>>> redundant_allows(
    std::span<const AllowGrant> allows, uint64_t budget);

}  // namespace tavril::policy::lint
