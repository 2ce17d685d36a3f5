// source_tree.h: a source file's TOML document as the reader walks it.
//
// Two parsers make it. toml++ reads any TOML and gives its messages; its
// tree is turned into this one (source_read.cpp). The reader's own scanner
// (source_scan.h) reads the plain TOML that policies are written in straight
// into this tree, without toml++'s, which holds about thirteen bytes per
// byte of source. For a file that both read, the trees are the same: the
// same values with the places where they begin, the same keys with theirs,
// and a table's entries in the order toml++ gives them (by key).
//
// Nodes live in one vector and name each other by index: a container holds
// its first and last child, each child the next one. Strings are views into
// the source (the scanner's, which takes no escapes) or into the tree's own
// pool (toml++'s decoded text).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavril::policy {

class SourceTree {
public:
    using Id = uint32_t;
    static constexpr Id kNone = std::numeric_limits<Id>::max();
    enum class Kind : uint8_t { string, integer, array, table, other };

    // Flags the scanner keeps on a container while it builds the tree, for
    // TOML's rules on defining a table once; the reader does not look at them.
    enum Flag : uint8_t {
        kHeader = 1,      // a table defined by its [header], or an array made by [[headers]]
        kImplicit = 2,    // a table made on the way to a header's last key
        kInline = 4,      // an inline table or a static array: closed once written
        kDotted = 8,      // a table made by a dotted key (a.b = 1)
    };

    // source: the text that views of strings and keys point into.
    explicit SourceTree(std::string_view source = {});

    // --- building ---
    static constexpr Id root() { return 0; }
    // Appends a value to an array.
    Id add_item(Id array, Kind kind, uint32_t line, uint32_t column);
    // Adds a value to a table under key (a view into the source, or copied
    // into the pool when pooled); the caller has checked the key is new.
    Id add_entry(Id table, std::string_view key, bool pooled, uint32_t key_line,
                 uint32_t key_column, Kind kind, uint32_t line, uint32_t column);
    // A string's text: a view into the source, or copied into the pool.
    void set_text(Id node, std::string_view text, bool pooled);
    void set_integer(Id node, int64_t value);
    void move_to(Id node, uint32_t line, uint32_t column);
    void set_flags(Id node, uint8_t flags) { nodes_[node].flags = flags; }
    uint8_t flags(Id node) const { return nodes_[node].flags; }
    // A table's entry for key, or kNone. Large tables are found by hash.
    Id find(Id table, std::string_view key) const;
    // The last element of an array, or kNone.
    Id last(Id array) const { return nodes_[array].count ? last_of(nodes_[array]) : kNone; }

    // --- reading ---
    Kind kind(Id node) const { return nodes_[node].kind; }
    uint32_t line(Id node) const { return nodes_[node].line; }
    uint32_t column(Id node) const { return nodes_[node].column; }
    std::string_view text(Id node) const;
    int64_t integer(Id node) const { return static_cast<int64_t>(nodes_[node].payload); }
    // Elements of an array or entries of a table.
    uint32_t size(Id node) const { return nodes_[node].count; }
    // An array's elements in order.
    std::vector<Id> items(Id array) const;
    // A table's entries in key order (bytes compared as unsigned), as
    // toml++ iterates them.
    std::vector<Id> entries(Id table) const;
    // A non-empty array whose elements are all tables.
    bool array_of_tables(Id array) const;
    // An entry's key and its place.
    std::string_view key(Id entry) const;
    uint32_t key_line(Id entry) const { return keys_[nodes_[entry].key].line; }
    uint32_t key_column(Id entry) const { return keys_[nodes_[entry].key].column; }

    size_t node_count() const { return nodes_.size(); }

private:
    // A view: into the source, or into the pool.
    struct Text {
        uint64_t offset = 0;
        uint32_t length = 0;
        bool pooled = false;
    };
    // 32 bytes: a policy of 90 MB has some ten million values.
    struct Node {
        Kind kind = Kind::other;
        uint8_t flags = 0;
        bool pooled = false;  // a string's text is in the pool
        uint32_t line = 0, column = 0;
        uint32_t count = 0;    // a container's children, a string's length
        Id next = kNone;       // the parent's next child
        uint32_t key = kNone;  // in keys_, for a table's entry
        // A container's first and last child (low and high half), a
        // string's offset, or an integer.
        uint64_t payload = 0;
    };
    struct Key {
        Text text;
        uint32_t line = 0, column = 0;
    };
    // Elements in blocks of a fixed size: growing never moves them, so a
    // tree of ten million nodes is written once (a vector would copy it
    // about once more, and touch twice its pages, while doubling).
    template <class T>
    class Blocks {
    public:
        size_t size() const { return size_; }
        T &operator[](size_t k) { return blocks_[k >> kShift][k & kMask]; }
        const T &operator[](size_t k) const { return blocks_[k >> kShift][k & kMask]; }
        void push_back(const T &t) {
            if ((size_ & kMask) == 0) blocks_.push_back(std::make_unique<T[]>(kMask + 1));
            blocks_.back()[size_ & kMask] = t;
            ++size_;
        }

    private:
        static constexpr size_t kShift = 15, kMask = (size_t{1} << kShift) - 1;
        std::vector<std::unique_ptr<T[]>> blocks_;
        size_t size_ = 0;
    };
    // Tables from this many entries on are indexed by key.
    static constexpr uint32_t kIndexFrom = 16;

    static Id first_of(const Node &n) { return static_cast<Id>(n.payload); }
    static Id last_of(const Node &n) { return static_cast<Id>(n.payload >> 32); }
    Id append(Id parent, Kind kind, uint32_t line, uint32_t column);
    Text keep(std::string_view text, bool pooled);
    std::string_view view(const Text &t) const;
    static uint64_t slot(Id table, std::string_view key);
    void index(Id table, Id entry);

    std::string_view source_;
    std::string pool_;
    Blocks<Node> nodes_;
    Blocks<Key> keys_;
    // Slot of (table, key) to (table, entry), for tables of kIndexFrom
    // entries or more.
    std::unordered_multimap<uint64_t, std::pair<Id, Id>> index_;
};

}  // namespace tavril::policy
