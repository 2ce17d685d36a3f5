// check.cpp: assertions against grants, by interval sets.
//
// A never rule forbids the product S × O of its senders and objects (each
// less its exemptions) under some permissions; each grant gives a product
// too. The rule is broken exactly when the product of some grant of one of
// its permissions meets S × O, which is two interval intersections. Only a
// broken rule is looked at closer: the breaking grants' products are united
// by a sweep over senders, which counts the distinct requests and yields
// the first ones as examples.
#include "check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "reader.h"

namespace tavril::policy {

namespace {

TypeSet set_of(const std::vector<Range> &ranges) {
    TypeSet out;
    out.reserve(ranges.size());
    for (const Range &r : ranges) out.push_back({r.low, r.high});
    return out;
}

// A class's grants by permission, with each grant's hull to rule most of
// them out with two comparisons.
struct GrantIndex {
    const ClassGrants *grants = nullptr;
    std::unordered_map<std::string_view, uint32_t> permission;  // name -> index
    std::vector<std::vector<uint32_t>> by_permission;          // grant indexes
    std::vector<TypeInterval> sender_hull, object_hull;         // by grant
};

GrantIndex index_class(const ClassGrants &c) {
    GrantIndex x;
    x.grants = &c;
    for (uint32_t p = 0; p < c.permissions.size(); ++p) x.permission.emplace(c.permissions[p], p);
    x.by_permission.resize(c.permissions.size());
    for (uint32_t g = 0; g < c.grants.size(); ++g) {
        const Grant &grant = c.grants[g];
        for (const uint32_t p : grant.permissions)
            if (p < x.by_permission.size()) x.by_permission[p].push_back(g);
        const auto hull = [](const TypeSet &s) {
            return s.empty() ? TypeInterval{1, 0} : TypeInterval{s.front().low, s.back().high};
        };
        x.sender_hull.push_back(hull(grant.senders));
        x.object_hull.push_back(hull(grant.objects));
    }
    return x;
}

bool hull_meets(const TypeInterval &hull, const TypeSet &set) {
    return !set.empty() && hull.low <= hull.high && hull.low <= set.back().high &&
           set.front().low <= hull.high;
}

// The union of rectangles (sender set × object set): distinct requests and
// the first examples, in sender then object order. A sweep along the
// senders keeps, over the objects' interval ends, how often each stretch is
// covered and how long the covered part is (the area of a union of
// rectangles), so that many breaking grants cost n log n, not n squared.
struct Rectangle {
    const TypeSet *senders;
    const TypeSet *objects;
};

class CoverTree {
public:
    explicit CoverTree(std::vector<uint64_t> ends) : ends_(std::move(ends)) {
        const size_t leaves = ends_.size() > 1 ? ends_.size() - 1 : 1;
        count_.assign(4 * leaves, 0);
        covered_.assign(4 * leaves, 0);
    }
    // Adds delta to the cover of [low, high + 1).
    void add(const TypeInterval &i, int delta) {
        const size_t l = index(i.low), r = index(uint64_t{i.high} + 1);
        if (l < r) update(1, 0, ends_.size() - 1, l, r, delta);
    }
    uint64_t covered() const { return covered_.empty() ? 0 : covered_[1]; }

private:
    size_t index(uint64_t at) const {
        return static_cast<size_t>(std::lower_bound(ends_.begin(), ends_.end(), at) - ends_.begin());
    }
    void update(size_t node, size_t lo, size_t hi, size_t l, size_t r, int delta) {
        if (r <= lo || hi <= l) return;
        if (l <= lo && hi <= r) {
            count_[node] += delta;
        } else {
            const size_t mid = lo + (hi - lo) / 2;
            update(2 * node, lo, mid, l, r, delta);
            update(2 * node + 1, mid, hi, l, r, delta);
        }
        if (count_[node] > 0)
            covered_[node] = ends_[hi] - ends_[lo];
        else if (hi - lo == 1)
            covered_[node] = 0;
        else
            covered_[node] = covered_[2 * node] + covered_[2 * node + 1];
    }

    std::vector<uint64_t> ends_;
    std::vector<int64_t> count_;
    std::vector<uint64_t> covered_;
};

void sweep(const std::vector<Rectangle> &rects, const std::string &permission, size_t examples,
           NeverBroken &out) {
    struct Event {
        uint64_t at;
        size_t rect;
        bool start;
    };
    std::vector<Event> events;
    std::vector<uint64_t> ends;
    for (size_t r = 0; r < rects.size(); ++r) {
        for (const TypeInterval &i : *rects[r].senders) {
            events.push_back({i.low, r, true});
            events.push_back({uint64_t{i.high} + 1, r, false});
        }
        for (const TypeInterval &o : *rects[r].objects) {
            ends.push_back(o.low);
            ends.push_back(uint64_t{o.high} + 1);
        }
    }
    std::sort(events.begin(), events.end(),
              [](const Event &a, const Event &b) { return a.at < b.at; });
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    CoverTree tree(std::move(ends));
    std::vector<size_t> active(rects.size(), 0);
    for (size_t e = 0; e < events.size();) {
        const uint64_t at = events[e].at;
        for (; e < events.size() && events[e].at == at; ++e) {
            const size_t r = events[e].rect;
            active[r] += events[e].start ? 1 : -1;
            for (const TypeInterval &o : *rects[r].objects) tree.add(o, events[e].start ? 1 : -1);
        }
        if (e == events.size() || tree.covered() == 0) continue;
        const uint64_t end = events[e].at;  // the stretch of senders [at, end)
        out.requests += (end - at) * tree.covered();
        if (out.examples.size() >= examples) continue;
        // Each stretch gives an example at least, so only the first few
        // stretches look at the objects themselves.
        TypeSet objects;
        for (size_t r = 0; r < rects.size(); ++r)
            if (active[r] > 0)
                objects.insert(objects.end(), rects[r].objects->begin(), rects[r].objects->end());
        objects = normalise_set(std::move(objects));
        for (uint64_t sender = at; sender < end && out.examples.size() < examples; ++sender)
            for (const TypeInterval &o : objects)
                for (uint64_t id = o.low; id <= o.high && out.examples.size() < examples; ++id)
                    out.examples.push_back(
                        {static_cast<uint32_t>(sender), permission, static_cast<uint32_t>(id)});
    }
}

std::optional<NeverBroken> check_never(const NeverAllow &rule, const GrantIndex &x,
                                       size_t examples) {
    // A file may store its sets otherwise than the compiler does.
    const TypeSet senders =
        subtract_sets(normalise_set(rule.senders), normalise_set(rule.except_senders));
    const TypeSet objects =
        subtract_sets(normalise_set(rule.objects), normalise_set(rule.except_objects));
    if (senders.empty() || objects.empty()) return std::nullopt;
    const ClassGrants &c = *x.grants;
    std::map<size_t, BreakingGrant> breaking;
    std::vector<std::pair<std::string, std::vector<size_t>>> by_permission;
    std::vector<bool> asked(c.permissions.size());
    for (const std::string &name : rule.permissions) {
        const auto p = x.permission.find(name);
        if (p == x.permission.end() || asked[p->second]) continue;
        asked[p->second] = true;
        std::vector<size_t> hits;
        for (const uint32_t g : x.by_permission[p->second]) {
            if (!hull_meets(x.sender_hull[g], senders) || !hull_meets(x.object_hull[g], objects))
                continue;
            const Grant &grant = c.grants[g];
            if (!sets_meet(grant.senders, senders) || !sets_meet(grant.objects, objects)) continue;
            auto [it, fresh] = breaking.try_emplace(g);
            if (fresh) {
                it->second.grant = g;
                it->second.senders = intersect_sets(grant.senders, senders);
                it->second.objects = intersect_sets(grant.objects, objects);
            }
            it->second.permissions.push_back(name);
            hits.push_back(g);
        }
        if (!hits.empty()) by_permission.emplace_back(name, std::move(hits));
    }
    if (breaking.empty()) return std::nullopt;
    NeverBroken out;
    std::unordered_map<size_t, size_t> position;  // grant index -> its place in out.grants
    for (auto &[g, b] : breaking) {
        position.emplace(g, out.grants.size());
        out.grants.push_back(std::move(b));
    }
    for (const auto &[name, hits] : by_permission) {
        std::vector<Rectangle> rects;
        for (const size_t g : hits) {
            const BreakingGrant &b = out.grants[position.at(g)];
            rects.push_back({&b.senders, &b.objects});
        }
        sweep(rects, name, examples, out);
    }
    return out;
}

// The derived-name graph under one set of names, searched from many starts.
class ReachGraph {
public:
    ReachGraph(const Policy &policy, const std::vector<std::string> &through)
        : edges_(derived_edges(policy, through)) {}  // ascending by source

    std::optional<std::vector<DerivedEdge>> shortest(const TypeSet &from, const TypeSet &to) const {
        std::unordered_map<uint32_t, std::optional<size_t>> parent;  // the edge that reached it
        std::vector<uint32_t> queue;
        for (size_t e = 0; e < edges_.size(); ++e)
            if ((e == 0 || edges_[e - 1].from != edges_[e].from) && set_holds(from, edges_[e].from))
                if (parent.emplace(edges_[e].from, std::nullopt).second)
                    queue.push_back(edges_[e].from);
        for (size_t next = 0; next < queue.size(); ++next) {
            const uint32_t u = queue[next];
            auto e = std::lower_bound(edges_.begin(), edges_.end(), u,
                                      [](const DerivedEdge &d, uint32_t v) { return d.from < v; });
            for (; e != edges_.end() && e->from == u; ++e) {
                const size_t index = static_cast<size_t>(e - edges_.begin());
                if (set_holds(to, e->to)) return chain(parent, index);
                if (parent.emplace(e->to, index).second) queue.push_back(e->to);
            }
        }
        return std::nullopt;
    }

private:
    std::vector<DerivedEdge> chain(
        const std::unordered_map<uint32_t, std::optional<size_t>> &parent, size_t last) const {
        std::vector<DerivedEdge> steps = {edges_[last]};
        for (auto at = parent.at(edges_[last].from); at; at = parent.at(edges_[*at].from))
            steps.push_back(edges_[*at]);
        std::reverse(steps.begin(), steps.end());
        return steps;
    }

    std::vector<DerivedEdge> edges_;
};

}  // namespace

std::vector<ClassGrants> model_grants(const Policy &policy, bool one_per_record) {
    std::vector<ClassGrants> out;
    std::unordered_map<std::string_view, bool> seen;
    for (const Class &cls : policy.classes) {
        if (!seen.emplace(cls.name, true).second) continue;
        ClassGrants &c = out.emplace_back();
        c.name = cls.name;
        const size_t slots = cls.permissions.size();
        std::vector<std::vector<uint32_t>> slot_permissions(slots);
        std::unordered_map<std::string_view, bool> named;
        for (const Permission &p : cls.permissions) {
            if (!named.emplace(p.name, true).second) continue;  // the first of a name answers
            const auto index = static_cast<uint32_t>(c.permissions.size());
            c.permissions.push_back(p.name);
            if (p.slot != kNoSlot && p.slot < slots) slot_permissions[p.slot].push_back(index);
        }
        // Senders whose rule for a slot grants the same objects share a grant
        // (most do: they came from one allow over a group).
        const auto before = [](const TypeSet &a, const TypeSet &b) {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(), [](const TypeInterval &x, const TypeInterval &y) {
                    return std::pair(x.low, x.high) < std::pair(y.low, y.high);
                });
        };
        std::vector<std::map<TypeSet, size_t, decltype(before)>> shared(slots,
                                                                        std::map<TypeSet, size_t, decltype(before)>(before));
        for (const ClassType &t : cls.types)
            for (size_t s = 0; s < t.rules.size() && s < slots; ++s) {
                if (slot_permissions[s].empty() || t.rules[s].empty()) continue;
                TypeSet objects = set_of(effective_ranges(t.rules[s]));
                if (objects.empty()) continue;
                if (!one_per_record) {
                    const auto it = shared[s].find(objects);
                    if (it != shared[s].end()) {
                        c.grants[it->second].senders.push_back({t.type_id, t.type_id});
                        continue;
                    }
                    shared[s].emplace(objects, c.grants.size());
                }
                c.grants.push_back(
                    {{{t.type_id, t.type_id}}, std::move(objects), slot_permissions[s]});
            }
        if (!one_per_record)
            for (Grant &g : c.grants) g.senders = normalise_set(std::move(g.senders));
    }
    return out;
}

Findings check_assertions(const Assertions &assertions, const std::vector<ClassGrants> &classes,
                          const Policy &policy, size_t examples) {
    Findings out;
    std::unordered_map<std::string_view, size_t> class_at;
    for (size_t c = 0; c < classes.size(); ++c) class_at.emplace(classes[c].name, c);
    std::map<size_t, GrantIndex> indexes;  // built for the classes that rules name
    for (size_t a = 0; a < assertions.never.size(); ++a) {
        const NeverAllow &rule = assertions.never[a];
        const auto c = class_at.find(rule.class_name);
        if (c == class_at.end()) continue;
        auto x = indexes.find(c->second);
        if (x == indexes.end()) x = indexes.emplace(c->second, index_class(classes[c->second])).first;
        if (auto broken = check_never(rule, x->second, examples)) {
            broken->assertion = a;
            out.never.push_back(std::move(*broken));
        }
    }
    std::map<std::vector<std::string>, ReachGraph> graphs;  // by the names they follow
    for (size_t a = 0; a < assertions.never_reach.size(); ++a) {
        const NeverReach &rule = assertions.never_reach[a];
        std::vector<std::string> names = rule.through;
        std::sort(names.begin(), names.end());
        auto g = graphs.find(names);
        if (g == graphs.end()) g = graphs.emplace(names, ReachGraph(policy, rule.through)).first;
        if (auto chain = g->second.shortest(normalise_set(rule.from), normalise_set(rule.to)))
            out.reach.push_back({a, std::move(*chain)});
    }
    return out;
}

std::string request_text(const Policy &policy, const Request &r, Quote quote) {
    if (!quote) quote = quote_name;
    return quote(type_label(policy, r.sender)) + " " + r.permission + " on " +
           quote(type_label(policy, r.object));
}

std::string chain_text(const Policy &policy, const std::vector<DerivedEdge> &chain, Quote quote) {
    if (!quote) quote = quote_name;
    if (chain.empty()) return "";
    std::string out = quote(type_label(policy, chain.front().from));
    for (const DerivedEdge &e : chain)
        out += " -" + std::string(e.name) + "-> " + quote(type_label(policy, e.to));
    return out;
}

std::string examples_text(const Policy &policy, const NeverBroken &broken, Quote quote) {
    std::string out;
    for (const Request &r : broken.examples)
        out += (out.empty() ? "" : ", ") + request_text(policy, r, quote);
    if (broken.requests > broken.examples.size()) out += ", ...";
    const std::string n = std::to_string(broken.requests);
    return out + " (" + n + (broken.requests == 1 ? " request" : " requests") + " in all)";
}

Findings check_policy(const Policy &policy, size_t examples) {
    return check_assertions(policy.assertions, model_grants(policy), policy, examples);
}

}  // namespace tavril::policy
