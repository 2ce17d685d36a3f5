// text.h: how the toolchain writes names into its output, in one place.
#pragma once

#include <string>
#include <string_view>

namespace tavril::policy {

// The quoting conventions of the toolchain's outputs.
enum class Quoting {
    // Between double quotes, with quotes and backslashes backslashed and
    // control bytes, DEL, and every byte above 0x7F when the text is no
    // UTF-8, as \xNN: show, verify and the reader's problems.
    name,
    // Between single quotes, with every byte that is not printable ASCII,
    // and quotes and backslashes, as \xNN: the source language's messages.
    message,
    // A TOML basic string holding the text (valid UTF-8) exactly: quotes,
    // backslashes, \n and \t backslashed, other control bytes and DEL as
    // \u00XX.
    toml,
    // A DOT string: quotes and backslashes backslashed, newlines as \n.
    dot,
};

std::string quote(std::string_view text, Quoting how);

// A name as show and verify print it (Quoting::name).
inline std::string quote_name(std::string_view text) { return quote(text, Quoting::name); }

bool valid_utf8(std::string_view text);

}  // namespace tavril::policy
