// workspace.h: which files make up the policy the server checks, and the
// conversion between file paths and the editor's file URIs.
//
// A folder with a `tavril.toml` holding `sources = ["a.toml", ...]` is the
// policy of those files (paths relative to the folder). Without one, every
// `*.toml` under the folder whose top level uses a key of the language
// (policy_id, types, first_type_id, groups, derive, derive_id, class) is a
// source; hidden folders and `build` are skipped. docs/editors.md says the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::lsp {

// Whether a text's top level uses a key of the policy language.
bool looks_like_policy(std::string_view text);

struct Discovery {
    std::vector<std::string> files;  // absolute paths, sorted
    std::vector<std::string> problems;  // for the editor's log (unreadable tavril.toml, ...)
};
Discovery discover(const std::string &folder);

// file:///a%20b → /a b (nullopt: not a file URI); and back.
std::optional<std::string> uri_to_path(std::string_view uri);
std::string path_to_uri(std::string_view path);

}  // namespace tavril::lsp
