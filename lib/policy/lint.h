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

// Whether an allow is redundant: every request it grants, other allows
// grant too. others names those of them that share a request with it
// (ascending, at most the number asked for); more says that there may be
// others beyond them.
struct Redundancy {
    bool redundant = false;
    std::vector<size_t> others;
    bool more = false;
};

// For each allow, whether other allows together grant every request it
// grants. An allow that grants nothing (no sender, object or permission) is
// never redundant and covers nothing.
//
// Allows are judged from the last to the first, and one found redundant no
// longer counts for those judged after it: of two alike allows the later is
// reported, and removing every allow reported keeps every grant.
//
// Exact, on intervals: the senders fall into segments over which the set of
// allows naming them is the same, and each distinct list of allows granting
// a permission to such a segment is judged once, with counts of the allows
// over its objects' interval bounds (a tree of minimums, so an allow costs
// the log of the bounds).
//
// The work is the object intervals of every allow, once for each list of
// allows it is in; what the lists hold is bounded by the senders the allows
// name. When that work would pass budget (in object intervals), nothing is
// judged and the result is nullopt. Naming the others looks at no more
// members in all than budget either; past it, fewer are named (more is set).
std::optional<std::vector<Redundancy>> redundant_allows(std::span<const AllowGrant> allows,
                                                       uint64_t budget, size_t named);

}  // namespace tavril::policy::lint
