// random.h: random policy models from a seed, for property tests, fuzz seeds
// and benchmarks. The same seed and options give the same model everywhere.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "policy/model.h"

namespace tavril::policy {

// A small seeded generator with the choices the policy generators make.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(engine_() % n); }
    bool one_in(uint32_t n) { return below(n) == 0; }
    uint32_t word() { return static_cast<uint32_t>(engine_()); }
    template <typename T>
    const T &pick(std::span<const T> from) {
        return from[below(static_cast<uint32_t>(from.size()))];
    }
    template <typename T>
    const T &pick(const std::vector<T> &from) {
        return pick(std::span<const T>(from));
    }

    // A name of up to max_len pieces: raw bytes of every kind (high bytes
    // that are no valid UTF-8 included), or with utf8 whole characters only
    // (quotes, backslashes, spaces and non-ASCII letters among them).
    std::string name(uint32_t max_len, bool utf8 = false);
    // A name that is often a prefix or an extension of one already taken.
    std::string related_name(const std::vector<std::string> &taken, uint32_t max_len,
                             bool utf8 = false);
    // A 16-bit bound, biased to the ends of the range.
    uint16_t bound();

private:
    std::mt19937 engine_;
};

struct RandomOptions {
    uint32_t policy_id = 1;
    // Put before every class name (tests that share one process-wide class
    // cache between seeds keep the seeds' classes apart with it).
    std::string class_prefix;
    // Only models that a clean file can hold and the source language can
    // say: unique valid UTF-8 names (types, classes, permissions of a class,
    // derived names of a source type), each sender type once per class,
    // rules stored ascending, and groups.
    bool expressible = false;
};

// n unique names, each prefix + a random stem that is often a prefix or an
// extension of an earlier one; the empty stem can occur at most once.
std::vector<std::string> unique_names(Random &rng, size_t n, const std::string &prefix,
                                      bool utf8 = false);

// A rule's ranges, ascending by low; they may overlap, and now and then one
// is inverted (high below low), which holds nothing.
std::vector<Range> random_rule(Random &rng);

Policy random_policy(uint32_t seed, const RandomOptions &options = {});

}  // namespace tavril::policy
