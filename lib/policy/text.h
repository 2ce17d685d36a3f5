// text.h: names and source lines made safe to print. A policy is input like
// any other: a name or a source line may hold escape sequences that would set
// a terminal's title or clear its screen, so everything the toolchain prints
// from a policy goes through these.
#pragma once

#include <string>
#include <string_view>

namespace tavril::policy {

// A name as it stands when nothing in it could be misread (valid UTF-8, no
// space, control character, quote or backslash), else quoted_name(name).
std::string display_name(std::string_view name);

// The name between double quotes: quotes and backslashes behind a backslash,
// control characters (C0, DEL and, encoded in UTF-8, C1) as \xNN of their
// bytes, and every byte above 0x7F too when the name is no UTF-8.
std::string quoted_name(std::string_view name);

// A line as it can be echoed to a terminal: each control character but the
// tab (C0, DEL, C1) and each byte that is no part of valid UTF-8 becomes
// \xNN; everything else, multi-byte characters included, is kept.
std::string printable_line(std::string_view line);

}  // namespace tavril::policy
