// source_why.cpp: answers in the source's terms.
#include "source_why.h"

#include <algorithm>

namespace tavril::policy {

// Explains a decision by walking one class's allows once and sorting them by which of permission,
// sender and object they match. If none grants, those that name both permission and sender are
// ranked by distance, which takes the smallest gap to a range (12 against 3..5 and 20..30 gives 7)
// and UINT64_MAX where there are no ranges.
uint64_t distance(const AllowPlace &allow, uint32_t object) {
    uint64_t best = UINT64_MAX;
    for (const IdRange &r : allow.object_ids) {
        if (object < r.low)
            best = std::min<uint64_t>(best, r.low - object);
        else if (object > r.high)
            best = std::min<uint64_t>(best, object - r.high);
        else
            return 0;
    }
    return best;
}

SourceWhy explain_source(const Places &places, std::string_view class_name, std::string_view perm,
                         uint32_t sender, uint32_t object, bool resolved) {
    SourceWhy why;
    std::vector<size_t> naming;
    for (const size_t k : places.allows_of(class_name)) {
        const AllowPlace &a = places.allows[k];
        const bool names_sender = contains(a.sender_ids, sender);
        if (!a.names_permission(perm)) {
            if (names_sender) why.other_permissions.push_back(k);
            continue;
        }
        if (!names_sender) {
            ++why.for_others;
            continue;
        }
        // Kept even when the object matches, since the naming count includes the granting allows.
        naming.push_back(k);
        if (contains(a.object_ids, object)) why.granting.push_back(k);
    }
    why.naming = naming.size();
    if (!resolved) {
        // The fallback decides, whatever the allows say (a class built for
        // another policy, a permission in no_rule): none of them grants.
        why.kind = SourceWhy::Kind::fallback;
        why.granting.clear();
        return why;
    }
    if (!why.granting.empty()) return why;
    if (naming.empty()) {
        why.kind = SourceWhy::Kind::sender_not_named;
        return why;
    }
    why.kind = SourceWhy::Kind::object_not_covered;
    // Stable, so allows equally far away stay in the order of places.allows; the cut to kNearest
    // must come after the sort.
    std::stable_sort(naming.begin(), naming.end(), [&](size_t a, size_t b) {
        return distance(places.allows[a], object) < distance(places.allows[b], object);
    });
    naming.resize(std::min(naming.size(), kNearest));
    why.nearest = std::move(naming);
    return why;
}

}  // namespace tavril::policy
