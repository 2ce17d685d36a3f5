// text.cpp: positions in documents of any bytes.
#include "text.h"

#include <algorithm>

namespace tavril::lsp {

// Converts between byte offsets and the editor's line and UTF-16 positions by walking a line one
// sequence at a time. offset() and position() both step with utf8_step(), so they agree on how
// much a malformed byte counts. Both find lines through starts_, which has to match text_;
// replace() therefore rebuilds it after its splice.
Step utf8_step(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {1, 1};
    size_t length = 0;
    uint32_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, 1};
    }
    // Has to come before the continuation bytes are read: a sequence cut off by the end of s
    // counts one byte at a time.
    if (i + length > s.size()) return {1, 1};
    if (byte(i + 1) < low || byte(i + 1) > high) return {1, 1};
    for (size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return {1, 1};
    return {length, length == 4 ? 2u : 1u};
}

void Text::index() {
    starts_.assign(1, 0);
    for (size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '\n') starts_.push_back(i + 1);
}

std::string_view Text::line(size_t line) const {
    if (line >= starts_.size()) return {};
    const size_t begin = starts_[line];
    size_t end = line + 1 < starts_.size() ? starts_[line + 1] - 1 : text_.size();
    if (end > begin && text_[end - 1] == '\r') --end;
    return std::string_view(text_).substr(begin, end - begin);
}

size_t Text::offset(TextPosition p) const {
    if (p.line >= starts_.size()) return text_.size();
    const std::string_view l = line(p.line);
    size_t byte = 0;
    uint32_t units = 0;
    while (byte < l.size() && units < p.character) {
        const Step step = utf8_step(l, byte);
        // A position between the two halves of a surrogate pair means the
        // character it splits: round down.
        if (units + step.units > p.character) break;
        byte += step.bytes;
        units += step.units;
    }
    return starts_[p.line] + byte;
}

TextPosition Text::position(size_t offset) const {
    offset = std::min(offset, text_.size());
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const size_t line = static_cast<size_t>(after - starts_.begin()) - 1;
    // The line ending is left out, so in "ab\r\n" offsets 2 and 3 both give character 2.
    const std::string_view full = this->line(line);
    const size_t wanted = offset - starts_[line];
    uint32_t units = 0;
    // An offset inside a sequence counts from the sequence's start.
    for (size_t byte = 0; byte < full.size();) {
        const Step step = utf8_step(full, byte);
        if (byte + step.bytes > wanted) break;
        byte += step.bytes;
        units += step.units;
    }
    return {static_cast<uint32_t>(line), units};
}

TextPosition Text::from_compiler(uint32_t line, uint32_t column) const {
    if (line == 0) return {0, 0};
    if (line - 1 >= starts_.size()) return position(text_.size());
    const size_t column_bytes = column == 0 ? 0 : column - 1;
    // Without this limit a column past the line's end would land in a later line.
    const size_t bytes = std::min<size_t>(column_bytes, this->line(line - 1).size());
    return position(starts_[line - 1] + bytes);
}

void Text::replace(TextRange range, std::string_view text) {
    // Both ends are resolved against the old text, before the splice moves anything.
    size_t begin = offset(range.start), end = offset(range.end);
    if (end < begin) std::swap(begin, end);
    text_.replace(begin, end - begin, text);
    index();
}

}  // namespace tavril::lsp
