// Differential property test: random valid policies, built from the policy
// model with fixed seeds and laid out by the writer, must get from the library
// exactly the answers that the model computes -- for every type name and id,
// every derived name of every source type, every class and permission, and
// every check at and around every range bound.
//
// Each seed is a case of its own. The policy id in force is one constant, set
// before the first lookup (the library fetches it once per process), and
// class names carry the seed, so that the process-wide class cache never
// serves one seed's class to another even when all seeds share a process.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "policy/testing/random.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::keep;

// The generated policies are built with this id, the simulated host is given it in SetUp, and
// model_.resolve receives it too, so the model and the library judge every class against the same
// id.
constexpr uint32_t kPolicyInForce = 0x5EED;
// The all-ones id stands for "no such type, class or slot" in the answers and trace words compared
// here, and is itself tried as an id that nothing has.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Put into errno before a call. Finding it unchanged afterwards shows that the call left errno
// alone, and finding another value shows that the call set it.
constexpr int kSentinelErrno = 4242;

// Each seed becomes one test case in both suites below. CoverTheShapesThatMatter runs over the
// same list, so dropping or changing a seed can lose a shape that only its policy had.
constexpr uint32_t kSeeds[] = {1,   2,   3,   5,   8,   13,   21,   34,     55,       89,
                               144, 233, 377, 610, 987, 1597, 2584, 0xBEEF, 0xC0FFEE, 0xFFFFFFFF};

using policy::Random;

// Names near the given ones that none of them equals: one byte more or less,
// another letter case, a high byte appended, and random ones.
std::vector<std::string> absent_names(Random rng, const std::vector<std::string> &present) {
    const std::set<std::string> taken(present.begin(), present.end());
    // These fixed names, like the derived ones below, may happen to be present; the filter at the
    // end drops them then.
    std::vector<std::string> candidates = {"", "run", "child", "\x80", "\xFF\xFF"};
    for (const std::string &s : present) {
        candidates.push_back(s + "a");
        candidates.push_back(s + "\x80");
        if (!s.empty()) candidates.push_back(s.substr(0, s.size() - 1));
        // Only ASCII letters change case. A name without lower-case letters comes out equal to
        // itself and is filtered out as taken.
        std::string upper = s;
        for (char &c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        candidates.push_back(upper);
    }
    for (int i = 0; i < 10; ++i) candidates.push_back(rng.name(6));
    std::vector<std::string> absent;
    // Drops repeats among the candidates. With "ab" and "abc" present, cutting "abc" gives "ab",
    // which is taken, while cutting "ab" gives "a", which is kept. The set stores its own copy of
    // the string, so the candidate can be moved out right after the insert.
    std::set<std::string> added;
    for (std::string &s : candidates)
        if (!taken.count(s) && added.insert(s).second) absent.push_back(std::move(s));
    return absent;
}

policy::Policy random_policy(uint32_t seed) {
    // Built with append: g++ 12 warns falsely (-Wrestrict) on a literal + a
    // temporary string.
    std::string prefix = std::string("s").append(std::to_string(seed)).append("/");
    // The slash ends the number: without it, class "3x" of seed 1 and class "x" of seed 13 would
    // both be called "s13x".
    return policy::random_policy(seed, {.policy_id = kPolicyInForce, .class_prefix = prefix});
}

std::string printable(std::string_view s) {
    std::ostringstream out;
    out << '"';
    // Going through unsigned char keeps bytes from 0x80 up positive, which the range test and the
    // index into kHex rely on.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out << c;
        } else {
            // A byte is written as its high and then its low four bits, so 0x8F becomes \x8f.
            // Quotes and backslashes are escaped in the same way, which keeps the output
            // unambiguous.
            static constexpr char kHex[] = "0123456789abcdef";
            out << "\\x" << kHex[c >> 4] << kHex[c & 15];
        }
    }
    return out.str() + '"';
}

std::string id_text(uint32_t id) { return id == kNone ? "none" : std::to_string(id); }

// Differences between library and model, kept in order; the first few are
// reported in full.
class Differences {
public:
    // Counting goes on after the 25 kept texts, so count() is the full number of differences while
    // the report stays short.
    void add(const std::string &what) {
        if (first_.size() < 25) first_.push_back(what);
        ++count_;
    }
    size_t count() const { return count_; }
    std::string report() const {
        std::string out;
        for (const std::string &s : first_) out += "  " + s + "\n";
        return out;
    }

private:
    std::vector<std::string> first_;
    size_t count_ = 0;
};

// An event of 0 is what the caller gets when the trace is empty or its newest record belongs to
// another trace class.
struct LastRecord {
    uint32_t event = 0;
    std::vector<uint32_t> words;
};

// Reads the newest trace record and splits it into 32-bit words. The callers use it straight after
// a library call, before anything else can add a record.
LastRecord last_record() {
    LastRecord r;
    const size_t count = host_sim_trace_count();
    if (count == 0) return r;
    uint32_t trace_class = 0;
    uint8_t bytes[HOST_TRACE_MAX_RECORD];
    const size_t size = host_sim_trace_read(count - 1, &trace_class, &r.event, bytes, sizeof bytes);
    if (trace_class != TAVRIL_TRACE_CLASS) r.event = 0;
    // Bytes that do not fill a last word are left out: a record of 10 bytes gives two words. The
    // copy through memcpy avoids reading the byte buffer through a uint32_t pointer, for which it
    // need not be aligned.
    for (size_t at = 0; at + 4 <= size; at += 4) {
        uint32_t w;
        std::memcpy(&w, bytes + at, 4);
        r.words.push_back(w);
    }
    return r;
}

class Differential : public tavril::test::PolicyTest,
                     public ::testing::WithParamInterface<uint32_t> {
protected:
    // The order matters: lay_out_file reads model_, so the model comes first, and the file must be
    // written before it is opened. The virtual hooks are called here and not in a constructor, so
    // a derived fixture's overrides take effect.
    void SetUp() override {
        PolicyTest::SetUp();
        host_sim_set_policy_id(kPolicyInForce);
        model_ = model_for(GetParam());
        file_ = lay_out_file();
        handle_ = tavril_open(dir_.write("policy.bin", file_).c_str(), 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { tavril_close(handle_); }

    // A generator of its own for each purpose, so that one comparison's
    // choices do not shift another's.
    Random rng_for(std::string_view purpose) const {
        // An FNV-1a hash of the purpose, with the seed mixed into its starting value. The
        // multiplication wraps at 32 bits by design. The same seed and purpose give the same
        // generator on every run, so a failure can be repeated.
        uint32_t h = 2166136261u ^ GetParam();
        for (unsigned char c : purpose) h = (h ^ c) * 16777619u;
        return Random(h);
    }

    // The writer's plain layout of a random model; the compiler's below.
    virtual policy::Policy model_for(uint32_t seed) const { return random_policy(seed); }
    virtual policy::Bytes lay_out_file() const { return policy::write_policy(model_); }
    // Gives the bytes that compare_permissions expects for a class blob. It has to encode as
    // lay_out_file does, so a fixture that overrides one needs to override the other to match.
    virtual policy::Bytes class_bytes(const policy::Class &cls) const {
        return policy::encode_class(cls, model_.policy_id);
    }

    void compare_types();
    void compare_derived();
    void compare_permissions();
    void compare_checks(const policy::Class &cls, uint32_t slot, const tavril_permission_t *p);

    policy::Policy model_;
    policy::Bytes file_;
    tavril_file_t *handle_ = nullptr;
    Differences diff_;
};

void Differential::compare_types() {
    for (uint32_t id = 0; id < model_.types.size(); ++id) {
        const std::string &name = model_.types[id];
        // The expected id is asked of the model by name instead of being taken from the loop
        // index, so if a name occurs twice the model decides which id it has.
        const uint32_t want = model_.type_id(name);
        const uint32_t got = tavril_get_type_id(handle_, name.c_str());
        if (got != want)
            diff_.add("type id of " + printable(name) + ": " + id_text(got) + ", model " +
                      id_text(want));
        // With TAVRIL_TYPE_NAME the name is resolved as a plain type name, so the answer has to be
        // the same id as the direct lookup's.
        const uint32_t plain = tavril_resolve_name(handle_, name.c_str(), TAVRIL_TYPE_NAME);
        if (plain != want) diff_.add("plain resolve of " + printable(name) + ": " + id_text(plain));
        const char *got_name = tavril_get_type_name(handle_, id);
        if (!got_name || name != got_name)
            diff_.add("name of " + std::to_string(id) + ": " +
                      (got_name ? printable(got_name) : "NULL") + ", model " + printable(name));
    }
    for (const std::string &name : absent_names(rng_for("absent types"), model_.types)) {
        errno = kSentinelErrno;
        const uint32_t got = tavril_get_type_id(handle_, name.c_str());
        if (got != kNone || errno != ENOTYPE)
            diff_.add("absent type " + printable(name) + ": " + id_text(got) + " errno " +
                      std::to_string(errno));
    }
    // The first id past the table is the count itself: with 3 types, ids 0 to 2 exist and 3, 4 and
    // 1003 are tried as absent, along with two very large ones.
    const uint32_t count = static_cast<uint32_t>(model_.types.size());
    for (uint32_t id : {count, count + 1, count + 1000, 0x7FFFFFFFu, kNone}) {
        errno = kSentinelErrno;
        const char *got = tavril_get_type_name(handle_, id);
        if (got || errno != ENOTYPE)
            diff_.add("name of absent id " + std::to_string(id) + ": " +
                      (got ? printable(got) : "NULL") + " errno " + std::to_string(errno));
    }
}

// Asks for every name under every source type, so a name mapped for one source is also tried where
// it is not mapped, and the model says what is expected there.
void Differential::compare_derived() {
    std::vector<std::string> names;
    std::vector<uint32_t> sources;
    for (const auto &[source, mapped] : model_.derived) {
        sources.push_back(source);
        for (const policy::DerivedName &d : mapped) names.push_back(d.name);
    }
    // std::unique removes only neighbours that are equal, so the names have to be sorted first. A
    // name that several sources share is then asked once per source.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (std::string &s : absent_names(rng_for("absent derived"), names)) names.push_back(s);
    // Source types without a record resolve nothing.
    for (uint32_t s : {0u, 1u, static_cast<uint32_t>(model_.types.size()), 0xFFFFFFEFu, kNone})
        if (!model_.derived.count(s)) sources.push_back(s);

    for (uint32_t source : sources) {
        // The resolve call takes no source type; it goes by the process's own type, which
        // therefore has to be set before the names are tried.
        host_sim_set_own_type(source);
        for (const std::string &name : names) {
            const uint32_t want = model_.derived_type(source, name);
            const uint32_t got = tavril_resolve_name(handle_, name.c_str(), 0);
            if (got != want)
                diff_.add("derived " + printable(name) + " of type " + id_text(source) + ": " +
                          id_text(got) + ", model " + id_text(want));
        }
    }
}

// Compares, for present and absent classes, the blob found by name, then each strict permission
// lookup with its errno and trace event, and hands every permission that resolves to
// compare_checks.
void Differential::compare_permissions() {
    std::vector<std::string> class_names;
    for (const policy::Class &c : model_.classes) class_names.push_back(c.name);
    std::vector<std::string> lookups = class_names;
    for (std::string &s : absent_names(rng_for("absent classes"), class_names))
        lookups.push_back(std::move(s));

    for (const std::string &class_name : lookups) {
        // Null for the absent names, which then have no permissions of their own and are tried
        // only with made-up ones.
        const policy::Class *cls = model_.find_class(class_name);
        std::vector<std::string> perms;
        if (cls)
            for (const policy::Permission &perm : cls->permissions) perms.push_back(perm.name);
        std::sort(perms.begin(), perms.end());
        perms.erase(std::unique(perms.begin(), perms.end()), perms.end());
        // The class name serves as the purpose, so each class gets its own random absent
        // permissions, whatever the order of the classes.
        for (std::string &s : absent_names(rng_for(class_name), perms)) perms.push_back(s);

        // The class blob as found by name is the writer's encoding of it.
        tavril_blob_t info{};
        // Starts as null so that the free below does nothing if a failed lookup leaves it
        // untouched.
        void *data = nullptr;
        const int rc = tavril_find_custom_blob(handle_, class_name.c_str(), &info, &data);
        if (cls) {
            // The result, type and size are tested before the bytes, so memcmp runs only on a blob
            // that was found and has the expected length.
            const policy::Bytes want = class_bytes(*cls);
            if (rc != 0 || info.type != TAVRIL_BLOB_CUST || info.size != want.size() ||
                std::memcmp(data, want.data(), want.size()) != 0)
                diff_.add("class blob " + printable(class_name) + " differs");
        } else if (rc != -1 || errno != ENOENT) {
            diff_.add("absent class blob " + printable(class_name) + " found");
        }
        std::free(data);

        for (const std::string &perm : perms) {
            const std::string what = printable(class_name) + "/" + printable(perm);
            const std::optional<uint32_t> slot = model_.resolve(class_name, perm, kPolicyInForce);
            // Emptying the trace means that a lookup which records nothing cannot be credited with
            // the record of an earlier call.
            host_sim_trace_clear();
            errno = kSentinelErrno;
            // The strict flag makes an unresolved permission come back as NULL. A plain lookup
            // would give a refusing fallback, which could not be told from a resolved permission
            // by the pointer alone.
            tavril_permission_t *p = tavril_get_permission(handle_, class_name.c_str(),
                                                           perm.c_str(), TAVRIL_PERM_STRICT);
            // Saved at once, because keep and the string building below may change errno.
            const int error = errno;
            if (p) keep(p);
            if (slot.has_value() != (p != nullptr)) {
                diff_.add("lookup " + what + ": " + (p ? "resolved" : "NULL") + ", model " +
                          (slot ? "slot " + std::to_string(*slot) : "unresolved"));
                // Everything after this point relies on both sides agreeing; in particular, a
                // non-null p then means that slot has a value.
                continue;
            }
            const int want_error = slot ? kSentinelErrno : ENOSYS;
            if (error != want_error)
                diff_.add("lookup " + what + ": errno " + std::to_string(error));
            // The lookup event names the class reached and the slot found.
            const LastRecord event = last_record();
            // These are compared from the record's second word on; the first is not checked. A
            // resolved lookup expects 0, the class id and the slot. A known class without the
            // permission expects ENOSYS, the class id and kNone, and an absent class expects
            // ENOSYS and kNone twice.
            const std::vector<uint32_t> want_words = {slot ? 0u : static_cast<uint32_t>(ENOSYS),
                                                      cls ? cls->class_id : kNone,
                                                      slot.value_or(kNone)};
            if (event.event != TAVRIL_TRACE_PERMISSION_LOOKUP || event.words.size() < 4 ||
                !std::equal(want_words.begin(), want_words.end(), event.words.begin() + 1))
                diff_.add("lookup event of " + what + " differs");
            if (p) compare_checks(*cls, *slot, p);
        }
    }
}

// Every sender type of the class and some it lacks, against object types at
// and around every bound of the class, and beyond 16 bits.
void Differential::compare_checks(const policy::Class &cls, uint32_t slot,
                                  const tavril_permission_t *p) {
    // Sets, because neighbouring types and ranges give many of the same values, and each pair
    // should be checked once.
    std::set<uint32_t> senders = {0, 1, kNone, 0x80000000u};
    std::set<uint32_t> otypes = {0, 1, 65534, 65535, 65536, 70000, kNone};
    for (const policy::ClassType &t : cls.types) {
        senders.insert({t.type_id, t.type_id - 1, t.type_id + 1});
        // Bounds are taken from all the rules of the class, not just the rule for this slot, so a
        // permission is also tried where another one's ranges begin and end. A range of 10 to 20
        // adds 9, 10, 11, 19, 20 and 21. The arithmetic is unsigned: a low of 0 also adds
        // 0xFFFFFFFF, and a high of 65535 adds 65536.
        for (const policy::Rule rule : t.rules)
            for (const policy::Range &r : rule)
                for (uint32_t v : {uint32_t{r.low}, uint32_t{r.high}})
                    otypes.insert({v - 1, v, v + 1});
    }
    for (uint32_t sender : senders) {
        for (uint32_t otype : otypes) {
            const bool want = model_.grants(cls, slot, sender, otype);
            // The first number, 4321, has to come back as the first word of the check event below.
            const sender_info info{4321, 17, sender};
            errno = kSentinelErrno;
            const int rc = tavril_check_permission(&info, otype, p);
            const int error = errno;
            const std::string what = printable(cls.name) + " slot " + std::to_string(slot) +
                                     " sender " + id_text(sender) + " otype " +
                                     std::to_string(otype);
            // A grant must return 0 and leave errno alone; a refusal must return -1 with EPERM.
            // After a mismatch the event is not compared, since it would only report the same
            // difference again.
            if (rc != (want ? 0 : -1) || error != (want ? kSentinelErrno : EPERM)) {
                diff_.add("check " + what + ": rc " + std::to_string(rc) + " errno " +
                          std::to_string(error) + ", model " + (want ? "grants" : "refuses"));
                continue;
            }
            // The trace is not cleared between checks, but a leftover record would not pass: the
            // previous check had another sender or object type, and so has other words.
            const LastRecord event = last_record();
            // Unlike the lookup event, the whole record is compared, so a missing or extra word
            // counts as a difference.
            const std::vector<uint32_t> want_words = {
                4321, sender, otype, cls.class_id, slot, want ? 0u : static_cast<uint32_t>(EPERM)};
            if (event.event != TAVRIL_TRACE_PERMISSION_CHECK || event.words != want_words)
                diff_.add("check event of " + what + " differs");
        }
    }
}

// The three comparisons collect their differences instead of stopping at the first, so one run
// shows names, derived names and permissions together.
TEST_P(Differential, LibraryAnswersAsTheModel) {
    compare_types();
    compare_derived();
    compare_permissions();
    EXPECT_EQ(diff_.count(), 0u) << "seed " << GetParam() << ", first differences:\n"
                                 << diff_.report();
}

// The seeds give the policies their variety; this makes sure that they do.
TEST(DifferentialSeeds, CoverTheShapesThatMatter) {
    // Each flag stays set once any seed's policy shows its shape, so the seeds have to cover the
    // list together and not one by one. Only models are built here; the library is not called.
    bool no_types = false, high_byte = false, prefix = false, empty_name = false;
    bool duplicate_derived = false, foreign_class = false, no_slot = false, inverted = false;
    for (uint32_t seed : kSeeds) {
        const policy::Policy p = random_policy(seed);
        no_types |= p.types.empty();
        for (const std::string &a : p.types) {
            empty_name |= a.empty();
            high_byte |= std::any_of(a.begin(), a.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            for (const std::string &b : p.types)
                prefix |= a.size() < b.size() && b.compare(0, a.size(), a) == 0;
        }
        // Looks for two entries with the same name under one source type; the same name under
        // different sources does not count.
        for (const auto &[source, names] : p.derived)
            for (size_t i = 0; i < names.size(); ++i)
                for (size_t j = i + 1; j < names.size(); ++j)
                    duplicate_derived |= names[i].name == names[j].name;
        for (const policy::Class &c : p.classes) {
            foreign_class |= c.policy_id.has_value();
            for (const policy::Permission &perm : c.permissions)
                no_slot |= perm.slot == policy::kNoSlot;
            // A range counts as inverted when its high bound is below its low one, such as 20 to
            // 10.
            for (const policy::ClassType &t : c.types)
                for (const auto &rule : t.rules)
                    for (const policy::Range &r : rule) inverted |= r.high < r.low;
        }
    }
    EXPECT_TRUE(no_types);
    EXPECT_TRUE(high_byte);
    EXPECT_TRUE(prefix);
    EXPECT_TRUE(empty_name);
    EXPECT_TRUE(duplicate_derived);
    EXPECT_TRUE(foreign_class);
    EXPECT_TRUE(no_slot);
    EXPECT_TRUE(inverted);
}

// The compiler's layout (shared rule slots, merged ranges, shared strings,
// dropped records) of the canonical model, whose answers equal the random
// model's (compile_test holds the two to it), gives the library its answers.
class CompilerLayout : public Differential {
protected:
    // SetUp stores this canonical policy in model_, so both the file and every expected answer
    // come from it and not from the random policy it was made from.
    policy::Policy model_for(uint32_t seed) const override {
        return policy::canonical_policy(random_policy(seed));
    }
    policy::Bytes lay_out_file() const override { return policy::lay_out(model_); }
    policy::Bytes class_bytes(const policy::Class &cls) const override {
        // Has to give the class encoding that lay_out puts into the file, or every class blob
        // would be reported as different.
        return policy::encode_class(cls, model_.policy_id, true);
    }
};

// GoogleTest ties a TEST_P to the fixture it names, so the derived fixture does not inherit the
// test above and needs its own.
TEST_P(CompilerLayout, LibraryAnswersAsTheModel) {
    compare_types();
    compare_derived();
    compare_permissions();
    EXPECT_EQ(diff_.count(), 0u) << "seed " << GetParam() << ", first differences:\n"
                                 << diff_.report();
}

// The seed is printed in decimal, so 0xBEEF runs as seed48879. Both suites use the prefix Seeds
// and are told apart by the fixture's name.
INSTANTIATE_TEST_SUITE_P(Seeds, CompilerLayout, ::testing::ValuesIn(kSeeds),
                         [](const auto &p) { return "seed" + std::to_string(p.param); });

INSTANTIATE_TEST_SUITE_P(Seeds, Differential, ::testing::ValuesIn(kSeeds),
                         [](const auto &p) { return "seed" + std::to_string(p.param); });

}  // namespace
