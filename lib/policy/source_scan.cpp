// source_scan.cpp: plain TOML straight into the reader's tree.
//
// One pass over the bytes, no backtracking. Every function returns false
// where the text leaves the subset or breaks a rule; nothing is reported,
// since toml++ then reads the file and says what is wrong with it.
#include "source_scan.h"

#include <cstdint>
#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "parallel.h"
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

// A header as written, resolved once every piece is scanned: its place,
// its key's segments (in the piece's segments) and the table that the key
// values below it went into.
struct Segment {
    std::string_view key;
    uint32_t column;
};
struct Header {
    uint32_t line, column;
    bool array;
    uint32_t first_segment, segments;
    Id body;
};

// A piece of the text scanned on its own: lines count from 1 in it, and
// each header's table stands alone in the piece's tree until resolved.
struct Piece {
    SourceTree tree;
    std::vector<Header> headers;
    std::vector<Segment> segments;
    uint32_t lines = 0;  // line feeds in the piece
    bool taken = false;
};

class Scanner {
public:
    // The piece [begin, end) of text; only the first may hold key values
    // before its first header (the root table's).
    Scanner(std::string_view text, size_t begin, size_t end, Piece &out)
        : text_(text.substr(0, end)), out_(out), pos_(begin), line_start_(begin) {
        out_.tree = SourceTree(text);
        table_ = begin == 0 ? SourceTree::root() : SourceTree::kNone;
    }

    void run() {
        if (text_.size() >= std::numeric_limits<uint32_t>::max()) return;
        while (!at_end()) {
            skip_blank();
            if (at_end()) break;
            const char c = text_[pos_];
            bool ok = true;
            if (c == '[')
                ok = header();
            else if (c != '\n' && c != '#')
                ok = table_ != SourceTree::kNone && key_value(table_);
            if (!ok || !end_of_line()) return;
        }
        out_.lines = line_ - 1;
        out_.taken = true;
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

    bool header();
    bool key_value(Id table);
    bool value(const Slot &slot);
    bool string_value(const Slot &slot);
    bool integer_value(const Slot &slot);
    bool array_value(const Slot &slot);
    bool inline_table(const Slot &slot);
    Id make(const Slot &slot, Kind kind, uint32_t line, uint32_t column) {
        if (tree().node_count() >= SourceTree::kNone - 1) return SourceTree::kNone;
        if (slot.keyed)
            return tree().add_entry(slot.parent, slot.key, false, slot.key_line, slot.key_column,
                                    kind, line, column);
        return tree().add_item(slot.parent, kind, line, column);
    }
    SourceTree &tree() { return out_.tree; }

    std::string_view text_;
    Piece &out_;
    Id table_;  // where key values go: the root's, or the last header's
    size_t pos_;
    size_t line_start_;
    uint32_t line_ = 1;
    size_t inline_depth_ = 0;  // inline tables open: a value there holds no line feed
    size_t depth_ = 0;         // arrays and inline tables open
};

// [a.b.c] or [[a.b.c]]: its segments are kept, and a table of its own
// takes the key values below it until it is resolved.
bool Scanner::header() {
    Header h{line_, column(), false, static_cast<uint32_t>(out_.segments.size()), 0, 0};
    ++pos_;
    h.array = peek() == '[';
    if (h.array) ++pos_;
    for (;;) {
        skip_blank();
        Segment s;
        if (!simple_key(s.key, s.column)) return false;
        out_.segments.push_back(s);
        if (++h.segments > kMaxKeySegments) return false;
        skip_blank();
        if (peek() != '.') break;
        ++pos_;
    }
    if (peek() != ']') return false;
    ++pos_;
    if (h.array) {
        if (peek() != ']') return false;
        ++pos_;
    }
    if (tree().node_count() >= SourceTree::kNone - 1) return false;
    h.body = tree().add_detached(Kind::table, h.line, h.column);
    tree().set_flags(h.body, SourceTree::kHeader);
    out_.headers.push_back(h);
    table_ = h.body;
    return true;
}

// The headers of the pieces, in file order, on the tree of all of them:
// TOML's rules on defining tables, and toml++'s places.
class Headers {
public:
    explicit Headers(SourceTree &tree) : tree_(tree) {}

    // h of a piece whose ids became base + id and whose lines follow
    // lines_before others.
    bool resolve(const Header &h, std::span<const Segment> segments, Id base,
                 uint32_t lines_before) {
        const uint32_t line = h.line + lines_before;
        const Id body = h.body + base;
        // [[a.b]] again, right after the last: the same array (nothing in
        // between could have changed the tables its path walks through).
        if (h.array && last_array_ != SourceTree::kNone &&
            std::equal(segments.begin(), segments.end(), last_.begin(), last_.end(),
                       [](const Segment &x, const Segment &y) { return x.key == y.key; })) {
            tree_.attach_item(last_array_, body);
            return true;
        }
        last_array_ = SourceTree::kNone;
        Id t = SourceTree::root();
        for (size_t k = 0; k + 1 < segments.size(); ++k)
            if (!descend(t, segments[k], line, h.column)) return false;
        const Segment &last = segments.back();
        const Id found = tree_.find(t, last.key);
        if (!h.array) return define(t, found, last, line, body);
        Id array = found;
        if (found == SourceTree::kNone) {
            array = tree_.add_entry(t, last.key, false, line, last.column, Kind::array, line,
                                    h.column);
            tree_.set_flags(array, SourceTree::kHeader);
        } else if (tree_.kind(found) != Kind::array || tree_.flags(found) != SourceTree::kHeader) {
            return false;  // not an array of [[tables]]
        }
        tree_.attach_item(array, body);
        last_.assign(segments.begin(), segments.end());
        last_array_ = array;
        return true;
    }

private:
    // [a.b]: a new table, or one made on the way to an earlier header (its
    // keys then must not be the body's).
    bool define(Id table, Id found, const Segment &key, uint32_t line, Id body) {
        if (found == SourceTree::kNone) {
            tree_.attach_entry(table, key.key, false, line, key.column, body);
            return true;
        }
        if (tree_.kind(found) != Kind::table || tree_.flags(found) != SourceTree::kImplicit)
            return false;  // defined already, or not a table
        for (const Id e : tree_.items(body))
            if (tree_.find(found, tree_.key(e)) != SourceTree::kNone) return false;
        tree_.move_entries(body, found);
        // toml++ moves a table made on the way to its header.
        tree_.move_to(found, tree_.line(body), tree_.column(body));
        tree_.set_flags(found, SourceTree::kHeader);
        return true;
    }

    // One step of a header's path: into key's table (made here if new), or
    // into the last table of an array of [[tables]].
    bool descend(Id &table, const Segment &key, uint32_t line, uint32_t column) {
        const Id found = tree_.find(table, key.key);
        if (found == SourceTree::kNone) {
            table = tree_.add_entry(table, key.key, false, line, key.column, Kind::table, line,
                                    column);
            tree_.set_flags(table, SourceTree::kImplicit);
            return true;
        }
        const uint8_t flags = tree_.flags(found);
        // A table made by dotted keys is left to toml++ here.
        if (tree_.kind(found) == Kind::table && !(flags & (SourceTree::kInline | SourceTree::kDotted))) {
            table = found;
            return true;
        }
        if (tree_.kind(found) == Kind::array && flags == SourceTree::kHeader) {
            table = tree_.last(found);
            return true;
        }
        return false;
    }

    SourceTree &tree_;
    // The last header, when it was an array's: its path and the array.
    std::vector<Segment> last_;
    Id last_array_ = SourceTree::kNone;
};

// key = value, where a dotted key (a.b.c = 1) walks through tables it
// makes (each placed at its own key, as toml++ places them) or made before
// in the same way; any other table on the way is left to toml++.
bool Scanner::key_value(Id table) {
    Slot slot{table, true, {}, line_, 0};
    for (size_t segments = 1;; ++segments) {
        if (!simple_key(slot.key, slot.key_column)) return false;
        skip_blank();
        if (peek() != '.') break;
        if (segments >= kMaxKeySegments) return false;
        ++pos_;
        skip_blank();
        const Id found = tree().find(slot.parent, slot.key);
        if (found == SourceTree::kNone) {
            slot.parent = make(slot, Kind::table, line_, slot.key_column);
            if (slot.parent == SourceTree::kNone) return false;
            tree().set_flags(slot.parent, SourceTree::kDotted);
        } else if (tree().kind(found) == Kind::table && tree().flags(found) == SourceTree::kDotted) {
            slot.parent = found;
        } else {
            return false;
        }
    }
    if (peek() != '=') return false;
    ++pos_;
    skip_blank();
    if (tree().find(slot.parent, slot.key) != SourceTree::kNone) return false;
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
    tree().set_text(id, text, false);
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
    tree().set_integer(id, static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
    return true;
}

bool Scanner::array_value(const Slot &slot) {
    const uint32_t at = column();
    if (++depth_ > kMaxNesting) return false;
    const Id id = make(slot, Kind::array, line_, at);
    if (id == SourceTree::kNone) return false;
    tree().set_flags(id, SourceTree::kInline);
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
    tree().set_flags(id, SourceTree::kInline);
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

namespace {

// Where the pieces begin: about equal parts, each after the first at the
// start of a line that begins with '[' (a header, if the pieces are taken).
std::vector<size_t> cuts(std::string_view text, unsigned pieces) {
    std::vector<size_t> begins{0};
    for (unsigned k = 1; k < pieces; ++k) {
        const size_t target = text.size() / pieces * k;
        const size_t at = text.find("\n[", std::max(target, begins.back()));
        if (at == std::string_view::npos) break;
        if (at + 1 > begins.back()) begins.push_back(at + 1);
    }
    return begins;
}

// The pieces' trees as one, their headers resolved in file order.
std::optional<SourceTree> joined(std::vector<Piece> &pieces) {
    SourceTree tree = std::move(pieces[0].tree);
    Headers headers(tree);
    uint32_t lines_before = 0;
    for (size_t k = 0; k < pieces.size(); ++k) {
        Piece &p = pieces[k];
        Id base = 0;
        if (k > 0) {
            const uint64_t after = uint64_t{tree.node_count()} + p.tree.node_count() + (1u << 16);
            if (after >= SourceTree::kNone) return std::nullopt;
            base = tree.absorb(std::move(p.tree), lines_before);
        }

        const std::span<const Segment> segments(p.segments);
        for (const Header &h : p.headers)
            if (!headers.resolve(h, segments.subspan(h.first_segment, h.segments), base,
                                 lines_before))
                return std::nullopt;
        if (p.lines > std::numeric_limits<uint32_t>::max() - lines_before) return std::nullopt;
        lines_before += p.lines;
        p = Piece{};
    }
    return tree;
}

std::optional<SourceTree> scan_in(std::string_view text, std::span<const size_t> begins) {
    std::vector<Piece> pieces(begins.size());
    for_each_at_once(begins.size(), [&](size_t k) {
        const size_t end = k + 1 < begins.size() ? begins[k + 1] : text.size();
        Scanner(text, begins[k], end, pieces[k]).run();
    });
    for (const Piece &p : pieces)
        if (!p.taken) return std::nullopt;
    return joined(pieces);
}

}  // namespace

std::optional<SourceTree> scan_source(std::string_view text, unsigned pieces) {
    const std::vector<size_t> begins = cuts(text, std::max(pieces, 1u));
    if (begins.size() > 1) {
        if (std::optional<SourceTree> tree = scan_in(text, begins)) return tree;
        // A cut may fall inside a value (a line of an array that begins
        // with '['): the pieces then fail, and the whole text says.
    }
    const size_t whole[] = {0};
    return scan_in(text, whole);
}

}  // namespace tavril::policy
