// source_edit.h: insertions into policy source text, and the unified diff
// that carries them.
//
// A change proposed to a source (tavril suggest) is a set of insertions at
// byte offsets of the file as it is; nothing of the file is re-printed. The
// scanner here knows just enough TOML to find where a value or a table ends
// (strings of the four kinds, comments, brackets), in one pass over the bytes
// it looks at, so that insertions land outside strings and comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::policy {

struct Insertion {
    size_t offset = 0;  // into the original text; several at one offset keep their order
    std::string text;
};

// The byte offset of a 1-based line and byte column (column 0: the line's
// start), clamped to the text.
size_t offset_of(std::string_view text, uint32_t line, uint32_t column);

// The offset just past the TOML value that begins at offset: a string of any
// kind, an array or inline table with what it holds, or a bare scalar. A value
// that does not end (an unterminated string or bracket) ends at the text's end.
size_t value_end(std::string_view text, size_t offset);

// The offset of the line that holds the next table header ([x] or [[x]])
// after the header line at offset, or the text's size when none follows.
size_t table_end(std::string_view text, size_t header);

// The end of the last line before end that holds more than blanks and a
// comment, after its line break (so that what is inserted there stands
// before the blank lines and comments that introduce what follows); begin
// when there is none after it.
size_t after_last_content_line(std::string_view text, size_t begin, size_t end);

// The offset of the closing bracket of the array or inline table that
// begins at offset, or npos when it does not close.
size_t closing_bracket(std::string_view text, size_t offset);

// Whether the last item of the array whose closing bracket is at close is
// followed by a comma already (or the array is empty), so that an item
// inserted before the bracket needs none in front.
bool needs_no_comma(std::string_view text, size_t open, size_t close);

// The text with the insertions made.
std::string apply_insertions(std::string_view text, std::vector<Insertion> insertions);

// A unified diff (three lines of context) from text to text with the
// insertions made, under the names a/PATH and b/PATH, so that `patch -p1`
// from the directory the path is relative to applies it. Empty when there is
// nothing to insert.
std::string unified_diff(std::string_view path, std::string_view text,
                         std::vector<Insertion> insertions);

}  // namespace tavril::policy
