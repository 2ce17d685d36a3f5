// expect.cpp: test files read against a policy, expectations decided, and
// the coverage of the allows.
#include "expect.h"

#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "check.h"
#include "query.h"
#include "reader.h"
#include "source_names.h"

namespace tavril::policy {

namespace {

// Lists the keys one kind of table may hold. The first optional key is the table's label, which
// read_table takes with front(), so optional must never be empty.
struct KeySpec {
    std::string_view table;
    std::vector<std::string_view> required, optional;
};

// read_table tells the kinds apart by the address of these constants, so they must be passed by
// reference; a copy would match neither comparison and be read as a reach table.
const KeySpec kCheckKeys{"expect", {"class", "permission", "sender", "object", "result"}, {"name"}};
// The label is "title" here because "name" already holds the derived name to follow.
const KeySpec kDeriveKeys{"expect_derive", {"from", "name", "to"}, {"title"}};
const KeySpec kReachKeys{"expect_reach", {"from", "to", "result"}, {"name"}};

// Reads one file and is then spent: run() moves the result out, so each file needs its own reader.
// The sources and the policy are held by reference and must outlive it.
class TestReader {
public:
    TestReader(const SourceSet &sources, uint32_t file, const Policy &policy)
        : sources_(sources), file_(file), policy_(policy) {
        out_.path = sources.path(file);
        // Ids are positions in policy.types. emplace keeps the entry already present, so a name
        // listed twice resolves to its lowest id.
        for (uint32_t id = 0; id < policy.types.size(); ++id) types_.emplace(policy.types[id], id);
    }

    // A syntax error ends the reading with one diagnostic and no expectations. Later errors cost
    // only the key or table they occur in, so a single run can report several of them.
    TestFile run() {
        toml::table root;
        try {
            root = toml::parse(sources_.text(file_), sources_.path(file_));
        } catch (const toml::parse_error &e) {
            error("syntax", e.source().begin, std::string(e.description()));
            // out_ is a member, so a plain return would copy it.
            return std::move(out_);
        }
        for (auto &&[key, value] : root) {
            const std::string_view k = key.str();
            const KeySpec *shape = k == "expect"          ? &kCheckKeys
                                  : k == "expect_derive" ? &kDeriveKeys
                                  : k == "expect_reach"  ? &kReachKeys
                                                         : nullptr;
            if (!shape) {
                error("unknown-key", key.source().begin, "unknown key " + quoted(k) +
                                              " in a test file (the keys here: [[expect]], "
                                              "[[expect_derive]], [[expect_reach]])");
                continue;
            }
            const toml::array *tables = value.as_array();
            // An array of inline tables passes this test as well. It also guarantees that
            // as_table() below is not null for any element.
            if (!tables || !tables->is_array_of_tables()) {
                error("wrong-type", key.source().begin,
                      quoted(k) + " must be tables ([[" + std::string(k) + "]])");
                continue;
            }
            for (const toml::node &t : *tables) read_table(*shape, *t.as_table());
        }
        std::stable_sort(out_.expectations.begin(), out_.expectations.end(),
                         [](const Expectation &a, const Expectation &b) {
                             return std::pair(a.where.line, a.where.column) <
                                    std::pair(b.where.line, b.where.column);
                         });
        return std::move(out_);
    }

private:
    SourcePlace at(const toml::source_position &p) const {
        return {file_, p.line, sources_.byte_column(file_, p.line, p.column)};
    }
    void error(std::string_view id, const toml::source_position &p, std::string message) {
        out_.diagnostics.push_back({id, Severity::error, at(p), std::move(message), {}});
        // The count rises with every diagnostic, because read_table compares it before and after
        // to learn whether a table was read without error.
        ++out_.errors;
    }

    // Reports all unknown and missing keys of a table before answering. A misspelled "sendr"
    // yields two errors, the unknown key and the missing "sender". A true result means every
    // required key is present, and the value readers below rely on that when they use t.get()
    // without a null test.
    bool keys_sound(const KeySpec &shape, const toml::table &t) {
        bool ok = true;
        for (auto &&[key, value] : t) {
            const std::string_view name = key.str();
            const auto known = [name](const std::vector<std::string_view> &list) {
                return std::find(list.begin(), list.end(), name) != list.end();
            };
            if (known(shape.required) || known(shape.optional)) continue;
            // Suggestions are drawn from both lists, joined in a copy so that the shared constant
            // stays unchanged.
            std::vector<std::string_view> all = shape.required;
            all.insert(all.end(), shape.optional.begin(), shape.optional.end());
            const std::string_view close = closest(key.str(), all);
            error("unknown-key", key.source().begin,
                  "unknown key " + quoted(key.str()) + " in [[" + std::string(shape.table) + "]]" +
                      (close.empty() ? "" : " (did you mean " + quoted(close) + "?)"));
            ok = false;
        }
        for (const std::string_view k : shape.required)
            if (!t.contains(k)) {
                error("missing-key", t.source().begin,
                      "[[" + std::string(shape.table) + "]] needs " + quoted(k));
                ok = false;
            }
        return ok;
    }

    // The key must be present, since the node is dereferenced unchecked: either a required key
    // that keys_sound has confirmed or one tested with contains(). An empty string is accepted as
    // it is.
    std::optional<std::string> text(const toml::table &t, std::string_view key) {
        const toml::node *n = t.get(key);
        if (const auto *s = n->as_string()) return s->get();
        error("wrong-type", n->source().begin, quoted(key) + " must be a string");
        return std::nullopt;
    }

    // Takes an id or a name. An integer is only checked to fit 32 bits and is not compared with
    // the number of types in the policy; a string must match a type name exactly.
    std::optional<uint32_t> type(const toml::table &t, std::string_view key) {
        const toml::node *n = t.get(key);
        if (const auto *i = n->as_integer()) {
            // The limits are tested on the 64-bit value before the cast, which would otherwise
            // wrap: 4294967296 would turn into 0 and -1 into 4294967295.
            if (i->get() >= 0 && i->get() <= int64_t{0xFFFFFFFF}) return static_cast<uint32_t>(i->get());
            error("wrong-type", n->source().begin, "a type id is an integer from 0 to 4294967295");
            return std::nullopt;
        }
        const auto *s = n->as_string();
        if (!s) {
            error("wrong-type", n->source().begin, quoted(key) + " must be a type name or a type id");
            return std::nullopt;
        }
        if (const auto it = types_.find(s->get()); it != types_.end()) return it->second;
        std::vector<std::string_view> known(policy_.types.begin(), policy_.types.end());
        const std::string_view close = closest(s->get(), known);
        error("unknown-name", n->source().begin, "unknown type " + quoted(s->get()) +
                                     (close.empty() ? "" : " (did you mean " + quoted(close) + "?)"));
        return std::nullopt;
    }

    // An unset result means an error was reported, which callers must keep apart from false,
    // meaning "refused". A TOML boolean is rejected too, as only the two words count.
    std::optional<bool> result(const toml::table &t) {
        const toml::node *n = t.get("result");
        if (const auto *s = n->as_string()) {
            if (s->get() == "granted") return true;
            if (s->get() == "refused") return false;
        }
        error("wrong-type", n->source().begin, "result is \"granted\" or \"refused\"");
        return std::nullopt;
    }

    // Needs class_name and permission already stored in e; the table is used only to place the
    // error at the offending value. The class is settled first, because the permission is looked
    // up among that class's own permissions.
    bool class_and_permission(const toml::table &t, Expectation &e) {
        const Class *cls = policy_.find_class(e.class_name);
        if (!cls) {
            std::vector<std::string_view> known;
            for (const Class &c : policy_.classes) known.push_back(c.name);
            const std::string_view close = closest(e.class_name, known);
            error("unknown-name", t.get("class")->source().begin,
                  "unknown class " + quoted(e.class_name) +
                      (close.empty() ? "" : " (did you mean " + quoted(close) + "?)"));
            return false;
        }
        std::vector<std::string_view> known;
        for (const Permission &p : cls->permissions) known.push_back(p.name);
        if (std::find(known.begin(), known.end(), e.permission) != known.end()) return true;
        const std::string_view close = closest(e.permission, known);
        error("unknown-name", t.get("permission")->source().begin,
              "unknown permission " + quoted(e.permission) + " in class " + quoted(e.class_name) +
                  (close.empty() ? "" : " (did you mean " + quoted(close) + "?)"));
        return false;
    }

    // Adds one expectation or none. Every path that leaves early has already reported at least one
    // error.
    void read_table(const KeySpec &shape, const toml::table &t) {
        if (!keys_sound(shape, t)) return;
        Expectation e;
        e.where = at(t.source().begin);
        // A label of the wrong type does not stop the reading, so the other values still get
        // checked. With name = 5 in an otherwise good table, the count has grown by the end and
        // the expectation is dropped there.
        const size_t errors = out_.errors;
        const std::string_view label = shape.optional.front();
        if (t.contains(label))
            if (auto n = text(t, label)) e.name = *n;
        if (&shape == &kCheckKeys) {
            e.kind = Expectation::Kind::check;
            // All five values are read before any is tested, so one run reports every bad value in
            // the table instead of just the first.
            const auto c = text(t, "class"), p = text(t, "permission");
            const auto s = type(t, "sender"), o = type(t, "object");
            const auto r = result(t);
            if (!c || !p || !s || !o || !r) return;
            e.class_name = *c, e.permission = *p, e.sender = *s, e.object = *o, e.granted = *r;
            if (!class_and_permission(t, e)) return;
        } else if (&shape == &kDeriveKeys) {
            e.kind = Expectation::Kind::derive;
            const auto f = type(t, "from");
            const auto n = text(t, "name");
            std::optional<uint32_t> to;
            const toml::node *target = t.get("to");
            // The string "none" means that the derived name leads nowhere, unless the policy has a
            // type called "none", in which case it names that type. For the first meaning e.to
            // stays unset, and the flag keeps this apart from a "to" that failed to resolve.
            const bool none = target->is_string() && target->as_string()->get() == "none" &&
                              !types_.count("none");
            if (!none) to = type(t, "to");
            if (!f || !n || (!none && !to)) return;
            e.from = *f, e.derived_name = *n, e.to = to;
        } else {
            e.kind = Expectation::Kind::reach;
            const auto f = type(t, "from"), to = type(t, "to");
            const auto r = result(t);
            if (!f || !to || !r) return;
            e.from = *f, e.to = *to, e.granted = *r;
        }
        if (out_.errors == errors) out_.expectations.push_back(std::move(e));
    }

    const SourceSet &sources_;
    uint32_t file_;
    const Policy &policy_;
    // The keys are views into the strings of policy_.types, so that list must not change while the
    // reader is in use.
    std::unordered_map<std::string_view, uint32_t> types_;
    TestFile out_;
};

std::string name_of(const Policy &p, uint32_t id) { return quote_name(type_label(p, id)); }

// The reason comes from the policy itself, not from the Decider, so the two can disagree when the
// Decider is backed by something else. decided is used only where no case below returns a text.
// The index is built anew on each call, a cost paid for every check that is run.
std::string check_why(const Policy &policy, const Expectation &e, bool decided) {
    const PolicyIndex index = build_index(policy);
    CheckQuestion q{e.class_name, e.permission, e.sender, e.object, policy.policy_id, false, {}};
    const Explanation x = explain(index, q);
    const std::string who = name_of(policy, e.sender);
    switch (x.decision) {
        case Decision::range_holds:
            // The first walked range that holds supplies the text. A range of one type prints a
            // single name, a wider one prints as low..high.
            for (const WalkedRange &w : x.walked)
                if (w.outcome == RangeOutcome::holds)
                    return who + " holds " + e.permission + " on " +
                           name_of(policy, w.range.low) +
                           (w.range.low == w.range.high ? "" : ".." + name_of(policy, w.range.high));
            break;
        case Decision::range_stopped:
        case Decision::ranges_exhausted:
        case Decision::rule_empty: {
            std::string objects;
            // There may be no record, or the slot may lie past the record's rules; objects then
            // stays empty and the parenthesis is left out of the text.
            if (x.record && x.lookup.slot < x.record->rules.size())
                for (const Range &r : effective_ranges(x.record->rules[x.lookup.slot]))
                    objects += (objects.empty() ? "" : ", ") + name_of(policy, r.low) +
                               (r.low == r.high ? "" : ".." + name_of(policy, r.high));
            return "no rule gives " + who + " " + e.permission + " on " +
                   name_of(policy, e.object) +
                   (objects.empty() ? "" : " (" + who + " holds it on " + objects + ")");
        }
        case Decision::no_record:
            return who + " holds nothing in class " + quote_name(e.class_name);
        case Decision::superuser:
        case Decision::fallback_refuses:
        case Decision::strict_failed:
            return "permission " + quote_name(e.permission) + " of class " +
                   quote_name(e.class_name) + " has no rule slot, so no sender holds it";
    }
    return decided ? "granted" : "refused";
}

std::string derived_names_text(const Policy &policy, uint32_t from) {
    std::string out;
    for (const DerivedEdge &edge : derived_edges(policy))
        if (edge.from == from)
            out += (out.empty() ? "" : ", ") + std::string(edge.name) + " -> " +
                   name_of(policy, edge.to);
    return out.empty() ? name_of(policy, from) + " has no derived names"
                       : name_of(policy, from) + "'s derived names: " + out;
}

}  // namespace

TestFile read_tests(const SourceSet &sources, uint32_t file, const Policy &policy) {
    return TestReader(sources, file, policy).run();
}

std::string place_text(const SourceSet &sources, const SourcePlace &at) {
    // A file id outside the sources still gives a printable place, such as "<no source>:4:1".
    const std::string path = at.file < sources.size() ? sources.path(at.file) : "<no source>";
    return path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

std::string question_text(const Policy &policy, const Expectation &e) {
    switch (e.kind) {
        case Expectation::Kind::check:
            return e.class_name + " " + e.permission + ": " + type_label(policy, e.sender) +
                   " on " + type_label(policy, e.object);
        case Expectation::Kind::derive:
            return type_label(policy, e.from) + " -" + e.derived_name + "->";
        case Expectation::Kind::reach:
            // e.to is dereferenced unchecked, so a reach expectation must have it set, as
            // read_table ensures.
            return type_label(policy, e.from) + " reaches " + type_label(policy, *e.to);
    }
    return "";
}

std::string expectation_title(const Policy &policy, const Expectation &e) {
    return e.name.empty() ? question_text(policy, e) : e.name;
}

// Both functions capture the policy by reference, so it must outlive the returned Decider.
Decider model_decider(const Policy &policy) {
    Decider d;
    d.check = [&policy](const std::string &c, const std::string &perm, uint32_t s, uint32_t o) {
        const auto slot = policy.resolve(c, perm, policy.policy_id);
        // The slot is tested first, so a class and permission that do not resolve count as refused
        // and nothing is dereferenced.
        return slot && policy.grants(*policy.find_class(c), *slot, s, o);
    };
    d.derive = [&policy](uint32_t from, const std::string &name) {
        return policy.derived_type(from, name);
    };
    return d;
}

// "granted by the allow at FILE:LINE:COL" for the allows that grant the request.
std::string granting_allows(const std::vector<AllowRecord> &allows, const SourceSet &sources,
                            const Expectation &e) {
    std::string out;
    size_t n = 0;
    for (const AllowRecord &a : allows) {
        // Allows without a place are passed over, since there would be nothing to print for them.
        if (a.class_name != e.class_name || !a.where || !set_holds(a.senders, e.sender) ||
            !set_holds(a.objects, e.object) ||
            std::find(a.permissions.begin(), a.permissions.end(), e.permission) ==
                a.permissions.end())
            continue;
        // n counts every match, but only the first three places are written. Five matching allows
        // give three places followed by " and 2 more".
        if (n++ < 3)
            out += std::string(out.empty() ? "" : ", ") + place_text(sources, *a.where);
    }
    if (n == 0) return "";
    if (n > 3) out += " and " + std::to_string(n - 3) + " more";
    return (n == 1 ? "granted by the allow at " : "granted by the allows at ") + out;
}

// Check and derive expectations go to the Decider, whose matching function must be set, because
// calling an empty std::function throws. Reach expectations are worked out from the policy alone,
// so the Decider has no influence on them.
Outcome run_expectation(const Policy &policy, const Decider &decider, const Expectation &e,
                        const std::vector<AllowRecord> *allows, const SourceSet *sources) {
    Outcome out;
    const auto word = [](bool granted) { return granted ? "granted" : "refused"; };
    switch (e.kind) {
        case Expectation::Kind::check: {
            const bool granted = decider.check(e.class_name, e.permission, e.sender, e.object);
            out.passed = granted == e.granted;
            out.expected = word(e.granted);
            out.decided = word(granted);
            out.why = check_why(policy, e, granted);
            // The allows are cited only when the Decider granted the request, even if the
            // expectation was "refused"; a failed test then shows which allows are responsible.
            if (granted && allows && sources)
                if (const std::string by = granting_allows(*allows, *sources, e); !by.empty())
                    out.why += "; " + by;
            break;
        }
        case Expectation::Kind::derive: {
            const uint32_t got = decider.derive(e.from, e.derived_name);
            const auto text = [&](std::optional<uint32_t> t) {
                return t && *t != kNoType ? name_of(policy, *t) : std::string("none");
            };
            // An unset target is compared as kNoType, so an expected "none" passes exactly when
            // the Decider finds no type.
            out.passed = got == e.to.value_or(kNoType);
            out.expected = text(e.to);
            out.decided = text(got);
            out.why = derived_names_text(policy, e.from);
            break;
        }
        case Expectation::Kind::reach: {
            Assertions probe;
            // The question is put as a ban: an assertion that e.from never reaches e.to, each
            // given as a range of one id. A finding against it proves that a chain exists and
            // supplies the chain for the text, so an expected "granted" passes when the assertion
            // is broken.
            probe.never_reach.push_back({{{e.from, e.from}}, {{*e.to, *e.to}}, {}, ""});
            const Findings f = check_assertions(probe, {}, policy);
            const bool reached = !f.reach.empty();
            out.passed = reached == e.granted;
            out.expected = word(e.granted);
            out.decided = word(reached);
            out.why = reached ? "the chain " + chain_text(policy, f.reach[0].chain)
                              : "no chain of derived names leads from " + name_of(policy, e.from) +
                                    " to " + name_of(policy, *e.to);
            break;
        }
    }
    return out;
}

std::vector<Coverable> coverables_of(const Policy &policy) {
    std::vector<Coverable> out;
    for (ClassGrants &c : model_grants(policy, true))
        for (Grant &g : c.grants) {
            // Senders and objects are moved out of the temporary grants, which are not needed
            // again. The place stays unset, as a model's rules have no source line.
            Coverable item{c.name, {}, std::move(g.senders), std::move(g.objects), std::nullopt, {}, {}};
            // A grant stores its permissions as indices into the class's list, so each is turned
            // back into its name here.
            for (const uint32_t p : g.permissions) item.permissions.push_back(c.permissions[p]);
            out.push_back(std::move(item));
        }
    return out;
}

// The result runs parallel to items, and 0 marks an item that no check asks about. The expected
// result plays no part: a check that expects "refused" counts as well if the item covers its
// request.
std::vector<size_t> coverage(const std::vector<Coverable> &items,
                             const std::vector<const Expectation *> &expectations) {
    // Grouping by class and permission lets each item look only at checks that could concern it.
    // The keys are views into the expectations' strings, which must stay alive during the call.
    std::map<std::pair<std::string_view, std::string_view>, std::vector<const Expectation *>> asked;
    for (const Expectation *e : expectations)
        if (e->kind == Expectation::Kind::check) asked[{e->class_name, e->permission}].push_back(e);
    std::vector<size_t> hits(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
        const Coverable &item = items[i];
        for (const std::string &perm : item.permissions) {
            const auto it = asked.find({item.class_name, perm});
            if (it == asked.end()) continue;
            // The bool adds 1 when both the sender and the object lie in the item's sets,
            // otherwise 0. Of three checks on the same permission, two with a matching sender and
            // object, the item gains 2.
            for (const Expectation *e : it->second)
                hits[i] += set_holds(item.senders, e->sender) && set_holds(item.objects, e->object);
        }
    }
    return hits;
}

}  // namespace tavril::policy
