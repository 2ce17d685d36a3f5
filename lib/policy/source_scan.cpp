// source_scan.cpp: plain TOML straight into the reader's tree.
//
// One pass over the bytes, no backtracking. Every function returns false
// where the text leaves the subset or breaks a rule; nothing is reported,
// since toml++ then reads the file and says what is wrong with it.
#include "source_scan.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "source_limits.h"

namespace tavril::policy {
namespace {

using Id = SourceTree::Id;
using Kind = SourceTree::Kind;

bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
}

// A byte a string or comment may hold: printable ASCII or a tab.
bool plain(char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

// What may follow a value: TOML has no other delimiters.
bool ends_value(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
}

// Where a value goes once its kind and place are known: under a key in a
// table, or at the end of an array.
struct Slot {
    Id parent;
    bool keyed = false;
    std::string_view key;
    uint32_t key_line = 0, key_column = 0;
};

Slot item_of(Id array) { return {array, false, {}, 0, 0}; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text), tree_(text) {}

    std::optional<SourceTree> run() {
        if (text_.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
        Id table = SourceTree::root();
        while (!at_end()) {
            skip_blank();
            if (at_end()) break;
            const char c = text_[pos_];
            bool ok = true;
            if (c == '[')
                ok = header(table);
            else if (c != '\n' && c != '#')
                ok = key_value(table);
            if (!ok || !end_of_line()) return std::nullopt;
        }
        return std::move(tree_);
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    uint32_t column() const { return static_cast<uint32_t>(pos_ - line_start_ + 1); }
    void skip_blank() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    bool new_line() {
        ++pos_;
        if (line_ == std::numeric_limits<uint32_t>::max()) return false;
        ++line_;
        line_start_ = pos_;
        return true;
    }
    // A comment up to (not into) its line feed.
    bool comment() {
        for (++pos_; pos_ < text_.size() && text_[pos_] != '\n'; ++pos_)
            if (!plain(text_[pos_])) return false;
        return true;
    }
    // Blanks, a comment and the line's end (or the text's).
    bool end_of_line() {
        skip_blank();
        if (peek() == '#' && !comment()) return false;
        if (at_end()) return true;
        return text_[pos_] == '\n' && new_line();
    }
    // Blanks, comments and line feeds between an array's values.
    bool skip_space() {
        for (;;) {
            skip_blank();
            const char c = peek();
            if (c == '#') {
                if (!comment()) return false;
            } else if (c == '\n') {
                if (inline_depth_ > 0 || !new_line()) return false;
            } else {
                return true;
            }
        }
    }

    // A string's text between its quotes; pos_ is on the opening quote.
    bool quoted(std::string_view &out) {
        const char quote = text_[pos_];
        const size_t begin = ++pos_;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == quote) {
                out = text_.substr(begin, pos_ - begin);
                ++pos_;
                return true;
            }
            if (!plain(c) || (quote == '"' && c == '\\')) return false;
        }
        return false;
    }
    bool simple_key(std::string_view &key, uint32_t &at) {
        at = column();
        const char c = peek();
        if (c == '"' || c == '\'') return quoted(key);
        const size_t begin = pos_;
        while (pos_ < text_.size() && bare(text_[pos_])) ++pos_;
        key = text_.substr(begin, pos_ - begin);
        return !key.empty();
    }

    bool header(Id &table);
    bool descend(Id &table, std::string_view key, uint32_t key_column, uint32_t line,
                 uint32_t column);
    bool key_value(Id table);
    bool value(const Slot &slot);
    bool string_value(const Slot &slot);
    bool integer_value(const Slot &slot);
    bool array_value(const Slot &slot);
    bool inline_table(const Slot &slot);
    Id make(const Slot &slot, Kind kind, uint32_t line, uint32_t column) {
        if (tree_.node_count() >= SourceTree::kNone - 1) return SourceTree::kNone;
        if (slot.keyed)
            return tree_.add_entry(slot.parent, slot.key, false, slot.key_line, slot.key_column,
                                   kind, line, column);
        return tree_.add_item(slot.parent, kind, line, column);
    }

    std::string_view text_;
    SourceTree tree_;
    size_t pos_ = 0;
    size_t line_start_ = 0;
    uint32_t line_ = 1;
    size_t inline_depth_ = 0;  // inline tables open: a value there holds no line feed
    size_t depth_ = 0;         // arrays and inline tables open
    struct Segment {
        std::string_view key;
        uint32_t column;
    };
    std::vector<Segment> segments_;  // of the header being read
};

// [a.b.c] or [[a.b.c]]: the table that key values below it go into.
bool Scanner::header(Id &table) {
    const uint32_t line = line_, at = column();
    ++pos_;
    const bool array = peek() == '[';
    if (array) ++pos_;
    segments_.clear();
    for (;;) {
        skip_blank();
        Segment s;
        if (!simple_key(s.key, s.column)) return false;
        segments_.push_back(s);
        if (segments_.size() > kMaxKeySegments) return false;
        skip_blank();
        if (peek() != '.') break;
        ++pos_;
    }
    if (peek() != ']') return false;
    ++pos_;
    if (array) {
        if (peek() != ']') return false;
        ++pos_;
    }
    Id t = SourceTree::root();
    for (size_t k = 0; k + 1 < segments_.size(); ++k)
        if (!descend(t, segments_[k].key, segments_[k].column, line, at)) return false;
    const Segment &last = segments_.back();
    Id found = tree_.find(t, last.key);
    if (!array) {
        if (found == SourceTree::kNone) {
            found = make({t, true, last.key, line, last.column}, Kind::table, line, at);
            if (found == SourceTree::kNone) return false;
        } else if (tree_.kind(found) != Kind::table || tree_.flags(found) != SourceTree::kImplicit) {
            return false;  // defined already, or not a table
        } else {
            tree_.move_to(found, line, at);  // toml++ moves a table made on the way to its header
        }
        tree_.set_flags(found, SourceTree::kHeader);
        table = found;
        return true;
    }
    if (found == SourceTree::kNone) {
        found = make({t, true, last.key, line, last.column}, Kind::array, line, at);
        if (found == SourceTree::kNone) return false;
        tree_.set_flags(found, SourceTree::kHeader);
    } else if (tree_.kind(found) != Kind::array || tree_.flags(found) != SourceTree::kHeader) {
        return false;  // not an array of [[tables]]
    }
    table = make(item_of(found), Kind::table, line, at);
    if (table == SourceTree::kNone) return false;
    tree_.set_flags(table, SourceTree::kHeader);
    return true;
}

// One step of a header's path: into key's table (made here if new), or
// into the last table of an array of [[tables]].
bool Scanner::descend(Id &table, std::string_view key, uint32_t key_column, uint32_t line,
                      uint32_t column) {
    const Id found = tree_.find(table, key);
    if (found == SourceTree::kNone) {
        table = make({table, true, key, line, key_column}, Kind::table, line, column);
        if (table == SourceTree::kNone) return false;
        tree_.set_flags(table, SourceTree::kImplicit);
        return true;
    }
    const uint8_t flags = tree_.flags(found);
    if (tree_.kind(found) == Kind::table && !(flags & SourceTree::kInline)) {
        table = found;
        return true;
    }
    if (tree_.kind(found) == Kind::array && flags == SourceTree::kHeader) {
        table = tree_.last(found);
        return true;
    }
    return false;
}

bool Scanner::key_value(Id table) {
    Slot slot{table, true, {}, line_, 0};
    if (!simple_key(slot.key, slot.key_column)) return false;
    skip_blank();
    if (peek() != '=') return false;  // a dotted key, or no value
    ++pos_;
    skip_blank();
    if (tree_.find(table, slot.key) != SourceTree::kNone) return false;
    return value(slot);
}

bool Scanner::value(const Slot &slot) {
    switch (peek()) {
    case '"':
    case '\'':
        return string_value(slot);
    case '[':
        return array_value(slot);
    case '{':
        return inline_table(slot);
    default:
        return integer_value(slot);
    }
}

bool Scanner::string_value(const Slot &slot) {
    const uint32_t at = column();
    // """ and ''' begin strings over several lines, which the scanner leaves.
    if (text_.substr(pos_, 3) == "\"\"\"" || text_.substr(pos_, 3) == "'''") return false;
    std::string_view text;
    if (!quoted(text) || (!at_end() && !ends_value(peek()))) return false;
    const Id id = make(slot, Kind::string, line_, at);
    if (id == SourceTree::kNone) return false;
    tree_.set_text(id, text, false);
    return true;
}

// A decimal integer: no underscores, no leading zeros, within 64 bits.
bool Scanner::integer_value(const Slot &slot) {
    const uint32_t at = column();
    const bool negative = peek() == '-';
    if (peek() == '-' || peek() == '+') ++pos_;
    const size_t digits = pos_;
    uint64_t magnitude = 0;
    const uint64_t most = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
        const uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
        if (magnitude > (most - d) / 10) return false;
        magnitude = magnitude * 10 + d;
    }
    const size_t count = pos_ - digits;
    if (count == 0 || (count > 1 && text_[digits] == '0')) return false;
    if (!at_end() && !ends_value(text_[pos_])) return false;
    const Id id = make(slot, Kind::integer, line_, at);
    if (id == SourceTree::kNone) return false;
    // The negation is done unsigned: -(2^63) has no positive int64.
    tree_.set_integer(id, static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
    return true;
}

bool Scanner::array_value(const Slot &slot) {
    const uint32_t at = column();
    if (++depth_ > kMaxNesting) return false;
    const Id id = make(slot, Kind::array, line_, at);
    if (id == SourceTree::kNone) return false;
    tree_.set_flags(id, SourceTree::kInline);
    ++pos_;
    for (;;) {
        if (!skip_space()) return false;
        if (peek() == ']') break;
        if (!value(item_of(id)) || !skip_space()) return false;
        if (peek() == ']') break;
        if (peek() != ',') return false;
        ++pos_;
    }
    ++pos_;
    --depth_;
    return true;
}

bool Scanner::inline_table(const Slot &slot) {
    const uint32_t at = column();
    if (++depth_ > kMaxNesting) return false;
    const Id id = make(slot, Kind::table, line_, at);
    if (id == SourceTree::kNone) return false;
    tree_.set_flags(id, SourceTree::kInline);
    ++pos_;
    ++inline_depth_;
    skip_blank();
    if (peek() != '}') {
        for (;;) {
            if (!key_value(id)) return false;
            skip_blank();
            if (peek() == '}') break;
            if (peek() != ',') return false;
            ++pos_;
            skip_blank();
        }
    }
    ++pos_;
    --inline_depth_;
    --depth_;
    return true;
}

}  // namespace

std::optional<SourceTree> scan_source(std::string_view text) { return Scanner(text).run(); }

}  // namespace tavril::policy
