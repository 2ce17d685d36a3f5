// source_pieces.cpp: a large source's pieces parsed at once and their trees
// merged into the whole file's (source_pieces.h).
#include "source_pieces.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "parallel.h"
#include "source_outline.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tavril::policy {

namespace {

// A piece: from a header line (or the file's start) to the next piece's.
struct Piece {
    size_t begin = 0, end = 0;
    uint32_t line = 1;  // of begin
};

// Cuts at the first header at or after each k/n of the text, so that the
// pieces are about equal in bytes; fewer when headers are few.
std::vector<Piece> cut(const Outline &outline, size_t size, unsigned pieces) {
    std::vector<Piece> out{{0, size, 1}};
    const std::vector<OutlineHeader> &headers = outline.headers;
    for (unsigned k = 1; k < pieces; ++k) {
        const size_t target = size / pieces * k + size % pieces * k / pieces;
        const auto h = std::lower_bound(
            headers.begin(), headers.end(), target,
            [](const OutlineHeader &header, size_t offset) { return header.offset < offset; });
        if (h == headers.end()) break;
        if (h->offset <= out.back().begin) continue;
        out.back().end = h->offset;
        out.push_back({h->offset, size, h->line});
    }
    return out;
}

// The piece that holds offset.
size_t piece_of(const std::vector<Piece> &pieces, size_t offset) {
    const auto p = std::upper_bound(pieces.begin(), pieces.end(), offset,
                                    [](size_t o, const Piece &piece) { return o < piece.begin; });
    return static_cast<size_t>(p - pieces.begin()) - 1;
}

// What the merge must know of the text beside the trees: which piece holds
// each [table] header, and every table a dotted key walks through.
struct Knowledge {
    std::unordered_map<std::string, size_t> defined_in;
    std::unordered_set<std::string> dotted;
};

// False when a [table] header path is written in two pieces: one parse of
// the whole file refuses the second (or, through an array of tables, takes
// it in another table than the piece's parse would); either way, whole.
bool learn(const Outline &outline, const std::vector<Piece> &pieces, Knowledge &out) {
    for (const OutlineHeader &h : outline.headers) {
        if (h.array) continue;
        const size_t piece = piece_of(pieces, h.offset);
        const auto [it, added] = out.defined_in.emplace(h.path, piece);
        if (!added && it->second != piece) return false;
    }
    for (const OutlineDotted &d : outline.dotted) out.dotted.insert(d.tables.begin(), d.tables.end());
    return true;
}

// toml++ moves an implicitly made table's place to its [header] when the
// header comes: a table made in one piece and defined in a later one takes
// the later one's place. Only a table's move sets a node's place, so the
// merged keys move once more, under the later table.
void take_place(toml::table &merged, toml::table &defined) {
    toml::table contents = std::move(merged);
    merged = std::move(defined);
    merged.clear();
    for (auto &&[key, node] : contents) merged.insert(key, std::move(node));
}

// An array that [[headers]] made: tables only, none inline (a static array's
// tables are inline), and never empty.
bool made_by_headers(const toml::array &a) {
    return !a.empty() && std::all_of(a.begin(), a.end(), [](const toml::node &n) {
               const toml::table *t = n.as_table();
               return t && !t->is_inline();
           });
}

class Merger {
public:
    explicit Merger(const Knowledge &knowledge) : knowledge_(knowledge) {}

    // Moves later's keys into earlier (the merged tree of the pieces before
    // piece); false when one parse of the whole might give another tree.
    bool merge(toml::table &earlier, toml::table &later, size_t piece) {
        piece_ = piece;
        path_.clear();
        return merge_tables(earlier, later);
    }

private:
    bool merge_tables(toml::table &earlier, toml::table &later);
    bool merge_nodes(toml::node &earlier, toml::node &later);

    const Knowledge &knowledge_;
    size_t piece_ = 0;
    std::string path_;
};

bool Merger::merge_tables(toml::table &earlier, toml::table &later) {
    for (auto &&[key, node] : later) {
        const auto it = earlier.find(key.str());
        if (it == earlier.end()) {
            earlier.insert(key, std::move(node));
            continue;
        }
        const size_t length = path_.size();
        (path_ += key.str()) += kPathSeparator;
        const bool merged = merge_nodes(it->second, node);
        path_.resize(length);
        if (!merged) return false;
    }
    return true;
}

bool Merger::merge_nodes(toml::node &earlier, toml::node &later) {
    toml::table *a = earlier.as_table();
    toml::table *b = later.as_table();
    if (a && b) {
        if (a->is_inline() || b->is_inline() || knowledge_.dotted.count(path_)) return false;
        if (!merge_tables(*a, *b)) return false;
        const auto defined = knowledge_.defined_in.find(path_);
        if (defined != knowledge_.defined_in.end() && defined->second == piece_) take_place(*a, *b);
        return true;
    }
    toml::array *x = earlier.as_array();
    toml::array *y = later.as_array();
    if (!x || !y || !made_by_headers(*x) || !made_by_headers(*y)) return false;
    for (toml::node &n : *y) x->push_back(std::move(*n.as_table()));
    return true;
}

// While the pieces are parsed, each thread's allocator arena grows by large
// steps. glibc grows a thread's arena by its top pad (128 KiB) at a time,
// each step an mprotect under the process's memory map lock, which the
// other threads' page faults wait for: with 15 threads building 1.3 GB of
// trees, that lock took most of the parse (perf: osq_lock under
// do_mprotect_pkey, 38%). Setting the pad turns off glibc's sliding mmap
// and trim thresholds for the rest of the process; they are set where the
// sliding ones end up (32 and 64 MiB), as a compile's large vectors had them.
class GrowingArenas {
public:
    GrowingArenas() {
#ifdef __GLIBC__
        mallopt(M_TOP_PAD, 64 << 20);
#endif
    }
    ~GrowingArenas() {
#ifdef __GLIBC__
        mallopt(M_TOP_PAD, 128 << 10);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    }
    GrowingArenas(const GrowingArenas &) = delete;
    GrowingArenas &operator=(const GrowingArenas &) = delete;
};

// A piece parsed alone, its lines numbered as the file's.
toml::table parse_piece(std::string_view text, const Piece &piece, const std::string &path) {
    const std::string_view part = text.substr(piece.begin, piece.end - piece.begin);
    if (piece.line == 1) return toml::parse(part, path);
    std::string buffer(piece.line - 1, '\n');
    buffer += part;
    return toml::parse(buffer, path);
}

}  // namespace

PieceParse parse_in_pieces(std::string_view text, const std::string &path, unsigned pieces) {
    PieceParse out;
    const Outline outline = outline_source(text);
    if (!outline.exact) {
        out.way = ReadWay::outline_inexact;
        return out;
    }
    const std::vector<Piece> cuts = cut(outline, text.size(), std::max(pieces, 1u));
    if (cuts.size() < 2) return out;
    Knowledge knowledge;
    if (!learn(outline, cuts, knowledge)) {
        out.way = ReadWay::table_twice;
        return out;
    }

    const size_t n = cuts.size();
    std::vector<std::optional<toml::table>> trees(n);
    std::vector<char> not_toml(n, 0);
    {
        const GrowingArenas growing;
        for_each_at_once(n, [&](size_t k) {
            try {
                trees[k] = parse_piece(text, cuts[k], path);
            } catch (const toml::parse_error &) {
                not_toml[k] = 1;
            }
        });
    }
    if (std::find(not_toml.begin(), not_toml.end(), 1) != not_toml.end()) {
        out.way = ReadWay::piece_error;
        return out;
    }

    Merger merger(knowledge);
    for (size_t k = 1; k < n; ++k) {
        if (!merger.merge(*trees[0], *trees[k], k)) {
            out.way = ReadWay::merge_refused;
            return out;
        }
        trees[k].reset();
    }
    out.root = std::move(trees[0]);
    out.way = ReadWay::pieces;
    return out;
}

}  // namespace tavril::policy
