// cmd_complete.cpp: two hidden subcommands that the shell completion scripts
// (tools/tavril/completion/) call, so that the scripts never keep a copy of
// the command line or of a policy's names that could drift out of step.
//
//   tavril completion-words              the subcommands, one a line
//   tavril completion-words SUBCOMMAND   its options and operands, one a line:
//                                        WORD <tab> KIND [<tab> +]
//   tavril completion-names --types|--classes|--permissions CLASS FILE...
//                                        names from a policy file or sources,
//                                        each ended by a NUL byte
//
// KIND says what the shell offers for the option's value or the operand:
// flag (no value), input (a policy file or source), output (a file to
// write), type, class, permission (of the class on the line) or value
// (nothing to offer). An operand that repeats carries a third column "+".
// Names are NUL-terminated because a name may hold any byte but NUL: spaces,
// newlines and quotes reach the shell whole.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "input.h"
#include "policy/reader.h"
#include "policy/source.h"

namespace tavril::tool {
namespace {

struct KindOf {
    std::string_view name;  // an option's long name or an operand's name
    std::string_view kind;
};

// What each option and operand of the subcommands takes. A name missing here
// takes a "value" (or is a "flag"); tests/cli/completion completes the
// options that name policy things.
// clang-format off
constexpr KindOf kKinds[] = {
    {"FILE", "input"}, {"file", "input"}, {"sources", "input"}, {"A", "input"}, {"B", "input"},
    {"--output", "output"},
    {"TYPE", "type"}, {"--sender", "type"}, {"--object", "type"}, {"--as", "type"},
    {"--from", "type"},
    {"CLASS", "class"}, {"--class", "class"},
    {"PERM", "permission"},
    {"POLICY_OR_SOURCES", "input"}, {"--tests", "input"}, {"--junit", "output"},
};
// clang-format on

std::string_view kind_of(const CLI::Option &opt) {
    if (opt.get_expected_max() == 0) return "flag";
    const std::string name = opt.nonpositional()
                                 ? (opt.get_lnames().empty() ? "-" + opt.get_snames().front()
                                                             : "--" + opt.get_lnames().front())
                                 : opt.get_name();
    for (const KindOf &k : kKinds)
        if (k.name == name) return k.kind;
    return "value";
}

bool hidden(const CLI::App &cmd) { return cmd.get_group().empty(); }

void print_subcommands(const CLI::App &app) {
    for (const CLI::App *cmd : app.get_subcommands({}))
        if (!hidden(*cmd)) std::cout << cmd->get_name() << "\n";
}

void print_words(const CLI::App &cmd) {
    for (const CLI::Option *opt : cmd.get_options()) {
        const std::string_view kind = kind_of(*opt);
        if (opt->nonpositional()) {
            for (const std::string &s : opt->get_snames())
                std::cout << "-" << s << "\t" << kind << "\n";
            for (const std::string &l : opt->get_lnames())
                std::cout << "--" << l << "\t" << kind << "\n";
        } else {
            const bool repeats = opt->get_expected_max() > 1;
            std::cout << opt->get_name() << "\t" << kind << (repeats ? "\t+" : "") << "\n";
        }
    }
}

struct WordsOptions {
    std::string subcommand;
};

void run_words(const CLI::App &app, const WordsOptions &o) {
    if (o.subcommand.empty()) return print_subcommands(app);
    for (const CLI::App *cmd : app.get_subcommands({}))
        if (!hidden(*cmd) && cmd->get_name() == o.subcommand) return print_words(*cmd);
    std::cerr << "tavril: no subcommand '" << o.subcommand << "'\n";
    exit_with(kExitError);
}

struct NamesOptions {
    std::vector<std::string> files;
    bool types = false, classes = false;
    std::optional<std::string> permissions_of;
};

[[noreturn]] void no_names(const std::string &why) {
    std::cerr << "tavril: " << why << "\n";
    exit_with(kExitError);
}

// The policy of the files on the line, quietly: a half-written source
// completes nothing rather than fill the terminal with its errors.
policy::Policy names_policy(const std::vector<std::string> &files) {
    std::vector<policy::SourceFile> sources;
    for (const std::string &path : files) {
        policy::Bytes bytes = read_input(path);
        if (is_policy_file(bytes)) {
            if (files.size() != 1) no_names(path + ": a policy file goes alone");
            policy::ReadResult read = policy::read_policy(bytes);
            if (!read.policy) no_names(path + ": not a policy file that can be read");
            return std::move(*read.policy);
        }
        sources.push_back({path, std::string(bytes.begin(), bytes.end())});
    }
    policy::CompileResult result = policy::compile_sources(sources, {});
    if (!result.policy) no_names("the sources do not compile");
    return std::move(*result.policy);
}

void print_name(std::string_view name) {
    std::cout << name;
    std::cout.put('\0');
}

void run_names(const NamesOptions &o) {
    const policy::Policy p = names_policy(o.files);
    if (o.types)
        for (const std::string &t : p.types) print_name(t);
    if (o.classes)
        for (const policy::Class &c : p.classes) print_name(c.name);
    if (o.permissions_of) {
        // A class of another policy id may share the name: each name once.
        std::vector<std::string_view> seen;
        for (const policy::Class &c : p.classes)
            if (c.name == *o.permissions_of)
                for (const policy::Permission &perm : c.permissions)
                    if (std::find(seen.begin(), seen.end(), perm.name) == seen.end()) {
                        seen.push_back(perm.name);
                        print_name(perm.name);
                    }
    }
}

}  // namespace

void add_complete(CLI::App &app) {
    auto w = std::make_shared<WordsOptions>();
    CLI::App *words = app.add_subcommand(
        "completion-words", "The words the shell completion offers (for the completion scripts).");
    words->group("");
    words->add_option("SUBCOMMAND", w->subcommand, "the subcommand whose options to list");
    words->callback([&app, w] { run_words(app, *w); });

    auto n = std::make_shared<NamesOptions>();
    CLI::App *names = app.add_subcommand(
        "completion-names",
        "Names from a policy, each ended by a NUL byte (for the completion scripts).");
    names->group("");
    names->add_option("FILE", n->files, "policy file, or the sources of one policy")->required();
    auto *types = names->add_flag("--types", n->types, "the type names, in id order");
    auto *classes = names->add_flag("--classes", n->classes, "the class names");
    auto *perms =
        names->add_option("--permissions", n->permissions_of, "the permission names of CLASS");
    types->excludes(classes)->excludes(perms);
    classes->excludes(perms);
    names->callback([n] {
        if (!n->types && !n->classes && !n->permissions_of)
            throw CLI::RequiredError("--types, --classes or --permissions");
        run_names(*n);
    });
}

}  // namespace tavril::tool
