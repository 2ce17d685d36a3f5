// permission_test.cpp: looking a permission up (tavril_get_permission) and
// checking messages against it (tavril_check_permission): the result forms,
// errno and the lookup event of every failure path, the event's size limits,
// the process-wide class cache, the range walk of the check, and class blobs
// that are malformed or carry garbage in fields no reader uses.
//
// Every case runs as a process of its own, so the class cache and the policy
// id fetched once start empty in each; each case sets the policy id in force
// before its first lookup.
#include <tavril/host_sim.h>
#include <tavril/tavril.h>
#include <tavril/tavril_file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using policy::Bytes;
using policy::FileBuilder;
using tavril::test::check_event;
using tavril::test::event_bytes;
using tavril::test::Handle;
using tavril::test::kDefaultPolicy;
using tavril::test::keep;
using tavril::test::lookup_event;
using tavril::test::PolicyTest;
using tavril::test::ScratchDir;
using tavril::test::words;

constexpr uint32_t kNone = 0xFFFFFFFFu;  // "no class" and "no rule slot" in the lookup event
constexpr uint32_t kPolicyId = 5;        // the policy sample_policy() is built for
constexpr int kSentinel = 4242;          // an errno value that no call of the library sets
constexpr uint32_t kFileClassId = 7;     // class "file" of sample_policy()
constexpr uint32_t kNetClassId = 9;      // class "net" of sample_policy()

// One lookup with errno preset, and what it left behind.
struct Lookup {
    tavril_permission_t *permission;
    int error;                  // errno right after the call
    std::vector<Bytes> events;  // the lookup events it emitted
};

Lookup look_up(tavril_file_t *handle, const std::string &cls, const std::string &perm,
               unsigned flags, int errno_before = kSentinel) {
    host_sim_trace_clear();
    errno = errno_before;
    tavril_permission_t *permission =
        tavril_get_permission(handle, cls.c_str(), perm.c_str(), flags);
    const int error = errno;
    return {keep(permission), error, event_bytes(TAVRIL_TRACE_PERMISSION_LOOKUP)};
}

Lookup look_up(const Handle &handle, const std::string &cls, const std::string &perm,
               unsigned flags, int errno_before = kSentinel) {
    return look_up(handle.get(), cls, perm, flags, errno_before);
}

// One check with errno preset, and what it left behind.
struct Check {
    int result;
    int error;
    std::vector<Bytes> events;  // the check events it emitted
};

Check check(const sender_info &sender, uint32_t otype, const tavril_permission_t *permission) {
    host_sim_trace_clear();
    errno = kSentinel;
    const int result = tavril_check_permission(&sender, otype, permission);
    const int error = errno;
    return {result, error, event_bytes(TAVRIL_TRACE_PERMISSION_CHECK)};
}

// The form of a permission handle, told by how it answers checks: a resolved
// permission emits a check event whatever it decides, the no-policy one
// grants only a sender whose effective user id is 0, the unresolved one
// refuses even that sender.
enum class Form { kNull, kResolved, kNoPolicy, kUnresolved, kUnknown };

std::ostream &operator<<(std::ostream &os, Form form) {
    constexpr const char *kNames[] = {"null", "resolved", "no-policy", "unresolved", "unknown"};
    return os << kNames[static_cast<int>(form)];
}

struct Probe {
    Form form;
    uint32_t class_id = kNone;  // for a resolved permission, from its check event
    uint32_t slot = kNone;
};

constexpr int kRootConnection = 901;
constexpr int kUserConnection = 902;

Probe probe(const tavril_permission_t *permission) {
    if (!permission) return {Form::kNull};
    host_sim_set_sender_euid(kRootConnection, 0);
    host_sim_set_sender_euid(kUserConnection, 1000);
    const Check as_root = check({31, kRootConnection, 2}, 4, permission);
    if (!as_root.events.empty()) {
        const Bytes &event = as_root.events.front();
        return {Form::kResolved, policy::get_u32(event, 12), policy::get_u32(event, 16)};
    }
    if (as_root.result != 0) return {Form::kUnresolved};
    const Check as_user = check({32, kUserConnection, 2}, 4, permission);
    return {as_user.result == -1 && as_user.events.empty() ? Form::kNoPolicy : Form::kUnknown};
}

std::string write_policy_file(const ScratchDir &dir, const std::string &name,
                              const policy::Policy &p, const policy::WriteOptions &options = {}) {
    return dir.write(name, policy::write_policy(p, options));
}

tavril_file_t *open_file(const std::string &path) {
    tavril_file_t *handle = tavril_open(path.c_str(), 0);
    EXPECT_NE(handle, nullptr) << path << ": errno " << errno;
    return handle;
}

// Test names for the parameterised suites: every row carries its own name.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row> &param) {
    return param.param.name;
}

// ===========================================================================
// The lookup's failure table: result form, errno and event for every row,
// with and without TAVRIL_PERM_STRICT.
// ===========================================================================

struct FailureRow {
    const char *name;
    uint32_t policy_in_force;
    tavril_file_t *(*setup)(const ScratchDir &);  // writes the files, returns the handle passed
    const char *cls;
    const char *perm;
    int errno_before;
    int strict_error;   // reported by the strict lookup (0: none, errno left as it was)
    Form form;          // the lookup without TAVRIL_PERM_STRICT
    int error;          // reported by it (0: none)
    uint32_t class_id;  // the event's class id and rule slot, in both lookups
    uint32_t slot;
    int request_error = 0;  // errno of every policy-id request (0: they succeed)
};

tavril_file_t *open_sample(const ScratchDir &dir) {
    return open_file(write_policy_file(dir, "policy.bin", tavril::test::sample_policy()));
}

// No handle argument and no default policy file: the temporary open fails.
tavril_file_t *no_default_file(const ScratchDir &) { return nullptr; }

// A failed default open: a NULL handle then means no handle at all, although
// a temporary handle on the (valid) default file would resolve the lookup.
tavril_file_t *default_open_failed(const ScratchDir &dir) {
    write_policy_file(dir, kDefaultPolicy, tavril::test::sample_policy());
    EXPECT_EQ(tavril_open("missing.bin", TAVRIL_USE_AS_DEFAULT), nullptr);
    return nullptr;
}

tavril_file_t *without_custom_index(const ScratchDir &dir) {
    return open_file(write_policy_file(dir, "policy.bin", tavril::test::sample_policy(),
                                       policy::WriteOptions{.custom_index = false}));
}

tavril_file_t *custom_index_past_eof(const ScratchDir &dir) {
    FileBuilder file;
    file.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map(tavril::test::sample_policy().types));
    file.add_raw_descriptor(TAVRIL_BLOB_CIDX, 0x100000, 64);
    return open_file(dir.write("policy.bin", file.build()));
}

tavril_file_t *class_blob_past_eof(const ScratchDir &dir) {
    FileBuilder file;
    file.add_custom_index(kPolicyId, {{"file", FileBuilder::Extent{0x100000, 64}}});
    return open_file(dir.write("policy.bin", file.build()));
}

tavril_file_t *class_of_other_policy(const ScratchDir &dir) {
    policy::Policy p = tavril::test::sample_policy();
    p.classes[0].policy_id = kPolicyId + 1;
    return open_file(write_policy_file(dir, "policy.bin", p));
}

// Class "bare" (id 12) with no permission names; class "dup" (id 13) lists
// "read" twice, with slot 1 first.
tavril_file_t *open_extra_classes(const ScratchDir &dir) {
    policy::Policy p = tavril::test::sample_policy();
    policy::Class bare;
    bare.name = "bare";
    bare.class_id = 12;
    bare.types = {{2, {}}};
    policy::Class dup;
    dup.name = "dup";
    dup.class_id = 13;
    dup.permissions = {{"read", 1}, {"read", 0}};
    dup.types = {{2, {{{4, 4}}, {{4, 4}}}}};
    p.classes.push_back(bare);
    p.classes.push_back(dup);
    return open_file(write_policy_file(dir, "policy.bin", p));
}

tavril_file_t *temporary_on_default_file(const ScratchDir &dir) {
    write_policy_file(dir, kDefaultPolicy, tavril::test::sample_policy());
    return nullptr;
}

tavril_file_t *default_handle_set(const ScratchDir &dir) {
    write_policy_file(dir, kDefaultPolicy, tavril::test::sample_policy());
    EXPECT_NE(tavril_open(nullptr, TAVRIL_USE_AS_DEFAULT), nullptr);
    return nullptr;
}

constexpr FailureRow kFailureRows[] = {
    // No handle obtained.
    {"NoHandleTemporaryOpenFails", kPolicyId, no_default_file, "file", "read", kSentinel, ENOENT,
     Form::kUnresolved, ENOENT, kNone, kNone},
    // In the default-failed state the acquisition reports why the default
    // open failed (ENOENT), whatever errno held before.
    {"NoHandleDefaultFailedErrnoClear", kPolicyId, default_open_failed, "file", "read", 0, ENOENT,
     Form::kUnresolved, ENOENT, kNone, kNone},
    {"NoHandleDefaultFailedErrnoSet", kPolicyId, default_open_failed, "file", "read", EINTR, ENOENT,
     Form::kUnresolved, ENOENT, kNone, kNone},
    // No policy in force: no class is looked up.
    {"NoPolicy", 0, open_sample, "file", "read", kSentinel, ENOTSUP, Form::kNoPolicy, 0, kNone,
     kNone},
    {"NoPolicyNoDefaultFile", 0, no_default_file, "file", "read", kSentinel, ENOTSUP,
     Form::kNoPolicy, ENOENT, kNone, kNone},
    {"NoPolicyDefaultFailed", 0, default_open_failed, "file", "read", 0, ENOTSUP, Form::kNoPolicy,
     ENOENT, kNone, kNone},
    // The policy-id request fails: no answer, so the lookup fails closed with
    // the request's errno, unless the acquisition's error came first.
    {"RequestFails", kPolicyId, open_sample, "file", "read", kSentinel, EIO, Form::kUnresolved, EIO,
     kNone, kNone, EIO},
    {"RequestFailsWithoutPolicy", 0, open_sample, "file", "read", kSentinel, EAGAIN,
     Form::kUnresolved, EAGAIN, kNone, kNone, EAGAIN},
    {"RequestFailsNoDefaultFile", kPolicyId, no_default_file, "file", "read", kSentinel, ENOENT,
     Form::kUnresolved, ENOENT, kNone, kNone, EIO},
    {"RequestFailsDefaultFailed", kPolicyId, default_open_failed, "file", "read", 0, ENOENT,
     Form::kUnresolved, ENOENT, kNone, kNone, ETIMEDOUT},
    // The class cannot be reached.
    {"NoCustomIndex", kPolicyId, without_custom_index, "file", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kNone, kNone},
    {"CustomIndexUnreadable", kPolicyId, custom_index_past_eof, "file", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kNone, kNone},
    {"ClassNotListed", kPolicyId, open_sample, "nosuch", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kNone, kNone},
    {"ClassNameDiffersInCase", kPolicyId, open_sample, "File", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kNone, kNone},
    {"ClassBlobPastEof", kPolicyId, class_blob_past_eof, "file", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kNone, kNone},
    // The class is reached but the permission does not resolve in it.
    {"ClassOfOtherPolicy", kPolicyId, class_of_other_policy, "file", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kFileClassId, kNone},
    {"NoPermissionNames", kPolicyId, open_extra_classes, "bare", "read", kSentinel, ENOSYS,
     Form::kUnresolved, 0, 12, kNone},
    {"NameNotListed", kPolicyId, open_sample, "file", "delete", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kFileClassId, kNone},
    {"NameWithoutRuleSlot", kPolicyId, open_sample, "file", "exec", kSentinel, ENOSYS,
     Form::kUnresolved, 0, kFileClassId, kNone},
    // Success: errno left as it was.
    {"Resolved", kPolicyId, open_sample, "file", "write", kSentinel, 0, Form::kResolved, 0,
     kFileClassId, 1},
    {"ResolvedFirstOfDuplicateNames", kPolicyId, open_extra_classes, "dup", "read", kSentinel, 0,
     Form::kResolved, 0, 13, 1},
    {"ResolvedThroughTemporaryHandle", kPolicyId, temporary_on_default_file, "net", "connect",
     kSentinel, 0, Form::kResolved, 0, kNetClassId, 0},
    {"ResolvedThroughDefaultHandle", kPolicyId, default_handle_set, "file", "read", kSentinel, 0,
     Form::kResolved, 0, kFileClassId, 0},
};

void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.name; }

class LookupFailureTable : public PolicyTest,
                           public ::testing::WithParamInterface<std::tuple<FailureRow, bool>> {};

TEST_P(LookupFailureTable, ResultErrnoAndEvent) {
    const auto &[row, strict] = GetParam();
    host_sim_set_policy_id(row.policy_in_force);
    host_sim_fail_policy_request(row.request_error);
    const Handle handle{row.setup(dir_)};

    const Lookup got = look_up(handle, row.cls, row.perm,
                               strict ? unsigned{TAVRIL_PERM_STRICT} : 0u, row.errno_before);

    const int reported = strict ? row.strict_error : row.error;
    EXPECT_EQ(got.error, reported != 0 ? reported : row.errno_before);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0], lookup_event(reported, row.class_id, row.slot, row.cls, row.perm));
    const Form form = strict && row.form != Form::kResolved ? Form::kNull : row.form;
    const Probe answer = probe(got.permission);
    EXPECT_EQ(answer.form, form);
    if (form == Form::kResolved) {
        EXPECT_EQ(answer.class_id, row.class_id);
        EXPECT_EQ(answer.slot, row.slot);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LookupFailureTable,
                         ::testing::Combine(::testing::ValuesIn(kFailureRows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<LookupFailureTable::ParamType> &param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "_Strict" : "_Lenient");
                         });

using LookupFlags = PolicyTest;

// Only bit 0 of the flags counts: 2 acts as 0, 3 as TAVRIL_PERM_STRICT. And
// every lookup that returns a handle returns a new one.
TEST_F(LookupFlags, OnlyBitZeroCounts) {
    host_sim_set_policy_id(kPolicyId);
    const Handle handle{open_sample(dir_)};
    struct Row {
        unsigned flags;
        const char *perm;
        Form form;
        int error;
    };
    constexpr Row kRows[] = {
        {2, "delete", Form::kUnresolved, kSentinel},
        {3, "delete", Form::kNull, ENOSYS},
        {0xFFFFFFFEu, "delete", Form::kUnresolved, kSentinel},
        {0xFFFFFFFFu, "delete", Form::kNull, ENOSYS},
        {2, "read", Form::kResolved, kSentinel},
        {3, "read", Form::kResolved, kSentinel},
    };
    for (const Row &row : kRows) {
        SCOPED_TRACE("flags " + std::to_string(row.flags) + " " + row.perm);
        const Lookup got = look_up(handle, "file", row.perm, row.flags);
        EXPECT_EQ(got.error, row.error);
        EXPECT_EQ(probe(got.permission).form, row.form);
    }
    const Lookup first = look_up(handle, "file", "read", 0);
    const Lookup second = look_up(handle, "file", "read", 0);
    ASSERT_NE(first.permission, nullptr);
    EXPECT_NE(first.permission, second.permission);
}

// ===========================================================================
// The lookup event: sizes, padding, the 148-byte limit and the stack test.
// ===========================================================================

struct NameRow {
    const char *name;
    std::string cls;
    std::string perm;
    size_t event_size;  // 0: no event
    Bytes tail;         // the event's last bytes, where the row pins them down
};

const std::vector<NameRow> &name_rows() {
    static const std::vector<NameRow> rows = {
        // Two empty names: 18 bytes, padded by two zero bytes after the second NUL.
        {"TwoEmptyNames", "", "", 20, {0, 0, 0, 0}},
        // One byte each: 20 bytes that end with the second name's NUL.
        {"OneByteNames", "a", "b", 20, {'a', 0, 'b', 0}},
        {"ThreePaddingBytes", "a", "bc", 24, {'b', 'c', 0, 0, 0, 0}},
        {"OnePaddingByte", "abc", "de", 24, {'d', 'e', 0, 0}},
        // Names that hold 130 bytes together make the largest event, 148 bytes.
        {"Names130Even", std::string(65, 'c'), std::string(65, 'p'), 148, {}},
        {"Names130ShortClass", "a", std::string(129, 'q'), 148, {}},
        {"Names130EmptyPermission", std::string(130, 'd'), "", 148, {}},
        // 131 bytes: no event, and nothing else changes.
        {"Names131", std::string(65, 'c'), std::string(66, 'p'), 0, {}},
        {"Names131LongClass", std::string(130, 'd'), "x", 0, {}},
        {"Names200", "a", std::string(199, 'q'), 0, {}},
    };
    return rows;
}

// Every class and permission of the name table, each permission with its
// own slot granting type 2 the object type 4.
policy::Policy names_policy() {
    policy::Policy p = tavril::test::sample_policy();
    p.classes.clear();
    for (const NameRow &row : name_rows()) {
        policy::Class *cls = nullptr;
        for (policy::Class &c : p.classes)
            if (c.name == row.cls) cls = &c;
        if (!cls) {
            policy::Class fresh;
            fresh.name = row.cls;
            fresh.class_id = static_cast<uint32_t>(40 + p.classes.size());
            fresh.types = {{2, {}}};
            p.classes.push_back(fresh);
            cls = &p.classes.back();
        }
        bool listed = false;
        for (const policy::Permission &perm : cls->permissions) listed |= perm.name == row.perm;
        if (listed) continue;
        cls->permissions.push_back({row.perm, static_cast<uint32_t>(cls->permissions.size())});
        cls->types[0].rules.edit().push_back({{4, 4}});
    }
    return p;
}

void PrintTo(const NameRow &row, std::ostream *os) { *os << row.name; }

class LookupEventNames : public PolicyTest, public ::testing::WithParamInterface<NameRow> {};

TEST_P(LookupEventNames, SizeBytesAndUnchangedResult) {
    const NameRow &row = GetParam();
    const policy::Policy p = names_policy();
    host_sim_set_policy_id(kPolicyId);
    const Handle handle{open_file(write_policy_file(dir_, "names.bin", p))};
    const uint32_t class_id = p.find_class(row.cls)->class_id;
    const uint32_t slot = *p.resolve(row.cls, row.perm, kPolicyId);

    const Lookup got = look_up(handle, row.cls, row.perm, TAVRIL_PERM_STRICT);

    EXPECT_EQ(got.error, kSentinel);
    const Probe answer = probe(got.permission);
    EXPECT_EQ(answer.form, Form::kResolved);
    EXPECT_EQ(answer.slot, slot);
    if (row.event_size == 0) {
        EXPECT_TRUE(got.events.empty());
    } else {
        ASSERT_EQ(got.events.size(), 1u);
        const Bytes &event = got.events[0];
        EXPECT_EQ(event.size(), row.event_size);
        EXPECT_EQ(event, lookup_event(0, class_id, slot, row.cls, row.perm));
        ASSERT_GE(event.size(), row.tail.size());
        EXPECT_EQ(Bytes(event.end() - static_cast<std::ptrdiff_t>(row.tail.size()), event.end()),
                  row.tail);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LookupEventNames, ::testing::ValuesIn(name_rows()),
                         row_name<NameRow>);

// The event needs more stack than its size rounded up to 8, plus 128 bytes.
struct StackRow {
    const char *name;
    std::string cls;
    std::string perm;
    size_t event_size;
    size_t stack;
    bool event;
};

const std::vector<StackRow> &stack_rows() {
    static const std::vector<StackRow> rows = {
        {"Size20AtLimit", "a", "b", 20, 24 + 128, false},
        {"Size20AboveLimit", "a", "b", 20, 24 + 128 + 1, true},
        {"Size24AtLimit", "a", "bc", 24, 24 + 128, false},
        {"Size24AboveLimit", "a", "bc", 24, 24 + 128 + 1, true},
        {"Size148AtLimit", std::string(65, 'c'), std::string(65, 'p'), 148, 152 + 128, false},
        {"Size148AboveLimit", std::string(65, 'c'), std::string(65, 'p'), 148, 152 + 128 + 1, true},
        {"NoStackLeft", "a", "b", 20, 0, false},
    };
    return rows;
}

void PrintTo(const StackRow &row, std::ostream *os) { *os << row.name; }

class LookupEventStack : public PolicyTest, public ::testing::WithParamInterface<StackRow> {};

TEST_P(LookupEventStack, EmittedOnlyAboveTheLimit) {
    const StackRow &row = GetParam();
    const policy::Policy p = names_policy();
    host_sim_set_policy_id(kPolicyId);
    const Handle handle{open_file(write_policy_file(dir_, "names.bin", p))};

    host_sim_set_stack_available(row.stack);
    const Lookup got = look_up(handle, row.cls, row.perm, 0);
    host_sim_set_stack_available(SIZE_MAX);

    EXPECT_EQ(got.error, kSentinel);
    EXPECT_EQ(probe(got.permission).form, Form::kResolved);
    if (row.event) {
        ASSERT_EQ(got.events.size(), 1u);
        EXPECT_EQ(got.events[0].size(), row.event_size);
        EXPECT_EQ(got.events[0],
                  lookup_event(0, p.find_class(row.cls)->class_id,
                               *p.resolve(row.cls, row.perm, kPolicyId), row.cls, row.perm));
    } else {
        EXPECT_TRUE(got.events.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LookupEventStack, ::testing::ValuesIn(stack_rows()),
                         row_name<StackRow>);

// ===========================================================================
// The class cache
// ===========================================================================

// The file "file" class of sample_policy() grants, by sender type and slot.
struct Decision {
    const char *perm;
    uint32_t sender_type;
    uint32_t otype;
    bool granted;
};

constexpr Decision kSampleFileDecisions[] = {
    {"read", 2, 4, true},  {"read", 2, 5, true},   {"read", 2, 100, false},
    {"write", 2, 4, true}, {"write", 2, 5, false}, {"read", 3, 4, true},
    {"read", 3, 5, false}, {"write", 3, 4, false}, {"read", 1, 4, false},
};

// Checks every decision of the sample "file" class against the handles for
// read and write, with its exact check event.
void expect_sample_file_decisions(const tavril_permission_t *read,
                                  const tavril_permission_t *write) {
    for (const Decision &d : kSampleFileDecisions) {
        SCOPED_TRACE(std::string(d.perm) + " type " + std::to_string(d.sender_type) + " otype " +
                     std::to_string(d.otype));
        const bool is_read = std::string_view(d.perm) == "read";
        const sender_info sender{500 + static_cast<int32_t>(d.otype), 7, d.sender_type};
        const Check got = check(sender, d.otype, is_read ? read : write);
        EXPECT_EQ(got.result, d.granted ? 0 : -1);
        EXPECT_EQ(got.error, d.granted ? kSentinel : EPERM);
        ASSERT_EQ(got.events.size(), 1u);
        EXPECT_EQ(got.events[0],
                  check_event(sender, d.otype, kFileClassId, is_read ? 0 : 1, d.granted));
    }
}

// The sample policy with a class "file" of its own (id 8, read granting type
// 2 only the object type 100) and "net" as id 19; or without "file" at all.
policy::Policy other_file_policy(bool with_file_class) {
    policy::Policy p = tavril::test::sample_policy();
    p.classes[0].class_id = 8;
    p.classes[0].types = {{2, {{{100, 100}}, {}, {}}}};
    p.classes[1].class_id = 19;
    if (!with_file_class) p.classes.erase(p.classes.begin());
    return p;
}

// The ways a second lookup of the class can reach the library after the
// first one has read it from "a.bin".
enum class Route {
    kSameHandleFileShrunk,        // a.bin cut down to its header under the open handle
    kHandleOnFileWithoutClass,    // another file whose index does not list the class
    kHandleOnFileWithOtherClass,  // another file with a different class of that name
    kNullTemporaryHandle,         // NULL, no default set: the default file lacks the class
    kNullDefaultHandle,           // NULL, default handle on a file that lacks the class
    kDefaultHandleItself,         // that default handle passed explicitly
};

std::string route_name(const ::testing::TestParamInfo<Route> &param) {
    constexpr const char *kNames[] = {"SameHandleFileShrunk",       "HandleOnFileWithoutClass",
                                      "HandleOnFileWithOtherClass", "NullTemporaryHandle",
                                      "NullDefaultHandle",          "DefaultHandleItself"};
    return kNames[static_cast<int>(param.param)];
}

class ClassCache : public PolicyTest, public ::testing::WithParamInterface<Route> {};

TEST_P(ClassCache, SecondLookupIsServedFromTheFirstRead) {
    const Route route = GetParam();
    host_sim_set_policy_id(kPolicyId);
    const std::string a_path = write_policy_file(dir_, "a.bin", tavril::test::sample_policy());
    const Handle a{open_file(a_path)};
    const Lookup first = look_up(a, "file", "read", TAVRIL_PERM_STRICT);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0], lookup_event(0, kFileClassId, 0, "file", "read"));

    tavril_file_t *second = nullptr;
    Handle extra;
    switch (route) {
        case Route::kSameHandleFileShrunk:
            std::filesystem::resize_file(a_path, sizeof(tavril_file_header_t));
            second = a.get();
            break;
        case Route::kHandleOnFileWithoutClass:
            extra.reset(open_file(write_policy_file(dir_, "b.bin", other_file_policy(false))));
            second = extra.get();
            break;
        case Route::kHandleOnFileWithOtherClass:
            extra.reset(open_file(write_policy_file(dir_, "b.bin", other_file_policy(true))));
            second = extra.get();
            break;
        case Route::kNullTemporaryHandle:
            write_policy_file(dir_, kDefaultPolicy, other_file_policy(false));
            break;
        case Route::kNullDefaultHandle:
        case Route::kDefaultHandleItself:
            write_policy_file(dir_, kDefaultPolicy, other_file_policy(false));
            extra.reset(tavril_open(nullptr, TAVRIL_USE_AS_DEFAULT));
            ASSERT_NE(extra, nullptr);
            if (route == Route::kDefaultHandleItself) second = extra.get();
            break;
    }

    // The same permission and another one of the class, both from a.bin.
    const Lookup again = look_up(second, "file", "read", TAVRIL_PERM_STRICT);
    const Lookup other = look_up(second, "file", "write", TAVRIL_PERM_STRICT);
    EXPECT_EQ(again.error, kSentinel);
    EXPECT_EQ(other.error, kSentinel);
    ASSERT_EQ(again.events.size(), 1u);
    ASSERT_EQ(other.events.size(), 1u);
    EXPECT_EQ(again.events[0], lookup_event(0, kFileClassId, 0, "file", "read"));
    EXPECT_EQ(other.events[0], lookup_event(0, kFileClassId, 1, "file", "write"));
    ASSERT_NE(again.permission, nullptr);
    ASSERT_NE(other.permission, nullptr);
    expect_sample_file_decisions(again.permission, other.permission);

    // A class not looked up before comes from the route's own file: the
    // route does read the file, it just never needed "file" from it.
    const Lookup net = look_up(second, "net", "connect", 0);
    ASSERT_EQ(net.events.size(), 1u);
    if (route == Route::kSameHandleFileShrunk) {
        EXPECT_EQ(net.events[0], lookup_event(0, kNone, kNone, "net", "connect"));
        EXPECT_EQ(probe(net.permission).form, Form::kUnresolved);
    } else {
        EXPECT_EQ(net.events[0], lookup_event(0, 19, 0, "net", "connect"));
        EXPECT_EQ(probe(net.permission).form, Form::kResolved);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ClassCache,
                         ::testing::Values(Route::kSameHandleFileShrunk,
                                           Route::kHandleOnFileWithoutClass,
                                           Route::kHandleOnFileWithOtherClass,
                                           Route::kNullTemporaryHandle, Route::kNullDefaultHandle,
                                           Route::kDefaultHandleItself),
                         route_name);

using ClassCacheLifetime = PolicyTest;

// A class built for another policy is cached all the same: a later lookup,
// through a file whose class of that name would resolve, still finds the
// first one and falls back.
TEST_F(ClassCacheLifetime, ClassOfOtherPolicyStaysCached) {
    host_sim_set_policy_id(kPolicyId);
    policy::Policy stale = tavril::test::sample_policy();
    stale.classes[0].policy_id = kPolicyId + 1;
    const Handle a{open_file(write_policy_file(dir_, "a.bin", stale))};
    const Lookup first = look_up(a, "file", "read", 0);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0], lookup_event(0, kFileClassId, kNone, "file", "read"));
    EXPECT_EQ(probe(first.permission).form, Form::kUnresolved);

    const Handle b{open_file(write_policy_file(dir_, "b.bin", other_file_policy(true)))};
    for (const char *perm : {"read", "write"}) {
        SCOPED_TRACE(perm);
        const Lookup later = look_up(b, "file", perm, TAVRIL_PERM_STRICT);
        EXPECT_EQ(later.permission, nullptr);
        EXPECT_EQ(later.error, ENOSYS);
        ASSERT_EQ(later.events.size(), 1u);
        EXPECT_EQ(later.events[0], lookup_event(ENOSYS, kFileClassId, kNone, "file", perm));
    }
    // b.bin itself is readable: its "net" resolves.
    EXPECT_EQ(probe(look_up(b, "net", "connect", 0).permission).form, Form::kResolved);
}

// A class blob outlives the handle it was read through, and the file.
TEST_F(ClassCacheLifetime, ClassOutlivesItsHandleAndFile) {
    host_sim_set_policy_id(kPolicyId);
    const std::string path = write_policy_file(dir_, "a.bin", tavril::test::sample_policy());
    Handle a{open_file(path)};
    const Lookup read = look_up(a.get(), "file", "read", TAVRIL_PERM_STRICT);
    const Lookup write = look_up(a.get(), "file", "write", TAVRIL_PERM_STRICT);
    ASSERT_NE(read.permission, nullptr);
    ASSERT_NE(write.permission, nullptr);
    a.reset();
    std::filesystem::remove(path);
    expect_sample_file_decisions(read.permission, write.permission);

    // Served from the cache through a temporary handle on another file.
    write_policy_file(dir_, kDefaultPolicy, other_file_policy(false));
    const Lookup later = look_up(nullptr, "file", "write", TAVRIL_PERM_STRICT);
    ASSERT_NE(later.permission, nullptr);
    expect_sample_file_decisions(read.permission, later.permission);
}

// ===========================================================================
// The check
// ===========================================================================

// Class "walk" (id 21). Permission records are stored in another order than
// their slots, so that a record's position is never mistaken for its slot.
policy::Class walk_class() {
    policy::Class c;
    c.name = "walk";
    c.class_id = 21;
    c.permissions = {{"gaps", 2},   {"edge", 0}, {"empty", 4},
                     {"single", 1}, {"full", 5}, {"unsorted", 3}};
    c.types = {
        {3, {{{100, 200}}, {}, {}, {}, {}, {{1, 1}}}},
        {2, {{{10, 20}}, {{7, 7}}, {{10, 20}, {30, 40}}, {{10, 20}, {5, 8}}, {}, {{0, 65535}}}},
        {0xFFFFFFF0u, {{{50, 50}}, {}, {}, {}, {}, {}}},
    };
    return c;
}

constexpr Decision kWalk[] = {
    // Both bounds belong to the range.
    {"edge", 2, 10, true},
    {"edge", 2, 20, true},
    {"edge", 2, 15, true},
    {"edge", 2, 9, false},
    {"edge", 2, 21, false},
    // Only the 16-bit range counts: 0x1000F is not 15.
    {"edge", 2, 0x1000F, false},
    // low == high holds exactly that one object type.
    {"single", 2, 7, true},
    {"single", 2, 6, false},
    {"single", 2, 8, false},
    // Two ranges with a gap between them.
    {"gaps", 2, 25, false},
    {"gaps", 2, 41, false},
    {"gaps", 2, 35, true},
    {"gaps", 2, 30, true},
    {"gaps", 2, 40, true},
    {"gaps", 2, 20, true},
    {"gaps", 2, 29, false},
    // 10-20 stored before 5-8: the walk stops at the first range above 6.
    {"unsorted", 2, 6, false},
    {"unsorted", 2, 5, false},
    {"unsorted", 2, 15, true},
    // A rule without ranges refuses everything.
    {"empty", 2, 0, false},
    {"empty", 2, 10, false},
    {"empty", 2, 65535, false},
    // Object types above 65535 lie in no range.
    {"full", 2, 0, true},
    {"full", 2, 65535, true},
    {"full", 2, 65536, false},
    {"full", 2, 0xFFFFFFFFu, false},
    // Each sender type has its own rules.
    {"edge", 3, 150, true},
    {"edge", 3, 15, false},
    {"full", 3, 1, true},
    {"full", 3, 2, false},
    {"edge", 0xFFFFFFF0u, 50, true},
    {"edge", 0xFFFFFFF0u, 15, false},
    // Sender types without a record, below, between and above the records.
    {"edge", 1, 15, false},
    {"edge", 99, 15, false},
    {"full", 0xFFFFFFFFu, 0, false},
};

using PermissionCheck = PolicyTest;

TEST_F(PermissionCheck, RangeWalkTable) {
    policy::Policy p = tavril::test::sample_policy();
    p.classes = {walk_class()};
    host_sim_set_policy_id(kPolicyId);
    const Handle handle{open_file(write_policy_file(dir_, "walk.bin", p))};

    for (const Decision &d : kWalk) {
        SCOPED_TRACE(std::string(d.perm) + " type " + std::to_string(d.sender_type) + " otype " +
                     std::to_string(d.otype));
        const Lookup found = look_up(handle, "walk", d.perm, TAVRIL_PERM_STRICT);
        ASSERT_NE(found.permission, nullptr);
        const uint32_t slot = *p.resolve("walk", d.perm, kPolicyId);
        const sender_info sender{1200, 33, d.sender_type};
        const Check got = check(sender, d.otype, found.permission);
        EXPECT_EQ(got.result, d.granted ? 0 : -1);
        EXPECT_EQ(got.error, d.granted ? kSentinel : EPERM);
        ASSERT_EQ(got.events.size(), 1u);
        EXPECT_EQ(got.events[0], check_event(sender, d.otype, 21, slot, d.granted));
        // The model of the class agrees with the table.
        EXPECT_EQ(p.grants(p.classes[0], slot, d.sender_type, d.otype), d.granted);
    }
}

// NULL and the unresolved permission refuse every sender, root included,
// without an event.
TEST_F(PermissionCheck, NullAndUnresolvedRefuseSilently) {
    host_sim_set_policy_id(kPolicyId);
    const Handle handle{open_sample(dir_)};
    const Lookup unresolved = look_up(handle, "file", "exec", 0);
    ASSERT_NE(unresolved.permission, nullptr);
    host_sim_set_sender_euid(kRootConnection, 0);
    for (const tavril_permission_t *permission :
         {static_cast<const tavril_permission_t *>(nullptr),
          static_cast<const tavril_permission_t *>(unresolved.permission)}) {
        for (const uint32_t otype : {0u, 4u, 65536u}) {
            const Check got = check({40, kRootConnection, 2}, otype, permission);
            EXPECT_EQ(got.result, -1);
            EXPECT_EQ(got.error, EPERM);
            EXPECT_TRUE(got.events.empty());
        }
    }
}

// The no-policy permission grants a sender whose effective user id is 0,
// whatever the object and sender type, and refuses every other sender and
// every sender the host cannot report, without an event.
TEST_F(PermissionCheck, NoPolicyPermissionGrantsRootOnly) {
    host_sim_set_policy_id(0);
    const Handle handle{open_sample(dir_)};
    const Lookup lookups[] = {look_up(handle, "file", "read", 0),
                              look_up(handle, "nosuch", "anything", 0)};
    constexpr int kRoot = 1, kUser = 2, kUnknown = 3, kForgotten = 4;
    host_sim_set_sender_euid(kRoot, 0);
    host_sim_set_sender_euid(kUser, 1000);
    host_sim_set_sender_euid(kForgotten, 0);
    host_sim_forget_sender(kForgotten);
    struct Row {
        int connection;
        uint32_t sender_type;
        uint32_t otype;
        bool granted;
    };
    constexpr Row kRows[] = {
        {kRoot, 2, 4, true},           {kRoot, 99, 0, true},      {kRoot, 0, 65536, true},
        {kRoot, 2, 0xFFFFFFFFu, true}, {kUser, 2, 4, false},      {kUser, 0, 0, false},
        {kUnknown, 2, 4, false},       {kForgotten, 2, 4, false},
    };
    for (const Lookup &lookup : lookups) {
        ASSERT_NE(lookup.permission, nullptr);
        for (const Row &row : kRows) {
            SCOPED_TRACE("connection " + std::to_string(row.connection) + " otype " +
                         std::to_string(row.otype));
            const Check got =
                check({77, row.connection, row.sender_type}, row.otype, lookup.permission);
            EXPECT_EQ(got.result, row.granted ? 0 : -1);
            EXPECT_EQ(got.error, row.granted ? kSentinel : EPERM);
            EXPECT_TRUE(got.events.empty());
        }
    }
    // The answer follows the sender's effective user id at the time of the check.
    constexpr int kChanging = 5;
    host_sim_set_sender_euid(kChanging, 0);
    EXPECT_EQ(check({78, kChanging, 2}, 4, lookups[0].permission).result, 0);
    host_sim_set_sender_euid(kChanging, 1);
    EXPECT_EQ(check({78, kChanging, 2}, 4, lookups[0].permission).result, -1);
}

// ===========================================================================
// Class blobs that break the layout's invariants are treated like a class
// that cannot be read: the lookup falls back, nothing is cached, and a later
// lookup reads the class again.
// ===========================================================================

using H = tavril_custom_class_blob_t;

uint32_t header_field(const Bytes &blob, size_t offset) { return policy::get_u32(blob, offset); }

size_t permission_record(const Bytes &blob, uint32_t p) {
    return header_field(blob, offsetof(H, permission_offset)) +
           size_t{p} * sizeof(tavril_custom_permission_t);
}

size_t type_record(const Bytes &blob, uint32_t k) {
    const size_t record_size = (size_t{header_field(blob, offsetof(H, permission_count))} + 2) * 4;
    return header_field(blob, offsetof(H, types_offset)) + k * record_size;
}

size_t rule_at(const Bytes &blob, uint32_t type, uint32_t slot) {
    return type_record(blob, type) + offsetof(tavril_custom_type_t, permissions) +
           size_t{slot} * sizeof(tavril_custom_rule_t);
}

uint32_t size_of(const Bytes &blob) { return static_cast<uint32_t>(blob.size()); }

// The sample "file" class: records read (slot 0), write (slot 1), exec (no
// slot); type record 0 is sender type 2, record 1 sender type 3.
struct BlobPatch {
    const char *name;
    void (*patch)(Bytes &blob);
    const char *blob_class = "file";  // the name the blob is built for
    const char *listed_as = "file";   // the name the custom index lists it under
};

constexpr BlobPatch kMalformed[] = {
    {"ShorterThanHeader", [](Bytes &b) { b.resize(sizeof(H) - 1); }},
    // 40 bytes: the header lacks only string_size, which nothing reads, and
    // the rest would make a class "fil" without permission names, its name
    // stored in the unread range_count word.
    {"HeaderWithoutStringSize",
     [](Bytes &b) {
         b = words({TAVRIL_BLOB_CUST, kPolicyId, kFileClassId, 0, 0, 0, 0, 0, 0,
                    offsetof(H, range_count)});
         std::copy_n("fil", 4, b.begin() + offsetof(H, range_count));
     },
     "fil", "fil"},
    {"Empty", [](Bytes &b) { b.clear(); }},
    {"PermissionArrayPastEnd",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, permission_offset), size_of(b) - 8); }},
    {"PermissionOffsetFarPastEnd",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, permission_offset), 0xFFFFFFF0u); }},
    {"PermissionCountPastEnd",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, permission_count), 0x20000000u); }},
    // "read" appended without its NUL, and the first record pointed at it.
    {"PermissionNameWithoutNul",
     [](Bytes &b) {
         const uint32_t at = size_of(b) - header_field(b, offsetof(H, string_offset));
         b.insert(b.end(), {'r', 'e', 'a', 'd'});
         policy::put_u32(b, permission_record(b, 0), at);
     }},
    {"PermissionNameOffsetPastEnd",
     [](Bytes &b) { policy::put_u32(b, permission_record(b, 0), 0x00FFFFFFu); }},
    {"StringTablePastEnd",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, string_offset), 0xFFFFFFF0u); }},
    // An index at or above permission_count, other than 0x7FFFFFFF.
    {"SlotEqualsCount",
     [](Bytes &b) {
         policy::put_u32(b, permission_record(b, 1) + offsetof(tavril_custom_permission_t, index),
                         3);
     }},
    {"SlotJustBelowNoSlot",
     [](Bytes &b) {
         policy::put_u32(b, permission_record(b, 2) + offsetof(tavril_custom_permission_t, index),
                         0x7FFFFFFEu);
     }},
    {"SlotAllOnes",
     [](Bytes &b) {
         policy::put_u32(b, permission_record(b, 1) + offsetof(tavril_custom_permission_t, index),
                         0xFFFFFFFFu);
     }},
    {"TypeRecordsPastEnd", [](Bytes &b) { policy::put_u32(b, offsetof(H, type_count), 1000); }},
    {"TypeOffsetPastEnd",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, types_offset), size_of(b)); }},
    {"TypeRangeOffsetPastEnd",
     [](Bytes &b) {
         policy::put_u32(b, type_record(b, 0) + offsetof(tavril_custom_type_t, range_offset), 1000);
     }},
    {"RuleCountPastEnd",
     [](Bytes &b) {
         policy::put_u16(b, rule_at(b, 0, 0) + offsetof(tavril_custom_rule_t, count), 0xFFFF);
     }},
    {"RuleOffsetPastEnd",
     [](Bytes &b) {
         policy::put_u16(b, rule_at(b, 1, 0) + offsetof(tavril_custom_rule_t, offset), 0x8000);
     }},
    {"RangeArrayPastEnd",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, range_offset), size_of(b)); }},
    {"RangeArrayOffsetWraps",
     [](Bytes &b) { policy::put_u32(b, offsetof(H, range_offset), 0xFFFFFFFCu); }},
    // The string table begins with "elif", not the name the index lists.
    {"ListedUnderAnotherName", [](Bytes &) {}, "elif"},
};

// The sample "file" class built under the row's blob_class name, with the
// patch applied, as the only class of a file whose index lists it under the
// row's listed_as name.
Bytes file_with_patched_class(const BlobPatch &row) {
    policy::Class cls = tavril::test::sample_policy().classes[0];
    cls.name = row.blob_class;
    Bytes blob = policy::encode_class(cls, kPolicyId);
    row.patch(blob);
    FileBuilder file;
    const FileBuilder::ChunkId chunk = file.add_chunk(std::move(blob));
    file.add_custom_index(kPolicyId, {{row.listed_as, chunk}});
    return file.build();
}

void PrintTo(const BlobPatch &row, std::ostream *os) { *os << row.name; }

class MalformedClassBlob : public PolicyTest, public ::testing::WithParamInterface<BlobPatch> {};

TEST_P(MalformedClassBlob, FallsBackAndIsNotCached) {
    const BlobPatch &row = GetParam();
    host_sim_set_policy_id(kPolicyId);
    const Handle bad{open_file(dir_.write("bad.bin", file_with_patched_class(row)))};

    const std::string cls = row.listed_as;
    const Lookup lenient = look_up(bad, cls, "read", 0);
    EXPECT_EQ(lenient.error, kSentinel);
    ASSERT_EQ(lenient.events.size(), 1u);
    EXPECT_EQ(lenient.events[0], lookup_event(0, kNone, kNone, cls, "read"));
    EXPECT_EQ(probe(lenient.permission).form, Form::kUnresolved);

    const Lookup strict = look_up(bad, cls, "write", TAVRIL_PERM_STRICT);
    EXPECT_EQ(strict.permission, nullptr);
    EXPECT_EQ(strict.error, ENOSYS);
    ASSERT_EQ(strict.events.size(), 1u);
    EXPECT_EQ(strict.events[0], lookup_event(ENOSYS, kNone, kNone, cls, "write"));

    // Nothing was cached: in a good file, the class of the name the index
    // listed resolves, and so does the class of the name the blob carried.
    const std::map<std::string, uint32_t> good_ids = {{"file", 8}, {"elif", 18}, {"fil", 28}};
    policy::Policy good = other_file_policy(true);
    for (const auto &[name, class_id] : good_ids) {
        if (name == "file") continue;
        policy::Class copy = good.classes[0];
        copy.name = name;
        copy.class_id = class_id;
        good.classes.push_back(copy);
    }
    const Handle fixed{open_file(write_policy_file(dir_, "good.bin", good))};
    for (const std::string name : {row.listed_as, row.blob_class}) {
        const uint32_t class_id = good_ids.at(name);
        const Lookup later = look_up(fixed, name, "read", TAVRIL_PERM_STRICT);
        ASSERT_EQ(later.events.size(), 1u);
        EXPECT_EQ(later.events[0], lookup_event(0, class_id, 0, name, "read"));
        const Probe answer = probe(later.permission);
        EXPECT_EQ(answer.form, Form::kResolved);
        EXPECT_EQ(answer.class_id, class_id);
    }
}

INSTANTIATE_TEST_SUITE_P(Patches, MalformedClassBlob, ::testing::ValuesIn(kMalformed),
                         row_name<BlobPatch>);

// Fields that no reader consults may hold anything: the class still resolves
// and decides as its rules say.
constexpr BlobPatch kUnreadFields[] = {
    {"BlobTypeGarbage", [](Bytes &b) { policy::put_u32(b, offsetof(H, blob_type), 0xDEADBEEFu); }},
    {"RangeCountZero", [](Bytes &b) { policy::put_u32(b, offsetof(H, range_count), 0); }},
    {"RangeCountHuge", [](Bytes &b) { policy::put_u32(b, offsetof(H, range_count), 0xFFFFFFFFu); }},
    {"StringSizeZero", [](Bytes &b) { policy::put_u32(b, offsetof(H, string_size), 0); }},
    {"StringSizeHuge", [](Bytes &b) { policy::put_u32(b, offsetof(H, string_size), 0xFFFFFFFFu); }},
    {"AllThreeGarbage",
     [](Bytes &b) {
         policy::put_u32(b, offsetof(H, blob_type), 0x12345678u);
         policy::put_u32(b, offsetof(H, range_count), 0x80000001u);
         policy::put_u32(b, offsetof(H, string_size), 0x7FFFFFFFu);
     }},
};

class UnreadClassFields : public PolicyTest, public ::testing::WithParamInterface<BlobPatch> {};

TEST_P(UnreadClassFields, ClassStillResolves) {
    host_sim_set_policy_id(kPolicyId);
    const Handle handle{open_file(dir_.write("odd.bin", file_with_patched_class(GetParam())))};
    const Lookup read = look_up(handle, "file", "read", TAVRIL_PERM_STRICT);
    const Lookup write = look_up(handle, "file", "write", TAVRIL_PERM_STRICT);
    EXPECT_EQ(read.error, kSentinel);
    ASSERT_EQ(read.events.size(), 1u);
    EXPECT_EQ(read.events[0], lookup_event(0, kFileClassId, 0, "file", "read"));
    ASSERT_NE(read.permission, nullptr);
    ASSERT_NE(write.permission, nullptr);
    expect_sample_file_decisions(read.permission, write.permission);
}

INSTANTIATE_TEST_SUITE_P(Patches, UnreadClassFields, ::testing::ValuesIn(kUnreadFields),
                         row_name<BlobPatch>);

// Among type records that share the sender type, the check decides by the one
// that tavril_find_entry reaches over the same array: its own bisection must
// probe in the same order. Each duplicate grants one object type of its own,
// so the check's grants name the record it used; the records around the run
// move it through the array and change the bisection's path to it.
struct DuplicateRun {
    uint32_t before;      // records with smaller sender types
    uint32_t duplicates;  // records of sender type kDuplicated
    uint32_t after;       // records with larger sender types
};

constexpr uint32_t kDuplicated = 500;

constexpr DuplicateRun kDuplicateRuns[] = {{0, 2, 0}, {0, 3, 0}, {1, 2, 0}, {0, 2, 1},  {3, 4, 0},
                                           {0, 5, 6}, {7, 3, 2}, {2, 8, 5}, {10, 6, 1}, {1, 9, 12}};

policy::Class duplicate_class(const DuplicateRun &run, const std::string &name) {
    policy::Class c;
    c.name = name;
    c.class_id = 31;
    c.permissions = {{"use", 0}};
    for (uint32_t i = 0; i < run.before; ++i) c.types.push_back({10 + i, {{{1, 1}}}});
    for (uint16_t i = 0; i < run.duplicates; ++i)
        c.types.push_back(
            {kDuplicated, {{{static_cast<uint16_t>(100 + i), static_cast<uint16_t>(100 + i)}}}});
    for (uint32_t i = 0; i < run.after; ++i) c.types.push_back({1000 + i, {{{1, 1}}}});
    return c;
}

// The object type that the record found by tavril_find_entry in the encoded
// class grants: the low bound of its one range.
uint32_t granted_by_found_record(const Bytes &blob) {
    const uint32_t count = header_field(blob, offsetof(H, type_count));
    const uint32_t record_size = (header_field(blob, offsetof(H, permission_count)) + 2) * 4;
    Bytes copy = blob;
    uint8_t *types = copy.data() + header_field(blob, offsetof(H, types_offset));
    const auto *found =
        static_cast<uint8_t *>(tavril_find_entry(kDuplicated, types, count, record_size));
    EXPECT_NE(found, nullptr);
    if (!found) return kNone;
    const uint32_t k = static_cast<uint32_t>((found - types) / record_size);
    const size_t rule = rule_at(blob, k, 0);
    const uint32_t first =
        policy::get_u32(blob, type_record(blob, k) + offsetof(tavril_custom_type_t, range_offset)) +
        (policy::get_u32(blob, rule) & 0xFFFFu);
    const size_t range = header_field(blob, offsetof(H, range_offset)) +
                         size_t{first} * sizeof(tavril_custom_range_t);
    return policy::get_u32(blob, range + offsetof(tavril_custom_range_t, low)) & 0xFFFFu;
}

TEST_F(PermissionCheck, DuplicateSenderRecordsDecideAsFindEntryFindsThem) {
    host_sim_set_policy_id(kPolicyId);
    policy::Policy p = tavril::test::sample_policy();
    for (size_t r = 0; r < std::size(kDuplicateRuns); ++r)
        p.classes.push_back(duplicate_class(kDuplicateRuns[r], "dup" + std::to_string(r)));
    const Handle handle{open_file(write_policy_file(dir_, "dup.bin", p))};
    for (size_t r = 0; r < std::size(kDuplicateRuns); ++r) {
        const DuplicateRun &run = kDuplicateRuns[r];
        SCOPED_TRACE("before " + std::to_string(run.before) + " duplicates " +
                     std::to_string(run.duplicates) + " after " + std::to_string(run.after));
        const policy::Class &cls = p.classes[p.classes.size() - std::size(kDuplicateRuns) + r];
        const uint32_t want = granted_by_found_record(policy::encode_class(cls, kPolicyId));
        const Lookup found = look_up(handle, cls.name, "use", TAVRIL_PERM_STRICT);
        ASSERT_NE(found.permission, nullptr);
        const sender_info sender{1200, 33, kDuplicated};
        for (uint32_t otype = 100; otype < 100 + run.duplicates; ++otype)
            EXPECT_EQ(check(sender, otype, found.permission).result, otype == want ? 0 : -1)
                << "object type " << otype;
    }
}

}  // namespace
