// model.cpp: the answers a policy model calls for, worked out from the model
// itself. They are what the differential tests compare the library against,
// so nothing here looks at a file layout.
#include "model.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>

#include "tavril/format_rules.h"

namespace tavril::policy {

// With duplicate names the lowest id answers here, while the library's
// bisection may reach any of them; tests that compare the two use unique names.
uint32_t Policy::type_id(std::string_view name) const {
    const auto it = std::find(types.begin(), types.end(), name);
    if (it == types.end()) return kNoType;
    return static_cast<uint32_t>(it - types.begin());
}

std::optional<std::string_view> Policy::type_name(uint32_t id) const {
    if (id >= types.size()) return std::nullopt;
    // The view points into the model's own string, so it holds only until types is changed.
    return types[id];
}

uint32_t Policy::derived_type(uint32_t source_type, std::string_view name) const {
    const auto it = derived.find(source_type);
    if (it == derived.end()) return kNoType;
    // Among entries of the same name the first stored wins, whatever its id.
    for (const DerivedName &d : it->second)
        if (d.name == name) return d.type_id;
    return kNoType;
}

const Class *Policy::find_class(std::string_view name) const {
    const auto it = std::find_if(classes.begin(), classes.end(),
                                 [name](const Class &c) { return c.name == name; });
    // The pointer is into classes itself, so adding or removing a class can leave it dangling.
    return it == classes.end() ? nullptr : &*it;
}

std::optional<uint32_t> Policy::resolve(std::string_view class_name, std::string_view perm,
                                        uint32_t policy_in_force) const {
    // The handle here is the class itself, so the second callable hands it back unchanged; the
    // third gives a position among the permissions, from which resolve_lookup reads the slot.
    const Resolution<Class> r = resolve_lookup<Class>(
        policy_id, policy_in_force, [&] { return find_class(class_name); },
        [](const Class &c) -> const Class & { return c; },
        [perm](const Class &c) -> std::optional<size_t> {
            const auto it = std::find_if(c.permissions.begin(), c.permissions.end(),
                                         [perm](const Permission &p) { return p.name == perm; });
            if (it == c.permissions.end()) return std::nullopt;
            return static_cast<size_t>(it - c.permissions.begin());
        });
    // Every reason for falling back becomes nullopt here, so a caller never receives kNoSlot as if
    // it were a slot.
    if (r.fallback != Fallback::none) return std::nullopt;
    return r.slot;
}

Rules::Store *Rules::allocate(size_t slots, size_t ranges) {
    // Counts and ends are kept in 32 bits, so this has to come before the narrowing casts below.
    if (slots > UINT32_MAX || ranges > UINT32_MAX)
        throw std::length_error("rule slots beyond 32-bit ends");
    // Each part of the block needs no stricter alignment than the one before it, so the ends and
    // ranges follow the header without padding and the three sizes simply add up.
    static_assert(alignof(Store) >= alignof(uint32_t) && alignof(uint32_t) >= alignof(Range));
    void *block = ::operator new(sizeof(Store) + slots * sizeof(uint32_t) + ranges * sizeof(Range));
    // The count of holders starts at 1, which stands for the record being built: the constructors
    // keep this pointer without calling hold().
    Store *store = new (block) Store;
    // This must be set before range_data() is called, as the ranges' place is worked out from the
    // number of slots.
    store->slots = static_cast<uint32_t>(slots);
    store->ranges = static_cast<uint32_t>(ranges);
    std::uninitialized_value_construct_n(store->ends(), slots);
    std::uninitialized_value_construct_n(store->range_data(), ranges);
    return store;
}

void Rules::free_store(const Store *store) noexcept {
    // The header was placed in raw storage, so it is destroyed and the block given back in two
    // steps, matching allocate().
    store->~Store();
    ::operator delete(const_cast<Store *>(store));
}

Rules::Rules(const RuleSlots &slots) {
    size_t total = 0;
    for (const std::vector<Range> &rule : slots) total += rule.size();
    Store *store = allocate(slots.size(), total);
    Range *next = store->range_data();
    for (size_t k = 0; k < slots.size(); ++k) {
        next = std::copy(slots[k].begin(), slots[k].end(), next);
        // Ends are running totals: slots holding 2, 0 and 1 ranges store 2, 2, 3, an empty slot
        // repeating the end before it.
        store->ends()[k] = static_cast<uint32_t>(next - store->range_data());
    }
    store_ = store;
}

Rules::Rules(std::span<const uint32_t> ends, std::span<const Range> ranges) {
    // operator[] subtracts neighbouring ends without checking, so a descending pair such as 2, 1
    // would wrap to a huge length, and a last end beyond the ranges would read past the block.
    if (!std::is_sorted(ends.begin(), ends.end()) ||
        (ends.empty() ? !ranges.empty() : ends.back() != ranges.size()))
        throw std::invalid_argument("rule slots that do not end where their ranges do");
    Store *store = allocate(ends.size(), ranges.size());
    std::copy(ends.begin(), ends.end(), store->ends());
    std::copy(ranges.begin(), ranges.end(), store->range_data());
    store_ = store;
}

Rule Rules::operator[](size_t slot) const {
    const uint32_t *ends = store_->ends();
    // With ends 2, 2, 3, slot 1 begins at 2 and is empty, and slot 2 begins at 2 and holds one
    // range. The slot must be below size(), and the view lasts only as long as the storage.
    const uint32_t begin = slot == 0 ? 0 : ends[slot - 1];
    return Rule(store_->range_data() + begin, ends[slot] - begin);
}

bool Rules::operator==(const Rules &other) const {
    if (store_ == other.store_) return true;
    if (size() != other.size()) return false;
    // A record with no storage equals one whose storage has no slots; past this line both pointers
    // are set.
    if (size() == 0) return true;
    // The ends count as well as the ranges: one range in slot 0 of two (ends 1, 1) differs from
    // the same range in slot 1 (ends 0, 1).
    return std::equal(store_->ends(), store_->ends() + store_->slots, other.store_->ends()) &&
           std::equal(store_->range_data(), store_->range_data() + store_->ranges,
                      other.store_->range_data(),
                      other.store_->range_data() + other.store_->ranges);
}

RuleSlots Rules::slots() const {
    RuleSlots out;
    out.reserve(size());
    for (const Rule rule : *this) out.emplace_back(rule.begin(), rule.end());
    return out;
}

Rule rule_of(const ClassType &t, uint32_t slot) {
    return slot < t.rules.size() ? t.rules[slot] : Rule();
}

bool walk_grants(Rule rule, uint32_t object) {
    return format::ranges_grant(static_cast<uint32_t>(rule.size()), object,
                                [&rule](uint32_t i) { return rule[i]; });
}

// With duplicate sender types in a class the first one answers here, while the
// library's bisection may reach any of them.
bool Policy::grants(const Class &cls, uint32_t slot, uint32_t sender_type, uint32_t otype) const {
    const auto type =
        std::find_if(cls.types.begin(), cls.types.end(),
                     [sender_type](const ClassType &t) { return t.type_id == sender_type; });
    // This test must come before the indexing below, which checks no bounds; an unlisted sender or
    // a slot past the record is granted nothing.
    if (type == cls.types.end() || slot >= type->rules.size()) return false;
    // The walk stops at the first range above otype, as the library's does,
    // so ranges stored out of order can hide later ones.
    return walk_grants(type->rules[slot], otype);
}

std::vector<Range> merge_ranges(std::vector<Range> ranges) {
    // Inverted ranges go first, since the loop below would otherwise keep one as a range of its
    // own.
    std::erase_if(ranges, [](const Range &r) { return r.high < r.low; });
    std::sort(ranges.begin(), ranges.end(),
              [](const Range &a, const Range &b) { return a.low < b.low; });
    std::vector<Range> merged;
    for (const Range &r : ranges) {
        // Ranges that touch are joined too: 1-3 and 4-6 become 1-6. The sum is taken in 32 bits,
        // so a high of 65535 gives 65536 and not 0.
        if (!merged.empty() && uint32_t{r.low} <= uint32_t{merged.back().high} + 1) {
            // Sorting is by low alone, so a later range may end sooner: 2-4 after 1-9 must leave
            // the high at 9.
            merged.back().high = std::max(merged.back().high, r.high);
            continue;
        }
        merged.push_back(r);
    }
    return merged;
}

bool canonical_ranges(Rule ranges) {
    for (size_t k = 0; k < ranges.size(); ++k) {
        if (ranges[k].high < ranges[k].low) return false;
        // Touching ranges fail as well as overlapping ones: 1-3 then 4-6 gives 4 >= 4, while 1-3
        // then 5-6 passes.
        if (k > 0 && uint32_t{ranges[k - 1].high} + 1 >= ranges[k].low) return false;
    }
    return true;
}

std::vector<Range> effective_ranges(Rule stored) {
    if (canonical_ranges(stored)) return {stored.begin(), stored.end()};
    std::vector<Range> reached;
    // The highest low met so far: the walk gets to a range only for objects at or above every low
    // before it.
    uint16_t floor = 0;
    for (const Range &r : stored) {
        // An inverted range raises the floor too, though it grants nothing, so such ranges can't
        // be dropped before this loop.
        floor = std::max(floor, r.low);
        // Stored as 10-12 then 5-20, the second range is cut to 10-20, since objects 5 to 9
        // already stopped at the first; the merge then yields 10-20.
        if (floor <= r.high) reached.push_back({floor, r.high});
    }
    return merge_ranges(std::move(reached));
}

}  // namespace tavril::policy
