// diagnostics.h: what the compiler and the tools report, and how it looks.
//
// One record for every message: a stable identifier (kDiagnosticKinds), a
// severity, where it points, the text, and notes that point at other places
// ("first defined here"). A place is either in a source file (a file of a
// SourceSet, line and column) or in a binary policy file (blob, record and
// byte offset). One renderer prints both forms.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavril::policy {

enum class Severity { error, warning, note };

// ---- Identifiers

struct DiagnosticKind {
    std::string_view id;  // kebab-case, stable: tests, docs and -W options name it
    Severity severity;    // what it is unless an option changes it
    std::string_view description;
};

// Every kind of message the toolchain gives, one line each. Warnings can be
// turned into errors (--werror=ID) or silenced (-Wno-ID); errors cannot.
inline constexpr DiagnosticKind kDiagnosticKinds[] = {
    {"syntax", Severity::error, "the file is not TOML"},
    {"key-segments", Severity::error, "a dotted key of more than 64 segments"},
    {"nesting-depth", Severity::error, "arrays and inline tables nested more than 64 deep"},
    {"unknown-key", Severity::error, "a key the language does not have at that place"},
    {"wrong-type", Severity::error,
     "a value of the wrong kind (a table, array, string or integer was expected)"},
    {"missing-key", Severity::error,
     "something required is not given (policy_id, a class id, an allow's senders, permissions "
     "or objects; first_type_id without types)"},
    {"nul-in-name", Severity::error, "a name holds a NUL byte"},
    {"defined-twice", Severity::error,
     "a policy_id, type, type id, group, class field, permission or derived name given twice"},
    {"unknown-name", Severity::error, "a type, group or permission that is not defined"},
    {"misplaced-name", Severity::error,
     "a name of the wrong kind for its place (a group as a range bound or derived target, a "
     "range as a sender)"},
    {"reversed-range", Severity::error, "a range whose low bound is above its high bound"},
    {"id-out-of-range", Severity::error,
     "a type id beyond the last one, or an object type id above 65535"},
    {"type-id-gap", Severity::error, "type ids that do not run from 0 without gaps"},
    {"name-clash", Severity::error, "a group with the name of a type"},
    {"group-cycle", Severity::error, "a group that contains itself"},
    {"given-twice", Severity::error, "the same source file given twice to one compile"},
    {"granted-no-rule", Severity::error, "a permission listed in no_rule is granted"},
    {"expansion-limit", Severity::error,
     "the groups or the templates expand to more entries than the compiler's limit"},
    {"output-limit", Severity::error,
     "what the source expands to would pass the compile's memory budget (--max-memory) or the "
     "file's 32-bit offsets"},
    {"layout-limit", Severity::error,
     "a class needs more ranges or bytes than the file format's fields can address"},
    {"unused-type", Severity::warning, "a type no group, derived name or rule refers to"},
    {"unheld-permission", Severity::warning,
     "a permission no allow grants and no_rule does not list"},
    {"range-overlap", Severity::warning, "two ranges of one objects list overlap"},
    {"untraced-lookup", Severity::warning,
     "a class and permission name too long together for a lookup event to record"},
    {"broken-assertion", Severity::error,
     "a never rule that an allow breaks, or a never_reach rule that derived names break"},
    {"template-parameter", Severity::error,
     "a template's parameters or their use in its strings: a parameter declared wrongly or twice, "
     "an unknown {parameter}, a lone brace, a list parameter where one name goes"},
    {"template-argument", Severity::error,
     "an instance that gives an argument its template does not have, leaves one out, or gives a "
     "list for a string or a string for a list"},
    {"template-cycle", Severity::error, "a template that uses itself, directly or through others"},
    {"template-name", Severity::error,
     "a name that a template instance makes empty or holding a NUL byte"},
    {"empty-allow", Severity::warning,
     "an allow that grants nothing: its senders, permissions or objects are empty"},
    {"unused-group", Severity::warning, "a group no allow, derived name or other group refers to"},
    {"redundant-allow", Severity::warning,
     "an allow whose every request other allows of its class grant already"},
    {"covered-object", Severity::warning,
     "a type named among an allow's objects that a range of the same list holds already"},
    // What the reader and verify find in policy files: neither --werror nor
    // -Wno-ID applies to them, so each is listed as an error, though verify
    // gives some as warnings (every file-unused one among them).
    {"file-header", Severity::error,
     "a policy file's header, descriptor table or blob tags the library cannot read, or that "
     "disagree (a second blob of one tag, an unknown tag, another policy id)"},
    {"file-bounds", Severity::error,
     "an offset, count, name, type id or rule slot of a policy file that reaches beyond what it "
     "points into"},
    {"file-order", Severity::error,
     "records of a policy file out of the order lookups rely on, or given twice"},
    {"file-name", Severity::error,
     "names of a policy file that clash, repeat, are not UTF-8, are too long for a lookup event, "
     "or differ from the custom index's"},
    {"file-unused", Severity::error,
     "bytes, records or rule slots of a policy file that no lookup reaches (warnings)"},
    {"file-expansion", Severity::error,
     "a policy file whose shared records spell out more than the reader builds for its size "
     "(the library loads it; the tools do not show it)"},
    {"file-source-map", Severity::error,
     "a source map allow that names what the policy file does not have, or grants what the "
     "file's rules do not (warnings)"},
};

// The kind with this identifier, or nullptr.
const DiagnosticKind *find_kind(std::string_view id);
// The identifiers of the warnings, for options and suggestions.
std::vector<std::string_view> warning_ids();

// ---- Places

inline constexpr uint32_t kNoFile = std::numeric_limits<uint32_t>::max();

// A place in a source: file is an index into a SourceSet (kNoFile: no file
// at all, shown as "<no source>"); line 0 means the whole file.
struct SourcePlace {
    uint32_t file = kNoFile;
    uint32_t line = 0;    // 1-based
    uint32_t column = 0;  // 1-based, in bytes of the line; 0: the whole line
    // 0: written where it stands; else the template instance whose
    // expansion put it here (SourceSet::instance; the place is then a
    // line of the template).
    uint32_t instance = 0;
};

// A place in a binary policy file.
struct BinaryPlace {
    // "file", "header", a blob with a descriptor as "TMAP (blob 0)" (its tag
    // and descriptor index), a class blob reached through the custom index
    // as "CUST (class 2)" (its index entry).
    std::string blob;
    // The record inside the blob, as "type 3", "permission 1" or, where its
    // name could be read, "permission \"submit\""; empty when the problem
    // is the blob's as a whole.
    std::string record;
    uint64_t offset = 0;  // byte offset in the file
    // The file's path as an index into the SourceSet the renderer is given;
    // kNoFile prints no path.
    uint32_t file = kNoFile;
};

using Location = std::variant<SourcePlace, BinaryPlace>;

struct Note {
    Location where;
    std::string message;
};

struct Diagnostic {
    std::string_view id;  // one of kDiagnosticKinds (its static text)
    Severity severity = Severity::error;
    Location where;
    std::string message;
    std::vector<Note> notes;
};

// ---- The files of a compile

// The files a compile reads: each path as given, its text, and where its
// lines begin (found once, when first asked for). A file id is an index.
// Asking for the lines of different files from different threads is safe;
// adding a file while others read is not.
class SourceSet {
public:
    SourceSet() = default;
    SourceSet(SourceSet &&) = default;
    SourceSet &operator=(SourceSet &&) = default;

    uint32_t add(std::string path, std::string text);

    // A template instance ([[use.NAME]]): what places inside its expansion
    // point back through. at is the instance's own place, which is inside
    // another instance's expansion when templates use templates.
    struct Instance {
        std::string_view template_name;  // valid while no instance is added
        SourcePlace at;
    };
    // Its id, for SourcePlace::instance (from 1). A policy may have
    // millions of instances of a few templates: each name is kept once.
    uint32_t add_instance(std::string_view template_name, SourcePlace at);
    // id from 1 to the number added.
    Instance instance(uint32_t id) const {
        const Record &r = instances_[id - 1];
        return {template_names_[r.name], r.at};
    }
    // How many instances the chain from id holds (1: written in a file),
    // and the one of them written in a file.
    uint32_t instance_depth(uint32_t id) const { return instances_[id - 1].depth; }
    uint32_t outermost_instance(uint32_t id) const { return instances_[id - 1].root; }

    size_t size() const { return files_.size(); }
    const std::string &path(uint32_t file) const { return files_[file].path; }
    std::string_view text(uint32_t file) const { return files_[file].text; }
    // The line'th line (1-based) of file without its line break, if there
    // (none in an empty text).
    std::optional<std::string_view> line(uint32_t file, uint32_t line) const;
    // The byte column of a column counted in characters (UTF-8), as toml++
    // counts them.
    uint32_t byte_column(uint32_t file, uint32_t line, uint32_t characters) const;
    // Where the last count along a line stopped: the next one on that line
    // goes on from there (positions come mostly in ascending order along a
    // line, as in a long types array).
    struct ColumnCursor {
        uint32_t line = 0, chars = 0;
        size_t byte = 0;
    };
    // The same with the caller's cursor: several threads may count columns
    // of one file at once, each with its own cursor, once the file's lines
    // are known (after any call of line or byte_column for it).
    uint32_t byte_column(uint32_t file, uint32_t line, uint32_t characters,
                         ColumnCursor &cursor) const;
    // The text from a place to the end of its line.
    std::string_view rest_of_line(const SourcePlace &at) const;

private:
    struct File {
        std::string path;
        std::string text;
        mutable std::vector<size_t> starts;  // empty until first asked for
        mutable ColumnCursor last;
    };
    const std::vector<size_t> &starts(uint32_t file) const;

    std::vector<File> files_;
    struct Record {
        uint32_t name;  // in template_names_
        SourcePlace at;
        uint32_t depth, root;
    };
    std::vector<Record> instances_;
    std::vector<std::string> template_names_;
    std::map<std::string, uint32_t, std::less<>> template_index_;
};

// The chain of instances a place was expanded through, innermost first, as
// notes ("in instance of 'daemon'" at each [[use.daemon]]); empty for a
// place written where it stands. A chain deeper than kInstanceNotes shows
// its innermost instances, a note that counts those left out, and the
// outermost one, so that every diagnostic costs the same however deep
// templates nest.
inline constexpr uint32_t kInstanceNotes = 10;
std::vector<Note> instance_notes(const SourcePlace &at, const SourceSet &sources);
// Adds to every diagnostic the instance notes of its place and of each of
// its notes' places, each after the place it explains.
void add_instance_notes(std::vector<Diagnostic> &diagnostics, const SourceSet &sources);
// "print.toml:12:5", then " (in instance of 'daemon' at print.toml:40:1, in
// instance of 'service' at ...)" for an expanded place: one line for tools
// that cite a place.
std::string describe_place(const SourcePlace &at, const SourceSet &sources);

// ---- Rendering

// Source places: "FILE:LINE:COL: error: MESSAGE", the source line and a
// caret under the column, then each note in the same form. A warning ends
// its first line with " [-WID]", a warning made an error with
// " [-Werror=ID]". Colour (bold position, red errors, magenta warnings, cyan
// notes, green caret) only when asked for.
// Binary places: "FILE: OFFSET: error: BLOB, RECORD: MESSAGE" (the record
// part left out when empty, the path when the place has none), no colour.
std::string render(const Diagnostic &d, const SourceSet &sources, bool colour);

// "2 errors and 1 warning generated." (empty when there is nothing to count).
std::string summary(size_t errors, size_t warnings, std::string_view outcome = "generated");

// Whether output to fd may be coloured: a terminal, with NO_COLOR unset.
bool colour_for(int fd);

// ---- How much a report shows

// How much of many diagnostics a report shows. Errors are shown in full, up
// to error_limit of them (0: no limit); one line then says how many more
// were found. Of the warnings of one kind (same identifier, same message but
// for the names and numbers in it) only the first is shown, with a line
// that counts the others, unless all is set.
struct ReportLimits {
    size_t error_limit = 20;
    bool all = false;
};

// What to show of diagnostics under limits: each one shown (its index, and
// how many of its kind are left out after it), in order, and how many
// errors are left out past the limit.
struct Selection {
    struct Shown {
        size_t index = 0;
        size_t more_like_this = 0;
    };
    std::vector<Shown> shown;
    size_t errors_left_out = 0;
};
Selection select_shown(std::span<const Diagnostic> diagnostics, const ReportLimits &limits);

// "  and 35,708 more like this; `--all` lists them" (no line break).
std::string more_like_this(size_t count);
// "and 1,699,980 more errors were found; `--error-limit 0` shows every one"
// (no line break).
std::string more_errors(size_t count);
// 1699980 as "1,699,980".
std::string grouped_number(size_t n);

// Renders the diagnostics that limits let through to out, each followed by
// the line that counts the others of its kind, then the line that counts the
// errors past the limit, then the summary line of all of them (with outcome;
// none when outcome is empty).
void report(std::ostream &out, std::span<const Diagnostic> diagnostics, const SourceSet &sources,
            bool colour, std::string_view outcome = "generated",
            const ReportLimits &limits = {0, true});

bool has_errors(std::span<const Diagnostic> diagnostics);

}  // namespace tavril::policy
