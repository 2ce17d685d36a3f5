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

#include "check.h"
#include "reader.h"

namespace tavril::policy {

std::vector<Diagnostic> verify_policy(std::span<const uint8_t> bytes);

// A class blob as verify_file decoded it.
struct VerifiedClass {
    size_t place = 0;  // index into FileLayout::blobs
    uint32_t entry = 0;  // the custom index entry that lists it
    uint32_t blob_type = 0;
    bool loads = false;  // passes the library's load check
};

// What verify_policy finds, with what the file was read as. The class blobs
// are decoded, judged and let go one at a time, so that a file of many
// classes costs about one class blob's records beyond its own bytes; a
// caller that shows the classes reads them again in place (ClassView,
// class_view.h).
struct VerifiedFile {
    DecodedFile decoded;  // without its classes (classes stays empty)
    std::vector<VerifiedClass> classes;  // each class blob decoded, in entry order
    // read_policy's model, but that the classes hold no sender records;
    // the file's problems are decoded.problems, as read_policy gives them.
    Policy model;
    std::vector<Diagnostic> problems;  // verify_policy's
};
VerifiedFile verify_file(std::span<const uint8_t> bytes);

// The assertions blob's rules (sets ascending, names of the file's classes
// and permissions) and the file's own grants checked against its assertions:
// a broken assertion is an error. Part of verify_policy. model is the
// file's (its classes' names and permissions, its types, derived names and
// assertions; sender records are not needed), grants model_grants of its
// classes with their sender records.
std::vector<Diagnostic> verify_assertions(const DecodedFile &decoded, const Policy &model,
                                          const std::vector<ClassGrants> &grants);

}  // namespace tavril::policy
