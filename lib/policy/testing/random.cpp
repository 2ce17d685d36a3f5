// random.cpp: seeded random policy models.
#include "policy/testing/random.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace tavril::policy {

namespace {

// Name bytes: ASCII letters in both cases, punctuation, DEL, and bytes of
// 0x80 and above, which strcmp orders after every ASCII byte.
constexpr unsigned char kNameBytes[] = {'a', 'b', 'c', 'r',  'u',  'n',  'A',  'B',  'R',  '_',
                                        '.', '0', ' ', 0x7F, 0x80, 0x81, 0xA9, 0xC3, 0xFE, 0xFF};

// Whole UTF-8 characters, among them the ones a source printer must escape.
constexpr std::array<std::string_view, 22> kNameChars = {"a",
                                                         "b",
                                                         "c",
                                                         "r",
                                                         "u",
                                                         "n",
                                                         "A",
                                                         "R",
                                                         "_",
                                                         ".",
                                                         "0",
                                                         "7",
                                                         " ",
                                                         "\"",
                                                         "\\",
                                                         "\t",
                                                         "\x7F",
                                                         "\xC3\xA9",
                                                         "\xE6\x97\xA5",
                                                         "#",
                                                         "=",
                                                         "\xF0\x9F\x98\x80"};

constexpr uint32_t kNone = kNoType;

}  // namespace

// The length is drawn from 0 to max_len inclusive, so the empty name occurs. max_len counts
// pieces, not bytes: with utf8 a piece takes up to four bytes, so a limit of 5 can give 20 bytes.
std::string Random::name(uint32_t max_len, bool utf8) {
    std::string s;
    for (uint32_t n = below(max_len + 1); n > 0; --n) {
        if (utf8)
            s += kNameChars[below(kNameChars.size())];
        else
            s.push_back(static_cast<char>(kNameBytes[below(sizeof kNameBytes)]));
    }
    return s;
}

// About half the names are fresh; the others start from a taken one. The result can equal a taken
// name, since the extension may be empty, so a caller that needs unique names has to check for
// itself.
std::string Random::related_name(const std::vector<std::string> &taken, uint32_t max_len,
                                 bool utf8) {
    // The emptiness test comes first because pick would index element 0 of an empty vector.
    if (taken.empty() || one_in(2)) return name(max_len, utf8);
    std::string s = pick(taken);
    // Cutting a UTF-8 name could split a character; extending it cannot.
    if (!utf8 && !s.empty() && one_in(2))
        return s.substr(0, below(static_cast<uint32_t>(s.size())));
    // A cut above gives a strict prefix ("run" becomes "", "r" or "ru"); here up to two pieces are
    // added instead.
    return s + name(2, utf8);
}

// A third of the draws each fall in 0 to 63, in 65472 to 65535, and anywhere in 16 bits, so rules
// often touch the ends of the range.
uint16_t Random::bound() {
    switch (below(3)) {
        case 0:
            return static_cast<uint16_t>(below(64));
        case 1:
            return static_cast<uint16_t>(65535 - below(64));
        default:
            return static_cast<uint16_t>(word());
    }
}

// Uniqueness is checked on the stems, which is enough because every name gets the same prefix. The
// stems are also what related_name builds on; given the full names, it would put the prefix in
// twice.
std::vector<std::string> unique_names(Random &rng, size_t n, const std::string &prefix, bool utf8) {
    std::vector<std::string> stems;
    std::vector<std::string> names;
    // Duplicates use up attempts, so the loop ends even when new stems run out: n of 3 allows 60
    // draws. The result can then hold fewer than n names.
    for (size_t attempts = 0; names.size() < n && attempts < n * 20; ++attempts) {
        std::string stem = rng.related_name(stems, 8, utf8);
        if (std::find(stems.begin(), stems.end(), stem) != stems.end()) continue;
        names.push_back(prefix + stem);
        stems.push_back(std::move(stem));
    }
    return names;
}

std::vector<Range> random_rule(Random &rng) {
    std::vector<Range> ranges;
    for (uint32_t n = rng.below(4); n > 0; --n) {
        const uint16_t low = rng.bound();
        // One time in ten high is drawn independently of low and may fall below it. Otherwise it
        // lies 0 to 7 or 0 to 3999 above low, added in 32 bits and then capped, so that low 65530
        // plus 7 gives 65535 and does not wrap to 1.
        uint16_t high = rng.one_in(10)
                            ? rng.bound()
                            : static_cast<uint16_t>(std::min<uint32_t>(
                                  65535, uint32_t{low} + rng.below(rng.one_in(2) ? 8 : 4000)));
        ranges.push_back({low, high});
    }
    // Only low is compared; ranges with the same low stay in the order they were drawn.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Range &a, const Range &b) { return a.low < b.low; });
    return ranges;
}

namespace {

// Needs p.types filled, since the ids it draws are bounded by the number of types.
void add_derived(Random &rng, Policy &p, bool expressible) {
    // A small pool, so that names repeat within a source type (the first one
    // counts) and across source types.
    std::vector<std::string> pool = {"run", "child", "Run", "ru", "runx", ""};
    // Each new name may build on those added before it, so the pool gathers chains of prefixes and
    // extensions, and possibly repeats.
    for (int i = 0; i < 4; ++i) pool.push_back(rng.related_name(pool, 5, expressible));
    // The bound exceeds the number of types: with 10 types a target is 0 to 12, or kNone about
    // once in twelve.
    const auto random_target = [&] {
        return rng.one_in(12) ? kNone : rng.below(static_cast<uint32_t>(p.types.size()) + 3);
    };
    const uint32_t sources = rng.below(static_cast<uint32_t>(p.types.size()) + 2);
    for (uint32_t i = 0; i < sources; ++i) {
        // One source in eight lies in the top 16 values of 32 bits, far from the small ids of the
        // others.
        const uint32_t source = rng.one_in(8)
                                    ? 0xFFFFFFF0u + rng.below(16)
                                    : rng.below(static_cast<uint32_t>(p.types.size()) + 4);
        // The same source can be drawn twice, and its names then go on in the same list. The entry
        // is created even when no name follows, so empty lists occur.
        std::vector<DerivedName> &names = p.derived[source];
        for (uint32_t k = rng.below(6); k > 0; --k) {
            const std::string &name = rng.pick(pool);
            const bool taken = std::any_of(names.begin(), names.end(),
                                           [&](const DerivedName &d) { return d.name == name; });
            // A repeated name is dropped and not redrawn, so an expressible model may get fewer
            // names here than were drawn.
            if (expressible && taken) continue;
            names.push_back({name, random_target()});
        }
    }
}

Class random_class(Random &rng, const Policy &p, const std::string &name,
                   const std::vector<std::string> &perm_pool, const RandomOptions &options) {
    Class c;
    c.name = name;
    c.class_id = rng.word();
    // The offset of 1 to 3 keeps this id different from the model's own.
    if (rng.one_in(4)) c.policy_id = options.policy_id + 1 + rng.below(3);
    // This count bounds the slots as well as the permissions: slots are drawn below it and each
    // sender gets that many rules, so a permission's slot has a rule in each type record.
    // Permissions may share a slot, and a slot may have no permission.
    const uint32_t perms = rng.below(7);
    std::set<std::string> perm_names;
    for (uint32_t k = 0; k < perms; ++k) {
        // In an expressible model a repeated name gets its position as a suffix: a second "read"
        // at k = 3 becomes "read#3".
        std::string perm = rng.pick(perm_pool);
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a
        // literal + a temporary string.
        if (options.expressible && !perm_names.insert(perm).second)
            perm.append("#").append(std::to_string(k));
        c.permissions.push_back({perm, rng.one_in(4) ? kNoSlot : rng.below(perms)});
    }
    // The set merges senders drawn twice, so a class has one record for each sender type.
    std::set<uint32_t> senders;
    for (uint32_t k = rng.below(6); k > 0; --k)
        senders.insert(rng.one_in(6) ? 0xFFFFFFFFu - rng.below(3)
                                     : rng.below(static_cast<uint32_t>(p.types.size()) + 4));
    for (uint32_t sender : senders) {
        ClassType t;
        t.type_id = sender;
        for (uint32_t k = 0; k < perms; ++k) t.rules.edit().push_back(random_rule(rng));
        c.types.push_back(std::move(t));
    }
    // The writer sorts type records; keep the model's order random.
    std::shuffle(c.types.begin(), c.types.end(), std::mt19937(rng.word()));
    return c;
}

void add_groups(Random &rng, Policy &p) {
    const std::set<std::string> types(p.types.begin(), p.types.end());
    for (uint32_t g = rng.below(4); g > 0; --g) {
        std::string name = std::string("g").append(rng.name(4, true));  // as above
        // A group that would share its name with a type is skipped, not renamed, so fewer groups
        // can result.
        if (types.count(name)) continue;
        std::set<uint32_t> members;
        // At least one member is drawn, so no group is empty; repeated members merge in the set.
        for (uint32_t k = 1 + rng.below(5); k > 0; --k)
            members.insert(rng.below(static_cast<uint32_t>(p.types.size()) + 3));
        // Assigns, so a group name drawn again replaces the earlier members.
        p.groups[name] = {members.begin(), members.end()};
    }
}

}  // namespace

// One generator feeds all the steps in turn. Adding, removing or reordering a draw changes what
// the same seed gives from that point on.
Policy random_policy(uint32_t seed, const RandomOptions &options) {
    Random rng(seed);
    Policy p;
    p.policy_id = options.policy_id;
    const bool utf8 = options.expressible;

    // A sixth of the seeds give no types and a sixth a single type; the others give 2 to 61.
    const uint32_t shape = rng.below(6);
    const size_t type_count = shape == 0 ? 0 : shape == 1 ? 1 : 2 + rng.below(60);
    p.types = unique_names(rng, type_count, "", utf8);
    add_derived(rng, p, utf8);

    const std::vector<std::string> class_names =
        unique_names(rng, rng.one_in(8) ? 0 : 1 + rng.below(6), options.class_prefix, utf8);
    // All classes draw from this one pool, so the same permission names turn up in several
    // classes.
    std::vector<std::string> perm_pool = {"read", "write", "re", "readx", ""};
    for (int i = 0; i < 3; ++i) perm_pool.push_back(rng.related_name(perm_pool, 5, utf8));
    for (const std::string &name : class_names)
        p.classes.push_back(random_class(rng, p, name, perm_pool, options));
    // Comes last, so its draws shift nothing else in the model.
    if (options.expressible) add_groups(rng, p);
    return p;
}

}  // namespace tavril::policy
