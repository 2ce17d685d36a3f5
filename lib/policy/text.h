// text.h: how the toolchain writes names and lines into its output, in one
// place. A policy is input like any other: a name or a source line may hold
// escape sequences that would set a terminal's title or clear its screen, so
// everything the toolchain prints from a policy goes through these.
#pragma once

#include <string>
#include <string_view>

namespace tavril::policy {

// The quoting conventions of the toolchain's outputs.
enum class Quoting {
    // Between double quotes, with quotes and backslashes backslashed and
    // control characters (C0, DEL and, encoded in UTF-8, C1) as \xNN of
    // their bytes, and every byte above 0x7F too when the text is no UTF-8:
    // show, verify, the reader's problems, the command's answers.
    name,
    // Between single quotes, with every byte that is not printable ASCII,
    // and quotes and backslashes, as \xNN: the source language's messages.
    message,
    // A TOML basic string holding the text (valid UTF-8) exactly: quotes,
    // backslashes, \n and \t backslashed, other control characters (C0, DEL,
    // C1) as \u00XX.
    toml,
    // A DOT string: quotes and backslashes backslashed, newlines as \n.
    dot,
};

std::string quote(std::string_view text, Quoting how);

bool valid_utf8(std::string_view text);

// A name as it stands when nothing in it could be misread (valid UTF-8, no
// space, control character, quote or backslash), else quoted_name(name).
std::string display_name(std::string_view name);

// The name between double quotes (Quoting::name).
inline std::string quoted_name(std::string_view name) { return quote(name, Quoting::name); }
// The same, under the name the reader and verify use.
inline std::string quote_name(std::string_view text) { return quoted_name(text); }

// A line as it can be echoed to a terminal: each control character but the
// tab (C0, DEL, C1) and each byte that is no part of valid UTF-8 becomes
// \xNN; everything else, multi-byte characters included, is kept.
std::string printable_line(std::string_view line);

}  // namespace tavril::policy
