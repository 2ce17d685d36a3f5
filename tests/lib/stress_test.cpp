// Stress: 16 threads mix every operation of the library for a bounded number
// of rounds, and every answer is checked against the policy model. Phase one
// runs with a default handle set, so that a NULL handle is a shared handle;
// phase two runs with none and the default file in the working directory, so
// that a NULL handle is a temporary handle of the call. Beside NULL, threads
// share one explicitly opened handle (tag and custom blob searches, type and
// derived lookups, permission lookups -- never iteration, which belongs to
// one thread per handle), iterate over handles of their own, move the process
// between types, prepare spawn attributes, and check permissions looked up by
// other threads, handed over through atomics.
//
// Run under ThreadSanitizer it must produce no report.
//
// Beside it, a race of two threads on one handle: resets on one, blob loads
// for type lookups on the other.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

namespace policy = tavril::policy;

constexpr int kThreads = 16;
// Rounds per thread and phase. Bounded so that the test stays within a few
// seconds under ThreadSanitizer on two slow cores, where it matters most.
constexpr int kRounds = 3000;
constexpr uint32_t kPolicyId = 5;
constexpr uint32_t kShell = 1;
constexpr uint32_t kServer = 2;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kAbsentTag = 0x5A5A5A5Au;

// The sample policy with eight more classes, so that first lookups of
// different classes race to fill the class cache.
policy::Policy stress_policy() {
    policy::Policy p = tavril::test::sample_policy();
    for (uint16_t i = 0; i < 8; ++i) {
        policy::Class c;
        c.name = "c";
        c.name += std::to_string(i);
        c.class_id = 100u + i;
        c.permissions = {{"p", 0}, {"q", 1}, {"none", policy::kNoSlot}};
        const uint16_t low = static_cast<uint16_t>(10 * i);
        // One rule per permission name; "none" has no slot, so its rule is
        // never consulted.
        c.types = {
            {kServer,
             {{{low, static_cast<uint16_t>(low + 5)}},
              {{static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(1000 + i)}, {2000, 3000}},
              {}}},
            {3, {{}, {{0, 65535}}, {}}},
        };
        if (i == 7) c.policy_id = kPolicyId + 1;  // cached, but never resolves
        p.classes.push_back(c);
    }
    return p;
}

// A permission that threads look up, and the slot the model resolves it to.
struct Lookup {
    std::string class_name;
    std::string perm;
    std::optional<uint32_t> slot;
};

enum class Phase { kDefaultSet, kTemporary };

// Everything the threads share. Set up before they start and only read by
// them, except for the mailboxes and the failure list.
struct Shared {
    policy::Policy model;
    policy::Bytes file;
    std::string path;
    std::vector<tavril_blob_t> descriptors;
    std::map<std::string, policy::Bytes> class_blobs;
    std::vector<Lookup> lookups;
    // Mailbox i holds a handle for lookups[i], published by whichever thread
    // looked it up last; checkers on other threads take it with acquire.
    std::vector<std::atomic<tavril_permission_t *>> mailbox;
    tavril_file_t *shared = nullptr;
    Phase phase = Phase::kDefaultSet;

    std::mutex mutex;
    std::vector<std::string> failures;
    size_t failure_count = 0;
    std::vector<tavril_permission_t *> *kept = nullptr;

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> guard(mutex);
        if (failures.size() < 30) failures.push_back(what);
        ++failure_count;
    }
};

// Permission handles are never freed; they are kept here, reachable, for the
// leak check at exit (which runs after static destructors).
std::vector<tavril_permission_t *> *kept_permissions() {
    static auto *kept = new std::vector<tavril_permission_t *>;
    return kept;
}

bool same_descriptor(const tavril_blob_t &a, const tavril_blob_t &b) {
    return a.type == b.type && a.offset == b.offset && a.size == b.size;
}

class Worker {
public:
    Worker(Shared &s, int index) : s_(s), index_(index), rng_(0x5EED0000u + index) {}

    void run(std::latch &start) {
        start.arrive_and_wait();
        for (round_ = 0; round_ < kRounds; ++round_) one_round();
        std::lock_guard<std::mutex> guard(s_.mutex);
        s_.kept->insert(s_.kept->end(), kept_.begin(), kept_.end());
    }

private:
    void expect(bool ok, const std::string &what) {
        if (!ok)
            s_.fail("thread " + std::to_string(index_) + " round " + std::to_string(round_) +
                    (s_.phase == Phase::kDefaultSet ? " (default set): " : " (temporary): ") +
                    what);
    }

    uint32_t below(size_t n) { return static_cast<uint32_t>(rng_() % n); }

    // The shared handle, or NULL (the default handle in phase one, a
    // temporary one in phase two).
    tavril_file_t *shared_or_null() { return below(2) ? s_.shared : nullptr; }
    bool null_is_temporary(tavril_file_t *h) const { return !h && s_.phase == Phase::kTemporary; }

    void one_round() {
        switch (below(11)) {
            case 0:
                own_handle();
                break;
            case 1:
                tag_search();
                break;
            case 2:
                custom_search();
                break;
            case 3:
                type_lookups(shared_or_null());
                break;
            case 4:
                derived_lookups(shared_or_null());
                break;
            case 5:
                transition();
                break;
            case 6:
                spawn_attributes();
                break;
            case 7:
                policy_and_own_type();
                break;
            case 8:
                permission_lookup();
                break;
            case 9:
            case 10:
                permission_checks();
                break;
        }
    }

    // Blob data, when data is not NULL, must be the file's bytes at where.
    bool holds_blob(void *data, const tavril_blob_t &where) const {
        const bool same = data && where.offset + uint64_t{where.size} <= s_.file.size() &&
                          std::memcmp(data, s_.file.data() + where.offset, where.size) == 0;
        std::free(data);
        return same;
    }

    // Iteration belongs to one thread per handle: only on handles of its own.
    void own_handle() {
        tavril_file_t *h = tavril_open(s_.path.c_str(), 0);
        expect(h != nullptr, "own open");
        if (!h) return;
        tavril_blob_t info{};
        for (size_t i = 0; i < s_.descriptors.size(); ++i)
            expect(tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr) == 0 &&
                       same_descriptor(info, s_.descriptors[i]),
                   "iteration step " + std::to_string(i));
        errno = 0;
        expect(tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr) == -1 && errno == ENOENT,
               "iteration past the end");
        tavril_reset(h);
        void *data = nullptr;
        expect(tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, &data) == 0 &&
                   same_descriptor(info, s_.descriptors[0]) && holds_blob(data, info),
               "first descriptor after reset");
        // Loading blobs into the handle leaves the iteration where it is.
        type_lookups(h);
        derived_lookups(h);
        if (below(2)) permission_lookup_on(h);
        expect(tavril_find_blob(h, TAVRIL_BLOB_NEXT, &info, nullptr) == 0 &&
                   same_descriptor(info, s_.descriptors[1]),
               "iteration after lookups");
        tavril_close(h);
    }

    void tag_search() {
        static constexpr uint32_t kTags[] = {TAVRIL_BLOB_TMAP, TAVRIL_BLOB_DRVT, TAVRIL_BLOB_CIDX,
                                             kAbsentTag};
        const uint32_t tag = kTags[below(std::size(kTags))];
        tavril_file_t *h = shared_or_null();
        const tavril_blob_t *want = nullptr;
        for (const tavril_blob_t &d : s_.descriptors)
            if (!want && d.type == tag) want = &d;
        tavril_blob_t info{};
        void *data = nullptr;
        errno = 0;
        const int rc = tavril_find_blob(h, tag, &info, below(2) ? &data : nullptr);
        if (want) {
            expect(rc == 0 && same_descriptor(info, *want) && (!data || holds_blob(data, info)),
                   "tag search " + std::to_string(tag));
        } else {
            expect(rc == -1 && errno == ENOENT, "absent tag search");
        }
        // A temporary handle starts every call before the first descriptor.
        if (null_is_temporary(h))
            expect(tavril_find_blob(nullptr, TAVRIL_BLOB_NEXT, &info, nullptr) == 0 &&
                       same_descriptor(info, s_.descriptors[0]),
                   "next on a temporary handle");
    }

    void custom_search() {
        const bool absent = below(5) == 0;
        const std::string name =
            absent ? "absent" : s_.model.classes[below(s_.model.classes.size())].name;
        tavril_blob_t info{};
        void *data = nullptr;
        errno = 0;
        const int rc = tavril_find_custom_blob(shared_or_null(), name.c_str(), &info, &data);
        if (absent) {
            expect(rc == -1 && errno == ENOENT, "absent custom blob");
            return;
        }
        const policy::Bytes &want = s_.class_blobs.at(name);
        const bool same = rc == 0 && info.type == TAVRIL_BLOB_CUST && info.size == want.size() &&
                          std::memcmp(data, want.data(), want.size()) == 0;
        std::free(data);
        expect(same, "custom blob " + name);
    }

    void type_lookups(tavril_file_t *h) {
        static const std::string kAbsent[] = {"nope", "Server", "serve", "serverx", ""};
        const std::vector<std::string> &types = s_.model.types;
        const std::string name =
            below(4) ? types[below(types.size())] : kAbsent[below(std::size(kAbsent))];
        errno = 0;
        const uint32_t id = tavril_get_type_id(h, name.c_str());
        const uint32_t want = s_.model.type_id(name);
        expect(id == want && (want != kNone || errno == ENOTYPE), "type id of " + name);

        const uint32_t asked = below(types.size() + 2);
        errno = 0;
        const char *got = tavril_get_type_name(h, asked);
        if (null_is_temporary(h)) {
            expect(!got && errno == EINVAL, "type name on a temporary handle");
            return;
        }
        const std::optional<std::string_view> want_name = s_.model.type_name(asked);
        expect(want_name ? got && *want_name == got : !got && errno == ENOTYPE,
               "type name of " + std::to_string(asked));
    }

    // The process is of type shell or server, which resolve every derived
    // name alike (checked at set-up), however the threads move it.
    void derived_lookups(tavril_file_t *h) {
        static const char *const kNames[] = {"run", "child", "nope", "Run"};
        const char *name = kNames[below(std::size(kNames))];
        expect(tavril_resolve_name(h, name, 0) == s_.model.derived_type(kShell, name),
               std::string("derived ") + name);
        expect(tavril_resolve_name(h, "client", TAVRIL_TYPE_NAME) == 3, "plain resolve");
    }

    void transition() {
        tavril_file_t *h = shared_or_null();
        if (below(2)) {
            expect(tavril_transition_type(h, nullptr, 0) == 0, "transition to run");
        } else {
            expect(tavril_transition_type(h, "server", TAVRIL_TYPE_NAME) == 0,
                   "transition to server");
        }
        const uint32_t own = tavril_type_id();
        expect(own == kShell || own == kServer, "own type " + std::to_string(own));
    }

    void spawn_attributes() {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        tavril_file_t *h = shared_or_null();
        const bool by_name = below(2);
        const int rc = by_name
                           ? tavril_posix_spawnattr_settypeid(h, &attr, "log_t", TAVRIL_TYPE_NAME)
                           : tavril_posix_spawnattr_settypeid(h, &attr, nullptr, 0);
        uint32_t xflags = 0;
        uint32_t child = 0;
        const bool recorded = host_sim_spawnattr_get(&attr, &xflags, &child) == 0;
        expect(rc == 0 && recorded && (xflags & HOST_SPAWN_APPLY_TYPE) &&
                   child == (by_name ? 5u : s_.model.derived_type(kShell, "child")),
               "spawn attributes");
        posix_spawnattr_destroy(&attr);
    }

    void policy_and_own_type() {
        uint32_t id = 0;
        expect(tavril_get_policy_id(&id) == 0 && id == kPolicyId, "policy id");
        const uint32_t own = tavril_type_id();
        expect(own == kShell || own == kServer, "own type " + std::to_string(own));
    }

    void permission_lookup() {
        if (below(3) == 0) {
            tavril_file_t *h = tavril_open(s_.path.c_str(), 0);
            expect(h != nullptr, "own open for a lookup");
            permission_lookup_on(h);
            tavril_close(h);
        } else {
            permission_lookup_on(shared_or_null());
        }
    }

    void permission_lookup_on(tavril_file_t *h) {
        const size_t i = below(s_.lookups.size());
        const Lookup &l = s_.lookups[i];
        const bool strict = below(2);
        errno = 0;
        tavril_permission_t *p = tavril_get_permission(h, l.class_name.c_str(), l.perm.c_str(),
                                                       strict ? TAVRIL_PERM_STRICT : 0);
        const int error = errno;
        const std::string what = "lookup " + l.class_name + "/" + l.perm;
        if (!p) {
            expect(strict && !l.slot && error == ENOSYS, what);
            return;
        }
        kept_.push_back(p);
        expect(l.slot || !strict, what + " resolved");
        check_with(l, p);
        s_.mailbox[i].store(p, std::memory_order_release);
    }

    // Checks with handles that other threads looked up.
    void permission_checks() {
        const size_t i = below(s_.lookups.size());
        if (const tavril_permission_t *p = s_.mailbox[i].load(std::memory_order_acquire))
            check_with(s_.lookups[i], p);
    }

    void check_with(const Lookup &l, const tavril_permission_t *p) {
        const policy::Class *cls = s_.model.find_class(l.class_name);
        static constexpr uint32_t kSenders[] = {0, 2, 3, 4, 99};
        static constexpr uint32_t kObjects[] = {0,    4,    5,    6,     10,   15,   16,
                                                45,   70,   75,   76,    1003, 1999, 2000,
                                                2500, 3000, 3001, 65535, 65536};
        for (int k = 0; k < 4; ++k) {
            const uint32_t sender = kSenders[below(std::size(kSenders))];
            const uint32_t otype = kObjects[below(std::size(kObjects))];
            const bool want = l.slot && cls && s_.model.grants(*cls, *l.slot, sender, otype);
            const sender_info info{1000 + index_, 40 + index_, sender};
            errno = 0;
            const int rc = tavril_check_permission(&info, otype, p);
            expect(want ? rc == 0 : rc == -1 && errno == EPERM,
                   "check " + l.class_name + "/" + l.perm + " sender " + std::to_string(sender) +
                       " otype " + std::to_string(otype));
        }
    }

    Shared &s_;
    int index_;
    int round_ = 0;
    std::mt19937 rng_;
    std::vector<tavril_permission_t *> kept_;
};

class Stress : public tavril::test::PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        host_sim_set_policy_id(kPolicyId);
        host_sim_set_own_type(kShell);
        s_.kept = kept_permissions();
        s_.model = stress_policy();
        s_.file = policy::write_policy(s_.model);
        s_.path = dir_.write("policy.bin", s_.file);
        dir_.write(tavril::test::kDefaultPolicy, s_.file);

        const uint32_t count = policy::get_u32(s_.file, 8);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = sizeof(tavril_file_header_t) + i * sizeof(tavril_blob_t);
            s_.descriptors.push_back({policy::get_u32(s_.file, at),
                                      policy::get_u32(s_.file, at + 4),
                                      policy::get_u32(s_.file, at + 8)});
        }
        ASSERT_GE(s_.descriptors.size(), 2u);

        // The threads move the process between shell and server; the test
        // relies on the two resolving every derived name alike.
        for (const char *name : {"run", "child", "nope", "Run"})
            ASSERT_EQ(s_.model.derived_type(kShell, name), s_.model.derived_type(kServer, name));

        for (const policy::Class &c : s_.model.classes) {
            s_.class_blobs[c.name] = policy::encode_class(c, s_.model.policy_id);
            std::vector<std::string> perms;
            for (const policy::Permission &p : c.permissions) perms.push_back(p.name);
            perms.push_back("absent");
            for (const std::string &perm : perms)
                s_.lookups.push_back({c.name, perm, s_.model.resolve(c.name, perm, kPolicyId)});
        }
        s_.lookups.push_back({"absent", "read", std::nullopt});
        s_.mailbox = std::vector<std::atomic<tavril_permission_t *>>(s_.lookups.size());
    }

    void TearDown() override { tavril_close(s_.shared); }

    void run_phase(Phase phase) {
        s_.phase = phase;
        std::latch start(kThreads);
        std::vector<std::unique_ptr<Worker>> workers;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            workers.push_back(std::make_unique<Worker>(s_, t));
            threads.emplace_back([&start, w = workers.back().get()] { w->run(start); });
        }
        for (std::thread &t : threads) t.join();
    }

    std::string failures() {
        std::string out;
        for (const std::string &f : s_.failures) out += "  " + f + "\n";
        return out;
    }

    Shared s_;
};

TEST_F(Stress, EveryOperationAnswersAsTheModelUnderLoad) {
    // Some permissions are looked up before any thread starts, so that
    // checks on other threads begin at once.
    for (size_t i = 0; i < s_.lookups.size(); i += 3) {
        tavril_permission_t *p = tavril_get_permission(nullptr, s_.lookups[i].class_name.c_str(),
                                                       s_.lookups[i].perm.c_str(), 0);
        ASSERT_NE(p, nullptr);
        s_.kept->push_back(p);
        s_.mailbox[i].store(p);
    }

    tavril_file_t *default_handle = tavril_open(s_.path.c_str(), TAVRIL_USE_AS_DEFAULT);
    ASSERT_NE(default_handle, nullptr);
    s_.shared = tavril_open(s_.path.c_str(), 0);
    ASSERT_NE(s_.shared, nullptr);
    run_phase(Phase::kDefaultSet);
    tavril_close(default_handle);

    run_phase(Phase::kTemporary);

    EXPECT_EQ(s_.failure_count, 0u) << "first failures:\n" << failures();
}

// One thread iterates over a handle and resets it, without a lock as it may;
// another looks types up on the same handle without iterating, as the rules
// allow. The type map lies past the end of the file, so it is never cached
// and every lookup searches the descriptor table again. No reset may be
// undone: after each one the iteration starts at the first descriptor.
TEST(ResetRace, TypeLookupsOnAnotherThreadNeverUndoAReset) {
    constexpr int kRaceRounds = 20000;
    constexpr uint32_t kTags[] = {0x31474154u, 0x32474154u, 0x33474154u};  // "TAG1".."TAG3"
    host_sim_reset();
    const tavril::test::ScratchDir dir;
    policy::FileBuilder file;
    for (uint32_t tag : kTags) file.add_blob(tag, policy::Bytes{static_cast<uint8_t>(tag >> 24)});
    file.add_raw_descriptor(TAVRIL_BLOB_TMAP, 0x100000, 64);
    const tavril::test::Handle h = tavril::test::open_handle(dir.write("race.bin", file.build()));
    ASSERT_TRUE(h);

    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::atomic<int> wrong_lookups{0};
    std::thread looker([&] {
        while (!done.load(std::memory_order_relaxed)) {
            errno = 0;
            if (tavril_get_type_id(h.get(), "init") != kNone || errno != ENOTYPE) ++wrong_lookups;
            ++lookups;
        }
    });
    while (lookups.load() == 0) std::this_thread::yield();  // the race needs both running
    int lost_resets = 0;
    int wrong_steps = 0;
    for (int round = 0; round < kRaceRounds; ++round) {
        tavril_reset(h.get());
        tavril_blob_t first{};
        tavril_blob_t second{};
        if (tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &first, nullptr) != 0 ||
            first.type != kTags[0])
            ++lost_resets;
        if (tavril_find_blob(h.get(), TAVRIL_BLOB_NEXT, &second, nullptr) != 0 ||
            second.type != kTags[1])
            ++wrong_steps;
    }
    done.store(true);
    looker.join();
    EXPECT_EQ(lost_resets, 0) << "of " << kRaceRounds << " resets, with " << lookups.load()
                              << " lookups meanwhile";
    EXPECT_EQ(wrong_steps, 0);
    EXPECT_EQ(wrong_lookups.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

}  // namespace
