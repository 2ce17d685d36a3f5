// places.cpp: the side table of source places.
#include "places.h"

#include <algorithm>
#include <tuple>

namespace tavril::policy {

bool contains(const std::vector<IdRange> &ranges, uint32_t id) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), id,
                                     [](uint32_t v, const IdRange &r) { return v < r.low; });
    return it != ranges.begin() && std::prev(it)->high >= id;
}

bool AllowPlace::names_permission(std::string_view perm) const {
    return std::any_of(permissions.begin(), permissions.end(),
                       [&](const AllowPermission &p) { return p.name == perm; });
}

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

bool source_before(const SourcePlace &a, const SourcePlace &b) {
    return std::tie(a.file, a.line, a.column) < std::tie(b.file, b.line, b.column);
}

void sort_allows(Places &places) {
    std::stable_sort(places.allows.begin(), places.allows.end(),
                     [](const AllowPlace &a, const AllowPlace &b) { return source_before(a.at, b.at); });
}

}  // namespace tavril::policy
