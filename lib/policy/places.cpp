// places.cpp: the side table of source places.
#include "places.h"

#include <algorithm>
#include <tuple>

namespace tavril::policy {

// The ranges ascend by low, so the last one that starts at or below id is the only one that can
// hold it, and upper_bound points just past it. With 3..5 and 9..12, id 7 stops at 9..12, and the
// range before it ends at 5, so the answer is false. An id below the first low, or an empty list,
// gives begin().
bool contains(const std::vector<IdRange> &ranges, uint32_t id) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), id,
                                     [](uint32_t v, const IdRange &r) { return v < r.low; });
    return it != ranges.begin() && std::prev(it)->high >= id;
}

bool AllowPlace::names_permission(std::string_view perm) const {
    return std::any_of(permissions.begin(), permissions.end(),
                       [&](const AllowPermission &p) { return p.name == perm; });
}

// Items are tried as written, so where a type and a group both hold the sender, the one written
// first is returned.
const AllowItem *AllowPlace::sender_item(uint32_t sender) const {
    for (const AllowItem &item : senders)
        if (contains(item.ids, sender)) return &item;
    return nullptr;
}

std::string_view Places::path(const SourcePlace &at) const {
    if (at.file >= files.size()) return "<no source>";
    return files[at.file];
}

std::vector<size_t> Places::allows_of(std::string_view class_name) const {
    std::vector<size_t> found;
    for (size_t k = 0; k < allows.size(); ++k)
        if (allows[k].class_name == class_name) found.push_back(k);
    return found;
}

std::vector<size_t> Places::granting(std::string_view class_name, std::string_view perm,
                                     uint32_t sender, uint32_t object) const {
    std::vector<size_t> found;
    for (size_t k = 0; k < allows.size(); ++k)
        if (allows[k].class_name == class_name && allows[k].grants(perm, sender, object))
            found.push_back(k);
    return found;
}

// Compares file ids as numbers, not paths, so this agrees with path order once sort_files has
// renumbered the files.
bool source_before(const SourcePlace &a, const SourcePlace &b) {
    return std::tie(a.file, a.line, a.column) < std::tie(b.file, b.line, b.column);
}

namespace {

// Each file's rank by path, at its id; the last entry, for any other id, is
// the rank of the path such places show ("<no source>"). Equal paths rank
// alike, as comparing the paths would have them.
std::vector<uint32_t> path_ranks(const Places &places) {
    // The id one past the last file stands for a place without a file, which path() answers with
    // "<no source>". It is ranked among the real paths.
    const uint32_t none = static_cast<uint32_t>(places.files.size());
    std::vector<uint32_t> by_path(size_t{none} + 1);
    for (uint32_t f = 0; f <= none; ++f) by_path[f] = f;
    const auto path = [&](uint32_t f) { return places.path(SourcePlace{f, 0, 0}); };
    std::stable_sort(by_path.begin(), by_path.end(),
                     [&](uint32_t a, uint32_t b) { return path(a) < path(b); });
    std::vector<uint32_t> rank(by_path.size());
    // A path equal to the one before takes over its rank, which is already set because k ascends.
    // Four paths with the middle two equal rank 0, 1, 1, 3; the gap does no harm, since ranks are
    // only compared.
    for (size_t k = 0; k < by_path.size(); ++k)
        rank[by_path[k]] = k > 0 && path(by_path[k]) == path(by_path[k - 1])
                               ? rank[by_path[k - 1]]
                               : static_cast<uint32_t>(k);
    return rank;
}

}  // namespace

// Sorted by a key of numbers, each file ranked by its path once: a large
// compile has hundreds of thousands of allows.
std::vector<size_t> allows_in_source_order(const Places &places) {
    const std::vector<uint32_t> rank = path_ranks(places);
    const uint32_t none = static_cast<uint32_t>(places.files.size());
    // The index comes last in the comparison, so no two keys are equal and an unstable sort still
    // leaves allows at the same place in their stored order.
    struct Key {
        uint32_t file, line, column;
        size_t index;
        bool operator<(const Key &o) const {
            return std::tie(file, line, column, index) < std::tie(o.file, o.line, o.column, o.index);
        }
    };
    std::vector<Key> keys;
    keys.reserve(places.allows.size());
    for (size_t i = 0; i < places.allows.size(); ++i) {
        const SourcePlace &at = places.allows[i].at;
        // Any file id beyond the table is brought down to none, the last entry of rank, so the
        // lookup stays in bounds.
        keys.push_back({rank[std::min(at.file, none)], at.line, at.column, i});
    }
    // Allows already in order cost one linear pass instead of a sort.
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    std::vector<size_t> order;
    order.reserve(keys.size());
    for (const Key &k : keys) order.push_back(k.index);
    return order;
}

// Each place moved once.
void sort_allows(Places &places) {
    const std::vector<size_t> order = allows_in_source_order(places);
    bool sorted = true;
    for (size_t k = 0; k < order.size() && sorted; ++k) sorted = order[k] == k;
    if (sorted) return;
    std::vector<AllowPlace> allows;
    allows.reserve(order.size());
    // order holds each index once, so no allow is moved from twice. The texts in storage stay
    // where they are, and the views in the moved allows stay valid.
    for (const size_t k : order) allows.push_back(std::move(places.allows[k]));
    places.allows = std::move(allows);
}

void sort_files(Places &places) {
    std::vector<uint32_t> order(places.files.size());
    for (uint32_t f = 0; f < order.size(); ++f) order[f] = f;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return places.files[a] < places.files[b]; });
    std::vector<uint32_t> rank(order.size());
    std::vector<std::string> files;
    for (uint32_t k = 0; k < order.size(); ++k) {
        // rank inverts order, from old id to new. Files c, a, b give order 1, 2, 0 and so rank 2,
        // 0, 1: c, once file 0, becomes file 2.
        rank[order[k]] = k;
        files.push_back(std::move(places.files[order[k]]));
    }
    places.files = std::move(files);
    const auto renumber = [&](SourcePlace &at) {
        // An id with no file is left alone. The number of files does not change, so it still lies
        // outside the table.
        if (at.file < rank.size()) at.file = rank[at.file];
    };
    for (AllowPlace &a : places.allows) {
        renumber(a.at);
        for (SourcePlace &at : a.instances) renumber(at);
        for (AllowPermission &p : a.permissions) renumber(p.at);
        for (AllowItem &i : a.senders) renumber(i.at);
        for (AllowItem &i : a.objects) renumber(i.at);
    }
    for (auto &[id, at] : places.types) renumber(at);
    for (auto &[name, at] : places.groups) renumber(at);
    for (auto &[name, at] : places.classes) renumber(at);
    for (auto &[key, at] : places.permissions) renumber(at);
    for (auto &[key, at] : places.derived) renumber(at);
    // Comes after the renumbering, because the sort looks up each allow's file id in the new
    // files.
    sort_allows(places);
}

}  // namespace tavril::policy
