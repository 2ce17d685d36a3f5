// index.h: where each name of the workspace's sources is declared and used,
// for hover, definition, references, rename, symbols and completion.
//
// The index reads the text itself, token by token, so that it works on
// half-typed sources the compiler rejects: a table header or a `key =` gives
// the place, and a string in a value is a name of the kind that place holds
// (docs/policy-language.md, "Reference"). It never fails and never recurses;
// its time is linear in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

namespace tavril::lsp {

enum class Kind { type, group, class_, permission, derived, template_ };

// What a string in a value names, by the key it is the value of.
enum class Role {
    none,
    type_decl,      // types = [...]
    group_decl,     // a key of [groups]
    member,         // a type or group, or a range of them (senders, objects)
    group_member,   // the same in a [groups] value
    group_ref,      // a key of a template's [groups]: the group it adds to
    target,         // the value of a derived name: a type
    derived_decl,   // a key of [derive.X] or [derive_id.N]
    class_decl,     // [class.NAME]
    class_ref,      // [[class.NAME.allow]] and [class.NAME] again
    permission_decl,
    permission_ref,
    derived_ref,    // through = [...] of a [[never_reach]]
    template_decl,  // [template.NAME]
    template_ref,   // [[template.NAME.class...]] and the like
    use_ref,        // [[use.NAME]], [[template.X.use.NAME]]: an instance
    param_decl,     // params and list_params of a template (no occurrence)
};

struct Occurrence {
    uint32_t file = 0;
    size_t begin = 0, end = 0;  // byte offsets of the name in the file's text
    Kind kind = Kind::type;
    std::string name;
    std::string scope;  // the class of a permission; the source of a derived name
    bool declaration = false;
    char quote = '"';  // the string's quote: '"', '\'', or 0 for a bare key
};

// Where the cursor is, for completion.
struct Context {
    std::vector<std::string> table;  // the table path in force
    bool in_header = false;          // inside [ ... ]
    bool in_value = false;           // after `key =`
    Role role = Role::none;          // of the value's strings
    std::string scope;               // the class, for permissions
};

struct Symbol {
    Kind kind;
    std::string name;
    std::string scope;
    bool operator<(const Symbol &o) const {
        return std::tie(kind, scope, name) < std::tie(o.kind, o.scope, o.name);
    }
};

class Index {
public:
    // Builds the index of the given texts (file ids are their positions).
    explicit Index(const std::vector<std::string_view> &texts);
    Index() = default;

    // The occurrence covering a byte offset of a file (its end counts: the
    // cursor just after a name is on it), or nullptr.
    const Occurrence *at(uint32_t file, size_t offset) const;
    // Every occurrence of a symbol, declarations first, in file order.
    std::vector<const Occurrence *> occurrences(const Symbol &s) const;
    std::vector<const Occurrence *> declarations(const Symbol &s) const;
    const std::vector<Occurrence> &in_file(uint32_t file) const;
    // The names of a kind (permissions of one class).
    std::vector<std::string> names(Kind kind, std::string_view scope = {}) const;
    bool taken(Kind kind, std::string_view name, std::string_view scope) const;
    // The members written for a group, and the groups that list a name.
    std::vector<std::string> members(std::string_view group) const;
    std::vector<std::string> groups_of(std::string_view name) const;
    // A template's parameters (params, then list_params, as written) and
    // how many instances of it the workspace writes.
    std::vector<std::string> params(std::string_view tmpl) const;
    size_t instances(std::string_view tmpl) const;

private:
    std::vector<std::vector<Occurrence>> files_;
    std::map<std::string, std::vector<std::string>, std::less<>> members_, params_;
    std::map<std::string, size_t, std::less<>> instances_;
};

static inline Symbol symbol_of(const Occurrence &o) {
    return {o.kind, o.name, o.kind == Kind::permission ? o.scope : std::string()};
}

// The table path that a template's body path reads as: [template.X.class.C]
// is [class.C] in template X. Paths outside templates are themselves.
size_t body_start(const std::vector<std::string> &path);

// The completion context at a byte offset of a text.
Context context_at(std::string_view text, size_t offset);

}  // namespace tavril::lsp
