// cmd_who.cpp: `tavril who`: every sender type that holds a permission on an
// object, with the source's groups folded back where the policy has them.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"
#include "source_text.h"

namespace tavril::tool {
namespace {

struct WhoOptions {
    std::vector<std::string> files;
    std::string class_name, permission, object;
    bool json = false;
    bool why = false;
};

// Per sender, the allows that grant it: one pass over the allows that name
// the permission and hold the object, each sender of theirs that holds it
// taking the allow (so the work is the allows' size, not senders times
// allows).
std::map<uint32_t, std::vector<size_t>> allows_by_sender(const LoadedPolicy &in,
                                                         const WhoOptions &o, uint32_t object,
                                                         const std::vector<uint32_t> &senders) {
    std::map<uint32_t, std::vector<size_t>> out;
    if (!in.places) return out;
    for (const size_t k : in.places->allows_of(o.class_name)) {
        const policy::AllowPlace &a = in.places->allows[k];
        if (!a.names_permission(o.permission) || !policy::contains(a.object_ids, object)) continue;
        for (const policy::IdRange &r : a.sender_ids) {
            auto it = std::lower_bound(senders.begin(), senders.end(), r.low);
            for (; it != senders.end() && *it <= r.high; ++it) out[*it].push_back(k);
        }
    }
    return out;
}

nlohmann::json why_json(const LoadedPolicy &in, const WhoOptions &o, uint32_t object,
                        const std::vector<uint32_t> &senders) {
    const auto by_sender = allows_by_sender(in, o, object, senders);
    nlohmann::json out = nlohmann::json::array();
    for (uint32_t s : senders) {
        const auto it = by_sender.find(s);
        out.push_back({{"sender", type_json(in.policy, s)},
                       {"rules", rules_json(in.places, it == by_sender.end()
                                                           ? std::vector<size_t>{}
                                                           : it->second)}});
    }
    return out;
}

void print_why(const LoadedPolicy &in, const WhoOptions &o, uint32_t object,
               const std::vector<uint32_t> &senders) {
    if (!in.places) std::cerr << "tavril: " << no_places_hint(in) << "\n";
    const auto by_sender = allows_by_sender(in, o, object, senders);
    for (uint32_t s : senders) {
        std::cout << type_text(in.policy, s) << "\n";
        const auto it = by_sender.find(s);
        if (it == by_sender.end()) continue;
        for (size_t k : it->second)
            std::cout << "  by " << allow_text(*in.places, in.places->allows[k]) << "\n";
    }
}

void run_who(const WhoOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    const policy::Policy &p = in.policy;
    const uint32_t object = type_argument(p, o.object, "--object");
    const policy::PolicyIndex index = policy::build_index(p);
    const policy::WhoAnswer w = policy::who(index, o.class_name, o.permission, object, p.policy_id);
    const policy::FoldedSenders folded = policy::fold_groups(p.groups, w.senders);
    const bool resolved = w.lookup.fallback == policy::Fallback::none;
    if (o.json) {
        nlohmann::json groups = nlohmann::json::array();
        for (const std::string &g : folded.groups) {
            nlohmann::json members = nlohmann::json::array();
            for (uint32_t m : p.groups.at(g)) members.push_back(type_json(p, m));
            groups.push_back({{"name", g}, {"members", members}});
        }
        nlohmann::json types = nlohmann::json::array();
        for (uint32_t t : folded.types) types.push_back(type_json(p, t));
        nlohmann::json senders = nlohmann::json::array();
        for (uint32_t t : w.senders) senders.push_back(type_json(p, t));
        nlohmann::json answer = {{"class", o.class_name},
                    {"permission", o.permission},
                    {"object", type_json(p, object)},
                    {"policy_id", p.policy_id},
                    {"resolved", resolved},
                    {"fallback", fallback_word(w.lookup.fallback)},
                    {"reason", fallback_text(in, w.lookup, o.class_name, o.permission)},
                    {"senders", senders},
                    {"groups", groups},
                    {"types", types}};
        if (o.why) answer["why"] = why_json(in, o, object, w.senders);
        print_json(answer);
    } else if (o.why) {
        print_why(in, o, object, w.senders);
    } else {
        for (const std::string &g : folded.groups)
            std::cout << policy::display_name(g) << " (group of " << p.groups.at(g).size() << ")\n";
        for (uint32_t t : folded.types) std::cout << type_text(p, t) << "\n";
    }
    if (const std::string unknown = unknown_name_text(in, o.class_name, o.permission);
        !unknown.empty()) {
        std::cerr << "tavril: " << unknown << "\n";
        exit_with(kExitError);
    }
    if (!resolved)
        std::cerr << "tavril: no sender holds it: "
                  << fallback_text(in, w.lookup, o.class_name, o.permission) << "\n";
    if (w.senders.empty()) exit_with(kExitNo);
}

}  // namespace

void add_who(CLI::App &app) {
    auto o = std::make_shared<WhoOptions>();
    CLI::App *cmd = app.add_subcommand(
        "who",
        "Every sender type that holds a permission on an object, under the file's own policy id.\n"
        "Exit codes: 0 some sender holds it, 1 none, 2 error (an unknown class or permission "
        "name among them).");
    add_policy_paths(*cmd, o->files, {{"CLASS", &o->class_name}, {"PERM", &o->permission}});
    cmd->add_option("--object", o->object, "object type (name or id)")->required();
    cmd->add_flag("--json", o->json, "print the answer as JSON");
    cmd->add_flag("--why", o->why,
                  "each sender on its own (groups not folded), with the allows that grant it "
                  "(from the sources or the file's source map)");
    cmd->callback([o] { run_who(*o); });
}

}  // namespace tavril::tool
