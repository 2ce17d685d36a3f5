// source_parse.cpp: policy sources to a model.
//
// Two steps. Reading walks each file's TOML tables (toml++) into
// declarations that keep the file, line and column of every name and value;
// resolving turns the declarations of all files together into the model:
// type ids, groups expanded, derived names, classes with their rules. Every
// mistake becomes a diagnostic and resolving goes on, so that one run reports
// them all.
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "source.h"
#include "source_names.h"
#include "writer.h"

namespace tavril::policy {

namespace {

// Rules hold object ids in 16 bits: build_sender_records narrows both bounds to uint16_t, which
// loses nothing because resolve_item refuses a higher object id first. Sender ids have no such
// bound.
constexpr uint32_t kMaxObjectType = 65535;
// A lookup event records class and permission names of at most this many
// bytes together (without their NULs); longer pairs are looked up silently.
constexpr size_t kMaxEventNames = 130;
// A class blob is addressed by 32-bit offsets; check_layout adds up each class's size in 64 bits
// and holds it against this.
constexpr uint64_t kMaxBlob = std::numeric_limits<uint32_t>::max();

// A set of type ids as disjoint ascending inclusive intervals.
struct Interval {
    uint32_t low;
    uint32_t high;
};
using IdSet = std::vector<Interval>;

// Sorts by low bound, then folds each interval into the last kept one when it overlaps or directly
// follows it: {5,9}, {1,3}, {4,4} become {1,9}. It compacts in place, as kept never passes k. Code
// that takes back().high for the highest id relies on this form.
IdSet normalise(IdSet set) {
    std::sort(set.begin(), set.end(),
              [](const Interval &a, const Interval &b) { return a.low < b.low; });
    size_t kept = 0;
    for (size_t k = 0; k < set.size(); ++k) {
        // The sum is taken in 64 bits: after a kept interval that ends at 4294967295, a 32-bit sum
        // would wrap to 0 and the intervals inside it would no longer be merged.
        if (kept > 0 && uint64_t{set[k].low} <= uint64_t{set[kept - 1].high} + 1) {
            set[kept - 1].high = std::max(set[kept - 1].high, set[k].high);
            continue;
        }
        set[kept++] = set[k];
    }
    set.resize(kept);
    return set;
}

// Intervals that only touch do not count: 1..3 and 4..6 give false, although normalise joins them.
// Neither set has to be sorted.
bool overlap(const IdSet &a, const IdSet &b) {
    for (const Interval &x : a)
        for (const Interval &y : b)
            if (x.low <= y.high && y.low <= x.high) return true;
    return false;
}

// toml++ cannot make a value of a bare word; most often it is a name whose
// quotes were forgotten, and then the message shows how to write it.
std::string syntax_message(std::string_view description, std::string_view rest) {
    std::string message(description);
    const auto bare = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    };
    const size_t length = std::find_if_not(rest.begin(), rest.end(), bare) - rest.begin();
    // The hint depends on toml++'s wording of this one error and on rest starting where the error
    // is. With a rest of file_t, the message ends in write "file_t". A rest that begins with a
    // digit, a sign or a bracket gets no hint.
    if (length > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        description.find("could not determine value type") != std::string_view::npos)
        message += "; a name is a string: write \"" + std::string(rest.substr(0, length)) + "\"";
    return message;
}

// ---- Where things are

class Files {
public:
    // files is held by reference and must outlive this object. line_starts_ gets one empty entry
    // per file, filled when a place in that file is first asked for.
    explicit Files(const std::vector<SourceFile> &files)
        : files_(files), line_starts_(files.size()) {}

    // toml++ counts columns in characters; diagnostics count bytes, as the
    // caret under the line needs.
    Position at(size_t file, const toml::source_position &p) {
        Position pos{files_[file].path, p.line, p.column};
        const std::string_view text = files_[file].text;
        const std::vector<size_t> &starts = lines(file);
        // A line outside the text cannot be measured, so the column stays as toml++ counted it.
        if (p.line == 0 || p.line > starts.size()) return pos;
        const size_t begin = starts[p.line - 1];
        // Positions come mostly in ascending order along a line (a long
        // types array): go on from the last one when it lies before.
        size_t byte = begin;
        // chars and byte move together: chars is the 1-based character column of the character
        // that starts at offset byte. In a line é = 1 the equals sign is character 3, but é takes
        // two bytes in UTF-8, so its byte column is 4.
        uint32_t chars = 1;
        if (last_.file == file && last_.line == p.line && last_.chars <= p.column) {
            byte = last_.byte;
            chars = last_.chars;
        }
        for (; chars < p.column && byte < text.size() && text[byte] != '\n'; ++chars) {
            ++byte;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so each pass of the outer
            // loop steps over one whole character.
            while (byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80)
                ++byte;
        }
        // The loop may stop early at the line's end, so what is stored is the count reached and
        // not the column asked for. Otherwise chars and byte would name different places, and the
        // next call on this line would go on from a wrong one.
        last_ = {file, p.line, chars, byte};
        pos.column = static_cast<uint32_t>(byte - begin + 1);
        return pos;
    }
    const std::string &path(size_t file) const { return files_[file].path; }
    // The text from a position to the end of its line.
    std::string_view line_from(size_t file, const Position &pos) {
        const std::vector<size_t> &starts = lines(file);
        if (pos.line == 0 || pos.line > starts.size()) return {};
        const std::string_view text = files_[file].text;
        // pos.column is taken as a byte column, so pos must come from at() and not straight from
        // toml++. The min keeps the offset within the text, beyond which substr would throw.
        const std::string_view rest =
            text.substr(std::min(text.size(), starts[pos.line - 1] + pos.column - 1));
        return rest.substr(0, rest.find('\n'));
    }

private:
    // Where each line of a file begins, found once per file.
    const std::vector<size_t> &lines(size_t file) {
        std::vector<size_t> &starts = line_starts_[file];
        // A file that has been scanned holds at least the entry 0, even when its text is empty, so
        // an empty vector can only mean that it has not been scanned yet.
        if (!starts.empty()) return starts;
        const std::string_view text = files_[file].text;
        starts.push_back(0);
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts.push_back(i + 1);
        return starts;
    }

    const std::vector<SourceFile> &files_;
    std::vector<std::vector<size_t>> line_starts_;
    // The place that at() worked out last. file starts as SIZE_MAX, which no file's index equals,
    // so the first call counts from the start of its line.
    struct Last {
        size_t file = SIZE_MAX;
        uint32_t line = 0, chars = 0;
        size_t byte = 0;
    } last_;
};

// A value of the source and the file it came from.
struct Ref {
    size_t file = 0;
    // Points into one of the trees that run() holds, so it may be followed only until run() clears
    // them. A KeyRef copies its name and place instead and stays usable afterwards.
    const toml::node *node = nullptr;
};

// A name written as a key, with its place.
struct KeyRef {
    size_t file = 0;
    std::string name;
    toml::source_position at;
};

// ---- Declarations, as read from the files

struct TypeList {
    size_t file;
    toml::source_position at;  // the `types` key
    uint64_t first_id = 0;
    bool first_given = false;  // first_type_id is written, not the default 0
    std::vector<Ref> names;
};

// The members stay an unread value here, because they may name types and groups that are declared
// further down or in another file.
struct GroupDecl {
    KeyRef key;
    Ref members;
};

// One table of derived names under one source, which is a type, a group or, with by_id, a type id.
// Each pair in names is a derived name and the value it leads to, still unresolved.
struct DeriveDecl {
    KeyRef source;
    bool by_id = false;  // from [derive_id]
    std::vector<std::pair<KeyRef, Ref>> names;
};

struct AllowDecl {
    size_t file;
    const toml::table *table;
};

// One class, gathered from the tables of all files. Each optional may be filled once across them,
// and the KeyRef in it is the place shown when it is given again; the allows of all files add up.
struct ClassDecl {
    KeyRef key;  // where the class was first declared
    std::optional<std::pair<KeyRef, Ref>> id, policy_id, permissions, no_rule;
    std::vector<AllowDecl> allows;
};

struct Declarations {
    std::optional<std::pair<KeyRef, Ref>> policy_id;
    std::vector<TypeList> type_lists;
    std::vector<GroupDecl> groups;
    std::vector<DeriveDecl> derives;
    // Ordered by name, so the classes are resolved and built in name order, whatever order the
    // files came in.
    std::map<std::string, ClassDecl> classes;
};

// ---- The resolver

class Compiler {
public:
    Compiler(const std::vector<SourceFile> &files, const CompileOptions &options)
        : files_(files), sources_(files), options_(options) {}

    // To be called once: it moves the result and the policy out at the end, and the declarations,
    // the used ids and the expansion count are not reset.
    CompileResult run();

private:
    // Diagnostics
    void error(size_t file, const toml::source_position &at, std::string message,
               std::optional<Note> note = std::nullopt) {
        ++mistakes_;
        add(Severity::error, sources_.at(file, at), std::move(message), std::move(note));
    }
    void warning(size_t file, const toml::source_position &at, std::string message) {
        add(options_.werror ? Severity::error : Severity::warning, sources_.at(file, at),
            std::move(message), std::nullopt);
    }
    // A warning about the policy as a whole ("used nowhere", "held by no
    // sender"): after an error much goes unresolved, and these would mostly
    // be its echo, so they are given only when there is no error.
    void whole_policy_warning(size_t file, const toml::source_position &at, std::string message) {
        deferred_.push_back({options_.werror ? Severity::error : Severity::warning,
                             sources_.at(file, at), std::move(message), std::nullopt});
    }
    // Groups make a few lines stand for many types; what they expand to is
    // counted against the caller's limit, so that a small source cannot ask
    // for more memory than the machine has.
    bool charge(uint64_t entries, size_t file, const toml::source_position &at) {
        // The total runs over the whole compile and is not taken back on a refusal, so once the
        // limit is passed every later charge fails as well, and only the first failure is
        // reported. Callers charge before they expand, so that what would go beyond the limit is
        // not built.
        expanded_ += entries;
        if (expanded_ <= options_.max_expansion) return true;
        if (!over_limit_)
            error(file, at,
                  "the policy expands to more than " + std::to_string(options_.max_expansion) +
                      " entries here (group members, and derived names and rules for each type "
                      "of their groups), the compiler's limit");
        over_limit_ = true;
        return false;
    }
    // Mistakes, not warnings that --werror made errors: those leave the
    // policy resolved, and the whole-policy warnings still have a say.
    bool any_error() const { return mistakes_ > 0; }
    void add(Severity s, Position where, std::string message, std::optional<Note> note) {
        result_.diagnostics.push_back({s, std::move(where), std::move(message), std::move(note)});
    }
    Note first_here(const KeyRef &k) { return {sources_.at(k.file, k.at), "first defined here"}; }
    void error_at(const Ref &r, std::string message) {
        error(r.file, r.node->source().begin, std::move(message));
    }

    // Reading
    void read_file(size_t file, const toml::table &root);
    void read_types(size_t file, const toml::key &key, const toml::node &value,
                    const toml::node *first);
    void read_groups(size_t file, const toml::node &value);
    void read_derive(size_t file, const toml::node &value, bool by_id);
    void read_classes(size_t file, const toml::node &value);
    void read_class(size_t file, const toml::key &key, const toml::table &table);
    void unknown_key(size_t file, const toml::key &key, std::string_view where,
                     std::initializer_list<std::string_view> known);
    const toml::table *as_table(size_t file, const toml::key &key, const toml::node &value);
    std::optional<std::string> name_of(const Ref &r, std::string_view what);
    std::optional<std::string_view> name_view_of(const Ref &r, std::string_view what);
    std::optional<uint32_t> u32_of(const Ref &r, std::string_view what);
    bool check_name(size_t file, const toml::source_position &at, std::string_view name);

    // Resolving
    void resolve_types();
    void resolve_groups();
    const IdSet *group_members(const std::string &name);
    void resolve_derived();
    std::optional<IdSet> derive_sources(const DeriveDecl &d);
    std::optional<uint32_t> derive_target(const DeriveDecl &d, const KeyRef &name,
                                          const Ref &target);
    void add_derived(const IdSet &sources, const KeyRef &name, uint32_t target);
    void resolve_classes();
    // A class while it is being resolved.
    struct ClassWork {
        Class cls;
        // Gives a permission's index in cls.permissions. The same index is used in held, in a
        // Grant's perms and for the rules of a sender's record, so permissions must not be
        // reordered or removed while a class is in work.
        std::map<std::string, size_t, std::less<>> perm_index;
        std::map<std::string, KeyRef> perm_places;
        std::set<std::string, std::less<>> no_rule;
        // Each allow once, and one entry per sender it names: expanding to
        // a set per (sender, permission) here would cost a map node and a
        // vector for every one of them.
        struct Grant {
            std::vector<uint32_t> perms;
            IdSet objects;
        };
        std::vector<Grant> allows;
        // An allow with 1000 senders and 50 permissions costs 1000 pairs here and a single Grant,
        // not 50000 entries.
        std::vector<std::pair<uint32_t, uint32_t>> senders;  // (sender, allow)
        std::vector<bool> held;                              // by permission
    };
    void resolve_class(const std::string &name, const ClassDecl &decl);
    void resolve_permissions(const Ref &list, ClassWork &work);
    void resolve_no_rule(const Ref &list, ClassWork &work);
    void resolve_allow(const AllowDecl &allow, ClassWork &work);
    void warn_permissions(const ClassWork &work);
    void build_sender_records(ClassWork &work);
    void build_classes();
    void check_layout();
    void warn_unused_types();

    // The use decides which forms an item may take: a sender may not be a range, an object may not
    // go above id 65535, and a target must be a single type. A group member may take every form.
    enum class Use { sender, object, member, target };
    std::optional<IdSet> resolve_item(const Ref &r, Use use);
    std::optional<IdSet> resolve_name(const Ref &r, std::string_view text, Use use);
    std::optional<IdSet> resolve_list(const Ref &r, Use use, bool warn_overlap);
    std::optional<uint32_t> bound_of(const Ref &r, std::string_view text);
    std::string unknown_name_message(std::string_view name, bool types_only = false) const;
    const uint32_t *find_type(std::string_view name) const {
        const auto it = type_index_.find(name);
        return it == type_index_.end() ? nullptr : &it->second;
    }
    void mark_used(const IdSet &set);

    const std::vector<SourceFile> &files_;
    Files sources_;
    CompileOptions options_;
    Declarations decl_;
    CompileResult result_;
    Policy policy_;

    std::map<std::string, uint32_t, std::less<>> type_ids_;
    // The same names hashed (views of type_ids_' keys): every rule looks
    // names up, and the ordered map is kept for the suggestions' order.
    std::unordered_map<std::string_view, uint32_t> type_index_;
    std::map<uint32_t, std::pair<size_t, toml::source_position>> type_places_;
    std::map<std::string, const GroupDecl *, std::less<>> group_decls_;
    std::map<std::string, IdSet, std::less<>> groups_;  // resolved
    // A group lands here once an error about it or its members is out. Later uses find it and fail
    // without a second message.
    std::set<std::string> groups_failed_;
    std::vector<std::string> group_path_;
    std::vector<Diagnostic> deferred_;
    // Classes resolved but not yet built: their records are built once the
    // toml++ trees are gone, so that the two never take memory together.
    std::vector<ClassWork> class_work_;
    // Keyed by source type id and derived name, the pair that must be unique over all tables. The
    // value is the place that gave it first, for the note of a clash.
    std::map<std::pair<uint32_t, std::string>, KeyRef> derived_places_;
    size_t mistakes_ = 0;
    uint64_t expanded_ = 0;
    bool over_limit_ = false;
    IdSet used_;  // every id referred to, merged when the types are checked
    bool type_map_sound_ = true;
};

// ---- Reading

const toml::table *Compiler::as_table(size_t file, const toml::key &key, const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) error(file, key.source().begin, "'" + std::string(key.str()) + "' must be a table");
    return t;
}

// With the key polcy_id at the top level, closest() allows 8 / 3 = 2 edits and finds policy_id at
// distance 1, so the message asks about that one. A key that is near none of them gets the whole
// list instead.
void Compiler::unknown_key(size_t file, const toml::key &key, std::string_view where,
                           std::initializer_list<std::string_view> known) {
    std::string message = "unknown key '" + std::string(key.str()) + "' " + std::string(where);
    const std::string_view close = closest(key.str(), known);
    if (!close.empty()) {
        message += " (did you mean '" + std::string(close) + "'?)";
    } else {
        std::string keys;
        for (const std::string_view k : known) keys += (keys.empty() ? "" : ", ") + std::string(k);
        message += " (the keys here: " + keys + ")";
    }
    error(file, key.source().begin, message);
}

bool Compiler::check_name(size_t file, const toml::source_position &at, std::string_view name) {
    // TOML's escape for code point 0 can put a NUL into a quoted key or string, so a file that
    // parses may still hold one in a name.
    if (name.find('\0') == std::string_view::npos) return true;
    error(file, at, "name " + quoted(name) + " holds a NUL byte");
    return false;
}

// The view points into the toml++ tree and lasts only as long as the tree does. name_of makes a
// copy, for names that are kept.
std::optional<std::string_view> Compiler::name_view_of(const Ref &r, std::string_view what) {
    const auto *s = r.node->as_string();
    if (!s) {
        error_at(r, std::string(what) + " must be a string");
        return std::nullopt;
    }
    if (!check_name(r.file, r.node->source().begin, s->get())) return std::nullopt;
    return std::string_view(s->get());
}

std::optional<std::string> Compiler::name_of(const Ref &r, std::string_view what) {
    const auto name = name_view_of(r, what);
    if (!name) return std::nullopt;
    return std::string(*name);
}

std::optional<uint32_t> Compiler::u32_of(const Ref &r, std::string_view what) {
    const auto *i = r.node->as_integer();
    // TOML integers are signed and have 64 bits, so both ends are checked before the cast.
    // Unchecked, -1 would turn into 4294967295 and 4294967296 into 0, both of them valid ids.
    if (!i || i->get() < 0 || i->get() > int64_t{std::numeric_limits<uint32_t>::max()}) {
        error_at(r, std::string(what) + " must be an integer from 0 to 4294967295");
        return std::nullopt;
    }
    return static_cast<uint32_t>(i->get());
}

void Compiler::read_file(size_t file, const toml::table &root) {
    // Looked up before the loop, because read_types needs the first id together with the names, in
    // whatever order the table gives its keys.
    const toml::node *first = root.get("first_type_id");
    for (auto &&[key, value] : root) {
        const std::string_view k = key.str();
        if (k == "policy_id") {
            const KeyRef where{file, std::string(k), key.source().begin};
            if (decl_.policy_id)
                error(file, key.source().begin, "policy_id defined twice",
                      first_here(decl_.policy_id->first));
            else
                decl_.policy_id = {{where}, {file, &value}};
        } else if (k == "types") {
            read_types(file, key, value, first);
        } else if (k == "first_type_id") {
            // The value itself is checked in read_types. Without types there is nothing for it to
            // number, and the key alone is the mistake.
            if (!root.get("types"))
                error(file, key.source().begin, "first_type_id without types in this file");
        } else if (k == "groups") {
            read_groups(file, value);
        } else if (k == "derive" || k == "derive_id") {
            read_derive(file, value, k == "derive_id");
        } else if (k == "class") {
            read_classes(file, value);
        } else {
            unknown_key(
                file, key, "at the top level",
                {"policy_id", "types", "first_type_id", "groups", "derive", "derive_id", "class"});
        }
    }
}

void Compiler::read_types(size_t file, const toml::key &key, const toml::node &value,
                          const toml::node *first) {
    TypeList list{file, key.source().begin, 0, false, {}};
    if (first) {
        // A bad first_type_id drops the file's whole list. Numbering it from 0 instead would
        // report clashes with the ids of other files that the source does not have.
        const auto id = u32_of({file, first}, "first_type_id");
        if (!id) return;
        list.first_id = *id;
        list.first_given = true;
    }
    const toml::array *names = value.as_array();
    if (!names) {
        error(file, key.source().begin, "types must be an array of type names");
        return;
    }
    for (const toml::node &n : *names) list.names.push_back({file, &n});
    decl_.type_lists.push_back(std::move(list));
}

void Compiler::read_groups(size_t file, const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) {
        error(file, value.source().begin, "groups must be a table of group = [members]");
        return;
    }
    for (auto &&[key, members] : *t) {
        if (!check_name(file, key.source().begin, key.str())) continue;
        // A repeated group is not looked for here: one TOML table cannot hold a key twice, and
        // resolve_groups compares the groups of all files.
        decl_.groups.push_back(
            {{file, std::string(key.str()), key.source().begin}, {file, &members}});
    }
}

void Compiler::read_derive(size_t file, const toml::node &value, bool by_id) {
    const toml::table *t = value.as_table();
    const char *what = by_id ? "derive_id" : "derive";
    if (!t) {
        error(file, value.source().begin, std::string(what) + " must be a table of source types");
        return;
    }
    for (auto &&[key, names] : *t) {
        const toml::table *nt = names.as_table();
        if (!nt) {
            error(file, key.source().begin,
                  std::string(what) + "." + std::string(key.str()) +
                      " must be a table of derived name = type");
            continue;
        }
        // The same source may turn up in several tables, in another file or under both derive and
        // derive_id. Each table gets a DeriveDecl of its own, and add_derived finds the names that
        // meet on one type.
        DeriveDecl d{{file, std::string(key.str()), key.source().begin}, by_id, {}};
        for (auto &&[name, target] : *nt)
            if (check_name(file, name.source().begin, name.str()))
                d.names.push_back(
                    {{file, std::string(name.str()), name.source().begin}, {file, &target}});
        decl_.derives.push_back(std::move(d));
    }
}

void Compiler::read_classes(size_t file, const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) {
        error(file, value.source().begin, "class must be a table of classes");
        return;
    }
    for (auto &&[key, body] : *t) {
        if (!check_name(file, key.source().begin, key.str())) continue;
        if (const toml::table *ct = as_table(file, key, body)) read_class(file, key, *ct);
    }
}

void Compiler::read_class(size_t file, const toml::key &key, const toml::table &table) {
    const std::string name(key.str());
    // A class may be spread over several files. try_emplace returns the entry an earlier file
    // began, and the class keeps the place of that first key, where errors about the class as a
    // whole are shown.
    auto [it, fresh] = decl_.classes.try_emplace(name);
    ClassDecl &c = it->second;
    if (fresh) c.key = {file, name, key.source().begin};
    for (auto &&[k, v] : table) {
        const std::string_view field = k.str();
        // Points at the field to fill for the keys that may be given once. It is null for allow,
        // which may be given again in another file, and for a key that is not known.
        std::optional<std::pair<KeyRef, Ref>> *slot = field == "id"            ? &c.id
                                                      : field == "policy_id"   ? &c.policy_id
                                                      : field == "permissions" ? &c.permissions
                                                      : field == "no_rule"     ? &c.no_rule
                                                                               : nullptr;
        if (slot) {
            if (*slot) {
                error(file, k.source().begin,
                      "class '" + name + "' defined twice: its " + std::string(field) +
                          " is given again",
                      first_here((*slot)->first));
                continue;
            }
            *slot = {{file, std::string(field), k.source().begin}, {file, &v}};
        } else if (field == "allow") {
            const toml::array *rules = v.as_array();
            if (!rules || !rules->is_array_of_tables()) {
                error(
                    file, k.source().begin,
                    "allow of class '" + name + "' must be tables ([[class." + name + ".allow]])");
                continue;
            }
            for (const toml::node &r : *rules) c.allows.push_back({file, r.as_table()});
        } else {
            unknown_key(file, k, "in class '" + name + "'",
                        {"id", "policy_id", "permissions", "no_rule", "allow"});
        }
    }
}

// ---- Names and ranges

std::string Compiler::unknown_name_message(std::string_view name, bool types_only) const {
    std::string message = (types_only ? "unknown type " : "unknown type or group ") + quoted(name);
    std::vector<std::string_view> known;
    for (const auto &[n, id] : type_ids_) known.push_back(n);
    if (!types_only)
        for (const auto &[n, g] : group_decls_) known.push_back(n);
    const std::string_view close = closest(name, known);
    if (!close.empty()) message += " (did you mean " + quoted(close) + "?)";
    return message;
}

void Compiler::mark_used(const IdSet &set) { used_.insert(used_.end(), set.begin(), set.end()); }

// One bound of a range: a type name, else a decimal id.
std::optional<uint32_t> Compiler::bound_of(const Ref &r, std::string_view text) {
    // Types are asked first, so in a range a type named "12" stands for its own id and not for the
    // id 12.
    if (const uint32_t *type = find_type(text)) return *type;
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // from_chars takes no plus sign or blank and stops at the first byte that is not a digit, so
    // the end must be reached too: "12x" is refused for its rest, "+5" at once, and 4294967296
    // because ec reports it as out of range.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return id;
    if (group_decls_.count(text))
        error_at(r, "group " + quoted(text) + " cannot be the bound of a range");
    else
        error_at(r, unknown_name_message(text));
    return std::nullopt;
}

// Tries a type, then a group, then a range, so a name that itself holds ".." is found before it
// would be split. Digits in a string are an id only as the bound of a range: "5" alone is an
// unknown name unless a type or group is called that, and the id is written as the integer 5.
std::optional<IdSet> Compiler::resolve_name(const Ref &r, std::string_view text, Use use) {
    if (const uint32_t *type = find_type(text)) return IdSet{{*type, *type}};
    if (group_decls_.count(text)) {
        if (use == Use::target) {
            error_at(r, "a derived name leads to one type, not to group " + quoted(text));
            return std::nullopt;
        }
        // Resolves the group now if it has not been resolved yet, so groups may be used in any
        // order. A null result has been reported already.
        const IdSet *members = group_members(std::string(text));
        if (!members) return std::nullopt;
        return *members;
    }
    const size_t dots = text.find("..");
    if (dots == std::string_view::npos || use == Use::target || use == Use::sender) {
        if (use == Use::sender && dots != std::string_view::npos)
            error_at(r, "a sender is a type, a group or a type id, not a range: " + quoted(text));
        else
            error_at(r, unknown_name_message(text));
        return std::nullopt;
    }
    // Both bounds are worked out before either is tested, so a range with two wrong ends gives two
    // errors. If a_t has the id 4, "a_t..9" becomes {4, 9}, with both ends included.
    const auto low = bound_of(r, text.substr(0, dots));
    const auto high = bound_of(r, text.substr(dots + 2));
    if (!low || !high) return std::nullopt;
    if (*low > *high) {
        const std::string swapped =
            std::string(text.substr(dots + 2)) + ".." + std::string(text.substr(0, dots));
        error_at(r, "reversed range " + quoted(text) + ": " + std::to_string(*low) + " is above " +
                        std::to_string(*high) + " (the low bound comes first: " + quoted(swapped) +
                        ")");
        return std::nullopt;
    }
    return IdSet{{*low, *high}};
}

// Turns one value into a set of ids: a string through resolve_name, an integer as a single id, a
// table as a range. nullopt means that an error has been given, here or when the group it names
// failed, so callers add no message of their own.
std::optional<IdSet> Compiler::resolve_item(const Ref &r, Use use) {
    std::optional<IdSet> set;
    if (const auto *s = r.node->as_string()) {
        set = resolve_name(r, s->get(), use);
    } else if (r.node->is_integer()) {
        const auto id = u32_of(r, "a type id");
        if (id) set = IdSet{{*id, *id}};
    } else if (const toml::table *t = r.node->as_table();
               t && use != Use::target && use != Use::sender) {
        const toml::node *from = t->get("from");
        const toml::node *to = t->get("to");
        // With both keys present, a size of 2 proves that there is no third one.
        if (!from || !to || t->size() != 2) {
            error_at(r, "a range table holds exactly 'from' and 'to'");
            return std::nullopt;
        }
        const auto bound = [&](const toml::node *n) -> std::optional<uint32_t> {
            if (const auto *text = n->as_string()) return bound_of({r.file, n}, text->get());
            return u32_of({r.file, n}, "a range bound");
        };
        const auto low = bound(from);
        const auto high = bound(to);
        if (!low || !high) return std::nullopt;
        if (*low > *high) {
            error_at(r, "reversed range: " + std::to_string(*low) + " is above " +
                            std::to_string(*high) + " (swap 'from' and 'to')");
            return std::nullopt;
        }
        set = IdSet{{*low, *high}};
    } else {
        error_at(r, use == Use::target ? "a derived name leads to a type name or a type id"
                                       : "expected a type or group name, a range or a type id");
        return std::nullopt;
    }
    if (!set) return std::nullopt;
    // back() is the highest id, since the set is a single interval or the normalised members of a
    // group. A group may itself hold ids above 65535, as senders may; it is refused only where it
    // is used for objects.
    if (use == Use::object && !set->empty() && set->back().high > kMaxObjectType) {
        error_at(r, "object type id " + std::to_string(set->back().high) +
                        " is above 65535, the highest id a range can hold");
        return std::nullopt;
    }
    mark_used(*set);
    return set;
}

// Goes by how the item is written, not by how many ids it covers. So the overlap warning compares
// ranges with ranges, and a type or group listed next to a range that covers it gives none.
bool is_range_item(const toml::node &n) {
    if (n.is_table()) return true;
    const auto *s = n.as_string();
    return s && s->get().find("..") != std::string::npos;
}

// A single item or an array of items, united.
std::optional<IdSet> Compiler::resolve_list(const Ref &r, Use use, bool warn_overlap) {
    std::vector<Ref> items;
    if (const toml::array *a = r.node->as_array())
        for (const toml::node &n : *a) items.push_back({r.file, &n});
    else
        items.push_back(r);
    IdSet all;
    // One bad item fails the whole list, but the loop goes on so that the others are checked as
    // well. An empty array is no failure: it gives an empty set.
    bool ok = true;
    std::vector<std::pair<Ref, IdSet>> ranges;
    for (const Ref &item : items) {
        const auto set = resolve_item(item, use);
        if (!set) {
            ok = false;
            continue;
        }
        if (warn_overlap && is_range_item(*item.node)) {
            // Only earlier ranges are compared, and the search ends at the first hit, so a range
            // that overlaps three others gets one warning, placed at the later of the two.
            for (const auto &[earlier, earlier_set] : ranges)
                if (overlap(earlier_set, *set)) {
                    warning(
                        item.file, item.node->source().begin,
                        "range overlaps the one at line " +
                            std::to_string(earlier.node->source().begin.line) + ", column " +
                            std::to_string(
                                sources_.at(earlier.file, earlier.node->source().begin).column) +
                            "; the two are merged");
                    break;
                }
            ranges.push_back({item, *set});
        }
        all.insert(all.end(), set->begin(), set->end());
    }
    if (!ok) return std::nullopt;
    return normalise(std::move(all));
}

// ---- Types

// Two modules whose ids clash: most often the second one left out
// first_type_id, or gave one inside the first module's ids.
std::string ids_hint(const TypeList &list) {
    const std::string start = std::to_string(list.first_id);
    return list.first_given
               ? " (this file's types start at its first_type_id, " + start +
                     "; each module needs ids of its own)"
               : " (this file gives no first_type_id, so its types start at 0; set it past the "
                 "other module's ids)";
}

void Compiler::resolve_types() {
    // Several files may each list types; each list starts at its
    // first_type_id, so the ids do not depend on the order of the files.
    std::map<uint64_t, Ref> by_id;
    std::map<std::string, KeyRef, std::less<>> places;
    for (const TypeList &list : decl_.type_lists) {
        // Counted in 64 bits. The last id accepted is 4294967294, and a list that runs past it
        // keeps counting instead of wrapping to 0, where its names would seem to clash with the
        // first types.
        uint64_t id = list.first_id;
        for (const Ref &r : list.names) {
            // A value that is no valid name still takes its id. Otherwise every type after it
            // would move down by one and one mistake would bring errors about ids that are right
            // in the source.
            const auto name = name_of(r, "a type name");
            const toml::source_position at = r.node->source().begin;
            if (id > std::numeric_limits<uint32_t>::max() - 1) {
                error_at(r, "type id " + std::to_string(id) + " is beyond the last type id");
                ++id;
                continue;
            }
            if (const auto taken = by_id.find(id); taken != by_id.end()) {
                error(r.file, at,
                      "type id " + std::to_string(id) + " defined twice" + ids_hint(list),
                      Note{sources_.at(taken->second.file, taken->second.node->source().begin),
                           "first defined here"});
            } else {
                by_id.emplace(id, r);
            }
            if (name) {
                // The name keeps the id of its first place. The id at this second place is in
                // by_id all the same, so it does not also show up as a gap.
                if (const auto prev = places.find(*name); prev != places.end()) {
                    error(r.file, at, "type " + quoted(*name) + " defined twice",
                          first_here(prev->second));
                } else {
                    places.emplace(*name, KeyRef{r.file, *name, at});
                    const auto added = type_ids_.emplace(*name, static_cast<uint32_t>(id)).first;
                    // The key is a view of the string inside type_ids_. A std::map does not move
                    // its entries when others are added, and none is erased, so the view stays
                    // valid.
                    type_index_.emplace(added->first, added->second);
                    type_places_.emplace(static_cast<uint32_t>(id), std::pair{r.file, at});
                }
            }
            ++id;
        }
    }
    uint64_t expected = 0;
    for (const auto &[id, r] : by_id) {
        // by_id ascends, so each id must be one above the last. With three names from 0 and
        // another list from 10, the error at the second list's first name says that no type has
        // the ids 3 to 9. Going on from the id found reports each gap once.
        if (id != expected) {
            error_at(r, "no type has the ids " + std::to_string(expected) + " to " +
                            std::to_string(id - 1) + "; type ids run from 0 without gaps");
            type_map_sound_ = false;
        }
        expected = id + 1;
    }
    // With gaps the type map is no map at all (and its size may be any
    // first_type_id): the compile fails, and no names are placed.
    if (!type_map_sound_) return;
    // With no gaps, expected is the number of ids listed, so this size is bounded by the names in
    // the source and not by a large first_type_id.
    policy_.types.resize(static_cast<size_t>(expected));
    for (const auto &[name, id] : type_ids_) policy_.types[id] = name;
}

// ---- Groups

void Compiler::resolve_groups() {
    // Every group is entered before any is resolved, because group_members looks up the groups
    // inside a group in group_decls_ and these may be declared later. A group with a type's name
    // is left out, since lookups ask for types first and would never reach it.
    for (const GroupDecl &g : decl_.groups) {
        if (const auto t = type_ids_.find(g.key.name); t != type_ids_.end()) {
            const auto &[file, at] = type_places_.at(t->second);
            error(g.key.file, g.key.at, "group " + quoted(g.key.name) + " has the name of a type",
                  Note{sources_.at(file, at), "the type is defined here"});
            continue;
        }
        const auto [it, fresh] = group_decls_.emplace(g.key.name, &g);
        if (!fresh)
            error(g.key.file, g.key.at, "group " + quoted(g.key.name) + " defined twice",
                  first_here(it->second->key));
    }
    for (const auto &[name, g] : group_decls_) {
        if (const IdSet *members = group_members(name)) {
            std::vector<uint32_t> ids;
            // id counts in 64 bits: for an interval that ends at 4294967295 a 32-bit counter would
            // wrap to 0 and the loop would not end. The number of ids has been charged in
            // group_members.
            for (const Interval &i : *members)
                for (uint64_t id = i.low; id <= i.high; ++id)
                    ids.push_back(static_cast<uint32_t>(id));
            policy_.groups.emplace(name, std::move(ids));
        }
    }
}

// The members of a group, resolving the groups it holds first; group_path_ is
// the chain of groups being resolved, to find one that contains itself.
const IdSet *Compiler::group_members(const std::string &name) {
    std::vector<std::string> &path = group_path_;
    // Each group is resolved once. Callers get a pointer into groups_, which stays valid while
    // more groups are added, as a std::map keeps its entries in place.
    if (const auto done = groups_.find(name); done != groups_.end()) return &done->second;
    if (groups_failed_.count(name)) return nullptr;
    const GroupDecl &g = *group_decls_.at(name);
    // A name already on the path means that this call came out of resolving that same group. If a
    // holds b and b holds a, resolving a gives the chain a -> b -> a. Groups that only led into
    // the loop are left out of the chain.
    if (std::find(path.begin(), path.end(), name) != path.end()) {
        std::string chain;
        for (auto it = std::find(path.begin(), path.end(), name); it != path.end(); ++it)
            chain += *it + " -> ";
        error(g.key.file, g.key.at,
              "group " + quoted(name) + " contains itself (" + chain + name + ")");
        // Marks the whole path, including groups that only lead into the loop, as their members
        // cannot be known either. While the outer calls return, each finds itself marked and gives
        // null without another message.
        for (const std::string &p : path) groups_failed_.insert(p);
        return nullptr;
    }
    path.push_back(name);
    const auto members = resolve_list(g.members, Use::member, false);
    path.pop_back();
    if (!members || groups_failed_.count(name)) {
        groups_failed_.insert(name);
        return nullptr;
    }
    // Each length is taken in 64 bits: the interval 0..4294967295 holds 4294967296 ids, which in
    // 32 bits would count as 0 and pass the limit.
    uint64_t count = 0;
    for (const Interval &i : *members) count += uint64_t{i.high} - i.low + 1;
    if (!charge(count, g.key.file, g.key.at)) {
        groups_failed_.insert(name);
        return nullptr;
    }
    return &groups_.emplace(name, *members).first->second;
}

// ---- Derived names

std::optional<IdSet> Compiler::derive_sources(const DeriveDecl &d) {
    const std::string &key = d.source.name;
    // A TOML key is text, so the id comes as digits and is read like a range's bound: all of it
    // must be used up, and "7a" is refused. An id beyond the type map is let through here.
    if (d.by_id) {
        uint32_t id = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (ec == std::errc() && end == key.data() + key.size() && !key.empty())
            return IdSet{{id, id}};
        error(d.source.file, d.source.at,
              "derive_id." + quoted(key) + ": a source type id is an integer from 0 to 4294967295");
        return std::nullopt;
    }
    if (const auto t = type_ids_.find(key); t != type_ids_.end())
        return IdSet{{t->second, t->second}};
    if (group_decls_.count(key)) {
        const IdSet *members = group_members(key);
        if (members) return *members;
        return std::nullopt;
    }
    error(d.source.file, d.source.at, unknown_name_message(key));
    return std::nullopt;
}

std::optional<uint32_t> Compiler::derive_target(const DeriveDecl &d, const KeyRef &name,
                                                const Ref &target) {
    // Strings are handled here and not in resolve_item, so that the message can name the derived
    // name and its source, and suggests types only, since a group cannot be a target.
    if (const auto *text = target.node->as_string()) {
        const auto t = type_ids_.find(text->get());
        if (t != type_ids_.end()) {
            mark_used({{t->second, t->second}});
            return t->second;
        }
        error_at(target, "derived name " + quoted(name.name) + " of " + quoted(d.source.name) +
                             " leads to " + unknown_name_message(text->get(), true));
        return std::nullopt;
    }
    const auto set = resolve_item(target, Use::target);
    if (!set) return std::nullopt;
    // Only an integer gets this far, as strings returned above and resolve_item refuses a table as
    // a target. So the set is one id, and front().low is all of it.
    return set->front().low;
}

// The name for each source type; a type that has it already (through
// another table or group) is reported once for the entry.
void Compiler::add_derived(const IdSet &sources, const KeyRef &name, uint32_t target) {
    // One entry per source type is counted before any is made: a name given to a group of 5000
    // types charges 5000.
    uint64_t count = 0;
    for (const Interval &i : sources) count += uint64_t{i.high} - i.low + 1;
    if (!charge(count, name.file, name.at)) return;
    bool reported = false;
    for (const Interval &i : sources)
        for (uint64_t source = i.low; source <= i.high; ++source) {
            const uint32_t id = static_cast<uint32_t>(source);
            // try_emplace leaves an entry that is there untouched, so the first target stands and
            // the note of the error points to where it was given.
            const auto [it, fresh] = derived_places_.try_emplace({id, name.name}, name);
            if (fresh) {
                policy_.derived[id].push_back({name.name, target});
                continue;
            }
            if (reported) continue;
            reported = true;
            // The source may be an id beyond the type map, and after a gap in the ids the map is
            // empty, so the name is looked up only when the id has one.
            const std::string type_text =
                id < policy_.types.size() ? quoted(policy_.types[id]) : std::to_string(id);
            error(name.file, name.at,
                  "derived name " + quoted(name.name) + " of type " + type_text + " defined twice",
                  first_here(it->second));
        }
}

void Compiler::resolve_derived() {
    for (const DeriveDecl &d : decl_.derives) {
        const auto sources = derive_sources(d);
        if (!sources) continue;
        mark_used(*sources);
        for (const auto &[name, target_ref] : d.names)
            if (const auto target = derive_target(d, name, target_ref))
                add_derived(*sources, name, *target);
    }
}

// ---- Classes

void Compiler::resolve_classes() {
    for (const auto &[name, decl] : decl_.classes) resolve_class(name, decl);
}

// The order of the steps matters. resolve_permissions sets the indices that all the rest refers
// to, held is sized from them, and resolve_allow needs no_rule filled to refuse its names. A
// missing or bad field is reported and the others are still resolved. The class then waits in
// class_work_ for build_classes.
void Compiler::resolve_class(const std::string &name, const ClassDecl &decl) {
    ClassWork work;
    work.cls.name = name;
    if (!decl.id) {
        error(decl.key.file, decl.key.at,
              "class " + quoted(name) +
                  " has no id (give it one: id = N, the class id its trace events carry)");
    } else if (const auto id = u32_of(decl.id->second, "a class id")) {
        work.cls.class_id = *id;
    }
    if (decl.policy_id) work.cls.policy_id = u32_of(decl.policy_id->second, "a class's policy_id");
    if (decl.permissions) resolve_permissions(decl.permissions->second, work);
    if (decl.no_rule) resolve_no_rule(decl.no_rule->second, work);
    work.held.resize(work.cls.permissions.size());
    for (const AllowDecl &allow : decl.allows) resolve_allow(allow, work);
    warn_permissions(work);
    class_work_.push_back(std::move(work));
}

void Compiler::resolve_permissions(const Ref &list, ClassWork &work) {
    const toml::array *a = list.node->as_array();
    if (!a) error_at(list, "permissions must be an array of permission names");
    for (size_t i = 0; a && i < a->size(); ++i) {
        const Ref r{list.file, a->get(i)};
        const auto perm = name_of(r, "a permission name");
        if (!perm) continue;
        const KeyRef here{r.file, *perm, r.node->source().begin};
        if (const auto prev = work.perm_places.find(*perm); prev != work.perm_places.end()) {
            error(
                r.file, here.at,
                "permission " + quoted(*perm) + " defined twice in class " + quoted(work.cls.name),
                first_here(prev->second));
            continue;
        }
        // Taken from the permissions kept so far and not from i, so that a refused or repeated
        // name leaves no hole: for read, read, write, write gets the index 1. The slot starts out
        // equal to the index, and resolve_no_rule may replace it.
        const size_t index = work.cls.permissions.size();
        work.perm_places.emplace(*perm, here);
        work.perm_index.emplace(*perm, index);
        work.cls.permissions.push_back({*perm, static_cast<uint32_t>(index)});
    }
}

void Compiler::resolve_no_rule(const Ref &list, ClassWork &work) {
    const toml::array *a = list.node->as_array();
    if (!a) error_at(list, "no_rule must be an array of permission names");
    for (size_t i = 0; a && i < a->size(); ++i) {
        const Ref r{list.file, a->get(i)};
        const auto perm = name_of(r, "a permission name");
        if (!perm) continue;
        const auto it = work.perm_index.find(*perm);
        if (it == work.perm_index.end()) {
            error_at(r,
                     "unknown permission " + quoted(*perm) + " in class " + quoted(work.cls.name));
            continue;
        }
        // The permission stays in the list, so the indices of those after it do not move. Only its
        // slot says that it has no rule.
        work.cls.permissions[it->second].slot = kNoSlot;
        work.no_rule.insert(*perm);
    }
}

void Compiler::warn_permissions(const ClassWork &work) {
    const std::string &name = work.cls.name;
    for (size_t p = 0; p < work.cls.permissions.size(); ++p) {
        const KeyRef &where = work.perm_places.at(work.cls.permissions[p].name);
        // This one is deferred, because after an error in an allow a permission may look unheld
        // only for that reason. The warning on name lengths below depends on the names alone and
        // is given at once.
        if (work.cls.permissions[p].slot != kNoSlot && !work.held[p])
            whole_policy_warning(where.file, where.at,
                                 "permission " + quoted(where.name) + " of class " + quoted(name) +
                                     " is held by no sender (grant it in an allow, or list "
                                     "it in no_rule)");
        // A class name of 100 bytes with a permission of 30 still fits; one byte more gives the
        // warning.
        if (name.size() + where.name.size() > kMaxEventNames)
            warning(where.file, where.at,
                    "class " + quoted(name) + " and permission " + quoted(where.name) + " hold " +
                        std::to_string(name.size() + where.name.size()) +
                        " bytes together, more than the 130 a lookup event records; their lookups "
                        "leave no trace");
    }
}

// One record per sender that holds anything, its rule for permission p in
// slot p (lay_out shares the slots afterwards).
void Compiler::build_sender_records(ClassWork &work) {
    // Sorting puts the allows of one sender side by side, so a single pass can gather them. The
    // pairs (7,1), (3,0), (7,0) become (3,0), (7,0), (7,1): one record for 3, then one for 7 that
    // unites allows 0 and 1. The records thus ascend by type id.
    std::sort(work.senders.begin(), work.senders.end());
    const size_t count = work.cls.permissions.size();
    // One set per permission, used again for every sender. Each is cleared once its rule is
    // written; left filled, it would give its ranges to the next sender as well.
    std::vector<IdSet> sets(count);
    for (size_t k = 0; k < work.senders.size();) {
        const uint32_t sender = work.senders[k].first;
        for (; k < work.senders.size() && work.senders[k].first == sender; ++k) {
            const ClassWork::Grant &g = work.allows[work.senders[k].second];
            for (size_t p : g.perms)
                sets[p].insert(sets[p].end(), g.objects.begin(), g.objects.end());
        }
        ClassType &t = work.cls.types.emplace_back();
        t.type_id = sender;
        t.rules.resize(count);
        for (size_t p = 0; p < count; ++p) {
            // The rule has been made by the resize and stays empty, so rules keep one entry per
            // permission even for those this sender does not hold.
            if (sets[p].empty()) continue;
            sets[p] = normalise(std::move(sets[p]));
            t.rules[p].reserve(sets[p].size());
            for (const Interval &i : sets[p])
                t.rules[p].push_back({static_cast<uint16_t>(i.low), static_cast<uint16_t>(i.high)});
            sets[p].clear();
        }
    }
    // Gives back this class's pairs and grants before the records of the next class are built.
    work.senders = {};
    work.allows = {};
}

void Compiler::build_classes() {
    for (ClassWork &work : class_work_) {
        build_sender_records(work);
        policy_.classes.push_back(std::move(work.cls));
    }
    class_work_ = {};
}

void Compiler::resolve_allow(const AllowDecl &allow, ClassWork &work) {
    const toml::node *senders = nullptr, *perms = nullptr, *objects = nullptr;
    const std::string &class_name = work.cls.name;
    for (auto &&[k, v] : *allow.table) {
        if (k.str() == "senders")
            senders = &v;
        else if (k.str() == "permissions")
            perms = &v;
        else if (k.str() == "objects")
            objects = &v;
        else
            unknown_key(allow.file, k, "in an allow of class '" + class_name + "'",
                        {"senders", "permissions", "objects"});
    }
    if (!senders || !perms || !objects) {
        error(
            allow.file, allow.table->source().begin,
            "an allow of class " + quoted(class_name) + " needs senders, permissions and objects");
        return;
    }
    // Senders, objects and permissions are all checked before any failure ends the function, so
    // one run reports the mistakes of all three.
    const auto sender_set = resolve_list({allow.file, senders}, Use::sender, false);
    const auto object_set = resolve_list({allow.file, objects}, Use::object, true);

    std::vector<uint32_t> granted;
    std::vector<Ref> perm_refs;
    if (const toml::array *a = perms->as_array())
        for (const toml::node &n : *a) perm_refs.push_back({allow.file, &n});
    else
        perm_refs.push_back({allow.file, perms});
    for (const Ref &r : perm_refs) {
        const auto perm = name_view_of(r, "a permission name");
        if (!perm) continue;
        const auto it = work.perm_index.find(*perm);
        if (it == work.perm_index.end()) {
            std::vector<std::string_view> known;
            for (const Permission &p : work.cls.permissions) known.push_back(p.name);
            std::string message =
                "unknown permission " + quoted(*perm) + " in class " + quoted(class_name);
            const std::string_view close = closest(*perm, known);
            if (!close.empty()) message += " (did you mean " + quoted(close) + "?)";
            error_at(r, message);
            continue;
        }
        if (work.no_rule.count(*perm)) {
            error_at(r,
                     "permission " + quoted(*perm) + " is listed in no_rule and cannot be granted");
            continue;
        }
        granted.push_back(static_cast<uint32_t>(it->second));
    }
    if (!sender_set || !object_set) return;
    uint64_t count = 0;
    for (const Interval &i : *sender_set) count += uint64_t{i.high} - i.low + 1;
    // Charged as senders times permissions: 2000 senders with 30 permissions count as 60000. Only
    // 2000 pairs are stored here, but build_sender_records will make rules for each of them.
    if (!charge(count * granted.size(), allow.file, allow.table->source().begin)) return;
    if (granted.empty()) return;
    // Taken before push_back, when the size is still the index the new allow will have. held is
    // also set before that line, since granted is moved from there.
    const auto index = static_cast<uint32_t>(work.allows.size());
    for (size_t p : granted) work.held[p] = true;
    work.allows.push_back({std::move(granted), std::move(*object_set)});
    for (const Interval &i : *sender_set)
        for (uint64_t id = i.low; id <= i.high; ++id)
            work.senders.emplace_back(static_cast<uint32_t>(id), index);
}

// ---- Whole-policy checks

void Compiler::warn_unused_types() {
    if (any_error()) return;  // the warnings would be deferred and dropped
    // Both sides ascend, so one cursor serves all types. After the while, next is the first
    // interval that ends at or after id, and id is used exactly when that interval also starts at
    // or before it. With {0,2} and {5,5} used, the types 3 and 4 are warned about. used_ is moved
    // from, so nothing may mark ids after this.
    const IdSet used = normalise(std::move(used_));
    auto next = used.begin();
    for (const auto &[id, place] : type_places_) {
        while (next != used.end() && next->high < id) ++next;
        if (next != used.end() && next->low <= id) continue;
        whole_policy_warning(place.first, place.second,
                             "type " + quoted(policy_.types[id]) +
                                 " is used nowhere (no group, derived name or rule refers to it)");
    }
}

// The format's fixed-width fields: a rule's offset into its sender's ranges
// is 16 bits, and a class blob is addressed by 32-bit offsets.
void Compiler::check_layout() {
    // The sizes are measured on the canonical form, not on policy_ as it was built. Its class
    // names must still be keys of decl_.classes, as at() throws on any other.
    const Policy c = canonical_policy(policy_);
    for (const Class &cls : c.classes) {
        const ClassDecl &decl = decl_.classes.at(cls.name);
        // Summed in 64 bits, so that a class too large for 32-bit offsets is measured as it is and
        // does not wrap to a small size that would pass.
        uint64_t size = class_fixed_size(cls.permissions.size(), cls.name.size());
        for (const Permission &p : cls.permissions) size += p.name.size() + 1;
        for (const ClassType &t : cls.types) {
            // 8 bytes for a sender's record and 4 for each permission, with 4 more for each range
            // below: a sender with 3 permissions and 10 ranges takes 8 + 12 + 40 = 60 bytes.
            size += 8 + 4 * uint64_t{cls.permissions.size()};
            uint64_t offset = 0;
            bool beyond = false;
            for (const std::vector<Range> &rule : t.rules) {
                // What counts is where a non-empty rule starts, so offset is tested before the
                // rule is added. With rules of 32768, 32768 and 1 ranges the third starts at 65536
                // and is refused; with 32768, 32767 and 32768 it starts at 65535 and passes,
                // although there are more ranges in all.
                beyond |= !rule.empty() && offset > 0xFFFF;
                offset += rule.size();
            }
            size += 4 * offset;
            if (beyond) {
                const std::string who = t.type_id < c.types.size() ? quoted(c.types[t.type_id])
                                                                   : std::to_string(t.type_id);
                error(decl.key.file, decl.key.at,
                      "sender " + who + " of class " + quoted(cls.name) + " needs " +
                          std::to_string(offset) +
                          " ranges in all, more than a rule's 16-bit offset reaches (a rule "
                          "starts within the first 65536)");
            }
        }
        if (size > kMaxBlob)
            error(decl.key.file, decl.key.at,
                  "class " + quoted(cls.name) + " needs " + std::to_string(size) +
                      " bytes, more than the 4294967295 a class blob can have");
    }
}

CompileResult Compiler::run() {
    // Sized once for all files: the declarations keep pointers to nodes inside these tables, so
    // after reading has begun the vector must not grow or move them until resolving is done.
    std::vector<toml::table> roots(files_.size());
    // A failed file does not stop the loop, so every file with a syntax error is reported. But
    // then none of them is read, because names defined in the broken file would be called unknown
    // in all the others.
    bool parsed = true;
    for (size_t f = 0; f < files_.size(); ++f) {
        try {
            roots[f] = toml::parse(files_[f].text, files_[f].path);
        } catch (const toml::parse_error &e) {
            const std::string_view rest = sources_.line_from(f, sources_.at(f, e.source().begin));
            error(f, e.source().begin, syntax_message(e.description(), rest));
            parsed = false;
        }
    }
    if (parsed) {
        for (size_t f = 0; f < files_.size(); ++f) read_file(f, roots[f]);
        if (!decl_.policy_id) {
            ++mistakes_;
            add(Severity::error,
                {files_.empty() ? std::string("<no source>") : files_[0].path, 0, 0},
                "no policy_id given (policy_id = N at the top of one source file)", std::nullopt);
        } else if (const auto id = u32_of(decl_.policy_id->second, "policy_id"))
            policy_.policy_id = *id;
        // Each step needs those before it: groups refer to types, derived names to types and
        // groups, and classes to both. warn_unused_types comes last, once all of them have marked
        // the ids they use.
        resolve_types();
        resolve_groups();
        resolve_derived();
        resolve_classes();
        warn_unused_types();
        // Every place is a Position by now, and the trees take many times the
        // source's size: they go before the model is built.
        roots = {};
        // From here on no Ref or AllowDecl may be followed, since the nodes are gone.
        // build_classes works on ids alone, and check_layout takes only the copied key places from
        // the declarations.
        build_classes();
        if (!any_error())
            result_.diagnostics.insert(result_.diagnostics.end(), deferred_.begin(),
                                       deferred_.end());
    }
    for (const Diagnostic &d : result_.diagnostics) {
        // A warning raised by werror carries Severity::error, so it counts as an error here, and
        // no policy is returned for it.
        result_.errors += d.severity == Severity::error;
        result_.warnings += d.severity == Severity::warning;
    }
    // Only a policy without errors is measured, since a class with rules missing would give a
    // meaningless size. check_layout can add errors but no warnings, so only the errors are
    // counted again below.
    if (result_.errors == 0) check_layout();
    result_.errors = 0;
    for (const Diagnostic &d : result_.diagnostics) result_.errors += d.severity == Severity::error;
    // Source order, file by file.
    std::map<std::string, size_t> file_order;
    // If a path is given twice, emplace keeps its first index, and the diagnostics of both files
    // sort together.
    for (size_t f = 0; f < files_.size(); ++f) file_order.emplace(files_[f].path, f);
    // The sort is stable, so diagnostics at the same place keep the order in which they were made.
    std::stable_sort(result_.diagnostics.begin(), result_.diagnostics.end(),
                     [&](const Diagnostic &a, const Diagnostic &b) {
                         return std::tuple(file_order[a.where.file], a.where.line, a.where.column) <
                                std::tuple(file_order[b.where.file], b.where.line, b.where.column);
                     });
    // The policy is handed over only when there is no error at all; otherwise the result carries
    // the diagnostics alone.
    if (result_.errors == 0) result_.policy = std::move(policy_);
    return std::move(result_);
}

}  // namespace

// A new Compiler is made for each call, because run() uses up its state. files has to last only
// until the call returns.
CompileResult compile_sources(const std::vector<SourceFile> &files, const CompileOptions &options) {
    return Compiler(files, options).run();
}

}  // namespace tavril::policy
