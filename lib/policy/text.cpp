// text.cpp: quoting and escaping what the toolchain prints.
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tavril::policy {

namespace {

void append_escape(std::string &out, const char *format, unsigned char c) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, c);
    out += buffer;
}

// Always two lowercase digits, one per nibble, so 0x1B becomes \x1b.
void append_hex(std::string &out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

bool is_c0_or_del(unsigned char u) { return u < 0x20 || u == 0x7F; }

// Whether s[i] starts the two bytes of a C1 control (U+0080..U+009F).
bool c1_at(std::string_view s, size_t i) {
    // The bound comes first so that a 0xC2 ending the text is no match instead of a read past the
    // end.
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0)
        n = 2;
    else if ((c & 0xF0) == 0xE0)
        n = 3;
    else if ((c & 0xF8) == 0xF0)
        n = 4;
    else
        return 0;
    // A sequence cut off by the end of the text has no length, and substr would otherwise shorten
    // it silently.
    if (i + n > s.size()) return 0;
    // The lead byte only suggests a length; valid_utf8 also checks the continuation bytes and
    // refuses overlong forms and surrogates.
    return valid_utf8(s.substr(i, n)) ? n : 0;
}

// What the character at text[i] becomes under a convention, and how many
// bytes it took; utf8 tells whether the whole text is valid UTF-8. A C1
// control (two bytes in UTF-8) is escaped wherever control bytes are.
size_t append_quoted(std::string &out, std::string_view text, size_t i, Quoting how, bool utf8) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool control = is_c0_or_del(c);
    switch (how) {
        case Quoting::name:
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (control || (c >= 0x80 && !utf8)) {
                // In text that is not valid UTF-8 every high byte is escaped by itself, so the C1
                // test below matters only for valid text.
                append_hex(out, c);
            } else if (utf8 && c1_at(text, i)) {
                append_hex(out, c);
                append_hex(out, static_cast<unsigned char>(text[i + 1]));
                return 2;
            } else {
                // A multi-byte character passes through here one byte per call. Its continuation
                // bytes lie in 0x80..0xBF, so none is mistaken for the 0xC2 that starts a C1
                // control.
                out += static_cast<char>(c);
            }
            return 1;
        case Quoting::message:
            if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'')
                out += static_cast<char>(c);
            else
                append_hex(out, c);
            return 1;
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
            } else if (c1_at(text, i)) {
                // U+0080..U+009F: the code point is the second byte.
                append_escape(out, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
                return 2;
            } else {
                out += static_cast<char>(c);
            }
            return 1;
        case Quoting::dot:
            // Only the backslash is added here; the character itself follows from the statement
            // below.
            if (c == '"' || c == '\\') out += '\\';
            if (c == '\n')
                out += "\\n";
            else
                out += static_cast<char>(c);
            return 1;
    }
    // Reached only for a value outside the enumerators. Returning 1 keeps the loop in quote
    // moving.
    return 1;
}

}  // namespace

std::string quote(std::string_view text, Quoting how) {
    const char mark = how == Quoting::message ? '\'' : '"';
    // Validity is judged once for the whole text, and only for the one convention that reads the
    // flag.
    const bool utf8 = how != Quoting::name || valid_utf8(text);
    std::string out(1, mark);
    for (size_t i = 0; i < text.size();) i += append_quoted(out, text, i, how, utf8);
    out += mark;
    return out;
}

bool valid_utf8(std::string_view s) {
    // Here n counts the continuation bytes, not the whole sequence as in utf8_length. Empty text
    // is valid.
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
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = cp << 6 | (cc & 0x3F);
        }
        // The smallest code point that needs n continuation bytes; anything lower is an overlong
        // form. C0 80 decodes to 0, below 0x80, and is refused.
        const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string display_name(std::string_view name) {
    // An empty name is never plain: it prints as "" so that it stays visible.
    bool plain = !name.empty() && valid_utf8(name);
    for (size_t i = 0; plain && i < name.size(); ++i) {
        const auto u = static_cast<unsigned char>(name[i]);
        // The first comparison excludes the space along with the C0 controls.
        plain = u > 0x20 && u != 0x7F && u != '"' && u != '\\' && !c1_at(name, i);
    }
    return plain ? std::string(name) : quoted_name(name);
}

std::string printable_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        const auto u = static_cast<unsigned char>(line[i]);
        // Validity is judged at each position, not for the whole line, so one bad byte does not
        // cause the valid characters around it to be escaped.
        const size_t n = utf8_length(line, i);
        if (u == '\t' || (n == 1 && !is_c0_or_del(u)) || (n > 1 && !c1_at(line, i))) {
            out.append(line.substr(i, n));
            i += n;
        } else if (n == 2) {
            // Only a C1 control gets here, since the branch above took every other two-byte
            // character.
            append_hex(out, u);
            append_hex(out, static_cast<unsigned char>(line[i + 1]));
            i += 2;
        } else {
            // A control byte or a byte that starts no valid sequence. Moving on by one byte lets
            // the next position be judged afresh: 0xFF before "a" gives \xffa.
            append_hex(out, u);
            ++i;
        }
    }
    return out;
}

}  // namespace tavril::policy
