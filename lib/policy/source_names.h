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

// Names to suggest from, grouped by length once, so that a lookup compares
// only the names near its own length.
class NameIndex {
public:
    NameIndex() = default;
    explicit NameIndex(const std::vector<std::string_view> &known);

private:
    friend class Suggestions;
    std::vector<std::vector<std::string_view>> by_length_;
};

// The suggestions of one run: what closest() would give, from an index,
// while the run's work lasts. Each comparison costs the product of the two
// lengths; once the budget is spent, lookups suggest nothing, so that
// thousands of unknown names against thousands of known ones stay cheap.
class Suggestions {
public:
    // About a second's comparisons at most.
    static constexpr uint64_t kDefaultBudget = uint64_t{1} << 27;
    explicit Suggestions(uint64_t budget = kDefaultBudget) : budget_(budget) {}

    std::string_view closest(std::string_view name, const NameIndex &index);

private:
    uint64_t budget_;
};

}  // namespace tavril::policy
