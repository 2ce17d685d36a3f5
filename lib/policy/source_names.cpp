// source_names.cpp: quoting and spelling help for the source language.
#include "source_names.h"

#include <algorithm>

namespace tavril::policy {

// The empty string and a name with any byte outside these ASCII ranges go through toml_string. A
// name such as a.b must not be left bare: TOML would read it as the key b inside a table a.
std::string toml_key(std::string_view s) {
    const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? std::string(s) : toml_string(s);
}

namespace {

// Works through the edit table one row at a time: before pass i, row[j] is the distance from the
// first i - 1 bytes of a to the first j bytes of b. diagonal keeps the old value of the entry just
// overwritten, which a substitution needs. "cat" to "cart" gives 1.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

namespace {

// A typo is at most a third of the name away, and a name far longer than
// any typo is not worth the quadratic comparison.
constexpr size_t kMaxSuggested = 64;
// A name of 2 bytes allows 1 edit, one of 7 bytes 2, and one of 64 bytes 21.
size_t typo_limit(std::string_view name) { return std::max<size_t>(1, name.size() / 3); }

}  // namespace

NameIndex::NameIndex(const std::vector<std::string_view> &known) {
    for (const std::string_view k : known) {
        // The longest name looked up has 64 bytes and a limit of 21, so no lookup reaches a known
        // name beyond 85 bytes.
        if (k.size() > kMaxSuggested + kMaxSuggested / 3) continue;
        if (by_length_.size() <= k.size()) by_length_.resize(k.size() + 1);
        by_length_[k.size()].push_back(k);
    }
}

std::string_view Suggestions::closest(std::string_view name, const NameIndex &index) {
    if (name.size() > kMaxSuggested || budget_ == 0) return {};
    const size_t limit = typo_limit(name);
    std::string_view best;
    // One past the limit, so that a name must come within it to be taken. At equal distance the
    // name that sorts first wins, whatever the index's order.
    size_t best_distance = limit + 1;
    const size_t shortest = name.size() > limit ? name.size() - limit : 0;
    for (size_t length = shortest;
         length <= name.size() + limit && length < index.by_length_.size(); ++length)
        for (const std::string_view k : index.by_length_[length]) {
            const uint64_t cost = uint64_t{name.size() + 1} * (k.size() + 1);
            if (cost > budget_) {
                // Zeroing the rest ends the suggestions for good, and the best name so far is
                // dropped too, since a comparison not made might have beaten it.
                budget_ = 0;
                return {};
            }
            budget_ -= cost;
            const size_t d = edit_distance(name, k);
            if (d < best_distance || (d == best_distance && k < best)) {
                best = k;
                best_distance = d;
            }
        }
    return best;
}

std::string_view closest(std::string_view name, const std::vector<std::string_view> &known) {
    // Names far longer than any typo are not worth the quadratic comparison.
    if (name.size() > 64) return {};
    const size_t limit = std::max<size_t>(1, name.size() / 3);
    std::string_view best;
    size_t best_distance = limit + 1;
    for (std::string_view k : known) {
        if (k.size() > name.size() + limit || k.size() + limit < name.size()) continue;
        const size_t d = edit_distance(name, k);
        if (d < best_distance || (d == best_distance && k < best)) {
            best = k;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace tavril::policy
