// source_limits.cpp: one pass over a source's bytes, before parsing, that
// measures dotted keys and nesting (source_limits.h).
#include "source_limits.h"

#include <string>

namespace tavril::policy {

namespace {

bool bare_key_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '+';
}

// The scanner knows TOML's lexical states only: where strings and comments
// begin and end, so that a bracket or a dot inside them is not counted. It
// does not need to know whether a chain of words and dots is a key or a
// value (1.5 is a chain of two): no value the language reads is a chain
// anywhere near the limit. Where the text is not TOML, the scan may count
// wrongly; the parser then stops at the first mistake, before it reaches
// anything deep.
class Scanner {
public:
    Scanner(const SourceSet &sources, uint32_t file) : file_(file), text_(sources.text(file)) {}

    std::optional<Diagnostic> run();

private:
    bool at(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
        ++pos_;
    }
    SourcePlace place() const {
        return {file_, line_, static_cast<uint32_t>(pos_ - line_start_ + 1)};
    }
    void skip_comment();
    void skip_string();
    void end_chain() {
        segments_ = 0;
        after_dot_ = false;
    }
    // A word or a quoted key: one more segment of the chain it continues.
    bool count_segment();

    uint32_t file_;
    std::string_view text_;
    size_t pos_ = 0;
    uint32_t line_ = 1;
    size_t line_start_ = 0;
    size_t depth_ = 0;
    size_t segments_ = 0;     // of the chain being read
    bool after_dot_ = false;  // the chain's last byte was a dot
    SourcePlace chain_at_;    // where the chain began
};

void Scanner::skip_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
}

// From an opening quote past the closing one. A one-line string ends at the
// line's end if it is not closed (the parser reports it).
void Scanner::skip_string() {
    const char quote = text_[pos_];
    const bool escapes = quote == '"';
    const std::string triple(3, quote);
    if (at(triple)) {
        pos_ += 3;
        while (pos_ < text_.size() && !at(triple)) {
            if (escapes && text_[pos_] == '\\' && pos_ + 1 < text_.size()) advance();
            advance();
        }
        // A closing run of four or five quotes keeps the first ones.
        for (size_t n = 0; n < 5 && pos_ < text_.size() && text_[pos_] == quote; ++n) ++pos_;
        return;
    }
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != quote && text_[pos_] != '\n') {
        if (escapes && text_[pos_] == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n')
            ++pos_;
        ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == quote) ++pos_;
}

bool Scanner::count_segment() {
    if (segments_ == 0 || !after_dot_) {
        segments_ = 0;
        chain_at_ = place();
    }
    after_dot_ = false;
    return ++segments_ <= kMaxKeySegments;
}

std::optional<Diagnostic> Scanner::run() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '#') {
            end_chain();
            skip_comment();
        } else if (c == '"' || c == '\'') {
            if (!count_segment()) break;
            skip_string();
        } else if (bare_key_byte(c)) {
            if (!count_segment()) break;
            while (pos_ < text_.size() && bare_key_byte(text_[pos_])) ++pos_;
        } else if (c == '.') {
            after_dot_ = segments_ > 0;
            ++pos_;
        } else if (c == ' ' || c == '\t') {
            ++pos_;
        } else {
            end_chain();
            if (c == '[' || c == '{') {
                if (++depth_ > kMaxNesting)
                    return Diagnostic{"nesting-depth",
                                      Severity::error,
                                      place(),
                                      "arrays and inline tables nested more than " +
                                          std::to_string(kMaxNesting) +
                                          " deep; the language needs two",
                                      {}};
            } else if ((c == ']' || c == '}') && depth_ > 0) {
                --depth_;
            }
            advance();
        }
    }
    if (segments_ > kMaxKeySegments)
        return Diagnostic{"key-segments",
                          Severity::error,
                          chain_at_,
                          "a dotted key of more than " + std::to_string(kMaxKeySegments) +
                              " segments; the language's keys have at most three",
                          {}};
    return std::nullopt;
}

}  // namespace

std::optional<Diagnostic> check_source_limits(const SourceSet &sources, uint32_t file) {
    return Scanner(sources, file).run();
}

bool stops_reading(std::string_view id) {
    return id == "syntax" || id == "key-segments" || id == "nesting-depth";
}

}  // namespace tavril::policy
