// source_read.cpp: one source file's TOML tables (toml++) to declarations
// that keep the file, line and column of every name and value.
#include "source_read.h"

#include <toml++/toml.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <limits>
#include <tuple>

#include "source_limits.h"
#include "source_names.h"
#include "parallel.h"
#include "source_pieces.h"

namespace tavril::policy {

std::span<const Value> Value::items() const {
    if (!children) return {};
    return children->items;
}

std::span<const Value> Value::as_list() const {
    if (kind == Kind::array) return items();
    return {this, 1};
}

const Value *Value::get(std::string_view key) const {
    if (!children) return nullptr;
    for (size_t k = 0; k < children->keys.size(); ++k)
        if (children->keys[k] == key) return &children->items[k];
    return nullptr;
}

const Value *AssertionDecl::get(std::string_view key) const {
    for (const Field &f : fields)
        if (f.key.text == key) return &f.value;
    return nullptr;
}

namespace {

constexpr std::string_view kNeverKeys[] = {"senders",        "permissions",    "objects",
                                            "except_senders", "except_objects", "reason"};
constexpr std::string_view kNeverReachKeys[] = {"from", "to", "through", "reason"};

// toml++ cannot make a value of a bare word; most often it is a name whose
// quotes were forgotten, and then the message shows how to write it.
std::string syntax_message(std::string_view description, std::string_view rest) {
    std::string message(description);
    const auto bare = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    };
    const size_t length = std::find_if_not(rest.begin(), rest.end(), bare) - rest.begin();
    if (length > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        description.find("could not determine value type") != std::string_view::npos)
        message += "; a name is a string: write \"" + std::string(rest.substr(0, length)) + "\"";
    return message;
}

class Reader {
public:
    Reader(const SourceSet &sources, uint32_t file, std::vector<Diagnostic> &out,
           const ReadOptions &options, ReadWay *way)
        : sources_(sources), file_(file), out_(out), options_(options), way_(way) {
        decl_.file = file;
    }

    Declarations run();

private:
    SourcePlace place(const toml::source_position &p) const {
        return {file_, p.line, sources_.byte_column(file_, p.line, p.column, cursor_)};
    }
    SourcePlace place(const toml::node &n) const { return place(n.source().begin); }
    SourcePlace place(const toml::key &k) const { return place(k.source().begin); }
    void error(std::string_view id, SourcePlace at, std::string message) {
        out_.push_back({id, Severity::error, at, std::move(message), {}});
    }
    Name name(const toml::key &k) const { return {std::string(k.str()), place(k)}; }
    Value value(const toml::node &n, int depth = 0) const;

    void read_root(const toml::table &root);
    void read_types(const toml::key &key, const toml::node &value, const toml::node *first);
    void read_groups(const toml::node &value);
    void read_derive(const toml::node &value, bool by_id);
    void read_classes(const toml::node &value);
    struct ClassEntry {
        const toml::key *key;
        const toml::node *body;
    };
    void read_class_entry(const ClassEntry &entry);
    void read_classes_at_once(std::span<const ClassEntry> entries, size_t threads);
    // A file large enough to be read in pieces, and into how many.
    bool large() const { return sources_.text(file_).size() >= options_.pieces_from_bytes; }
    unsigned pieces_wanted() const { return options_.pieces ? options_.pieces : usable_cores(); }
    void read_templates(const toml::node &value);
    void read_template(const toml::key &key, const toml::table &table);
    void read_uses(const toml::node &value);
    std::optional<uint64_t> first_id(const toml::node &first);
    void read_class(const toml::key &key, const toml::table &table);
    AllowDecl read_allow(const std::string &class_name, const toml::table &table);
    // Assertions: tables of one kind, each kept with its known keys.
    bool assertion_tables(const toml::key &key, const toml::node &value, const std::string &what);
    AssertionDecl read_assertion(const toml::table &table, const std::string &where,
                                 std::span<const std::string_view> known);
    void unknown_key(const toml::key &key, std::string_view where,
                     std::initializer_list<std::string_view> known) {
        unknown_key(key, where, std::span(known.begin(), known.size()));
    }
    void unknown_key(const toml::key &key, std::string_view where,
                     std::span<const std::string_view> known);
    bool check_name(const toml::key &key);

    // The file's tree from its pieces, or nothing: then it is parsed whole.
    std::optional<toml::table> parse_pieces();

    const SourceSet &sources_;
    uint32_t file_;
    std::vector<Diagnostic> &out_;
    const ReadOptions &options_;
    ReadWay *way_;
    bool in_pieces_ = false;  // the tree was parsed in pieces, on other threads
    mutable SourceSet::ColumnCursor cursor_;
    Declarations decl_;
    // Where declarations go: the file's, or a template's body.
    Declarations *into_ = &decl_;
};

// No place of the language looks deeper into a value than a range table in
// an array, and dotted keys nest tables without a bound: what lies below
// kKeptDepth keeps its kind and place but not its contents.
constexpr int kKeptDepth = 4;

Value Reader::value(const toml::node &n, int depth) const {
    Value v;
    v.at = place(n);
    if (const auto *s = n.as_string()) {
        v.kind = Value::Kind::string;
        v.text = s->get();
    } else if (const auto *i = n.as_integer()) {
        v.kind = Value::Kind::integer;
        v.integer = i->get();
    } else if (const toml::array *a = n.as_array()) {
        v.kind = Value::Kind::array;
        if (depth >= kKeptDepth) return v;
        v.children = std::make_unique<Value::Children>();
        v.children->items.reserve(a->size());
        for (const toml::node &item : *a) v.children->items.push_back(value(item, depth + 1));
    } else if (const toml::table *t = n.as_table()) {
        v.kind = Value::Kind::table;
        if (depth >= kKeptDepth) return v;
        v.children = std::make_unique<Value::Children>();
        for (auto &&[k, item] : *t) {
            v.children->keys.emplace_back(k.str());
            v.children->items.push_back(value(item, depth + 1));
        }
    }
    return v;
}

void Reader::unknown_key(const toml::key &key, std::string_view where,
                         std::span<const std::string_view> known) {
    std::string message = "unknown key '" + std::string(key.str()) + "' " + std::string(where);
    const std::string_view close =
        closest(key.str(), std::vector<std::string_view>(known.begin(), known.end()));
    if (!close.empty()) {
        message += " (did you mean '" + std::string(close) + "'?)";
    } else {
        std::string keys;
        for (const std::string_view k : known) keys += (keys.empty() ? "" : ", ") + std::string(k);
        message += " (the keys here: " + keys + ")";
    }
    error("unknown-key", place(key), message);
}

bool Reader::check_name(const toml::key &key) {
    if (key.str().find('\0') == std::string_view::npos) return true;
    error("nul-in-name", place(key), "name " + quoted(key.str()) + " holds a NUL byte");
    return false;
}

void Reader::read_root(const toml::table &root) {
    const toml::node *first = root.get("first_type_id");
    for (auto &&[key, value] : root) {
        const std::string_view k = key.str();
        if (k == "policy_id") {
            decl_.policy_id = Field{name(key), this->value(value)};
        } else if (k == "types") {
            read_types(key, value, first);
        } else if (k == "first_type_id") {
            // A file may leave its types to its instances.
            if (root.get("use") && !root.get("types")) {
                decl_.first_type_id = first_id(value);
                decl_.first_type_id_unknown = !decl_.first_type_id;
            }
            else if (!root.get("types"))
                error("missing-key", place(key), "first_type_id without types in this file");
        } else if (k == "groups") {
            read_groups(value);
        } else if (k == "derive" || k == "derive_id") {
            read_derive(value, k == "derive_id");
        } else if (k == "class") {
            read_classes(value);
        } else if (k == "never_reach") {
            if (assertion_tables(key, value, "never_reach"))
                for (const toml::node &r : *value.as_array())
                    decl_.never_reach.push_back(
                        read_assertion(*r.as_table(), "in a never_reach rule", kNeverReachKeys));
        } else if (k == "template") {
            read_templates(value);
        } else if (k == "use") {
            read_uses(value);
        } else {
            unknown_key(key, "at the top level",
                        {"policy_id", "types", "first_type_id", "groups", "derive", "derive_id",
                         "class", "never_reach", "template", "use"});
        }
    }
}

std::optional<uint64_t> Reader::first_id(const toml::node &first) {
    const auto *i = first.as_integer();
    if (!i || i->get() < 0 || i->get() > int64_t{std::numeric_limits<uint32_t>::max()}) {
        error("wrong-type", place(first), "first_type_id must be an integer from 0 to 4294967295");
        return std::nullopt;
    }
    return static_cast<uint64_t>(i->get());
}

void Reader::read_types(const toml::key &key, const toml::node &value, const toml::node *first) {
    TypeList list{place(key), 0, false, {}};
    if (first) {
        const auto *i = first->as_integer();
        if (!i || i->get() < 0 || i->get() > int64_t{std::numeric_limits<uint32_t>::max()}) {
            error("wrong-type", place(*first),
                  "first_type_id must be an integer from 0 to 4294967295");
            list.ids_unknown = true;
        } else {
            list.first_id = static_cast<uint64_t>(i->get());
        }
        list.first_given = true;
    }
    const toml::array *names = value.as_array();
    if (!names) {
        error("wrong-type", place(key), "types must be an array of type names");
        return;
    }
    list.names.reserve(names->size());
    for (const toml::node &n : *names) list.names.push_back(this->value(n));
    into_->type_lists.push_back(std::move(list));
}

void Reader::read_groups(const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) {
        error("wrong-type", place(value), "groups must be a table of group = [members]");
        return;
    }
    for (auto &&[key, members] : *t) {
        if (!check_name(key)) continue;
        into_->groups.push_back({name(key), this->value(members)});
    }
}

void Reader::read_derive(const toml::node &value, bool by_id) {
    const toml::table *t = value.as_table();
    const char *what = by_id ? "derive_id" : "derive";
    if (!t) {
        error("wrong-type", place(value), std::string(what) + " must be a table of source types");
        return;
    }
    for (auto &&[key, names] : *t) {
        const toml::table *nt = names.as_table();
        if (!nt) {
            error("wrong-type", place(key),
                  std::string(what) + "." + std::string(key.str()) +
                      " must be a table of derived name = type");
            continue;
        }
        DeriveDecl d{name(key), by_id, {}};
        for (auto &&[derived, target] : *nt)
            if (check_name(derived)) d.names.push_back({name(derived), this->value(target)});
        into_->derives.push_back(std::move(d));
    }
}

void Reader::read_classes(const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) {
        error("wrong-type", place(value), "class must be a table of classes");
        return;
    }
    std::vector<ClassEntry> entries;
    entries.reserve(t->size());
    for (auto &&[key, body] : *t) entries.push_back({&key, &body});
    const size_t threads =
        large() ? std::min<size_t>({entries.size(), pieces_wanted(), usable_cores()}) : 1;
    if (threads <= 1) {
        for (const ClassEntry &e : entries) read_class_entry(e);
        return;
    }
    read_classes_at_once(entries, threads);
}

void Reader::read_class_entry(const ClassEntry &entry) {
    const toml::key &key = *entry.key;
    if (!check_name(key)) return;
    const toml::table *ct = entry.body->as_table();
    if (!ct) {
        // Appended, not added: g++ 12 warns falsely (-Wrestrict) on a
        // literal + a temporary string here.
        error("wrong-type", place(key),
              std::string("'").append(key.str()).append("' must be a table"));
        return;
    }
    read_class(key, *ct);
}

// The classes of a large file on several threads, each class by a reader of
// its own (its own diagnostics, its own column cursor), then joined in key
// order: the declarations and diagnostics of one reader, class after class.
void Reader::read_classes_at_once(std::span<const ClassEntry> entries, size_t threads) {
    const size_t n = entries.size();
    std::vector<std::optional<ClassDecl>> classes(n);
    std::vector<std::vector<Diagnostic>> found(n);
    // The file's line starts are found once, here, not by the threads.
    sources_.byte_column(file_, 1, 1, cursor_);
    for_each_at_once(
        n,
        [&](size_t k) {
            Reader one(sources_, file_, found[k], options_, nullptr);
            one.read_class_entry(entries[k]);
            if (!one.decl_.classes.empty()) classes[k] = std::move(one.decl_.classes.front());
        },
        static_cast<unsigned>(threads));
    for (size_t k = 0; k < n; ++k) {
        if (classes[k]) into_->classes.push_back(std::move(*classes[k]));
        std::move(found[k].begin(), found[k].end(), std::back_inserter(out_));
    }
}

void Reader::read_class(const toml::key &key, const toml::table &table) {
    ClassDecl &c = into_->classes.emplace_back();
    c.key = name(key);
    const std::string &class_name = c.key.text;
    for (auto &&[k, v] : table) {
        const std::string_view field = k.str();
        std::optional<Field> *slot = field == "id"            ? &c.id
                                     : field == "policy_id"   ? &c.policy_id
                                     : field == "permissions" ? &c.permissions
                                     : field == "no_rule"     ? &c.no_rule
                                                              : nullptr;
        if (slot) {
            *slot = Field{name(k), value(v)};
        } else if (field == "allow") {
            const toml::array *rules = v.as_array();
            if (!rules || !rules->is_array_of_tables()) {
                error("wrong-type", place(k),
                      "allow of class '" + class_name + "' must be tables ([[class." + class_name +
                          ".allow]])");
                continue;
            }
            for (const toml::node &r : *rules)
                c.allows.push_back(read_allow(class_name, *r.as_table()));
        } else if (field == "never") {
            if (!assertion_tables(k, v, "class." + class_name + ".never")) continue;
            for (const toml::node &r : *v.as_array())
                c.nevers.push_back(read_assertion(
                    *r.as_table(), "in a never rule of class '" + class_name + "'", kNeverKeys));
        } else {
            unknown_key(k, "in class '" + class_name + "'",
                        {"id", "policy_id", "permissions", "no_rule", "allow", "never"});
        }
    }
}

AllowDecl Reader::read_allow(const std::string &class_name, const toml::table &table) {
    AllowDecl allow;
    allow.at = place(table);
    for (auto &&[k, v] : table) {
        if (k.str() == "senders")
            allow.senders = value(v);
        else if (k.str() == "permissions")
            allow.permissions = value(v);
        else if (k.str() == "objects")
            allow.objects = value(v);
        else
            unknown_key(k, "in an allow of class '" + class_name + "'",
                        {"senders", "permissions", "objects"});
    }
    return allow;
}

bool Reader::assertion_tables(const toml::key &key, const toml::node &value,
                              const std::string &what) {
    const toml::array *rules = value.as_array();
    if (rules && rules->is_array_of_tables()) return true;
    error("wrong-type", place(key),
          std::string(key.str()) + " must be tables ([[" + what + "]])");
    return false;
}

AssertionDecl Reader::read_assertion(const toml::table &table, const std::string &where,
                                     std::span<const std::string_view> known) {
    AssertionDecl a;
    a.at = place(table);
    for (auto &&[k, v] : table) {
        if (std::find(known.begin(), known.end(), k.str()) == known.end()) {
            unknown_key(k, where, known);
            continue;
        }
        a.fields.push_back({name(k), value(v)});
    }
    return a;
}

void Reader::read_templates(const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) {
        error("wrong-type", place(value), "template must be a table of templates");
        return;
    }
    for (auto &&[key, body] : *t) {
        if (!check_name(key)) continue;
        const toml::table *bt = body.as_table();
        if (!bt) {
            error("wrong-type", place(key),
                  std::string("template '").append(key.str()).append("' must be a table"));
            continue;
        }
        read_template(key, *bt);
    }
}

void Reader::read_template(const toml::key &key, const toml::table &table) {
    TemplateDecl t{name(key), {}, {}, {}};
    t.body.file = file_;
    t.body.parsed = true;
    into_ = &t.body;
    const std::string where = "in template '" + t.key.text + "'";
    for (auto &&[k, v] : table) {
        const std::string_view field = k.str();
        if (field == "params") {
            t.params = Field{name(k), value(v)};
        } else if (field == "list_params") {
            t.list_params = Field{name(k), value(v)};
        } else if (field == "types") {
            read_types(k, v, nullptr);
        } else if (field == "groups") {
            read_groups(v);
        } else if (field == "derive" || field == "derive_id") {
            read_derive(v, field == "derive_id");
        } else if (field == "class") {
            read_classes(v);
        } else if (field == "use") {
            read_uses(v);
        } else {
            unknown_key(k, where,
                        {"params", "list_params", "types", "groups", "derive", "derive_id",
                         "class", "use"});
        }
    }
    into_ = &decl_;
    decl_.templates.push_back(std::move(t));
}

void Reader::read_uses(const toml::node &value) {
    const toml::table *t = value.as_table();
    if (!t) {
        error("wrong-type", place(value), "use must be a table of template names");
        return;
    }
    for (auto &&[key, uses] : *t) {
        if (!check_name(key)) continue;
        const toml::key &template_key = key;  // a structured binding cannot be captured (clang)
        const auto one = [&](const toml::table &args) {
            UseDecl u{name(template_key), place(args), {}};
            for (auto &&[k, a] : args) u.args.push_back({name(k), this->value(a)});
            into_->uses.push_back(std::move(u));
        };
        const toml::array *list = uses.as_array();
        if (const toml::table *single = uses.as_table()) {
            one(*single);
        } else if (list && list->is_array_of_tables()) {
            for (const toml::node &u : *list) one(*u.as_table());
        } else {
            error("wrong-type", place(key),
                  std::string("use.").append(key.str()).append(
                      " must be tables of arguments ([[use.").append(key.str()).append("]])"));
        }
    }
    // toml++ keeps a table's keys sorted; instances count in the order
    // they are written (their types' ids follow it).
    std::stable_sort(into_->uses.begin(), into_->uses.end(), [](const UseDecl &a, const UseDecl &b) {
        return std::tie(a.at.line, a.at.column) < std::tie(b.at.line, b.at.column);
    });
}

std::optional<toml::table> Reader::parse_pieces() {
    const std::string_view text = sources_.text(file_);
    const unsigned pieces = pieces_wanted();
    ReadWay way = ReadWay::whole;
    std::optional<toml::table> root;
    if (large() && pieces > 1) {
        PieceParse parsed = parse_in_pieces(text, sources_.path(file_), pieces);
        way = parsed.way;
        root = std::move(parsed.root);
    }
    if (way_) *way_ = way;
    in_pieces_ = root.has_value();
    return root;
}

Declarations Reader::run() {
    if (auto limit = check_source_limits(sources_, file_)) {
        out_.push_back(std::move(*limit));
        return std::move(decl_);
    }
    std::optional<toml::table> root;
    try {
        root = parse_pieces();
        if (!root) root = toml::parse(sources_.text(file_), sources_.path(file_));
    } catch (const toml::parse_error &e) {
        const SourcePlace at = place(e.source().begin);
        error("syntax", at, syntax_message(e.description(), sources_.rest_of_line(at)));
        return std::move(decl_);
    }
    decl_.parsed = true;
    read_root(*root);
    root.reset();
    // The pieces' trees were built on other threads, in the allocator's
    // arenas of those threads: freed, their memory stays there, where the
    // rest of the compile on this thread cannot reuse it, and the peak would
    // be the tree and the model together. It is handed back to the system
    // while the compile goes on (walking the arenas of a tree of a gigabyte
    // takes most of a second); compile_sources waits for it.
    if (in_pieces_) give_back_freed_memory_meanwhile();
    return std::move(decl_);
}

}  // namespace

Declarations read_source(const SourceSet &sources, uint32_t file,
                         std::vector<Diagnostic> &diagnostics, const ReadOptions &options,
                         ReadWay *way) {
    return Reader(sources, file, diagnostics, options, way).run();
}

}  // namespace tavril::policy
