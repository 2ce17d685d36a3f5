// diagnostics.cpp: renders diagnostics the way compilers do.
#include "diagnostics.h"
#include "text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_map>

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
    // Reached only by a value outside the enumerators, which the cases above cover in full.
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

// Of a long line, only the stretch around the column is shown.
constexpr size_t kShownAround = 60;

// A stretch of a source line, and the 1-based column of the caret counted within that stretch
// rather than within the whole line.
struct Shown {
    std::string line;
    uint32_t column;
};

// Lines of up to 120 bytes pass unchanged. For a line of 300 bytes and column 200, at is 199, the
// stretch runs from byte 139 to 259 with "..." on both sides, and the new column is 199 - 139 + 1
// + 3 = 64.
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

// The line with its control bytes escaped, so that a source cannot drive the
// terminal through a diagnostic, and the column moved to match.
Shown printable(const Shown &raw) {
    // The clamp keeps both substr calls below within the line, as substr throws for a start past
    // the end. Escaping the two sides of the column separately gives the new column as the length
    // of the escaped left side plus one: a byte there that grows to four characters moves the
    // caret three further.
    const size_t at = std::min<size_t>(raw.column > 0 ? raw.column - 1 : 0, raw.line.size());
    std::string line = printable_line(std::string_view(raw.line).substr(0, at));
    const auto column = static_cast<uint32_t>(line.size() + 1);
    line += printable_line(std::string_view(raw.line).substr(at));
    return {std::move(line), column};
}

// Spaces up to the column, keeping the line's tabs so that the caret lines up.
std::string caret_pad(std::string_view source_line, uint32_t column) {
    // The second condition ends the padding with the line, so a column beyond it puts the caret
    // just after the last byte.
    std::string pad;
    for (uint32_t i = 1; i < column && i - 1 < source_line.size(); ++i)
        pad.push_back(source_line[i - 1] == '\t' ? '\t' : ' ');
    return pad;
}

// kNoFile is the largest uint32_t, so the bounds test covers it too.
std::string_view path_of(const SourceSet &sources, uint32_t file) {
    if (file < sources.size()) return sources.path(file);
    return "<no source>";
}

// " [-Wid]" for a warning, " [-Werror=id]" for a warning made an error.
std::string option_suffix(std::string_view id, Severity severity) {
    const DiagnosticKind *kind = find_kind(id);
    // The severity listed in the table decides here, not that of the diagnostic: a kind listed as
    // an error has no option to name. An unused-type warning raised to an error ends with "
    // [-Werror=unused-type]".
    if (kind == nullptr || kind->severity != Severity::warning) return "";
    if (severity == Severity::warning) return " [-W" + std::string(id) + "]";
    if (severity == Severity::error) return " [-Werror=" + std::string(id) + "]";
    return "";
}

void render_source(std::string &out, Severity severity, const SourcePlace &where,
                   std::string_view message, std::string_view suffix, const SourceSet &sources,
                   bool colour) {
    if (colour) out += kBold;
    out += path_of(sources, where.file);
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
    // The severity's colour has to be reset before the message, and the reset ends bold as well,
    // so bold is switched on again.
    if (colour) out += std::string(kReset) + kBold;
    out += message;
    out += suffix;
    if (colour) out += kReset;
    out += "\n";

    if (where.file >= sources.size()) return;
    const auto line = sources.line(where.file, where.line);
    if (!line) return;
    // The line is cut before it is escaped, so the cut counts source bytes and only the stretch
    // shown is escaped. The caret must use the column that comes out of both steps, not
    // where.column.
    const Shown shown = printable(shown_part(*line, where.column));
    out += shown.line + "\n";
    out += caret_pad(shown.line, shown.column);
    if (colour) out += kGreen;
    out += "^";
    if (colour) out += kReset;
    out += "\n";
}

void render_binary(std::string &out, Severity severity, const BinaryPlace &where,
                   std::string_view message, const SourceSet &sources) {
    if (where.file < sources.size()) out += sources.path(where.file) + ": ";
    out += std::to_string(where.offset) + ": ";
    out += severity_word(severity);
    out += ": ";
    out += where.blob;
    if (!where.record.empty()) out += ", " + where.record;
    out += ": ";
    out += message;
    out += "\n";
}

// Location has two alternatives, so what is not a SourcePlace is taken as a BinaryPlace. The
// suffix and the colour are dropped for that form.
void render_place(std::string &out, Severity severity, const Location &where,
                  std::string_view message, std::string_view suffix, const SourceSet &sources,
                  bool colour) {
    if (const auto *source = std::get_if<SourcePlace>(&where))
        render_source(out, severity, *source, message, suffix, sources, colour);
    else
        render_binary(out, severity, std::get<BinaryPlace>(where), message, sources);
}

std::string counted(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

// The pointer leads into the constexpr table, so it stays valid for the whole run and the caller
// does not own it.
const DiagnosticKind *find_kind(std::string_view id) {
    for (const DiagnosticKind &k : kDiagnosticKinds)
        if (k.id == id) return &k;
    return nullptr;
}

std::vector<std::string_view> warning_ids() {
    std::vector<std::string_view> out;
    for (const DiagnosticKind &k : kDiagnosticKinds)
        if (k.severity == Severity::warning) out.push_back(k.id);
    return out;
}

// ---- SourceSet

uint32_t SourceSet::add_instance(std::string_view template_name, SourcePlace at) {
    auto it = template_index_.find(template_name);
    if (it == template_index_.end()) {
        it = template_index_.emplace(template_name, template_names_.size()).first;
        template_names_.emplace_back(template_name);
    }
    // Ids start at 1 because 0 in SourcePlace::instance means no instance; the record of an id
    // therefore lies at id - 1.
    const auto id = static_cast<uint32_t>(instances_.size() + 1);
    // Depth and root are taken from the enclosing instance's record, so that one must have been
    // added before. An instance written in a file has depth 1 and itself as root; one inside it
    // has depth 2 and the same root. Storing both spares later calls a walk along the chain.
    const uint32_t depth = at.instance ? instance_depth(at.instance) + 1 : 1;
    const uint32_t root = at.instance ? outermost_instance(at.instance) : id;
    instances_.push_back({it->second, at, depth, root});
    return id;
}

std::vector<Note> instance_notes(const SourcePlace &at, const SourceSet &sources) {
    std::vector<Note> notes;
    // Adds the note for one instance and returns the id of the instance around it, 0 at the
    // outermost, so feeding the result back in walks the chain outwards.
    const auto note = [&](uint32_t id) {
        const SourceSet::Instance i = sources.instance(id);
        std::string name = quoted_name(i.template_name);  // "...", escaped
        name.front() = name.back() = '\'';              // as compile messages quote names
        notes.push_back({i.at, "in instance of " + name});
        return i.at.instance;
    };
    if (at.instance == 0) return notes;
    const uint32_t depth = sources.instance_depth(at.instance);
    // A chain of 10 is shown whole. One of 15 shows its 9 innermost instances, a note that counts
    // 15 - 9 - 1 = 5 more, and the outermost, which makes 11 notes.
    const uint32_t shown = depth > kInstanceNotes ? kInstanceNotes - 1 : depth;
    // Each instance was added before those its expansion holds, so the
    // chain ends.
    uint32_t id = at.instance;
    for (uint32_t k = 0; k < shown; ++k) id = note(id);
    if (shown < depth) {
        // The root comes from the stored record, so the instances in between are not visited. id
        // is by now the first one left out, and the counting note points at its place.
        const uint32_t root = sources.outermost_instance(at.instance);
        if (depth - shown > 1) {
            const SourcePlace from = sources.instance(id).at;
            notes.push_back({from, "(and " + std::to_string(depth - shown - 1) +
                                       " instances more, from here)"});
        }
        note(root);
    }
    return notes;
}

void add_instance_notes(std::vector<Diagnostic> &diagnostics, const SourceSet &sources) {
    for (Diagnostic &d : diagnostics) {
        const auto *main = std::get_if<SourcePlace>(&d.where);
        // A diagnostic with no expanded place, neither its own nor in a note, is left as it is,
        // without rebuilding its notes.
        bool any = main && main->instance != 0;
        for (const Note &n : d.notes) {
            const auto *p = std::get_if<SourcePlace>(&n.where);
            any = any || (p && p->instance != 0);
        }
        if (!any) continue;
        // The chain of the main place goes ahead of the notes already there, since it explains the
        // diagnostic itself; each old note is then followed by its own chain.
        std::vector<Note> notes = main ? instance_notes(*main, sources) : std::vector<Note>{};
        for (Note &n : d.notes) {
            std::vector<Note> chain;
            // The chain is built before n is moved from, because p points into n.where.
            if (const auto *p = std::get_if<SourcePlace>(&n.where))
                chain = instance_notes(*p, sources);
            notes.push_back(std::move(n));
            for (Note &c : chain) notes.push_back(std::move(c));
        }
        d.notes = std::move(notes);
    }
}

std::string describe_place(const SourcePlace &at, const SourceSet &sources) {
    const auto where = [&](const SourcePlace &p) {
        std::string s = p.file < sources.size() ? sources.path(p.file) : "<no source>";
        return s + ":" + std::to_string(p.line) + ":" + std::to_string(p.column);
    };
    std::string text = where(at);
    // The same notes as in a rendered diagnostic, so a deep chain is shortened here in the same
    // way. They hold only SourcePlaces, which is why std::get below does not throw.
    const std::vector<Note> chain = instance_notes(at, sources);
    for (size_t k = 0; k < chain.size(); ++k)
        text += (k == 0 ? " (" : ", ") + chain[k].message + " at " +
                where(std::get<SourcePlace>(chain[k].where));
    if (!chain.empty()) text += ")";
    return text;
}

// Growing files_ may move the File objects, so a reference from path(), or a view from text(),
// line() or rest_of_line(), must not be kept across an add.
uint32_t SourceSet::add(std::string path, std::string text) {
    files_.push_back({std::move(path), std::move(text), {}, {}});
    return static_cast<uint32_t>(files_.size() - 1);
}

// Fills the cache on the first call. The entry 0 is there even for an empty text, so an empty
// vector means not yet computed. "a\nb\n" gives 0, 2 and 4: a final line break leaves an empty
// third line.
const std::vector<size_t> &SourceSet::starts(uint32_t file) const {
    const File &f = files_[file];
    if (!f.starts.empty()) return f.starts;
    f.starts.push_back(0);
    for (size_t i = 0; i < f.text.size(); ++i)
        if (f.text[i] == '\n') f.starts.push_back(i + 1);
    return f.starts;
}

std::optional<std::string_view> SourceSet::line(uint32_t file, uint32_t line) const {
    // An empty text (a binary file's path, or a set of paths alone) has no
    // line to show.
    if (file >= files_.size() || line == 0 || files_[file].text.empty()) return std::nullopt;
    const std::vector<size_t> &s = starts(file);
    if (line > s.size()) return std::nullopt;
    const std::string_view all = files_[file].text;
    const size_t begin = s[line - 1];
    size_t end = line < s.size() ? s[line] - 1 : all.size();
    if (end > begin && all[end - 1] == '\r') --end;
    return all.substr(begin, end - begin);
}

// toml++ counts columns in characters; diagnostics count bytes, as the caret
// under the line needs.
uint32_t SourceSet::byte_column(uint32_t file, uint32_t line, uint32_t characters) const {
    // The index has to be checked here already, since the file's own cursor is taken from files_
    // in the call below.
    if (file >= files_.size()) return characters;
    return byte_column(file, line, characters, files_[file].last);
}

uint32_t SourceSet::byte_column(uint32_t file, uint32_t line, uint32_t characters,
                                ColumnCursor &cursor) const {
    if (file >= files_.size()) return characters;
    const std::vector<size_t> &s = starts(file);
    if (line == 0 || line > s.size()) return characters;
    const std::string_view text = files_[file].text;
    const size_t begin = s[line - 1];
    size_t byte = begin;
    uint32_t chars = 1;
    if (cursor.line == line && cursor.chars <= characters) {
        byte = cursor.byte;
        chars = cursor.chars;
    }
    // Each round passes one character: its first byte, then the continuation bytes (10xxxxxx)
    // after it. In a line "é=1", character column 2 gives byte column 3, as é takes two bytes. The
    // count stops at the line break or the end of the text, so a column beyond the line gives the
    // one after its last byte.
    for (; chars < characters && byte < text.size() && text[byte] != '\n'; ++chars) {
        ++byte;
        while (byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80)
            ++byte;
    }
    // Stores the character count actually reached, which may be less than the one asked for, so
    // that chars and byte stay a matching pair. byte is an offset in the whole text, not in the
    // line.
    cursor = {line, chars, byte};
    return static_cast<uint32_t>(byte - begin + 1);
}

std::string_view SourceSet::rest_of_line(const SourcePlace &at) const {
    if (at.file >= files_.size()) return {};
    const std::vector<size_t> &s = starts(at.file);
    if (at.line == 0 || at.line > s.size()) return {};
    const std::string_view text = files_[at.file].text;
    const size_t column = at.column > 0 ? at.column - 1 : 0;
    // Clamped because substr throws when it starts past the end of the text. Unlike line(), this
    // leaves a '\r' before the line break in place.
    const std::string_view rest = text.substr(std::min(text.size(), s[at.line - 1] + column));
    return rest.substr(0, rest.find('\n'));
}

// ---- Rendering

std::string render(const Diagnostic &d, const SourceSet &sources, bool colour) {
    std::string out;
    render_place(out, d.severity, d.where, d.message, option_suffix(d.id, d.severity), sources,
                 colour);
    for (const Note &n : d.notes)
        render_place(out, Severity::note, n.where, n.message, "", sources, colour);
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
    // NO_COLOR set to an empty string counts as not set.
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    return isatty(fd) == 1;
}

void report(std::ostream &out, std::span<const Diagnostic> diagnostics, const SourceSet &sources,
            bool colour, std::string_view outcome, const ReportLimits &limits) {
    const Selection selection = select_shown(diagnostics, limits);
    for (const Selection::Shown &shown : selection.shown) {
        out << render(diagnostics[shown.index], sources, colour);
        if (shown.more_like_this > 0) out << more_like_this(shown.more_like_this) << "\n";
    }
    if (selection.errors_left_out > 0) out << more_errors(selection.errors_left_out) << "\n";
    // An empty outcome asks for no summary line, so the count is skipped too.
    if (outcome.empty()) return;
    size_t errors = 0;
    size_t warnings = 0;
    // Counts all the diagnostics, not the selection, so the totals include what the limits left
    // out. Notes add to neither number.
    for (const Diagnostic &d : diagnostics) {
        errors += d.severity == Severity::error;
        warnings += d.severity == Severity::warning;
    }
    const std::string line = summary(errors, warnings, outcome);
    if (!line.empty()) out << line << "\n";
}

bool has_errors(std::span<const Diagnostic> diagnostics) {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const Diagnostic &d) { return d.severity == Severity::error; });
}

// ---- How much a report shows

namespace {

// A warning's kind: its identifier and its message with every quoted name
// and every number taken out, so that "type 'a' is used nowhere" and "type
// 'b' is used nowhere" are alike.
std::string kind_of(const Diagnostic &d) {
    std::string key(d.id);
    // The NUL marks where the identifier ends, so that identifier and message cannot run together
    // into the key of another pair.
    key += '\0';
    const std::string &m = d.message;
    for (size_t i = 0; i < m.size(); ++i) {
        const char c = m[i];
        if (c == '\'' || c == '"') {
            // Looks for the same quote character, so an apostrophe inside double quotes does not
            // end the name. Both kinds of quote leave '' in the key: "type 'a7' has 12 ids"
            // becomes "type '' has # ids". With no closing quote, the key ends at the opening one.
            const size_t end = m.find(c, i + 1);
            if (end == std::string::npos) break;
            key += "''";
            i = end;
        } else if (c >= '0' && c <= '9') {
            while (i + 1 < m.size() && m[i + 1] >= '0' && m[i + 1] <= '9') ++i;
            key += '#';
        } else {
            key += c;
        }
    }
    return key;
}

}  // namespace

Selection select_shown(std::span<const Diagnostic> diagnostics, const ReportLimits &limits) {
    Selection out;
    std::unordered_map<std::string, size_t> first_of_kind;  // kind -> index into out.shown
    size_t errors = 0;
    for (size_t i = 0; i < diagnostics.size(); ++i) {
        const Diagnostic &d = diagnostics[i];
        if (d.severity == Severity::error) {
            // errors counts only those let through, so the limit is reached after exactly
            // error_limit of them. The limit holds even when limits.all is set, which concerns
            // only what is not an error.
            if (limits.error_limit != 0 && errors >= limits.error_limit) {
                ++out.errors_left_out;
                continue;
            }
            ++errors;
            out.shown.push_back({i, 0});
            continue;
        }
        if (limits.all) {
            out.shown.push_back({i, 0});
            continue;
        }
        // The value stored is the index the next push_back will fill, so a fresh kind must be
        // pushed before anything else is. For warnings of kinds A, B, A, the third finds index 0
        // and raises that entry's more_like_this to 1. An index stays right while out.shown grows,
        // where a pointer would not.
        const auto [it, fresh] = first_of_kind.try_emplace(kind_of(d), out.shown.size());
        if (fresh)
            out.shown.push_back({i, 0});
        else
            ++out.shown[it->second].more_like_this;
    }
    return out;
}

std::string grouped_number(size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three, but not in front
        // of the first. 1699980 has seven digits, so commas fall before the second and the fifth.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string more_like_this(size_t count) {
    return "  and " + grouped_number(count) + " more like this; `--all` lists them";
}

std::string more_errors(size_t count) {
    return "and " + grouped_number(count) + (count == 1 ? " more error was" : " more errors were") +
           " found; `--error-limit 0` shows every one";
}

}  // namespace tavril::policy
