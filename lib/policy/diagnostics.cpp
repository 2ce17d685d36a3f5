// diagnostics.cpp: renders diagnostics the way compilers do.
#include "diagnostics.h"

#include <unistd.h>

#include <algorithm>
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

// Finds source lines by number, indexing each file's line starts once.
class Lines {
public:
    explicit Lines(const SourceTexts &texts) : texts_(texts) {}

    // The line'th line (1-based) of file, without its line break.
    std::optional<std::string_view> find(const std::string &file, uint32_t line) {
        const auto text = texts_.find(file);
        if (text == texts_.end() || line == 0) return std::nullopt;
        std::vector<size_t> &starts = starts_[file];
        if (starts.empty()) {
            starts.push_back(0);
            for (size_t i = 0; i < text->second.size(); ++i)
                if (text->second[i] == '\n') starts.push_back(i + 1);
        }
        if (line > starts.size()) return std::nullopt;
        const std::string_view all = text->second;
        const size_t begin = starts[line - 1];
        size_t end = line < starts.size() ? starts[line] - 1 : all.size();
        if (end > begin && all[end - 1] == '\r') --end;
        return all.substr(begin, end - begin);
    }

private:
    const SourceTexts &texts_;
    std::map<std::string, std::vector<size_t>> starts_;
};

// Of a long line, only the stretch around the column is shown.
constexpr size_t kShownAround = 60;

struct Shown {
    std::string line;
    uint32_t column;
};

Shown shown_part(std::string_view line, uint32_t column) {
    const size_t at = column > 0 ? column - 1 : 0;
    if (line.size() <= 2 * kShownAround) return {std::string(line), column};
    const size_t begin = at > kShownAround ? at - kShownAround : 0;
    const size_t end = std::min(line.size(), at + kShownAround);
    std::string out = begin > 0 ? "..." : "";
    const uint32_t shift = static_cast<uint32_t>(out.size());
    out += line.substr(begin, end - begin);
    if (end < line.size()) out += "...";
    return {out, static_cast<uint32_t>(at - begin + 1 + shift)};
}

// Spaces up to the column, keeping the line's tabs so that the caret lines up.
std::string caret_pad(std::string_view source_line, uint32_t column) {
    std::string pad;
    for (uint32_t i = 1; i < column && i - 1 < source_line.size(); ++i)
        pad.push_back(source_line[i - 1] == '\t' ? '\t' : ' ');
    return pad;
}

void render_one(std::string &out, Severity severity, const Position &where,
                const std::string &message, Lines &lines, bool colour) {
    if (colour) out += kBold;
    out += where.file;
    if (where.line > 0) {
        out += ':';
        out += std::to_string(where.line);
        if (where.column > 0) {
            out += ':';
            out += std::to_string(where.column);
        }
    }
    out += ": ";
    if (colour) out += severity_colour(severity);
    out += severity_word(severity);
    out += ": ";
    if (colour) out += std::string(kReset) + kBold;
    out += message;
    if (colour) out += kReset;
    out += "\n";

    const auto line = lines.find(where.file, where.line);
    if (!line) return;
    const Shown shown = shown_part(*line, where.column);
    out += shown.line + "\n";
    out += caret_pad(shown.line, shown.column);
    if (colour) out += kGreen;
    out += "^";
    if (colour) out += kReset;
    out += "\n";
}

void render_with(std::string &out, const Diagnostic &d, Lines &lines, bool colour) {
    render_one(out, d.severity, d.where, d.message, lines, colour);
    if (d.note) render_one(out, Severity::note, d.note->where, d.note->message, lines, colour);
}

std::string counted(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::string render(const Diagnostic &d, const SourceTexts &texts, bool colour) {
    Lines lines(texts);
    std::string out;
    render_with(out, d, lines, colour);
    return out;
}

std::string summary(size_t errors, size_t warnings, std::string_view outcome) {
    if (errors == 0 && warnings == 0) return "";
    std::string out;
    if (errors > 0) out += counted(errors, "error");
    if (errors > 0 && warnings > 0) out += " and ";
    if (warnings > 0) out += counted(warnings, "warning");
    return out + " " + std::string(outcome) + ".";
}

bool colour_for(int fd) {
    const char *no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    return isatty(fd) == 1;
}

void report(std::ostream &out, const std::vector<Diagnostic> &diagnostics, const SourceTexts &texts,
            bool colour) {
    Lines lines(texts);
    size_t errors = 0;
    size_t warnings = 0;
    for (const Diagnostic &d : diagnostics) {
        std::string text;
        render_with(text, d, lines, colour);
        out << text;
        errors += d.severity == Severity::error;
        warnings += d.severity == Severity::warning;
    }
    const std::string line = summary(errors, warnings);
    if (!line.empty()) out << line << "\n";
}

}  // namespace tavril::policy
