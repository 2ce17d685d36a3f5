// source_names.h: how the source language writes names, shared by the
// parser's messages and the printer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace tavril::policy {

// A name as messages show it (Quoting::message, text.h).
inline std::string quoted(std::string_view name) { return quote(name, Quoting::message); }

// A TOML basic string holding s (valid UTF-8) exactly (Quoting::toml).
inline std::string toml_string(std::string_view s) { return quote(s, Quoting::toml); }

// A TOML key for s: bare when it is made of A-Z a-z 0-9 _ - only, else quoted.
std::string toml_key(std::string_view s);

// Of the known names, the one closest to name in edit distance, when it is
// close enough to be a likely typo; empty otherwise.
std::string_view closest(std::string_view name, const std::vector<std::string_view> &known);

}  // namespace tavril::policy
