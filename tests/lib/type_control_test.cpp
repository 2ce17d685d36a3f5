// type_control_test.cpp: moving the calling process to another type, and
// preparing spawn attributes so that a child starts as one.
//
// The policy is the sample one: types 0 init, 1 shell, 2 server, 3 client,
// 4 file_t, 5 log_t; shell's "run" is server and its "child" client; init
// has no derived names. Unless a case says otherwise the process runs as
// shell and policy 5 is in force.
#include "support/support.h"

#include <spawn.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>

namespace tavril::test {
namespace {

constexpr uint32_t kNoType = TAVRIL_NO_TYPE;
constexpr uint32_t kApply = HOST_SPAWN_APPLY_TYPE;
constexpr uint32_t kShell = 1, kServer = 2, kClient = 3, kFileT = 4, kLogT = 5;

using test::PrintTo;  // found by GoogleTest through argument-dependent lookup only

// What the simulated host recorded for an attribute object.
struct Recorded {
    bool any = false;
    uint32_t xflags = 0;
    uint32_t type_id = 0;
};

Recorded recorded(SpawnAttr &attr) {
    Recorded r;
    r.any = host_sim_spawnattr_get(attr.get(), &r.xflags, &r.type_id) == 0;
    return r;
}

enum class Op { kTransition, kSpawn };

class TypeControlTest : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        path_ = dir_.write("policy.bin", policy::write_policy(sample_policy()));
        handle_.reset(tavril_open(path_.c_str(), 0));
        ASSERT_TRUE(handle_);
        host_sim_set_policy_id(5);
        host_sim_set_own_type(kShell);
    }

    // With no_file, a NULL handle argument: the working directory holds no
    // default policy file, so any attempt to read the policy fails.
    tavril_file_t *handle(bool no_file = false) { return no_file ? nullptr : handle_.get(); }

    int run(Op op, tavril_file_t *h, const char *name, uint32_t flags) {
        return op == Op::kTransition
                   ? tavril_transition_type(h, name, flags)
                   : tavril_posix_spawnattr_settypeid(h, attr_.get(), name, flags);
    }

    std::string path_;
    Handle handle_;
    SpawnAttr attr_;
};

// ---------------------------------------------------------------------------
// tavril_transition_type(h, NULL, TAVRIL_TYPE_NAME): a refresh and nothing
// else, successful whatever the host says; the policy is never read.
// ---------------------------------------------------------------------------

struct RefreshCase {
    const char *label;
    uint32_t flags;
    bool query_fails;
};

constexpr RefreshCase kRefreshCases[] = {
    {"flags_1", TAVRIL_TYPE_NAME, false},
    {"flags_3", 3, false},
    {"flags_1_query_fails", TAVRIL_TYPE_NAME, true},
    {"flags_3_query_fails", 3, true},
};

class TransitionRefreshTest : public TypeControlTest,
                              public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(TransitionRefreshTest, OnlyRefreshesTheOwnType) {
    const RefreshCase &c = GetParam();
    ASSERT_EQ(tavril_type_id(), kShell);
    host_sim_set_own_type(kServer);
    host_sim_fail_own_type_query(c.query_fails ? 1 : 0);

    EXPECT_EQ(tavril_transition_type(handle(true), nullptr, c.flags), 0);
    EXPECT_EQ(host_sim_policy_requests(), 0u);
    EXPECT_EQ(host_sim_set_type_calls(), 0u);
    EXPECT_EQ(host_sim_own_type_queries(), 2u);
    EXPECT_EQ(tavril_type_id(), c.query_fails ? kShell : kServer);
    EXPECT_EQ(host_sim_own_type_queries(), 2u);
}

TEST_F(TypeControlTest, RefreshWithNothingLearnedStillSucceeds) {
    host_sim_fail_own_type_query(1);
    EXPECT_EQ(tavril_transition_type(handle(), nullptr, TAVRIL_TYPE_NAME), 0);
    EXPECT_EQ(host_sim_set_type_calls(), 0u);
    EXPECT_EQ(tavril_type_id(), kNoType);
}

INSTANTIATE_TEST_SUITE_P(Flags, TransitionRefreshTest, ::testing::ValuesIn(kRefreshCases),
                         ByLabel());

// ---------------------------------------------------------------------------
// Successful resolution: the default derived names, other derived names and
// plain type names. One policy-id request per call.
// ---------------------------------------------------------------------------

struct ResolvedCase {
    const char *label;
    Op op;
    const char *name;
    uint32_t flags;
    uint32_t expected;
};

constexpr ResolvedCase kResolvedCases[] = {
    {"transition_default_run", Op::kTransition, nullptr, 0, kServer},
    {"transition_default_run_flags_2", Op::kTransition, nullptr, 2, kServer},
    {"transition_derived_child", Op::kTransition, "child", 0, kClient},
    {"transition_plain", Op::kTransition, "file_t", TAVRIL_TYPE_NAME, kFileT},
    {"transition_plain_flags_3", Op::kTransition, "client", 3, kClient},
    {"spawn_default_child", Op::kSpawn, nullptr, 0, kClient},
    {"spawn_default_child_flags_2", Op::kSpawn, nullptr, 2, kClient},
    {"spawn_derived_run", Op::kSpawn, "run", 0, kServer},
    {"spawn_plain", Op::kSpawn, "log_t", TAVRIL_TYPE_NAME, kLogT},
    {"spawn_plain_flags_3", Op::kSpawn, "server", 3, kServer},
};

class ResolvedTest : public TypeControlTest, public ::testing::WithParamInterface<ResolvedCase> {};

TEST_P(ResolvedTest, AppliesTheResolvedType) {
    const ResolvedCase &c = GetParam();
    EXPECT_EQ(run(c.op, handle(), c.name, c.flags), 0);
    EXPECT_EQ(host_sim_policy_requests(), 1u);
    const unsigned queries = host_sim_own_type_queries();
    if (c.op == Op::kTransition) {
        EXPECT_EQ(host_sim_set_type_calls(), 1u);
        EXPECT_FALSE(recorded(attr_).any);
        // The new type is cached by the transition itself.
        EXPECT_EQ(tavril_type_id(), c.expected);
        EXPECT_EQ(host_sim_own_type_queries(), queries);
    } else {
        EXPECT_EQ(host_sim_set_type_calls(), 0u);
        const Recorded r = recorded(attr_);
        EXPECT_TRUE(r.any);
        EXPECT_EQ(r.xflags, kApply);
        EXPECT_EQ(r.type_id, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ResolvedTest, ::testing::ValuesIn(kResolvedCases), ByLabel());

// A plain-name transition never asks the host for the own type, so whatever
// tavril_type_id reports afterwards came from the transition.
TEST_F(TypeControlTest, SuccessfulTransitionCachesTheNewType) {
    EXPECT_EQ(tavril_transition_type(handle(), "client", TAVRIL_TYPE_NAME), 0);
    EXPECT_EQ(tavril_type_id(), kClient);
    EXPECT_EQ(host_sim_own_type_queries(), 0u);
    EXPECT_EQ(host_sim_set_type_calls(), 1u);
}

// Each call asks the process manager afresh; the policy id that permission
// lookups fetched once for the process plays no part.
TEST_F(TypeControlTest, EveryCallSendsItsOwnPolicyRequest) {
    ASSERT_NE(keep(tavril_get_permission(handle(), "file", "read", TAVRIL_PERM_STRICT)), nullptr);
    ASSERT_EQ(host_sim_policy_requests(), 1u);
    EXPECT_EQ(tavril_transition_type(handle(), "server", TAVRIL_TYPE_NAME), 0);
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), "client", TAVRIL_TYPE_NAME),
              0);
    EXPECT_EQ(host_sim_policy_requests(), 3u);

    host_sim_set_policy_id(0);
    errno = 0;
    EXPECT_EQ(tavril_transition_type(handle(), "client", TAVRIL_TYPE_NAME), -1);
    EXPECT_EQ(errno, ENOTSUP);
    SpawnAttr other;
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), other.get(), "client", TAVRIL_TYPE_NAME),
              0);
    EXPECT_FALSE(recorded(other).any);
    EXPECT_EQ(host_sim_policy_requests(), 5u);
    EXPECT_EQ(host_sim_set_type_calls(), 1u);
}

// ---------------------------------------------------------------------------
// No policy in force: the transition fails with ENOTSUP and the spawn
// attributes succeed untouched. The request fails: both fail with its errno
// and the attributes stay untouched. Either way the policy file is not read
// (a derived lookup would ask the host for the own type), so a missing file
// makes no difference.
// ---------------------------------------------------------------------------

struct NoPolicyCase {
    const char *label;
    Op op;
    int request_error;  // 0: the request succeeds and replies 0
    bool no_file;
    const char *name;
    uint32_t flags;
};

constexpr NoPolicyCase kNoPolicyCases[] = {
    {"transition_policy_0", Op::kTransition, 0, false, nullptr, 0},
    {"transition_policy_0_plain", Op::kTransition, 0, false, "server", TAVRIL_TYPE_NAME},
    {"transition_policy_0_no_file", Op::kTransition, 0, true, nullptr, 0},
    {"transition_request_fails", Op::kTransition, EIO, false, nullptr, 0},
    {"transition_request_fails_no_file", Op::kTransition, EAGAIN, true, "server", TAVRIL_TYPE_NAME},
    {"spawn_policy_0", Op::kSpawn, 0, false, nullptr, 0},
    {"spawn_policy_0_plain", Op::kSpawn, 0, false, "server", TAVRIL_TYPE_NAME},
    {"spawn_policy_0_no_file", Op::kSpawn, 0, true, nullptr, 0},
    {"spawn_request_fails", Op::kSpawn, EIO, false, nullptr, 0},
    {"spawn_request_fails_unresolvable", Op::kSpawn, EAGAIN, false, "nosuch", TAVRIL_TYPE_NAME},
};

class NoPolicyTest : public TypeControlTest, public ::testing::WithParamInterface<NoPolicyCase> {};

TEST_P(NoPolicyTest, NothingIsResolvedOrApplied) {
    const NoPolicyCase &c = GetParam();
    if (c.request_error)
        host_sim_fail_policy_request(c.request_error);
    else
        host_sim_set_policy_id(0);

    errno = 0;
    const int result = run(c.op, handle(c.no_file), c.name, c.flags);
    if (c.request_error) {
        // A failed request is no answer: both fail with its errno.
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, c.request_error);
    } else if (c.op == Op::kTransition) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, ENOTSUP);
    } else {
        EXPECT_EQ(result, 0);
    }
    EXPECT_FALSE(recorded(attr_).any);
    EXPECT_EQ(host_sim_set_type_calls(), 0u);
    EXPECT_EQ(host_sim_own_type_queries(), 0u);
    EXPECT_EQ(host_sim_policy_requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, NoPolicyTest, ::testing::ValuesIn(kNoPolicyCases), ByLabel());

// ---------------------------------------------------------------------------
// Names that do not resolve, for whatever reason (the policy file cannot be
// opened included), are ENOTYPE. The transition changes nothing; the spawn
// attributes carry the flag and the type id 0xFFFFFFFF.
// ---------------------------------------------------------------------------

struct UnresolvedCase {
    const char *label;
    const char *name;
    uint32_t flags;
    uint32_t own_type;
    bool no_file;
};

constexpr UnresolvedCase kUnresolvedCases[] = {
    {"unknown_derived", "nosuch", 0, kShell, false},
    {"unknown_plain", "nosuch", TAVRIL_TYPE_NAME, kShell, false},
    {"run_is_no_type_name", "run", TAVRIL_TYPE_NAME, kShell, false},
    {"type_name_is_no_derived_name", "server", 0, kShell, false},
    {"case_differs", "Run", 0, kShell, false},
    {"default_name_own_type_without_names", nullptr, 0, 0, false},
    {"default_name_own_type_without_record", nullptr, 0, kFileT, false},
    {"file_missing_derived", nullptr, 0, kShell, true},
    {"file_missing_plain", "server", TAVRIL_TYPE_NAME, kShell, true},
};

class UnresolvedTest : public TypeControlTest,
                       public ::testing::WithParamInterface<UnresolvedCase> {};

TEST_P(UnresolvedTest, TransitionFailsWithENOTYPEAndChangesNothing) {
    const UnresolvedCase &c = GetParam();
    host_sim_set_own_type(c.own_type);
    ASSERT_EQ(tavril_type_id(), c.own_type);
    errno = 0;
    EXPECT_EQ(tavril_transition_type(handle(c.no_file), c.name, c.flags), -1);
    EXPECT_EQ(errno, ENOTYPE);
    EXPECT_EQ(host_sim_set_type_calls(), 0u);
    EXPECT_EQ(tavril_type_id(), c.own_type);
}

TEST_P(UnresolvedTest, SpawnRecordsNoTypeAndFailsWithENOTYPE) {
    const UnresolvedCase &c = GetParam();
    host_sim_set_own_type(c.own_type);
    errno = 0;
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(c.no_file), attr_.get(), c.name, c.flags),
              -1);
    EXPECT_EQ(errno, ENOTYPE);
    const Recorded r = recorded(attr_);
    EXPECT_TRUE(r.any);
    EXPECT_EQ(r.xflags, kApply);
    EXPECT_EQ(r.type_id, kNoType);
}

INSTANTIATE_TEST_SUITE_P(Names, UnresolvedTest, ::testing::ValuesIn(kUnresolvedCases), ByLabel());

// ---------------------------------------------------------------------------
// The host refuses the move: its result and errno come back unchanged and
// the cached own type stays.
// ---------------------------------------------------------------------------

struct SetTypeFailureCase {
    const char *label;
    int result;
    int error;
    const char *name;
    uint32_t flags;
};

constexpr SetTypeFailureCase kSetTypeFailureCases[] = {
    {"minus_7_plain", -7, EACCES, "client", TAVRIL_TYPE_NAME},
    {"minus_7_derived", -7, EACCES, nullptr, 0},
    {"minus_1", -1, EPERM, "server", TAVRIL_TYPE_NAME},
    {"positive", 3, EBUSY, nullptr, 0},
};

class SetTypeFailureTest : public TypeControlTest,
                           public ::testing::WithParamInterface<SetTypeFailureCase> {};

TEST_P(SetTypeFailureTest, HostResultIsPassedOn) {
    const SetTypeFailureCase &c = GetParam();
    ASSERT_EQ(tavril_type_id(), kShell);
    host_sim_fail_set_type(c.result, c.error);
    errno = 0;
    EXPECT_EQ(tavril_transition_type(handle(), c.name, c.flags), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(host_sim_set_type_calls(), 1u);
    EXPECT_EQ(tavril_type_id(), kShell);
}

INSTANTIATE_TEST_SUITE_P(Results, SetTypeFailureTest, ::testing::ValuesIn(kSetTypeFailureCases),
                         ByLabel());

// ---------------------------------------------------------------------------
// Spawn attributes: read the flags, write them back with the apply flag, then
// the type; the first failing call ends it with its error number.
// ---------------------------------------------------------------------------

TEST_F(TypeControlTest, SpawnWithNullNameAndTypeNameFlagIsRefused) {
    for (uint32_t flags : {uint32_t{TAVRIL_TYPE_NAME}, uint32_t{3}}) {
        errno = 0;
        EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), nullptr, flags), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(recorded(attr_).any);
    EXPECT_EQ(host_sim_policy_requests(), 0u);
    EXPECT_EQ(host_sim_own_type_queries(), 0u);
}

struct SpawnCallCase {
    const char *label;
    int failing_call;  // 1 get flags, 2 set flags, 3 set type; 0 none
    int error;
    const char *name;
    int expected_result;
    int expected_errno;  // checked when the result is -1
    uint32_t expected_xflags;
    uint32_t expected_type;
};

constexpr uint32_t kPreset = 0x5;

constexpr SpawnCallCase kSpawnCallCases[] = {
    {"all_succeed", 0, 0, "client", 0, 0, kPreset | kApply, kClient},
    {"get_flags_fails", 1, EIO, "client", -1, EIO, kPreset, 0},
    {"set_flags_fails", 2, ENOMEM, "client", -1, ENOMEM, kPreset, 0},
    {"set_type_fails", 3, EFAULT, "client", -1, EFAULT, kPreset | kApply, 0},
    {"set_type_fails_unresolved", 3, EFAULT, "nosuch", -1, EFAULT, kPreset | kApply, 0},
    {"get_flags_fails_unresolved", 1, EBADF, "nosuch", -1, EBADF, kPreset, 0},
};

class SpawnCallTest : public TypeControlTest,
                      public ::testing::WithParamInterface<SpawnCallCase> {};

TEST_P(SpawnCallTest, CallsInOrderKeepingOtherFlags) {
    const SpawnCallCase &c = GetParam();
    ASSERT_EQ(host_spawnattr_set_xflags(attr_.get(), kPreset), 0);
    if (c.failing_call) host_sim_fail_spawnattr(c.failing_call, c.error);
    errno = 0;
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), c.name, TAVRIL_TYPE_NAME),
              c.expected_result);
    if (c.expected_result == -1) {
        EXPECT_EQ(errno, c.expected_errno);
    }
    const Recorded r = recorded(attr_);
    EXPECT_TRUE(r.any);
    EXPECT_EQ(r.xflags, c.expected_xflags);
    EXPECT_EQ(r.type_id, c.expected_type);
}

INSTANTIATE_TEST_SUITE_P(Calls, SpawnCallTest, ::testing::ValuesIn(kSpawnCallCases), ByLabel());

TEST_F(TypeControlTest, FailingFirstCallLeavesAFreshObjectUnrecorded) {
    host_sim_fail_spawnattr(1, EIO);
    errno = 0;
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), nullptr, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(recorded(attr_).any);
}

// Each call reads the flags anew, keeps what it finds, and records the type
// it resolved now, also when that is no type.
TEST_F(TypeControlTest, SecondCallOnTheSameObjectRecordsTheNewType) {
    ASSERT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), "server", TAVRIL_TYPE_NAME),
              0);
    Recorded r = recorded(attr_);
    EXPECT_EQ(r.xflags, kApply);
    EXPECT_EQ(r.type_id, kServer);

    ASSERT_EQ(host_spawnattr_set_xflags(attr_.get(), 0x40), 0);
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), nullptr, 0), 0);
    r = recorded(attr_);
    EXPECT_EQ(r.xflags, kApply | 0x40);
    EXPECT_EQ(r.type_id, kClient);

    errno = 0;
    EXPECT_EQ(tavril_posix_spawnattr_settypeid(handle(), attr_.get(), "nosuch", TAVRIL_TYPE_NAME),
              -1);
    EXPECT_EQ(errno, ENOTYPE);
    r = recorded(attr_);
    EXPECT_EQ(r.xflags, kApply | 0x40);
    EXPECT_EQ(r.type_id, kNoType);
    EXPECT_EQ(host_sim_policy_requests(), 3u);
}

}  // namespace
}  // namespace tavril::test
