// source_text.h: the source's allows as the query commands print them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "policy/model.h"
#include "input.h"
#include "policy/places.h"

namespace tavril::tool {

// "base.toml:10:1" (the path as given, escaped for a terminal).
std::string place_text(const policy::Places &places, const policy::SourcePlace &at);

// "base.toml:10:1: allow of print: senders all_staff, permissions enqueue,
// objects q0..q1" (items as written).
std::string allow_text(const policy::Places &places, const policy::AllowPlace &allow);

// {"file": "base.toml", "line": 10, "column": 1}
nlohmann::json place_json(const policy::Places &places, const policy::SourcePlace &at);

// The allows' places as a JSON array; null without places.
nlohmann::json rules_json(const std::optional<policy::Places> &places,
                          const std::vector<size_t> &allows);

// Why the allows cannot be named (no source map, or one that cannot be
// read), and what to do.
std::string no_places_hint(const LoadedPolicy &in);

// The allows of places that grant (class, perm) to sender on object, in
// their order; empty without places.
std::vector<size_t> granting_allows(const std::optional<policy::Places> &places,
                                    const std::string &class_name, const std::string &perm,
                                    uint32_t sender, uint32_t object);

}  // namespace tavril::tool
