// model.h: a policy as the tools and tests think of it, before it is laid out
// as a policy file, and the answers that the library must give for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assertion.h"

namespace tavril::policy {

inline constexpr uint32_t kNoType = 0xFFFFFFFFu;
inline constexpr uint32_t kNoSlot = 0x7FFFFFFFu;  // permission name without a rule slot

// A derived name of a source type: what a process of that type reaches under it.
struct DerivedName {
    std::string name;
    uint32_t type_id = kNoType;
};

// An inclusive range of object type ids.
struct Range {
    uint16_t low = 0;
    uint16_t high = 0;
    bool operator==(const Range &) const = default;
};

// The ranges of each rule slot of a record, one entry per slot: the form
// in which rules are built and edited.
using RuleSlots = std::vector<std::vector<Range>>;

// The ranges of one rule slot, as stored.
using Rule = std::span<const Range>;

// A record's rule slots, stored in one block of ranges with where each
// slot's ends, which records holding the same rules share: a class of
// groups over groups gives hundreds of thousands of records with a few
// thousand distinct sets of rules, and a slot costs four bytes, not a
// vector. A copy shares the storage; edit() gives this record its own
// before changing it, so a change never reaches another record.
class Rules {
public:
    Rules() = default;
    Rules(const RuleSlots &slots);  // NOLINT: a record's rules given whole
    Rules(std::initializer_list<std::vector<Range>> slots) : Rules(RuleSlots(slots)) {}
    // The rules stored as they are: ends[k] is where slot k's ranges end in
    // ranges (ascending, the last at ranges.size()).
    Rules(std::span<const uint32_t> ends, std::span<const Range> ranges);
    // A copy shares the storage and counts itself; the last record to go
    // frees it.
    Rules(const Rules &other) noexcept : store_(other.store_) { hold(); }
    Rules(Rules &&other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Rules &operator=(const Rules &other) noexcept {
        Rules(other).swap(*this);
        return *this;
    }
    Rules &operator=(Rules &&other) noexcept {
        Rules(std::move(other)).swap(*this);
        return *this;
    }
    ~Rules() { release(); }
    void swap(Rules &other) noexcept { std::swap(store_, other.store_); }

    size_t size() const { return store_ ? store_->slots : 0; }
    bool empty() const { return size() == 0; }
    Rule operator[](size_t slot) const;

    // The slots in order, each as a Rule.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Rule;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Rule;
        const_iterator() = default;
        const_iterator(const Rules *rules, size_t slot) : rules_(rules), slot_(slot) {}
        Rule operator*() const { return (*rules_)[slot_]; }
        const_iterator &operator++() {
            ++slot_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++slot_;
            return was;
        }
        bool operator==(const const_iterator &other) const { return slot_ == other.slot_; }

    private:
        const Rules *rules_ = nullptr;
        size_t slot_ = 0;
    };
    using iterator = const_iterator;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // Equal rules, shared or not.
    bool operator==(const Rules &other) const;

    // What two records sharing their rules have in common: a key to compute
    // something once per distinct storage (nullptr: no slots).
    const void *storage() const { return store_; }
    // The slots, unpacked.
    RuleSlots slots() const;

    // This record's slots to change, for as long as the editor lives; the
    // change is stored (in storage of this record's own) when it goes, and
    // no other record sees it. Tests and crafted models use it; the
    // compiler builds each record's rules whole.
    class Editor {
    public:
        explicit Editor(Rules &rules) : rules_(rules), slots_(rules.slots()) {}
        ~Editor() { rules_ = Rules(slots_); }
        Editor(const Editor &) = delete;
        Editor &operator=(const Editor &) = delete;
        std::vector<Range> &operator[](size_t slot) { return slots_[slot]; }
        void push_back(std::vector<Range> rule) { slots_.push_back(std::move(rule)); }
        size_t size() const { return slots_.size(); }
        RuleSlots::iterator begin() { return slots_.begin(); }
        RuleSlots::iterator end() { return slots_.end(); }

    private:
        Rules &rules_;
        RuleSlots slots_;
    };
    Editor edit() { return Editor(*this); }

private:
    // One block per distinct set of rules, counted by the records that
    // share it: this header, the slots' ends, then the ranges. A record is
    // then a type id and one pointer, where a shared_ptr would add a second
    // and two vectors two more blocks (a class of groups over groups holds
    // hundreds of thousands of records over tens of thousands of these).
    struct Store {
        mutable std::atomic<size_t> holders{1};
        uint32_t slots = 0;
        uint32_t ranges = 0;
        uint32_t *ends() { return reinterpret_cast<uint32_t *>(this + 1); }
        const uint32_t *ends() const { return reinterpret_cast<const uint32_t *>(this + 1); }
        Range *range_data() { return reinterpret_cast<Range *>(ends() + slots); }
        const Range *range_data() const { return reinterpret_cast<const Range *>(ends() + slots); }
    };
    static Store *allocate(size_t slots, size_t ranges);
    static void free_store(const Store *store) noexcept;
    void hold() const noexcept {
        if (store_) store_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (store_ && store_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            free_store(store_);
    }
    const Store *store_ = nullptr;
};

// The rules of one sender type in a class: rules[slot] lists the object-type
// ranges of that slot in stored order (the library walks them in this order
// and stops at the first range whose low lies above the object type).
struct ClassType {
    uint32_t type_id = 0;
    Rules rules;  // one entry per rule slot
};
static_assert(sizeof(ClassType) <= 2 * sizeof(void *), "a record is a type id and a pointer");

// A permission name and the rule slot that governs it (kNoSlot: none).
struct Permission {
    std::string name;
    uint32_t slot = kNoSlot;
};

// One custom permission class. The number of rule slots of every type record
// equals permissions.size(), as in the file.
struct Class {
    std::string name;
    uint32_t class_id = 0;
    std::optional<uint32_t> policy_id;  // unset: the policy's own id
    std::vector<Permission> permissions;
    std::vector<ClassType> types;  // any order; the writer sorts by type_id
};

struct Policy {
    uint32_t policy_id = 1;
    std::vector<std::string> types;                        // type id = position
    std::map<uint32_t, std::vector<DerivedName>> derived;  // by source type id
    std::vector<Class> classes;
    // Named sets of types from the source, each its member type ids in
    // ascending order. The library never sees them; the compiler stores them
    // in a toolchain blob so that tools can speak the source's names again.
    std::map<std::string, std::vector<uint32_t>> groups;
    // What the source says the policy must never allow (assertion.h), kept
    // in a toolchain blob that the library ignores too.
    Assertions assertions;

    // The answers the library must give. They follow the library's documented
    // rules (first match wins, exact byte comparison) but are computed
    // directly from the model, without the file layout.
    uint32_t type_id(std::string_view name) const;                             // kNoType if none
    std::optional<std::string_view> type_name(uint32_t id) const;              // nullopt if none
    uint32_t derived_type(uint32_t source_type, std::string_view name) const;  // kNoType
    const Class *find_class(std::string_view name) const;                      // first of that name
    // The rule slot that a lookup of (class, permission) resolves to under the
    // policy id in force, or nullopt when it does not resolve.
    std::optional<uint32_t> resolve(std::string_view class_name, std::string_view perm,
                                    uint32_t policy_in_force) const;
    // Whether a sender of sender_type may act on otype under the resolved
    // permission (class, slot).
    bool grants(const Class &cls, uint32_t slot, uint32_t sender_type, uint32_t otype) const;
};

// Rule slot slot of a type record; a record shorter than the class's slot
// count holds empty rules there, as the writer lays it out.
Rule rule_of(const ClassType &t, uint32_t slot);

// Whether the library's walk grants object under the rule: ranges in stored
// order, the first whose low lies above object ends it.
bool walk_grants(Rule rule, uint32_t object);

// Why a permission lookup found no resolved permission.
enum class Fallback {
    none,                     // resolved
    no_policy,                // no policy in force: no class is looked up
    class_missing,            // the file lists no class of that name
    foreign_policy,           // the class was built for another policy id
    no_permissions,           // the class holds no permission names
    permission_unknown,       // the class does not list the permission
    permission_without_rule,  // listed, with no rule slot
};

// How a lookup came out, over some handle on the class reached (the class
// itself, or an index of it).
template <typename ClassHandle>
struct Resolution {
    Fallback fallback = Fallback::none;
    const ClassHandle *cls = nullptr;  // the class reached, also when it fell back
    std::optional<size_t> permission;  // index into the class's permissions
    uint32_t slot = kNoSlot;           // the rule slot when resolved
    uint32_t class_policy_id = 0;      // the policy id the class was built for
};

// The library's lookup, step by step: policy in force, class, the class's
// policy id and permission count, then the first permission of that name.
// find_class(name) gives the first class of that name as a ClassHandle
// pointer (nullptr: none), class_of(handle) its Class, and
// find_permission(handle, perm) the position of the first permission of that
// name.
template <typename ClassHandle, typename FindClass, typename ClassOf, typename FindPermission>
Resolution<ClassHandle> resolve_lookup(uint32_t own_policy_id, uint32_t policy_in_force,
                                       FindClass find_class, ClassOf class_of,
                                       FindPermission find_permission) {
    Resolution<ClassHandle> r;
    if (policy_in_force == 0) {
        r.fallback = Fallback::no_policy;
        return r;
    }
    r.cls = find_class();
    if (!r.cls) {
        r.fallback = Fallback::class_missing;
        return r;
    }
    const Class &cls = class_of(*r.cls);
    r.class_policy_id = cls.policy_id.value_or(own_policy_id);
    if (r.class_policy_id != policy_in_force) {
        r.fallback = Fallback::foreign_policy;
    } else if (cls.permissions.empty()) {
        r.fallback = Fallback::no_permissions;
    } else if (!(r.permission = find_permission(*r.cls))) {
        r.fallback = Fallback::permission_unknown;
    } else if (cls.permissions[*r.permission].slot == kNoSlot) {
        r.fallback = Fallback::permission_without_rule;
    } else {
        r.slot = cls.permissions[*r.permission].slot;
    }
    return r;
}

// The object types a rule grants, as the library's walk decides them (it stops
// at the first range whose low lies above the object type, so a range stored
// after a higher low is cut short), merged into disjoint ascending ranges with
// adjacent ones joined.
std::vector<Range> effective_ranges(Rule stored);

// Whether ranges are disjoint, ascending and apart (as the compiler stores
// them): then they are their own effective ranges.
bool canonical_ranges(Rule ranges);

// Disjoint ascending ranges covering exactly the given ones (inverted ranges
// hold nothing and go).
std::vector<Range> merge_ranges(std::vector<Range> ranges);

}  // namespace tavril::policy
