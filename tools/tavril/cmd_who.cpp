// cmd_who.cpp: `tavril who`: every sender type that holds a permission on an
// object, with the source's groups folded back where the policy has them.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

struct WhoOptions {
    std::string file, class_name, permission, object;
    bool json = false;
};

void run_who(const WhoOptions &o) {
    const LoadedPolicy in = load_input(o.file);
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
        print_json({{"class", o.class_name},
                    {"permission", o.permission},
                    {"object", type_json(p, object)},
                    {"policy_id", p.policy_id},
                    {"resolved", resolved},
                    {"fallback", fallback_word(w.lookup.fallback)},
                    {"reason", fallback_text(in, w.lookup, o.class_name, o.permission)},
                    {"senders", senders},
                    {"groups", groups},
                    {"types", types}});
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
    cmd->add_option("FILE", o->file, "policy file or source")->required();
    cmd->add_option("CLASS", o->class_name, "custom class name")->required();
    cmd->add_option("PERM", o->permission, "permission name")->required();
    cmd->add_option("--object", o->object, "object type (name or id)")->required();
    cmd->add_flag("--json", o->json, "print the answer as JSON");
    cmd->callback([o] { run_who(*o); });
}

}  // namespace tavril::tool
