// host_sim_test.cpp: the simulated host's services and the controls that
// steer them.
#include "support/support.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tavril::test {
namespace {

using test::PrintTo;  // found by GoogleTest through argument-dependent lookup only

// Fixture for the tests here, bare or as a base of the parameterised fixtures. The simulated host
// keeps its state for the whole process, so each test begins with a reset; nothing is undone
// afterwards, and what a test leaves behind lasts until the next SetUp.
class HostSimTest : public ::testing::Test {
protected:
    // The tests assert absolute call and record counts, such as exactly 3 policy requests, which
    // hold only because the counters start at 0 here.
    void SetUp() override { host_sim_reset(); }
};

// Ties a queried record to host_free_type_record, so a failed assertion that leaves the test early
// still releases it. unique_ptr skips its deleter for a null pointer, so a failed query leads to
// no free call.
struct TypeRecordFree {
    void operator()(host_type_record *r) const { host_free_type_record(r); }
};
using TypeRecord = std::unique_ptr<host_type_record, TypeRecordFree>;

// The defaults are the accepted combination of connection and flags. The bad-query cases pass both
// explicitly and spoil one of them. A null result means that the host refused the query.
TypeRecord query_own_type(int32_t connection = HOST_SELF_CONNECTION,
                          uint32_t flags = HOST_QUERY_TYPE_GROUPS) {
    return TypeRecord(host_query_own_type_id(connection, flags));
}

// The request as one word, with the type in the low 16 bits and the subtype in the high 16. With
// type 32 and subtype 1, the pair the malformed rows vary, it is 0x00010020.
constexpr uint32_t kPolicyRequestWord =
    HOST_POLICY_ID_REQUEST_TYPE | (HOST_POLICY_ID_REQUEST_SUBTYPE << 16);

// Sends a well-formed policy-id request; the reply lands in the same bytes.
int request_policy_id(uint32_t *reply) {
    // One object serves as request and reply, so the host has to read the request before it writes
    // its answer. *reply is assigned even when the request fails, so callers may rely on it only
    // when the result is 4, the size of the reply.
    policy_id_request message{};
    message.request.type = HOST_POLICY_ID_REQUEST_TYPE;
    message.request.subtype = HOST_POLICY_ID_REQUEST_SUBTYPE;
    const int result = host_process_manager_request(HOST_PROCESS_MANAGER_CONNECTION, &message,
                                                    sizeof message, &message, sizeof message);
    *reply = message.policy_id;
    return result;
}

// ===========================================================================
// Reset
// ===========================================================================

TEST_F(HostSimTest, ResetRestoresEveryDefault) {
    // The test moves the controls and counters away from their defaults, resets once, then probes
    // them one by one. The order of the first half matters: each successful call comes before the
    // failure set for the same service, and the trace event comes before tracing is turned off, so
    // that there is something for the reset to clear.
    SpawnAttr attr;
    ASSERT_EQ(host_spawnattr_set_xflags(attr.get(), 0x5), 0);
    uint32_t reply = 0;
    host_sim_set_policy_id(9);
    ASSERT_EQ(request_policy_id(&reply), 4);
    host_sim_fail_policy_request(EIO);
    host_sim_set_own_type(7);
    ASSERT_TRUE(query_own_type());
    host_sim_fail_own_type_query(1);
    ASSERT_EQ(host_set_own_type_id(8), 0);
    host_sim_fail_set_type(-3, EPERM);
    for (int which = 1; which <= 3; ++which) host_sim_fail_spawnattr(which, EIO);
    host_sim_set_sender_euid(5, 0);
    host_sim_set_stack_available(4096);
    const uint8_t byte = 1;
    ASSERT_EQ(host_trace_event(1, 2, &byte, 1), 0);
    host_sim_trace_enable(0);

    host_sim_reset();

    EXPECT_EQ(host_sim_policy_requests(), 0u);
    EXPECT_EQ(host_sim_own_type_queries(), 0u);
    EXPECT_EQ(host_sim_set_type_calls(), 0u);
    EXPECT_EQ(host_sim_trace_count(), 0u);
    // The attribute object is still alive, but its record in the simulated host must be gone; -1
    // means that no record exists for this address.
    EXPECT_EQ(host_sim_spawnattr_get(attr.get(), nullptr, nullptr), -1);

    reply = 0xDEADBEEF;
    EXPECT_EQ(request_policy_id(&reply), 4);
    // Before the call the message bytes held the nonzero request word, so reading 0 shows that the
    // host really wrote the default policy id over it.
    EXPECT_EQ(reply, 0u);
    const TypeRecord own = query_own_type();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->groups[0], 0u);
    EXPECT_EQ(host_set_own_type_id(3), 0);
    uint32_t xflags = 1;
    EXPECT_EQ(host_spawnattr_get_xflags(attr.get(), &xflags), 0);
    EXPECT_EQ(xflags, 0u);
    EXPECT_EQ(host_spawnattr_set_xflags(attr.get(), 0x2), 0);
    EXPECT_EQ(host_spawnattr_set_type_id(attr.get(), 4), 0);
    host_credentials cred{};
    errno = 0;
    // Connection 5 was declared with effective user id 0 above. ESRCH shows that the declaration
    // itself was dropped, not merely its value changed.
    EXPECT_EQ(host_query_sender_credentials(5, &cred, 0, nullptr), -1);
    EXPECT_EQ(errno, ESRCH);
    // Without a fixed figure the host measures the real stack, whose size cannot be predicted
    // here, so the test only rules out the 4096 set earlier.
    EXPECT_NE(host_stack_available(), 4096u);
    EXPECT_EQ(host_trace_event(1, 2, &byte, 1), 0);
    // The return value alone would not show that tracing is on again, because a disabled trace
    // also returns 0. The count of 1 does, and it shows that numbering restarted as well.
    EXPECT_EQ(host_sim_trace_count(), 1u);
}

// ===========================================================================
// Process manager
// ===========================================================================

TEST_F(HostSimTest, PolicyRequestRepliesWithTheSetPolicyId) {
    uint32_t reply = 0xDEADBEEF;
    EXPECT_EQ(request_policy_id(&reply), 4);
    EXPECT_EQ(reply, 0u);
    host_sim_set_policy_id(0x12345678);
    EXPECT_EQ(request_policy_id(&reply), 4);
    EXPECT_EQ(reply, 0x12345678u);

    // Reply into a buffer of its own.
    const uint32_t request = kPolicyRequestWord;
    // The two requests above used one buffer for both directions; this one keeps them apart. It is
    // the third request, which is why the counter is expected to read 3.
    uint32_t separate = 0;
    EXPECT_EQ(host_process_manager_request(HOST_PROCESS_MANAGER_CONNECTION, &request,
                                           sizeof request, &separate, sizeof separate),
              4);
    EXPECT_EQ(separate, 0x12345678u);
    EXPECT_EQ(host_sim_policy_requests(), 3u);
}

class PolicyRequestFailureTest : public HostSimTest, public ::testing::WithParamInterface<int> {};

// An injected failure stays in force until error 0 clears it, hence the two failing rounds. The
// policy id set beforehand survives them, and failed requests are counted too: 2 failures and 1
// success give 3.
TEST_P(PolicyRequestFailureTest, FailsWithTheGivenErrorUntilCleared) {
    host_sim_set_policy_id(5);
    host_sim_fail_policy_request(GetParam());
    uint32_t reply = 0;
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(request_policy_id(&reply), -1);
        EXPECT_EQ(errno, GetParam());
    }
    host_sim_fail_policy_request(0);
    EXPECT_EQ(request_policy_id(&reply), 4);
    EXPECT_EQ(reply, 5u);
    EXPECT_EQ(host_sim_policy_requests(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Errors, PolicyRequestFailureTest, ::testing::Values(EIO, EAGAIN, ENOTSUP));

// One request the process manager must refuse. The label names the test instance, and the sizes
// are the ones claimed to the host, not the sizes of the buffers behind them.
struct MalformedRequestCase {
    const char *label;
    int32_t connection;
    uint32_t word;  // the request as one little-endian word
    size_t request_size;
    size_t reply_size;
    bool null_request;
    bool null_reply;
};

constexpr int32_t kPm = HOST_PROCESS_MANAGER_CONNECTION;
constexpr uint32_t kWord = kPolicyRequestWord;

// Apart from fields_swapped and all_zero, each row spoils a single property of a valid request, so
// a missing check shows up under its own label. fields_swapped is 1 | (32 << 16) = 0x00200001, the
// right two numbers in the wrong halves.
constexpr MalformedRequestCase kMalformedRequests[] = {
    {"connection_0", 0, kWord, 4, 4, false, false},
    {"connection_self", HOST_SELF_CONNECTION, kWord, 4, 4, false, false},
    {"connection_above", kPm + 1, kWord, 4, 4, false, false},
    {"connection_below", kPm - 1, kWord, 4, 4, false, false},
    {"type_31", kPm, 31 | (1u << 16), 4, 4, false, false},
    {"type_33", kPm, 33 | (1u << 16), 4, 4, false, false},
    {"type_0", kPm, 0 | (1u << 16), 4, 4, false, false},
    {"subtype_0", kPm, 32, 4, 4, false, false},
    {"subtype_2", kPm, 32 | (2u << 16), 4, 4, false, false},
    {"fields_swapped", kPm, 1 | (32u << 16), 4, 4, false, false},
    {"all_zero", kPm, 0, 4, 4, false, false},
    {"request_3_bytes", kPm, kWord, 3, 4, false, false},
    {"request_5_bytes", kPm, kWord, 5, 4, false, false},
    {"request_0_bytes", kPm, kWord, 0, 4, false, false},
    {"reply_3_bytes", kPm, kWord, 4, 3, false, false},
    {"reply_0_bytes", kPm, kWord, 4, 0, false, false},
    {"null_request", kPm, kWord, 4, 4, true, false},
    {"null_reply", kPm, kWord, 4, 4, false, true},
};

class MalformedRequestTest : public HostSimTest,
                             public ::testing::WithParamInterface<MalformedRequestCase> {};

TEST_P(MalformedRequestTest, FailsWithEINVALAndIsCounted) {
    const MalformedRequestCase &c = GetParam();
    host_sim_set_policy_id(5);
    // Eight bytes leave room for the row that claims a 5-byte request, so a host that reads the
    // claimed length stays inside the buffer. The same holds for the reply.
    uint8_t request[8] = {};
    std::memcpy(request, &c.word, sizeof c.word);
    uint8_t reply[8] = {};
    errno = 0;
    EXPECT_EQ(
        host_process_manager_request(c.connection, c.null_request ? nullptr : request,
                                     c.request_size, c.null_reply ? nullptr : reply, c.reply_size),
        -1);
    EXPECT_EQ(errno, EINVAL);
    // A refused request still counts, so the counter tells how often the host was asked, not how
    // often it answered.
    EXPECT_EQ(host_sim_policy_requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, MalformedRequestTest, ::testing::ValuesIn(kMalformedRequests),
                         ByLabel());

// ===========================================================================
// Own type
// ===========================================================================

class OwnTypeQueryTest : public HostSimTest, public ::testing::WithParamInterface<uint32_t> {};

// The process's own type is the first entry of groups. Both the record and group_count are
// asserted before that entry is read, since ASSERT leaves the test at once where EXPECT would go
// on to the access.
TEST_P(OwnTypeQueryTest, ReportsTheSetType) {
    host_sim_set_own_type(GetParam());
    const TypeRecord record = query_own_type();
    ASSERT_TRUE(record);
    ASSERT_GE(record->group_count, 1u);
    EXPECT_EQ(record->groups[0], GetParam());
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Types, OwnTypeQueryTest, ::testing::Values(0u, 7u, 0xFFFFFFFEu));

struct BadQueryCase {
    const char *label;
    int32_t connection;
    uint32_t flags;
};

// Each row has either a wrong connection or wrong flags. flags_high_bit contains the accepted flag
// plus bit 31 and must still fail, so the flags have to match as a whole; testing for the one bit
// is not enough.
constexpr BadQueryCase kBadQueries[] = {
    {"connection_0", 0, HOST_QUERY_TYPE_GROUPS},
    {"connection_minus_2", -2, HOST_QUERY_TYPE_GROUPS},
    {"process_manager", HOST_PROCESS_MANAGER_CONNECTION, HOST_QUERY_TYPE_GROUPS},
    {"flags_0", HOST_SELF_CONNECTION, 0},
    {"flags_1", HOST_SELF_CONNECTION, 1},
    {"flags_3", HOST_SELF_CONNECTION, 3},
    {"flags_high_bit", HOST_SELF_CONNECTION, HOST_QUERY_TYPE_GROUPS | 0x80000000u},
};

class BadOwnTypeQueryTest : public HostSimTest,
                            public ::testing::WithParamInterface<BadQueryCase> {};

// A valid type is set first, so the missing record can only come from the bad arguments. Only a
// nonzero errno is required, not a particular value, and the refused query is still counted.
TEST_P(BadOwnTypeQueryTest, YieldsNoRecord) {
    host_sim_set_own_type(3);
    errno = 0;
    EXPECT_FALSE(query_own_type(GetParam().connection, GetParam().flags));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(host_sim_own_type_queries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Queries, BadOwnTypeQueryTest, ::testing::ValuesIn(kBadQueries), ByLabel());

// The switch stays on until it is set to 0, and the type set before it is kept: the healed query
// reports 3 again. The failed query is included in the count of 2.
TEST_F(HostSimTest, FailingOwnTypeQueryReportsESRCH) {
    host_sim_set_own_type(3);
    host_sim_fail_own_type_query(1);
    errno = 0;
    EXPECT_FALSE(query_own_type());
    EXPECT_EQ(errno, ESRCH);
    host_sim_fail_own_type_query(0);
    const TypeRecord record = query_own_type();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->groups[0], 3u);
    EXPECT_EQ(host_sim_own_type_queries(), 2u);
    // TypeRecord never passes null to its deleter, so the host's tolerance of a null record needs
    // this direct call.
    host_free_type_record(nullptr);
}

// Here the type is changed through the host's own service, not the simulation control, and later
// queries must see it. Only such service calls are expected in the set-type counter. Assigning a
// new TypeRecord frees the previous record.
TEST_F(HostSimTest, SetOwnTypeChangesWhatQueriesReport) {
    EXPECT_EQ(host_set_own_type_id(6), 0);
    TypeRecord record = query_own_type();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->groups[0], 6u);
    EXPECT_EQ(host_set_own_type_id(0xFFFFFFFF), 0);
    record = query_own_type();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->groups[0], 0xFFFFFFFFu);
    EXPECT_EQ(host_sim_set_type_calls(), 2u);
}

// A result for host_set_own_type_id to return together with the errno to leave behind.
struct SimSetTypeFailure {
    const char *label;
    int result;
    int error;
};

// The host hands back the chosen result unchanged, not reduced to -1. The rows therefore include a
// positive value and INT32_MIN, so that callers can be tried against results other than the usual
// -1.
constexpr SimSetTypeFailure kSetTypeFailures[] = {
    {"minus_7", -7, EACCES},
    {"minus_1", -1, EPERM},
    {"positive", 1, EBUSY},
    {"int_min", INT32_MIN, EINVAL},
};

class SimSetTypeFailureTest : public HostSimTest,
                              public ::testing::WithParamInterface<SimSetTypeFailure> {};

// Type 2 is in place when setting 9 is refused, and the query must still say 2. After a result of
// 0 clears the failure, the same call takes effect and the query says 9. Both attempts count,
// which gives 2.
TEST_P(SimSetTypeFailureTest, FailsWithoutChangingTheType) {
    const SimSetTypeFailure &c = GetParam();
    host_sim_set_own_type(2);
    host_sim_fail_set_type(c.result, c.error);
    errno = 0;
    EXPECT_EQ(host_set_own_type_id(9), c.result);
    EXPECT_EQ(errno, c.error);
    TypeRecord record = query_own_type();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->groups[0], 2u);

    host_sim_fail_set_type(0, 0);
    EXPECT_EQ(host_set_own_type_id(9), 0);
    record = query_own_type();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->groups[0], 9u);
    EXPECT_EQ(host_sim_set_type_calls(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Results, SimSetTypeFailureTest, ::testing::ValuesIn(kSetTypeFailures),
                         ByLabel());

// ===========================================================================
// Spawn attributes
// ===========================================================================

struct SpawnRecord {
    // Return value of host_sim_spawnattr_get: 0 when the host holds a record for the object, -1
    // when it holds none. The other two fields mean something only for 0.
    int found;
    uint32_t xflags;
    uint32_t type_id;
};

// The fields start as 0xEEEEEEEE, a value the tests never set, so a field that the host failed to
// fill in cannot pass for a real 0.
SpawnRecord spawn_record(SpawnAttr &attr) {
    SpawnRecord r{0, 0xEEEEEEEE, 0xEEEEEEEE};
    r.found = host_sim_spawnattr_get(attr.get(), &r.xflags, &r.type_id);
    return r;
}

// Follows two objects in turn. Reading creates no record; the first setter creates one with the
// other field at 0; the second setter keeps what the first stored. Changing b then must leave a at
// 0x5 and 9.
TEST_F(HostSimTest, SpawnAttributesAreRecordedPerObject) {
    SpawnAttr a;
    SpawnAttr b;
    EXPECT_EQ(spawn_record(a).found, -1);
    uint32_t xflags = 0xEEEEEEEE;
    EXPECT_EQ(host_spawnattr_get_xflags(a.get(), &xflags), 0);
    EXPECT_EQ(xflags, 0u);
    EXPECT_EQ(spawn_record(a).found, -1);  // reading sets nothing

    EXPECT_EQ(host_spawnattr_set_xflags(a.get(), 0x5), 0);
    SpawnRecord r = spawn_record(a);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.xflags, 0x5u);
    EXPECT_EQ(r.type_id, 0u);
    EXPECT_EQ(host_spawnattr_set_type_id(a.get(), 9), 0);
    EXPECT_EQ(host_spawnattr_get_xflags(a.get(), &xflags), 0);
    EXPECT_EQ(xflags, 0x5u);

    EXPECT_EQ(host_spawnattr_set_type_id(b.get(), 11), 0);
    r = spawn_record(b);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.xflags, 0u);
    EXPECT_EQ(r.type_id, 11u);
    r = spawn_record(a);
    EXPECT_EQ(r.xflags, 0x5u);
    EXPECT_EQ(r.type_id, 9u);
}

// The host keys its records by the object's address and does not notice posix_spawnattr_destroy or
// a new init, so the values outlive both. A test that reuses an address, as stack objects easily
// do, sees fresh attributes only because SetUp resets the host.
TEST_F(HostSimTest, SpawnRecordsFollowTheAddress) {
    posix_spawnattr_t attr;
    ASSERT_EQ(posix_spawnattr_init(&attr), 0);
    ASSERT_EQ(host_spawnattr_set_xflags(&attr, HOST_SPAWN_APPLY_TYPE), 0);
    ASSERT_EQ(host_spawnattr_set_type_id(&attr, 4), 0);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(posix_spawnattr_init(&attr), 0);
    uint32_t xflags = 0;
    uint32_t type_id = 0;
    EXPECT_EQ(host_sim_spawnattr_get(&attr, &xflags, &type_id), 0);
    EXPECT_EQ(xflags, HOST_SPAWN_APPLY_TYPE);
    EXPECT_EQ(type_id, 4u);
    posix_spawnattr_destroy(&attr);
}

// Names one of the three attribute calls by the number host_sim_fail_spawnattr takes: 1 reads the
// flags, 2 sets them, 3 sets the type id. The switch in the test below must use the same
// numbering.
struct SpawnFailureCase {
    const char *label;
    int which;
    int error;
};

constexpr SpawnFailureCase kSpawnFailures[] = {
    {"get_xflags", 1, EIO},
    {"set_xflags", 2, ENOMEM},
    {"set_type_id", 3, EFAULT},
};

class SpawnFailureTest : public HostSimTest,
                         public ::testing::WithParamInterface<SpawnFailureCase> {};

// Only the chosen call fails, it changes nothing, and error 0 heals it.
TEST_P(SpawnFailureTest, ChosenCallFailsAndChangesNothing) {
    const SpawnFailureCase &c = GetParam();
    SpawnAttr attr;
    ASSERT_EQ(host_spawnattr_set_xflags(attr.get(), 0x5), 0);
    ASSERT_EQ(host_spawnattr_set_type_id(attr.get(), 2), 0);
    host_sim_fail_spawnattr(c.which, c.error);

    // Makes the numbered call with values that differ from the stored 0x5 and 2, so a failing
    // setter that wrote anyway would be noticed. These services return the error number itself, so
    // errno is not consulted.
    const auto call = [&attr](int which) {
        uint32_t xflags = 0;
        switch (which) {
            case 1:
                return host_spawnattr_get_xflags(attr.get(), &xflags);
            case 2:
                return host_spawnattr_set_xflags(attr.get(), 0x7);
            default:
                return host_spawnattr_set_type_id(attr.get(), 3);
        }
    };
    EXPECT_EQ(call(c.which), c.error);
    SpawnRecord r = spawn_record(attr);
    EXPECT_EQ(r.xflags, 0x5u);
    EXPECT_EQ(r.type_id, 2u);

    // The loop runs while the failure is still set, which shows that it touches no other call. It
    // also stores 0x7 or 3 through whichever setters are not failing.
    for (int other = 1; other <= 3; ++other) {
        if (other != c.which) {
            EXPECT_EQ(call(other), 0) << "call " << other;
        }
    }

    host_sim_fail_spawnattr(c.which, 0);
    EXPECT_EQ(call(c.which), 0);
    r = spawn_record(attr);
    // By now each setter has succeeded once, either in the loop or after healing, so the final
    // record is 0x7 and 3 whichever call had been chosen.
    EXPECT_EQ(r.xflags, 0x7u);
    EXPECT_EQ(r.type_id, 3u);
}

INSTANTIATE_TEST_SUITE_P(Calls, SpawnFailureTest, ::testing::ValuesIn(kSpawnFailures), ByLabel());

// ===========================================================================
// Senders
// ===========================================================================

struct SenderCase {
    const char *label;
    int connection;
    int euid;
};

// The test also uses connection + 1 as an undeclared sender and euid + 1 as a changed user, so a
// row needs room for both. The rows include 0, a negative number and the process manager's
// connection because a sender may be declared under those too.
constexpr SenderCase kSenders[] = {
    {"ordinary_user", 11, 1000},
    {"root", 0, 0},
    {"negative_connection", -5, 65534},
    {"process_manager_connection", HOST_PROCESS_MANAGER_CONNECTION, 1},
};

class SenderTest : public HostSimTest, public ::testing::WithParamInterface<SenderCase> {};

// Walks one sender through its life: unknown, declared, declared again with another user,
// forgotten. Unknown and forgotten senders must look alike, with -1 and ESRCH.
TEST_P(SenderTest, CredentialsOnlyForDeclaredSenders) {
    const SenderCase &c = GetParam();
    host_credentials cred{};
    errno = 0;
    EXPECT_EQ(host_query_sender_credentials(c.connection, &cred, 0, nullptr), -1);
    EXPECT_EQ(errno, ESRCH);

    host_sim_set_sender_euid(c.connection, c.euid);
    // The record is filled with -9 because the expected group ids, and the root row's user ids,
    // are 0. In a zeroed record, fields the host never wrote would pass.
    cred = host_credentials{-9, -9, -9, -9, -9, -9};
    EXPECT_EQ(host_query_sender_credentials(c.connection, &cred, 0, nullptr), 0);
    EXPECT_EQ(cred.ruid, c.euid);
    EXPECT_EQ(cred.euid, c.euid);
    EXPECT_EQ(cred.suid, c.euid);
    EXPECT_EQ(cred.rgid, 0);
    EXPECT_EQ(cred.egid, 0);
    EXPECT_EQ(cred.sgid, 0);

    uint32_t groups[4] = {};
    // With room for groups the result is the number stored, not just 0 for success. The test
    // bounds it by the 4 slots offered and leaves open how many groups a sender has.
    const int stored = host_query_sender_credentials(c.connection, &cred, 4, groups);
    EXPECT_GE(stored, 0);
    EXPECT_LE(stored, 4);

    errno = 0;
    // Declaring one connection must not make its neighbour known.
    EXPECT_EQ(host_query_sender_credentials(c.connection + 1, &cred, 0, nullptr), -1);
    EXPECT_EQ(errno, ESRCH);

    host_sim_set_sender_euid(c.connection, c.euid + 1);
    EXPECT_EQ(host_query_sender_credentials(c.connection, &cred, 0, nullptr), 0);
    EXPECT_EQ(cred.euid, c.euid + 1);

    host_sim_forget_sender(c.connection);
    errno = 0;
    EXPECT_EQ(host_query_sender_credentials(c.connection, &cred, 0, nullptr), -1);
    EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderTest, ::testing::ValuesIn(kSenders), ByLabel());

// ===========================================================================
// Stack
// ===========================================================================

constexpr size_t kFrameBytes = 4096;

// host_stack_available() depth frames below the caller, each frame holding a
// buffer the compiler cannot drop or shrink: its address escapes.
__attribute__((noinline)) size_t stack_at_depth(int depth) {
    char pad[kFrameBytes];
    asm volatile("" : : "r"(pad) : "memory");
    if (depth == 0) return host_stack_available();
    const size_t result = stack_at_depth(depth - 1);
    // Using pad after the recursive call keeps the frame alive across it. Without work left to do
    // here, the compiler could turn the call into a jump that reuses the frame, and depth would no
    // longer consume stack.
    asm volatile("" : : "r"(pad) : "memory");
    return result;
}

TEST_F(HostSimTest, StackShrinksWithDepth) {
    const size_t shallow = stack_at_depth(0);
    const size_t deep = stack_at_depth(16);
    EXPECT_GT(shallow, 64u * 1024);
    EXPECT_LT(deep, shallow);
    // The deeper call has 16 more frames, each with a 4096-byte buffer, so the figure must drop by
    // at least 65536 bytes.
    EXPECT_GE(shallow - deep, 16 * kFrameBytes);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
    // An unlimited stack gives no figure to compare with, so the upper bound is checked only when
    // a limit is set.
    if (limit.rlim_cur != RLIM_INFINITY) {
        EXPECT_LT(shallow, limit.rlim_cur);
    }
}

// Runs fn on a thread of its own, created with attr.
template <typename Fn>
void run_on_thread(pthread_attr_t *attr, Fn fn) {
    pthread_t thread;
    // pthread_create passes on a single void pointer, so the callable moves to the heap and the
    // new thread takes ownership and deletes it. The lambda below captures nothing, which is what
    // lets it convert to the plain function pointer that pthread_create expects.
    auto *task = new Fn(std::move(fn));
    const auto start = [](void *arg) -> void * {
        std::unique_ptr<Fn> owned(static_cast<Fn *>(arg));
        (*owned)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, attr, start, task), 0);
    // Joining before returning lets callers pass lambdas that capture their locals by reference
    // and read the results right after this call.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

constexpr size_t kThreadStack = 256 * 1024;

// The figure must belong to the calling thread: below its 262144 bytes, yet above half of them, as
// little is in use so soon after the thread starts.
TEST_F(HostSimTest, ThreadWithSmallStackReportsLessThanItsStack) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kThreadStack), 0);
    size_t available = 0;
    run_on_thread(&attr, [&available] { available = host_stack_available(); });
    pthread_attr_destroy(&attr);
    EXPECT_LT(available, kThreadStack);
    EXPECT_GT(available, kThreadStack / 2);
}

// On a stack the test allocated itself, the figure is the distance from the
// current frame down to the stack's low end.
TEST_F(HostSimTest, StackLeftIsMeasuredFromTheThreadsBounds) {
    // aligned_alloc wants a size that is a multiple of the alignment, and 262144 is 64 times 4096.
    // The block has to outlive the thread, so it is freed only after run_on_thread has joined it.
    void *stack = std::aligned_alloc(4096, kThreadStack);
    ASSERT_NE(stack, nullptr);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kThreadStack), 0);
    size_t available = 0;
    uintptr_t here = 0;
    run_on_thread(&attr, [&] {
        here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        available = host_stack_available();
    });
    pthread_attr_destroy(&attr);
    // The address is saved as a number before the block is freed, because the pointer itself may
    // not be used afterwards.
    const uintptr_t low = reinterpret_cast<uintptr_t>(stack);
    std::free(stack);
    ASSERT_GT(here, low);
    EXPECT_LE(available, here - low);
    // The host measures from its own frame, a little below the one recorded in here, so its figure
    // is somewhat smaller than here - low. The 2048 bytes are the slack allowed for that
    // difference.
    EXPECT_GE(available + 2048, here - low);
}

// A fixed figure replaces the measurement at any depth and on other threads as well. 0 is a figure
// like any other, meaning no stack left; SIZE_MAX is the value that goes back to measuring.
TEST_F(HostSimTest, StackFigureCanBeFixedAndReleased) {
    host_sim_set_stack_available(1234);
    EXPECT_EQ(host_stack_available(), 1234u);
    EXPECT_EQ(stack_at_depth(4), 1234u);
    size_t on_thread = 0;
    std::thread([&on_thread] { on_thread = host_stack_available(); }).join();
    EXPECT_EQ(on_thread, 1234u);
    host_sim_set_stack_available(0);
    EXPECT_EQ(host_stack_available(), 0u);

    host_sim_set_stack_available(SIZE_MAX);
    const size_t shallow = stack_at_depth(0);
    EXPECT_LT(stack_at_depth(8), shallow);
    EXPECT_GT(shallow, 64u * 1024);
}

// ===========================================================================
// Event trace
// ===========================================================================

struct ReadBack {
    // What one trace read returned, with the outputs filled with 0xEE patterns beforehand so that
    // untouched fields can be told from written ones. The buffer is 16 bytes longer than the
    // largest record, so a write just past even that one is visible.
    size_t size = 0;
    uint32_t trace_class = 0xEEEEEEEE;
    uint32_t event = 0xEEEEEEEE;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(HOST_TRACE_MAX_RECORD + 16, 0xEE);
};

// The size is that of the whole record even when cap cuts the copy short, and 0 when there is no
// such record. cap must not exceed the buffer in ReadBack.
ReadBack read_back(size_t index, size_t cap = HOST_TRACE_MAX_RECORD) {
    ReadBack r;
    r.size = host_sim_trace_read(index, &r.trace_class, &r.event, r.bytes.data(), cap);
    return r;
}

// True when a read wrote neither the bytes nor the class nor the event. The size is not looked at,
// since it is the return value and not an output of the read.
bool untouched(const ReadBack &r) {
    for (uint8_t b : r.bytes)
        if (b != 0xEE) return false;
    return r.trace_class == 0xEEEEEEEE && r.event == 0xEEEEEEEE;
}

// Bytes that step by 7 from the seed and wrap at 256, so shifted or mixed-up records differ. Seed
// 3 gives 3, 10, 17 and so on.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST_F(HostSimTest, TraceRecordsReadBackExactly) {
    // The sizes lie on and around word boundaries and end at the largest record allowed. Index 2,
    // for example, has class 0x1002, event 6 and the bytes 3, 10, 17, and byte 3 of the buffer
    // must still be 0xEE.
    const size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 63, 64, 255, HOST_TRACE_MAX_RECORD};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::vector<uint8_t> data = pattern(sizes[i], static_cast<uint8_t>(i + 1));
        ASSERT_EQ(host_trace_event(0x1000u + static_cast<uint32_t>(i), static_cast<uint32_t>(i * 3),
                                   data.data(), data.size()),
                  0);
    }
    EXPECT_EQ(host_sim_trace_count(), std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const ReadBack r = read_back(i);
        ASSERT_EQ(r.size, sizes[i]) << "record " << i;
        EXPECT_EQ(r.trace_class, 0x1000u + i);
        EXPECT_EQ(r.event, i * 3);
        const std::vector<uint8_t> expected = pattern(sizes[i], static_cast<uint8_t>(i + 1));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r.bytes.begin()))
            << "record " << i;
        EXPECT_EQ(r.bytes[sizes[i]], 0xEE) << "record " << i;  // nothing past the record
    }
}

// The caller learns the full length, 10, whatever cap is, so it can tell that a copy was cut
// short. With seed 3, the bytes that follow the four caps are 3, 10, 24 and 66, none of them 0xEE,
// so copying one byte too many would show.
TEST_F(HostSimTest, TraceReadCopiesAtMostCap) {
    const std::vector<uint8_t> data = pattern(10, 3);
    ASSERT_EQ(host_trace_event(7, 8, data.data(), data.size()), 0);
    for (size_t cap : {size_t{0}, size_t{1}, size_t{3}, size_t{9}}) {
        const ReadBack r = read_back(0, cap);
        EXPECT_EQ(r.size, 10u) << "cap " << cap;
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cap),
                               r.bytes.begin()));
        EXPECT_EQ(r.bytes[cap], 0xEE) << "cap " << cap;
    }
    uint8_t buf[16] = {};
    // The class and event pointers may be null when only the bytes are wanted.
    EXPECT_EQ(host_sim_trace_read(0, nullptr, nullptr, buf, sizeof buf), 10u);
    EXPECT_EQ(std::memcmp(buf, data.data(), data.size()), 0);
}

TEST_F(HostSimTest, TraceReadOfMissingRecordWritesNothing) {
    const uint8_t byte = 9;
    ASSERT_EQ(host_trace_event(1, 1, &byte, 1), 0);
    // Index 1 equals the count and is the first one without a record; the others lie further out,
    // up to the largest value a size_t can hold.
    for (size_t index : {size_t{1}, size_t{2}, size_t{1000}, SIZE_MAX}) {
        const ReadBack r = read_back(index);
        EXPECT_EQ(r.size, 0u) << index;
        EXPECT_TRUE(untouched(r)) << index;
    }
}

TEST_F(HostSimTest, OversizedTraceRecordIsRefused) {
    const std::vector<uint8_t> big(4096, 1);
    ASSERT_EQ(host_trace_event(1, 1, big.data(), 4), 0);
    // Starts one byte above the limit; the largest accepted size is covered by
    // TraceRecordsReadBackExactly. A refused record takes no index, so the count stays at 1 and
    // index 1 stays empty.
    for (size_t size : {size_t{HOST_TRACE_MAX_RECORD + 1}, size_t{1000}, big.size()}) {
        errno = 0;
        EXPECT_EQ(host_trace_event(2, 2, big.data(), size), -1) << size;
        EXPECT_EQ(errno, E2BIG);
    }
    EXPECT_EQ(host_sim_trace_count(), 1u);
    EXPECT_TRUE(untouched(read_back(1)));
}

TEST_F(HostSimTest, TraceClearStartsTheNumberingAgain) {
    const uint8_t bytes[2] = {1, 2};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(host_trace_event(1, 1, bytes, 1), 0);
    host_sim_trace_clear();
    EXPECT_EQ(host_sim_trace_count(), 0u);
    EXPECT_TRUE(untouched(read_back(0)));
    ASSERT_EQ(host_trace_event(5, 6, bytes, 2), 0);
    EXPECT_EQ(host_sim_trace_count(), 1u);
    const ReadBack r = read_back(0);
    EXPECT_EQ(r.size, 2u);
    EXPECT_EQ(r.trace_class, 5u);
    EXPECT_EQ(r.event, 6u);
    EXPECT_EQ(r.bytes[1], 2);
    // Indices count from the clear; one far past the end names no record,
    // also where adding it to the clear's position would wrap around.
    EXPECT_TRUE(untouched(read_back(SIZE_MAX)));
    // Three records came before the clear. If the index were simply added to that position,
    // SIZE_MAX - 1 would wrap round to 1 and SIZE_MAX to 2, both of them records from before the
    // clear.
    EXPECT_TRUE(untouched(read_back(SIZE_MAX - 1)));
}

TEST_F(HostSimTest, TraceOffRecordsAndCountsNothing) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(host_trace_event(1, 1, bytes, 8), 0);
    host_sim_trace_enable(0);
    const std::vector<uint8_t> big(HOST_TRACE_MAX_RECORD + 1, 0);
    EXPECT_EQ(host_trace_event(2, 2, bytes, 8), 0);
    // With tracing off even an oversized record returns 0, not E2BIG, so code that traces sees no
    // errors from a disabled trace.
    EXPECT_EQ(host_trace_event(2, 2, big.data(), big.size()), 0);
    EXPECT_EQ(host_sim_trace_count(), 1u);
    EXPECT_TRUE(untouched(read_back(1)));

    host_sim_trace_enable(1);
    ASSERT_EQ(host_trace_event(3, 3, bytes, 8), 0);
    EXPECT_EQ(host_sim_trace_count(), 2u);
    // The events dropped while tracing was off left no gap: the next one recorded takes index 1,
    // right after the first.
    EXPECT_EQ(read_back(1).trace_class, 3u);
}

// Records made in turn by two threads that hand a token back and forth come
// back in exactly that order: each record was made after the other thread's
// last one, which it learnt of through the token. Each thread records into a
// ring of its own, so this is the order of the merge, not of one counter.
TEST_F(HostSimTest, RecordsOfThreadsTakingTurnsKeepTheirOrder) {
    // Each thread makes 300 records, fewer than the 1024 that a ring keeps, so none is overwritten
    // and all 600 can be checked by index.
    constexpr uint32_t kTurns = 600;
    std::atomic<uint32_t> turn{0};
    auto player = [&](uint32_t parity) {
        for (uint32_t t = parity; t < kTurns; t += 2) {
            while (turn.load(std::memory_order_acquire) != t) std::this_thread::yield();
            EXPECT_EQ(host_trace_event(0x55, t, &t, sizeof t), 0);
            // The release store pairs with the acquire load in the other thread, so the record
            // just made happens before that thread's next one. A relaxed token would not guarantee
            // the order being tested.
            turn.store(t + 1, std::memory_order_release);
        }
    };
    std::thread even(player, 0u);
    std::thread odd(player, 1u);
    even.join();
    odd.join();
    ASSERT_EQ(host_sim_trace_count(), kTurns);
    for (uint32_t t = 0; t < kTurns; ++t) {
        const ReadBack r = read_back(t);
        ASSERT_EQ(r.size, sizeof t) << "index " << t;
        EXPECT_EQ(r.event, t) << "index " << t;
    }
}

// A clear forgets the records of every thread's ring, also of threads that
// have ended, and numbering starts again at 0 across all of them.
TEST_F(HostSimTest, ClearForgetsEveryThreadsRecords) {
    const uint8_t byte = 1;
    // The thread is joined before the main thread records, which fixes the order across the two
    // rings. The same pattern after the clear is what makes index 0 hold event 3 and index 1 event
    // 4.
    std::thread([&] { ASSERT_EQ(host_trace_event(1, 1, &byte, 1), 0); }).join();
    ASSERT_EQ(host_trace_event(2, 2, &byte, 1), 0);
    EXPECT_EQ(host_sim_trace_count(), 2u);
    host_sim_trace_clear();
    EXPECT_EQ(host_sim_trace_count(), 0u);
    std::thread([&] { ASSERT_EQ(host_trace_event(3, 3, &byte, 1), 0); }).join();
    ASSERT_EQ(host_trace_event(4, 4, &byte, 1), 0);
    ASSERT_EQ(host_sim_trace_count(), 2u);
    EXPECT_EQ(read_back(0).event, 3u);
    EXPECT_EQ(read_back(1).event, 4u);
    EXPECT_EQ(read_back(2).size, 0u);
}

// The records of the ring tests: seq, its complement and a mix of both.
std::array<uint32_t, 3> ring_payload(uint32_t seq) { return {seq, ~seq, seq * 2654435761u}; }

// The count covers all 5000 records ever made, and indices keep their meaning after older ones are
// overwritten. Readable for certain are the last 1024, from 3976 to 4999.
TEST_F(HostSimTest, RingKeepsTheLast1024Records) {
    constexpr uint32_t kRecords = 5000;
    constexpr uint32_t kKept = 1024;
    for (uint32_t seq = 0; seq < kRecords; ++seq) {
        const auto payload = ring_payload(seq);
        ASSERT_EQ(host_trace_event(0x77, seq, payload.data(), sizeof payload), 0);
    }
    EXPECT_EQ(host_sim_trace_count(), kRecords);
    for (uint32_t seq = kRecords - kKept; seq < kRecords; ++seq) {
        const ReadBack r = read_back(seq);
        ASSERT_EQ(r.size, sizeof(uint32_t) * 3) << "record " << seq;
        EXPECT_EQ(r.trace_class, 0x77u);
        EXPECT_EQ(r.event, seq);
        const auto expected = ring_payload(seq);
        EXPECT_EQ(std::memcmp(r.bytes.data(), expected.data(), sizeof expected), 0) << seq;
    }
    // Only the first 16 records are required to be gone; the test leaves the ones between them and
    // the last 1024 open.
    for (uint32_t seq = 0; seq < 16; ++seq) {
        const ReadBack r = read_back(seq);
        EXPECT_EQ(r.size, 0u) << "record " << seq;
        EXPECT_TRUE(untouched(r)) << "record " << seq;
    }
}

// ---------------------------------------------------------------------------
// Many threads tracing at once, with a reader racing them. Each record names
// its thread and sequence number and carries words derived from both, in a
// length that varies with the sequence number.
// ---------------------------------------------------------------------------

constexpr uint32_t kTracers = 8;
// Nearly twice what one ring keeps, so each thread overwrites its own old records while the reader
// is running.
constexpr uint32_t kPerTracer = 2000;
constexpr uint32_t kClassBase = 0x100;

// Multiplication binds tighter than the exclusive or, so this is the product combined with seq.
// Thread 1 and seq 5 give 0x9E3779B1 ^ 5 = 0x9E3779B4.
uint32_t mix(uint32_t thread, uint32_t seq) { return thread * 0x9E3779B1u ^ seq; }

// Three fixed words and up to five more, so records are 12 to 32 bytes long; seq 5 gives 8 words.
// Since everything follows from thread and seq, a reader can rebuild the expected record from its
// first two words alone.
std::vector<uint32_t> tracer_payload(uint32_t thread, uint32_t seq) {
    std::vector<uint32_t> words = {thread, seq, mix(thread, seq)};
    for (uint32_t k = 0; k < seq % 6; ++k) words.push_back(mix(thread, seq) + k + 1);
    return words;
}

// thread and seq may be used as indices only when ok is true; they stay 0 if the record's header
// was already rejected.
struct Decoded {
    bool ok = false;
    uint32_t thread = 0;
    uint32_t seq = 0;
};

// The order of the checks matters. The size is checked before the header is copied, and the
// header's range before a payload is rebuilt from it. The lengths are compared before memcmp,
// which would otherwise read past the end of expected.
Decoded decode(const ReadBack &r) {
    Decoded d;
    if (r.size < 12 || r.size % 4 != 0) return d;
    uint32_t head[2];
    std::memcpy(head, r.bytes.data(), sizeof head);
    if (head[0] >= kTracers || head[1] >= kPerTracer) return d;
    const std::vector<uint32_t> expected = tracer_payload(head[0], head[1]);
    d.ok = r.size == expected.size() * 4 &&
           std::memcmp(r.bytes.data(), expected.data(), r.size) == 0 &&
           r.trace_class == kClassBase + head[0] && r.event == head[1];
    d.thread = head[0];
    d.seq = head[1];
    return d;
}

TEST_F(HostSimTest, ConcurrentTracingKeepsEveryRecordIntact) {
    // Eight tracers and the reader wait for each other, so that reading overlaps with writing from
    // the start.
    std::barrier start(kTracers + 1);
    std::atomic<bool> writing{true};
    std::atomic<unsigned> torn_while_writing{0};
    std::atomic<unsigned> read_while_writing{0};

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kTracers; ++t) {
        threads.emplace_back([t, &start] {
            start.arrive_and_wait();
            for (uint32_t seq = 0; seq < kPerTracer; ++seq) {
                const std::vector<uint32_t> words = tracer_payload(t, seq);
                // The result is not checked in the thread; a refused record would show up in the
                // total count below.
                host_trace_event(kClassBase + t, seq, words.data(), words.size() * 4);
            }
        });
    }
    std::thread reader([&] {
        start.arrive_and_wait();
        while (writing.load()) {
            const size_t count = host_sim_trace_count();
            // Looks at the newest 64 records, where reads are most likely to meet a write. The
            // test against count keeps count - back from going below 0 while few records exist.
            for (size_t back = 1; back <= 64 && back <= count; ++back) {
                const ReadBack r = read_back(count - back);
                // A record that cannot be read at this moment is acceptable and counts as neither
                // read nor torn. Only one that is returned must be whole.
                if (r.size == 0) continue;
                read_while_writing.fetch_add(1);
                if (!decode(r).ok) torn_while_writing.fetch_add(1);
            }
        }
    });
    for (std::thread &thread : threads) thread.join();
    // Cleared only after the tracers are joined, so the reader keeps racing them to the end.
    // Joining the reader next leaves the checks below with a trace that no longer changes.
    writing.store(false);
    reader.join();

    const size_t count = host_sim_trace_count();
    ASSERT_EQ(count, size_t{kTracers} * kPerTracer);
    EXPECT_EQ(torn_while_writing.load(), 0u) << "of " << read_while_writing.load() << " reads";

    std::vector<std::vector<bool>> seen(kTracers, std::vector<bool>(kPerTracer, false));
    // Signed and starting at -1, so that a thread's seq 0 passes the strictly greater test.
    std::vector<int64_t> last_seq(kTracers, -1);
    size_t readable = 0;
    size_t bad = 0;
    for (size_t index = 0; index < count; ++index) {
        const ReadBack r = read_back(index);
        if (r.size == 0) {
            // Of the 16000 records, those from index 14976 on must be readable. One of the last
            // 1024 overall is also among the last 1024 of its own thread, so that thread's ring
            // cannot have overwritten it yet.
            EXPECT_LT(index, count - 1024) << "one of the last 1024 records is gone";
            continue;
        }
        ++readable;
        const Decoded d = decode(r);
        // A damaged record is counted and skipped before its thread and seq are used as indices
        // into seen and last_seq.
        if (!d.ok) {
            ++bad;
            continue;
        }
        EXPECT_FALSE(seen[d.thread][d.seq])
            << "record of thread " << d.thread << " seq " << d.seq << " read twice";
        seen[d.thread][d.seq] = true;
        // One thread's records are numbered in the order it made them.
        EXPECT_GT(int64_t{d.seq}, last_seq[d.thread]) << "index " << index;
        // Gaps are allowed, since older records may have been overwritten; the sequence numbers of
        // one thread only have to rise with the index.
        last_seq[d.thread] = d.seq;
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GE(readable, 1024u);
}

}  // namespace
}  // namespace tavril::test
