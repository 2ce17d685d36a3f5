// source_outline.cpp: the statements of a TOML text from its bytes
// (source_outline.h).
#include "source_outline.h"

#include <algorithm>

namespace tavril::policy {

namespace {

bool bare_key_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// What a quoted key may hold for the outline to read it as the parser does:
// no control byte (the parser refuses them unescaped, and the path
// separator is one).
bool plain_key_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u != 0x7f) || c == '\t';
}

class Outliner {
public:
    explicit Outliner(std::string_view text) : text_(text) {}

    Outline run();

private:
    bool eof() const { return pos_ >= text_.size(); }
    bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
    void skip_blanks() {
        while (!eof() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    void skip_comment() {
        while (!eof() && text_[pos_] != '\n') ++pos_;
    }
    // Blanks, a comment, and the line break (or the end of the text).
    bool end_of_line();
    bool segment(std::string &out);
    bool key_path(std::vector<std::string> &segments);
    bool skip_string();
    bool skip_nested();
    bool skip_value();
    bool header(size_t start);
    bool key_value(size_t start);
    uint32_t line_of(size_t offset);

    std::string_view text_;
    size_t pos_ = 0;
    size_t counted_ = 0;  // line_ is the line of this offset
    uint32_t line_ = 1;
    std::string current_;  // the path of the last header
    size_t kept_ = 0;      // bytes of the dotted keys' table paths
    Outline out_;
};

bool Outliner::end_of_line() {
    skip_blanks();
    if (!eof() && text_[pos_] == '#') skip_comment();
    if (eof()) return true;
    if (text_[pos_] == '\n') {
        ++pos_;
        return true;
    }
    if (at("\r\n")) {
        pos_ += 2;
        return true;
    }
    return false;
}

bool Outliner::segment(std::string &out) {
    if (eof()) return false;
    const char c = text_[pos_];
    if (bare_key_byte(c)) {
        const size_t begin = pos_;
        while (!eof() && bare_key_byte(text_[pos_])) ++pos_;
        out.assign(text_.substr(begin, pos_ - begin));
        return true;
    }
    if (c != '"' && c != '\'') return false;
    // A basic string's escapes are left to the parser: a key with one makes
    // the outline inexact rather than decode it a second way.
    const size_t begin = ++pos_;
    while (!eof() && text_[pos_] != c) {
        if (text_[pos_] == '\\' && c == '"') return false;
        if (!plain_key_byte(text_[pos_])) return false;
        ++pos_;
    }
    if (eof()) return false;
    out.assign(text_.substr(begin, pos_ - begin));
    ++pos_;
    return true;
}

bool Outliner::key_path(std::vector<std::string> &segments) {
    segments.clear();
    for (;;) {
        skip_blanks();
        if (!segment(segments.emplace_back())) return false;
        skip_blanks();
        if (eof() || text_[pos_] != '.') return true;
        ++pos_;
    }
}

// From an opening quote past the closing one; false when the string is not
// closed where TOML closes it.
bool Outliner::skip_string() {
    const char quote = text_[pos_];
    const bool escapes = quote == '"';
    const std::string_view triple = quote == '"' ? std::string_view("\"\"\"") : "'''";
    if (at(triple)) {
        pos_ += 3;
        while (!eof() && !at(triple)) {
            if (escapes && text_[pos_] == '\\') ++pos_;
            ++pos_;
        }
        if (eof()) return false;
        // A closing run of four or five quotes ends with the last three.
        for (size_t n = 0; n < 5 && !eof() && text_[pos_] == quote; ++n) ++pos_;
        return true;
    }
    ++pos_;
    while (!eof() && text_[pos_] != quote && text_[pos_] != '\n') {
        if (escapes && text_[pos_] == '\\') ++pos_;
        if (!eof()) ++pos_;
    }
    if (eof() || text_[pos_] != quote) return false;
    ++pos_;
    return true;
}

// An array or inline table, from its opening bracket past the one that
// closes it: strings and comments inside are skipped whole.
bool Outliner::skip_nested() {
    size_t depth = 0;
    while (!eof()) {
        const char c = text_[pos_];
        if (c == '"' || c == '\'') {
            if (!skip_string()) return false;
            continue;
        }
        if (c == '#') {
            skip_comment();
            continue;
        }
        ++pos_;
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return false;
            if (--depth == 0) return true;
        }
    }
    return false;
}

bool Outliner::skip_value() {
    if (eof()) return false;
    const char c = text_[pos_];
    if (c == '"' || c == '\'') return skip_string();
    if (c == '[' || c == '{') return skip_nested();
    // A number, boolean or date: up to a comment or the line's end, with
    // none of the bytes that would begin something else.
    const size_t begin = pos_;
    while (!eof() && text_[pos_] != '\n' && text_[pos_] != '\r' && text_[pos_] != '#') ++pos_;
    const std::string_view scalar = text_.substr(begin, pos_ - begin);
    return begin < pos_ && scalar.find_first_of("\"'[]{}=") == std::string_view::npos;
}

uint32_t Outliner::line_of(size_t offset) {
    line_ += static_cast<uint32_t>(
        std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_),
                   text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    counted_ = offset;
    return line_;
}

std::string joined(const std::vector<std::string> &segments, size_t count,
                   std::string prefix = {}) {
    for (size_t k = 0; k < count; ++k) (prefix += segments[k]) += kPathSeparator;
    return prefix;
}

bool Outliner::header(size_t start) {
    ++pos_;
    const bool array = !eof() && text_[pos_] == '[';
    if (array) ++pos_;
    std::vector<std::string> segments;
    if (!key_path(segments)) return false;
    if (!at(array ? "]]" : "]")) return false;
    pos_ += array ? 2 : 1;
    if (!end_of_line()) return false;
    current_ = joined(segments, segments.size());
    out_.headers.push_back({start, line_of(start), array, array ? std::string() : current_});
    return true;
}

bool Outliner::key_value(size_t start) {
    std::vector<std::string> segments;
    if (!key_path(segments)) return false;
    if (eof() || text_[pos_] != '=') return false;
    ++pos_;
    skip_blanks();
    if (segments.size() > 1) {
        OutlineDotted &d = out_.dotted.emplace_back();
        d.offset = start;
        for (size_t k = 1; k < segments.size(); ++k) {
            d.tables.push_back(joined(segments, k, current_));
            // Each table's path holds the header's: under a long header, or
            // for a key of many long segments, the paths outgrow the line
            // they come from. Past the text's own size the outline gives up
            // (the file is parsed whole), so that it never holds more than
            // the file.
            kept_ += d.tables.back().size();
            if (kept_ > text_.size()) return false;
        }
    }
    return skip_value() && end_of_line();
}

Outline Outliner::run() {
    if (at("\xEF\xBB\xBF")) pos_ = 3;  // a byte order mark
    while (!eof()) {
        const size_t start = pos_;
        skip_blanks();
        if (eof()) break;
        const char c = text_[pos_];
        bool read = false;
        if (c == '#' || c == '\n' || c == '\r')
            read = end_of_line();
        else if (c == '[')
            read = header(start);
        else if (bare_key_byte(c) || c == '"' || c == '\'')
            read = key_value(start);
        if (!read) return {};
    }
    out_.exact = true;
    return std::move(out_);
}

}  // namespace

Outline outline_source(std::string_view text) { return Outliner(text).run(); }

}  // namespace tavril::policy
