// allow_record.h: an allow of the source as the tools that look at allows
// one by one need it (the assertion messages, coverage): its class,
// permissions and resolved senders and objects, its place, and the items
// as written, so that a message can say through which group it reaches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assertion.h"
#include "diagnostics.h"
#include "places.h"

namespace tavril::policy {

struct AllowRecord {
    std::string class_name;
    std::vector<std::string> permissions;
    TypeSet senders;
    TypeSet objects;
    std::optional<SourcePlace> where;  // unset: a rule of a policy file, not an allow
    // The items of senders and objects as written: a name (type or group),
    // "LOW..HIGH" with names or ids, or a decimal id.
    std::vector<std::string> sender_items, object_items;
};

// The allow of the source's side table (places.h) as a record.
AllowRecord record_of(const AllowPlace &allow);

}  // namespace tavril::policy
