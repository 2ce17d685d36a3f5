// cmd_reach.cpp: `tavril reach`: every type a process can end up in through
// derived names, each with a shortest chain.
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

// Lists the types that a starting type can reach over derived names, each with a chain that leads
// there. run_reach turns --from into an id and checks the --through names before it calls
// policy::reach, so a mistyped name ends the command before any answer is printed. The result is
// walked by index because policy::chain_to rebuilds a chain from the whole vector and a position
// in it.
struct ReachOptions {
    std::vector<std::string> files;
    std::string from;
    std::vector<std::string> through;
    bool json = false;
};

// Only the target of each edge is printed, so the chain must begin at from and each edge must
// start where the last one ended. Edges a to b by x and b to c by y read "a -x-> b -y-> c", with
// each type as type_text gives it. An empty chain gives the start alone.
std::string chain_text(const policy::Policy &p, const std::vector<policy::DerivedEdge> &chain,
                       uint32_t from) {
    std::string out = type_text(p, from);
    for (const policy::DerivedEdge &e : chain)
        out += " -" + policy::display_name(e.name) + "-> " + type_text(p, e.to);
    return out;
}

nlohmann::json chain_json(const policy::Policy &p, const std::vector<policy::DerivedEdge> &chain) {
    // Starting from an explicit array makes an empty chain come out as [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const policy::DerivedEdge &e : chain)
        out.push_back({{"from", type_json(p, e.from)},
                       {"name", std::string(e.name)},
                       {"to", type_json(p, e.to)}});
    return out;
}

// A --through name that no derived name of the policy has is a typo more
// likely than a question: it would leave the start alone.
void check_through(const policy::Policy &p, const std::vector<std::string> &through) {
    // The set drops duplicates, so a name that several source types share is offered once as a
    // suggestion.
    std::set<std::string_view> names;
    for (const policy::DerivedEdge &e : policy::derived_edges(p)) names.insert(e.name);
    // With no --through names the loop does nothing, which leaves the default of every name.
    // Otherwise the first unknown name ends the command.
    for (const std::string &name : through) {
        if (names.count(name)) continue;
        const std::vector<std::string_view> known(names.begin(), names.end());
        std::string hint = did_you_mean(name, known);
        std::cerr << "tavril: --through: the policy has no derived name '" << name << "'"
                  << hint << "\n";
        exit_with(kExitError);
    }
}

void run_reach(const ReachOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    const policy::Policy &p = in.policy;
    const uint32_t from = type_argument(p, o.from, "--from");
    check_through(p, o.through);
    // o.through is passed as given; when it is empty, the search follows every derived name.
    const std::vector<policy::Reached> reached = policy::reach(p, from, o.through);
    if (o.json) {
        nlohmann::json types = nlohmann::json::array();
        for (size_t i = 0; i < reached.size(); ++i)
            types.push_back({{"type", type_json(p, reached[i].type)},
                             {"depth", reached[i].depth},
                             {"chain", chain_json(p, policy::chain_to(reached, i))}});
        print_json({{"from", type_json(p, from)}, {"through", o.through}, {"reached", types}});
        return;
    }
    for (size_t i = 0; i < reached.size(); ++i)
        std::cout << type_text(p, reached[i].type) << ": "
                  << chain_text(p, policy::chain_to(reached, i), from) << "\n";
}

}  // namespace

void add_reach(CLI::App &app) {
    // Shared with the callback, which runs after this function has returned and reads the values
    // the parser stored here.
    auto o = std::make_shared<ReachOptions>();
    CLI::App *cmd = app.add_subcommand(
        "reach",
        "Every type a process that starts as a type can end up in by moving itself or starting "
        "children through derived names, each with a shortest chain, nearest first.\n"
        "Exit codes: 0 answered, 2 error (an unknown type or derived name among them).");
    add_policy_paths(*cmd, o->files, {});
    cmd->add_option("--from", o->from, "the starting type (name or id)")->required();
    cmd->add_option("--through", o->through, "only these derived names (default: every name)");
    cmd->add_flag("--json", o->json, "print the answer as JSON");
    cmd->callback([o] { run_reach(*o); });
}

}  // namespace tavril::tool
