// source_tree.cpp: the reader's tree of a TOML document.
#include "source_tree.h"

#include <algorithm>
#include <functional>

namespace tavril::policy {

// Stores a document as one run of nodes that refer to each other by id, the children of a
// container forming a linked list. A container packs its first and last child into one 64-bit
// payload, which is why an id must be four bytes. Strings reuse the payload and count for their
// text's offset and length, so a node's kind decides how both are read. Tables that grow to
// kIndexFrom entries are also entered in a hash index, which find then uses instead of walking the
// list.
static_assert(sizeof(SourceTree::Id) == 4);

SourceTree::SourceTree(std::string_view source) : source_(source) {
    Node root;
    root.kind = Kind::table;
    root.line = 1;
    root.column = 1;
    nodes_.push_back(root);
}

// Text that is not pooled must be a view into source_ itself, as only its distance from the start
// is kept. Pooled text is kept as an offset too, so it stays valid when pool_ grows and moves; a
// view handed out earlier may not.
SourceTree::Text SourceTree::keep(std::string_view text, bool pooled) {
    if (!pooled) return {static_cast<uint64_t>(text.data() - source_.data()),
                         static_cast<uint32_t>(text.size()), false};
    const uint64_t offset = pool_.size();
    pool_.append(text);
    return {offset, static_cast<uint32_t>(text.size()), true};
}

std::string_view SourceTree::view(const Text &t) const {
    const std::string_view from = t.pooled ? std::string_view(pool_) : source_;
    return from.substr(t.offset, t.length);
}

SourceTree::Id SourceTree::add_detached(Kind kind, uint32_t line, uint32_t column) {
    const Id id = static_cast<Id>(nodes_.size());
    Node n;
    n.kind = kind;
    n.line = line;
    n.column = column;
    nodes_.push_back(n);
    return id;
}

// Appends in constant time. With 5 as the only child, both payload halves hold 5; adding 9 sets
// node 5's next to 9 and the high half to 9, while the low half stays 5.
void SourceTree::link(Id parent, Id node) {
    Node &p = nodes_[parent];
    if (p.count == 0)
        p.payload = uint64_t{node} | (uint64_t{node} << 32);
    else {
        nodes_[last_of(p)].next = node;
        p.payload = (p.payload & 0xFFFFFFFFu) | (uint64_t{node} << 32);
    }
    ++p.count;
}

void SourceTree::link_entry(Id table, Id node) {
    link(table, node);
    const uint32_t count = nodes_[table].count;
    // On reaching the threshold, all entries so far are indexed at once; later ones go in singly.
    // find switches at the same count, so the two must agree.
    if (count == kIndexFrom) {
        for (Id c = first_of(nodes_[table]); c != kNone; c = nodes_[c].next) index(table, c);
    } else if (count > kIndexFrom) {
        index(table, node);
    }
}

SourceTree::Id SourceTree::add_item(Id array, Kind kind, uint32_t line, uint32_t column) {
    const Id id = add_detached(kind, line, column);
    link(array, id);
    return id;
}

void SourceTree::attach_item(Id array, Id node) { link(array, node); }

void SourceTree::attach_entry(Id table, std::string_view key, bool pooled, uint32_t key_line,
                              uint32_t key_column, Id node) {
    // The key is set before linking, because link_entry may index the node and reads its key to do
    // so. A key already in the table is not noticed here: callers look first.
    nodes_[node].key = static_cast<uint32_t>(keys_.size());
    keys_.push_back({keep(key, pooled), key_line, key_column});
    link_entry(table, node);
}

SourceTree::Id SourceTree::add_entry(Id table, std::string_view key, bool pooled,
                                     uint32_t key_line, uint32_t key_column, Kind kind,
                                     uint32_t line, uint32_t column) {
    const Id id = add_detached(kind, line, column);
    attach_entry(table, key, pooled, key_line, key_column, id);
    return id;
}

void SourceTree::move_entries(Id from, Id to) {
    Node &f = nodes_[from];
    Id c = f.count ? first_of(f) : kNone;
    f.count = 0;
    f.payload = 0;
    while (c != kNone) {
        const Id next = nodes_[c].next;
        // The list must end at the node being linked, or the indexing walk in link_entry would run
        // on into entries not yet moved.
        nodes_[c].next = kNone;
        link_entry(to, c);
        c = next;
    }
}

// Returns what callers must add to ids they hold from the other tree. Text offsets are not
// shifted, so both trees must be made over the same source and the other must hold no pooled text.
SourceTree::Id SourceTree::absorb(SourceTree &&other, uint32_t lines_before) {
    // Ids are kept within blocks: the other tree's blocks follow this
    // tree's last, whole, so each id moves by a multiple of a block.
    const Id base = static_cast<Id>(nodes_.pad_to_block());
    const uint32_t key_base = static_cast<uint32_t>(keys_.pad_to_block());
    const auto moved = [base](Id id) { return id == kNone ? kNone : id + base; };
    for (size_t k = 0; k < other.nodes_.size(); ++k) {
        Node &n = other.nodes_[k];
        n.line += lines_before;
        n.next = moved(n.next);
        if (n.key != kNone) n.key += key_base;
        // Only a container with children holds ids here; a string's offset or an integer's value
        // must stay as it is.
        if (n.count > 0 && (n.kind == Kind::array || n.kind == Kind::table))
            n.payload = uint64_t{first_of(n) + base} | (uint64_t{last_of(n) + base} << 32);
    }
    for (size_t k = 0; k < other.keys_.size(); ++k) other.keys_[k].line += lines_before;
    nodes_.take(std::move(other.nodes_));
    keys_.take(std::move(other.keys_));
    // Slots depend on the table's id, so they are computed afresh, and only after the nodes and
    // keys are taken, since key() reads them from this tree.
    for (const auto &[slot_key, entry] : other.index_)
        index_.emplace(slot(entry.first + base, key(entry.second + base)),
                       std::pair(entry.first + base, entry.second + base));
    return base;
}

uint64_t SourceTree::slot(Id table, std::string_view key) {
    return std::hash<std::string_view>{}(key) * 0x9E3779B97F4A7C15u ^ table;
}

void SourceTree::index(Id table, Id entry) {
    index_.emplace(slot(table, key(entry)), std::pair(table, entry));
}

SourceTree::Id SourceTree::find(Id table, std::string_view key_text) const {
    const Node &t = nodes_[table];
    if (t.count < kIndexFrom) {
        for (Id c = t.count ? first_of(t) : kNone; c != kNone; c = nodes_[c].next)
            if (key(c) == key_text) return c;
        return kNone;
    }
    const auto [begin, end] = index_.equal_range(slot(table, key_text));
    // Different keys can share a slot, so both the table and the key's text are compared.
    for (auto it = begin; it != end; ++it)
        if (it->second.first == table && key(it->second.second) == key_text)
            return it->second.second;
    return kNone;
}

void SourceTree::set_text(Id node, std::string_view text, bool pooled) {
    const Text t = keep(text, pooled);
    Node &n = nodes_[node];
    n.payload = t.offset;
    n.count = t.length;
    n.pooled = t.pooled;
}

void SourceTree::set_integer(Id node, int64_t value) {
    nodes_[node].payload = static_cast<uint64_t>(value);
}

void SourceTree::move_to(Id node, uint32_t line, uint32_t column) {
    nodes_[node].line = line;
    nodes_[node].column = column;
}

std::string_view SourceTree::text(Id node) const {
    const Node &n = nodes_[node];
    if (n.kind != Kind::string) return {};
    return view({n.payload, n.count, n.pooled});
}

std::string_view SourceTree::key(Id entry) const {
    const uint32_t k = nodes_[entry].key;
    return k == kNone ? std::string_view() : view(keys_[k].text);
}

std::vector<SourceTree::Id> SourceTree::items(Id array) const {
    std::vector<Id> out;
    const Node &a = nodes_[array];
    // A string's count is its length, so the kind is checked before count is taken as a number of
    // children.
    if (a.kind != Kind::array && a.kind != Kind::table) return out;
    out.reserve(a.count);
    for (Id c = a.count ? first_of(a) : kNone; c != kNone; c = nodes_[c].next) out.push_back(c);
    return out;
}

std::vector<SourceTree::Id> SourceTree::entries(Id table) const {
    std::vector<Id> out = items(table);
    const auto by_key = [this](Id a, Id b) { return key(a) < key(b); };
    // Scanned tables are in file order, so they may need sorting; the check spares those already
    // in order.
    if (!std::is_sorted(out.begin(), out.end(), by_key))
        std::sort(out.begin(), out.end(), by_key);
    return out;
}

bool SourceTree::array_of_tables(Id array) const {
    const Node &a = nodes_[array];
    // An empty array is not an array of tables. It also has no first child to read: a zero payload
    // would pass for id 0, the root, which is a table.
    if (a.kind != Kind::array || a.count == 0) return false;
    for (Id c = first_of(a); c != kNone; c = nodes_[c].next)
        if (nodes_[c].kind != Kind::table) return false;
    return true;
}

}  // namespace tavril::policy
