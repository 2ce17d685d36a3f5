// source_limits.h: what a source may be shaped like before the TOML parser
// sees it.
//
// The parser descends once per key segment (a.b.c) and once per level of
// nested arrays and inline tables, on the thread's stack: a dotted key of
// 40,000 segments in an 80 KB file overflows it. No place of the language
// needs more than a few of either, so a source is refused, at the place
// that passes a limit, before it is parsed. The limits are on structure
// only: a line, a list or a file may be as long as a policy needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "diagnostics.h"

namespace tavril::policy {

// Segments of one dotted key (in a key = value line, a [table] or [[array]]
// header or an inline table). The language's deepest key is
// class.NAME.allow: three.
inline constexpr size_t kMaxKeySegments = 64;
// Arrays and inline tables open at once (a [header]'s brackets count too).
// The language's deepest value is a range table in an array: two.
inline constexpr size_t kMaxNesting = 64;

// The first place in text (file's text in sources) that passes a limit, as
// an error diagnostic ("key-segments" or "nesting-depth"), or nothing. One
// pass over the bytes; strings and comments are skipped as TOML reads them.
std::optional<Diagnostic> check_source_limits(const SourceSet &sources, uint32_t file);

// Whether a diagnostic is one that stops a file before it is read (its
// syntax, or a limit above): the only ones kept when a file is not read.
bool stops_reading(std::string_view id);

}  // namespace tavril::policy
