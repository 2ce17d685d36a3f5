// diagnostics.cpp: renders diagnostics the way compilers do.
#include "diagnostics.h"

#include <unistd.h>

#include <cstdlib>

namespace tavril::policy {

namespace {

constexpr const char *kBold = "\033[1m";
constexpr const char *kReset = "\033[0m";
constexpr const char *kGreen = "\033[1;32m";

const char *severity_word(Severity s) {
    switch (s) {
        case Severity::error:
            return "error";
        case Severity::warning:
            return "warning";
        case Severity::note:
            return "note";
    }
    return "error";
}

const char *severity_colour(Severity s) {
    switch (s) {
        case Severity::error:
            return "\033[1;31m";
        case Severity::warning:
            return "\033[1;35m";
        case Severity::note:
            return "\033[1;36m";
    }
    return "";
}

// The line'th line of text (1-based), without its line break.
std::optional<std::string_view> line_of(std::string_view text, uint32_t line) {
    size_t begin = 0;
    for (uint32_t n = 1; n < line; ++n) {
        const size_t nl = text.find('\n', begin);
        if (nl == std::string_view::npos) return std::nullopt;
        begin = nl + 1;
    }
    if (begin > text.size()) return std::nullopt;
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin && text[end - 1] == '\r') --end;
    return text.substr(begin, end - begin);
}

// Spaces up to the column, keeping the line's tabs so that the caret lines up.
std::string caret_line(std::string_view source_line, uint32_t column) {
    std::string pad;
    for (uint32_t i = 1; i < column && i - 1 < source_line.size(); ++i)
        pad.push_back(source_line[i - 1] == '\t' ? '\t' : ' ');
    return pad;
}

void render_one(std::string &out, Severity severity, const Position &where,
                const std::string &message, const SourceTexts &texts, bool colour) {
    if (colour) out += kBold;
    out += where.file;
    if (where.line > 0) {
        out += ":" + std::to_string(where.line);
        if (where.column > 0) out += ":" + std::to_string(where.column);
    }
    out += ": ";
    if (colour) out += severity_colour(severity);
    out += severity_word(severity);
    out += ": ";
    if (colour) out += std::string(kReset) + kBold;
    out += message;
    if (colour) out += kReset;
    out += "\n";

    if (where.line == 0) return;
    const auto text = texts.find(where.file);
    if (text == texts.end()) return;
    const auto line = line_of(text->second, where.line);
    if (!line) return;
    out += std::string(*line) + "\n";
    out += caret_line(*line, where.column);
    if (colour) out += kGreen;
    out += "^";
    if (colour) out += kReset;
    out += "\n";
}

std::string counted(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::string render(const Diagnostic &d, const SourceTexts &texts, bool colour) {
    std::string out;
    render_one(out, d.severity, d.where, d.message, texts, colour);
    if (d.note) render_one(out, Severity::note, d.note->where, d.note->message, texts, colour);
    return out;
}

std::string summary(size_t errors, size_t warnings) {
    if (errors == 0 && warnings == 0) return "";
    std::string out;
    if (errors > 0) out += counted(errors, "error");
    if (errors > 0 && warnings > 0) out += " and ";
    if (warnings > 0) out += counted(warnings, "warning");
    return out + " generated.";
}

bool colour_for(int fd) {
    const char *no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    return isatty(fd) == 1;
}

void report(std::ostream &out, const std::vector<Diagnostic> &diagnostics, const SourceTexts &texts,
            bool colour) {
    size_t errors = 0;
    size_t warnings = 0;
    for (const Diagnostic &d : diagnostics) {
        out << render(d, texts, colour);
        errors += d.severity == Severity::error;
        warnings += d.severity == Severity::warning;
    }
    const std::string line = summary(errors, warnings);
    if (!line.empty()) out << line << "\n";
}

}  // namespace tavril::policy
