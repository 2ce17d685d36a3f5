// source_toml.cpp: toml++'s tree to the reader's tree.
#include "source_toml.h"

namespace tavril::policy {
namespace {

using Kind = SourceTree::Kind;

// Rebuilds the tree toml++ has parsed as the reader's tree, top down. Each child is first added
// under its parent with its kind and place, then fill gives it its text or integer, or goes back
// into children for a container, so the recursion is as deep as the file's nesting. One Converter
// serves one file, since its column cursor is carried from place to place.
Kind kind_of(const toml::node &n) {
    if (n.is_string()) return Kind::string;
    if (n.is_integer()) return Kind::integer;
    if (n.is_array()) return Kind::array;
    if (n.is_table()) return Kind::table;
    return Kind::other;
}

class Converter {
public:
    Converter(SourceTree &tree, const SourceSet &sources, uint32_t file)
        : tree_(tree), sources_(sources), file_(file) {}

    // The values of container (its elements or entries) under parent.
    // Depth is bounded before parsing (source_limits.h).
    void children(const toml::node &container, SourceTree::Id parent) {
        if (const toml::array *a = container.as_array()) {
            for (const toml::node &item : *a) {
                const auto [line, column] = place(item.source().begin);
                fill(item, tree_.add_item(parent, kind_of(item), line, column));
            }
        } else if (const toml::table *t = container.as_table()) {
            // toml++ keeps a table sorted by key, so entries are linked in key order, not file
            // order, and entries() later finds them sorted already.
            for (auto &&[key, item] : *t) {
                const auto [key_line, key_column] = place(key.source().begin);
                const auto [line, column] = place(item.source().begin);
                // The key is pooled, as it lives in toml++'s node and not in the source text.
                fill(item, tree_.add_entry(parent, key.str(), true, key_line, key_column,
                                           kind_of(item), line, column));
            }
        }
    }

private:
    // toml++ counts columns in characters, the reader's tree in bytes: the two differ after any
    // non-ASCII character on the line.
    std::pair<uint32_t, uint32_t> place(const toml::source_position &p) {
        return {p.line, sources_.byte_column(file_, p.line, p.column, cursor_)};
    }
    // A node of kind other falls through to children, which adds nothing: it keeps its kind and
    // place but no value.
    void fill(const toml::node &n, SourceTree::Id id) {
        if (const auto *s = n.as_string())
            tree_.set_text(id, s->get(), true);
        else if (const auto *i = n.as_integer())
            tree_.set_integer(id, i->get());
        else
            children(n, id);
    }

    SourceTree &tree_;
    const SourceSet &sources_;
    uint32_t file_;
    SourceSet::ColumnCursor cursor_;
};

}  // namespace

SourceTree tree_of_toml(const toml::table &root, const SourceSet &sources, uint32_t file) {
    SourceTree tree(sources.text(file));
    Converter(tree, sources, file).children(root, SourceTree::root());
    return tree;
}

}  // namespace tavril::policy
