// cmd_diff.cpp: `tavril diff`: what changed between two policies, in policy
// terms and type names. Exit codes as diff(1): 0 same decisions, 1 different.
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "policy/text.h"
#include "policy/source_why.h"
#include "query_common.h"
#include "source_text.h"

namespace tavril::tool {
namespace {

// Compares two policies and prints what changed, as text lines or as one JSON document. add_diff
// binds the arguments to a shared DiffOptions; run_diff loads A and then B, has policy::diff build
// a PolicyDiff, and hands it with both loaded policies to print_text or print_diff_json. Both
// printers resolve before-values against A and after-values against B, because an id can carry
// another name on each side. Both also ask side_allows which written allows lie behind a change of
// grants. The exit code is decided last, from d.same().
struct DiffOptions {
    std::string a, b;
    bool json = false;
};

// These words are also the "kind" values of the JSON output, so rewording one changes what scripts
// read. There is no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added.
const char *type_kind(policy::TypeChange::Kind k) {
    switch (k) {
        case policy::TypeChange::added:
            return "added";
        case policy::TypeChange::removed:
            return "removed";
        case policy::TypeChange::renamed:
            return "renamed";
        case policy::TypeChange::renumbered:
            return "renumbered";
    }
    return "";
}

const char *class_kind(policy::ClassChange::Kind k) {
    switch (k) {
        case policy::ClassChange::added:
            return "added";
        case policy::ClassChange::removed:
            return "removed";
        case policy::ClassChange::changed:
            return "changed";
    }
    return "";
}

// A rename keeps the id and shows two names, while a renumbering keeps the name and shows two ids.
// With plain names, that gives "type renamed: 5 old -> new" and "type renumbered: web 5 -> 7".
std::string type_change_text(const policy::TypeChange &t) {
    const std::string kind = std::string("type ") + type_kind(t.kind) + ": ";
    switch (t.kind) {
        case policy::TypeChange::renamed:
            return kind + std::to_string(t.id) + " " + policy::display_name(t.old_name) + " -> " +
                   policy::display_name(t.name);
        case policy::TypeChange::renumbered:
            return kind + policy::display_name(t.name) + " " + std::to_string(t.old_id) + " -> " +
                   std::to_string(t.id);
        // Added and removed types have a single name and id, so both share this form and differ
        // only in the word from type_kind.
        default:
            return kind + policy::display_name(t.name) + " (" + std::to_string(t.id) + ")";
    }
}

// Source and target types are named as the policy that holds them names them.
std::string target_text(const policy::Policy &p, const std::optional<uint32_t> &t) {
    // An empty optional means the derived name has no target on that side, so a name that is new
    // in B reads "(none) -> target".
    return t ? type_text(p, *t) : "(none)";
}

std::string sender_range_text(const policy::Policy &p, const std::pair<uint32_t, uint32_t> &s) {
    if (s.first == s.second) return type_text(p, s.first);
    // Sender bounds are 32-bit but range_text takes 16-bit ones, so both must fit before the
    // casts. Without the check, 70000 would be cut to 4464 and the wrong type named.
    if (s.first <= 0xFFFF && s.second <= 0xFFFF)
        return range_text(p, {static_cast<uint16_t>(s.first), static_cast<uint16_t>(s.second)});
    // A range with a bound above 0xFFFF is printed as bare numbers, such as 3..70000.
    return std::to_string(s.first) + ".." + std::to_string(s.second);
}

// The allows of one side behind a change of grants: those of its class and
// permission that name one of its senders; on the side that grants it,
// those whose objects meet the change's. Empty without places.
std::vector<size_t> side_allows(const LoadedPolicy &side, const policy::GrantChange &g,
                                bool granting) {
    std::vector<size_t> out;
    if (!side.places) return out;
    for (const size_t k : side.places->allows_of(g.class_name)) {
        const policy::AllowPlace &a = side.places->allows[k];
        if (!a.names_permission(g.permission)) continue;
        // Two closed ranges overlap when each starts no later than the other ends. For senders
        // 4..6, an allow for 6..9 counts (6 <= 6 and 4 <= 9), while one for 7..9 does not (7 > 6).
        const bool names = std::any_of(a.sender_ids.begin(), a.sender_ids.end(), [&](const auto &r) {
            return r.low <= g.senders.second && g.senders.first <= r.high;
        });
        if (!names) continue;
        const bool meets = std::any_of(g.objects.begin(), g.objects.end(), [&](const policy::Range &o) {
            return std::any_of(a.object_ids.begin(), a.object_ids.end(), [&](const auto &r) {
                return r.low <= o.high && o.low <= r.high;
            });
        });
        // One test serves both roles: the granting side keeps allows whose objects meet the
        // change, the other side keeps those whose objects meet none of its ranges.
        if (meets == granting) out.push_back(k);
        // Only the other side's list is cut, at policy::kNearest entries; the granting side's
        // stays complete, since those allows are the cause of the grant.
        if (!granting && out.size() == policy::kNearest) break;
    }
    return out;
}

// Dereferences side.places without a test, so the indexes must come from side_allows for the same
// side, which returns none when there are no places.
void print_side(const char *label, const LoadedPolicy &side, const std::vector<size_t> &allows) {
    for (const size_t k : allows)
        std::cout << "    " << label << ": " << allow_text(*side.places, side.places->allows[k])
                  << "\n";
}

// Names come from B where B has them (what the policy is becoming), else A.
const policy::Policy &namer(const policy::Policy &a, const policy::Policy &b, uint32_t id) {
    // Ids index the type list, so if B has ten types, id 9 is named by B and id 10 by A.
    return id < b.types.size() ? b : a;
}

void print_text(const LoadedPolicy &in_a, const LoadedPolicy &in_b, const policy::PolicyDiff &d) {
    const policy::Policy &a = in_a.policy, &b = in_b.policy;
    if (d.policy_id)
        std::cout << "policy id: " << d.policy_id->first << " -> " << d.policy_id->second << "\n";
    for (const policy::TypeChange &t : d.types) std::cout << type_change_text(t) << "\n";
    for (const policy::DerivedChange &c : d.derived)
        std::cout << "derived " << type_text(namer(a, b, c.source), c.source) << " -"
                  << policy::display_name(c.name) << "-> " << target_text(a, c.before) << " -> "
                  << target_text(b, c.after) << "\n";
    for (const policy::ClassChange &c : d.classes) {
        std::cout << "class " << class_kind(c.kind) << ": " << policy::display_name(c.name);
        for (const std::string &n : c.notes) std::cout << "; " << policy::printable_line(n);
        std::cout << "\n";
    }
    for (const policy::GrantChange &g : d.grants) {
        // The ids of a removed grant belong to A and those of an added one to B; naming them
        // through the other policy could show a different type.
        const policy::Policy &p = g.added ? b : a;
        std::cout << (g.added ? "+ " : "- ") << policy::display_name(g.class_name) << " "
                  << policy::display_name(g.permission) << ": " << sender_range_text(p, g.senders)
                  << " on " << ranges_text(p, g.objects) << "\n";
        // The side that grants first: its allows grant it; the other's
        // name the senders for other objects.
        const LoadedPolicy &granting = g.added ? in_b : in_a, &other = g.added ? in_a : in_b;
        // The letter follows the policy and not the printing order, so a removed grant lists its A
        // lines before its B lines.
        print_side(g.added ? "B" : "A", granting, side_allows(granting, g, true));
        print_side(g.added ? "A" : "B", other, side_allows(other, g, false));
    }
}

nlohmann::json optional_type(const policy::Policy &p, const std::optional<uint32_t> &t) {
    return t ? type_json(p, *t) : nlohmann::json();
}

// Carries the same changes as print_text, but names and notes go in as they are, without
// display_name or printable_line.
void print_diff_json(const LoadedPolicy &in_a, const LoadedPolicy &in_b,
                     const policy::PolicyDiff &d) {
    const policy::Policy &a = in_a.policy, &b = in_b.policy;
    nlohmann::json types = nlohmann::json::array();
    for (const policy::TypeChange &t : d.types) {
        nlohmann::json j = {{"kind", type_kind(t.kind)}, {"name", t.name}, {"id", t.id}};
        // old_name and old_id exist only on the kinds that have them, so a reader must look at
        // "kind" before using either key.
        if (t.kind == policy::TypeChange::renamed) j["old_name"] = t.old_name;
        if (t.kind == policy::TypeChange::renumbered) j["old_id"] = t.old_id;
        types.push_back(j);
    }
    nlohmann::json derived = nlohmann::json::array();
    for (const policy::DerivedChange &c : d.derived)
        derived.push_back({{"source", type_json(namer(a, b, c.source), c.source)},
                           {"name", c.name},
                           {"before", optional_type(a, c.before)},
                           {"after", optional_type(b, c.after)}});
    nlohmann::json classes = nlohmann::json::array();
    for (const policy::ClassChange &c : d.classes)
        classes.push_back({{"kind", class_kind(c.kind)}, {"name", c.name}, {"notes", c.notes}});
    nlohmann::json grants = nlohmann::json::array();
    for (const policy::GrantChange &g : d.grants) {
        const policy::Policy &p = g.added ? b : a;
        // Unlike the text form, the rules sit under fixed keys. The last argument of side_allows
        // marks the granting side: for an added grant it is false for A and true for B.
        grants.push_back(
            {{"change", g.added ? "added" : "removed"},
             {"class", g.class_name},
             {"permission", g.permission},
             {"senders",
              {{"low", type_json(p, g.senders.first)}, {"high", type_json(p, g.senders.second)}}},
             {"objects", ranges_json(p, g.objects)},
             {"rules",
              {{"a", rules_json(in_a.places, side_allows(in_a, g, !g.added))},
               {"b", rules_json(in_b.places, side_allows(in_b, g, g.added))}}}});
    }
    // Stays JSON null when the policy id did not change, so the key is present either way.
    nlohmann::json policy_id;
    if (d.policy_id) policy_id = {{"before", d.policy_id->first}, {"after", d.policy_id->second}};
    print_json({{"same", d.same()},
                {"policy_id", policy_id},
                {"types", types},
                {"derived", derived},
                {"classes", classes},
                {"grants", grants}});
}

void run_diff(const DiffOptions &o) {
    // Both policies must stay alive until printing ends, because the printers still read type
    // names and places from them after the diff is made.
    const LoadedPolicy &a = kept(load_input(o.a));
    const LoadedPolicy &b = kept(load_input(o.b));
    const policy::PolicyDiff d = policy::diff(a.policy, b.policy);
    if (o.json)
        print_diff_json(a, b, d);
    else
        print_text(a, b, d);
    // Comes after the printing, so the changes are written in either format before the command
    // ends with the "different" code.
    if (!d.same()) exit_with(kExitNo);
}

}  // namespace

void add_diff(CLI::App &app) {
    // The options are bound by reference and filled at parse time, after this function has
    // returned; the copy of the pointer in the callback keeps them alive until then.
    auto o = std::make_shared<DiffOptions>();
    CLI::App *cmd = app.add_subcommand(
        "diff",
        "What changed between two policies: types, derived names, classes, and per permission "
        "the sender and object types granted in one and not the other.\n"
        "Exit codes: 0 same decisions, 1 different, 2 error.");
    cmd->add_option("A", o->a, "the policy before (file or source)")->required();
    cmd->add_option("B", o->b, "the policy after (file or source)")->required();
    cmd->add_flag("--json", o->json, "print the changes as JSON");
    cmd->callback([o] { run_diff(*o); });
}

}  // namespace tavril::tool
