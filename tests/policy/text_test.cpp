// What the toolchain prints from a policy: names and source lines escaped so
// that no control character reaches a terminal, multi-byte text kept.
#include "policy/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavril::policy::display_name;
using tavril::policy::printable_line;
using tavril::policy::quote;
using tavril::policy::quoted_name;
using tavril::policy::Quoting;

TEST(Text, DisplayNameQuotesOnlyWhatCouldBeMisread) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"queue_public", "queue_public"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},            // UTF-8 kept
        {"", "\"\""},                              // empty
        {"two words", "\"two words\""},            // space
        {"a\"b\\c", "\"a\\\"b\\\\c\""},            // quote, backslash
        {"t\x1b]0;x\x07", "\"t\\x1b]0;x\\x07\""},  // title sequence
        {"del\x7f", "\"del\\x7f\""},               // DEL
        {"c1\xc2\x9b"
         "2J",
         "\"c1\\xc2\\x9b2J\""},                         // C1 CSI in UTF-8
        {"bad\xff\xc3\xa9", "\"bad\\xff\\xc3\\xa9\""},  // no UTF-8: every high byte
        {std::string("n\0ul", 4), "\"n\\x00ul\""},      // NUL
    };
    for (const auto &c : cases) {
        EXPECT_EQ(display_name(c.name), c.shown) << c.shown;
        if (c.name != c.shown) {
            EXPECT_EQ(quoted_name(c.name), c.shown);
        }
    }
}

// Every convention escapes the control characters it can hold, C1 ones
// (two bytes in UTF-8) too, and keeps what is printable.
TEST(Text, EveryQuotingEscapesControlCharacters) {
    const struct {
        Quoting how;
        std::string text, quoted;
    } cases[] = {
        {Quoting::name, "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {Quoting::name, "a\x1b[2J\x7f", "\"a\\x1b[2J\\x7f\""},
        {Quoting::name,
         "c1\xc2\x85"
         "b",
         "\"c1\\xc2\\x85b\""},
        {Quoting::name, "bad\xff\xc3\xa9", "\"bad\\xff\\xc3\\xa9\""},
        {Quoting::message, "it's", "'it\\x27s'"},
        {Quoting::message,
         "c1\xc2\x85"
         "b\x1b",
         "'c1\\xc2\\x85b\\x1b'"},
        {Quoting::toml, "a\"b\\c\n\t", "\"a\\\"b\\\\c\\n\\t\""},
        {Quoting::toml, "esc\x1b\x7f", "\"esc\\u001B\\u007F\""},
        {Quoting::toml,
         "c1\xc2\x9b"
         "2J",
         "\"c1\\u009B2J\""},
        {Quoting::toml, "caf\xc3\xa9 \xc2\xa0", "\"caf\xc3\xa9 \xc2\xa0\""},  // U+00A0 kept
        {Quoting::dot, "a\"b\nc", "\"a\\\"b\\nc\""},
    };
    for (const auto &c : cases) EXPECT_EQ(quote(c.text, c.how), c.quoted) << c.quoted;
}

TEST(Text, PrintableLineEscapesControlsAndKeepsText) {
    const struct {
        std::string line, printed;
    } cases[] = {
        {"types = [\"a\", \"b\"]", "types = [\"a\", \"b\"]"},
        {"\tindented", "\tindented"},                              // tab kept for the caret
        {"x = \"\x1b[2J\"", "x = \"\\x1b[2J\""},                   // ESC
        {std::string("a\0b", 3), "a\\x00b"},                       // NUL
        {"cr\r", "cr\\x0d"},                                       // carriage return
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 kept
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\xc2\\x9b31m"},                      // C1 CSI
        {"bad \xff\xfe ok", "bad \\xff\\xfe ok"},  // not UTF-8
        {"cut \xe2\x82", "cut \\xe2\\x82"},        // truncated sequence
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(printable_line(c.line), c.printed) << c.printed;
}

}  // namespace
