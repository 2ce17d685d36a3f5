// shared_runs.h: crafted policy blobs whose records share one stored name or
// one run of group members, the shape that makes a reader's model many times
// larger than the file; and their twins that share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "policy/format.h"

namespace tavril::test {

inline constexpr uint32_t kRecords = 20000;
inline constexpr size_t kLongName = 10 * 1024;

// Names that ascend as their numbers do, so that a sorted array 0, 1, ...
// is in order: "t00000", "t00001", ...
std::vector<std::string> numbered(uint32_t count, char letter = 't');

// A type map of count types whose names are names[name_of(i)].
policy::Bytes type_map(uint32_t count, const std::vector<std::string> &names,
                       const std::function<size_t(uint32_t)> &name_of);

// A derive blob: source type t maps one name, mapping t, to type t; mapping
// t names names[name_of(t)].
policy::Bytes derive_blob(uint32_t count, const std::vector<std::string> &names,
                          const std::function<size_t(uint32_t)> &name_of);

// A groups blob of count groups "g00000", ..., each with run members of the
// member array, the run starting at first_of(i); the array holds member_total
// ids.
policy::Bytes groups_blob(uint32_t count, uint32_t run, uint32_t member_total,
                          const std::function<uint32_t(uint32_t)> &first_of);

// A policy file of the one blob.
policy::Bytes file_of(uint32_t tag, policy::Bytes blob);

}  // namespace tavril::test
