// cmd_derive.cpp: `tavril derive` (the type a process of a given type reaches
// under a derived name) and `tavril type` (a name's id, an id's name), both
// answered by the library itself.
#include <tavril/tavril.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "policy/text.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

struct DeriveOptions {
    std::vector<std::string> files;
    std::string as, name;
    bool json = false;
};

// The derived names that count for a source type, in mapping order.
std::string names_of(const policy::Policy &p, uint32_t source) {
    std::string out;
    for (const policy::DerivedEdge &e : policy::derived_edges(p))
        if (e.from == source) out += (out.empty() ? "" : ", ") + std::string(e.name);
    return out.empty() ? "none" : out;
}

void run_derive(const DeriveOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    const policy::Policy &p = in.policy;
    const uint32_t as = type_argument(p, o.as, "--as");
    // The library asks the host for the caller's type on every derived lookup.
    engine::HostSetup host;
    host.own_type = as;
    const LibraryPolicy lib(in.bytes, host);
    const uint32_t got = tavril_resolve_name(lib.handle(), o.name.c_str(), 0);
    const uint32_t model = p.derived_type(as, o.name);
    const bool resolved = got != TAVRIL_NO_TYPE;
    if (o.json) {
        print_json({{"as", type_json(p, as)},
                    {"name", o.name},
                    {"resolved", resolved},
                    {"type", resolved ? type_json(p, got) : nlohmann::json()}});
    } else if (resolved) {
        std::cout << type_text(p, as) << " -" << policy::display_name(o.name) << "-> "
                  << type_text(p, got) << "\n";
    }
    if (got != model)
        std::cerr << "tavril: warning: the library's answer differs from the model's; "
                     "run `tavril verify` on the file\n";
    if (!resolved) {
        std::cerr << "tavril: " << type_text(p, as) << " has no derived name '" << o.name
                  << "' (its names: " << names_of(p, as) << ")\n";
        exit_with(kExitNo);
    }
}

struct TypeOptions {
    std::vector<std::string> files;
    std::string what;
    bool json = false;
};

// "; did you mean 'x'?", or what the name is when it is a group's.
std::string type_hint(const policy::Policy &p, const std::string &name) {
    if (const auto g = p.groups.find(name); g != p.groups.end())
        return "; '" + name + "' is a group (" + members_text(p, g->second) + ")";
    const std::vector<std::string_view> known(p.types.begin(), p.types.end());
    return did_you_mean(name, known);
}

// A name of the type map first; an integer that is no name is an id.
void run_type(const TypeOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    const policy::Policy &p = in.policy;
    const LibraryPolicy lib(in.bytes, engine::HostSetup{});
    uint32_t id = tavril_get_type_id(lib.handle(), o.what.c_str());
    const char *end = o.what.data() + o.what.size();
    uint32_t as_number = 0;
    const auto [at, error] = std::from_chars(o.what.data(), end, as_number);
    const bool is_id = !o.what.empty() && error == std::errc() && at == end;
    const char *name = nullptr;
    if (id != TAVRIL_NO_TYPE) {
        name = o.what.c_str();
    } else if (is_id) {
        id = as_number;
        name = tavril_get_type_name(lib.handle(), id);
    }
    if (o.json) {
        print_json({{"query", o.what},
                    {"found", name != nullptr},
                    {"id", name ? nlohmann::json(id) : nlohmann::json()},
                    {"name", name ? nlohmann::json(std::string(name)) : nlohmann::json()}});
    } else if (name) {
        std::cout << (name == o.what.c_str() ? std::to_string(id) : policy::display_name(name))
                  << "\n";
    }
    if (name) return;
    // An id without a name is an answer; a name that is no type's is a typo
    // more likely than a question.
    if (!is_id) {
        std::cerr << "tavril: no type '" << o.what << "' in the policy" << type_hint(p, o.what)
                  << "\n";
        exit_with(kExitError);
    }
    std::cerr << "tavril: no type " << o.what << " in the policy\n";
    exit_with(kExitNo);
}

}  // namespace

void add_derive(CLI::App &app) {
    auto d = std::make_shared<DeriveOptions>();
    CLI::App *derive = app.add_subcommand(
        "derive",
        "The type a process of a given type reaches under a derived name, as the library "
        "resolves it.\nExit codes: 0 resolved, 1 no such derived name, 2 error.");
    add_policy_paths(*derive, d->files, {{"NAME", &d->name}});
    derive->add_option("--as", d->as, "the process's type (name or id)")->required();
    derive->add_flag("--json", d->json, "print the answer as JSON");
    derive->callback([d] { run_derive(*d); });

    auto t = std::make_shared<TypeOptions>();
    CLI::App *type = app.add_subcommand(
        "type",
        "The id of a type name, or the name of a type id, as the library answers.\n"
        "Exit codes: 0 found, 1 no type of that id, 2 error (a name that is no type's).");
    add_policy_paths(*type, t->files, {{"TYPE", &t->what}});
    type->add_flag("--json", t->json, "print the answer as JSON");
    type->callback([t] { run_type(*t); });
}

}  // namespace tavril::tool
