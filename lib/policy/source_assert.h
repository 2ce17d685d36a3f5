// source_assert.h: the assertions of a source checked against its allows,
// and what a broken one says: an error at the assertion's header with the
// reason, and notes at the allows that break it (through which group) with
// a few example requests and how many in all, or at each derived name of
// the shortest chain.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "allow_record.h"
#include "assertion.h"
#include "diagnostics.h"
#include "model.h"

namespace tavril::policy {

// The assertions of a source in source order, each with its header's place.
struct SourceAssertions {
    Assertions rules;
    std::vector<SourcePlace> never_at;  // by rule
    std::vector<SourcePlace> reach_at;  // by rule
};

// The place of the derived name `name` of type `from`, when the source gave it.
using DerivedPlace =
    std::function<std::optional<SourcePlace>(uint32_t from, std::string_view name)>;

// Every broken assertion as an error ("broken-assertion") with its notes, in
// rule order: never rules first. allows: every allow that resolved.
std::vector<Diagnostic> check_source(const Policy &policy, const SourceAssertions &assertions,
                                         const std::vector<AllowRecord> &allows,
                                         const DerivedPlace &derived_place);

// The most allows a broken never rule names in its notes; past it, one
// more note says how many others break it.
inline constexpr size_t kAllowNotes = 8;

}  // namespace tavril::policy
