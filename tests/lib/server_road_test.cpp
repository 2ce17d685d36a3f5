// server_road_test.cpp: what a server does with the library, end to end. It
// opens the policy, looks every permission up once at start-up, and then
// checks each message it receives; with no policy in force it runs on the
// fallback that grants only root senders. Last, many server threads look
// permissions up and check messages at once.
//
// Every case runs as a process of its own, so the class cache and the policy
// id fetched once start empty in each.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using policy::Bytes;
using tavril::test::check_event;
using tavril::test::event_bytes;
using tavril::test::kDefaultPolicy;
using tavril::test::keep;
using tavril::test::lookup_event;
using tavril::test::own_pid;
using tavril::test::PolicyTest;
using tavril::test::trace_events;

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kPolicyId = 5;  // the policy sample_policy() is built for
constexpr int kSentinel = 4242;    // an errno value that no call of the library sets

using ServerRoad = PolicyTest;

// ===========================================================================
// A policy in force: look up once, then check a stream of messages.
// ===========================================================================

TEST_F(ServerRoad, LooksUpOnceThenChecksEveryMessage) {
    // The host runs policy 5, and the server's policy file holds it.
    host_sim_set_policy_id(kPolicyId);
    const std::string path =
        dir_.write("server-policy.bin", policy::write_policy(tavril::test::sample_policy()));
    tavril_file_t *const policy_file = tavril_open(path.c_str(), TAVRIL_USE_AS_DEFAULT);
    ASSERT_NE(policy_file, nullptr);

    // Start-up: each permission the server needs, looked up once, through the
    // default handle or the handle itself. "exec" has no rule in the class; a
    // server that can live without it asks without TAVRIL_PERM_STRICT and
    // gets a permission that refuses every sender.
    host_sim_trace_clear();
    errno = kSentinel;
    tavril_permission_t *const read =
        keep(tavril_get_permission(nullptr, "file", "read", TAVRIL_PERM_STRICT));
    tavril_permission_t *const write =
        keep(tavril_get_permission(policy_file, "file", "write", TAVRIL_PERM_STRICT));
    tavril_permission_t *const connect =
        keep(tavril_get_permission(nullptr, "net", "connect", TAVRIL_PERM_STRICT));
    tavril_permission_t *const exec = keep(tavril_get_permission(nullptr, "file", "exec", 0));
    EXPECT_EQ(errno, kSentinel);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    ASSERT_NE(connect, nullptr);
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(host_sim_policy_requests(), 1u) << "the policy id is asked for once";
    const std::vector<Bytes> expected_lookups = {
        lookup_event(0, 7, 0, "file", "read"),
        lookup_event(0, 7, 1, "file", "write"),
        lookup_event(0, 9, 0, "net", "connect"),
        lookup_event(0, 7, kNone, "file", "exec"),
    };
    EXPECT_EQ(event_bytes(TAVRIL_TRACE_PERMISSION_LOOKUP), expected_lookups);

    // The senders: two server processes (type 2), a client (type 3) and a
    // shell (type 1), each on its own connection.
    const sender_info server{300, 10, 2};
    const sender_info client{301, 11, 3};
    const sender_info shell{302, 12, 1};
    const sender_info server2{303, 13, 2};

    struct Message {
        const sender_info &from;
        const tavril_permission_t *permission;
        uint32_t class_id;  // kNone: the unresolved permission, which emits no event
        uint32_t slot;
        uint32_t otype;
        bool granted;
    };
    const Message stream[] = {
        {server, read, 7, 0, 4, true},        // server reads file_t
        {server, read, 7, 0, 5, true},        // and log_t
        {client, read, 7, 0, 4, true},        // client reads file_t
        {client, read, 7, 0, 5, false},       // but not log_t
        {server, write, 7, 1, 4, true},       // server writes file_t
        {server2, write, 7, 1, 5, false},     // not log_t
        {client, write, 7, 1, 4, false},      // client writes nothing
        {shell, read, 7, 0, 4, false},        // shell has no rules in "file"
        {server, connect, 9, 0, 15, true},    // server connects in 10..20
        {server2, connect, 9, 0, 25, false},  // not in the gap
        {server, connect, 9, 0, 40, true},    // 30..40
        {client, connect, 9, 0, 15, false},   // client has no rules in "net"
        {server, exec, kNone, kNone, 4, false}, {client, exec, kNone, kNone, 4, false},
        {server2, read, 7, 0, 0x10004, false},  // object types above 65535 lie in no range
    };
    const auto deliver = [](const Message &m) {
        SCOPED_TRACE("sender " + std::to_string(m.from.pid) + " otype " + std::to_string(m.otype));
        host_sim_trace_clear();
        errno = kSentinel;
        EXPECT_EQ(tavril_check_permission(&m.from, m.otype, m.permission), m.granted ? 0 : -1);
        EXPECT_EQ(errno, m.granted ? kSentinel : EPERM);
        const std::vector<Bytes> events = event_bytes(TAVRIL_TRACE_PERMISSION_CHECK);
        if (m.class_id == kNone) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], check_event(m.from, m.otype, m.class_id, m.slot, m.granted));
        }
    };
    for (const Message &m : stream) deliver(m);

    // Closing the policy file takes nothing away: the permissions keep
    // deciding alike, and no lookup or policy request happens again.
    tavril_close(policy_file);
    for (const Message &m : stream) deliver(m);
    EXPECT_EQ(host_sim_policy_requests(), 1u);
}

// ===========================================================================
// No policy in force: the fallback grants root senders only.
// ===========================================================================

TEST_F(ServerRoad, WithoutPolicyGrantsOnlyRootSenders) {
    host_sim_set_policy_id(0);
    dir_.write(kDefaultPolicy, policy::write_policy(tavril::test::sample_policy()));

    // A strict server learns that no policy is in force; a lenient one gets
    // the no-policy permission, for any class and name, without an error.
    host_sim_trace_clear();
    errno = kSentinel;
    EXPECT_EQ(keep(tavril_get_permission(nullptr, "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    errno = kSentinel;
    tavril_permission_t *const read = keep(tavril_get_permission(nullptr, "file", "read", 0));
    tavril_permission_t *const other = keep(tavril_get_permission(nullptr, "nosuch", "x", 0));
    EXPECT_EQ(errno, kSentinel);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(other, nullptr);
    const std::vector<Bytes> expected_lookups = {
        lookup_event(ENOTSUP, kNone, kNone, "file", "read"),
        lookup_event(0, kNone, kNone, "file", "read"),
        lookup_event(0, kNone, kNone, "nosuch", "x"),
    };
    EXPECT_EQ(event_bytes(TAVRIL_TRACE_PERMISSION_LOOKUP), expected_lookups);

    constexpr int kRootConnection = 20, kUserConnection = 21, kUnknownConnection = 22;
    host_sim_set_sender_euid(kRootConnection, 0);
    host_sim_set_sender_euid(kUserConnection, 1000);

    struct Message {
        sender_info from;
        uint32_t otype;
        bool granted;  // while the root sender is root
    };
    constexpr Message kStream[] = {
        {{400, kRootConnection, 2}, 4, true},
        {{400, kRootConnection, 2}, 0xFFFFFFFFu, true},  // whatever the object type
        {{401, kRootConnection, 77}, 65536, true},       // whatever the sender type
        {{402, kUserConnection, 2}, 4, false},
        {{402, kUserConnection, 0}, 0, false},
        {{403, kUnknownConnection, 2}, 4, false},  // the host cannot tell who sent it
    };
    const auto deliver_all = [&](bool root_is_root) {
        for (const Message &m : kStream) {
            const bool granted =
                m.granted && (root_is_root || m.from.connection_id != kRootConnection);
            for (const tavril_permission_t *permission : {read, other}) {
                host_sim_trace_clear();
                errno = kSentinel;
                EXPECT_EQ(tavril_check_permission(&m.from, m.otype, permission), granted ? 0 : -1)
                    << "sender " << m.from.pid << " otype " << m.otype;
                EXPECT_EQ(errno, granted ? kSentinel : EPERM);
                EXPECT_TRUE(event_bytes(TAVRIL_TRACE_PERMISSION_CHECK).empty());
            }
        }
    };
    deliver_all(true);

    // The root sender drops its privileges: from now on it is refused too.
    host_sim_set_sender_euid(kRootConnection, 1000);
    deliver_all(false);
}

// ===========================================================================
// Many threads looking up and checking at once.
//
// Every policy file here holds the classes "file", "net" and "log" with the
// same rules, except that the class of file k carries its own class ids and
// grants one object type of its own (marker(k)). A class read from two files
// would therefore show up as handles that disagree about the class id (in the
// lookup events) and about the marker they grant. Each thread's first lookup
// of a class goes through a handle on a file of its own, so racing first
// lookups would read different files.
// ===========================================================================

constexpr int kThreads = 8;
constexpr int kFiles = kThreads + 2;  // 0: shared, 1: the default file, 2 + t: thread t's own
constexpr int kRoundOneLookups = 40;  // per thread
constexpr int kChecks = 4000;         // per thread, in round two
constexpr int kLookupEvery = 250;     // round two: one lookup every so many checks

uint32_t marker(int file) { return 1000u + static_cast<uint32_t>(file); }

policy::Policy thread_policy(int file) {
    const uint16_t m = static_cast<uint16_t>(marker(file));
    const uint32_t k = static_cast<uint32_t>(file);
    policy::Policy p = tavril::test::sample_policy();
    policy::Class &f = p.classes[0];
    f.class_id = 100 + k;
    f.types = {{2, {{{4, 5}, {m, m}}, {{4, 4}}, {}}}, {3, {{{4, 4}, {m, m}}, {}, {}}}};
    policy::Class &net = p.classes[1];
    net.class_id = 200 + k;
    net.types = {{2, {{{10, 20}, {30, 40}, {m, m}}}}};
    policy::Class log;
    log.name = "log";
    log.class_id = 300 + k;
    log.permissions = {{"append", 0}};
    log.types = {{2, {{}}}, {3, {{{0, 9}, {m, m}}}}};
    p.classes.push_back(log);
    return p;
}

// A permission the threads look up, and one decision that every file's
// class makes alike (granted exactly when the permission resolves).
struct Wanted {
    const char *cls;
    const char *perm;
    uint32_t slot;  // kNone: does not resolve (the lookup falls back)
    uint32_t probe_type;
    uint32_t probe_otype;
};

constexpr Wanted kRoundOne[] = {
    {"file", "read", 0, 2, 4},     {"net", "connect", 0, 2, 15}, {"file", "write", 1, 2, 4},
    {"file", "exec", kNone, 2, 4}, {"ghost", "x", kNone, 2, 4},
};
constexpr Wanted kLogAppend = {"log", "append", 0, 3, 5};

enum class Kind { kShared, kDefault, kNull, kOwn };

struct Got {
    const Wanted *wanted;
    const tavril_permission_t *permission;
};

// What one thread saw: its lookups, the events it caused, and the first of
// any results that differed from what they must be.
struct ThreadLog {
    std::vector<Got> lookups;
    size_t events = 0;
    size_t failures = 0;
    std::string first_failure;

    void expect(bool ok, const std::string &what) {
        if (ok) return;
        if (failures++ == 0) first_failure = what;
    }
};

class ConcurrentServer {
public:
    ConcurrentServer(const tavril::test::ScratchDir &dir, bool default_handle) {
        for (int k = 0; k < kFiles; ++k) policies_.push_back(thread_policy(k));
        shared_ = open(dir.write("shared.bin", policy::write_policy(policies_[0])));
        dir.write(kDefaultPolicy, policy::write_policy(policies_[1]));
        // Without a default handle, NULL and "default" mean a temporary
        // handle on the default file, opened and closed in every call.
        if (default_handle) default_ = tavril_open(nullptr, TAVRIL_USE_AS_DEFAULT);
        EXPECT_EQ(default_handle, default_ != nullptr);
        for (int t = 0; t < kThreads; ++t)
            own_.push_back(open(dir.write("own-" + std::to_string(t) + ".bin",
                                          policy::write_policy(policies_[2 + t]))));
    }

    ~ConcurrentServer() {
        for (tavril_file_t *h : own_) tavril_close(h);
        tavril_close(default_);
        tavril_close(shared_);
    }

    // Round one: the threads look up the classes for the first time, all at once.
    void round_one() {
        run([this](int t, ThreadLog &log) {
            for (int i = 0; i < kRoundOneLookups; ++i) {
                const Kind kind = i < static_cast<int>(std::size(kRoundOne))
                                      ? Kind::kOwn
                                      : static_cast<Kind>((t + i) % 4);
                look_up(t, kind, kRoundOne[i % std::size(kRoundOne)], log);
            }
        });
        round_one_ = logs_;
    }

    // Which file each class was read from, learned from round one's lookup
    // events; all of one class must name the same class id.
    void learn_winners() {
        size_t lookups = 0;
        std::map<std::string, std::vector<uint32_t>> ids;
        for (const auto &record : trace_events(TAVRIL_TRACE_PERMISSION_LOOKUP)) {
            ++lookups;
            ASSERT_GT(record.bytes.size(), 16u);
            EXPECT_EQ(policy::get_u32(record.bytes, 0), own_pid());
            EXPECT_EQ(policy::get_u32(record.bytes, 4), 0u) << "no lookup reports an error";
            ids[reinterpret_cast<const char *>(record.bytes.data() + 16)].push_back(
                policy::get_u32(record.bytes, 8));
        }
        EXPECT_EQ(lookups, size_t{kThreads} * kRoundOneLookups);
        for (const auto &[cls, class_ids] : ids) {
            SCOPED_TRACE(cls);
            for (const uint32_t id : class_ids) EXPECT_EQ(id, class_ids.front());
            if (cls == "ghost") {
                EXPECT_EQ(class_ids.front(), kNone);
                continue;
            }
            const uint32_t base = cls == "file" ? 100 : 200;
            ASSERT_GE(class_ids.front(), base);
            ASSERT_LT(class_ids.front(), base + kFiles);
            winner_[cls] = static_cast<int>(class_ids.front() - base);
        }
        ASSERT_EQ(winner_.size(), 2u);
    }

    // Round two: each thread checks thousands of messages on the handles that
    // the next thread looked up in round one, while every thread now and then
    // looks a permission up, among them "log", read for the first time now.
    void round_two() {
        run([this](int t, ThreadLog &log) {
            look_up(t, Kind::kOwn, kLogAppend, log);
            const std::vector<Got> &theirs = round_one_[(t + 1) % kThreads].lookups;
            const sender_info senders[] = {{2000 + t, t, 2}, {2100 + t, t, 3}, {2200 + t, t, 1}};
            for (int c = 0; c < kChecks; ++c) {
                if (c % kLookupEvery == 0)
                    look_up(t, static_cast<Kind>((t + c / kLookupEvery) % 4),
                            (c / kLookupEvery) % 2 ? kLogAppend : kRoundOne[0], log);
                const Got &got = theirs[static_cast<size_t>(c) % theirs.size()];
                const sender_info &sender = senders[(c / 7) % 3];
                const uint32_t otype = otypes_[static_cast<size_t>(c / 3) % otypes_.size()];
                check(sender, otype, got, log);
            }
        });
    }

    // The file "log" was read from: the marker that the first "log" handle
    // grants. Every "log" handle of round two must grant that marker only.
    void expect_log_read_once() {
        const tavril_permission_t *first = nullptr;
        for (const ThreadLog &log : logs_)
            for (const Got &got : log.lookups)
                if (got.wanted == &kLogAppend && !first) first = got.permission;
        ASSERT_NE(first, nullptr);
        const sender_info sender{3000, 0, 3};
        int winner = -1;
        for (int k = 0; k < kFiles; ++k)
            if (tavril_check_permission(&sender, marker(k), first) == 0) {
                EXPECT_EQ(winner, -1) << "two markers granted";
                winner = k;
            }
        ASSERT_NE(winner, -1);
        EXPECT_GE(winner, 2) << "the first \"log\" lookups went through the threads' own files";
        ThreadLog verdict;
        size_t log_handles = 0;
        for (const ThreadLog &log : logs_)
            for (const Got &got : log.lookups)
                if (got.wanted == &kLogAppend) {
                    ++log_handles;
                    for (int k = 0; k < kFiles; ++k)
                        verdict.expect(
                            (tavril_check_permission(&sender, marker(k), got.permission) == 0) ==
                                (k == winner),
                            "a \"log\" handle disagrees at marker " + std::to_string(k));
                }
        EXPECT_GT(log_handles, size_t{kThreads});
        EXPECT_EQ(verdict.failures, 0u) << verdict.first_failure;
    }

    // Every lookup and every check of a resolved permission made one event.
    size_t events_caused() const {
        size_t events = 0;
        for (const ThreadLog &log : logs_) events += log.events;
        return events;
    }

    void expect_no_failures() const {
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(logs_[t].failures, 0u) << "thread " << t << ": " << logs_[t].first_failure;
    }

private:
    static tavril_file_t *open(const std::string &path) {
        tavril_file_t *h = tavril_open(path.c_str(), 0);
        EXPECT_NE(h, nullptr) << path;
        return h;
    }

    template <typename Work>
    void run(Work work) {
        logs_.assign(kThreads, ThreadLog{});
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                work(t, logs_[t]);
            });
        for (std::thread &thread : threads) thread.join();
    }

    tavril_file_t *handle(int t, Kind kind) const {
        switch (kind) {
            case Kind::kShared:
                return shared_;
            case Kind::kDefault:
                return default_;
            case Kind::kNull:
                return nullptr;
            case Kind::kOwn:
                return own_[t];
        }
        return nullptr;
    }

    // A lenient lookup: it must return a handle, leave errno alone, and make
    // the decision that every file's class makes alike. Once the file of a
    // class is known, it must grant that file's marker and no other.
    void look_up(int t, Kind kind, const Wanted &w, ThreadLog &log) {
        errno = kSentinel;
        const tavril_permission_t *p =
            keep(tavril_get_permission(handle(t, kind), w.cls, w.perm, 0));
        const std::string what = std::string(w.cls) + "/" + w.perm + " via kind " +
                                 std::to_string(static_cast<int>(kind));
        log.expect(errno == kSentinel, what + ": errno " + std::to_string(errno));
        log.expect(p != nullptr, what + ": no handle");
        ++log.events;
        if (!p) return;
        log.lookups.push_back({&w, p});
        const sender_info sender{1000 + t, t, w.probe_type};
        const bool resolves = w.slot != kNone;
        errno = kSentinel;
        log.expect((tavril_check_permission(&sender, w.probe_otype, p) == 0) == resolves,
                   what + ": probe decided wrongly");
        log.expect(errno == (resolves ? kSentinel : EPERM), what + ": probe errno");
        if (resolves) ++log.events;
        const auto known = winner_.find(w.cls);
        if (!resolves || known == winner_.end()) return;
        for (const int k : {known->second, (known->second + 1) % kFiles}) {
            const sender_info marked{1000 + t, t, w.probe_type};
            log.expect(
                (tavril_check_permission(&marked, marker(k), p) == 0) == (k == known->second),
                what + ": not the class read first (marker " + std::to_string(k) + ")");
            ++log.events;
        }
    }

    // What the class read first decides; a permission that did not resolve
    // refuses every sender.
    bool expected(const Wanted &w, const sender_info &sender, uint32_t otype) const {
        if (w.slot == kNone) return false;
        const policy::Policy &p = policies_[static_cast<size_t>(winner_.at(w.cls))];
        return p.grants(*p.find_class(w.cls), w.slot, sender.type_id, otype);
    }

    void check(const sender_info &sender, uint32_t otype, const Got &got, ThreadLog &log) {
        const Wanted &w = *got.wanted;
        const bool resolves = w.slot != kNone;
        const bool granted = expected(w, sender, otype);
        errno = kSentinel;
        const int result = tavril_check_permission(&sender, otype, got.permission);
        const int error = errno;
        log.expect(result == (granted ? 0 : -1) && error == (granted ? kSentinel : EPERM),
                   std::string(w.cls) + "/" + w.perm + " type " + std::to_string(sender.type_id) +
                       " otype " + std::to_string(otype) + ": result " + std::to_string(result) +
                       " errno " + std::to_string(error));
        if (resolves) ++log.events;
    }

    std::vector<policy::Policy> policies_;
    tavril_file_t *shared_ = nullptr;
    tavril_file_t *default_ = nullptr;
    std::vector<tavril_file_t *> own_;
    std::vector<ThreadLog> logs_;
    std::vector<ThreadLog> round_one_;
    std::map<std::string, int> winner_;  // class name -> file it was read from
    const std::vector<uint32_t> otypes_ = [] {
        std::vector<uint32_t> v = {0, 4, 5, 6, 9, 10, 15, 20, 25, 35, 40, 41, 65535, 65536};
        for (int k = 0; k < kFiles; ++k) v.push_back(marker(k));
        return v;
    }();
};

void run_concurrent_server(const tavril::test::ScratchDir &dir, bool default_handle) {
    host_sim_set_policy_id(kPolicyId);
    ConcurrentServer server(dir, default_handle);

    host_sim_trace_clear();
    server.round_one();
    server.expect_no_failures();
    ASSERT_NO_FATAL_FAILURE(server.learn_winners());
    // The lookups and the probing checks of round one, each one event.
    EXPECT_EQ(host_sim_trace_count(), server.events_caused());

    host_sim_trace_clear();
    server.round_two();
    server.expect_no_failures();
    EXPECT_EQ(host_sim_trace_count(), server.events_caused());
    server.expect_log_read_once();
    EXPECT_EQ(host_sim_policy_requests(), 1u) << "the policy id is asked for once";
}

TEST_F(ServerRoad, ManyThreadsWithDefaultHandle) { run_concurrent_server(dir_, true); }

TEST_F(ServerRoad, ManyThreadsWithTemporaryHandles) { run_concurrent_server(dir_, false); }

}  // namespace
