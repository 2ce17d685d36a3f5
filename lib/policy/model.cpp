// model.cpp: the answers a policy model calls for, worked out from the model
// itself. They are what the differential tests compare the library against,
// so nothing here looks at a file layout.
#include "model.h"

#include <algorithm>
#include <cstddef>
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
    return types[id];
}

uint32_t Policy::derived_type(uint32_t source_type, std::string_view name) const {
    const auto it = derived.find(source_type);
    if (it == derived.end()) return kNoType;
    for (const DerivedName &d : it->second)
        if (d.name == name) return d.type_id;
    return kNoType;
}

const Class *Policy::find_class(std::string_view name) const {
    const auto it = std::find_if(classes.begin(), classes.end(),
                                 [name](const Class &c) { return c.name == name; });
    return it == classes.end() ? nullptr : &*it;
}

std::optional<uint32_t> Policy::resolve(std::string_view class_name, std::string_view perm,
                                        uint32_t policy_in_force) const {
    const Resolution<Class> r = resolve_lookup<Class>(
        policy_id, policy_in_force, [&] { return find_class(class_name); },
        [](const Class &c) -> const Class & { return c; },
        [perm](const Class &c) -> std::optional<size_t> {
            const auto it = std::find_if(c.permissions.begin(), c.permissions.end(),
                                         [perm](const Permission &p) { return p.name == perm; });
            if (it == c.permissions.end()) return std::nullopt;
            return static_cast<size_t>(it - c.permissions.begin());
        });
    if (r.fallback != Fallback::none) return std::nullopt;
    return r.slot;
}

Rules::Rules(const RuleSlots &slots) {
    Store store;
    size_t total = 0;
    for (const std::vector<Range> &rule : slots) total += rule.size();
    store.ends.reserve(slots.size());
    store.ranges.reserve(total);
    for (const std::vector<Range> &rule : slots) {
        store.ranges.insert(store.ranges.end(), rule.begin(), rule.end());
        store.ends.push_back(static_cast<uint32_t>(store.ranges.size()));
    }
    store_ = std::make_shared<const Store>(std::move(store));
}

Rules::Rules(std::vector<uint32_t> ends, std::vector<Range> ranges) {
    if (!std::is_sorted(ends.begin(), ends.end()) ||
        (ends.empty() ? !ranges.empty() : ends.back() != ranges.size()))
        throw std::invalid_argument("rule slots that do not end where their ranges do");
    store_ = std::make_shared<const Store>(Store{std::move(ends), std::move(ranges)});
}

Rule Rules::operator[](size_t slot) const {
    const uint32_t begin = slot == 0 ? 0 : store_->ends[slot - 1];
    return Rule(store_->ranges).subspan(begin, store_->ends[slot] - begin);
}

bool Rules::operator==(const Rules &other) const {
    if (store_ == other.store_) return true;
    if (size() != other.size()) return false;
    return size() == 0 || (store_->ends == other.store_->ends &&
                           store_->ranges == other.store_->ranges);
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
    if (type == cls.types.end() || slot >= type->rules.size()) return false;
    // The walk stops at the first range above otype, as the library's does,
    // so ranges stored out of order can hide later ones.
    return walk_grants(type->rules[slot], otype);
}

std::vector<Range> merge_ranges(std::vector<Range> ranges) {
    std::erase_if(ranges, [](const Range &r) { return r.high < r.low; });
    std::sort(ranges.begin(), ranges.end(),
              [](const Range &a, const Range &b) { return a.low < b.low; });
    std::vector<Range> merged;
    for (const Range &r : ranges) {
        if (!merged.empty() && uint32_t{r.low} <= uint32_t{merged.back().high} + 1) {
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
        if (k > 0 && uint32_t{ranges[k - 1].high} + 1 >= ranges[k].low) return false;
    }
    return true;
}

std::vector<Range> effective_ranges(Rule stored) {
    if (canonical_ranges(stored)) return {stored.begin(), stored.end()};
    std::vector<Range> reached;
    uint16_t floor = 0;
    for (const Range &r : stored) {
        floor = std::max(floor, r.low);
        if (floor <= r.high) reached.push_back({floor, r.high});
    }
    return merge_ranges(std::move(reached));
}

}  // namespace tavril::policy
