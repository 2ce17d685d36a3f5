// Reading a file class by class says what reading it whole says: over
// random models and damaged copies of their files, verify_file's outline
// model and problems are read_policy's, and each class that loads, read in
// place (ClassView), is the model's class: permissions, sender records and
// every rule slot's ranges, empty where the model's are.
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "policy/class_view.h"
#include "policy/reader.h"
#include "policy/testing/file_builder.h"
#include "policy/testing/random.h"
#include "policy/verify.h"
#include "policy/writer.h"

namespace {

using namespace tavril::policy;

constexpr uint32_t kSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 42, 99, 1000, 0xBEEF};
// Per seed, so the 16 seeds give 960 damaged copies.
constexpr int kDamagedCopies = 60;

// An empty rule gives "[ ]", two ranges "[ 1..3 5..5 ]". Ranges are printed as they stand, without
// sorting or merging, so a different order shows up as a difference.
std::string ranges_text(Rule ranges) {
    std::string out = "[";
    for (const Range &r : ranges) out += " " + std::to_string(r.low) + ".." + std::to_string(r.high);
    return out + " ]";
}

// A class, one fact a line, whether it was read into the model or in place.
std::string describe(const Class &c, uint32_t policy_id) {
    std::ostringstream out;
    out << "class " << quote_name(c.name) << " id " << c.class_id << " policy "
        << c.policy_id.value_or(policy_id) << "\n";
    for (const Permission &p : c.permissions)
        out << "  permission " << quote_name(p.name) << " slot " << p.slot << "\n";
    for (const ClassType &t : c.types) {
        out << "  sender " << t.type_id << ":";
        // Goes over slots, as many as there are permissions, and not over the slots the
        // permissions name, so a rule that no permission selects is compared too.
        for (uint32_t slot = 0; slot < c.permissions.size(); ++slot)
            out << " " << ranges_text(rule_of(t, slot));
        out << "\n";
    }
    return out.str();
}

// Copies the view into a Class and describes that, so both ways of reading pass through the same
// formatting and a difference in the text comes from the data. The 0 is only the fallback for a
// missing policy_id, which is filled from the view here.
std::string describe(const ClassView &v) {
    Class c;
    c.name = v.name();
    c.class_id = v.class_id();
    c.policy_id = v.policy_id();
    for (uint32_t i = 0; i < v.permission_count(); ++i)
        c.permissions.push_back({std::string(v.permission_name(i)), v.permission_slot(i)});
    for (uint32_t t = 0; t < v.sender_count(); ++t) {
        ClassType type{v.sender_type(t), {}};
        for (uint32_t slot = 0; slot < v.permission_count(); ++slot)
            type.rules.edit().push_back(v.rule(t, slot).ranges());
        c.types.push_back(std::move(type));
    }
    return describe(c, 0);
}

std::string describe_outline(const Policy &p) {
    std::ostringstream out;
    out << "policy " << p.policy_id << "\n";
    for (size_t i = 0; i < p.types.size(); ++i) out << "type " << i << " " << quote_name(p.types[i]) << "\n";
    for (const auto &[source, names] : p.derived) {
        out << "derived " << source << ":";
        for (const DerivedName &d : names) out << " " << quote_name(d.name) << "=" << d.type_id;
        out << "\n";
    }
    for (const Class &c : p.classes) {
        // Works on a copy with the senders removed; expect_same_reading compares those class by
        // class through the view.
        Class outline = c;
        outline.types.clear();
        out << describe(outline, p.policy_id);
    }
    for (const auto &[name, members] : p.groups) {
        out << "group " << quote_name(name) << ":";
        for (const uint32_t m : members) out << " " << m;
        out << "\n";
    }
    // Only the numbers of rules go into the text, not their content.
    out << "assertions " << p.assertions.never.size() << " " << p.assertions.never_reach.size()
        << "\n";
    return out.str();
}

std::string problems_text(const std::vector<Diagnostic> &problems) {
    std::string out;
    for (const Diagnostic &p : problems) out += format_problem(p) + "\n";
    return out;
}

// One rule of a class blob made to end just before, at or just past the
// end of the blob (a slot that no permission selects may point anywhere).
void move_rule_end(Bytes &file, const BlobPlace &b, Random &rng) {
    using H = tavril_custom_class_blob_t;
    const uint32_t at = b.offset;
    const uint32_t permissions = get_u32(file, at + offsetof(H, permission_count));
    const uint32_t types_at = get_u32(file, at + offsetof(H, types_offset));
    const uint32_t types = get_u32(file, at + offsetof(H, type_count));
    const uint32_t ranges_at = get_u32(file, at + offsetof(H, range_offset));
    // A sender record is 8 bytes plus a 4-byte rule per permission. The 64-bit arithmetic keeps
    // the bounds test below from wrapping with large counts.
    const uint64_t record_size = 8 + uint64_t{permissions} * 4;
    if (types == 0 || permissions == 0 || ranges_at > b.size ||
        types_at + types * record_size > b.size)
        return;
    const uint64_t record = at + types_at + rng.below(types) * record_size;
    const uint64_t rule = record + 8 + rng.below(permissions) * 4;
    const uint64_t room = (b.size - ranges_at) / 4;
    const uint64_t first = get_u32(file, record + 4);
    // The number of ranges from this sender's first to the blob's end, changed by -1, 0 or +1.
    // With room for 10 ranges and first 4, the rule gets 5, 6 or 7 and ends one before, at or one
    // past the end. If first exceeds room the difference wraps, but the next line returns before
    // count is used.
    const int64_t count = static_cast<int64_t>(room - first) - 1 + rng.below(3);
    if (first > room || count < 1 || count > 0xFFFF) return;
    // A rule is a start, counted from the sender's first range, and a count, 16 bits each.
    put_u16(file, rule, 0);
    put_u16(file, rule + 2, static_cast<uint16_t>(count));
}

// Words of the file overwritten, mostly inside its class blobs, with values
// that lie at the edges of what the fields hold, or a rule moved to the
// blob's end.
Bytes damaged(const Bytes &file, const FileLayout &layout, Random &rng) {
    Bytes out = file;
    std::vector<const BlobPlace *> classes;
    // Blobs under 4 bytes are passed over, as they cannot hold a word and below(b.size - 3) needs
    // a positive bound.
    for (const BlobPlace &b : layout.blobs)
        if (b.entry && b.size >= 4 && b.inside) classes.push_back(&b);
    const uint32_t values[] = {0, 1, 2, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
    if (!classes.empty() && rng.one_in(3)) {
        move_rule_end(out, *rng.pick(classes), rng);
        return out;
    }
    for (uint32_t k = 0, n = 1 + rng.below(3); k < n; ++k) {
        size_t at = rng.below(static_cast<uint32_t>(out.size() - 3));
        if (!classes.empty() && !rng.one_in(4)) {
            const BlobPlace &b = *rng.pick(classes);
            // Rounded down to a multiple of 4 from the blob's start. With size 10 the draw is 0 to
            // 6, so the word starts at 0 or 4 and stays inside the blob.
            at = b.offset + (rng.below(b.size - 3) & ~3u);
        }
        // Either an edge value or the present one moved by -4 to +4, wrapping at the ends of 32
        // bits. A move of 0 leaves the word as it is, and the comparison holds just the same.
        const uint32_t v = rng.one_in(2) ? values[rng.below(std::size(values))]
                                         : get_u32(out, at) + rng.below(9) - 4;
        put_u32(out, at, v);
    }
    return out;
}

void expect_same_reading(const Bytes &file, const std::string &what) {
    const ReadResult whole = read_policy(file);
    const VerifiedFile streamed = verify_file(file);
    EXPECT_EQ(problems_text(streamed.decoded.problems), problems_text(whole.problems)) << what;
    // Both ways must agree on whether there is a policy at all; without one there is no model to
    // compare.
    ASSERT_EQ(streamed.decoded.layout.header_ok, whole.policy.has_value()) << what;
    if (!whole.policy) return;
    EXPECT_TRUE(streamed.decoded.classes.empty()) << what;
    EXPECT_EQ(describe_outline(streamed.model), describe_outline(*whole.policy)) << what;
    // Counts only the classes that load, since the whole reading leaves the others out of its
    // model. The check after the loop catches a class that only the whole reading has.
    size_t next = 0;
    for (const VerifiedClass &c : streamed.classes) {
        if (!c.loads) continue;
        ASSERT_LT(next, whole.policy->classes.size()) << what;
        const ClassView view(file, streamed.decoded.layout.blobs[c.place]);
        EXPECT_EQ(describe(view), describe(whole.policy->classes[next], whole.policy->policy_id))
            << what << ", class " << next;
        ++next;
    }
    EXPECT_EQ(next, whole.policy->classes.size()) << what;
}

class ClassByClass : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ClassByClass, ReadsAsTheWholeFileOverRandomModels) {
    for (const bool expressible : {false, true}) {
        const Policy model = random_policy(
            GetParam(), {.policy_id = 9, .class_prefix = "", .expressible = expressible});
        expect_same_reading(write_policy(model), "expressible " + std::to_string(expressible));
    }
}

TEST_P(ClassByClass, ReadsAsTheWholeFileOverDamagedFiles) {
    const Bytes file = write_policy(random_policy(GetParam()));
    const FileLayout layout = read_policy(file).layout;
    // One Random serves the copies in turn, so copy k depends on the draws before it and cannot be
    // made alone.
    Random rng(GetParam() * 31 + 7);
    for (int k = 0; k < kDamagedCopies; ++k)
        expect_same_reading(damaged(file, layout, rng), "damaged copy " + std::to_string(k));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClassByClass, ::testing::ValuesIn(kSeeds));

}  // namespace
