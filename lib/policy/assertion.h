// assertion.h: what a policy says it must never allow, as the tools hold it.
//
// Two kinds. A never rule names senders, permissions of one class and
// objects: no sender among them may hold any of the permissions on any of
// the objects, exemptions aside. A never-reach rule names start and end
// types: no chain of derived names (only the given ones, when names are
// given) leads from a start type to an end type. The library never sees
// them; the compiler checks them and keeps them in a toolchain blob so that
// verify can check the file's own grants against them again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavril::policy {

// An inclusive interval of type ids.
struct TypeInterval {
    uint32_t low = 0;
    uint32_t high = 0;
    bool operator==(const TypeInterval &) const = default;
};

// A set of type ids as disjoint ascending intervals, apart (never adjacent).
using TypeSet = std::vector<TypeInterval>;

// The set covering exactly the given intervals (inverted ones hold nothing).
TypeSet normalise_set(TypeSet set);
// Whether set is disjoint, ascending and apart, as normalise_set leaves it.
bool canonical_set(const TypeSet &set);
TypeSet intersect_sets(const TypeSet &a, const TypeSet &b);
TypeSet subtract_sets(const TypeSet &a, const TypeSet &b);
bool sets_meet(const TypeSet &a, const TypeSet &b);
bool set_holds(const TypeSet &set, uint32_t id);
uint64_t set_size(const TypeSet &set);

struct NeverAllow {
    std::string class_name;
    std::vector<std::string> permissions;
    TypeSet senders;
    TypeSet except_senders;
    TypeSet objects;
    TypeSet except_objects;
    std::string reason;  // empty: none given
    bool operator==(const NeverAllow &) const = default;
};

struct NeverReach {
    TypeSet from;
    TypeSet to;
    std::vector<std::string> through;  // empty: every derived name
    std::string reason;
    bool operator==(const NeverReach &) const = default;
};

struct Assertions {
    std::vector<NeverAllow> never;
    std::vector<NeverReach> never_reach;
    bool empty() const { return never.empty() && never_reach.empty(); }
    bool operator==(const Assertions &) const = default;
};

// The same rules with their sets normalised and their names sorted, each
// once, never rules ordered by class (stably): what the compiler lays out.
Assertions canonical_assertions(const Assertions &assertions);

}  // namespace tavril::policy
