// cmd_check.cpp: `tavril check`: whether a sender may act on an object under
// a permission, decided by the library's own code on the command's in-process
// host set up for the question, and why, from the model.
#include <tavril/tavril.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "policy/source_why.h"
#include "policy/text.h"
#include "query_common.h"
#include "source_text.h"

namespace tavril::tool {
namespace {

// The sender of the message the question is about: any pid and connection do,
// the library only hands the connection to the host's credentials query.
constexpr int32_t kSenderPid = 4242;
// The same number goes into the host setup and into each sender_info, so the connection the
// library passes back is the one the host was set up with. Change it in one place only, through
// this constant.
constexpr int32_t kSenderConnection = 1;

// Permission handles are never freed, by the library's design; one that is
// held here stays reachable for the leak checker.
tavril_permission_t *s_permission = nullptr;

struct CheckOptions {
    std::vector<std::string> files;
    std::string class_name, permission, sender, object;
    // Unset means the file's own id is in force, while an explicit 0 means no policy is. A plain
    // integer could not tell the two apart.
    std::optional<uint32_t> policy_id;
    // Unset makes the host unable to report a user id, which is not the same as 0, the one id the
    // fallback grants.
    std::optional<int> euid;
    bool strict = false;
    bool json = false;
};

struct LibraryAnswer {
    bool handle = false;  // the lookup returned a permission handle
    // Set to 0 whenever the lookup returned a handle. Since there is one lookup for all senders,
    // every answer of a question carries the same value.
    int lookup_errno = 0;
    bool granted = false;
};

// Turns an errno value into the word shown in text and JSON. 0 gives null, not a word: the JSON
// code tests for 0 first and writes null, and a caller that appends the result to a std::string
// needs a nonzero error. An errno not listed here comes out as "other".
const char *errno_name(int e) {
    switch (e) {
        case 0:
            return nullptr;
        case EPERM:
            return "EPERM";
        case ENOSYS:
            return "ENOSYS";
        case ENOTSUP:
            return "ENOTSUP";
        case ENOMEM:
            return "ENOMEM";
        case ENOENT:
            return "ENOENT";
        case EIO:
            return "EIO";
        default:
            return "other";
    }
}

// One permission lookup, then one check per sender: the host is set up alike
// for every sender of a question.
std::vector<LibraryAnswer> ask_library(const LoadedPolicy &in, const policy::CheckQuestion &q,
                                       const std::vector<uint32_t> &senders) {
    // The host's fields are filled in before LibraryPolicy is built, because its constructor takes
    // them. The lib object then lives until the function returns, so it outlasts the lookup and
    // every check made under it.
    engine::HostSetup host;
    host.policy_id = q.policy_in_force;
    host.sender_connection = kSenderConnection;
    host.sender_euid = q.euid;
    const LibraryPolicy lib(in.bytes, host);
    // Cleared first, so that a failed lookup that leaves errno alone is reported as 0 and not as
    // some earlier call's error.
    errno = 0;
    s_permission = tavril_get_permission(lib.handle(), q.class_name.c_str(), q.permission.c_str(),
                                         q.strict ? TAVRIL_PERM_STRICT : 0);
    // Read straight after the lookup, before the vector and the checks below can change errno. On
    // success it is forced to 0, whatever errno holds.
    const int lookup_errno = s_permission ? 0 : errno;
    std::vector<LibraryAnswer> answers;
    for (const uint32_t sender : senders) {
        LibraryAnswer answer;
        answer.lookup_errno = lookup_errno;
        // A failed lookup does not end the question: the null handle is still put to the check
        // below, so that the verdict is the library's own answer and not one made up here.
        answer.handle = s_permission != nullptr;
        sender_info info{};
        info.pid = kSenderPid;
        info.connection_id = kSenderConnection;
        // The type id is the one field that differs between senders; pid and connection are
        // constants, and the braces above zero whatever else the struct has.
        info.type_id = sender;
        // Only a return of 0 counts as a grant; any other value is taken as a refusal.
        answer.granted = tavril_check_permission(&info, q.object, s_permission) == 0;
        answers.push_back(answer);
    }
    return answers;
}

const char *outcome_word(policy::RangeOutcome o) {
    // There is no default case, so a compiler's switch warning can point at an enumerator added
    // later without a word. The empty string after the switch is for a value that matches no case.
    switch (o) {
        case policy::RangeOutcome::passed:
            return "passed";
        case policy::RangeOutcome::holds:
            return "holds";
        case policy::RangeOutcome::stopped:
            return "stopped";
    }
    return "";
}

// Names the step that settled the question, which is not always the verdict: "superuser" goes with
// a grant for user id 0 and with a refusal for any other, so readers of the JSON need the
// "granted" field beside it.
const char *decision_word(policy::Decision d) {
    using policy::Decision;
    switch (d) {
        case Decision::range_holds:
            return "range_holds";
        case Decision::range_stopped:
            return "range_stopped";
        case Decision::ranges_exhausted:
            return "ranges_exhausted";
        case Decision::rule_empty:
            return "rule_empty";
        case Decision::no_record:
            return "no_record";
        case Decision::superuser:
            return "superuser";
        case Decision::fallback_refuses:
            return "fallback_refuses";
        case Decision::strict_failed:
            return "strict_failed";
    }
    return "";
}

std::string policy_line(const policy::Policy &p, const policy::CheckQuestion &q,
                        const CheckOptions &o) {
    // Tested before anything else, so 0 is worded the same whether it came from --policy-id or
    // from the file.
    if (q.policy_in_force == 0) return "no policy in force";
    std::string line = "policy in force: " + std::to_string(q.policy_in_force);
    if (!o.policy_id) return line + " (the file's own)";
    if (q.policy_in_force == p.policy_id) return line + " (the file's own)";
    // Reached only when --policy-id names another id. With 7 in the file and --policy-id 9 the
    // line reads "policy in force: 9 (the file's own is 7)".
    return line + " (the file's own is " + std::to_string(p.policy_id) + ")";
}

// One line per step of the walk, which goes upwards through the ranges. With ranges 10-20 and
// 30-40, object 35 passes the first and is held by the second; object 25 passes the first and
// stops at the second, since no later range could hold it; object 50 passes both, and
// decision_line then adds that no range holds it.
std::string walked_line(const policy::Policy &p, const policy::WalkedRange &w) {
    const std::string range = "range " + range_text(p, w.range) + ": ";
    switch (w.outcome) {
        case policy::RangeOutcome::passed:
            return range + "the object lies above it, on to the next";
        case policy::RangeOutcome::holds:
            return range + "holds the object: granted";
        case policy::RangeOutcome::stopped:
            return range + "lies above the object: the walk stops here, refused";
    }
    return range;
}

std::string euid_text(const std::optional<int> &euid) {
    return euid ? "the sender's is " + std::to_string(*euid)
                : "the sender's cannot be reported (no --euid given)";
}

// The last line of the why: the fallback's or the rule's verdict.
std::string decision_line(const LoadedPolicy &in, const policy::CheckQuestion &q,
                          const policy::Explanation &e) {
    using policy::Decision;
    const policy::Policy &p = in.policy;
    // Worked out for every decision, but used only by the three cases below that report a fallback
    // or a failed strict lookup.
    const std::string reason = fallback_text(in, e.lookup, q.class_name, q.permission);
    switch (e.decision) {
        case Decision::range_holds:
        case Decision::range_stopped:
            // The last walked range has already said "granted" or "refused", so an empty string
            // tells print_text to add no further line.
            return "";
        case Decision::ranges_exhausted:
            return "no range holds the object: refused";
        case Decision::rule_empty:
            return "the rule of slot " + std::to_string(e.lookup.slot) + " for " +
                   type_text(p, q.sender) + " has no ranges: refused";
        case Decision::no_record:
            return "sender " + type_text(p, q.sender) + " has no type record in class '" +
                   q.class_name + "': refused";
        // The only case here whose verdict is not fixed by the decision itself, so it is taken
        // from e.granted. Without --euid the text says that the id cannot be reported.
        case Decision::superuser:
            return "the lookup fell back (" + reason +
                   "): the fallback grants only a sender whose effective user id is 0; " +
                   euid_text(q.euid) + (e.granted ? ": granted" : ": refused");
        case Decision::fallback_refuses:
            return "the lookup fell back (" + reason +
                   "): with a policy in force the fallback refuses every sender";
        case Decision::strict_failed:
            return std::string("the strict lookup returned no permission (") +
                   errno_name(e.lookup_error) + ": " + reason + "): refused";
    }
    return "";
}

// The source's answer: the allows that grant, or what is missing.
struct SourceAnswer {
    std::optional<policy::SourceWhy> why;  // none without places
    std::vector<size_t> rules;             // the allows that grant; empty when refused
};

// Asks the source why the answer is what it is. Without places, as the early return shows, why
// stays unset and rules empty; print_source_lines then prints a hint and source_json gives null.
SourceAnswer source_answer(const LoadedPolicy &in, const policy::CheckQuestion &q,
                           const policy::Explanation &e, const LibraryAnswer &lib) {
    SourceAnswer a;
    if (!in.places) return a;
    // A lookup that fell back has no rule; under another policy id in force
    // the class is not the file's, and the allows have no say either.
    const bool resolved = e.lookup.fallback == policy::Fallback::none;
    a.why = policy::explain_source(*in.places, q.class_name, q.permission, q.sender, q.object,
                                   resolved);
    // Filled from the library's verdict, not from the source's, so the "rules" of a JSON answer
    // never cite granting allows beside a refusal.
    if (lib.granted) a.rules = a.why->granting;
    return a;
}

void print_source_lines(const LoadedPolicy &in, const policy::CheckQuestion &q,
                        const policy::Explanation &e, const SourceAnswer &a, bool granted) {
    const policy::Policy &p = in.policy;
    if (!a.why) {
        std::cout << "  " << no_places_hint(in) << "\n";
        return;
    }
    // source_answer sets why only when in.places exists, so past the return above both can be
    // dereferenced.
    const policy::Places &places = *in.places;
    const policy::SourceWhy &why = *a.why;
    const std::string cls = policy::display_name(q.class_name);
    const std::string perm = policy::display_name(q.permission);
    switch (why.kind) {
        case policy::SourceWhy::Kind::granted:
            for (const size_t k : a.rules) {
                std::cout << "  by " << allow_text(places, places.allows[k]);
                // Finds the item of the allow through which this sender is named. When that item
                // is a group, its name is added, since the type itself need not appear in the
                // allow's text.
                const policy::AllowItem *item = places.allows[k].sender_item(q.sender);
                if (item && item->kind == policy::AllowItem::Kind::group)
                    std::cout << " (" << type_text(p, q.sender) << " through group "
                              << policy::display_name(item->text) << ")";
                std::cout << "\n";
            }
            if (!granted)
                std::cout << "  (these allows grant it in the source, but the library refuses)\n";
            return;
        case policy::SourceWhy::Kind::fallback:
            std::cout << "  no allow has a say: the lookup fell back ("
                      << fallback_text(in, e.lookup, q.class_name, q.permission) << ")\n";
            return;
        case policy::SourceWhy::Kind::sender_not_named:
            std::cout << "  no allow of class " << cls << " with permission " << perm << " names "
                      << type_text(p, q.sender) << ", directly or through a group";
            if (why.for_others > 0)
                std::cout << " (" << why.for_others
                          << (why.for_others == 1 ? " names other senders)" : " name other senders)");
            std::cout << "\n";
            // Capped at kNearest, as a type may be named by many allows for other permissions. The
            // entries are indexes into places.allows, like those of granting and nearest.
            for (size_t n = 0; n < why.other_permissions.size() && n < policy::kNearest; ++n)
                std::cout << "  it is named for other permissions by "
                          << allow_text(places, places.allows[why.other_permissions[n]]) << "\n";
            return;
        case policy::SourceWhy::Kind::object_not_covered:
            // The wording follows the count: 1 gives "1 allow ... names", 3 gives "3 allows ...
            // name".
            std::cout << "  " << why.naming << (why.naming == 1 ? " allow" : " allows")
                      << " of class " << cls << " with permission " << perm << " "
                      << (why.naming == 1 ? "names " : "name ") << type_text(p, q.sender)
                      << ", but none covers " << type_text(p, q.object) << "; the nearest:\n";
            for (const size_t k : why.nearest)
                std::cout << "    " << allow_text(places, places.allows[k]) << "\n";
            return;
    }
}

void print_text(const LoadedPolicy &in, const CheckOptions &o, const policy::CheckQuestion &q,
                const policy::Explanation &e, const LibraryAnswer &lib, const SourceAnswer &a) {
    const policy::Policy &p = in.policy;
    // The headline is the library's verdict, while the walk and the last line further down come
    // from the model. The two can differ, and warn_if_model_differs then says so on stderr.
    std::cout << (lib.granted ? "granted" : "refused") << ": " << type_text(p, q.sender) << " "
              << policy::display_name(q.class_name) << " " << policy::display_name(q.permission)
              << " on " << type_text(p, q.object) << "\n";
    print_source_lines(in, q, e, a, lib.granted);
    std::cout << "policy file:\n";
    std::cout << "  " << policy_line(p, q, o) << "\n";
    if (e.lookup.cls) {
        const policy::Class &cls = *e.lookup.cls->cls;
        std::cout << "  class " << policy::display_name(cls.name) << " (class id " << cls.class_id
                  << "), built for policy " << e.lookup.class_policy_id << "\n";
    }
    // Slot and type record mean something only for a lookup that resolved, so a fallback skips
    // both lines and leaves the reason to decision_line.
    if (e.lookup.fallback == policy::Fallback::none) {
        std::cout << "  permission " << policy::display_name(q.permission) << ": rule slot "
                  << e.lookup.slot << "\n";
        // Absent when the sender has no type record. The position counts from 0 and is printed
        // from 1, so position 2 among 5 records reads "3 of 5"; explanation_json adds the same 1.
        if (e.record)
            std::cout << "  sender " << type_text(p, q.sender) << ": type record "
                      << e.record_position + 1 << " of " << e.record_count << "\n";
    }
    for (const policy::WalkedRange &w : e.walked) std::cout << "  " << walked_line(p, w) << "\n";
    if (const std::string last = decision_line(in, q, e); !last.empty())
        std::cout << "  " << last << "\n";
}

nlohmann::json explanation_json(const LoadedPolicy &in, const policy::CheckQuestion &q,
                                const policy::Explanation &e) {
    const policy::Policy &p = in.policy;
    // Every key is present in every answer. What does not apply is null, so a null slot for a
    // lookup that fell back cannot be mistaken for slot 0, and "class" stays null unless it is
    // filled in below.
    nlohmann::json lookup = {
        {"resolved", e.lookup.fallback == policy::Fallback::none},
        {"fallback", fallback_word(e.lookup.fallback)},
        {"reason", fallback_text(in, e.lookup, q.class_name, q.permission)},
        {"class", nullptr},
        {"slot", e.lookup.fallback == policy::Fallback::none ? nlohmann::json(e.lookup.slot)
                                                             : nlohmann::json()},
        {"strict_errno",
         e.lookup_error ? nlohmann::json(errno_name(e.lookup_error)) : nlohmann::json()},
    };
    if (e.lookup.cls)
        lookup["class"] = {{"name", e.lookup.cls->cls->name},
                           {"class_id", e.lookup.cls->cls->class_id},
                           {"policy_id", e.lookup.class_policy_id}};
    // Made an array explicitly: a default json value is null, and a walk with no ranges would
    // otherwise print as null instead of [].
    nlohmann::json walked = nlohmann::json::array();
    for (const policy::WalkedRange &w : e.walked)
        walked.push_back({{"low", type_json(p, w.range.low)},
                          {"high", type_json(p, w.range.high)},
                          {"outcome", outcome_word(w.outcome)}});
    // Starts as null and stays so when the sender has no type record.
    nlohmann::json record;
    if (e.record) record = {{"position", e.record_position + 1}, {"count", e.record_count}};
    return {{"lookup", lookup},
            {"record", record},
            {"walked", walked},
            {"decision", decision_word(e.decision)},
            {"granted", e.granted}};
}

const char *why_word(policy::SourceWhy::Kind k) {
    switch (k) {
        case policy::SourceWhy::Kind::granted:
            return "granted";
        case policy::SourceWhy::Kind::fallback:
            return "fallback";
        case policy::SourceWhy::Kind::sender_not_named:
            return "sender_not_named";
        case policy::SourceWhy::Kind::object_not_covered:
            return "object_not_covered";
    }
    return "";
}

// {"kind", "nearest": [places], "other_permissions": [places]}; null without places.
nlohmann::json source_json(const LoadedPolicy &in, const SourceAnswer &a) {
    if (!a.why) return nullptr;
    // rules_json turns the indexes into places, so both lists must come from the same in.places
    // that source_answer consulted.
    return {{"kind", why_word(a.why->kind)},
            {"nearest", rules_json(in.places, a.why->nearest)},
            {"other_permissions", rules_json(in.places, a.why->other_permissions)}};
}

nlohmann::json answer_json(const LoadedPolicy &in, const policy::CheckQuestion &q,
                           const policy::Explanation &e, const LibraryAnswer &lib,
                           const SourceAnswer &a) {
    const policy::Policy &p = in.policy;
    // The top-level "granted" repeats the library's verdict, and "explanation" holds the model's
    // own. "agrees" compares the two, and is false exactly when the warning on stderr is printed.
    return {
        {"granted", lib.granted},
        {"rules", rules_json(in.places, a.rules)},
        {"source", source_json(in, a)},
        {"question",
         {{"class", q.class_name},
          {"permission", q.permission},
          {"sender", type_json(p, q.sender)},
          {"object", type_json(p, q.object)},
          {"policy_id", q.policy_in_force},
          {"strict", q.strict},
          {"euid", q.euid ? nlohmann::json(*q.euid) : nlohmann::json()}}},
        {"library",
         {{"granted", lib.granted},
          {"permission_handle", lib.handle},
          {"lookup_errno",
           lib.lookup_errno ? nlohmann::json(errno_name(lib.lookup_errno)) : nlohmann::json()}}},
        {"explanation", explanation_json(in, q, e)},
        {"agrees", lib.granted == e.granted},
    };
}

// The library decides; a model that disagrees comes from a file that breaks
// an invariant the library relies on, or that holds more than the tools'
// reader spells out (verify names either).
void warn_if_model_differs(const policy::Explanation &e, const LibraryAnswer &lib) {
    if (lib.granted == e.granted) return;
    std::cerr << "tavril: warning: the library " << (lib.granted ? "grants" : "refuses")
              << " this, but the explanation from the file's model "
              << (e.granted ? "grants" : "refuses")
              << " it: the file breaks an invariant the library relies on, or holds more than "
                 "the tools read of it; run `tavril verify` on it\n";
}

// "group users (2 members): 1 granted, 1 refused"
std::string group_line(const Senders &senders, const std::vector<LibraryAnswer> &answers) {
    // Refusals are what is left after the grants, which works because ask_library returns one
    // answer for each type of the group.
    size_t granted = 0;
    for (const LibraryAnswer &a : answers) granted += a.granted ? 1 : 0;
    return "group " + senders.group + " (" + std::to_string(senders.types.size()) +
           (senders.types.size() == 1 ? " member" : " members") + "): " +
           std::to_string(granted) + " granted, " + std::to_string(answers.size() - granted) +
           " refused";
}

// Puts the question to the library for all senders at once, then explains each answer from the
// model and the source. Printing comes before the exit code is chosen, so a refusal or an unknown
// name still leaves the full answer on standard output.
void run_check(const CheckOptions &o) {
    const LoadedPolicy &in = kept(load_inputs(o.files));
    policy::CheckQuestion q;
    q.class_name = o.class_name;
    q.permission = o.permission;
    // An empty senders.group marks a single sender, which decides the output's shape below.
    // q.sender is still unset here; ask_library takes the types as a list and does not read it,
    // and the loop sets it before explain does.
    const Senders senders = senders_argument(in.policy, o.sender, "--sender");
    q.object = type_argument(in.policy, o.object, "--object");
    // value_or replaces only a missing option, so an explicit 0 stays 0 and puts no policy in
    // force.
    q.policy_in_force = o.policy_id.value_or(in.policy.policy_id);
    q.strict = o.strict;
    q.euid = o.euid;
    // Built once, as it depends on the policy alone, and used again for each member of a group.
    const policy::PolicyIndex index = policy::build_index(in.policy);
    const std::vector<LibraryAnswer> answers = ask_library(in, q, senders.types);
    bool all_granted = true;
    nlohmann::json docs = nlohmann::json::array();
    if (!senders.group.empty() && !o.json) std::cout << group_line(senders, answers) << "\n";
    for (size_t i = 0; i < senders.types.size(); ++i) {
        q.sender = senders.types[i];
        const policy::Explanation e = policy::explain(index, q);
        // Paired by position: ask_library adds its answers in the order of senders.types, so
        // neither list may be sorted or filtered in between.
        const LibraryAnswer &lib = answers[i];
        const SourceAnswer a = source_answer(in, q, e, lib);
        if (o.json)
            docs.push_back(answer_json(in, q, e, lib, a));
        else
            print_text(in, o, q, e, lib, a);
        // Goes to stderr, so the JSON on standard output can still be parsed.
        warn_if_model_differs(e, lib);
        all_granted = all_granted && lib.granted;
    }
    // A single sender prints its answer as a bare object, while a group wraps its answers in one
    // with the group's name and the joint verdict. Scripts therefore see a different shape for
    // each.
    if (o.json && senders.group.empty()) print_json(docs.at(0));
    if (o.json && !senders.group.empty())
        print_json({{"group", senders.group}, {"granted", all_granted}, {"answers", docs}});
    // The answer stands, but a name the policy does not have is a typo more
    // likely than a question: it ends as an unknown name does.
    if (const std::string unknown = unknown_name_text(in, q.class_name, q.permission);
        !unknown.empty()) {
        // Flushed so that the answer is written out ahead of the message on stderr.
        std::cout.flush();
        std::cerr << "tavril: " << unknown << "\n";
        // Comes before the test of all_granted, so an unknown name ends with the error code even
        // when the library refused, and a script does not read a typo as a plain refusal.
        exit_with(kExitError);
    }
    // One refused member is enough for this exit code; when all are granted the function simply
    // returns.
    if (!all_granted) exit_with(kExitNo);
}

}  // namespace

void add_check(CLI::App &app) {
    // Parsing writes into these fields after add_check has returned. The callback holds a copy of
    // the shared pointer, which keeps the options alive as long as the subcommand can run; a local
    // object would be gone by then.
    auto o = std::make_shared<CheckOptions>();
    CLI::App *cmd = app.add_subcommand(
        "check",
        "Whether a sender holds a permission on an object, as the library decides it, and why.\n"
        "Exit codes: 0 granted (every member, for a group), 1 refused, 2 error (an unknown "
        "type, class or permission name among them).");
    add_policy_paths(*cmd, o->files, {{"CLASS", &o->class_name}, {"PERM", &o->permission}});
    cmd->add_option("--sender", o->sender,
                    "sender type (name or id), or a group: one answer per member")
        ->required();
    cmd->add_option("--object", o->object, "object type (name or id)")->required();
    cmd->add_option("--policy-id", o->policy_id,
                    "policy id in force (default: the file's own; 0: none in force)");
    cmd->add_option("--euid", o->euid,
                    "the sender's effective user id, which decides when no policy is in force "
                    "(default: the host cannot report it)");
    cmd->add_flag("--strict", o->strict, "look the permission up with TAVRIL_PERM_STRICT");
    cmd->add_flag("--json", o->json, "print the answer as JSON");
    cmd->callback([o] { run_check(*o); });
}

}  // namespace tavril::tool
