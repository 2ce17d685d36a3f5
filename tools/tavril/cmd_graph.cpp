// cmd_graph.cpp: `tavril graph`: the derived-name graph as Graphviz DOT.
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

struct GraphOptions {
    std::vector<std::string> files;
    std::optional<std::string> from;
    bool json = false;
};

void print_graph_json(const policy::Policy &p, std::optional<uint32_t> from) {
    nlohmann::json nodes = nlohmann::json::array();
    nlohmann::json edges = nlohmann::json::array();
    std::unordered_set<uint32_t> inside;
    if (from) {
        for (const policy::Reached &r : policy::reach(p, *from)) {
            inside.insert(r.type);
            nodes.push_back(type_json(p, r.type));
        }
    } else {
        for (uint32_t id = 0; id < p.types.size(); ++id) nodes.push_back(type_json(p, id));
    }
    std::set<uint32_t> outside;  // ids outside the type map that edges touch
    for (const policy::DerivedEdge &e : policy::derived_edges(p)) {
        if (from && !inside.count(e.from)) continue;
        edges.push_back({{"from", e.from}, {"name", std::string(e.name)}, {"to", e.to}});
        for (uint32_t t : {e.from, e.to})
            if (!from && t >= p.types.size()) outside.insert(t);
    }
    for (uint32_t t : outside) nodes.push_back(type_json(p, t));
    print_json({{"nodes", nodes}, {"edges", edges}});
}

// The labels are quoted DOT strings; a control character in one would reach
// the terminal raw, so each line is escaped (a label's newline is already
// the two characters \n, so the real newlines are the line ends).
void print_dot(std::string_view dot) {
    while (!dot.empty()) {
        const size_t end = dot.find('\n');
        std::cout << policy::printable_line(dot.substr(0, end)) << "\n";
        dot.remove_prefix(end == std::string_view::npos ? dot.size() : end + 1);
    }
}

void run_graph(const GraphOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    const policy::Policy &p = in.policy;
    std::optional<uint32_t> from;
    if (o.from) from = type_argument(p, *o.from, "--from");
    if (o.json)
        print_graph_json(p, from);
    else
        print_dot(policy::derived_graph_dot(p, from));
}

}  // namespace

void add_graph(CLI::App &app) {
    auto o = std::make_shared<GraphOptions>();
    CLI::App *cmd = app.add_subcommand(
        "graph",
        "The derived-name graph as Graphviz DOT: types as nodes, derived names as labelled "
        "edges (render with `dot -Tsvg`).\n"
        "Exit codes: 0 written, 2 error.");
    add_policy_paths(*cmd, o->files, {});
    cmd->add_option("--from", o->from, "only what this type reaches (name or id)");
    cmd->add_flag("--json", o->json, "print the nodes and edges as JSON");
    cmd->callback([o] { run_graph(*o); });
}

}  // namespace tavril::tool
