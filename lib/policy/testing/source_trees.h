// source_trees.h: the reader's trees of a TOML text (source_tree.h) held
// against each other, for the tests and the fuzz target of the scanner
// (source_scan.h), whose oracle is toml++ (source_toml.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy/diagnostics.h"
#include "policy/source_tree.h"

namespace tavril::policy {

// The first difference between two trees, as text: where (a path of keys
// and indexes from the root) and what each tree holds there. Empty when the
// trees are the same: the same kinds, places of values and of keys, keys,
// strings and integers, a table's entries (entries()) and an array's items
// (items()) in the same order.
std::string tree_difference(const SourceTree &a, const SourceTree &b);

// A whole tree as text, one value a line, for messages.
std::string tree_text(const SourceTree &tree);

// toml++'s tree of file in sources, or nothing (toml++'s message in *error)
// where toml++ refuses the text. The caller has checked the source limits
// (source_limits.h): toml++ recurses once per key segment and nesting level.
std::optional<SourceTree> toml_tree(const SourceSet &sources, uint32_t file,
                                    std::string *error = nullptr);

// What the scanner made of a text, held against toml++.
struct ScanVerdict {
    bool scanned = false;        // the scanner gave a tree
    bool toml_parsed = false;    // toml++ took the text
    bool beyond_limits = false;  // past the source limits: not given to toml++
    std::string toml_error;      // where toml++ refuses the text, and why
    // How the scanner broke its contract on the text; empty where it kept it.
    std::string problem;
};

// The scanner's contract: where it gives a tree, toml++ parses the text to
// the same tree; where toml++ refuses the text, the scanner gives nothing;
// and in pieces it takes the text as it does whole, to the same tree.
// A text past the source limits, which the reader refuses before either
// parser sees it, is given to the scanner alone.
ScanVerdict check_scan(std::string_view text);

}  // namespace tavril::policy
