// cmd_trace.cpp: `tavril trace`: a capture of the simulated host's trace,
// decoded event by event (or summarised), named through a policy if given.
#include <charconv>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "input.h"
#include "policy/reader.h"
#include "policy/text.h"
#include "policy/trace.h"
#include "policy/writer.h"
#include "query_common.h"

namespace tavril::tool {
namespace {

namespace tr = policy::trace;

struct TraceOptions {
    std::string capture;
    std::string policy_file;
    std::vector<std::string> sources;
    bool refused = false, summary = false, json = false;
    std::string sender, class_name, pid;
};

// Every name from the capture or the policy goes through here on its way to
// the text output, escaped as every command escapes names, so that a hostile
// name cannot drive the terminal.
std::string shown(std::string_view name) { return policy::display_name(name); }

std::optional<policy::Policy> load_policy(const TraceOptions &o) {
    if (!o.policy_file.empty() && !o.sources.empty()) {
        std::cerr << "tavril: trace: give --policy FILE or SOURCES, not both\n";
        exit_with(kExitError);
    }
    if (!o.policy_file.empty()) return load_input(o.policy_file).policy;
    if (o.sources.empty()) return std::nullopt;
    std::vector<policy::SourceFile> files;
    for (const std::string &path : o.sources) {
        const policy::Bytes text = read_input(path);
        files.push_back({path, std::string(text.begin(), text.end())});
    }
    const policy::CompileResult result = compile_and_report(std::move(files));
    if (!result.canonical) {
        std::cerr << "tavril: the sources do not compile\n";
        exit_with(kExitError);
    }
    // Named as the library would see the laid-out file (slots shared).
    policy::ReadResult read = policy::read_policy(policy::encode_canonical(*result.canonical));
    if (!read.policy) {
        std::cerr << "tavril: the compiled sources cannot be read back\n";
        exit_with(kExitError);
    }
    read.policy->groups = result.policy->groups;
    return std::move(*read.policy);
}

std::optional<uint32_t> number(const std::string &text) {
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

tr::Filter make_filter(const TraceOptions &o, const std::optional<policy::Policy> &p) {
    tr::Filter f;
    f.refused = o.refused;
    if (!o.sender.empty()) {
        if (p) {
            f.sender = type_argument(*p, o.sender, "--sender");
        } else if (!(f.sender = number(o.sender))) {
            std::cerr << "tavril: --sender: '" << o.sender
                      << "' is no type id, and without a policy names are unknown\n";
            exit_with(kExitError);
        }
    }
    if (!o.class_name.empty()) {
        f.class_name = o.class_name;
        if (p) {
            if (const policy::Class *c = p->find_class(o.class_name)) f.class_id = c->class_id;
        }
        if (!f.class_id) f.class_id = number(o.class_name);
    }
    if (!o.pid.empty() && !(f.pid = number(o.pid))) {
        std::cerr << "tavril: --pid: '" << o.pid << "' is no process id\n";
        exit_with(kExitError);
    }
    return f;
}

nlohmann::json name_json(const std::optional<std::string> &name) {
    return name ? nlohmann::json(*name) : nlohmann::json(nullptr);
}

std::string id_text(const std::optional<std::string> &name, uint32_t id) {
    return name ? shown(*name) + " (" + std::to_string(id) + ")" : std::to_string(id);
}

std::string word_text(uint32_t word) {
    return word == 0xFFFFFFFFu ? std::string("none") : std::to_string(word);
}

void print_lookup(const tr::Lookup &l, bool json) {
    if (json) {
        print_json({{"event", "lookup"},
                    {"pid", l.pid},
                    {"class", l.class_name},
                    {"permission", l.permission},
                    {"class_id", l.class_id == tr::kNoClass ? nlohmann::json(nullptr)
                                                            : nlohmann::json(l.class_id)},
                    {"slot", l.slot == tr::kNoSlot ? nlohmann::json(nullptr) : nlohmann::json(l.slot)},
                    {"error", l.error}});
        return;
    }
    std::cout << "lookup pid " << l.pid << " class " << shown(l.class_name) << " permission "
              << shown(l.permission) << " class_id " << word_text(l.class_id) << " slot "
              << word_text(l.slot) << " error " << (l.error ? tr::error_name(l.error) : "none")
              << "\n";
}

std::string permissions_text(const std::vector<std::string> &names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + shown(names[i]);
    return out + "]";
}

// What a check and a summary row say alike: the class, permissions, sender,
// object and verdict.
nlohmann::json check_json(const tr::NamedCheck &n) {
    const tr::Check &c = *n.check;
    return {{"class", name_json(n.class_name)},
            {"class_id", c.class_id},
            {"slot", c.slot},
            {"permissions", n.permissions},
            {"sender", name_json(n.sender)},
            {"sender_id", c.sender},
            {"object", name_json(n.object)},
            {"object_id", c.object},
            {"granted", c.granted}};
}

// From the permissions on: "PERMISSIONS sender S object O granted".
std::string check_text(const tr::NamedCheck &n) {
    const tr::Check &c = *n.check;
    return permissions_text(n.permissions) + " sender " + id_text(n.sender, c.sender) +
           " object " + id_text(n.object, c.object) + " " + (c.granted ? "granted" : "refused");
}

void print_check(const tr::NamedCheck &n, bool json) {
    const tr::Check &c = *n.check;
    if (json) {
        nlohmann::json j = check_json(n);
        j["event"] = "check";
        j["pid"] = c.pid;
        print_json(j);
        return;
    }
    std::cout << "check pid " << c.pid << " class " << id_text(n.class_name, c.class_id) << " slot "
              << c.slot << " " << check_text(n) << "\n";
}

void print_summary(const std::vector<tr::SummaryRow> &rows, bool json) {
    for (const tr::SummaryRow &r : rows) {
        const tr::NamedCheck &n = r.first;
        if (json) {
            nlohmann::json j = check_json(n);
            j["count"] = r.count;
            print_json(j);
            continue;
        }
        std::cout << r.count << " " << id_text(n.class_name, n.check->class_id) << " "
                  << check_text(n) << "\n";
    }
}

// What went past the decoder, on stderr.
void report(const tr::Capture &capture, const std::string &path) {
    for (const tr::Problem &p : capture.problems) std::cerr << path << ": " << p.message << "\n";
    size_t skipped = 0;
    for (const auto &[key, count] : capture.skipped) skipped += count;
    if (skipped)
        std::cerr << "tavril: " << skipped << " records of other trace events skipped\n";
}

void run_trace(const TraceOptions &o) {
    const std::optional<policy::Policy> p = load_policy(o);
    const tr::Filter filter = make_filter(o, p);
    const policy::Bytes bytes = read_input(o.capture);
    const tr::Capture capture = tr::read_capture(bytes);
    tr::Namer namer(p ? &*p : nullptr);
    std::vector<tr::NamedCheck> checks;
    for (const tr::Event &e : capture.events) {
        if (const auto *l = std::get_if<tr::Lookup>(&e.what)) {
            namer.see(*l, e.record_pid);
            if (!o.summary && tr::selected(filter, *l))
                print_lookup(*l, o.json);
            continue;
        }
        const tr::NamedCheck n = namer.name(std::get<tr::Check>(e.what), e.record_pid);
        if (!tr::selected(filter, n)) continue;
        if (o.summary)
            checks.push_back(n);
        else
            print_check(n, o.json);
    }
    if (o.summary) print_summary(tr::summarise(checks), o.json);
    report(capture, o.capture);
    if (!capture.problems.empty()) {
        const bool unreadable = capture.problems.front().kind == tr::ProblemKind::not_capture;
        exit_with(unreadable ? kExitError : kExitNo);
    }
}

}  // namespace

void add_trace(CLI::App &app) {
    auto o = std::make_shared<TraceOptions>();
    CLI::App *cmd = app.add_subcommand(
        "trace",
        "Decodes a capture of the simulated host's trace (TAVRIL_HOST_SIM_TRACE or\n"
        "host_sim_trace_save): every permission lookup and check, named through a policy\n"
        "when one is given (ids only without).\n"
        "Exit codes: 0 decoded, 1 truncated or mismatched records, 2 unreadable input or usage.");
    cmd->add_option("CAPTURE", o->capture, "capture file")->required();
    cmd->add_option("SOURCES", o->sources, "policy sources, compiled in memory to name the ids");
    cmd->add_option("--policy", o->policy_file, "policy file (or source) to name the ids");
    cmd->add_flag("--refused", o->refused, "refused checks only");
    cmd->add_option("--sender", o->sender, "checks by this sender type (name or id) only");
    cmd->add_option("--class", o->class_name, "events of this class (name or id) only");
    cmd->add_option("--pid", o->pid, "events of this process only");
    cmd->add_flag("--summary", o->summary,
                  "count the checks per class, permission, sender, object and verdict, most "
                  "frequent first");
    cmd->add_flag("--json", o->json, "JSON Lines, one object per event (or summary row)");
    cmd->callback([o] { run_trace(*o); });
}

}  // namespace tavril::tool
