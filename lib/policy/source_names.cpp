// source_names.cpp: quoting and spelling help for the source language.
#include "source_names.h"

#include <algorithm>

namespace tavril::policy {

std::string toml_key(std::string_view s) {
    const bool bare = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
    return bare ? std::string(s) : toml_string(s);
}

namespace {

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
