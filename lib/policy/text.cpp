// text.cpp: one quoting function for every output of the toolchain.
#include "text.h"

#include <cstdint>
#include <cstdio>

namespace tavril::policy {

namespace {

void append_escape(std::string &out, const char *format, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, c);
    out += buffer;
}

// What one byte becomes under a convention; utf8 tells whether the whole
// text is valid UTF-8.
void append_quoted(std::string &out, unsigned char c, Quoting how, bool utf8) {
    const bool control = c < 0x20 || c == 0x7F;
    switch (how) {
        case Quoting::name:
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (control || (c >= 0x80 && !utf8)) {
                append_escape(out, "\\x%02x", c);
            } else {
                out += static_cast<char>(c);
            }
            return;
        case Quoting::message:
            if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'')
                out += static_cast<char>(c);
            else
                append_escape(out, "\\x%02x", c);
            return;
        case Quoting::toml:
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (control) {
                append_escape(out, "\\u%04X", c);
            } else {
                out += static_cast<char>(c);
            }
            return;
        case Quoting::dot:
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n')
                out += "\\n";
            else
                out += static_cast<char>(c);
            return;
    }
}

}  // namespace

std::string quote(std::string_view text, Quoting how) {
    const char mark = how == Quoting::message ? '\'' : '"';
    const bool utf8 = how != Quoting::name || valid_utf8(text);
    std::string out(1, mark);
    for (const char c : text) append_quoted(out, static_cast<unsigned char>(c), how, utf8);
    out += mark;
    return out;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace tavril::policy
