// source_edit.cpp: see source_edit.h.
#include "source_edit.h"

#include <algorithm>

namespace tavril::policy {
namespace {

// Serves both as the unchanged lines shown around a change and as the measure for joining nearby
// chunks into one hunk.
constexpr size_t kContext = 3;

// substr cuts the piece short near the end of the text, so the comparison simply fails there. It
// throws when i is past the end, so callers must keep i within the text.
bool starts_with_at(std::string_view text, size_t i, std::string_view what) {
    return text.substr(i, what.size()) == what;
}

// Past the string whose opening quote is at i. A single-line string ends at
// its line's end at the latest, so a stray quote cannot swallow the file.
size_t skip_string(std::string_view text, size_t i) {
    const char quote = text[i];
    const bool basic = quote == '"';
    const std::string_view triple = basic ? "\"\"\"" : "'''";
    if (starts_with_at(text, i, triple)) {
        size_t j = i + 3;
        while (j < text.size()) {
            // Only double-quoted strings have escapes. Stepping over two bytes keeps an escaped
            // quote from closing the string; in a single-quoted one the backslash is plain
            // content.
            if (basic && text[j] == '\\') {
                j += 2;
                continue;
            }
            if (starts_with_at(text, j, triple)) {
                j += 3;
                // Up to two quotes of the content may stand before the closing three.
                for (int extra = 0; extra < 2 && j < text.size() && text[j] == quote; ++extra) ++j;
                return j;
            }
            ++j;
        }
        // An unclosed triple-quoted string takes the rest of the text. j may stand one past the
        // end after a final backslash, so the size is returned rather than j.
        return text.size();
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] != '\n') {
        if (basic && text[j] == '\\') {
            j += 2;
            continue;
        }
        // An empty string "" comes here too, since it fails the triple test, and ends two bytes
        // after its start.
        if (text[j] == quote) return j + 1;
        ++j;
    }
    // Stops on the line break, not after it, so that table_end can still see a new line begin. The
    // min is for a backslash as the text's last byte, which moves j past the end.
    return std::min(j, text.size());
}

// Returns the offset of the line break itself, which is left for the caller to handle.
size_t skip_comment(std::string_view text, size_t i) {
    const size_t nl = text.find('\n', i);
    return nl == std::string_view::npos ? text.size() : nl;
}

// The carriage return counts as blank, so an empty line ending in CRLF is still taken as empty.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The start offsets of text's lines; a text that ends with a line break has
// no empty line after it.
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> starts;
    if (text.empty()) return starts;
    // "a\nb\n" gives 0 and 2; the break at the end opens no third line.
    starts.push_back(0);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(i + 1);
    return starts;
}

// Each piece keeps its line break, so the pieces put together give back the text. Only the last
// can lack one, which is what put_line looks for.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t nl = text.find('\n', begin);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

// A diff header name: as git writes it, C-quoted when it holds bytes that
// would end or split the line.
std::string diff_name(std::string_view prefix, std::string_view path) {
    // The prefix goes in before the test, so a quoted name has its a/ or b/ inside the quotes.
    // Bytes from 0x80 up count as plain and pass through unchanged.
    const std::string name = std::string(prefix) + std::string(path);
    const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (plain) return name;
    static constexpr char kOctal[] = "01234567";
    std::string out = "\"";
    for (const char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += '\\';
            // Three octal digits, high bits first: byte 0x1B is 27, giving 0, 3 and 3, so \033.
            out += kOctal[b >> 6];
            out += kOctal[(b >> 3) & 7];
            out += kOctal[b & 7];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// One run of changed lines: the old lines [begin, end) become new_lines.
struct Chunk {
    // Line numbers here count from 0. begin == end means that lines are added before line begin
    // and none is replaced. The insertions' offsets still refer to the whole text.
    size_t begin = 0, end = 0;
    std::vector<Insertion> insertions;
};

// A line without a break can only be the last of its side, and patch needs the marker to know
// that. Appending to an unended last line therefore shows the old line with the marker and the new
// one with its break.
void put_line(std::string &out, char mark, std::string_view line) {
    out += mark;
    out += line;
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// start counts from 0, the header from 1: (4, 3) gives "5,3" and (4, 1) gives "5", as a count of
// one is left out. (0, 0) gives "0,0", for an empty file.
std::string range_text(size_t start, size_t count) {
    // A range of no lines is named by the line before it.
    const size_t first = count == 0 ? start : start + 1;
    return std::to_string(first) + (count == 1 ? "" : "," + std::to_string(count));
}

}  // namespace

size_t offset_of(std::string_view text, uint32_t line, uint32_t column) {
    size_t at = 0;
    for (uint32_t l = 1; l < line && at < text.size(); ++l) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) return text.size();
        at = nl + 1;
    }
    return std::min(text.size(), at + (column ? column - 1 : 0));
}

// Counts nesting depth, with the bracket at offset as the first level, and skips strings and
// comments so that brackets in them do not count. In "[1, [2], 3]" the depth goes to 2 at offset
// 4, back to 1 at 6, and 10 is returned. The two kinds of bracket share one count and are not
// matched against each other.
size_t closing_bracket(std::string_view text, size_t offset) {
    size_t depth = 0;
    size_t i = offset;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
            continue;
        }
        if (c == '#') {
            i = skip_comment(text, i);
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            if (depth <= 1) return i;
            --depth;
        }
        ++i;
    }
    return std::string_view::npos;
}

size_t value_end(std::string_view text, size_t offset) {
    if (offset >= text.size()) return text.size();
    const char c = text[offset];
    if (c == '"' || c == '\'') return skip_string(text, offset);
    if (c == '[' || c == '{') {
        const size_t close = closing_bracket(text, offset);
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    // A bare value has no closing mark, so it ends before whatever may follow it: a blank, a
    // break, a comma, a closing bracket or a comment.
    size_t i = offset;
    while (i < text.size() && !is_blank(text[i]) && text[i] != '\n' && text[i] != ',' &&
           text[i] != ']' && text[i] != '}' && text[i] != '#')
        ++i;
    return i;
}

size_t table_end(std::string_view text, size_t header) {
    // The header line itself (its keys may be quoted).
    size_t i = header;
    // Quoted keys are stepped over whole, so a # inside one is not taken for a comment. The scan
    // stops on the header's line break, so the header itself cannot be found as the next table.
    while (i < text.size() && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\'')
            i = skip_string(text, i);
        else if (text[i] == '#')
            i = skip_comment(text, i);
        else
            ++i;
    }
    size_t depth = 0;
    bool line_start = true;
    size_t start = i + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            line_start = true;
            start = ++i;
            continue;
        }
        // Leading blanks leave line_start set, so an indented header is found as well; what is
        // returned is the start of its line, not the bracket.
        if (line_start && is_blank(c)) {
            ++i;
            continue;
        }
        // The depth matters because a line inside a multi-line array may also begin with [, as an
        // element and not as a header.
        if (line_start && depth == 0 && c == '[') return start;
        line_start = false;
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
        } else if (c == '#') {
            i = skip_comment(text, i);
        } else {
            if (c == '[' || c == '{') ++depth;
            // The guard keeps a stray closing bracket from wrapping the unsigned depth, after
            // which no later header would be seen at depth 0.
            if ((c == ']' || c == '}') && depth > 0) --depth;
            ++i;
        }
    }
    return text.size();
}

// Moves result past each line with content, so trailing blank and comment lines are left behind
// it. For "a = 1\n\n# next\n" from 0 to the end, the result is 6. begin should be the start of a
// line, as the first byte from there is judged as a line's first.
size_t after_last_content_line(std::string_view text, size_t begin, size_t end) {
    size_t result = begin;
    size_t line = begin;
    while (line < end) {
        const size_t nl = text.find('\n', line);
        const size_t next = nl == std::string_view::npos || nl >= end ? end : nl + 1;
        size_t first = line;
        while (first < next && is_blank(text[first])) ++first;
        if (first < next && text[first] != '\n' && text[first] != '#') result = next;
        line = next;
    }
    return result;
}

bool needs_no_comma(std::string_view text, size_t open, size_t close) {
    // The last byte before close that is no blank, line break or comment.
    size_t i = open + 1;
    // Starting from the opening bracket makes an empty array, or one holding only comments, answer
    // true.
    char last = text[open];
    while (i < close) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            i = skip_string(text, i);
            // The string is recorded as a quote, whatever it holds, so a comma within it is not
            // mistaken for a separator. A nested array is recorded as ] for the same reason.
            last = '"';
            continue;
        }
        if (c == '#') {
            i = skip_comment(text, i);
            continue;
        }
        if (c == '[' || c == '{') {
            const size_t inner = closing_bracket(text, i);
            i = inner == std::string_view::npos ? close : inner + 1;
            last = ']';
            continue;
        }
        if (!is_blank(c) && c != '\n') last = c;
        ++i;
    }
    // "[1, 2]" ends on 2 and gives false, "[1, 2,]" ends on the comma and gives true.
    return last == ',' || last == '[' || last == '{';
}

std::string apply_insertions(std::string_view text, std::vector<Insertion> insertions) {
    // The sort must be stable, or several insertions at one offset would lose the order they were
    // given in.
    std::stable_sort(insertions.begin(), insertions.end(),
                     [](const Insertion &a, const Insertion &b) { return a.offset < b.offset; });
    std::string out;
    size_t at = 0;
    for (const Insertion &ins : insertions) {
        // Offsets refer to the original text, so nothing is shifted as insertions are made: "ac"
        // with "b" at 1 and "d" at 2 gives "abcd". An offset past the end appends.
        const size_t to = std::min(ins.offset, text.size());
        out.append(text.substr(at, to - at));
        out += ins.text;
        at = to;
    }
    out.append(text.substr(at));
    return out;
}

std::string unified_diff(std::string_view path, std::string_view text,
                         std::vector<Insertion> insertions) {
    // Besides changing nothing, an empty insertion would break the call to ins.text.back() below.
    std::erase_if(insertions, [](const Insertion &i) { return i.text.empty(); });
    if (insertions.empty()) return {};
    std::stable_sort(insertions.begin(), insertions.end(),
                     [](const Insertion &a, const Insertion &b) { return a.offset < b.offset; });
    const std::vector<size_t> starts = line_starts(text);
    const size_t lines = starts.size();
    // One past the last line maps to the text's size, so the last line's length comes from the
    // same subtraction as the others.
    const auto start_of = [&](size_t line) { return line < lines ? starts[line] : text.size(); };
    // The old lines an insertion changes: none when it inserts whole lines at
    // a line's start, else the line it falls in.
    std::vector<Chunk> chunks;
    for (Insertion &ins : insertions) {
        ins.offset = std::min(ins.offset, text.size());
        // Counts the line starts up to the offset, which is the 1-based number of its line. With
        // starts 0, 4 and 8, offset 5 gives 2, so index 1.
        const size_t line = static_cast<size_t>(
            std::upper_bound(starts.begin(), starts.end(), ins.offset) - starts.begin());
        // line: the lines starting at or before the offset.
        const bool at_line_start = ins.offset == 0 || text[ins.offset - 1] == '\n';
        const bool whole_lines = at_line_start && ins.text.back() == '\n';
        Chunk c;
        if (whole_lines) {
            // After a final line break there is no line start to find, and line - 1 would put the
            // new lines before the last line instead of after it.
            const size_t before = ins.offset == text.size() ? lines : line - 1;
            c.begin = c.end = before;
        } else {
            const size_t in = line == 0 ? 0 : line - 1;
            // An empty text has no line to replace, so the chunk becomes the empty range at 0.
            c.begin = std::min(in, lines == 0 ? 0 : lines - 1);
            c.end = lines == 0 ? 0 : c.begin + 1;
        }
        c.insertions.push_back(std::move(ins));
        if (!chunks.empty() && c.begin <= chunks.back().end) {
            Chunk &last = chunks.back();
            last.end = std::max(last.end, c.end);
            last.insertions.push_back(std::move(c.insertions.front()));
        } else {
            chunks.push_back(std::move(c));
        }
    }

    std::string out = "--- " + diff_name("a/", path) + "\n+++ " + diff_name("b/", path) + "\n";
    long delta = 0;  // new lines minus old lines before the hunk
    size_t k = 0;
    while (k < chunks.size()) {
        // Chunks closer than twice the context share a hunk.
        size_t last = k;
        // Two chunks with 6 unchanged lines between them share a hunk, since their contexts of 3
        // would meet; with 7 between them each gets its own.
        while (last + 1 < chunks.size() &&
               chunks[last + 1].begin <= chunks[last].end + 2 * kContext)
            ++last;
        const size_t from = chunks[k].begin >= kContext ? chunks[k].begin - kContext : 0;
        const size_t to = std::min(lines, chunks[last].end + kContext);
        std::string body;
        size_t old_count = 0, new_count = 0;
        size_t line = from;
        for (size_t c = k; c <= last; ++c) {
            for (; line < chunks[c].begin; ++line, ++old_count, ++new_count)
                put_line(body, ' ',
                         text.substr(start_of(line), start_of(line + 1) - start_of(line)));
            // apply_insertions sees only the chunk's old lines, so the offsets are made relative
            // to their start. For added whole lines old_part is empty and the body gets only +
            // lines.
            const size_t base = start_of(chunks[c].begin);
            const std::string_view old_part = text.substr(base, start_of(chunks[c].end) - base);
            std::vector<Insertion> local = chunks[c].insertions;
            for (Insertion &ins : local) ins.offset -= base;
            const std::string new_part = apply_insertions(old_part, std::move(local));
            for (const std::string_view l : split_lines(old_part)) {
                put_line(body, '-', l);
                ++old_count;
            }
            for (const std::string_view l : split_lines(new_part)) {
                put_line(body, '+', l);
                ++new_count;
            }
            // The replaced lines are already in the body, so context resumes after them.
            line = chunks[c].end;
        }
        for (; line < to; ++line, ++old_count, ++new_count)
            put_line(body, ' ', text.substr(start_of(line), start_of(line + 1) - start_of(line)));
        const long new_from = static_cast<long>(from) + delta;
        out += "@@ -" + range_text(from, old_count) + " +" +
               range_text(static_cast<size_t>(new_from), new_count) + " @@\n" + body;
        delta += static_cast<long>(new_count) - static_cast<long>(old_count);
        k = last + 1;
    }
    return out;
}

}  // namespace tavril::policy
