// query_common.cpp: helpers of the query subcommands.
#include "query_common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "commands.h"
#include "policy/file_io.h"
#include "policy/source_names.h"
#include "policy/text.h"

namespace tavril::tool {

// Resolves names from the command line, opens the library on a policy's bytes, and builds the text
// and JSON of answers. Arguments go through type_argument or senders_argument, which end the
// command on an unknown name. The wording is layered: the functions that take a LoadedPolicy first
// ask whether the file holds a class that could not be loaded, and fall back on those that know
// only the model. An empty string means throughout that there is nothing to say, so callers can
// append a suggestion without testing it.
std::string did_you_mean(std::string_view name, const std::vector<std::string_view> &known) {
    const std::string_view close = policy::closest(name, known);
    return close.empty() ? "" : "; did you mean " + policy::quoted(close) + "?";
}

// The views point into the names held by p, which outlives the call.
std::string class_suggestion(const policy::Policy &p, std::string_view name) {
    std::vector<std::string_view> known;
    for (const policy::Class &c : p.classes) known.push_back(c.name);
    return did_you_mean(name, known);
}

// An empty group reads "its members: none", so the sentence stays complete.
std::string members_text(const policy::Policy &p, const std::vector<uint32_t> &members) {
    std::string out;
    for (const uint32_t m : members) out += (out.empty() ? "" : ", ") + type_text(p, m);
    return "its members: " + (out.empty() ? std::string("none") : out);
}

namespace {

// Null means that there is no such group; an existing group without members gives a pointer to an
// empty vector. The pointer is into p and lives as long as its groups do.
const std::vector<uint32_t> *group_of(const policy::Policy &p, const std::string &text) {
    const auto it = p.groups.find(text);
    return it == p.groups.end() ? nullptr : &it->second;
}

}  // namespace

// A type is tried before a group, so text that parses as a type is never taken for a group name.
// The group field is filled only for a group, which is how a caller tells a group of one from a
// single type.
Senders senders_argument(const policy::Policy &p, const std::string &text,
                         const std::string &what) {
    if (const auto id = policy::parse_type(p, text)) return {"", {*id}};
    if (const std::vector<uint32_t> *members = group_of(p, text)) return {text, *members};
    // Neither a type nor a group: type_argument repeats the lookup, fails in the same way and ends
    // the command with its message, so the error is worded in one place.
    return {"", {type_argument(p, text, what)}};
}

// Accepts only a single type. A group name gets its own message with the members, since the user
// most likely has to pick one of them.
uint32_t type_argument(const policy::Policy &p, const std::string &text, const std::string &what) {
    if (const auto id = policy::parse_type(p, text)) return *id;
    if (const std::vector<uint32_t> *members = group_of(p, text)) {
        std::cerr << "tavril: " << what << ": '" << text
                  << "' is a group, not a type; " << members_text(p, *members) << "\n";
        exit_with(kExitError);
    }
    const std::vector<std::string_view> known(p.types.begin(), p.types.end());
    std::string hint = did_you_mean(text, known);
    // Without a close name, the message explains what would have been accepted instead.
    if (hint.empty()) hint = " (neither a type name of the policy nor a type id)";
    std::cerr << "tavril: " << what << ": unknown type '" << text << "'" << hint << "\n";
    exit_with(kExitError);
}

namespace {

// An anonymous in-memory file holding bytes, sealed against every change, so
// that the library reads exactly them and nothing of them reaches a disk.
// Returns its descriptor (close-on-exec).
int sealed_memory_file(const policy::Bytes &bytes) {
    // Sealing must be allowed at creation; without that flag the F_ADD_SEALS call below is
    // refused.
    const int fd = memfd_create("tavril-policy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot make an in-memory file: ") +
                                 std::strerror(errno));
    try {
        policy::write_all(fd, bytes, "the in-memory file");
    } catch (const std::exception &) {
        // Nobody else knows the descriptor yet, so it has to be closed here before the error goes
        // on.
        close(fd);
        throw;
    }
    // Comes after the write, because F_SEAL_WRITE forbids any further one. The shrink and grow
    // seals fix the length, and F_SEAL_SEAL fixes the set of seals itself.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        // Saved first, since close may overwrite errno and the message would then give the wrong
        // reason.
        const int error = errno;
        close(fd);
        throw std::runtime_error(std::string("cannot seal the in-memory file: ") +
                                 std::strerror(error));
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

}  // namespace

// The library opens the in-memory file by its path under /proc/self/fd, as it
// would open any policy file; its handle keeps a descriptor of its own.
LibraryPolicy::LibraryPolicy(const policy::Bytes &bytes, const engine::HostSetup &host) {
    engine::set_host(host);
    const int fd = sealed_memory_file(bytes);
    // Opening this path makes a new open file description that starts at offset 0, although
    // writing has left fd's own offset at the end.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    handle_ = tavril_open(path.c_str(), 0);
    // Taken before close can change it; it has a meaning only if the open failed.
    const int error = errno;
    close(fd);
    // A throwing constructor means that the destructor does not run. Nothing is left to release at
    // this point: fd is closed and there is no handle.
    if (!handle_)
        throw std::runtime_error(std::string("the library cannot open the policy: ") +
                                 std::strerror(error));
}

// Copying is deleted in the class, so the handle is closed exactly once.
LibraryPolicy::~LibraryPolicy() { tavril_close(handle_); }

std::string type_text(const policy::Policy &p, uint32_t id) {
    if (const auto name = p.type_name(id))
        return policy::display_name(*name) + " (" + std::to_string(id) + ")";
    return std::to_string(id);
}

// A range of one id is printed as a type. Names are used only if both ends have one: 5..70000 with
// 70000 unnamed prints as bare ids, not as a mix of name and number.
std::string range_text(const policy::Policy &p, const policy::Range &r) {
    if (r.low == r.high) return type_text(p, r.low);
    const auto low = p.type_name(r.low);
    const auto high = p.type_name(r.high);
    const std::string ids = std::to_string(r.low) + ".." + std::to_string(r.high);
    if (!low || !high) return ids;
    return policy::display_name(*low) + ".." + policy::display_name(*high) + " (" + ids + ")";
}

// No ranges give an empty string, unlike members_text, so a caller that wants a word for none
// supplies it.
std::string ranges_text(const policy::Policy &p, const std::vector<policy::Range> &ranges) {
    std::string out;
    for (const policy::Range &r : ranges) out += (out.empty() ? "" : ", ") + range_text(p, r);
    return out;
}

nlohmann::json type_json(const policy::Policy &p, uint32_t id) {
    const auto name = p.type_name(id);
    // The name key is present even without a name, holding null, so readers of the JSON find the
    // same shape for each type.
    return {{"id", id}, {"name", name ? nlohmann::json(std::string(*name)) : nlohmann::json()}};
}

nlohmann::json ranges_json(const policy::Policy &p, const std::vector<policy::Range> &ranges) {
    // Made an array explicitly, because a default json value is null and an empty list would print
    // as null instead of [].
    nlohmann::json out = nlohmann::json::array();
    for (const policy::Range &r : ranges)
        out.push_back({{"low", type_json(p, r.low)}, {"high", type_json(p, r.high)}});
    return out;
}

namespace {

// Looks for close names only within the given class; an unknown class gives no suggestion.
std::string permission_suggestion(const policy::Policy &p, std::string_view class_name,
                                  std::string_view perm) {
    const policy::Class *cls = p.find_class(class_name);
    if (!cls) return "";
    std::vector<std::string_view> known;
    for (const policy::Permission &q : cls->permissions) known.push_back(q.name);
    return did_you_mean(perm, known);
}

// What a question says of a permission the class lacks, in the lookup's
// reason and as the command's error alike.
std::string no_permission_text(const policy::Policy &p, const std::string &class_name,
                               const std::string &perm) {
    return "class " + policy::quoted(class_name) + " has no permission " + policy::quoted(perm) +
           permission_suggestion(p, class_name, perm);
}

}  // namespace

std::string no_class_text(const policy::Policy &p, const std::string &class_name) {
    return "the policy has no class " + policy::quoted(class_name) +
           class_suggestion(p, class_name);
}

std::string fallback_text(const policy::Policy &p, const policy::Lookup &lk,
                          const std::string &class_name, const std::string &perm) {
    using policy::Fallback;
    // There is no default, so a compiler that warns about unhandled enumerators can point here
    // when Fallback gains one. The return after the switch serves a value outside the enumeration.
    switch (lk.fallback) {
        case Fallback::none:
            return "resolved";
        case Fallback::no_policy:
            return "no policy is in force, so no class is looked up";
        case Fallback::class_missing:
            return no_class_text(p, class_name);
        case Fallback::foreign_policy:
            return "class " + policy::quoted(class_name) + " was built for policy " +
                   std::to_string(lk.class_policy_id) + ", not the one in force";
        case Fallback::no_permissions:
            return "class " + policy::quoted(class_name) + " holds no permissions";
        case Fallback::permission_unknown:
            return no_permission_text(p, class_name, perm);
        case Fallback::permission_without_rule:
            return "permission " + policy::quoted(perm) + " of class " +
                   policy::quoted(class_name) + " has no rule slot";
    }
    return "";
}

// These words are output that scripts may compare, so they are kept apart from the prose of
// fallback_text; a new Fallback value needs an entry in both.
const char *fallback_word(policy::Fallback f) {
    using policy::Fallback;
    switch (f) {
        case Fallback::none:
            return "none";
        case Fallback::no_policy:
            return "no_policy";
        case Fallback::class_missing:
            return "class_missing";
        case Fallback::foreign_policy:
            return "foreign_policy";
        case Fallback::no_permissions:
            return "no_permissions";
        case Fallback::permission_unknown:
            return "permission_unknown";
        case Fallback::permission_without_rule:
            return "permission_without_rule";
    }
    return "";
}

namespace {

// How the problems that name a blob (by its label, BinaryPlace::blob) judge it.
enum class BlobVerdict {
    sound,
    rejected,     // an error the library's load checks share
    beyond_tools  // only file-expansion: the library reads it, the tools do not spell it out
};

// The worst verdict wins whatever the order of the problems. A file-expansion error sets
// beyond_tools but the loop goes on, because a later error of another kind still makes the blob
// rejected. Warnings do not count.
BlobVerdict blob_verdict(const LoadedPolicy &in, const std::string &label) {
    BlobVerdict verdict = BlobVerdict::sound;
    for (const policy::Diagnostic &pr : in.problems) {
        // Severity is tested first, so only errors have their place read as a BinaryPlace.
        if (pr.severity != policy::Severity::error ||
            std::get<policy::BinaryPlace>(pr.where).blob != label)
            continue;
        if (pr.id != "file-expansion") return BlobVerdict::rejected;
        verdict = BlobVerdict::beyond_tools;
    }
    return verdict;
}

}  // namespace

std::string unloaded_class_text(const LoadedPolicy &in, const std::string &class_name) {
    const std::string verify = "; `tavril verify " + in.path + "` says why";
    for (const policy::BlobPlace &b : in.layout.blobs) {
        // Only blobs that are class entries are compared by name.
        if (!b.entry || b.name != class_name) continue;
        switch (blob_verdict(in, b.label)) {
        case BlobVerdict::rejected:
            return "the file lists class " + policy::quoted(class_name) +
                   ", but its blob fails the library's load checks, so the library finds no "
                   "such class" +
                   verify;
        case BlobVerdict::beyond_tools:
            return "the file lists class " + policy::quoted(class_name) +
                   ", but its records spell out more than the tools read of a file this size, "
                   "so the tools cannot answer for it (the library reads it as it stands)" +
                   verify;
        case BlobVerdict::sound:
            // Leaves the switch, not the loop: a later blob with the same class name may still be
            // the one that failed.
            break;
        }
    }
    // A rejected index explains a missing class only if the model has no classes at all; with some
    // loaded, the name is simply not there.
    if (in.policy.classes.empty())
        for (const policy::BlobPlace &b : in.layout.blobs)
            if (b.tag == TAVRIL_BLOB_CIDX && blob_verdict(in, b.label) == BlobVerdict::rejected)
                return "the file's class index fails the library's load checks, so the library "
                       "finds no class" +
                       verify;
    return "";
}

std::string fallback_text(const LoadedPolicy &in, const policy::Lookup &lk,
                          const std::string &class_name, const std::string &perm) {
    // Only a missing class can be explained by the file's blobs; the other reasons come straight
    // from the model.
    if (lk.fallback == policy::Fallback::class_missing)
        if (std::string unloaded = unloaded_class_text(in, class_name); !unloaded.empty())
            return unloaded;
    return fallback_text(in.policy, lk, class_name, perm);
}

std::string unknown_name_text(const LoadedPolicy &in, const std::string &class_name,
                              const std::string &perm) {
    const policy::Policy &p = in.policy;
    const policy::Class *cls = p.find_class(class_name);
    if (!cls) {
        // Empty here does not mean that the class is usable, only that the name is no typo; the
        // caller gets the reason from unloaded_class_text.
        if (!unloaded_class_text(in, class_name).empty()) return "";
        return no_class_text(p, class_name);
    }
    for (const policy::Permission &q : cls->permissions)
        if (q.name == perm) return "";
    return no_permission_text(p, class_name, perm);
}

// Names in a file not made by our compiler may be no valid UTF-8; JSON cannot
// carry such bytes, so they become U+FFFD rather than an error.
void print_json(const nlohmann::json &j) {
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace tavril::tool
