// source_read.cpp: one source file's TOML document (source_tree.h) to
// declarations that keep the file, line and column of every name and value.
#include "source_read.h"

#include <toml++/toml.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <tuple>

#include "source_limits.h"
#include "source_names.h"
#include "parallel.h"
#include "source_pieces.h"
#include "source_scan.h"
#include "source_toml.h"
#include "source_tree.h"

namespace tavril::policy {


// A value without children gives an empty span: a string or an integer, but also an array or table
// cut off at kKeptDepth. An empty result therefore does not prove that the source had an empty
// list. The span points into children and ends with this Value.
std::span<const Value> Value::items() const {
    if (!children) return {};
    return children->items;
}

// ["a", "b"] gives two elements, [] gives none, and a lone "a" gives a span of one over this very
// object. A table or an `other` value is wrapped the same way, so the caller still has to check
// the kind of what it gets.
std::span<const Value> Value::as_list() const {
    if (kind == Kind::array) return items();
    return {this, 1};
}

// Searches linearly by position, relying on keys and items running in parallel. An array has
// children but no keys, so the loop ends at once and the answer is nullptr.
const Value *Value::get(std::string_view key) const {
    if (!children) return nullptr;
    for (size_t k = 0; k < children->keys.size(); ++k)
        if (children->keys[k] == key) return &children->items[k];
    return nullptr;
}

// The pointer goes into fields, so adding to or moving that vector ends its validity.
const Value *AssertionDecl::get(std::string_view key) const {
    for (const Field &f : fields)
        if (f.key.text == key) return &f.value;
    return nullptr;
}

namespace {

// This list both decides which keys read_assertion keeps and supplies the choices unknown_key
// prints, in this order. A key missing here is reported and its value dropped.
constexpr std::string_view kNeverKeys[] = {"senders",        "permissions",    "objects",
                                            "except_senders", "except_objects", "reason"};
constexpr std::string_view kNeverReachKeys[] = {"from", "to", "through", "reason"};

// toml++ cannot make a value of a bare word; most often it is a name whose
// quotes were forgotten, and then the message shows how to write it.
std::string syntax_message(std::string_view description, std::string_view rest) {
    // rest is the source line from the place of the error on. With rest `foo_t, bar]` and the
    // right description, the bare word is five characters long and the message ends in: write
    // "foo_t".
    std::string message(description);
    // The cast is needed because std::isalnum and std::isalpha are undefined for negative char
    // values, which bytes of non-ASCII text can have.
    const auto bare = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    };
    const size_t length = std::find_if_not(rest.begin(), rest.end(), bare) - rest.begin();
    // The length test comes first because rest may be empty, and rest[0] must not be read then. A
    // word that starts with a digit, `_` or `-` gets no hint.
    if (length > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
        description.find("could not determine value type") != std::string_view::npos)
        message += "; a name is a string: write \"" + std::string(rest.substr(0, length)) + "\"";
    return message;
}

class Reader {
public:
    // Sources, diagnostics and options are held by reference and must outlive the reader; way may
    // be null. The file id is set here so that declarations returned early, after a limit or a
    // syntax error, still carry it.
    Reader(const SourceSet &sources, uint32_t file, std::vector<Diagnostic> &out,
           const ReadOptions &options, ReadWay *way)
        : sources_(sources), file_(file), out_(out), options_(options), way_(way) {
        decl_.file = file;
    }

    Declarations run();

private:
    using Id = SourceTree::Id;
    // A reader for one class on another thread. It borrows the outer reader's tree but starts with
    // an empty decl_, and its into_ points there even when the outer one is filling a template's
    // body. Its way is null, so it cannot report a ReadWay.
    Reader(const Reader &outer, std::vector<Diagnostic> &out)
        : Reader(outer.sources_, outer.file_, out, outer.options_, nullptr) {
        tree_ = outer.tree_;
    }
    // A value's place, and an entry's key's.
    SourcePlace place(Id n) const { return {file_, tree_->line(n), tree_->column(n)}; }
    SourcePlace key_place(Id n) const { return {file_, tree_->key_line(n), tree_->key_column(n)}; }
    void error(std::string_view id, SourcePlace at, std::string message) {
        out_.push_back({id, Severity::error, at, std::move(message), {}});
    }
    std::string_view key(Id entry) const { return tree_->key(entry); }
    Name name(Id entry) const { return {std::string(key(entry)), key_place(entry)}; }
    Value value(Id n, int depth = 0) const;
    // The kNone test lets a caller pass a node that may be absent without checking it first.
    bool is_table(Id n) const { return n != SourceTree::kNone && tree_->kind(n) == SourceTree::Kind::table; }
    bool is_array(Id n) const { return n != SourceTree::kNone && tree_->kind(n) == SourceTree::Kind::array; }

    // The declarations of the tree.
    void read_tree(const SourceTree &tree);
    void read_root(Id root);
    void read_types(Id key, Id first);
    void read_groups(Id value);
    void read_derive(Id value, bool by_id);
    void read_classes(Id value);
    void read_class_entry(Id entry);
    void read_classes_at_once(std::span<const Id> entries, size_t threads);
    // A file large enough to be read in pieces, and into how many.
    bool large() const { return sources_.text(file_).size() >= options_.pieces_from_bytes; }
    // An option of 0 means one piece per usable core.
    unsigned pieces_wanted() const { return options_.pieces ? options_.pieces : usable_cores(); }
    void read_templates(Id value);
    void read_template(Id entry);
    void read_uses(Id value);
    std::optional<uint64_t> first_id(Id first);
    void read_class(Id entry);
    AllowDecl read_allow(const std::string &class_name, Id table);
    // Assertions: tables of one kind, each kept with its known keys.
    bool assertion_tables(Id entry, const std::string &what);
    AssertionDecl read_assertion(Id table, const std::string &where,
                                 std::span<const std::string_view> known);
    void unknown_key(Id entry, std::string_view where,
                     std::initializer_list<std::string_view> known) {
        unknown_key(entry, where, std::span(known.begin(), known.size()));
    }
    void unknown_key(Id entry, std::string_view where, std::span<const std::string_view> known);
    bool check_name(Id entry);

    // The file's tree from its pieces, or nothing: then it is parsed whole.
    std::optional<toml::table> parse_pieces();

    const SourceSet &sources_;
    uint32_t file_;
    std::vector<Diagnostic> &out_;
    const ReadOptions &options_;
    ReadWay *way_;
    // Set by parse_pieces when a merged tree came back; run uses it to decide whether freed memory
    // has to be handed back.
    bool in_pieces_ = false;  // the tree was parsed in pieces, on other threads
    // Null outside read_tree, which sets and clears it, except in a per-class reader, which gets
    // it at construction. The reading methods below need it set.
    const SourceTree *tree_ = nullptr;
    Declarations decl_;
    // Where declarations go: the file's, or a template's body.
    Declarations *into_ = &decl_;
};

// No place of the language looks deeper into a value than a range table in
// an array, and dotted keys nest tables without a bound: what lies below
// kKeptDepth keeps its kind and place but not its contents.
constexpr int kKeptDepth = 4;

// Copies the node and what lies below it into a Value that owns its data, so that the tree can be
// freed afterwards. Depth is 0 for the value of a key and grows by one per nested array or table.
Value Reader::value(Id n, int depth) const {
    Value v;
    v.at = place(n);
    switch (tree_->kind(n)) {
    case SourceTree::Kind::string:
        v.kind = Value::Kind::string;
        v.text = tree_->text(n);
        break;
    case SourceTree::Kind::integer:
        v.kind = Value::Kind::integer;
        v.integer = tree_->integer(n);
        break;
    case SourceTree::Kind::array:
        v.kind = Value::Kind::array;
        // In [[[[[1]]]]] the outermost array has depth 0 and the fifth has depth 4, so the fifth
        // returns here without children. This also bounds the recursion, however deep the source
        // nests.
        if (depth >= kKeptDepth) return v;
        v.children = std::make_unique<Value::Children>();
        v.children->items.reserve(tree_->size(n));
        for (const Id item : tree_->items(n)) v.children->items.push_back(value(item, depth + 1));
        break;
    case SourceTree::Kind::table:
        v.kind = Value::Kind::table;
        if (depth >= kKeptDepth) return v;
        v.children = std::make_unique<Value::Children>();
        // Key and value are pushed together, which keeps the two vectors the same length and in
        // step, as Value::get needs.
        for (const Id item : tree_->entries(n)) {
            v.children->keys.emplace_back(key(item));
            v.children->items.push_back(value(item, depth + 1));
        }
        break;
    // The kind stays at its default, `other`, and the place is already set, so a later message can
    // still point at the value.
    case SourceTree::Kind::other:
        break;
    }
    return v;
}

void Reader::unknown_key(Id entry, std::string_view where,
                         std::span<const std::string_view> known) {
    std::string message = "unknown key '" + std::string(key(entry)) + "' " + std::string(where);
    // When closest finds a near match the message suggests that one key; when it returns nothing,
    // the message lists every key allowed in this place.
    const std::string_view close =
        closest(key(entry), std::vector<std::string_view>(known.begin(), known.end()));
    if (!close.empty()) {
        message += " (did you mean '" + std::string(close) + "'?)";
    } else {
        std::string keys;
        for (const std::string_view k : known) keys += (keys.empty() ? "" : ", ") + std::string(k);
        message += " (the keys here: " + keys + ")";
    }
    error("unknown-key", key_place(entry), message);
}

// Reports the name itself, so a caller that gets false just skips the entry, and one bad name does
// not stop its neighbours from being read.
bool Reader::check_name(Id entry) {
    if (key(entry).find('\0') == std::string_view::npos) return true;
    error("nul-in-name", key_place(entry), "name " + quoted(key(entry)) + " holds a NUL byte");
    return false;
}

void Reader::read_root(Id root) {
    // These three are looked up before the loop because the handling of first_type_id and types
    // depends on which other keys are present, and that must not hinge on the order in which the
    // entries come.
    const Id first = tree_->find(root, "first_type_id");
    const bool types = tree_->find(root, "types") != SourceTree::kNone;
    const bool uses = tree_->find(root, "use") != SourceTree::kNone;
    for (const Id entry : tree_->entries(root)) {
        const std::string_view k = key(entry);
        if (k == "policy_id") {
            decl_.policy_id = Field{name(entry), value(entry)};
        } else if (k == "types") {
            // read_types checks first_type_id itself. With types present the first_type_id branch
            // below does nothing, so a bad id is reported once and not twice.
            read_types(entry, first);
        } else if (k == "first_type_id") {
            // A file may leave its types to its instances.
            if (uses && !types) {
                // A rejected value leaves the id empty and sets the flag, which tells a bad id
                // from one that was not written at all.
                decl_.first_type_id = first_id(entry);
                decl_.first_type_id_unknown = !decl_.first_type_id;
            }
            else if (!types)
                error("missing-key", key_place(entry), "first_type_id without types in this file");
        } else if (k == "groups") {
            read_groups(entry);
        } else if (k == "derive" || k == "derive_id") {
            read_derive(entry, k == "derive_id");
        } else if (k == "class") {
            read_classes(entry);
        } else if (k == "never_reach") {
            if (assertion_tables(entry, "never_reach"))
                for (const Id r : tree_->items(entry))
                    decl_.never_reach.push_back(
                        read_assertion(r, "in a never_reach rule", kNeverReachKeys));
        } else if (k == "template") {
            read_templates(entry);
        } else if (k == "use") {
            read_uses(entry);
        } else {
            unknown_key(entry, "at the top level",
                        {"policy_id", "types", "first_type_id", "groups", "derive", "derive_id",
                         "class", "never_reach", "template", "use"});
        }
    }
}

// Needs an existing node, not kNone. The kind is tested before the number is read, and the sign
// before the cast, which would turn -1 into a huge id. 4294967295 passes; -1 and 4294967296 are
// reported and give nothing.
std::optional<uint64_t> Reader::first_id(Id first) {
    if (tree_->kind(first) != SourceTree::Kind::integer || tree_->integer(first) < 0 ||
        tree_->integer(first) > int64_t{std::numeric_limits<uint32_t>::max()}) {
        error("wrong-type", place(first), "first_type_id must be an integer from 0 to 4294967295");
        return std::nullopt;
    }
    return static_cast<uint64_t>(tree_->integer(first));
}

void Reader::read_types(Id entry, Id first) {
    // Without a first_type_id the list starts at 0 with first_given false.
    TypeList list{key_place(entry), 0, false, {}};
    if (first != SourceTree::kNone) {
        if (const std::optional<uint64_t> id = first_id(first))
            list.first_id = *id;
        else
            list.ids_unknown = true;
        // Set for a rejected id too: first_given says that the key was written, ids_unknown that
        // its value cannot be used.
        list.first_given = true;
    }
    // Tested after the id, so a file with both mistakes gets both messages. No list is added in
    // this case.
    if (!is_array(entry)) {
        error("wrong-type", key_place(entry), "types must be an array of type names");
        return;
    }
    list.names.reserve(tree_->size(entry));
    // Elements are kept whatever their kind, each with its place; nothing here checks that they
    // are strings.
    for (const Id n : tree_->items(entry)) list.names.push_back(value(n));
    into_->type_lists.push_back(std::move(list));
}

// Appends through into_, so the same method serves the top level and a template's body. The
// members are copied without looking at their kind.
void Reader::read_groups(Id groups) {
    if (!is_table(groups)) {
        error("wrong-type", place(groups), "groups must be a table of group = [members]");
        return;
    }
    for (const Id entry : tree_->entries(groups)) {
        if (!check_name(entry)) continue;
        into_->groups.push_back({name(entry), value(entry)});
    }
}

void Reader::read_derive(Id derive, bool by_id) {
    const char *what = by_id ? "derive_id" : "derive";
    if (!is_table(derive)) {
        error("wrong-type", place(derive), std::string(what) + " must be a table of source types");
        return;
    }
    // A source whose value is not a table is reported and skipped, and the remaining sources are
    // still read.
    for (const Id entry : tree_->entries(derive)) {
        if (!is_table(entry)) {
            error("wrong-type", key_place(entry),
                  std::string(what) + "." + std::string(key(entry)) +
                      " must be a table of derived name = type");
            continue;
        }
        DeriveDecl d{name(entry), by_id, {}};
        // A derived name with a NUL is left out, but its siblings stay. The declaration is added
        // even if no name is left in it.
        for (const Id derived : tree_->entries(entry))
            if (check_name(derived)) d.names.push_back({name(derived), value(derived)});
        into_->derives.push_back(std::move(d));
    }
}

void Reader::read_classes(Id classes) {
    if (!is_table(classes)) {
        error("wrong-type", place(classes), "class must be a table of classes");
        return;
    }
    const std::vector<Id> entries = tree_->entries(classes);
    // With 3 classes, 8 pieces wanted and 16 cores this gives 3, since a class is the smallest
    // unit of work. An empty class table gives 0, which the test below treats like 1.
    const size_t threads =
        large() ? std::min<size_t>({entries.size(), pieces_wanted(), usable_cores()}) : 1;
    if (threads <= 1) {
        for (const Id e : entries) read_class_entry(e);
        return;
    }
    read_classes_at_once(entries, threads);
}

void Reader::read_class_entry(Id entry) {
    if (!check_name(entry)) return;
    if (!is_table(entry)) {
        // Appended, not added: g++ 12 warns falsely (-Wrestrict) on a
        // literal + a temporary string here.
        error("wrong-type", key_place(entry),
              std::string("'").append(key(entry)).append("' must be a table"));
        return;
    }
    read_class(entry);
}

// The classes of a large file on several threads, each class by a reader of
// its own (its own diagnostics, its own column cursor), then joined in key
// order: the declarations and diagnostics of one reader, class after class.
void Reader::read_classes_at_once(std::span<const Id> entries, size_t threads) {
    const size_t n = entries.size();
    // Both vectors get their full size before any thread starts, so a task writes its own slot k
    // and needs no lock, and no slot moves meanwhile. The optional stays empty for an entry that
    // was refused.
    std::vector<std::optional<ClassDecl>> classes(n);
    std::vector<std::vector<Diagnostic>> found(n);
    for_each_at_once(
        n,
        [&](size_t k) {
            // The reader lives for one entry, and its diagnostics go straight to found[k].
            // read_class_entry adds at most one class, so taking the front takes everything it
            // read.
            Reader one(*this, found[k]);
            one.read_class_entry(entries[k]);
            if (!one.decl_.classes.empty()) classes[k] = std::move(one.decl_.classes.front());
        },
        static_cast<unsigned>(threads));
    for (size_t k = 0; k < n; ++k) {
        // Joined through the outer into_, so classes of a template land in its body. A refused
        // entry adds no class, but its diagnostics are still passed on at its position.
        if (classes[k]) into_->classes.push_back(std::move(*classes[k]));
        std::move(found[k].begin(), found[k].end(), std::back_inserter(out_));
    }
}

void Reader::read_class(Id entry) {
    // The class is built in place at the end of the vector. c and class_name refer into it, so
    // nothing in this method may add another class before the loop ends.
    ClassDecl &c = into_->classes.emplace_back();
    c.key = name(entry);
    const std::string &class_name = c.key.text;
    for (const Id k : tree_->entries(entry)) {
        const std::string_view field = key(k);
        // The four plain fields share one path: slot points at the member to fill and is null for
        // other keys. Their kinds are not checked here.
        std::optional<Field> *slot = field == "id"            ? &c.id
                                     : field == "policy_id"   ? &c.policy_id
                                     : field == "permissions" ? &c.permissions
                                     : field == "no_rule"     ? &c.no_rule
                                                              : nullptr;
        if (slot) {
            *slot = Field{name(k), value(k)};
        } else if (field == "allow") {
            // Skips just this key: the class stays declared and its other keys are still read.
            if (!tree_->array_of_tables(k)) {
                error("wrong-type", key_place(k),
                      "allow of class '" + class_name + "' must be tables ([[class." + class_name +
                          ".allow]])");
                continue;
            }
            c.allows.reserve(c.allows.size() + tree_->size(k));
            for (const Id r : tree_->items(k)) c.allows.push_back(read_allow(class_name, r));
        } else if (field == "never") {
            // For class `file` the header path is class.file.never, and a wrong kind gives: never
            // must be tables ([[class.file.never]]).
            if (!assertion_tables(k, "class." + class_name + ".never")) continue;
            for (const Id r : tree_->items(k))
                c.nevers.push_back(read_assertion(
                    r, "in a never rule of class '" + class_name + "'", kNeverKeys));
        } else {
            unknown_key(k, "in class '" + class_name + "'",
                        {"id", "policy_id", "permissions", "no_rule", "allow", "never"});
        }
    }
}

// A key that is not written leaves its optional empty, and that is not reported here. Values are
// kept whatever their kind.
AllowDecl Reader::read_allow(const std::string &class_name, Id table) {
    AllowDecl allow;
    allow.at = place(table);
    for (const Id k : tree_->entries(table)) {
        const std::string_view field = key(k);
        if (field == "senders")
            allow.senders = value(k);
        else if (field == "permissions")
            allow.permissions = value(k);
        else if (field == "objects")
            allow.objects = value(k);
        else
            unknown_key(k, "in an allow of class '" + class_name + "'",
                        {"senders", "permissions", "objects"});
    }
    return allow;
}

// what is the header path without brackets, used for the message alone. After false the error is
// already reported, and the caller must not go through the items.
bool Reader::assertion_tables(Id entry, const std::string &what) {
    if (tree_->array_of_tables(entry)) return true;
    error("wrong-type", key_place(entry),
          std::string(key(entry)) + " must be tables ([[" + what + "]])");
    return false;
}

AssertionDecl Reader::read_assertion(Id table, const std::string &where,
                                     std::span<const std::string_view> known) {
    AssertionDecl a;
    a.at = place(table);
    for (const Id k : tree_->entries(table)) {
        // The unknown key is dropped after the report, so fields holds nothing but names from
        // known.
        if (std::find(known.begin(), known.end(), key(k)) == known.end()) {
            unknown_key(k, where, known);
            continue;
        }
        a.fields.push_back({name(k), value(k)});
    }
    return a;
}

void Reader::read_templates(Id templates) {
    if (!is_table(templates)) {
        error("wrong-type", place(templates), "template must be a table of templates");
        return;
    }
    for (const Id entry : tree_->entries(templates)) {
        if (!check_name(entry)) continue;
        if (!is_table(entry)) {
            error("wrong-type", key_place(entry),
                  std::string("template '").append(key(entry)).append("' must be a table"));
            continue;
        }
        read_template(entry);
    }
}

void Reader::read_template(Id entry) {
    TemplateDecl t{name(entry), {}, {}, {}};
    t.body.file = file_;
    t.body.parsed = true;
    // From here on read_types, read_groups, read_derive, read_classes and read_uses add to this
    // template's body instead of the file's declarations. t is local, so into_ has to be set back
    // before t goes away, and the loop must not return early.
    into_ = &t.body;
    const std::string where = "in template '" + t.key.text + "'";
    for (const Id k : tree_->entries(entry)) {
        const std::string_view field = key(k);
        if (field == "params") {
            t.params = Field{name(k), value(k)};
        } else if (field == "list_params") {
            t.list_params = Field{name(k), value(k)};
        } else if (field == "types") {
            // A template has no first_type_id: the key is not in the list below and is reported
            // there as unknown. Hence kNone, which leaves first_given false.
            read_types(k, SourceTree::kNone);
        } else if (field == "groups") {
            read_groups(k);
        } else if (field == "derive" || field == "derive_id") {
            read_derive(k, field == "derive_id");
        } else if (field == "class") {
            read_classes(k);
        } else if (field == "use") {
            read_uses(k);
        } else {
            // policy_id, never_reach and a nested template also end up here, since a body cannot
            // hold them.
            unknown_key(k, where,
                        {"params", "list_params", "types", "groups", "derive", "derive_id",
                         "class", "use"});
        }
    }
    // Restored before the template is stored, so the root's remaining entries go to the file
    // again.
    into_ = &decl_;
    decl_.templates.push_back(std::move(t));
}

void Reader::read_uses(Id uses) {
    if (!is_table(uses)) {
        error("wrong-type", place(uses), "use must be a table of template names");
        return;
    }
    for (const Id entry : tree_->entries(uses)) {
        if (!check_name(entry)) continue;
        // Makes one instance from one table of arguments. Instances of the same template share the
        // name and its place but differ in at, which the sort below goes by.
        const auto one = [&](Id args) {
            UseDecl u{name(entry), place(args), {}};
            for (const Id k : tree_->entries(args)) u.args.push_back({name(k), value(k)});
            into_->uses.push_back(std::move(u));
        };
        if (is_table(entry)) {
            one(entry);
        } else if (tree_->array_of_tables(entry)) {
            for (const Id u : tree_->items(entry)) one(u);
        } else {
            error("wrong-type", key_place(entry),
                  std::string("use.").append(key(entry)).append(
                      " must be tables of arguments ([[use.").append(key(entry)).append("]])"));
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
    // A small file, or a single piece, leaves way at `whole` and root empty, and run then parses
    // the text in one go.
    if (large() && pieces > 1) {
        PieceParse parsed = parse_in_pieces(text, sources_.path(file_), pieces);
        way = parsed.way;
        root = std::move(parsed.root);
    }
    // Written even when no tree came back, so the caller learns why the pieces were given up.
    if (way_) *way_ = way;
    in_pieces_ = root.has_value();
    return root;
}

void Reader::read_tree(const SourceTree &tree) {
    tree_ = &tree;
    // Set before any key is read: a file with unknown keys or wrong types still counts as parsed,
    // unlike one stopped by a limit or a syntax error.
    decl_.parsed = true;
    read_root(SourceTree::root());
    tree_ = nullptr;
}

Declarations Reader::run() {
    // A large file is scanned while its limits are checked: the scanner
    // refuses what nests deeper than they allow by itself, and its tree is
    // dropped when they are passed.
    const std::string_view text = sources_.text(file_);
    std::future<std::optional<SourceTree>> scanning;
    // The task holds a view of the text and not a copy, so the sources must stay in place until it
    // ends.
    if (options_.scan && large())
        scanning = std::async(std::launch::async, [text] { return scan_source(text); });
    // On the early return the future's destructor waits for the scan to finish, as futures from
    // std::async do, so the task cannot outlive the text it reads.
    if (auto limit = check_source_limits(sources_, file_)) {
        out_.push_back(std::move(*limit));
        return std::move(decl_);
    }
    // No tree from the scanner is not an error in itself: nothing is reported, and toml++ below
    // decides whether the file is valid.
    std::optional<SourceTree> tree = scanning.valid() ? scanning.get()
                                     : options_.scan  ? scan_source(text)
                                                      : std::nullopt;
    if (tree) {
        if (way_) *way_ = ReadWay::scanned;
    } else {
        std::optional<toml::table> root;
        try {
            root = parse_pieces();
            // Pieces that could not be used end here as well, so a syntax error is reported with
            // the position it has in the whole file.
            if (!root) root = toml::parse(sources_.text(file_), sources_.path(file_));
        } catch (const toml::parse_error &e) {
            const toml::source_position p = e.source().begin;
            // The place is built with a byte column, and rest_of_line starts from that same place
            // to find the word for the hint.
            const SourcePlace at{file_, p.line, sources_.byte_column(file_, p.line, p.column)};
            error("syntax", at, syntax_message(e.description(), sources_.rest_of_line(at)));
            return std::move(decl_);
        }
        // root ends with this block while the tree is read after it, so the tree must not refer
        // into root.
        tree = tree_of_toml(*root, sources_, file_);
    }
    // Copies everything it keeps into decl_, which is why the tree can be freed right after,
    // before the memory is handed back.
    read_tree(*tree);
    tree.reset();
    // The pieces' trees were built on other threads, in the allocator's
    // arenas of those threads: freed, their memory stays there, where the
    // rest of the compile on this thread cannot reuse it, and the peak would
    // be the tree and the model together. It is handed back to the system
    // while the compile goes on (walking the arenas of a tree of a gigabyte
    // takes most of a second); compile_sources waits for it.
    if (in_pieces_) give_back_freed_memory_meanwhile();
    // decl_ is a member, so without std::move the return would try to copy it. The reader is spent
    // afterwards, and run can be called just once.
    return std::move(decl_);
}

}  // namespace

Declarations read_source(const SourceSet &sources, uint32_t file,
                         std::vector<Diagnostic> &diagnostics, const ReadOptions &options,
                         ReadWay *way) {
    return Reader(sources, file, diagnostics, options, way).run();
}

}  // namespace tavril::policy
