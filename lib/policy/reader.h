// reader.h: policy file bytes back to a model.
//
// The reader takes nothing in the file on trust: every offset, count and
// string is checked against the bytes that are there before it is followed.
// What it cannot make sense of becomes a problem, never a crash, and the
// model is still given whenever the file could be made sense of (a type map
// out of order still names its types). verify.h adds the checks of the rules
// the format sets beyond what reading needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model.h"
#include "writer.h"

namespace tavril::policy {

enum class Severity { error, warning };

// One thing wrong with a file, located by blob, record and byte offset.
struct Problem {
    Severity severity = Severity::error;
    // "file", "header", a blob with a descriptor as "TMAP (blob 0)" (its tag
    // and descriptor index), a class blob reached through the custom index
    // as "CUST (class 2)" (its index entry).
    std::string blob;
    // The record inside the blob, as "type 3" or "permission submit"; empty
    // when the problem is the blob's as a whole.
    std::string record;
    uint64_t offset = 0;  // byte offset in the file
    std::string message;
};

// "OFFSET: error: BLOB, RECORD: MESSAGE" (no trailing newline; the record
// part is left out when empty).
std::string format_problem(const Problem &problem);
bool has_errors(const std::vector<Problem> &problems);

// Where one blob lies in the file.
struct BlobPlace {
    uint32_t tag = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::optional<uint32_t> descriptor;  // index in the descriptor table
    std::optional<uint32_t> entry;       // custom index entry, for class blobs
    std::string label;                   // as Problem::blob names it
    std::string name;                    // the listed class name, for class blobs
    bool inside = false;                 // the extent lies in the file (or is empty)
};

struct FileLayout {
    uint64_t file_size = 0;
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t blob_count = 0;
    bool header_ok = false;  // a handle opens on the file: header and table sound
    // Descriptors in table order, then the class blobs of the custom index
    // in entry order.
    std::vector<BlobPlace> blobs;
};

struct ReadResult {
    std::optional<Policy> policy;
    std::vector<Problem> problems;  // what stood in the reader's way
    FileLayout layout;
};

// Reads a policy file. The model's policy id is the custom index's, else the
// derive blob's; a class whose own policy id differs keeps it. Blobs the
// library would reject at load, or that cannot be read, are left out of the
// model with an error.
ReadResult read_policy(std::span<const uint8_t> bytes);

// The whole file at path. Throws std::runtime_error naming the path and the
// system's reason.
Bytes read_file(const std::string &path);

}  // namespace tavril::policy
