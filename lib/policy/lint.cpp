// lint.cpp: redundant allows, on interval sets.
#include "lint.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "min_add_tree.h"

namespace tavril::policy::lint {

namespace {

bool grants_something(const AllowGrant &a) {
    return !a.permissions.empty() && !a.senders.empty() && !a.objects.empty();
}

bool intersect(const std::vector<Span> &a, const std::vector<Span> &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].high < b[j].low)
            ++i;
        else if (b[j].high < a[i].low)
            ++j;
        else
            return true;
    }
    return false;
}

// The distinct sets of allows that name the same senders: a sweep over the
// senders' interval bounds, one set per stretch between two bounds, in
// ascending order.
std::vector<std::vector<size_t>> sender_profiles(std::span<const AllowGrant> allows) {
    struct Bound {
        uint64_t at;
        size_t allow;
        bool opens;
    };
    std::vector<Bound> bounds;
    for (size_t a = 0; a < allows.size(); ++a) {
        if (!grants_something(allows[a])) continue;
        for (const Span &s : allows[a].senders) {
            bounds.push_back({s.low, a, true});
            bounds.push_back({uint64_t{s.high} + 1, a, false});
        }
    }
    std::sort(bounds.begin(), bounds.end(),
              [](const Bound &x, const Bound &y) { return x.at < y.at; });
    std::vector<std::vector<size_t>> profiles;
    std::vector<size_t> open;  // ascending; few allows name one sender
    for (size_t k = 0; k < bounds.size();) {
        const uint64_t at = bounds[k].at;
        for (; k < bounds.size() && bounds[k].at == at; ++k) {
            const auto it = std::lower_bound(open.begin(), open.end(), bounds[k].allow);
            if (bounds[k].opens) {
                if (it == open.end() || *it != bounds[k].allow) open.insert(it, bounds[k].allow);
            } else if (it != open.end() && *it == bounds[k].allow) {
                open.erase(it);
            }
        }
        if (!open.empty() && (profiles.empty() || profiles.back() != open)) profiles.push_back(open);
    }
    std::sort(profiles.begin(), profiles.end());
    profiles.erase(std::unique(profiles.begin(), profiles.end()), profiles.end());
    return profiles;
}

// The allows of a profile by permission: for each permission some allow of
// the profile grants, in ascending order, the allows that grant it, in
// ascending order. Counted into lists kept between profiles rather than
// sorted, since the profiles are many and each is small.
class PermissionGroups {
public:
    explicit PermissionGroups(std::span<const AllowGrant> allows) : allows_(allows) {
        uint32_t count = 0;
        for (const AllowGrant &a : allows)
            for (const uint32_t p : a.permissions) count = std::max(count, p + 1);
        members_.resize(count);
    }

    template <typename OnGroup>
    void each(const std::vector<size_t> &profile, OnGroup on_group) {
        touched_.clear();
        for (const size_t a : profile)
            for (const uint32_t p : allows_[a].permissions) {
                std::vector<size_t> &m = members_[p];
                if (m.empty()) touched_.push_back(p);
                // An allow that lists a permission twice is one grant of it.
                if (m.empty() || m.back() != a) m.push_back(a);
            }
        std::sort(touched_.begin(), touched_.end());
        for (const uint32_t p : touched_) {
            on_group(std::span<const size_t>(members_[p]));
            members_[p].clear();
        }
    }

private:
    std::span<const AllowGrant> allows_;
    std::vector<std::vector<size_t>> members_;  // by permission
    std::vector<uint32_t> touched_;
};

struct MembersHash {
    size_t operator()(const std::vector<size_t> &members) const {
        size_t h = members.size();
        for (const size_t m : members) h = h * 0x9E3779B97F4A7C15ull + m;
        return h;
    }
};

// One permission over one sender profile: how many live allows grant each
// stretch of objects between two of their bounds.
struct Coverage {
    std::vector<uint64_t> bounds;  // ascending, unique
    // How many live allows grant each stretch [bounds[i], bounds[i+1]), so
    // that judging and withdrawing an allow costs the log of the stretches,
    // not their number. A stretch is granted by at most every allow of the
    // class, far fewer than 2^31 (each is written in the source or priced
    // by the expansion limit), so 32 bits count them.
    MinAddTree counts;
    std::vector<size_t> members;  // the allows of the profile with the permission

    // The stretches [first, last) that a span covers.
    std::pair<size_t, size_t> stretches(const Span &s) const {
        const auto lo = std::lower_bound(bounds.begin(), bounds.end(), uint64_t{s.low});
        const auto hi = std::lower_bound(bounds.begin(), bounds.end(), uint64_t{s.high} + 1);
        return {static_cast<size_t>(lo - bounds.begin()), static_cast<size_t>(hi - bounds.begin())};
    }
};

Coverage coverage_of(std::span<const AllowGrant> allows, std::vector<size_t> members) {
    Coverage c;
    c.members = std::move(members);
    for (const size_t a : c.members)
        for (const Span &s : allows[a].objects) {
            c.bounds.push_back(s.low);
            c.bounds.push_back(uint64_t{s.high} + 1);
        }
    std::sort(c.bounds.begin(), c.bounds.end());
    c.bounds.erase(std::unique(c.bounds.begin(), c.bounds.end()), c.bounds.end());
    c.counts = MinAddTree(c.bounds.size());
    for (const size_t a : c.members)
        for (const Span &s : allows[a].objects) {
            const auto [first, last] = c.stretches(s);
            c.counts.add(first, last, 1);
        }
    return c;
}

// Whether every object of the allow is granted by another live allow too.
bool covered_twice(Coverage &c, const AllowGrant &a) {
    for (const Span &s : a.objects) {
        const auto [first, last] = c.stretches(s);
        if (c.counts.least(first, last) < 2) return false;
    }
    return true;
}

void withdraw(Coverage &c, const AllowGrant &a) {
    for (const Span &s : a.objects) {
        const auto [first, last] = c.stretches(s);
        c.counts.add(first, last, -1);
    }
}

}  // namespace

std::optional<std::vector<Redundancy>> redundant_allows(std::span<const AllowGrant> allows,
                                                       uint64_t budget, size_t named) {
    const std::vector<std::vector<size_t>> profiles = sender_profiles(allows);
    uint64_t work = 0;
    for (const std::vector<size_t> &profile : profiles)
        for (const size_t a : profile)
            work += uint64_t{allows[a].objects.size()} * allows[a].permissions.size();
    if (work > budget) return std::nullopt;
    // An allow alone in granting a permission to some senders is never
    // redundant; a coverage is built only for a permission and set of
    // allows where some allow might be.
    std::vector<bool> alone(allows.size(), false);
    PermissionGroups groups(allows);
    for (const std::vector<size_t> &profile : profiles)
        groups.each(profile, [&](std::span<const size_t> group) {
            if (group.size() == 1) alone[group[0]] = true;
        });
    // Sets of senders side by side mostly grant a permission through the same
    // allows: each list of allows is covered once.
    std::vector<Coverage> coverages;
    std::vector<std::vector<size_t>> of_allow(allows.size());  // coverages by allow
    // Each coverage once, found by its members' hash: not a second copy of
    // every list of members.
    std::unordered_multimap<size_t, size_t> covered;
    std::vector<size_t> members;
    for (const std::vector<size_t> &profile : profiles)
        groups.each(profile, [&](std::span<const size_t> group) {
            members.assign(group.begin(), group.end());
            const bool hopeful =
                std::any_of(members.begin(), members.end(), [&](size_t a) { return !alone[a]; });
            if (!hopeful) return;
            const size_t hash = MembersHash()(members);
            const auto [first, last] = covered.equal_range(hash);
            if (std::any_of(first, last,
                            [&](const auto &c) { return coverages[c.second].members == members; }))
                return;
            covered.emplace(hash, coverages.size());
            for (const size_t a : members) of_allow[a].push_back(coverages.size());
            coverages.push_back(coverage_of(allows, members));
        });
    std::vector<Redundancy> out(allows.size());
    std::vector<bool> withdrawn(allows.size(), false);
    uint64_t looked_at = 0;  // members looked at for names, within budget too
    for (size_t a = allows.size(); a-- > 0;) {
        if (!grants_something(allows[a]) || alone[a]) continue;
        const bool redundant =
            std::all_of(of_allow[a].begin(), of_allow[a].end(),
                        [&](size_t c) { return covered_twice(coverages[c], allows[a]); });
        if (!redundant) continue;
        Redundancy &r = out[a];
        r.redundant = true;
        std::set<size_t> others;
        for (const size_t c : of_allow[a])
            for (const size_t m : coverages[c].members) {
                if (others.size() > named || ++looked_at > budget) {
                    r.more = true;
                    break;
                }
                if (m != a && !withdrawn[m] && intersect(allows[m].objects, allows[a].objects))
                    others.insert(m);
            }
        if (others.size() > named) {
            r.more = true;
            others.erase(std::prev(others.end()));
        }
        r.others.assign(others.begin(), others.end());
        for (const size_t c : of_allow[a]) withdraw(coverages[c], allows[a]);
        withdrawn[a] = true;
    }
    return out;
}

}  // namespace tavril::policy::lint
