// source_assert.cpp: a source's assertions against its allows, and their
// messages. The allows become the check's grants one for one, so that a
// broken rule can name the allows that break it.
#include "source_assert.h"

#include <charconv>
#include <map>
#include <unordered_map>

#include "check.h"
#include "query.h"
#include "source_names.h"

namespace tavril::policy {

namespace {

// Turns the items of an allow back into sets, to say which of them reach
// into what a rule forbids.
class Items {
public:
    // The keys of types_ view the strings in policy.types, and the policy is kept by reference, so
    // it must outlive this object and its type names must stay put. A type's id is its position in
    // the vector.
    explicit Items(const Policy &policy) : policy_(policy) {
        for (uint32_t id = 0; id < policy.types.size(); ++id) types_.emplace(policy.types[id], id);
    }

    // "'user'", "group 'people' ('alice', ...)", "'a..b'", for the items that meet set.
    std::string meeting(const std::vector<std::string> &items, const TypeSet &set) const {
        std::string out;
        for (const std::string &item : items) {
            const TypeSet mine = resolve(item);
            const TypeSet both = intersect_sets(mine, set);
            // An item of the allow that has no type in the forbidden part did not help to break
            // the rule, so it is left out of the message.
            if (both.empty()) continue;
            std::string text = quoted(item);
            // A group's name alone would not say who is at fault, so the first type the group
            // shares with set is shown, with "..." when it shares more than one.
            if (policy_.groups.count(item)) {
                text = "group " + text + " (" + quoted(type_label(policy_, both.front().low)) +
                       (set_size(both) > 1 ? ", ..." : "") + ")";
            }
            out += (out.empty() ? "" : ", ") + text;
        }
        return out.empty() ? "?" : out;
    }

private:
    // Names are tried before numbers, so a type whose name is all digits wins over the id those
    // digits spell. The number must take up the whole text and fit 32 bits: "12x", "" and an
    // overflowing number give nothing.
    std::optional<uint32_t> bound(std::string_view text) const {
        if (const auto it = types_.find(text); it != types_.end()) return it->second;
        uint32_t id = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty())
            return std::nullopt;
        return id;
    }

    // The order of the tries decides what an ambiguous item means: a group first, then one type or
    // id, then a range. An item that is none of these gives the empty set, which meeting() skips.
    TypeSet resolve(const std::string &item) const {
        if (const auto g = policy_.groups.find(item); g != policy_.groups.end()) {
            TypeSet set;
            for (const uint32_t id : g->second) set.push_back({id, id});
            return normalise_set(std::move(set));
        }
        if (const auto id = bound(item)) return {{*id, *id}};
        // Both ends belong to the range, and each may be a name or a number. "3..7" gives {3, 7},
        // while "7..3" gives the empty set.
        const size_t dots = item.find("..");
        if (dots == std::string::npos) return {};
        const auto low = bound(std::string_view(item).substr(0, dots));
        const auto high = bound(std::string_view(item).substr(dots + 2));
        if (!low || !high || *low > *high) return {};
        return {{*low, *high}};
    }

    const Policy &policy_;
    std::unordered_map<std::string_view, uint32_t> types_;
};

// Brings its own leading space, so a rule without a reason leaves no gap or empty brackets in the
// message.
std::string because(const std::string &reason) { return reason.empty() ? "" : " (" + reason + ")"; }

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

TypeSet set_of(const std::vector<IdRange> &ranges) {
    TypeSet out;
    out.reserve(ranges.size());
    for (const IdRange &r : ranges) out.push_back({r.low, r.high});
    return out;
}

}  // namespace

// Keeps the items' text beside the resolved ids: the check works on the ids, and Items::meeting
// later goes back to the text to name the items that matter.
AllowRecord record_of(const AllowPlace &allow) {
    AllowRecord r;
    r.class_name = allow.class_name;
    for (const AllowPermission &p : allow.permissions) r.permissions.push_back(p.name);
    r.senders = set_of(allow.sender_ids);
    r.objects = set_of(allow.object_ids);
    r.where = allow.at;
    for (const AllowItem &i : allow.senders) r.sender_items.push_back(i.text);
    for (const AllowItem &i : allow.objects) r.object_items.push_back(i.text);
    return r;
}

std::vector<Diagnostic> check_source(const Policy &policy, const SourceAssertions &assertions,
                                         const std::vector<AllowRecord> &allows,
                                         const DerivedPlace &derived_place) {
    // One grant per allow; origin maps a class's grants back to the allows.
    std::vector<ClassGrants> classes;
    // The index found here is shared by classes, permission_at and origin, so the three must grow
    // together, one entry for each new class.
    std::map<std::string, size_t, std::less<>> class_at;
    std::vector<std::unordered_map<std::string, uint32_t>> permission_at;
    std::vector<std::vector<size_t>> origin;
    for (size_t i = 0; i < allows.size(); ++i) {
        const AllowRecord &a = allows[i];
        auto [it, fresh] = class_at.try_emplace(a.class_name, classes.size());
        if (fresh) {
            classes.push_back({a.class_name, {}, {}});
            permission_at.emplace_back();
            origin.emplace_back();
        }
        // Taken only after the push_back above, which may move the vector's elements and would
        // leave an earlier reference dangling.
        ClassGrants &c = classes[it->second];
        Grant g{a.senders, a.objects, {}};
        for (const std::string &p : a.permissions) {
            // Permissions are numbered within their class in order of first use. Allows of [read,
            // write] and then [write, list] give a class list of read, write, list and grants
            // holding 0, 1 and 1, 2.
            const auto [at, added] =
                permission_at[it->second].try_emplace(p, static_cast<uint32_t>(c.permissions.size()));
            if (added) c.permissions.push_back(p);
            g.permissions.push_back(at->second);
        }
        c.grants.push_back(std::move(g));
        // Pushed in step with c.grants, so grant g of class c is allows[origin[c][g]]. If allows 0
        // and 2 are of one class and 1 of another, origin is {0, 2} and {1}, and grant 1 of the
        // first class leads back to allow 2.
        origin[it->second].push_back(i);
    }
    const Findings f = check_assertions(assertions.rules, classes, policy);
    const Items items(policy);
    std::vector<Diagnostic> out;
    for (const NeverBroken &b : f.never) {
        const NeverAllow &rule = assertions.rules.never[b.assertion];
        const SourcePlace &header = assertions.never_at[b.assertion];
        // at() throws for a class that no allow names, so this relies on a broken rule having at
        // least one grant in its class.
        const size_t c = class_at.at(rule.class_name);
        const size_t n = b.grants.size();
        Diagnostic e{"broken-assertion", Severity::error, header,
                   "never rule of class " + quoted(rule.class_name) + " broken" +
                       because(rule.reason) + ": " + std::to_string(n) +
                       (n == 1 ? " allow grants" : " allows grant") + " what it forbids",
                   {}};
        // With 10 breaking grants, 8 get a note of their own and the note after the loop says "and
        // 2 more"; with exactly 8 that note is absent.
        for (size_t k = 0; k < n && k < kAllowNotes; ++k) {
            const BreakingGrant &g = b.grants[k];
            const AllowRecord &a = allows[origin[c][g.grant]];
            e.notes.push_back({SourcePlace(a.where.value_or(header)),
                               "this allow grants " + joined(g.permissions) + " to " +
                                   items.meeting(a.sender_items, g.senders) + ", on " +
                                   items.meeting(a.object_items, g.objects)});
        }
        if (n > kAllowNotes)
            e.notes.push_back({SourcePlace(header), "and " + std::to_string(n - kAllowNotes) +
                                           " more allows grant what it forbids"});
        e.notes.push_back({SourcePlace(header), "for example " + examples_text(policy, b, quoted)});
        out.push_back(std::move(e));
    }
    // The message reads both ends of the chain, so a reported chain must hold at least one step.
    for (const ReachBroken &b : f.reach) {
        const NeverReach &rule = assertions.rules.never_reach[b.assertion];
        const SourcePlace &header = assertions.reach_at[b.assertion];
        const size_t steps = b.chain.size();
        Diagnostic e{"broken-assertion", Severity::error, header,
                   "never_reach rule broken" + because(rule.reason) + ": " +
                       quoted(type_label(policy, b.chain.front().from)) + " reaches " +
                       quoted(type_label(policy, b.chain.back().to)) + " in " +
                       std::to_string(steps) + (steps == 1 ? " step" : " steps"),
                   {}};
        // One note for each step, in chain order. A step whose derived name has no known place
        // points at the rule's header instead.
        for (const DerivedEdge &step : b.chain)
            e.notes.push_back({SourcePlace(derived_place(step.from, step.name).value_or(header)),
                               quoted(type_label(policy, step.from)) + " -" +
                                   std::string(step.name) + "-> " +
                                   quoted(type_label(policy, step.to))});
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace tavril::policy
