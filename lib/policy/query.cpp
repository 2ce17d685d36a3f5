// query.cpp: the questions of query.h, answered from the model. Sections:
// names, indexes, lookups and explanations, who and can, derived names
// (reach, graph), diff.
#include "query.h"

#include "text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <unordered_set>


namespace tavril::policy {

// ===========================================================================
// Names
// ===========================================================================

std::optional<uint32_t> parse_type(const Policy &policy, std::string_view text) {
    // The name is tried first, so a type whose name is all digits is found by that name and not by
    // the id its digits spell.
    const uint32_t by_name = policy.type_id(text);
    if (by_name != kNoType) return by_name;
    uint32_t id = 0;
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, id);
    // The whole text must be the number: "12x" stops before the end, and a value too large for 32
    // bits sets error. The id is not checked against the model's types, so one without a name is
    // accepted too.
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return id;
}

std::string type_label(const Policy &policy, uint32_t id) {
    if (const auto name = policy.type_name(id)) return std::string(*name);
    return std::to_string(id);
}

// ===========================================================================
// Indexes
// ===========================================================================

namespace {

// The index keeps a pointer to cls and positions into its vectors, not copies of the records, so
// the class must stay in place and unchanged while the index is used.
ClassIndex index_class(const Class &cls) {
    ClassIndex ci;
    ci.cls = &cls;
    // emplace leaves an existing entry alone, so a repeated permission name keeps its first slot.
    for (size_t p = 0; p < cls.permissions.size(); ++p)
        ci.permissions.emplace(cls.permissions[p].name, p);
    ci.sorted_types.resize(cls.types.size());
    for (size_t t = 0; t < cls.types.size(); ++t) ci.sorted_types[t] = t;
    // Stable, so that of two records of one sender the model's first stays first.
    std::stable_sort(ci.sorted_types.begin(), ci.sorted_types.end(), [&cls](size_t a, size_t b) {
        return cls.types[a].type_id < cls.types[b].type_id;
    });
    return ci;
}

// Position of the sender's first record among the sorted ones, or size().
size_t sender_position(const ClassIndex &cls, uint32_t sender) {
    // lower_bound lands on the first of several records of one sender, which the stable sort made
    // the model's first. Records of types 7, 3, 7 sort to positions 1, 0, 2; sender 7 is found at
    // sorted position 1, which is record 0. The result is a position in sorted_types, not in
    // types.
    const auto &types = cls.cls->types;
    const auto it =
        std::lower_bound(cls.sorted_types.begin(), cls.sorted_types.end(), sender,
                         [&types](size_t t, uint32_t id) { return types[t].type_id < id; });
    if (it == cls.sorted_types.end() || types[*it].type_id != sender)
        return cls.sorted_types.size();
    return static_cast<size_t>(it - cls.sorted_types.begin());
}

}  // namespace

// The index points into policy, which must outlive it and not change meanwhile. Of two classes
// with one name the first is indexed, and the later one is skipped before any work is spent on it.
PolicyIndex build_index(const Policy &policy) {
    PolicyIndex index;
    index.policy = &policy;
    for (const Class &cls : policy.classes)
        if (!index.classes.count(cls.name)) index.classes.emplace(cls.name, index_class(cls));
    return index;
}

// The record belongs to the policy behind the index; nullptr means that the class has no record
// for the sender.
const ClassType *find_sender(const ClassIndex &cls, uint32_t sender) {
    const size_t at = sender_position(cls, sender);
    return at == cls.sorted_types.size() ? nullptr : &cls.cls->types[cls.sorted_types[at]];
}

// ===========================================================================
// Lookups and explanations
// ===========================================================================

// The steps follow the library's lookup: policy in force, class, the class's
// policy id and permission count, then the first permission of that name.
Lookup look_up(const PolicyIndex &index, std::string_view class_name, std::string_view perm,
               uint32_t policy_in_force) {
    // resolve_lookup is handed the two policy ids and the ways to find a class and a permission. A
    // name the index does not hold comes back as nullptr for a class and as nullopt for a
    // permission, while a found permission gives its slot, the position that rule_of takes later.
    return resolve_lookup<ClassIndex>(
        index.policy->policy_id, policy_in_force,
        [&]() -> const ClassIndex * {
            const auto cls = index.classes.find(class_name);
            return cls == index.classes.end() ? nullptr : &cls->second;
        },
        [](const ClassIndex &c) -> const Class & { return *c.cls; },
        [perm](const ClassIndex &c) -> std::optional<size_t> {
            const auto p = c.permissions.find(perm);
            if (p == c.permissions.end()) return std::nullopt;
            return p->second;
        });
}

namespace {

// Strict is settled first, so a strict question from euid 0 ends as strict_failed and never
// reaches the superuser case. Its error is ENOTSUP when the policy in force is 0 and ENOSYS for
// any other.
void explain_fallback(const CheckQuestion &q, Explanation &e) {
    if (q.strict) {
        e.decision = Decision::strict_failed;
        e.lookup_error = q.policy_in_force == 0 ? ENOTSUP : ENOSYS;
        return;
    }
    if (q.policy_in_force == 0) {
        e.decision = Decision::superuser;
        e.granted = q.euid == 0;
        return;
    }
    e.decision = Decision::fallback_refuses;
}

// The library's range walk, step by step: the walk itself, and every range
// it reached with what it found there.
void walk_rule(Rule rule, uint32_t object, Explanation &e) {
    // A rule without ranges gets its own decision, to tell it from one whose ranges were all
    // walked past.
    if (rule.empty()) {
        e.decision = Decision::rule_empty;
        return;
    }
    size_t last = 0;
    // Whether access is granted comes from walk_grants; the loop below only retraces the path for
    // the reader of the explanation.
    e.granted = walk_grants(rule, object);
    // For ranges 2..4 and 8..9, object 6 passes the first and stops at the second, while object 12
    // passes both and exhausts the rule. The test against low matters for a range whose high is
    // below its low: with 10..5, object 7 is above high yet must not count as having passed.
    for (; last < rule.size() && object > rule[last].high && object >= rule[last].low; ++last)
        e.walked.push_back({rule[last], RangeOutcome::passed});
    // On a grant, last is taken as the range that holds the object, without a bounds check. The
    // loop's condition must therefore stay in step with walk_grants.
    if (e.granted) {
        e.walked.push_back({rule[last], RangeOutcome::holds});
        e.decision = Decision::range_holds;
    } else if (last < rule.size()) {
        e.walked.push_back({rule[last], RangeOutcome::stopped});
        e.decision = Decision::range_stopped;
    } else {
        e.decision = Decision::ranges_exhausted;
    }
}

}  // namespace

// Goes through the same stages as a check and returns at the first that settles it: the lookup,
// the sender's record, then the rule. Fields of later stages keep their initial values.
Explanation explain(const PolicyIndex &index, const CheckQuestion &q) {
    Explanation e;
    e.lookup = look_up(index, q.class_name, q.permission, q.policy_in_force);
    if (e.lookup.fallback != Fallback::none) {
        explain_fallback(q, e);
        return e;
    }
    const ClassIndex &cls = *e.lookup.cls;
    // The count includes repeated records of one sender, and it doubles as the position that means
    // no record was found.
    e.record_count = cls.sorted_types.size();
    e.record_position = sender_position(cls, q.sender);
    if (e.record_position == e.record_count) {
        e.decision = Decision::no_record;
        return e;
    }
    e.record = &cls.cls->types[cls.sorted_types[e.record_position]];
    walk_rule(rule_of(*e.record, e.lookup.slot), q.object, e);
    return e;
}

// ===========================================================================
// Who and can
// ===========================================================================

namespace {

}  // namespace

WhoAnswer who(const PolicyIndex &index, std::string_view class_name, std::string_view perm,
              uint32_t object, uint32_t policy_in_force) {
    WhoAnswer answer;
    answer.lookup = look_up(index, class_name, perm, policy_in_force);
    // The senders stay empty here, and the lookup in the answer tells this case from a permission
    // that nobody holds on the object.
    if (answer.lookup.fallback != Fallback::none) return answer;
    const ClassIndex &cls = *answer.lookup.cls;
    // Starts empty rather than at 0, because 0 is a possible type id and its record would be taken
    // for a repeat.
    std::optional<uint32_t> previous;
    for (size_t t : cls.sorted_types) {
        const ClassType &record = cls.cls->types[t];
        // Only the first record of a sender counts, as find_sender says.
        if (previous == record.type_id) continue;
        // Set before the rule is tested, so a sender whose first record does not grant is not
        // given a second chance by a later one. As the records are sorted, the senders come out
        // ascending and without repeats.
        previous = record.type_id;
        if (walk_grants(rule_of(record, answer.lookup.slot), object))
            answer.senders.push_back(record.type_id);
    }
    return answer;
}

// Names groups in place of their members where the whole group holds. With senders 1, 2, 3, 5 and
// groups A (1, 2, 3), B (1, 2) and C (3, 9), C drops out because 9 does not hold, A is shown, B
// adds nothing to A, and 5 is left as a single type.
FoldedSenders fold_groups(const std::map<std::string, std::vector<uint32_t>> &groups,
                          const std::vector<uint32_t> &senders) {
    const std::unordered_set<uint32_t> holding(senders.begin(), senders.end());
    // Candidate groups: non-empty, every member holding. Larger ones first,
    // so that a group inside a shown one is not shown as well.
    std::vector<std::pair<const std::string *, std::set<uint32_t>>> candidates;
    for (const auto &[name, members] : groups) {
        if (members.empty()) continue;
        if (!std::all_of(members.begin(), members.end(),
                         [&holding](uint32_t m) { return holding.count(m) != 0; }))
            continue;
        // The set drops members listed twice, so the sort by size compares distinct members. The
        // name is a pointer to the map's key, which stays put during the call.
        candidates.emplace_back(&name, std::set<uint32_t>(members.begin(), members.end()));
    }
    // Stable, so groups of equal size keep the map's name order, and of two groups with the same
    // members the first by name is shown.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
        return a.second.size() > b.second.size();
    });
    FoldedSenders folded;
    std::unordered_set<uint32_t> covered;
    for (const auto &[name, members] : candidates) {
        // A group is skipped only when all its members are covered. Groups that overlap are both
        // shown as long as the later one adds a member.
        if (std::all_of(members.begin(), members.end(),
                        [&covered](uint32_t m) { return covered.count(m) != 0; }))
            continue;
        folded.groups.push_back(*name);
        covered.insert(members.begin(), members.end());
    }
    // Selection went by size; the answer lists the groups by name.
    std::sort(folded.groups.begin(), folded.groups.end());
    // Types not covered by a shown group keep the order, and any repeats, of senders.
    for (uint32_t s : senders)
        if (!covered.count(s)) folded.types.push_back(s);
    return folded;
}

std::vector<Holding> can(const PolicyIndex &index, uint32_t sender, uint32_t policy_in_force,
                         std::optional<std::string_view> class_name) {
    std::vector<Holding> out;
    for (const Class &cls : index.policy->classes) {
        if (class_name && cls.name != *class_name) continue;
        // The index was built from these same classes, so the name is found and ci needs no check
        // against end().
        const auto ci = index.classes.find(cls.name);
        // A later class of a name the index already holds is never reached.
        if (ci->second.cls != &cls) continue;
        const ClassType *record = find_sender(ci->second, sender);
        if (!record) continue;
        std::unordered_set<std::string_view> seen;
        for (const Permission &perm : cls.permissions) {
            // A repeated permission name is taken once, at its first entry, which is also the slot
            // that look_up resolves to.
            if (!seen.insert(perm.name).second) continue;
            const Lookup lk = look_up(index, cls.name, perm.name, policy_in_force);
            if (lk.fallback != Fallback::none) continue;
            // The ranges are reduced to what they effectively grant, and a permission left with no
            // objects is not listed. The result points into the policy for its class and
            // permission.
            std::vector<Range> objects = effective_ranges(rule_of(*record, lk.slot));
            if (!objects.empty()) out.push_back({&cls, &perm, std::move(objects)});
        }
    }
    return out;
}

// ===========================================================================
// Derived names: reach and graph
// ===========================================================================

namespace {

// An empty list of names means no filter.
bool name_wanted(const std::vector<std::string> &through, std::string_view name) {
    return through.empty() || std::find(through.begin(), through.end(), name) != through.end();
}

// The edges of one source type, in mapping order.
void edges_of(uint32_t source, const std::vector<DerivedName> &names,
              const std::vector<std::string> &through, std::vector<DerivedEdge> &out) {
    std::unordered_set<std::string_view> seen;
    for (const DerivedName &d : names) {
        // The name is marked as seen before its target is looked at, so a first mapping to kNoType
        // still hides a later mapping of the same name.
        if (!seen.insert(d.name).second) continue;  // the first mapping of a name counts
        if (d.type_id == kNoType || !name_wanted(through, d.name)) continue;
        out.push_back({source, d.name, d.type_id});
    }
}

}  // namespace

std::vector<DerivedEdge> derived_edges(const Policy &policy,
                                       const std::vector<std::string> &through) {
    std::vector<DerivedEdge> edges;
    for (const auto &[source, names] : policy.derived) edges_of(source, names, through, edges);
    return edges;
}

std::vector<Reached> reach(const Policy &policy, uint32_t from,
                           const std::vector<std::string> &through) {
    // A breadth-first walk in which reached is both the result and the queue: next moves along it
    // while new types are added at the end. Each entry names its parent by index, which stays
    // right when the vector grows and moves its elements.
    std::vector<Reached> reached = {{from, 0, std::nullopt, {}}};
    std::unordered_map<uint32_t, size_t> seen = {{from, 0}};
    std::vector<DerivedEdge> edges;
    for (size_t next = 0; next < reached.size(); ++next) {
        const auto names = policy.derived.find(reached[next].type);
        if (names == policy.derived.end()) continue;
        edges.clear();
        edges_of(reached[next].type, names->second, through, edges);
        for (const DerivedEdge &e : edges) {
            // reached.size() is the index the new type is about to get. A type seen before is not
            // added again, which ends cycles and leaves each type with a shortest way from the
            // start.
            if (!seen.emplace(e.to, reached.size()).second) continue;
            reached.push_back({e.to, reached[next].depth + 1, next, e.name});
        }
    }
    return reached;
}

// Follows the parents back to the start, the one entry without a parent, then turns the steps
// round. If 4 leads to 7 and 7 to 9, the chain for 9 is gathered as 7 to 9, 4 to 7, and returned
// as 4 to 7, 7 to 9. The start itself gives an empty chain; i must be an index into reached.
std::vector<DerivedEdge> chain_to(const std::vector<Reached> &reached, size_t i) {
    std::vector<DerivedEdge> steps;
    for (size_t at = i; reached[at].parent; at = *reached[at].parent)
        steps.push_back({reached[*reached[at].parent].type, reached[at].name, reached[at].type});
    std::reverse(steps.begin(), steps.end());
    return steps;
}

namespace {

std::string dot_quoted(std::string_view s) { return quote(s, Quoting::dot); }

}  // namespace

std::string derived_graph_dot(const Policy &policy, std::optional<uint32_t> from) {
    std::vector<DerivedEdge> edges;
    std::vector<uint32_t> nodes;
    if (from) {
        const std::vector<Reached> reached = reach(policy, *from);
        std::unordered_set<uint32_t> inside;
        for (const Reached &r : reached) {
            nodes.push_back(r.type);
            inside.insert(r.type);
        }
        // The edges are read from the policy again, because reach keeps one way to each type and
        // would lose the others, such as an edge that closes a cycle. The walk had no name filter,
        // so the target of each edge kept here is among the nodes.
        for (const DerivedEdge &e : derived_edges(policy))
            if (inside.count(e.from)) edges.push_back(e);
    } else {
        edges = derived_edges(policy);
        for (uint32_t id = 0; id < policy.types.size(); ++id) nodes.push_back(id);
        // Edges may name ids beyond the type table. They get nodes of their own after the others,
        // each once and in ascending order.
        std::set<uint32_t> outside;
        for (const DerivedEdge &e : edges)
            for (uint32_t t : {e.from, e.to})
                if (t >= policy.types.size()) outside.insert(t);
        nodes.insert(nodes.end(), outside.begin(), outside.end());
    }
    std::string out = "digraph derived {\n    node [shape=box];\n";
    // Nodes are identified by number and show the name as a label, so a name's characters never
    // become part of a node's identifier.
    for (uint32_t n : nodes)
        out +=
            "    t" + std::to_string(n) + " [label=" + dot_quoted(type_label(policy, n)) + "];\n";
    for (const DerivedEdge &e : edges)
        out += "    t" + std::to_string(e.from) + " -> t" + std::to_string(e.to) +
               " [label=" + dot_quoted(e.name) + "];\n";
    return out + "}\n";
}

// ===========================================================================
// Diff
// ===========================================================================

namespace {

// a minus b, both sorted and disjoint.
std::vector<Range> subtract(const std::vector<Range> &a, const std::vector<Range> &b) {
    std::vector<Range> out;
    size_t j = 0;
    for (const Range &r : a) {
        // Kept in 32 bits although ranges are stored in 16: after a cut that ends at 65535, low
        // becomes 65536, which is above high and ends the work instead of wrapping to 0.
        uint32_t low = r.low;
        const uint32_t high = r.high;
        while (j < b.size() && b[j].high < low) ++j;
        // Taking 5..12 and 15..16 from 10..20, the first cut moves low to 13, the second yields
        // 13..14 and moves low to 17, and 17..20 is left over below. k runs ahead while j stays,
        // because one range of b may reach into the next range of a as well.
        for (size_t k = j; k < b.size() && b[k].low <= high && low <= high; ++k) {
            if (b[k].low > low)
                out.push_back({static_cast<uint16_t>(low), static_cast<uint16_t>(b[k].low - 1)});
            low = uint32_t{b[k].high} + 1;
        }
        if (low <= high) out.push_back({static_cast<uint16_t>(low), static_cast<uint16_t>(high)});
    }
    return out;
}

void diff_types(const Policy &a, const Policy &b, PolicyDiff &d) {
    // For a name listed twice, emplace keeps the lowest id.
    std::unordered_map<std::string_view, uint32_t> in_a, in_b;
    for (uint32_t id = 0; id < a.types.size(); ++id) in_a.emplace(a.types[id], id);
    for (uint32_t id = 0; id < b.types.size(); ++id) in_b.emplace(b.types[id], id);
    // An id counts as renamed only if its old name is gone from b and its new name was not in a.
    // When x and y swap ids, neither is renamed; each is reported as renumbered.
    const auto renamed = [&](uint32_t id) {
        return id < a.types.size() && id < b.types.size() && a.types[id] != b.types[id] &&
               !in_b.count(a.types[id]) && !in_a.count(b.types[id]);
    };
    const size_t ids = std::max(a.types.size(), b.types.size());
    // One id can yield two changes, one for each side. From x, y to y, z: id 0 reports x removed,
    // and id 1 reports y renumbered to 0 and z added.
    for (uint32_t id = 0; id < ids; ++id) {
        if (renamed(id)) {
            d.types.push_back({TypeChange::renamed, b.types[id], a.types[id], id, id});
            continue;
        }
        if (id < a.types.size()) {
            const auto moved = in_b.find(a.types[id]);
            // A name still present is reported as moved only from its first id in a, so a repeated
            // name does not report the same move twice.
            if (moved == in_b.end())
                d.types.push_back({TypeChange::removed, a.types[id], {}, id, id});
            else if (moved->second != id && in_a.at(a.types[id]) == id)
                d.types.push_back({TypeChange::renumbered, a.types[id], {}, moved->second, id});
        }
        if (id < b.types.size() && !in_a.count(b.types[id]))
            d.types.push_back({TypeChange::added, b.types[id], {}, id, id});
    }
}

// The derived names of every source type, each name with the target that
// counts (its first mapping).
std::map<std::pair<uint32_t, std::string_view>, uint32_t> effective_derived(const Policy &p) {
    // The keys view names held by the policy, which must outlive the map. Mappings to kNoType are
    // kept, so a name that gains or loses a real target shows up as a change.
    std::map<std::pair<uint32_t, std::string_view>, uint32_t> out;
    for (const auto &[source, names] : p.derived)
        for (const DerivedName &n : names)
            out.emplace(std::pair<uint32_t, std::string_view>(source, n.name), n.type_id);
    return out;
}

// Both maps are ordered by source type and then name, so one merge pass pairs equal keys; a key
// found on one side alone leaves the other side's target empty.
void diff_derived(const Policy &a, const Policy &b, PolicyDiff &d) {
    const auto da = effective_derived(a);
    const auto db = effective_derived(b);
    auto ia = da.begin();
    auto ib = db.begin();
    while (ia != da.end() || ib != db.end()) {
        // The end of either map is tested before its iterator is read, since one side may run out
        // first.
        if (ib == db.end() || (ia != da.end() && ia->first < ib->first)) {
            d.derived.push_back({ia->first.first, std::string(ia->first.second), ia->second, {}});
            ++ia;
        } else if (ia == da.end() || ib->first < ia->first) {
            d.derived.push_back({ib->first.first, std::string(ib->first.second), {}, ib->second});
            ++ib;
        } else {
            if (ia->second != ib->second)
                d.derived.push_back(
                    {ia->first.first, std::string(ia->first.second), ia->second, ib->second});
            ++ia;
            ++ib;
        }
    }
}

std::string slot_text(const Lookup &lk) {
    return lk.fallback == Fallback::none ? "resolves" : "does not resolve";
}

void diff_class_notes(const PolicyIndex &ia, const PolicyIndex &ib, const ClassIndex &ca,
                      const ClassIndex &cb, ClassChange &change) {
    if (ca.cls->class_id != cb.cls->class_id)
        change.notes.push_back("class id " + std::to_string(ca.cls->class_id) + " -> " +
                               std::to_string(cb.cls->class_id));
    // A class without a policy id of its own takes its policy's, so a change of the policy's id is
    // noted for each such class as well.
    const uint32_t pa = ca.cls->policy_id.value_or(ia.policy->policy_id);
    const uint32_t pb = cb.cls->policy_id.value_or(ib.policy->policy_id);
    if (pa != pb)
        change.notes.push_back("built for policy " + std::to_string(pa) + " -> " +
                               std::to_string(pb));
    // The set merges repeated names and puts the notes in name order, whatever order the
    // permissions have in either class.
    std::set<std::string_view> names;
    for (const Permission &p : ca.cls->permissions) names.insert(p.name);
    for (const Permission &p : cb.cls->permissions) names.insert(p.name);
    for (std::string_view name : names) {
        const bool in_a = ca.permissions.count(name) != 0;
        const bool in_b = cb.permissions.count(name) != 0;
        const std::string quoted = "permission " + std::string(name);
        if (in_a != in_b) {
            change.notes.push_back(quoted + (in_b ? " added" : " removed"));
            continue;
        }
        // Each side is asked with its own policy id as the one in force, so that a difference
        // between the two ids does not by itself make a lookup fall back.
        const Lookup la = look_up(ia, ca.cls->name, name, ia.policy->policy_id);
        const Lookup lb = look_up(ib, cb.cls->name, name, ib.policy->policy_id);
        // Notes a change in whether the name resolves, not a move to another slot; what the
        // senders hold is compared in diff_permission.
        if ((la.fallback == Fallback::none) != (lb.fallback == Fallback::none))
            change.notes.push_back(quoted + ": " + slot_text(la) + " -> " + slot_text(lb));
    }
}

using SenderGrants = std::vector<std::pair<uint32_t, std::vector<Range>>>;

// What each sender holds under one permission, as effective ranges, in
// ascending sender order (the order of the class's sorted records).
SenderGrants grants_of(const PolicyIndex &index, const std::string &class_name,
                       std::string_view perm) {
    SenderGrants out;
    const Lookup lk = look_up(index, class_name, perm, index.policy->policy_id);
    // A permission that does not resolve grants nothing here, so when it stops resolving from a to
    // b, all it granted is reported as removed.
    if (lk.fallback != Fallback::none) return out;
    std::optional<uint32_t> previous;
    for (size_t t : lk.cls->sorted_types) {
        const ClassType &record = lk.cls->cls->types[t];
        if (previous == record.type_id) continue;  // the first record of a sender counts
        previous = record.type_id;
        std::vector<Range> objects = effective_ranges(rule_of(record, lk.slot));
        // Senders without objects are left out, and diff_permission reads a missing sender as an
        // empty list.
        if (!objects.empty()) out.emplace_back(record.type_id, std::move(objects));
    }
    return out;
}

// Appends the difference one way, consecutive senders with the same objects
// folded into one sender range.
void fold_grant_changes(const SenderGrants &changes, const std::string &class_name,
                        std::string_view perm, bool added, PolicyDiff &d) {
    // Senders 4, 5, 6 and 8 with the same objects become 4..6 and 8. A run ends at a gap in the
    // ids or at different objects, and j starts past i, so each round moves on.
    for (size_t i = 0; i < changes.size();) {
        size_t j = i + 1;
        while (j < changes.size() && changes[j].first == changes[j - 1].first + 1 &&
               changes[j].second == changes[i].second)
            ++j;
        d.grants.push_back({class_name,
                            std::string(perm),
                            added,
                            {changes[i].first, changes[j - 1].first},
                            changes[i].second});
        i = j;
    }
}

void diff_permission(const PolicyIndex &ia, const PolicyIndex &ib, const std::string &class_name,
                     std::string_view perm, PolicyDiff &d) {
    const auto ga = grants_of(ia, class_name, perm);
    const auto gb = grants_of(ib, class_name, perm);
    // A lasting empty list, so that ra and rb below can be references on either side without
    // copying any ranges.
    static const std::vector<Range> kNone;
    SenderGrants removed, added;
    auto a = ga.begin();
    auto b = gb.begin();
    while (a != ga.end() || b != gb.end()) {
        // Takes the lower sender at the two heads, or the one that is left when a side has run
        // out. Both sides advance below when they share that sender.
        const uint32_t sender =
            b == gb.end() || (a != ga.end() && a->first < b->first) ? a->first : b->first;
        const bool has_a = a != ga.end() && a->first == sender;
        const bool has_b = b != gb.end() && b->first == sender;
        const std::vector<Range> &ra = has_a ? a->second : kNone;
        const std::vector<Range> &rb = has_b ? b->second : kNone;
        // Subtracting both ways splits a changed holding: from 1..10 to 5..12, the ranges 1..4 are
        // removed and 11..12 added, and the shared 5..10 is not reported.
        if (auto gone = subtract(ra, rb); !gone.empty()) removed.emplace_back(sender, gone);
        if (auto fresh = subtract(rb, ra); !fresh.empty()) added.emplace_back(sender, fresh);
        if (has_a) ++a;
        if (has_b) ++b;
    }
    fold_grant_changes(removed, class_name, perm, false, d);
    fold_grant_changes(added, class_name, perm, true, d);
}

void diff_classes(const Policy &a, const Policy &b, PolicyDiff &d) {
    const PolicyIndex ia = build_index(a);
    const PolicyIndex ib = build_index(b);
    // A sorted union of both sides' names, so the order of the classes in either policy does not
    // affect the result.
    std::set<std::string> names;
    for (const auto &[name, ci] : ia.classes) names.emplace(name);
    for (const auto &[name, ci] : ib.classes) names.emplace(name);
    for (const std::string &name : names) {
        const auto ca = ia.classes.find(name);
        const auto cb = ib.classes.find(name);
        std::set<std::string_view> perms;
        // A class on one side alone gets no notes, but its permissions are still compared below,
        // where the side without it grants nothing. Its grants are thus all listed as added or
        // removed.
        if (ca == ia.classes.end() || cb == ib.classes.end()) {
            d.classes.push_back(
                {ca == ia.classes.end() ? ClassChange::added : ClassChange::removed, name, {}});
        } else {
            ClassChange change{ClassChange::changed, name, {}};
            diff_class_notes(ia, ib, ca->second, cb->second, change);
            if (!change.notes.empty()) d.classes.push_back(std::move(change));
        }
        if (ca != ia.classes.end())
            for (const Permission &p : ca->second.cls->permissions) perms.insert(p.name);
        if (cb != ib.classes.end())
            for (const Permission &p : cb->second.cls->permissions) perms.insert(p.name);
        // Runs even when the class has no notes, since grants can change while ids and permissions
        // stay the same.
        for (std::string_view perm : perms) diff_permission(ia, ib, name, perm, d);
    }
}

}  // namespace

PolicyDiff diff(const Policy &a, const Policy &b) {
    PolicyDiff d;
    // Left empty when the two ids are equal.
    if (a.policy_id != b.policy_id) d.policy_id = std::make_pair(a.policy_id, b.policy_id);
    diff_types(a, b, d);
    diff_derived(a, b, d);
    diff_classes(a, b, d);
    return d;
}

}  // namespace tavril::policy
