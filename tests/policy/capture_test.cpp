// Captures read back (lib/policy/trace): the frame and event checks over a
// table of truncated and corrupted captures, each built from a good one by
// one change; naming of checks from the lookups and the policy; the summary.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <tavril/tavril.h>

#include "policy/trace.h"
#include "trace_format.h"

namespace {

namespace tr = tavril::policy::trace;
namespace fmt = tavril::trace_format;
using Bytes = std::vector<uint8_t>;

// The time is 1000 plus the offset at which the record will start, as the size is read before the
// insert: a record placed at 80 gets 1080. Tests check times that way. Frame and data together
// have to fit kRecordMax, since the record is built in a fixed buffer first.
void append(Bytes *out, uint32_t trace_class, uint32_t event, uint32_t pid, const Bytes &data) {
    uint8_t record[fmt::kRecordMax];
    const size_t n = fmt::encode_record(record, trace_class, event, pid, 1000 + out->size(),
                                        data.data(), data.size());
    out->insert(out->end(), record, record + n);
}

// Data of a lookup record: a fixed header, the class and permission names, each ended by a NUL,
// then zeros up to a multiple of 4. For "spool" and "cancel" the names take 6 + 7 = 13 bytes and
// are padded to 16.
Bytes lookup_bytes(uint32_t class_id, uint32_t slot, const std::string &cls, const std::string &perm,
                   uint32_t error = 0) {
    // The NULs are added as single characters; a literal "\0" would add nothing, since it reads as
    // an empty string.
    const std::string names = cls + '\0' + perm + '\0';
    Bytes b(fmt::kLookupHeader + (names.size() + 3) / 4 * 4, 0);
    fmt::put_u32(b.data() + fmt::kLookupPid, 9);
    fmt::put_u32(b.data() + fmt::kLookupError, error);
    fmt::put_u32(b.data() + fmt::kLookupClassId, class_id);
    fmt::put_u32(b.data() + fmt::kLookupSlot, slot);
    std::copy(names.begin(), names.end(), b.begin() + fmt::kLookupHeader);
    return b;
}

// The pid in the data, 500, differs from the 9 that the captures give as the record's pid, so a
// reader that mixes up the two is caught.
Bytes check_bytes(uint32_t sender, uint32_t object, uint32_t class_id, uint32_t slot, uint32_t outcome) {
    Bytes b(fmt::kCheckSize);
    fmt::put_u32(b.data() + fmt::kCheckPid, 500);
    fmt::put_u32(b.data() + fmt::kCheckSender, sender);
    fmt::put_u32(b.data() + fmt::kCheckObject, object);
    fmt::put_u32(b.data() + fmt::kCheckClassId, class_id);
    fmt::put_u32(b.data() + fmt::kCheckSlot, slot);
    fmt::put_u32(b.data() + fmt::kCheckOutcome, outcome);
    return b;
}

// Header, a lookup (offset 16, 64 bytes), a check (80, 56 bytes), a record
// of another class (136, 40 bytes), a second check (176, 56 bytes): 232.
Bytes good_capture() {
    Bytes out(fmt::kHeaderSize);
    fmt::encode_header(out.data());
    append(&out, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_LOOKUP, 9, lookup_bytes(3, 1, "spool", "cancel"));
    append(&out, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 9, check_bytes(4, 5, 3, 1, EPERM));
    // Five bytes of data are padded to eight; the damage table writes into the first of the three
    // padding bytes.
    append(&out, 0x77, 1, 9, Bytes(5, 0xAB));
    append(&out, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 9, check_bytes(4, 6, 3, 1, 0));
    return out;
}

TEST(CaptureReader, GoodCaptureDecodesEveryRecord) {
    const Bytes bytes = good_capture();
    // The damage table addresses records by literal offsets, so a change to good_capture or to the
    // layout should fail here first: 16 + 64 + 56 + 40 + 56 = 232.
    ASSERT_EQ(bytes.size(), 232u);
    const tr::Capture c = tr::read_capture(bytes);
    EXPECT_TRUE(c.problems.empty());
    // Four records but three events: the one of class 0x77 is only noted in skipped, under its
    // class and event, and is no problem.
    ASSERT_EQ(c.events.size(), 3u);
    const auto &l = std::get<tr::Lookup>(c.events[0].what);
    EXPECT_EQ(l.class_name, "spool");
    EXPECT_EQ(l.permission, "cancel");
    EXPECT_EQ(l.class_id, 3u);
    EXPECT_EQ(l.slot, 1u);
    EXPECT_EQ(c.events[1].offset, 80u);
    const auto &k = std::get<tr::Check>(c.events[1].what);
    EXPECT_EQ(k.pid, 500u);
    EXPECT_EQ(k.sender, 4u);
    EXPECT_EQ(k.object, 5u);
    EXPECT_FALSE(k.granted);
    EXPECT_TRUE(std::get<tr::Check>(c.events[2].what).granted);
    EXPECT_EQ(c.events[2].offset, 176u);
    EXPECT_EQ(c.events[2].time_ns, 1000u + 176u);
    EXPECT_EQ(c.events[2].record_pid, 9u);
    ASSERT_EQ(c.skipped.size(), 1u);
    EXPECT_EQ(c.skipped.begin()->first, std::make_pair(0x77u, 1u));
}

// One way to spoil a fresh good_capture, and the single problem that read_capture must then
// report, at the offset of the record concerned.
struct Damage {
    const char *what;
    std::function<void(Bytes &)> apply;
    size_t events;              // still decoded
    tr::ProblemKind kind;
    size_t offset;
};

void set_u32(Bytes &b, size_t at, uint32_t v) { fmt::put_u32(b.data() + at, v); }

// The kinds differ in how far reading goes on. After truncated or corrupt, only records before the
// offset are decoded; after mismatch the frame still gives the record's end, so reading resumes
// behind it. At offset 80 a broken mark leaves 1 event, the lookup, while a bad outcome leaves 2,
// the lookup and the second check.
TEST(CaptureReader, DamageIsReportedAtItsOffsetAndNeverMisread) {
    const Damage cases[] = {
        {"empty file", [](Bytes &b) { b.clear(); }, 0, tr::ProblemKind::not_capture, 0},
        {"header cut", [](Bytes &b) { b.resize(10); }, 0, tr::ProblemKind::not_capture, 0},
        {"other version", [](Bytes &b) { set_u32(b, fmt::kHeaderVersion, 2); }, 0,
         tr::ProblemKind::not_capture, 0},
        {"last record cut in its bytes", [](Bytes &b) { b.resize(b.size() - 1); }, 2,
         tr::ProblemKind::truncated, 176},
        {"last record cut in its frame", [](Bytes &b) { b.resize(176 + 20); }, 2,
         tr::ProblemKind::truncated, 176},
        {"middle record cut (file ends there)", [](Bytes &b) { b.resize(100); }, 1,
         tr::ProblemKind::truncated, 80},
        {"record mark broken", [](Bytes &b) { b[80] ^= 1; }, 1, tr::ProblemKind::corrupt, 80},
        {"size beyond the largest record",
         [](Bytes &b) { set_u32(b, 80 + fmt::kRecordSize, fmt::kRecordMaxData + 1); }, 1,
         tr::ProblemKind::corrupt, 80},
        {"reserved word set", [](Bytes &b) { set_u32(b, 80 + fmt::kRecordReserved, 1); }, 1,
         tr::ProblemKind::corrupt, 80},
        {"check of 20 bytes (frame still whole)",
         [](Bytes &b) { set_u32(b, 80 + fmt::kRecordSize, 20); }, 2, tr::ProblemKind::mismatch, 80},
        {"check outcome neither 0 nor EPERM",
         [](Bytes &b) { set_u32(b, 80 + fmt::kRecordHeader + fmt::kCheckOutcome, 5); }, 2,
         tr::ProblemKind::mismatch, 80},
        {"padding not zero (in a record of another class)",
         [](Bytes &b) { b[136 + fmt::kRecordHeader + 5] = 1; }, 3, tr::ProblemKind::mismatch, 136},
        {"lookup without the permission's NUL",
         [](Bytes &b) {
             // Names start at 16 + 32 + 16 = 64 and the permission 6 bytes later, after "spool"
             // and its NUL. Overwriting 70 to 79 removes the permission's NUL and the padding
             // zeros too, so no zero is left before the record ends.
             for (size_t i = 16 + 32 + 16 + 6; i < 16 + 64; ++i) b[i] = 'x';
         },
         2, tr::ProblemKind::mismatch, 16},
        {"lookup of a size not a multiple of 4",
         [](Bytes &b) { set_u32(b, 16 + fmt::kRecordSize, 30); }, 2, tr::ProblemKind::mismatch, 16},
        {"lookup shorter than its header (the file ends after it)",
         [](Bytes &b) {
             // Eight bytes are less than a lookup's header. The file is made to end here because
             // the next frame would otherwise be sought at 56, in the midst of the old data.
             set_u32(b, 16 + fmt::kRecordSize, 8);
             b.resize(16 + fmt::kRecordHeader + 8);
         },
         0, tr::ProblemKind::mismatch, 16},
        {"lookup padded beyond 3 bytes (permission \"c\")",
         [](Bytes &b) {
             // Zeros over "ancel" make the permission "c": the names use 8 bytes and 8 zeros
             // follow. Both strings are properly ended and the size is still a multiple of 4, so
             // only the length of the padding is wrong.
             for (size_t i = 16 + 32 + 23; i < 16 + 32 + 29; ++i) b[i] = 0;
         },
         2, tr::ProblemKind::mismatch, 16},
    };
    for (const Damage &d : cases) {
        Bytes bytes = good_capture();
        d.apply(bytes);
        const tr::Capture c = tr::read_capture(bytes);
        ASSERT_EQ(c.problems.size(), 1u) << d.what;
        EXPECT_EQ(c.problems[0].kind, d.kind) << d.what << ": " << c.problems[0].message;
        EXPECT_EQ(c.problems[0].offset, d.offset) << d.what;
        EXPECT_EQ(c.events.size(), d.events) << d.what;
        // A record with a problem must not show up as an event as well: with the check of 20
        // bytes, events at 16 and 176 are right, one at 80 is not.
        for (const tr::Event &e : c.events) EXPECT_NE(e.offset, d.offset) << d.what;
    }
}

// Type ids are positions in types, so 4 is "admin" and 5 "queue_public". "cancel" and "purge"
// share slot 1: from the policy alone a check of slot 1 can only be named as both, and it takes a
// lookup to tell them apart.
tavril::policy::Policy spool_policy() {
    tavril::policy::Policy p;
    p.policy_id = 42;
    p.types = {"init", "shell", "spoold", "user", "admin", "queue_public", "queue_private"};
    tavril::policy::Class cls;
    cls.name = "spool";
    cls.class_id = 3;
    cls.permissions = {{"submit", 0}, {"cancel", 1}, {"purge", 1}, {"status", tavril::policy::kNoSlot}};
    p.classes.push_back(cls);
    return p;
}

TEST(CaptureNames, PermissionsFromTheSameProcessesLookupsElseThePolicy) {
    const tavril::policy::Policy p = spool_policy();
    const tr::Check check{500, 4, 5, 3, 1, false};
    struct Case {
        const char *what;
        const tavril::policy::Policy *policy;
        bool lookup_seen;
        // The pid of the record that carried the lookup. The Lookup's own pid field stays 9 in
        // each case, so the case with 10 shows that the namer goes by this one.
        uint32_t lookup_pid;
        std::vector<std::string> permissions;
        std::optional<std::string> class_name, sender;
    } cases[] = {
        {"policy only", &p, false, 0, {"cancel", "purge"}, "spool", "admin"},
        {"lookup of the emitting process", &p, true, 9, {"cancel"}, "spool", "admin"},
        {"lookup of another process", &p, true, 10, {"cancel", "purge"}, "spool", "admin"},
        {"no policy, lookup", nullptr, true, 9, {"cancel"}, "spool", std::nullopt},
        {"no policy, no lookup", nullptr, false, 0, {}, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        tr::Namer namer(c.policy);
        if (c.lookup_seen) namer.see(tr::Lookup{9, 0, 3, 1, "spool", "cancel"}, c.lookup_pid);
        const tr::NamedCheck n = namer.name(check, 9);
        EXPECT_EQ(n.permissions, c.permissions) << c.what;
        EXPECT_EQ(n.class_name, c.class_name) << c.what;
        EXPECT_EQ(n.sender, c.sender) << c.what;
    }
}

TEST(CaptureSummary, MostFrequentFirstTiesInOrderOfAppearance) {
    const tr::Check a{1, 4, 5, 3, 1, false}, b{2, 4, 6, 3, 1, false}, c{3, 4, 5, 3, 1, true};
    const tr::Check a2{7, 4, 5, 3, 1, false};  // another sender pid, the same request
    std::vector<tr::NamedCheck> checks;
    // Each entry points at one of the locals above, so the test can tell by address which check a
    // row kept as its first. In the order b, a, c, a2 the request of a counts 2 and leads although
    // b came first; c differs from a in being granted and gets its own row.
    for (const tr::Check *k : {&b, &a, &c, &a2}) checks.push_back({k, {}, {}, {}, {}});
    const std::vector<tr::SummaryRow> rows = tr::summarise(checks);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].count, 2u);
    EXPECT_EQ(rows[0].first.check, &a);
    EXPECT_EQ(rows[1].first.check, &b);
    EXPECT_EQ(rows[2].first.check, &c);
}

TEST(CaptureRefusals, DistinctRefusedRequestsWithTheirFirstAppearance) {
    // Two refusals of (4, 5) from different senders, one of (4, 6), a grant
    // of (4, 5) in between that does not count.
    Bytes bytes(fmt::kHeaderSize);
    fmt::encode_header(bytes.data());
    append(&bytes, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_LOOKUP, 9, lookup_bytes(3, 1, "spool", "cancel"));
    append(&bytes, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 9, check_bytes(4, 5, 3, 1, EPERM));
    append(&bytes, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 9, check_bytes(4, 5, 3, 1, 0));
    append(&bytes, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 9, check_bytes(4, 6, 3, 1, EPERM));
    // Changes the pid of the check just appended, so it must come before the next append. Counting
    // back kCheckSize from the end finds the data because a check's 24 bytes need no padding.
    fmt::put_u32(bytes.data() + bytes.size() - fmt::kCheckSize + fmt::kCheckPid, 600);
    const size_t last = bytes.size();
    append(&bytes, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 9, check_bytes(4, 5, 3, 1, EPERM));
    const tr::Capture c = tr::read_capture(bytes);
    ASSERT_TRUE(c.problems.empty());
    const tavril::policy::Policy p = spool_policy();
    const std::vector<tr::Refusal> r = tr::refused_requests(c, &p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].count, 2u);
    EXPECT_EQ(r[0].first.check->object, 5u);
    EXPECT_EQ(r[0].first_offset, 80u);
    EXPECT_EQ(r[0].first_time_ns, 1000u + 80u);
    // The policy would give "purge" too; the lookup at 16, from the same process, narrows it to
    // "cancel".
    EXPECT_EQ(r[0].first.permissions, std::vector<std::string>{"cancel"});
    EXPECT_EQ(r[0].first.sender, "admin");
    EXPECT_EQ(r[1].count, 1u);
    EXPECT_EQ(r[1].first.check->object, 6u);
    EXPECT_EQ(r[1].first_pid, 600u);
    EXPECT_LT(r[1].first_offset, last);
}

TEST(CaptureErrors, NamesOfErrorNumbers) {
    EXPECT_EQ(tr::error_name(ENOENT), "ENOENT");
    EXPECT_EQ(tr::error_name(ENOSYS), "ENOSYS");
    // Numbers without a name come back in decimal, 0 among them, and unsigned: 0xFFFFFFFF does not
    // become -1.
    EXPECT_EQ(tr::error_name(0), "0");
    EXPECT_EQ(tr::error_name(0xFFFFFFFFu), "4294967295");
}

}  // namespace
