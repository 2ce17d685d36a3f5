// assertion.cpp: arithmetic on sets of type ids held as intervals. Every
// operation walks its operands once, so a set of a million types costs what
// its intervals cost.
#include "assertion.h"

#include <algorithm>

namespace tavril::policy {

TypeSet normalise_set(TypeSet set) {
    // Inverted intervals go first: the merge below assumes low <= high, and one left in would make
    // the result fail canonical_set.
    std::erase_if(set, [](const TypeInterval &i) { return i.high < i.low; });
    std::sort(set.begin(), set.end(),
              [](const TypeInterval &a, const TypeInterval &b) { return a.low < b.low; });
    size_t kept = 0;
    for (size_t k = 0; k < set.size(); ++k) {
        // Touching intervals merge as well as overlapping ones: {1,3} and {4,6} become {1,6}. The
        // sum is 64-bit because a high of 0xFFFFFFFF plus 1 would wrap to 0 and leave overlaps
        // unmerged.
        if (kept > 0 && uint64_t{set[k].low} <= uint64_t{set[kept - 1].high} + 1) {
            // The later interval may lie inside the kept one, as {2,3} in {1,9}, so its high must
            // not simply replace the other.
            set[kept - 1].high = std::max(set[kept - 1].high, set[k].high);
            continue;
        }
        set[kept++] = set[k];
    }
    set.resize(kept);
    return set;
}

bool canonical_set(const TypeSet &set) {
    for (size_t k = 0; k < set.size(); ++k) {
        if (set[k].high < set[k].low) return false;
        if (k > 0 && uint64_t{set[k - 1].high} + 1 >= set[k].low) return false;
    }
    return true;
}

TypeSet intersect_sets(const TypeSet &a, const TypeSet &b) {
    TypeSet out;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const uint32_t low = std::max(a[i].low, b[j].low);
        const uint32_t high = std::min(a[i].high, b[j].high);
        if (low <= high) out.push_back({low, high});
        // The interval that ends first can meet nothing further on the other side. On equal highs
        // either may go, as the one that stays meets nothing more. This needs both operands
        // canonical.
        if (a[i].high < b[j].high)
            ++i;
        else
            ++j;
    }
    return out;
}

TypeSet subtract_sets(const TypeSet &a, const TypeSet &b) {
    TypeSet out;
    size_t j = 0;
    for (const TypeInterval &x : a) {
        // low is the first id of x not yet dealt with; 64 bits let it step past 0xFFFFFFFF.
        uint64_t low = x.low;
        while (j < b.size() && b[j].high < low) ++j;
        // k scans ahead while j stays, since one interval of b may also cut the next of a. {1,10}
        // less {3,4} and {8,12} gives {1,2}, then {5,7}, and stops at low 13.
        for (size_t k = j; k < b.size() && b[k].low <= x.high; ++k) {
            if (b[k].low > low) out.push_back({static_cast<uint32_t>(low), b[k].low - 1});
            low = uint64_t{b[k].high} + 1;
            if (low > x.high) break;
        }
        if (low <= x.high) out.push_back({static_cast<uint32_t>(low), x.high});
    }
    return out;
}

bool sets_meet(const TypeSet &a, const TypeSet &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].low <= b[j].high && b[j].low <= a[i].high) return true;
        if (a[i].high < b[j].high)
            ++i;
        else
            ++j;
    }
    return false;
}

bool set_holds(const TypeSet &set, uint32_t id) {
    // Only the last interval starting at or below id can hold it; there is none when the set is
    // empty or starts above id.
    const auto it = std::upper_bound(set.begin(), set.end(), id,
                                     [](uint32_t v, const TypeInterval &i) { return v < i.low; });
    return it != set.begin() && std::prev(it)->high >= id;
}

uint64_t set_size(const TypeSet &set) {
    uint64_t n = 0;
    // Overlaps would count twice, so the set must be normalised. The full range gives 2^32, which
    // needs the 64 bits.
    for (const TypeInterval &i : set) n += uint64_t{i.high} - i.low + 1;
    return n;
}

namespace {

std::vector<std::string> sorted_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace

Assertions canonical_assertions(const Assertions &assertions) {
    Assertions out = assertions;
    // A class's rules print together under it, so they are laid out so too.
    std::stable_sort(out.never.begin(), out.never.end(),
                     [](const NeverAllow &x, const NeverAllow &y) {
                         return x.class_name < y.class_name;
                     });
    for (NeverAllow &n : out.never) {
        n.permissions = sorted_names(std::move(n.permissions));
        for (TypeSet *set : {&n.senders, &n.except_senders, &n.objects, &n.except_objects})
            *set = normalise_set(std::move(*set));
    }
    for (NeverReach &r : out.never_reach) {
        r.through = sorted_names(std::move(r.through));
        r.from = normalise_set(std::move(r.from));
        r.to = normalise_set(std::move(r.to));
    }
    return out;
}

}  // namespace tavril::policy
