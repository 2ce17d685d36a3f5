// min_add_tree.h: counts over a row of slots, where a change adds to a
// stretch of them and a question asks for the least count in a stretch,
// each in the log of the slots (the redundant-allow check's coverages).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavril::policy {

// The tree is laid out flat: the slots are the leaves, at [slots, 2 slots),
// and node k's children are 2k and 2k + 1, so it takes three words a slot
// (the least count below each node, and what was added to all below each
// inner node) rather than the eight of a tree over the next power of two.
class MinAddTree {
public:
    explicit MinAddTree(size_t slots = 0)
        : leaves_(slots),
          height_(static_cast<unsigned>(std::bit_width(slots))),
          low_(2 * slots, 0),
          add_(slots, 0) {}

    // Adds by to every slot of [first, last).
    void add(size_t first, size_t last, int32_t by) {
        if (first >= last) return;
        size_t l = first + leaves_, r = last + leaves_;
        const size_t l0 = l, r0 = r;
        for (; l < r; l >>= 1, r >>= 1) {
            if (l & 1) apply(l++, by);
            if (r & 1) apply(--r, by);
        }
        rebuild(l0);
        rebuild(r0 - 1);
    }

    // The least count of [first, last); INT32_MAX when it holds no slot.
    // Not const: the additions pending above the stretch are handed down.
    int32_t least(size_t first, size_t last) {
        if (first >= last) return INT32_MAX;
        size_t l = first + leaves_, r = last + leaves_;
        push(l);
        push(r - 1);
        int32_t m = INT32_MAX;
        for (; l < r; l >>= 1, r >>= 1) {
            if (l & 1) m = std::min(m, low_[l++]);
            if (r & 1) m = std::min(m, low_[--r]);
        }
        return m;
    }

private:
    void apply(size_t node, int32_t by) {
        low_[node] += by;
        if (node < leaves_) add_[node] += by;
    }
    // The minimums above node, after a change below it.
    void rebuild(size_t node) {
        for (node >>= 1; node > 0; node >>= 1)
            low_[node] = std::min(low_[2 * node], low_[2 * node + 1]) + add_[node];
    }
    // The additions pending above node handed down to it, root first.
    void push(size_t node) {
        for (unsigned s = height_; s > 0; --s) {
            const size_t k = node >> s;
            if (k == 0 || add_[k] == 0) continue;
            apply(2 * k, add_[k]);
            apply(2 * k + 1, add_[k]);
            add_[k] = 0;
        }
    }

    size_t leaves_ = 0;
    unsigned height_ = 0;  // levels of inner nodes above a leaf, at most
    std::vector<int32_t> low_, add_;
};

}  // namespace tavril::policy
