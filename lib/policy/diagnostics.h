// diagnostics.h: what the compiler and the tools report, and how it looks.
//
// One record for every message: a severity, where it points (a source file
// with line and column, or a file with no lines, such as a policy file, where
// the position is left 0 and the message says the blob and offset), the text,
// and at most one note that points at a second place ("first defined here").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::policy {

enum class Severity { error, warning, note };

struct Position {
    std::string file;
    uint32_t line = 0;    // 1-based; 0: the file has no lines to show
    uint32_t column = 0;  // 1-based, in bytes of the line
};

struct Note {
    Position where;
    std::string message;
};

struct Diagnostic {
    Severity severity = Severity::error;
    Position where;
    std::string message;
    std::optional<Note> note;
};

// The texts of the sources, by file name, so that the renderer can show the
// line a diagnostic points at.
using SourceTexts = std::map<std::string, std::string_view, std::less<>>;

// "FILE:LINE:COL: error: MESSAGE", the source line and a caret under the
// column, then the note in the same form. Colour (bold position, red errors,
// magenta warnings, cyan notes, green caret) only when asked for.
std::string render(const Diagnostic &d, const SourceTexts &texts, bool colour);

// "2 errors and 1 warning generated." (empty when there is nothing to count).
std::string summary(size_t errors, size_t warnings, std::string_view outcome = "generated");

// Whether output to fd may be coloured: a terminal, with NO_COLOR unset.
bool colour_for(int fd);

// Renders every diagnostic to out, then the summary line.
void report(std::ostream &out, const std::vector<Diagnostic> &diagnostics, const SourceTexts &texts,
            bool colour);

}  // namespace tavril::policy
