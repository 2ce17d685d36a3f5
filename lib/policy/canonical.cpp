// canonical.cpp: the model the compiler lays out. Models with the same
// answers and groups have one canonical form: sorted, merged, and with the
// permissions whose rules agree for every sender on one rule slot.
#include "canonical.h"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>

#include "parallel.h"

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

uint64_t ranges_digest(Rule ranges) {
    uint64_t h = 1469598103934665603ull;
    for (const Range &r : ranges) h = (h ^ (uint64_t{r.low} << 16 | r.high)) * 1099511628211ull;
    return h;
}

// The rules that records sharing their storage hold, worked out once: each
// model slot's effective ranges. A record whose every slot is stored as its
// own effective ranges (every record the compiler builds) keeps none of its
// own, so that a class of thousands of distinct storages, made canonical on
// every core at once, holds no more than a pointer for each.
struct Profile {
    const Rules *model = nullptr;  // the rules of its first record
    std::vector<Rule> effective;   // by model slot; empty when they are the model's
    std::vector<std::unique_ptr<std::vector<Range>>> made;  // those not the model's
    Rules canonical;  // the canonical record's rules, once the slots are known
};

Profile profile_of(const Rules &rules, size_t count) {
    Profile p;
    p.model = &rules;
    bool own = rules.size() == count;
    for (size_t slot = 0; own && slot < count; ++slot) own = canonical_ranges(rules[slot]);
    if (own) return p;
    p.effective.assign(count, Rule());
    for (size_t slot = 0; slot < count && slot < rules.size(); ++slot) {
        const Rule rule = rules[slot];
        if (canonical_ranges(rule)) {
            p.effective[slot] = rule;
        } else {
            p.made.push_back(std::make_unique<std::vector<Range>>(effective_ranges(rule)));
            p.effective[slot] = *p.made.back();
        }
    }
    return p;
}

// Whether the profile's effective ranges are its model rules, slot by slot.
bool model_is_effective(const Profile &p) { return p.effective.empty(); }

// The effective ranges of a model slot.
Rule effective_of(const Profile &p, size_t slot) {
    return model_is_effective(p) ? (*p.model)[slot] : p.effective[slot];
}

// The distinct rule storages of the answering records, and which each
// record holds: what one permission grants to every sender is its slot in
// every profile, so two slots grant alike exactly when every profile holds
// equal ranges in both.
struct Profiles {
    std::vector<Profile> profiles;
    std::vector<uint32_t> of_record;  // by answering record
};

Profiles profiles_of(const std::vector<const ClassType *> &records, size_t count) {
    Profiles out;
    std::unordered_map<const void *, uint32_t> seen;
    out.of_record.reserve(records.size());
    for (size_t k = 0; k < records.size(); ++k) {
        const Rules &rules = records[k]->rules;
        // Neighbouring senders most often share: the last one is asked first.
        if (k > 0 && rules.storage() == records[k - 1]->rules.storage()) {
            out.of_record.push_back(out.of_record.back());
            continue;
        }
        const auto [it, fresh] =
            seen.emplace(rules.storage(), static_cast<uint32_t>(out.profiles.size()));
        if (fresh) out.profiles.push_back(profile_of(rules, count));
        out.of_record.push_back(it->second);
    }
    return out;
}

uint64_t slot_digest(const Profiles &p, size_t slot) {
    uint64_t h = 1469598103934665603ull;
    for (const Profile &profile : p.profiles)
        h = (h ^ ranges_digest(effective_of(profile, slot))) * 1099511628211ull;
    return h;
}

bool same_grants(const Profiles &p, size_t a, size_t b) {
    return std::all_of(p.profiles.begin(), p.profiles.end(), [a, b](const Profile &profile) {
        return std::ranges::equal(effective_of(profile, a), effective_of(profile, b));
    });
}

// Whether a profile grants anything in the canonical slots (model slots).
bool holds_any(const Profile &p, const std::vector<size_t> &slots) {
    return std::any_of(slots.begin(), slots.end(),
                       [&p](size_t s) { return !effective_of(p, s).empty(); });
}

// Whether the canonical records are the model's own, one for one: each
// sender once and in order, and every profile holding something and keeping
// the model's storage.
bool records_unchanged(const std::vector<ClassType> &model,
                       const std::vector<const ClassType *> &records, const Profiles &p,
                       const std::vector<bool> &holds) {
    if (records.size() != model.size()) return false;
    for (size_t k = 0; k < records.size(); ++k)
        if (records[k] != &model[k]) return false;
    for (size_t k = 0; k < p.profiles.size(); ++k)
        if (!holds[k] || p.profiles[k].canonical.storage() != p.profiles[k].model->storage())
            return false;
    return true;
}

// One record per sender that any slot grants to; records of one profile
// share their canonical rules. With own (the model's records, which the
// caller gives up), the model's records are taken where they are the
// canonical ones already, rather than copied.
std::vector<ClassType> sender_records(const std::vector<const ClassType *> &records,
                                      Profiles &p, const std::vector<size_t> &slots,
                                      size_t count, std::vector<ClassType> *own) {
    // Rules the compiler built are canonical already when no slots were
    // shared: the canonical model then shares the model's storage.
    bool same_slots = slots.size() == count;
    for (size_t slot = 0; slot < slots.size(); ++slot) same_slots &= slots[slot] == slot;
    std::vector<bool> holds(p.profiles.size());
    for (size_t k = 0; k < p.profiles.size(); ++k) {
        Profile &profile = p.profiles[k];
        holds[k] = holds_any(profile, slots);
        if (!holds[k]) continue;
        if (same_slots && model_is_effective(profile)) {
            profile.canonical = *profile.model;
            continue;
        }
        RuleSlots rules(count);
        for (size_t slot = 0; slot < slots.size(); ++slot) {
            const Rule effective = effective_of(profile, slots[slot]);
            rules[slot].assign(effective.begin(), effective.end());
        }
        profile.canonical = Rules(std::move(rules));
    }
    if (own && records_unchanged(*own, records, p, holds)) return std::move(*own);
    size_t held = 0;
    for (size_t k = 0; k < records.size(); ++k) held += holds[p.of_record[k]];
    std::vector<ClassType> types;
    types.reserve(held);
    for (size_t k = 0; k < records.size(); ++k) {
        const uint32_t profile = p.of_record[k];
        if (holds[profile]) types.push_back({records[k]->type_id, p.profiles[profile].canonical});
    }
    return types;
}

Class canonical_class(const Class &cls, uint32_t policy_id, std::vector<ClassType> *own) {
    Class out;
    out.name = cls.name;
    out.class_id = cls.class_id;
    if (cls.policy_id && *cls.policy_id != policy_id) out.policy_id = cls.policy_id;
    const size_t count = cls.permissions.size();
    const std::vector<const ClassType *> records = answering_records(cls);
    Profiles profiles = profiles_of(records, count);
    // Each distinct slot by the first model slot that grants so, in order of
    // first use; only slots with equal digests are compared whole.
    std::vector<size_t> slots;
    std::vector<uint64_t> digests;         // of each of slots
    std::map<uint32_t, uint32_t> slot_of;  // the model's slot to its canonical one
    for (const Permission &p : cls.permissions) {
        if (p.slot == kNoSlot || p.slot >= count) {
            out.permissions.push_back({p.name, kNoSlot});
            continue;
        }
        auto known = slot_of.find(p.slot);
        if (known == slot_of.end()) {
            const uint64_t digest = slot_digest(profiles, p.slot);
            size_t slot = 0;
            while (slot < slots.size() &&
                   !(digests[slot] == digest && same_grants(profiles, slots[slot], p.slot)))
                ++slot;
            if (slot == slots.size()) {
                slots.push_back(p.slot);
                digests.push_back(digest);
            }
            known = slot_of.emplace(p.slot, static_cast<uint32_t>(slot)).first;
        }
        out.permissions.push_back({p.name, known->second});
    }
    out.types = sender_records(records, profiles, slots, count, own);
    return out;
}

}  // namespace

namespace {

// The canonical model of policy. own: the same model, given up by the
// caller, whose class records are then taken or let go as each class is
// made canonical.
Policy canonical_of(const Policy &policy, Policy *own) {
    Policy out;
    out.policy_id = policy.policy_id;
    if (own)
        out.types = std::move(own->types);
    else
        out.types = policy.types;
    out.derived = canonical_derived(policy.derived);
    // The first class of each name; each made canonical on its own, at once.
    std::set<std::string_view> class_names;
    std::vector<size_t> firsts;
    for (size_t k = 0; k < policy.classes.size(); ++k)
        if (class_names.insert(policy.classes[k].name).second) firsts.push_back(k);
    out.classes.resize(firsts.size());
    for_each_at_once(firsts.size(), [&](size_t k) {
        std::vector<ClassType> *records = own ? &own->classes[firsts[k]].types : nullptr;
        out.classes[k] = canonical_class(policy.classes[firsts[k]], policy.policy_id, records);
        if (records) std::vector<ClassType>().swap(*records);
    });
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

}  // namespace

Policy canonical_policy(const Policy &policy) { return canonical_of(policy, nullptr); }

Policy canonical_policy(Policy &&policy) {
    Policy out = canonical_of(policy, &policy);
    policy = Policy{};
    return out;
}

}  // namespace tavril::policy
