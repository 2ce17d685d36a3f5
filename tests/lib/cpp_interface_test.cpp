// cpp_interface_test.cpp: <tavril/tavril.hpp> over the C interface. The
// owner closes exactly once, names reach the library whole or are refused,
// both error forms carry the library's error numbers and words, and every
// answer is the C call's.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using namespace std::string_view_literals;
using tavril::test::keep;
using tavril::test::open_fd_count;
using tavril::test::PolicyTest;

constexpr uint32_t kPolicyId = 5;  // the policy sample_policy() is built for

class CppInterface : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        policy::Policy p = tavril::test::sample_policy();
        // A name longer than the interface's stack copy of a name.
        p.types.push_back(std::string(300, 'L'));
        path_ = dir_.write("policy.bin", policy::write_policy(p));
    }
    std::string path_;
};

// Opening, moving, closing: the handle is closed once, by its last owner.
TEST_F(CppInterface, FileClosesItsHandleOnceByItsLastOwner) {
    const size_t fds = open_fd_count();
    {
        tavril::file first = tavril::file::open(path_);
        EXPECT_EQ(open_fd_count(), fds + 1);
        tavril::file second = std::move(first);
        EXPECT_EQ(first.native(), nullptr);
        EXPECT_EQ(second.type_id("shell"), 1u);
        tavril::file third = tavril::file::open(path_);
        third = std::move(second);  // closes third's own handle
        EXPECT_EQ(open_fd_count(), fds + 1);
        EXPECT_EQ(third.type_id("client"), 3u);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

// A default handle owned by a file is the default only while the file lives.
TEST_F(CppInterface, DefaultHandleEndsWithItsOwner) {
    {
        tavril::file policy = tavril::file::open(path_, TAVRIL_USE_AS_DEFAULT);
        EXPECT_EQ(tavril::default_file.type_id("server"), 2u);
        std::error_code ec;
        EXPECT_FALSE(tavril::file::open(path_, TAVRIL_USE_AS_DEFAULT, ec));
        EXPECT_EQ(ec, std::errc::device_or_resource_busy);
    }
    std::error_code ec;
    EXPECT_TRUE(tavril::file::open(path_, TAVRIL_USE_AS_DEFAULT, ec)) << ec.message();
}

// Names are passed on whole: a view into a longer string ends where the view
// does, a name longer than the stack copy still arrives, and a name with a
// NUL byte is refused rather than cut short at the NUL.
TEST_F(CppInterface, NamesReachTheLibraryWholeOrAreRefused) {
    const tavril::file policy = tavril::file::open(path_);
    const std::string text = "shellfish";
    EXPECT_EQ(policy.type_id(std::string_view(text).substr(0, 5)), 1u);
    EXPECT_EQ(policy.type_id(std::string(300, 'L')), 6u);
    EXPECT_EQ(policy.type_name(6), std::string(300, 'L'));

    std::error_code ec;
    EXPECT_FALSE(policy.type_id("shell\0fish"sv, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(policy.get_permission("file\0x"sv, "read", 0, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(tavril::file::open(path_ + '\0' + "x", 0, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

// Both error forms give the library's error number, in a category whose
// words are tavril_strerror's and whose numbers compare as errno values.
TEST_F(CppInterface, ErrorsCarryTheLibrarysNumbersAndWords) {
    const tavril::file policy = tavril::file::open(path_);
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(policy.type_id("shell", ec), 1u);
    EXPECT_FALSE(ec) << "success clears the code";

    EXPECT_FALSE(policy.type_name(99, ec));
    EXPECT_EQ(ec.value(), ENOTYPE);
    EXPECT_EQ(&ec.category(), &tavril::category());
    EXPECT_EQ(ec.message(), tavril_strerror(ENOTYPE));
    EXPECT_STREQ(ec.category().name(), "tavril");

    try {
        tavril::file::open(dir_.file("missing.bin"));
        ADD_FAILURE() << "opening a missing file did not throw";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.code().category(), tavril::category());
        EXPECT_NE(std::string(e.what()).find("tavril_open"), std::string::npos) << e.what();
    }
    EXPECT_THROW(policy.type_id("nobody"), std::system_error);
}

struct Decision {
    const char *label;
    const char *cls;
    const char *perm;
    uint32_t sender_type;
    uint32_t object_type;
};

// The permission's decisions are the C call's, for granted and refused
// messages, on resolved and unresolved permissions alike.
TEST_F(CppInterface, ChecksDecideAsTheCCall) {
    host_sim_set_policy_id(kPolicyId);
    const tavril::file policy = tavril::file::open(path_);
    const Decision decisions[] = {
        {"server reads file_t", "file", "read", 2, 4},
        {"server reads log_t", "file", "read", 2, 5},
        {"client reads log_t", "file", "read", 3, 5},
        {"client writes file_t", "file", "write", 3, 4},
        {"exec has no rule", "file", "exec", 2, 4},
        {"connect in the second range", "net", "connect", 2, 35},
        {"connect between ranges", "net", "connect", 2, 25},
        {"unknown class", "disk", "read", 2, 4},
    };
    for (const Decision &d : decisions) {
        SCOPED_TRACE(d.label);
        const tavril::permission p = policy.get_permission(d.cls, d.perm);
        keep(const_cast<tavril_permission_t *>(p.native()));
        const tavril_permission_t *c =
            keep(tavril_get_permission(policy.native(), d.cls, d.perm, 0));
        const sender_info sender = {100, 10, d.sender_type};
        EXPECT_EQ(p.check(sender, d.object_type),
                  tavril_check_permission(&sender, d.object_type, c) == 0);
    }
    const sender_info root = {1, 1, 2};
    host_sim_set_sender_euid(1, 0);
    EXPECT_FALSE(tavril::permission().check(root, 4)) << "a NULL permission refuses everyone";
}

// A strict lookup that does not resolve gives no permission, with ENOSYS in
// the library's own words; a plain one gives the refusing fallback.
TEST_F(CppInterface, StrictLookupReportsWhyNothingResolved) {
    host_sim_set_policy_id(kPolicyId);
    const tavril::file policy = tavril::file::open(path_);
    std::error_code ec;
    EXPECT_FALSE(policy.get_permission("file", "exec", TAVRIL_PERM_STRICT, ec));
    EXPECT_EQ(ec, std::errc::function_not_supported);
    EXPECT_EQ(ec.message(), "permission not resolved in the policy in force");

    const auto fallback = policy.get_permission("file", "exec", 0, ec);
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(ec) << ec.message();
    keep(const_cast<tavril_permission_t *>(fallback->native()));
    EXPECT_FALSE(fallback->check(sender_info{100, 10, 2}, 4));
}

// Derived names move the process and prepare children as the C calls do.
TEST_F(CppInterface, TypeControlFollowsDerivedNames) {
    host_sim_set_policy_id(kPolicyId);
    host_sim_set_own_type(1);  // shell: child -> client, run -> server
    const tavril::file policy = tavril::file::open(path_);
    EXPECT_EQ(policy.resolve_name("child"), 3u);

    tavril::test::SpawnAttr attr;
    policy.set_spawn_type(*attr.get());
    uint32_t xflags = 0, type = 0;
    ASSERT_EQ(host_sim_spawnattr_get(attr.get(), &xflags, &type), 0);
    EXPECT_EQ(type, 3u);
    EXPECT_TRUE(xflags & HOST_SPAWN_APPLY_TYPE);

    policy.transition_type();
    EXPECT_EQ(tavril::own_type_id(), 2u);
    std::error_code ec;
    policy.transition_type("nowhere", 0, ec);
    EXPECT_EQ(ec.value(), ENOTYPE);
    EXPECT_EQ(tavril::policy_id(), kPolicyId);
}

// Blobs come back with their descriptor and exactly their bytes.
TEST_F(CppInterface, BlobsHoldTheLibrarysBytes) {
    const tavril::file policy = tavril::file::open(path_);
    const tavril::blob map = policy.find_blob(TAVRIL_BLOB_TMAP);
    tavril_blob_t info;
    void *data = nullptr;
    ASSERT_EQ(tavril_find_blob(policy.native(), TAVRIL_BLOB_TMAP, &info, &data), 0);
    EXPECT_EQ(map.info.offset, info.offset);
    ASSERT_EQ(map.size(), info.size);
    EXPECT_EQ(std::memcmp(map.bytes(), data, info.size), 0);
    std::free(data);

    EXPECT_EQ(policy.find_custom_blob("net").info.type, TAVRIL_BLOB_CUST);
    std::error_code ec;
    EXPECT_FALSE(policy.find_custom_blob("disk", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
