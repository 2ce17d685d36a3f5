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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "format.h"
#include "model.h"
#include "text.h"

namespace tavril::policy {

// What the reader and verify find wrong with a file is a Diagnostic whose
// place is a BinaryPlace (blob, record and byte offset; diagnostics.h).

// A problem of the file at place, of the kind id (one of kDiagnosticKinds).
Diagnostic file_problem(std::string_view id, Severity severity, BinaryPlace place,
                        std::string message);

// "OFFSET: error: BLOB, RECORD: MESSAGE" (no trailing newline; the record
// part is left out when empty): the renderer's form, without a path.
std::string format_problem(const Diagnostic &problem);

// Where one blob lies in the file.
struct BlobPlace {
    uint32_t tag = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::optional<uint32_t> descriptor;  // index in the descriptor table
    std::optional<uint32_t> entry;       // custom index entry, for class blobs
    std::string label;                   // as BinaryPlace::blob names it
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

// ---- The file as decoded, record by record, with where each record lies.
// verify.h judges these; read_policy turns them into the model. Offsets
// named *_at are absolute file offsets.

// A name as stored: where its record and its first byte lie, its bytes up to
// the NUL, and whether it ends inside the blob's string table as the header
// gives it (the library only asks that it end inside the blob). text views
// the bytes given to decode_file: records that share a stored name share its
// bytes, so decoding copies no name; the caller keeps the bytes alive while
// it uses the decoded file.
struct StoredName {
    uint64_t record_at = 0;
    uint64_t at = 0;
    uint32_t table_offset = 0;  // from the start of the string table
    std::string_view text;
    bool in_table = false;
};

// What every decoded blob shares: which blob, and its string table.
struct DecodedBlob {
    size_t place = 0;  // index into FileLayout::blobs
    uint32_t blob_type = 0;
    uint32_t string_offset = 0;
    uint32_t string_size = 0;
    bool table_inside = false;  // the string table lies inside the blob
};

struct DecodedTypeMap : DecodedBlob {
    uint32_t type_count = 0;
    std::vector<StoredName> names;  // by type id
    uint64_t sorted_at = 0;
    std::vector<uint32_t> sorted;
};

struct DecodedDerive : DecodedBlob {
    struct Record {
        uint64_t at = 0;
        uint32_t type_id = 0, first = 0, count = 0;
    };
    struct Mapping {
        StoredName name;
        uint32_t type_id = 0;
    };
    uint32_t policy_id = 0;
    uint32_t mapping_count = 0;
    uint64_t mappings_at = 0;
    std::vector<Record> records;
    // The mappings that lie inside the blob, from index 0 on: those of the
    // array (mapping_count) and those the records reach beyond it.
    std::vector<Mapping> mappings;
};

struct DecodedIndex : DecodedBlob {
    struct Entry {
        StoredName name;
        uint32_t blob_offset = 0, blob_size = 0;
        size_t place = 0;  // the class blob's FileLayout::blobs index
    };
    uint32_t policy_id = 0;
    std::vector<Entry> entries;
};

struct DecodedClass : DecodedBlob {
    struct Permission {
        StoredName name;
        uint32_t slot = 0;
    };
    struct Rule {
        uint64_t at = 0;
        uint16_t offset = 0, count = 0;
    };
    struct TypeRecord {
        uint64_t at = 0;
        uint32_t type_id = 0, range_offset = 0;
        std::vector<Rule> rules;  // one per rule slot
    };
    struct StoredRange {
        uint64_t at = 0;
        uint16_t low = 0, high = 0;
    };
    uint32_t entry = 0;  // the custom index entry that lists it
    std::string listed_name;
    uint32_t policy_id = 0, class_id = 0;
    uint32_t permission_count = 0, type_count = 0, range_count = 0;
    std::optional<StoredName> own_name;  // the string at offset 0 of the table
    std::vector<Permission> permissions;
    bool types_inside = false;  // every type record lies inside the blob
    std::vector<TypeRecord> types;
    uint64_t ranges_at = 0;
    std::vector<StoredRange> ranges;  // those inside the blob, from index 0 on
    bool loads = false;               // passes the library's load check
};

// The toolchain's group blob (kGroupsTag, format.h): group names and their
// member types.
struct DecodedGroups : DecodedBlob {
    struct Group {
        StoredName name;
        uint64_t members_at = 0;
        std::vector<uint32_t> members;
    };
    std::vector<Group> groups;
};

// The toolchain's assertions blob (kAssertionsTag, writer.h). Each set is
// as stored; first gives where its run starts in the interval array.
struct DecodedAssertions : DecodedBlob {
    struct Set {
        uint32_t first = 0;
        TypeSet intervals;
    };
    struct Never {
        uint64_t at = 0;
        StoredName class_name, reason;
        std::vector<StoredName> permissions;
        Set senders, except_senders, objects, except_objects;
    };
    struct Reach {
        uint64_t at = 0;
        StoredName reason;
        Set from, to;
        std::vector<StoredName> through;
    };
    uint64_t intervals_at = 0;
    std::vector<Never> never;
    std::vector<Reach> reach;
};

struct DecodedFile {
    FileLayout layout;
    std::vector<Diagnostic> problems;
    // The first blob of each tag, when it loads as the library loads it.
    std::optional<DecodedTypeMap> type_map;
    std::optional<DecodedDerive> derive;
    std::optional<DecodedIndex> index;
    std::optional<DecodedGroups> groups;
    std::optional<DecodedAssertions> assertions;
    // Every class blob the index lists and that could be decoded, in entry
    // order; DecodedClass::loads tells which the library would load.
    std::vector<DecodedClass> classes;
};

// Decodes the file. Its problems are exactly the blobs the library cannot
// read or rejects at load, and what keeps the reader from going on: a blob
// whose records would spell out more names and members than the model
// budget (format.h: model_budget of the file's size) is refused with a
// problem and left out. The result views bytes (StoredName::text).
DecodedFile decode_file(std::span<const uint8_t> bytes);

// The same decoding, problems and budget, but each class blob is handed to
// take as soon as it is decoded, with the file decoded so far (its layout,
// problems, type map and derive blob; not yet the index, groups or
// assertions), instead of being kept in classes: a caller that judges each
// class and lets it go holds one class blob's records at a time.
using ClassSink = std::function<void(const DecodedFile &so_far, DecodedClass &&decoded)>;
DecodedFile decode_file(std::span<const uint8_t> bytes, const ClassSink &take);

// The model of a decoded file, as read_policy gives it.
Policy policy_of(const DecodedFile &decoded);

// The model's class of a decoded class blob that loads, as policy_of gives
// it in a file whose policy id is policy_id.
Class model_class(const DecodedClass &decoded, uint32_t policy_id);

// Whether one blob on its own passes the library's load check for its tag:
// TAVRIL_BLOB_TMAP, TAVRIL_BLOB_DRVT, TAVRIL_BLOB_CIDX, or TAVRIL_BLOB_CUST
// for a class blob listed under listed_name (false for any other tag).
bool blob_loads(uint32_t tag, std::span<const uint8_t> blob, std::string_view listed_name = {});

// The four letters of a tag, or its hex value when they are not printable.
std::string tag_name(uint32_t tag);
// valid_utf8 and quote_name (a name between double quotes, escaped): text.h.

struct ReadResult {
    std::optional<Policy> policy;
    std::vector<Diagnostic> problems;  // what stood in the reader's way
    FileLayout layout;
};

// Reads a policy file. The model's policy id is the custom index's, else the
// derive blob's; a class whose own policy id differs keeps it. Blobs the
// library would reject at load, or that cannot be read, are left out of the
// model with an error.
ReadResult read_policy(std::span<const uint8_t> bytes);

}  // namespace tavril::policy
