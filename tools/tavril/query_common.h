// query_common.h: what the query subcommands share: type arguments, the
// library opened on the policy a command was given, and the pieces of text
// and JSON output that several commands print alike.
#pragma once

#include <tavril/tavril.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine_host.h"
#include "input.h"
#include "policy/model.h"
#include "policy/query.h"

namespace tavril::tool {

// A type given on the command line, as a name or an id; an unknown one ends
// the command with exit code 2, naming the option (a group's name too: the
// message says it is a group and lists its members).
uint32_t type_argument(const policy::Policy &p, const std::string &text, const std::string &what);

// A sender given on the command line where a group is well defined: a type,
// or the members of a group (in ascending order) with the group's name. An
// unknown one ends the command as type_argument does.
struct Senders {
    std::string group;  // empty: a single type
    std::vector<uint32_t> types;
};
Senders senders_argument(const policy::Policy &p, const std::string &text,
                         const std::string &what);

// "its members: a (1), b (2)" for a group of p.
std::string members_text(const policy::Policy &p, const std::vector<uint32_t> &members);

// The command's engine (the library's own code on its in-process host) set up
// for one question and opened on exactly the bytes the command loaded (a
// source is compiled in memory; the bytes go to a sealed in-memory file, never
// to a disk). One per process: the library fetches the policy id on its first
// lookup and keeps it.
class LibraryPolicy {
public:
    LibraryPolicy(const policy::Bytes &bytes, const engine::HostSetup &host);
    ~LibraryPolicy();
    LibraryPolicy(const LibraryPolicy &) = delete;
    LibraryPolicy &operator=(const LibraryPolicy &) = delete;
    tavril_file_t *handle() const { return handle_; }

private:
    tavril_file_t *handle_ = nullptr;
};

// "queue_public (5)", or "70000" for an id without a name.
std::string type_text(const policy::Policy &p, uint32_t id);
// "a..b (5..6)" or "a (5)".
std::string range_text(const policy::Policy &p, const policy::Range &r);
std::string ranges_text(const policy::Policy &p, const std::vector<policy::Range> &ranges);

// {"id": 5, "name": "queue_public"}; name is null for an id without one.
nlohmann::json type_json(const policy::Policy &p, uint32_t id);
// [{"low": {type}, "high": {type}}, ...]
nlohmann::json ranges_json(const policy::Policy &p, const std::vector<policy::Range> &ranges);

// "; did you mean 'x'?" when one of the known names is a likely typo of
// name; empty otherwise.
std::string did_you_mean(std::string_view name, const std::vector<std::string_view> &known);
// The same for a class name of the policy.
std::string class_suggestion(const policy::Policy &p, std::string_view name);
// "the policy has no class NAME" with a suggestion: the reason of a lookup
// and the error of a question alike.
std::string no_class_text(const policy::Policy &p, const std::string &class_name);

// Why a lookup fell back, in words (with a likely meant class or permission
// of p) and as the JSON word.
std::string fallback_text(const policy::Policy &p, const policy::Lookup &lk,
                          const std::string &class_name, const std::string &perm);
const char *fallback_word(policy::Fallback f);

// When the file lists a class of that name (or a class index) that the
// library's load checks reject, says so and points at verify; empty
// otherwise. Such a class is missing from the model, but not from the file.
std::string unloaded_class_text(const LoadedPolicy &in, const std::string &class_name);

// fallback_text, except that a class missing because the library rejects
// its blob is said to be so.
std::string fallback_text(const LoadedPolicy &in, const policy::Lookup &lk,
                          const std::string &class_name, const std::string &perm);

// A class or permission of a question that the policy does not have at all
// (a typo, most likely): "the policy has no class 'x'; did you mean 'y'?".
// Empty when both are the policy's, or when the class is in the file but
// the library rejects it (unloaded_class_text says that).
std::string unknown_name_text(const LoadedPolicy &in, const std::string &class_name,
                              const std::string &perm);

// Prints the JSON document on one line to stdout; bytes of names that are no
// valid UTF-8 are replaced by U+FFFD.
void print_json(const nlohmann::json &j);

}  // namespace tavril::tool
