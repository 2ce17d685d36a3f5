// host_contract_test.cpp: a host that reports success without doing its part.
// This program defines host_query_sender_credentials itself, so the library's
// call reaches this definition before the simulated host's. It forwards to
// the simulated host unless a case makes it return success with the record
// left as the library passed it in.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "support/support.h"

namespace {

std::atomic<bool> s_leave_unfilled{false};

using CredentialsQuery = int (*)(int32_t, host_credentials *, int, uint32_t *);

CredentialsQuery simulated_query() {
    static const auto query =
        reinterpret_cast<CredentialsQuery>(dlsym(RTLD_NEXT, "host_query_sender_credentials"));
    return query;
}

}  // namespace

extern "C" int host_query_sender_credentials(int32_t connection_id, host_credentials *cred,
                                             int group_count, uint32_t *groups) {
    if (s_leave_unfilled.load()) return 0;
    return simulated_query()(connection_id, cred, group_count, groups);
}

namespace {

using tavril::test::keep;
using tavril::test::PolicyTest;

constexpr int kSentinel = 4242;
constexpr int kRootConnection = 31;
constexpr int kUserConnection = 32;
constexpr int kUnknownConnection = 33;

class UnfilledCredentials : public PolicyTest {
protected:
    // No policy in force: the lookup gives the permission that grants exactly
    // the senders whose effective user id is 0.
    void SetUp() override {
        PolicyTest::SetUp();
        ASSERT_NE(simulated_query(), nullptr);
        host_sim_set_sender_euid(kRootConnection, 0);
        host_sim_set_sender_euid(kUserConnection, 1000);
        no_policy_ = keep(tavril_get_permission(nullptr, "file", "read", 0));
        ASSERT_NE(no_policy_, nullptr);
    }
    void TearDown() override { s_leave_unfilled.store(false); }

    int check(int connection) {
        const sender_info sender{77, connection, 2};
        errno = kSentinel;
        return tavril_check_permission(&sender, 4, no_policy_);
    }

    const tavril_permission_t *no_policy_ = nullptr;
};

// Forwarded, the simulated host's answers decide: the interposition itself
// changes nothing.
TEST_F(UnfilledCredentials, ForwardedQueriesDecideAsTheHostSays) {
    EXPECT_EQ(check(kRootConnection), 0);
    EXPECT_EQ(errno, kSentinel);
    EXPECT_EQ(check(kUserConnection), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(check(kUnknownConnection), -1);
    EXPECT_EQ(errno, EPERM);
}

// A success that fills nothing leaves the library's starting record, which
// must never grant, whoever the sender is.
TEST_F(UnfilledCredentials, SuccessWithoutARecordNeverGrants) {
    s_leave_unfilled.store(true);
    for (int connection : {kRootConnection, kUserConnection, kUnknownConnection}) {
        EXPECT_EQ(check(connection), -1) << connection;
        EXPECT_EQ(errno, EPERM) << connection;
    }
}

}  // namespace
