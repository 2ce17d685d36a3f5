// `tavril trace` on captures that real programs recorded: a program that
// knows nothing of recording (trace_recorder) run under TAVRIL_HOST_SIM_TRACE
// over random policies and requests, whose decoded checks must be the
// library's decisions in order; children of one process appending to one
// capture at once; and the command's exit codes and escaping.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "policy/trace.h"
#include "support/run_tool.h"
#include "support/support.h"
#include "trace_format.h"

namespace {

namespace tr = tavril::policy::trace;
namespace fmt = tavril::trace_format;
using tavril::test::ToolRun;

// Tests the trace command by producing captures and comparing what it decodes with what is known
// to be in them. Captures come from two sources: record runs the recorder program with the capture
// path in its environment, and small_capture builds one byte by byte for exact control over names
// and damage. Recorded checks are brought into the recorder's own output format by decoded_checks,
// so the two lists can be compared directly. The concurrent test reads its capture through the
// library instead of the command.
ToolRun tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

// The recorder with TAVRIL_HOST_SIM_TRACE=capture in its environment.
ToolRun record(const std::string &capture, std::vector<std::string> args) {
    // env sets the variable for the recorder alone, so this test process and the tavril runs that
    // follow are not recorded themselves.
    args.insert(args.begin(), {"TAVRIL_HOST_SIM_TRACE=" + capture, TRACE_RECORDER});
    return tavril::test::run_tool("/usr/bin/env", args);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the line ends and yields nothing after the last one: "a\nb\n" gives two lines,
    // and empty text gives none.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &path) {
    const std::string s = tavril::test::slurp(path);
    return {s.begin(), s.end()};
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a command is started on it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The decoded checks as the recorder prints its decisions, and every check
// held against the lookup that its process made last.
std::vector<std::string> decoded_checks(const std::string &json_lines) {
    std::vector<std::string> out;
    // One remembered lookup is enough because the requests mode makes a lookup, runs its checks
    // and only then makes the next, all in a single process. Captures that interleave lookups
    // would fail the comparisons below.
    nlohmann::json last_lookup;
    for (const std::string &line : lines(json_lines)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.at("event") == "lookup") {
            last_lookup = j;
            continue;
        }
        EXPECT_FALSE(last_lookup.is_null()) << line;
        // The expectation above does not stop the function, and the ASSERT forms need a void
        // return type, so a check without a lookup is skipped by hand before its fields are read.
        if (last_lookup.is_null()) continue;
        EXPECT_EQ(j.at("class_id"), last_lookup.at("class_id")) << line;
        EXPECT_EQ(j.at("slot"), last_lookup.at("slot")) << line;
        const std::string &perm = last_lookup.at("permission").get_ref<const std::string &>();
        const nlohmann::json &perms = j.at("permissions");
        // A check carries a list of permission names, since several can share a slot; the one
        // looked up last only has to be among them.
        EXPECT_NE(std::find(perms.begin(), perms.end(), perm), perms.end()) << line;
        // Must stay in step with the recorder's "%u %u %s" line, because the caller compares the
        // strings as they are.
        out.push_back(std::to_string(j.at("sender_id").get<uint32_t>()) + " " +
                      std::to_string(j.at("object_id").get<uint32_t>()) + " " +
                      (j.at("granted").get<bool>() ? "granted" : "refused"));
    }
    return out;
}

class RecordedRequests : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RecordedRequests, DecodedChecksAreTheLibrarysDecisionsInOrder) {
    tavril::test::ScratchDir dir;
    const std::string capture = dir.file("run.cap"), ring = dir.file("ring.cap");
    const ToolRun run = record(capture, {"requests", std::to_string(GetParam()),
                                         dir.file("policy.bin"), ring});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> decided = lines(run.out);

    const ToolRun decoded = tavril_run({"trace", capture, "--policy", dir.file("policy.bin"), "--json"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded_checks(decoded.out), decided);

    // The ring saved at the end holds the same events, times and pids.
    const ToolRun saved = tavril_run({"trace", ring, "--policy", dir.file("policy.bin"), "--json"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    // This holds only while the ring is large enough for the whole run: the recorder makes at most
    // 40 lookups with 8 checks each, so 320 checks.
    EXPECT_EQ(saved.out, decoded.out);
    EXPECT_EQ(bytes_of(ring), bytes_of(capture));

    // --refused keeps exactly the refusals, in order.
    std::vector<std::string> refused;
    for (const std::string &d : decided)
        if (d.ends_with("refused")) refused.push_back(d);
    const ToolRun only = tavril_run({"trace", capture, "--refused", "--json"});
    ASSERT_EQ(only.status, 0) << only.err;
    std::vector<std::string> got;
    for (const std::string &line : lines(only.out)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        // With --refused the lookups must disappear from the output too, not just the granted
        // checks.
        ASSERT_EQ(j.at("event"), "check");
        // No policy is passed in this run, so a null class is accepted as well as a name.
        EXPECT_TRUE(j.at("class").is_null() || j.at("class").is_string());
        got.push_back(std::to_string(j.at("sender_id").get<uint32_t>()) + " " +
                      std::to_string(j.at("object_id").get<uint32_t>()) + " refused");
    }
    EXPECT_EQ(got, refused);
}

// The end of Range is excluded, so the seeds are 1 to 12.
INSTANTIATE_TEST_SUITE_P(Seeds, RecordedRequests, ::testing::Range(1u, 13u));

class ConcurrentAppends : public ::testing::TestWithParam<const char *> {};

// "fork": children sharing the parent's descriptor; "spawn": programs that
// each open the capture themselves, racing to create it and write its header.
TEST_P(ConcurrentAppends, EveryRecordOfEveryProcessDecodesOnce) {
    tavril::test::ScratchDir dir;
    constexpr int kChildren = 8, kEvents = 400;
    const std::string capture = dir.file("children.cap");
    const ToolRun run =
        record(capture, {GetParam(), std::to_string(kChildren), std::to_string(kEvents)});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> bytes = bytes_of(capture);
    const tr::Capture c = tr::read_capture(bytes);
    // front() on an empty list would be undefined, but gtest evaluates the streamed message only
    // when the expectation fails, and then there is a problem to show.
    EXPECT_TRUE(c.problems.empty()) << c.problems.front().message;
    // Each child's events are there once each: none torn, none lost.
    ASSERT_EQ(c.skipped.size(), size_t{kChildren} * kEvents);
    // A count of 2 would mean that a record was read twice; a lost one would already show in the
    // size above.
    for (const auto &[key, count] : c.skipped) EXPECT_EQ(count, 1u);
    for (uint32_t child = 0; child < kChildren; ++child)
        for (uint32_t i = 0; i < kEvents; ++i)
            EXPECT_TRUE(c.skipped.count({0x100u + child, i})) << child << " " << i;
}

// The parameter is handed to the recorder as its mode, so the strings must match the words its
// main compares.
INSTANTIATE_TEST_SUITE_P(Ways, ConcurrentAppends, ::testing::Values("fork", "spawn"));

// A capture of one lookup and one check, with the names given.
std::vector<uint8_t> small_capture(const std::string &class_name, const std::string &perm) {
    std::vector<uint8_t> out(fmt::kHeaderSize);
    fmt::encode_header(out.data());
    uint8_t record[fmt::kRecordMax];
    // The lookup's payload is a fixed part followed by both names, each ended by a zero byte, so
    // the names given must not contain one.
    std::vector<uint8_t> lookup(fmt::kLookupHeader);
    fmt::put_u32(lookup.data() + fmt::kLookupPid, 77);
    fmt::put_u32(lookup.data() + fmt::kLookupClassId, 3);
    fmt::put_u32(lookup.data() + fmt::kLookupSlot, 0);
    lookup.insert(lookup.end(), class_name.begin(), class_name.end());
    lookup.push_back(0);
    lookup.insert(lookup.end(), perm.begin(), perm.end());
    lookup.push_back(0);
    // Rounds the payload up to a multiple of 4 with zero bytes: 25 becomes 28, while 28 stays 28.
    lookup.resize((lookup.size() + 3) / 4 * 4);
    size_t n = fmt::encode_record(record, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_LOOKUP, 77, 1,
                                  lookup.data(), lookup.size());
    out.insert(out.end(), record, record + n);
    // Fields not set below stay zero. That makes the slot match the lookup's slot 0, and it is why
    // the decoded check is expected to show pid 0 although the lookup shows 77.
    uint8_t check[fmt::kCheckSize] = {};
    fmt::put_u32(check + fmt::kCheckSender, 1);
    fmt::put_u32(check + fmt::kCheckObject, 5);
    // The same class id and slot as in the lookup let the command name the class and permission of
    // this check without a policy.
    fmt::put_u32(check + fmt::kCheckClassId, 3);
    // A nonzero outcome is a refusal, which the expected lines print as "refused".
    fmt::put_u32(check + fmt::kCheckOutcome, EPERM);
    n = fmt::encode_record(record, TAVRIL_TRACE_CLASS, TAVRIL_TRACE_PERMISSION_CHECK, 77, 2, check,
                           sizeof check);
    out.insert(out.end(), record, record + n);
    return out;
}

TEST(TraceCommand, ExitCodesSayWhatTheCaptureWas) {
    tavril::test::ScratchDir dir;
    const std::vector<uint8_t> good = small_capture("spool", "submit");
    write_bytes(dir.file("good.cap"), good);
    // Three bytes short, the second record is incomplete while the first is whole: the lookup is
    // still printed, the damage is reported and the status is 1.
    write_bytes(dir.file("cut.cap"), {good.begin(), good.end() - 3});
    std::vector<uint8_t> other = good;
    // Spoils the first byte of the header, so the file is rejected as a whole with status 2.
    other[0] = 'X';
    write_bytes(dir.file("other.cap"), other);
    const std::string spool = TAVRIL_EXAMPLES "/spool.toml";
    // An empty out or err checks nothing, since an empty string is found in any text; those cases
    // rest on the status and the other field.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // substrings expected
    } cases[] = {
        {{"trace", "good.cap"}, 0, "check pid 0 class spool (3) slot 0 [submit] sender 1 object 5 refused", ""},
        {{"trace", "good.cap", spool}, 0, "sender shell (1) object queue_public (5) refused", ""},
        {{"trace", "good.cap", "--policy", spool, "--summary"}, 0, "1 spool (3) [submit] sender shell (1)", ""},
        {{"trace", "good.cap", "--sender", "2"}, 0, "", ""},
        {{"trace", "good.cap", "--sender", "shell"}, 2, "", "without a policy"},
        {{"trace", "good.cap", "--pid", "x"}, 2, "", "--pid"},
        {{"trace", "cut.cap"}, 1, "lookup pid 77", "record at offset 80 is truncated"},
        {{"trace", "other.cap"}, 2, "", "not a trace capture"},
        {{"trace", "missing.cap"}, 2, "", "missing.cap"},
        {{"trace", "good.cap", "--policy", spool, spool}, 2, "", "not both"},
    };
    for (const Case &c : cases) {
        const ToolRun r = tavril_run(c.args);
        const std::string what = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
    }
}

TEST(TraceCommand, ControlBytesInCarriedNamesAreEscaped) {
    tavril::test::ScratchDir dir;
    // The names hold an escape sequence and a line break, which would act on a terminal or split
    // the output line if printed raw.
    write_bytes(dir.file("esc.cap"), small_capture("a\x1b[2Jb", "p\nq"));
    const ToolRun r = tavril_run({"trace", "esc.cap"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("class \"a\\x1b[2Jb\" permission \"p\\x0aq\""), std::string::npos) << r.out;
    const ToolRun j = tavril_run({"trace", "esc.cap", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(nlohmann::json::parse(lines(j.out).at(0)).at("class"), "a\x1b[2Jb");
}

}  // namespace
