// text.h: documents as the server holds them, and the two ways of counting
// a position: the compiler's (1-based line, 1-based byte column) and the
// editor's (0-based line, 0-based UTF-16 code units).
//
// Any bytes are a valid document. A byte that does not begin a well-formed
// UTF-8 sequence counts as one code unit (the editor shows it as U+FFFD), so
// that conversions are total and positions past a line's or the document's
// end clamp to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::lsp {

struct TextPosition {
    uint32_t line = 0;       // 0-based
    uint32_t character = 0;  // 0-based, UTF-16 code units
    bool operator==(const TextPosition &) const = default;
};

struct TextRange {
    TextPosition start, end;
    bool operator==(const TextRange &) const = default;
};

// The length of the UTF-8 sequence at s[i] (1 for a byte that begins no
// well-formed sequence) and the UTF-16 code units it stands for.
struct Step {
    size_t bytes;
    uint32_t units;
};
Step utf8_step(std::string_view s, size_t i);

// A document's text with the offsets where its lines begin.
class Text {
public:
    Text() { index(); }
    explicit Text(std::string text) : text_(std::move(text)) { index(); }

    const std::string &str() const { return text_; }
    size_t lines() const { return starts_.size(); }
    // The bytes of a line without its end ('\n', and a '\r' before it).
    std::string_view line(size_t line) const;

    // Byte offset of an editor position, clamped to the line's end and the
    // document's end.
    size_t offset(TextPosition p) const;
    // Editor position of a byte offset (clamped to the end); an offset inside
    // a UTF-8 sequence counts from the sequence's start.
    TextPosition position(size_t offset) const;
    // Editor position of the compiler's 1-based line and byte column.
    TextPosition from_compiler(uint32_t line, uint32_t column) const;

    // Replaces the bytes of range by text (an incremental change).
    void replace(TextRange range, std::string_view text);

private:
    void index();

    std::string text_;
    std::vector<size_t> starts_;
};

}  // namespace tavril::lsp
