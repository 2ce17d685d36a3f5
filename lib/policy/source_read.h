// source_read.h: one policy source file (TOML) to positioned declarations.
//
// Reading checks what one file can tell on its own: its TOML, its keys, the
// kinds of its values where the key alone decides them, NULs in names. It
// keeps every name and value with its place and no pointer into the TOML
// tree, which is gone when read_source returns. Reading a file depends on no
// other file, so files may be read in any order or at once (each with its
// own diagnostics vector). Resolving (source_resolve.h) makes the model of
// the declarations of all files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "source.h"

namespace tavril::policy {

// A value as written: TOML's strings, integers, arrays and tables; anything
// else (floats, booleans, dates) is `other`, which no place accepts. Arrays
// and tables nested deeper than any place reads (four levels) keep their
// kind and place without their items.
struct Value {
    enum class Kind : uint8_t { string, integer, array, table, other };
    Kind kind = Kind::other;
    SourcePlace at;       // where the value begins
    int64_t integer = 0;  // integer
    std::string text;     // string
    // Array elements, or a table's values in key order with their keys;
    // apart, since most values are names and a policy has millions of them.
    struct Children {
        std::vector<Value> items;
        std::vector<std::string> keys;  // a table's, one per item
    };
    std::unique_ptr<Children> children;

    bool is_string() const { return kind == Kind::string; }
    std::span<const Value> items() const;
    // How lists are written: an array's elements, or the value alone.
    std::span<const Value> as_list() const;
    // A table's value for key, or nullptr.
    const Value *get(std::string_view key) const;
};

// A name written as a key, with its place.
struct Name {
    std::string text;
    SourcePlace at;
};

// A key and its value.
struct Field {
    Name key;
    Value value;
};

struct TypeList {
    SourcePlace at;  // the `types` key
    uint64_t first_id = 0;
    bool first_given = false;  // first_type_id is written, not the default 0
    std::vector<Value> names;
    // first_type_id is written but no id: the names are known, their ids
    // are not (resolving places none of them, and reports nothing more of
    // them than the one error reading gave).
    bool ids_unknown = false;
};

struct GroupDecl {
    Name key;
    Value members;
};

struct DeriveDecl {
    Name source;
    bool by_id = false;  // from [derive_id]
    std::vector<Field> names;
};

// One allow: its own place (its [[class.X.allow]] header or inline table),
// and the three keys it needs, absent when not written.
struct AllowDecl {
    SourcePlace at;
    std::optional<Value> senders, permissions, objects;
};

// An assertion ([[class.X.never]] or [[never_reach]]): its header's place
// and its keys as written (only the keys of its kind; reading reports others).
struct AssertionDecl {
    SourcePlace at;
    std::vector<Field> fields;
    const Value *get(std::string_view key) const;
};

// A class as one file declares it (several files may each declare parts).
struct ClassDecl {
    Name key;  // the class's key in this file
    // The class's own fields; each keeps the place of its key.
    std::optional<Field> id, policy_id, permissions, no_rule;
    std::vector<AllowDecl> allows;
    std::vector<AssertionDecl> nevers;  // [[class.NAME.never]]
};

// An instance of a template: [[use.NAME]] at the top level or in a
// template. Its arguments keep their places; expansion (source_expand.h)
// checks them against the template's parameters.
struct UseDecl {
    Name template_name;  // NAME, where it is written
    SourcePlace at;      // the instance's table
    std::vector<Field> args;
};

struct TemplateDecl;

struct Declarations {
    uint32_t file = kNoFile;
    bool parsed = false;  // the file is TOML; else nothing below is read
    std::optional<Field> policy_id;
    std::vector<TypeList> type_lists;
    std::vector<GroupDecl> groups;
    std::vector<DeriveDecl> derives;
    std::vector<ClassDecl> classes;  // in the file's key order
    std::vector<AssertionDecl> never_reach;  // [[never_reach]]
    // Templates ([template.NAME]) and instances ([[use.NAME]]), in the
    // file's key order; expansion turns the instances into declarations
    // above and empties both.
    std::vector<TemplateDecl> templates;
    std::vector<UseDecl> uses;
    // The file's first_type_id when it lists no types of its own (its
    // instances' types start there).
    std::optional<uint64_t> first_type_id;
    bool first_type_id_unknown = false;  // written, but not an id (reported)
};

// [template.NAME]: parameters and a body in the language of a file (types,
// groups, derive, class, use), whose strings name parameters as {param}.
struct TemplateDecl {
    Name key;
    std::optional<Field> params, list_params;  // arrays of parameter names
    Declarations body;
};

// How a file's TOML was parsed: by the scanner, whole by toml++, or in pieces whose trees were merged
// (source_pieces.h); and, when pieces were tried and the file then parsed
// whole, why. read_source says it where asked (tests, the fuzz target).
enum class ReadWay : uint8_t {
    scanned,          // by the reader's own scanner (source_scan.h)
    whole,            // below the size for pieces, or one piece only
    pieces,           // in pieces, merged
    outline_inexact,  // a statement or key the outline cannot read for sure
    table_twice,      // a [table] header path written in two pieces
    piece_error,      // a piece is not TOML on its own
    merge_refused,    // two pieces give one key in ways the merge does not take
};

// Reads file (an id in sources) and appends what is wrong with it on its own
// to diagnostics. Only the lines of that file are touched in sources.
Declarations read_source(const SourceSet &sources, uint32_t file,
                         std::vector<Diagnostic> &diagnostics, const ReadOptions &options = {},
                         ReadWay *way = nullptr);

}  // namespace tavril::policy
