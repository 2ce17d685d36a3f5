// canonical.cpp: the model the compiler lays out. Models with the same
// answers and groups have one canonical form: sorted, merged, and with the
// permissions whose rules agree for every sender on one rule slot.
#include "canonical.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <string>

namespace tavril::policy {

namespace {

// Derived names by name, the first of each name kept (it is the one the
// library would find); source types without names go.
std::map<uint32_t, std::vector<DerivedName>> canonical_derived(
    const std::map<uint32_t, std::vector<DerivedName>> &derived) {
    std::map<uint32_t, std::vector<DerivedName>> out;
    for (const auto &[source, names] : derived) {
        std::vector<DerivedName> kept;
        for (const DerivedName &d : names)
            if (std::none_of(kept.begin(), kept.end(),
                             [&d](const DerivedName &k) { return k.name == d.name; }))
                kept.push_back(d);
        if (kept.empty()) continue;
        std::sort(kept.begin(), kept.end(),
                  [](const DerivedName &a, const DerivedName &b) { return a.name < b.name; });
        out.emplace(source, std::move(kept));
    }
    return out;
}

// What one permission grants: for each sender that holds anything (in
// ascending order), the object types, merged. Equal grants are what lets
// permissions share a slot.
using Grants = std::vector<std::pair<uint32_t, std::vector<Range>>>;

// The record that answers for each sender, in ascending order of sender:
// the first of its type (the model's rule for duplicates).
std::vector<const ClassType *> answering_records(const Class &cls) {
    std::vector<const ClassType *> records;
    records.reserve(cls.types.size());
    for (const ClassType &t : cls.types) records.push_back(&t);
    std::stable_sort(records.begin(), records.end(), [](const ClassType *a, const ClassType *b) {
        return a->type_id < b->type_id;
    });
    records.erase(std::unique(records.begin(), records.end(),
                              [](const ClassType *a, const ClassType *b) {
                                  return a->type_id == b->type_id;
                              }),
                  records.end());
    return records;
}

// A digest of a slot's grants: slots whose digests differ grant differently,
// so only grants with equal digests are compared whole.
uint64_t grants_digest(const Grants &grants) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const auto &[sender, ranges] : grants) {
        mix(sender);
        for (const Range &r : ranges) mix(uint64_t{r.low} << 16 | r.high);
        mix(0xFFFFFFFFull);
    }
    return h;
}

Grants grants_of(const std::vector<const ClassType *> &records, uint32_t slot) {
    Grants grants;
    for (const ClassType *t : records) {
        if (slot >= t->rules.size()) continue;
        std::vector<Range> ranges = effective_ranges(t->rules[slot]);
        if (!ranges.empty()) grants.emplace_back(t->type_id, std::move(ranges));
    }
    return grants;
}

// One record per sender that any slot grants to, its ranges moved out of the
// grants.
std::vector<ClassType> sender_records(std::vector<Grants> &slots, size_t count) {
    std::vector<uint32_t> senders;
    for (const Grants &g : slots)
        for (const auto &entry : g) senders.push_back(entry.first);
    std::sort(senders.begin(), senders.end());
    senders.erase(std::unique(senders.begin(), senders.end()), senders.end());
    std::vector<ClassType> types(senders.size());
    for (size_t k = 0; k < senders.size(); ++k) {
        types[k].type_id = senders[k];
        types[k].rules.resize(count);
    }
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        size_t k = 0;
        for (auto &[sender, ranges] : slots[slot]) {
            while (senders[k] != sender) ++k;
            types[k].rules[slot] = std::move(ranges);
        }
    }
    return types;
}

Class canonical_class(const Class &cls, uint32_t policy_id) {
    Class out;
    out.name = cls.name;
    out.class_id = cls.class_id;
    if (cls.policy_id && *cls.policy_id != policy_id) out.policy_id = cls.policy_id;
    const size_t count = cls.permissions.size();
    // The grants of each distinct slot, in order of first use, built once per
    // slot of the model: one walk over the records each, and only one slot's
    // grants beyond the distinct ones alive at a time.
    std::vector<Grants> slots;
    std::vector<uint64_t> digests;           // of each of slots
    std::map<uint32_t, uint32_t> slot_of;    // the model's slot to its canonical one
    const std::vector<const ClassType *> records = answering_records(cls);
    for (const Permission &p : cls.permissions) {
        if (p.slot == kNoSlot || p.slot >= count) {
            out.permissions.push_back({p.name, kNoSlot});
            continue;
        }
        auto known = slot_of.find(p.slot);
        if (known == slot_of.end()) {
            Grants grants = grants_of(records, p.slot);
            const uint64_t digest = grants_digest(grants);
            size_t slot = 0;
            while (slot < slots.size() && !(digests[slot] == digest && slots[slot] == grants))
                ++slot;
            if (slot == slots.size()) {
                slots.push_back(std::move(grants));
                digests.push_back(digest);
            }
            known = slot_of.emplace(p.slot, static_cast<uint32_t>(slot)).first;
        }
        out.permissions.push_back({p.name, known->second});
    }
    out.types = sender_records(slots, count);
    return out;
}

}  // namespace

Policy canonical_policy(const Policy &policy) {
    Policy out;
    out.policy_id = policy.policy_id;
    out.types = policy.types;
    out.derived = canonical_derived(policy.derived);
    std::set<std::string> class_names;
    for (const Class &cls : policy.classes)
        if (class_names.insert(cls.name).second)
            out.classes.push_back(canonical_class(cls, policy.policy_id));
    std::sort(out.classes.begin(), out.classes.end(),
              [](const Class &a, const Class &b) { return a.name < b.name; });
    for (const auto &[name, members] : policy.groups) {
        std::vector<uint32_t> sorted = members;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        out.groups.emplace(name, std::move(sorted));
    }
    out.assertions = canonical_assertions(policy.assertions);
    return out;
}

}  // namespace tavril::policy
