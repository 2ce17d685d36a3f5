// cmd_diff.cpp: `tavril diff`: what changed between two policies, in policy
// terms and type names. Exit codes as diff(1): 0 same decisions, 1 different.
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

struct DiffOptions {
    std::string a, b;
    bool json = false;
};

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

std::string type_change_text(const policy::TypeChange &t) {
    const std::string kind = std::string("type ") + type_kind(t.kind) + ": ";
    switch (t.kind) {
        case policy::TypeChange::renamed:
            return kind + std::to_string(t.id) + " " + policy::display_name(t.old_name) + " -> " +
                   policy::display_name(t.name);
        case policy::TypeChange::renumbered:
            return kind + policy::display_name(t.name) + " " + std::to_string(t.old_id) + " -> " +
                   std::to_string(t.id);
        default:
            return kind + policy::display_name(t.name) + " (" + std::to_string(t.id) + ")";
    }
}

// Source and target types are named as the policy that holds them names them.
std::string target_text(const policy::Policy &p, const std::optional<uint32_t> &t) {
    return t ? type_text(p, *t) : "(none)";
}

std::string sender_range_text(const policy::Policy &p, const std::pair<uint32_t, uint32_t> &s) {
    if (s.first == s.second) return type_text(p, s.first);
    if (s.first <= 0xFFFF && s.second <= 0xFFFF)
        return range_text(p, {static_cast<uint16_t>(s.first), static_cast<uint16_t>(s.second)});
    return std::to_string(s.first) + ".." + std::to_string(s.second);
}

// Names come from B where B has them (what the policy is becoming), else A.
const policy::Policy &namer(const policy::Policy &a, const policy::Policy &b, uint32_t id) {
    return id < b.types.size() ? b : a;
}

void print_text(const policy::Policy &a, const policy::Policy &b, const policy::PolicyDiff &d) {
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
        const policy::Policy &p = g.added ? b : a;
        std::cout << (g.added ? "+ " : "- ") << policy::display_name(g.class_name) << " "
                  << policy::display_name(g.permission) << ": " << sender_range_text(p, g.senders)
                  << " on " << ranges_text(p, g.objects) << "\n";
    }
}

nlohmann::json optional_type(const policy::Policy &p, const std::optional<uint32_t> &t) {
    return t ? type_json(p, *t) : nlohmann::json();
}

void print_diff_json(const policy::Policy &a, const policy::Policy &b,
                     const policy::PolicyDiff &d) {
    nlohmann::json types = nlohmann::json::array();
    for (const policy::TypeChange &t : d.types) {
        nlohmann::json j = {{"kind", type_kind(t.kind)}, {"name", t.name}, {"id", t.id}};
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
        grants.push_back(
            {{"change", g.added ? "added" : "removed"},
             {"class", g.class_name},
             {"permission", g.permission},
             {"senders",
              {{"low", type_json(p, g.senders.first)}, {"high", type_json(p, g.senders.second)}}},
             {"objects", ranges_json(p, g.objects)}});
    }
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
    const LoadedPolicy a = load_input(o.a);
    const LoadedPolicy b = load_input(o.b);
    const policy::PolicyDiff d = policy::diff(a.policy, b.policy);
    if (o.json)
        print_diff_json(a.policy, b.policy, d);
    else
        print_text(a.policy, b.policy, d);
    if (!d.same()) exit_with(kExitNo);
}

}  // namespace

void add_diff(CLI::App &app) {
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
