// Files the compiler did not make: random policies laid out otherwise (blobs
// in another order with filler between them, an unknown blob, unused strings,
// rule slots numbered otherwise, rules in slots no permission selects, ranges
// split in two), which verify calls clean; their decompiled source compiles
// to a file with the same answer to every question the library is asked.
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/reader.h"
#include "policy/source.h"
#include "policy/verify.h"
#include "policy/testing/file_builder.h"
#include "policy/writer.h"

namespace {

using namespace tavril::policy;

constexpr uint32_t kSeeds[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,    10,
                               11, 12, 13, 14, 15, 16, 42, 99, 1000, 0xBEEF};
constexpr uint32_t kTagUnknown = 0x4B4E554Au;  // "JUNK"

Bytes filler(Random &rng) {
    Bytes b(4 * (1 + rng.below(6)));
    for (uint8_t &byte : b) byte = static_cast<uint8_t>(rng.word());
    return b;
}

// Each range with room split in two (where the next range starts above the
// cut, so that the ranges still ascend), now and then stored twice.
std::vector<Range> split(const std::vector<Range> &rule, Random &rng) {
    std::vector<Range> out;
    for (size_t i = 0; i < rule.size(); ++i) {
        const Range &r = rule[i];
        const auto mid = static_cast<uint16_t>(r.low + (r.high - r.low) / 2);
        if (r.low < r.high && (i + 1 == rule.size() || rule[i + 1].low > mid) && rng.one_in(2)) {
            out.push_back({r.low, mid});
            out.push_back({static_cast<uint16_t>(mid + 1), r.high});
        } else {
            out.push_back(r);
            if (rng.one_in(4)) out.push_back(r);
        }
    }
    return out;
}

// The class with its rule slots numbered in reverse, junk rules in the
// slots no permission selects, and ranges split.
Class rearranged(const Class &c, Random &rng) {
    const size_t n = c.permissions.size();
    Class out = c;
    std::set<uint32_t> selected;
    for (Permission &p : out.permissions)
        if (p.slot != kNoSlot) selected.insert(p.slot = static_cast<uint32_t>(n - 1 - p.slot));
    for (ClassType &t : out.types) {
        std::vector<std::vector<Range>> rules(n);
        for (size_t k = 0; k < n; ++k) rules[n - 1 - k] = split(t.rules[k], rng);
        for (uint32_t k = 0; k < n; ++k)
            if (!selected.count(k)) rules[k] = {{rng.bound(), 65535}};
        t.rules = std::move(rules);
    }
    return out;
}

// The type map with a string no type uses at the end of its table.
Bytes type_map_with_unused_string(const std::vector<std::string> &types) {
    Bytes b = encode_type_map(types);
    for (const char c : std::string("unused")) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
    put_u32(b, offsetof(tavril_tm_blob_t, string_size),
            get_u32(b, offsetof(tavril_tm_blob_t, string_size)) + 7);
    return b;
}

Bytes other_layout(const Policy &m, uint32_t seed) {
    Random rng(seed ^ 0x5EEDu);
    FileBuilder f;
    std::vector<std::pair<std::string, FileBuilder::Target>> entries;
    for (auto c = m.classes.rbegin(); c != m.classes.rend(); ++c) {
        f.add_chunk(filler(rng));
        entries.emplace_back(c->name, f.add_chunk(encode_class(rearranged(*c, rng), m.policy_id)));
    }
    f.add_blob(kTagUnknown, filler(rng));
    if (!entries.empty()) f.add_custom_index(m.policy_id, std::move(entries));
    f.add_chunk(filler(rng));
    f.add_blob(TAVRIL_BLOB_DRVT, encode_derive(m.policy_id, m.derived));
    f.add_blob(TAVRIL_BLOB_TMAP, type_map_with_unused_string(m.types));
    if (!m.groups.empty()) f.add_blob(kGroupsTag, encode_groups(m.groups));
    return f.build();
}

// Every question the library answers, asked of both models; the first
// differences, or "" when there is none.
class Answers {
public:
    Answers(const Policy &a, const Policy &b) : a_(a), b_(b) {}

    std::string differences() {
        if (a_.types != b_.types) note("the types differ");
        compare_derived();
        compare_classes();
        return out_.str();
    }

private:
    void note(const std::string &what) {
        if (++count_ <= 10) out_ << what << "\n";
    }

    void compare_derived() {
        std::set<uint32_t> sources;
        std::set<std::string> names = {"run", "child"};
        for (const Policy *p : {&a_, &b_})
            for (const auto &[source, list] : p->derived) {
                sources.insert(source);
                for (const DerivedName &d : list) names.insert(d.name);
            }
        for (const uint32_t s : sources)
            for (const std::string &n : names)
                if (a_.derived_type(s, n) != b_.derived_type(s, n))
                    note("derived " + quote_name(n) + " of type " + std::to_string(s));
    }

    void compare_classes() {
        std::set<std::string> classes;
        std::set<uint32_t> policies = {0, a_.policy_id, b_.policy_id};
        for (const Policy *p : {&a_, &b_})
            for (const Class &c : p->classes) {
                classes.insert(c.name);
                policies.insert(c.policy_id.value_or(p->policy_id));
            }
        for (const std::string &name : classes)
            for (const uint32_t policy : policies) compare_class(name, policy);
    }

    void compare_class(const std::string &name, uint32_t policy) {
        const Class *ca = a_.find_class(name);
        const Class *cb = b_.find_class(name);
        std::set<std::string> perms;
        std::set<uint32_t> senders = {0, 1, kNoType};
        std::set<uint32_t> otypes = {0, 65535, 65536};
        for (const Class *c : {ca, cb}) {
            if (!c) continue;
            for (const Permission &p : c->permissions) perms.insert(p.name);
            for (const ClassType &t : c->types) {
                senders.insert(t.type_id);
                for (const std::vector<Range> &rule : t.rules)
                    for (const Range &r : rule)
                        for (const uint32_t bound : {uint32_t{r.low}, uint32_t{r.high}})
                            otypes.insert({bound - 1, bound, bound + 1});
            }
        }
        for (const std::string &perm : perms) {
            const auto ra = a_.resolve(name, perm, policy);
            const auto rb = b_.resolve(name, perm, policy);
            const std::string what = quote_name(name) + " " + quote_name(perm) + " under policy " +
                                     std::to_string(policy);
            if (ra.has_value() != rb.has_value()) note(what + ": resolves in one only");
            if (!ra || !rb) continue;
            for (const uint32_t s : senders)
                for (const uint32_t o : otypes)
                    if (a_.grants(*ca, *ra, s, o) != b_.grants(*cb, *rb, s, o))
                        note(what + ": sender " + std::to_string(s) + " on " + std::to_string(o));
        }
    }

    const Policy &a_;
    const Policy &b_;
    std::ostringstream out_;
    int count_ = 0;
};

class OtherLayouts : public ::testing::TestWithParam<uint32_t> {};

TEST_P(OtherLayouts, DecompiledSourceKeepsEveryAnswer) {
    const Policy model =
        random_policy(GetParam(), {.policy_id = 3, .class_prefix = "", .expressible = true});
    const Bytes file = other_layout(model, GetParam());
    for (const Diagnostic &p : verify_policy(file))
        EXPECT_NE(p.severity, Severity::error) << format_problem(p);
    const ReadResult read = read_policy(file);
    ASSERT_TRUE(read.policy);
    EXPECT_EQ(Answers(model, *read.policy).differences(), "") << "read back";

    const std::string source = print_source(*read.policy);
    const CompileResult compiled = compile_sources({{"p.toml", source}});
    ASSERT_TRUE(compiled.policy) << source;
    EXPECT_EQ(Answers(model, *compiled.policy).differences(), "") << source;
    // The compiler lays out answers, not records: the same bytes as for the
    // model itself.
    EXPECT_EQ(lay_out(*compiled.policy), lay_out(model)) << source;
}

INSTANTIATE_TEST_SUITE_P(Seeds, OtherLayouts, ::testing::ValuesIn(kSeeds));

}  // namespace
