// places.h: where the names and rules of a model were written.
//
// The model (model.h) says what the library must answer; this side table
// says which lines of the source made it so. It lives beside the model, keyed
// by what each entry names (a type id, a group, a class, a permission, a
// derived name, an allow of a class), so that the same table comes from a
// compile and from a compiled file's source-map blob without the
// model knowing of it. Places here carry their file as an index into files,
// the paths as they were given on the command line.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics.h"

namespace tavril::policy {

// An inclusive interval of type ids.
struct IdRange {
    uint32_t low = 0;
    uint32_t high = 0;
};

// Whether id lies in ranges (disjoint and ascending).
bool contains(const std::vector<IdRange> &ranges, uint32_t id);

// A sender or object item of an allow as written: a type, a group, a range or
// a type id, what it resolved to, and the group it came through.
struct AllowItem {
    enum class Kind : uint8_t { type, group, range, id };
    Kind kind = Kind::type;
    std::string_view text;  // as written (Places::storage); a range table as "from..to"
    SourcePlace at;
    std::vector<IdRange> ids;  // disjoint, ascending
};

// A permission name as an allow writes it.
struct AllowPermission {
    std::string_view name;  // in Places::storage
    SourcePlace at;
};

// One allow: its place (its [[class.X.allow]] header or inline table) and
// what it grants in source terms.
struct AllowPlace {
    SourcePlace at;
    // Where templates instantiated it, outermost last; empty for an allow
    // written as it stands.
    std::vector<SourcePlace> instances;
    std::string_view class_name;  // in Places::storage
    std::vector<AllowPermission> permissions;  // those that resolved
    std::vector<AllowItem> senders, objects;
    std::vector<IdRange> sender_ids, object_ids;  // the items united

    bool names_permission(std::string_view perm) const;
    bool grants(std::string_view perm, uint32_t sender, uint32_t object) const {
        return names_permission(perm) && contains(sender_ids, sender) &&
               contains(object_ids, object);
    }
    // The sender item (type, group, range or id) that holds sender, or nullptr.
    const AllowItem *sender_item(uint32_t sender) const;
};

struct Places {
    Places() = default;
    // The names are views into storage, which moves with the table but
    // would not be copied with it.
    Places(const Places &) = delete;
    Places &operator=(const Places &) = delete;
    Places(Places &&) = default;
    Places &operator=(Places &&) = default;

    // The texts the allows' views point into: names from a compile, or a
    // source-map blob's whole string table (one entry), so that a name
    // used a million times is kept once.
    std::deque<std::string> storage;
    std::string_view keep(std::string text) { return storage.emplace_back(std::move(text)); }
    // Texts kept apart and then taken whole (by the compiler's classes
    // resolved at once): a deque moved keeps its texts where they are, so
    // the views into them stay valid.
    std::list<std::deque<std::string>> more_storage;

    // The paths of the files, as given: the places' file ids.
    std::vector<std::string> files;
    // Every allow of every class, in source order (sort_allows: path, then
    // line, then column).
    std::vector<AllowPlace> allows;
    // Declarations by what they name.
    std::map<uint32_t, SourcePlace> types;  // by type id
    std::map<std::string, SourcePlace, std::less<>> groups;
    std::map<std::string, SourcePlace, std::less<>> classes;
    std::map<std::pair<std::string, std::string>, SourcePlace, std::less<>>
        permissions;  // (class, permission)
    std::map<std::pair<uint32_t, std::string>, SourcePlace, std::less<>>
        derived;  // (source type id, name)

    bool empty() const { return files.empty() && allows.empty(); }
    // The path of a place's file ("<no source>" when there is none).
    std::string_view path(const SourcePlace &at) const;
    // Indexes into allows of the allows of class_name, in source order.
    std::vector<size_t> allows_of(std::string_view class_name) const;
    // Indexes of the allows that grant (class, perm) to sender on object, in
    // the order of allows.
    std::vector<size_t> granting(std::string_view class_name, std::string_view perm,
                                 uint32_t sender, uint32_t object) const;
};

// Source order of places: file, line, column.
bool source_before(const SourcePlace &a, const SourcePlace &b);

// Sorts allows into source order: by path (byte order, so that the order
// in which modules were given does not matter), then line, then column.
void sort_allows(Places &places);
// Each allow's index in source order (path, then line, then column, then
// as stored): the order sort_allows leaves.
std::vector<size_t> allows_in_source_order(const Places &places);

// Renumbers the files in path order (every place follows), then sorts the
// allows: the table of modules given in any order is then the same.
void sort_files(Places &places);

}  // namespace tavril::policy
