// source_scan.h: the plain TOML that policies are written in, read straight
// into the reader's tree (source_tree.h), without toml++'s tree.
//
// The scanner takes a subset of TOML: ASCII text with line feeds; comments;
// [table] and [[array]] headers and keys (bare, or quoted without escapes,
// dotted in headers and in key = value);
// values that are strings without escapes ("..." or '...'), decimal
// integers, arrays (over several lines, with comments and a trailing comma)
// and inline tables. It keeps TOML's rules on keys and tables (a key once
// in a table, a table defined once, [[headers]] only on arrays they made)
// and toml++'s places (where each value, key and header begins). Anything
// else, and anything that breaks a rule, is not taken: the caller parses the
// file with toml++, whose tree and messages are then the file's. Where the
// scanner takes a file, its tree is the one toml++'s gives (source_toml.h).
#pragma once

#include <optional>
#include <string_view>

#include "source_tree.h"

namespace tavril::policy {

// text's tree, or nothing when the scanner does not take it. A large text
// may be scanned in up to pieces pieces at once, cut before lines that
// begin with '[': each piece is scanned on its own from a line's start, and
// when every piece is taken, each ended where a statement ends, so the
// pieces read as the whole does. Their headers are then resolved in order.
std::optional<SourceTree> scan_source(std::string_view text, unsigned pieces = 1);

}  // namespace tavril::policy
