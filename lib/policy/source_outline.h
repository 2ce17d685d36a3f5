// source_outline.h: where a source's top-level statements begin, read from
// its bytes without the TOML parser: what a large file is cut at, so that its
// pieces can be parsed at once (source_pieces.h).
//
// The outline knows TOML's lexical structure (strings, comments, arrays and
// inline tables, which may span lines) and the statements of a document: a
// [table] or [[array]] header, a key = value line, a comment or a blank
// line. Of the headers it keeps the place and the key path; of key = value
// lines only those with a dotted key (a.b = 1), which make tables of their
// own. It reads every key path as the parser does (bare and quoted keys,
// dots, blanks); a key it cannot be sure of (a basic string with an escape,
// a control byte) or a line that is not TOML makes the outline inexact, and
// then the file is parsed whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::policy {

// A key path as one string: its segments, each followed by kPathSeparator.
// No key that the outline keeps holds that byte (it is a control byte,
// which TOML's keys cannot hold unescaped).
inline constexpr char kPathSeparator = '\x01';

struct OutlineHeader {
    size_t offset = 0;  // of the header line's first byte
    uint32_t line = 0;  // 1-based
    bool array = false;  // [[...]]
    std::string path;    // [table] headers only; empty for [[array]] ones
};

// A dotted key = value line: the paths of the tables its key walks through
// or makes (the current header's path, then each segment but the last).
struct OutlineDotted {
    size_t offset = 0;
    std::vector<std::string> tables;
};

struct Outline {
    bool exact = false;  // every statement read; else nothing below is kept
    std::vector<OutlineHeader> headers;  // in file order
    std::vector<OutlineDotted> dotted;   // in file order
};

// One pass over text.
Outline outline_source(std::string_view text);

}  // namespace tavril::policy
