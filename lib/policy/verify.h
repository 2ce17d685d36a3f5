// verify.h: every invariant of every blob of a policy file.
//
// Errors are what the library relies on (bounds, strings ending inside
// their table, ids and slots in range, ranges inside the range array) and
// what the format requires so that no lookup silently misses or shadows
// (sorted arrays, each type once, unique names, a custom index whose names
// match their class blobs, a class blob listed once). Warnings are what no
// lookup notices: unused strings and records, padding, names that are not
// UTF-8 (the source language cannot hold them), ids the type map lacks.
//
// A file with no error loads in the library without a rejection path; a
// blob the library rejects at load has an error (verify_fuzz holds them to
// it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "reader.h"

namespace tavril::policy {

std::vector<Diagnostic> verify_policy(std::span<const uint8_t> bytes);

// The assertions blob's rules (sets ascending, names of the file's classes
// and permissions) and the file's own grants checked against its assertions:
// a broken assertion is an error. Part of verify_policy.
std::vector<Diagnostic> verify_assertions(const DecodedFile &decoded);

}  // namespace tavril::policy
