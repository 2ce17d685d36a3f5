// cmd_can.cpp: `tavril can`: everything a sender type holds, per class and
// permission, as object types and ranges.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"
#include "source_text.h"

namespace tavril::tool {
namespace {

struct CanOptions {
    std::vector<std::string> files;
    std::string sender;
    // Optional, so that leaving out --class differs from giving an empty name.
    std::optional<std::string> class_name;
    bool json = false;
    bool why = false;
};

// The allows of the holding's class and permission that grant the sender
// some of its objects, in their order.
std::vector<size_t> holding_allows(const LoadedPolicy &in, uint32_t sender,
                                   const policy::Holding &h) {
    // Holds indices into in.places->allows, not copies. Without places it stays empty, and run_can
    // relies on that when it prints the reasons.
    std::vector<size_t> out;
    if (!in.places) return out;
    for (const size_t k : in.places->allows_of(h.cls->name)) {
        const policy::AllowPlace &a = in.places->allows[k];
        if (!a.names_permission(h.permission->name) || !policy::contains(a.sender_ids, sender))
            continue;
        // Both ends of a range are included, so two ranges meet when each starts no later than the
        // other ends. 4..5 and 5..9 meet at 5; 4..5 and 6..9 do not, because 6 is above 5. One
        // shared object is enough for the allow to be listed.
        const bool meets = std::any_of(h.objects.begin(), h.objects.end(), [&](const policy::Range &r) {
            for (const policy::IdRange &o : a.object_ids)
                if (o.low <= r.high && r.low <= o.high) return true;
            return false;
        });
        if (meets) out.push_back(k);
    }
    return out;
}

// Resolves the sender and the class before asking for the holdings, so a mistyped name is reported
// as such and not as an empty answer. Results go to standard output, messages to standard error.
void run_can(const CanOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    const policy::Policy &p = in.policy;
    const uint32_t sender = type_argument(p, o.sender, "--sender");
    const policy::PolicyIndex index = policy::build_index(p);
    // A name missing from the index has two outcomes: a class with an unloaded text ends with the
    // "no" code, and any other name is an error.
    if (o.class_name && !index.classes.count(*o.class_name)) {
        // In the file but rejected by the library: nothing of it is held.
        if (const std::string unloaded = unloaded_class_text(in, *o.class_name);
            !unloaded.empty()) {
            std::cerr << "tavril: --class: " << unloaded << "\n";
            exit_with(kExitNo);
        }
        std::cerr << "tavril: --class: " << no_class_text(p, *o.class_name) << "\n";
        exit_with(kExitError);
    }
    // A view into the options' own string, which has to outlive the query below.
    const std::optional<std::string_view> only =
        o.class_name ? std::optional<std::string_view>(*o.class_name) : std::nullopt;
    const std::vector<policy::Holding> held = policy::can(index, sender, p.policy_id, only);
    // Only a hint: the holdings are still listed, without their reasons. On standard error it
    // cannot break the JSON.
    if (o.why && !in.places) std::cerr << "tavril: " << no_places_hint(in) << "\n";
    if (o.json) {
        nlohmann::json holdings = nlohmann::json::array();
        for (const policy::Holding &h : held) {
            nlohmann::json entry = {{"class", h.cls->name},
                                    {"permission", h.permission->name},
                                    {"objects", ranges_json(p, h.objects)}};
            if (o.why) entry["rules"] = rules_json(in.places, holding_allows(in, sender, h));
            holdings.push_back(std::move(entry));
        }
        print_json(
            {{"sender", type_json(p, sender)}, {"policy_id", p.policy_id}, {"holdings", holdings}});
    } else {
        for (const policy::Holding &h : held) {
            std::cout << policy::display_name(h.cls->name) << " "
                      << policy::display_name(h.permission->name) << ": "
                      << ranges_text(p, h.objects) << "\n";
            if (!o.why) continue;
            for (const size_t k : holding_allows(in, sender, h))
                std::cout << "  by " << allow_text(*in.places, in.places->allows[k]) << "\n";
        }
    }
    // Comes after the printing, so an empty answer in JSON is still a complete document with an
    // empty holdings array.
    if (held.empty()) exit_with(kExitNo);
}

}  // namespace

void add_can(CLI::App &app) {
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The callback's copy of the shared pointer keeps them alive until then.
    auto o = std::make_shared<CanOptions>();
    CLI::App *cmd = app.add_subcommand(
        "can",
        "Everything a sender type holds under the file's own policy id: per class and "
        "permission, the object types.\nExit codes: 0 it holds something, 1 nothing, 2 error.");
    add_policy_paths(*cmd, o->files, {});
    cmd->add_option("--sender", o->sender, "sender type (name or id)")->required();
    cmd->add_option("--class", o->class_name, "only this class");
    cmd->add_flag("--json", o->json, "print the answer as JSON");
    cmd->add_flag("--why", o->why,
                  "with each holding, the allows that grant it (from the sources or the file's "
                  "source map)");
    // Runs once parsing has filled the options, and only when this subcommand was given.
    cmd->callback([o] { run_can(*o); });
}

}  // namespace tavril::tool
