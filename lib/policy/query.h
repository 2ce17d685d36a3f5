// query.h: questions asked of a policy model: why a check is granted or
// refused, who holds a permission, what a sender holds, which types a process
// can become through derived names, the derived-name graph, and what changed
// between two policies. Everything here works on the model alone; the tools
// put the library's own answer beside it where the library has one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"

namespace tavril::policy {

// ---- Names of types

// A type given on a command line: a type name of the map (the lowest id of
// that name), or else a decimal id, which may lie outside the type map.
std::optional<uint32_t> parse_type(const Policy &policy, std::string_view text);

// The name of a type for people: its name in the map, or its decimal id.
std::string type_label(const Policy &policy, uint32_t id);

// ---- Indexes, built once per run and shared by who and can

struct ClassIndex {
    const Class *cls = nullptr;
    std::unordered_map<std::string_view, size_t> permissions;  // first of each name
    // The class's type records in the order the file stores them (ascending
    // sender type), as indexes into cls->types.
    std::vector<size_t> sorted_types;
};

struct PolicyIndex {
    const Policy *policy = nullptr;
    std::unordered_map<std::string_view, ClassIndex> classes;  // first of each name
};

PolicyIndex build_index(const Policy &policy);

// The type record of a sender in a class, as the library's search finds it
// (for a sender listed twice, the first of the model's records), or nullptr.
const ClassType *find_sender(const ClassIndex &cls, uint32_t sender);

// ---- How a permission lookup comes out

// Why a lookup found no resolved permission.
// (Fallback and the steps: model.h, resolve_lookup.)
using Lookup = Resolution<ClassIndex>;

Lookup look_up(const PolicyIndex &index, std::string_view class_name, std::string_view perm,
               uint32_t policy_in_force);

// ---- Explaining one decision

struct CheckQuestion {
    std::string class_name;
    std::string permission;
    uint32_t sender = 0;
    uint32_t object = 0;
    uint32_t policy_in_force = 0;
    bool strict = false;
    std::optional<int> euid;  // unset: the host cannot report the sender's credentials
};

// One range of the rule as the walk met it.
enum class RangeOutcome {
    passed,   // the object lies above it: the walk goes on
    holds,    // the object lies inside: granted
    stopped,  // the object lies below its low bound: the walk stops, refused
};

struct WalkedRange {
    Range range;
    RangeOutcome outcome = RangeOutcome::passed;
};

// Where the decision was made.
enum class Decision {
    range_holds,       // a range of the rule holds the object
    range_stopped,     // the walk stopped at a range above the object
    ranges_exhausted,  // every range lay below the object
    rule_empty,        // the rule has no ranges
    no_record,         // the sender has no type record in the class
    superuser,         // no policy in force: the sender's euid decided
    fallback_refuses,  // a policy in force, and the permission did not resolve
    strict_failed,     // a strict lookup returned no permission at all
};

struct Explanation {
    bool granted = false;
    Decision decision = Decision::fallback_refuses;
    Lookup lookup;
    int lookup_error = 0;  // the errno a strict lookup reports (ENOTSUP, ENOSYS), else 0
    const ClassType *record = nullptr;
    size_t record_position = 0;  // of the record among the class's sorted records
    size_t record_count = 0;
    std::vector<WalkedRange> walked;  // in stored order, up to where the walk stopped
};

Explanation explain(const PolicyIndex &index, const CheckQuestion &question);

// ---- Who holds a permission, and what a sender holds

struct WhoAnswer {
    Lookup lookup;
    std::vector<uint32_t> senders;  // ascending
};

WhoAnswer who(const PolicyIndex &index, std::string_view class_name, std::string_view perm,
              uint32_t object, uint32_t policy_in_force);

// Senders as the source wrote them: a group stands for its members when
// every member is among the senders and no larger shown group covers it.
struct FoldedSenders {
    std::vector<std::string> groups;  // by name
    std::vector<uint32_t> types;      // the senders no shown group covers, ascending
};

FoldedSenders fold_groups(const std::map<std::string, std::vector<uint32_t>> &groups,
                          const std::vector<uint32_t> &senders);

struct Holding {
    const Class *cls = nullptr;
    const Permission *permission = nullptr;
    std::vector<Range> objects;  // never empty
};

// Everything a sender holds under the policy in force, class by class in file
// order, permission by permission in the class's order (each name once).
// class_name: only that class.
std::vector<Holding> can(const PolicyIndex &index, uint32_t sender, uint32_t policy_in_force,
                         std::optional<std::string_view> class_name = std::nullopt);

// ---- Where derived names lead

struct DerivedEdge {
    uint32_t from = 0;
    std::string_view name;
    uint32_t to = 0;
};

// The edges a process can take: for each source type, each derived name once
// (the first mapping of a name counts, as in the library), targets that are
// no type left out. through: only those names (empty: every name).
std::vector<DerivedEdge> derived_edges(const Policy &policy,
                                       const std::vector<std::string> &through = {});

struct Reached {
    uint32_t type = 0;
    size_t depth = 0;
    // The step that reached it first on a shortest chain: index into the
    // reach result of the type it came from, and the name taken.
    std::optional<size_t> parent;
    std::string_view name;
};

// Every type a process starting as from can end up in, breadth first (so in
// order of chain length), from itself at depth 0. Linear in the graph.
std::vector<Reached> reach(const Policy &policy, uint32_t from,
                           const std::vector<std::string> &through = {});

// The steps from the start to reached[i].
std::vector<DerivedEdge> chain_to(const std::vector<Reached> &reached, size_t i);

// The derived-name graph in Graphviz DOT. from: only what it reaches.
std::string derived_graph_dot(const Policy &policy, std::optional<uint32_t> from = std::nullopt);

// ---- What changed between two policies

struct TypeChange {
    enum Kind { added, removed, renamed, renumbered } kind;
    std::string name;      // the name (renamed: the new one)
    std::string old_name;  // renamed: the old one
    uint32_t id = 0;       // added/removed/renamed: the id; renumbered: the new id
    uint32_t old_id = 0;   // renumbered: the old id
};

struct DerivedChange {
    uint32_t source = 0;
    std::string name;
    std::optional<uint32_t> before;  // unset: not there
    std::optional<uint32_t> after;
};

struct ClassChange {
    enum Kind { added, removed, changed } kind;
    std::string name;
    std::vector<std::string> notes;  // changed: class id, policy id, permissions
};

// Sender and object ranges of one difference: every sender in senders holds
// the permission on every object in objects in one policy and not the other.
struct GrantChange {
    std::string class_name;
    std::string permission;
    bool added = false;                     // granted in B and not in A (else the other way round)
    std::pair<uint32_t, uint32_t> senders;  // inclusive
    std::vector<Range> objects;
};

struct PolicyDiff {
    std::optional<std::pair<uint32_t, uint32_t>> policy_id;  // set when it changed
    std::vector<TypeChange> types;
    std::vector<DerivedChange> derived;
    std::vector<ClassChange> classes;
    std::vector<GrantChange> grants;
    bool same() const {
        return !policy_id && types.empty() && derived.empty() && classes.empty() && grants.empty();
    }
};

// Compared as the library answers: type ids and names, derived names by
// source type id, classes by name, every permission under each policy's own
// policy id.
PolicyDiff diff(const Policy &a, const Policy &b);

}  // namespace tavril::policy
