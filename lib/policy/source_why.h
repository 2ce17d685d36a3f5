// source_why.h: answers in the source's terms, from the places (places.h).
//
// Which allows grant a request, and when none does, what is missing as the
// author wrote it: no allow of that class and permission names the sender
// (directly or through a group), or the allows that name it do not cover
// the object (the nearest of them listed). The library's decision (and
// the fallback when the lookup does not resolve) is the caller's: this says
// why in the allows' terms.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "places.h"

namespace tavril::policy {

struct SourceWhy {
    enum class Kind {
        granted,           // granting holds the allows
        fallback,          // the lookup did not resolve to a rule: no allow has a say
        sender_not_named,  // no allow of the class and permission names the sender
        object_not_covered,  // some name it; none covers the object (nearest)
    };
    Kind kind = Kind::granted;
    std::vector<size_t> granting;  // indexes into Places::allows, in their order
    // For object_not_covered: the allows that name the sender, nearest to
    // the object first (ties in the allows' order), at most kNearest.
    std::vector<size_t> nearest;
    size_t naming = 0;  // how many allows of the class and permission name the sender
    // For sender_not_named: allows of the class that name the sender for
    // other permissions, and how many allows of the class and permission
    // there are (for other senders).
    std::vector<size_t> other_permissions;
    size_t for_others = 0;
};

inline constexpr size_t kNearest = 3;

// resolved: the lookup of (class, perm) resolved to a rule under the policy
// in force (else the fallback decided).
SourceWhy explain_source(const Places &places, std::string_view class_name, std::string_view perm,
                         uint32_t sender, uint32_t object, bool resolved);

// How far object lies from the allow's objects (0: inside).
uint64_t distance(const AllowPlace &allow, uint32_t object);

}  // namespace tavril::policy
