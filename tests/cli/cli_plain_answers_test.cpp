// Answers that never mislead, as a user runs the `tavril` program: a name the
// policy does not have ends with exit code 2 and the name meant; a group
// where a type is asked for gets one answer per member or is said to be a
// group; a value that a broken file does not let be read is shown as unknown;
// a class the library rejects is said to be rejected, not missing.
#include <gtest/gtest.h>
#include <tavril/tavril_file.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "policy/file_io.h"
#include "policy/reader.h"
#include "policy/writer.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

namespace policy = tavril::policy;
using tavril::test::ToolRun;

// The tests name files bare, such as camera.bin, although they create them through dir_, so the
// child process has to run with the scratch directory as its working directory. The result carries
// the exit status and both output streams, kept apart.
ToolRun tavril_run(const std::vector<std::string> &args) {
    return tavril::test::run_tool(TAVRIL_CLI, args);
}

// Every group is used, so that compiling it warns of nothing.
constexpr char kCamera[] = R"(policy_id = 100
types = ["init", "alice", "bob", "viewer", "camera_dev", "film"]

[groups]
users = ["alice", "bob"]
watchers = ["alice", "viewer"]

[derive.init]
child = "alice"

[class.camera]
id = 5
permissions = ["record", "view"]

[[class.camera.allow]]
senders = ["users"]
permissions = ["view"]
objects = ["camera_dev"]

[[class.camera.allow]]
senders = ["alice"]
permissions = ["record"]
objects = ["camera_dev"]

[[class.camera.allow]]
senders = ["watchers"]
permissions = ["view"]
objects = ["film"]
)";

// Holds one compiled policy per test. gtest builds a new fixture object for each test, so a test
// may damage files in its directory without another one seeing it.
class PlainAnswers : public ::testing::Test {
protected:
    // Leaves both the source and the compiled file in the directory, because the rows put the same
    // question to each of them.
    void SetUp() override {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the compiler is started on it.
        std::ofstream(dir_.file("camera.toml")) << kCamera;
        const ToolRun r = tavril_run({"compile", "camera.toml", "-o", "camera.bin"});
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to ask about
        // a file that was not made.
        ASSERT_EQ(r.status, 0) << r.err;
        bytes_ = policy::read_file(dir_.file("camera.bin"));
    }

    // camera.bin with the u32 at offset `field` of the first blob of tag
    // replaced, so that the library's load check rejects that blob.
    std::string corrupt(const std::string &name, uint32_t tag, size_t field) const {
        // The change goes into a copy. bytes_ stays as compiled, so one test can derive several
        // broken files from it.
        policy::Bytes bytes = bytes_;
        for (const policy::BlobPlace &b : policy::read_policy(bytes).layout.blobs)
            if (b.tag == tag) {
                // The offset counts from the start of the blob, hence the sum. As an offset,
                // 0xFFFFFFF0 (4,294,967,280) points far beyond the end of a file this small. If no
                // blob has the tag, nothing is replaced and the file is written as it was.
                policy::put_u32(bytes, b.offset + field, 0xFFFFFFF0u);
                break;
            }
        return dir_.write(name, bytes);
    }

    tavril::test::ScratchDir dir_;
    // The bytes of camera.bin as SetUp read them, and the starting point for the damaged and the
    // truncated files.
    policy::Bytes bytes_;
};

struct Row {
    // Becomes the name of the case through ByLabel, so it must be unique and made of letters,
    // digits and underscores, as gtest demands of such names.
    const char *label;
    std::vector<std::string> args;  // the file is inserted after the subcommand
    int status;
    // The whole of stdout, compared exactly. A row with status 2 may still expect an answer here:
    // check explains its refusal on stdout and names the mistake on stderr.
    std::string out;
    std::string err;
};

const Row kRows[] = {
    {"misspelt_permission",
     {"check", "camera", "recrod", "--sender", "alice", "--object", "camera_dev"},
     2,
     "refused: alice (1) camera recrod on camera_dev (4)\n"
     "  no allow has a say: the lookup fell back (class 'camera' has no permission 'recrod'; "
     "did you mean 'record'?)\n"
     "policy file:\n"
     "  policy in force: 100 (the file's own)\n"
     "  class camera (class id 5), built for policy 100\n"
     "  the lookup fell back (class 'camera' has no permission 'recrod'; did you mean "
     "'record'?): with a policy in force the fallback refuses every sender\n",
     "tavril: class 'camera' has no permission 'recrod'; did you mean 'record'?\n"},
    {"misspelt_class",
     {"check", "camrea", "view", "--sender", "alice", "--object", "camera_dev"},
     2,
     "refused: alice (1) camrea view on camera_dev (4)\n"
     "  no allow has a say: the lookup fell back (the policy has no class 'camrea'; did you "
     "mean 'camera'?)\n"
     "policy file:\n"
     "  policy in force: 100 (the file's own)\n"
     "  the lookup fell back (the policy has no class 'camrea'; did you mean 'camera'?): with "
     "a policy in force the fallback refuses every sender\n",
     "tavril: the policy has no class 'camrea'; did you mean 'camera'?\n"},
    {"misspelt_class_of_who",
     {"who", "camrea", "view", "--object", "camera_dev"},
     2,
     "",
     "tavril: the policy has no class 'camrea'; did you mean 'camera'?\n"},
    {"type_misspelt",
     {"type", "vewer"},
     2,
     "",
     "tavril: no type 'vewer' in the policy; did you mean 'viewer'?\n"},
    {"type_unknown_id", {"type", "9"}, 1, "", "tavril: no type 9 in the policy\n"},
    {"type_group",
     {"type", "users"},
     2,
     "",
     "tavril: no type 'users' in the policy; 'users' is a group (its members: alice (1), bob "
     "(2))\n"},
    {"reach_misspelt_through",
     {"reach", "--from", "init", "--through", "chld"},
     2,
     "",
     "tavril: --through: the policy has no derived name 'chld'; did you mean 'child'?\n"},
    {"reach_known_through",
     {"reach", "--from", "init", "--through", "child"},
     0,
     "init (0): init (0)\nalice (1): init (0) -child-> alice (1)\n",
     ""},
    {"check_group_all_granted",
     {"check", "camera", "view", "--sender", "users", "--object", "camera_dev"},
     0,
     "group users (2 members): 2 granted, 0 refused\n"
     "granted: alice (1) camera view on camera_dev (4)\n"
     "  by camera.toml:15:1: allow of camera: senders users (group); permissions view; "
     "objects camera_dev (alice (1) through group users)\n"
     "policy file:\n"
     "  policy in force: 100 (the file's own)\n"
     "  class camera (class id 5), built for policy 100\n"
     "  permission view: rule slot 1\n"
     "  sender alice (1): type record 1 of 3\n"
     "  range camera_dev..film (4..5): holds the object: granted\n"
     "granted: bob (2) camera view on camera_dev (4)\n"
     "  by camera.toml:15:1: allow of camera: senders users (group); permissions view; "
     "objects camera_dev (bob (2) through group users)\n"
     "policy file:\n"
     "  policy in force: 100 (the file's own)\n"
     "  class camera (class id 5), built for policy 100\n"
     "  permission view: rule slot 1\n"
     "  sender bob (2): type record 2 of 3\n"
     "  range camera_dev (4): holds the object: granted\n",
     ""},
    {"check_group_one_refused",
     {"check", "camera", "record", "--sender", "users", "--object", "camera_dev"},
     1,
     "group users (2 members): 1 granted, 1 refused\n"
     "granted: alice (1) camera record on camera_dev (4)\n"
     "  by camera.toml:20:1: allow of camera: senders alice; permissions record; objects "
     "camera_dev\n"
     "policy file:\n"
     "  policy in force: 100 (the file's own)\n"
     "  class camera (class id 5), built for policy 100\n"
     "  permission record: rule slot 0\n"
     "  sender alice (1): type record 1 of 3\n"
     "  range camera_dev (4): holds the object: granted\n"
     "refused: bob (2) camera record on camera_dev (4)\n"
     "  no allow of class camera with permission record names bob (2), directly or through a "
     "group (1 names other senders)\n"
     "  it is named for other permissions by camera.toml:15:1: allow of camera: senders users "
     "(group); permissions view; objects camera_dev\n"
     "policy file:\n"
     "  policy in force: 100 (the file's own)\n"
     "  class camera (class id 5), built for policy 100\n"
     "  permission record: rule slot 0\n"
     "  sender bob (2): type record 2 of 3\n"
     "  the rule of slot 0 for bob (2) has no ranges: refused\n",
     ""},
    {"can_group",
     {"can", "--sender", "users"},
     2,
     "",
     "tavril: --sender: 'users' is a group, not a type; its members: alice (1), bob (2)\n"},
    {"reach_group",
     {"reach", "--from", "watchers"},
     2,
     "",
     "tavril: --from: 'watchers' is a group, not a type; its members: alice (1), viewer (3)\n"},
    {"derive_group",
     {"derive", "--as", "users", "child"},
     2,
     "",
     "tavril: --as: 'users' is a group, not a type; its members: alice (1), bob (2)\n"},
    {"object_group",
     {"check", "camera", "view", "--sender", "alice", "--object", "users"},
     2,
     "",
     "tavril: --object: 'users' is a group, not a type; its members: alice (1), bob (2)\n"},
};

class PlainAnswerRows : public PlainAnswers, public ::testing::WithParamInterface<Row> {};

// The source and the compiled file must give the same text, cited places included, so the compiled
// file has to carry the places of its source.
TEST_P(PlainAnswerRows, HaveTheirExactTextAndExitCode) {
    const Row &row = GetParam();
    for (const char *file : {"camera.bin", "camera.toml"}) {
        std::vector<std::string> args = row.args;
        // The program expects the file after the subcommand: {"type", "9"} becomes {"type",
        // "camera.bin", "9"}. The insertion is made in a fresh copy for each file, as otherwise
        // the second run would carry both names.
        args.insert(args.begin() + 1, file);
        const ToolRun r = tavril_run(args);
        EXPECT_EQ(r.status, row.status) << file << "\n" << r.err;
        EXPECT_EQ(r.out, row.out) << file;
        EXPECT_EQ(r.err, row.err) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Camera, PlainAnswerRows, ::testing::ValuesIn(kRows),
                         tavril::test::ByLabel());

// A group's JSON answer holds one document per member, as a single sender's.
TEST_F(PlainAnswers, GroupAnswersInJsonOnePerMember) {
    // Alice may record by the second allow, while bob is only named for view, so the group yields
    // one grant and one refusal.
    const ToolRun r = tavril_run({"check", "camera.bin", "camera", "record", "--sender", "users",
                                  "--object", "camera_dev", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["group"], "users");
    // The verdict on the group is a grant only if its members are all granted, so bob's refusal
    // decides it, as it decides the exit code.
    EXPECT_FALSE(doc["granted"].get<bool>());
    // Fatal, because the const operator[] of the JSON library has no defined result for an index
    // past the end.
    ASSERT_EQ(doc["answers"].size(), 2u);
    EXPECT_EQ(doc["answers"][0]["question"]["sender"]["name"], "alice");
    EXPECT_TRUE(doc["answers"][0]["granted"].get<bool>());
    EXPECT_EQ(doc["answers"][1]["question"]["sender"]["name"], "bob");
    EXPECT_FALSE(doc["answers"][1]["granted"].get<bool>());
}

// A class the library's load checks reject is in the file, not missing from
// it: check says so and points at verify (exit 1: the library refuses), and
// the same for a class index that fails them; can --class holds nothing of
// it (exit 1), and says why.
TEST_F(PlainAnswers, AClassTheLibraryRejectsIsSaidToBeRejected) {
    const struct {
        const char *file;
        uint32_t tag;
        // Counted from the start of the blob, as corrupt() takes it.
        size_t field;
        std::string reason;
    } cases[] = {
        {"class.bin", TAVRIL_BLOB_CUST, offsetof(tavril_custom_class_blob_t, types_offset),
         "the file lists class 'camera', but its blob fails the library's load checks, so the "
         "library finds no such class; `tavril verify class.bin` says why"},
        {"index.bin", TAVRIL_BLOB_CIDX, offsetof(tavril_custom_index_blob_t, custom_index_offset),
         "the file's class index fails the library's load checks, so the library finds no "
         "class; `tavril verify index.bin` says why"},
    };
    for (const auto &c : cases) {
        // The returned path is not needed: the bare name is passed to the program, and the same
        // name appears in the expected advice to run verify.
        corrupt(c.file, c.tag, c.field);
        // On the intact file this question is granted, so a refusal here comes from the damaged
        // field alone.
        const ToolRun r = tavril_run(
            {"check", c.file, "camera", "view", "--sender", "alice", "--object", "camera_dev"});
        EXPECT_EQ(r.status, 1) << r.err;
        // The reason appears twice, once for the policy's terms and once for the file's. The line
        // with the class id is absent, since the library finds no class to describe.
        EXPECT_EQ(r.out,
                  "refused: alice (1) camera view on camera_dev (4)\n"
                  "  no allow has a say: the lookup fell back (" +
                      c.reason +
                      ")\n"
                  "policy file:\n"
                  "  policy in force: 100 (the file's own)\n"
                  "  the lookup fell back (" +
                      c.reason + "): with a policy in force the fallback refuses every sender\n");
        EXPECT_EQ(r.err, "");
        // With no holdings to list, can leaves stdout empty and puts the same reason on stderr.
        const ToolRun can = tavril_run({"can", c.file, "--sender", "alice", "--class", "camera"});
        EXPECT_EQ(can.status, 1);
        EXPECT_EQ(can.out, "");
        EXPECT_EQ(can.err, "tavril: --class: " + c.reason + "\n");
    }
}

// A class whose records all point at one long run reads in the library as
// it stands, but spells out more ranges than the tools' reader holds
// (file-expansion): check must not call it rejected by the library.
TEST_F(PlainAnswers, AClassTheToolsDoNotSpellOutIsNotSaidToBeRejected) {
    // 20,000 x 850 is 17,000,000, just over 2^24 = 16,777,216. With 838 ranges the product would
    // be 16,760,000 and the limit would not be met.
    constexpr uint32_t kSenders = 20000, kRanges = 850;  // 17 M ranges spelled out, past 2^24
    std::string source = "policy_id = 100\ntypes = [";
    for (uint32_t t = 0; t < kSenders; ++t) source += "\"t" + std::to_string(t) + "\", ";
    // The group leaves out t0, which gets an allow of its own below. Between them the two allows
    // name each type as a sender, so that each has a record in the class.
    source += "]\n[groups]\nothers = [\"t1..t" + std::to_string(kSenders - 1) +
              "\"]\n[class.camera]\nid = 5\npermissions = [\"view\"]\n"
              "[[class.camera.allow]]\nsenders = [\"others\"]\npermissions = [\"view\"]\n"
              "objects = [\"t0\"]\n"
              "[[class.camera.allow]]\nsenders = [\"t0\"]\npermissions = [\"view\"]\nobjects = [";
    // Every second type, t0 to t1698, is an object. The gaps keep neighbours from joining into one
    // range, so t0 really has 850 ranges.
    for (uint32_t r = 0; r < kRanges; ++r) source += "\"t" + std::to_string(2 * r) + "\", ";
    source += "]\n";
    std::ofstream(dir_.file("wide.toml")) << source;
    ASSERT_EQ(tavril_run({"compile", "wide.toml", "-o", "wide.bin", "--strip"}).status, 0);
    // Every type record takes the first one's run: legal, and 20,000 times as
    // many ranges to spell out as the file stores.
    policy::Bytes bytes = policy::read_file(dir_.file("wide.bin"));
    for (const policy::BlobPlace &b : policy::read_policy(bytes).layout.blobs) {
        // Passes over blobs that are not listed as a class, as the offsets read below have a
        // meaning only in a class blob.
        if (!b.entry) continue;
        const auto field = [&](size_t at) { return policy::get_u32(bytes, b.offset + at); };
        // types_offset counts from the blob, so the blob's own place is added to get an index into
        // the whole file.
        const size_t records = b.offset + field(offsetof(tavril_custom_class_blob_t, types_offset));
        const uint32_t count = field(offsetof(tavril_custom_class_blob_t, type_count));
        ASSERT_EQ(count, kSenders);
        constexpr size_t kRecordSize = 3 * 4;  // one permission
        // Starts at 1 because record 0, that of t0 with the long run, is the one copied from. The
        // first four bytes of each record stay; the other eight are replaced, so for record 1
        // bytes 4..11 of the table go to 16..23.
        for (uint32_t i = 1; i < count; ++i)
            std::copy_n(bytes.begin() + records + 4, 8, bytes.begin() + records + i * kRecordSize + 4);
    }
    dir_.write("wide.bin", bytes);
    // As compiled, t7 could only view t0. It is granted t2 only because its record now leads to
    // the ranges of t0, which shows that the library accepts the shared run.
    const ToolRun r = tavril_run({"check", "wide.bin", "camera", "view", "--sender", "t7",
                                  "--object", "t2"});
    EXPECT_EQ(r.status, 0) << "the library grants it: " << r.out << r.err;
    EXPECT_EQ(r.out.find("fails the library's load checks"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the file lists class 'camera', but its records spell out more than the "
                         "tools read of a file this size, so the tools cannot answer for it (the "
                         "library reads it as it stands); `tavril verify wide.bin` says why"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("or holds more than the tools read of it"), std::string::npos) << r.err;
    // verify does fail the file, but for its size when spelled out, which is the reason check must
    // point to.
    const ToolRun verify = tavril_run({"verify", "wide.bin"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.out.find("more than the reader spells out"), std::string::npos) << verify.out;
}

// A truncated file: what it does not let be read is unknown (JSON null),
// never a default such as policy id 1; show prints what it could and exits 1
// because the file fails verify.
TEST_F(PlainAnswers, ShowOfATruncatedFileSaysWhatIsUnknown) {
    const policy::FileLayout layout = policy::read_policy(bytes_).layout;
    // Zero stands for "no type map found", which the assertion after the loop catches before an
    // empty file is cut.
    size_t type_map_end = 0;
    for (const policy::BlobPlace &b : layout.blobs)
        if (b.tag == TAVRIL_BLOB_TMAP) type_map_end = b.offset + b.size;
    ASSERT_GT(type_map_end, 0u);
    // Cuts just behind the type map. The six types stay readable, while the policy id, derived
    // names, groups and classes are expected to be unknown.
    policy::Bytes cut(bytes_.begin(), bytes_.begin() + type_map_end);
    dir_.write("cut.bin", cut);

    const ToolRun text = tavril_run({"show", "cut.bin"});
    EXPECT_EQ(text.status, 1);
    // The newlines on both sides make each text match a whole line, not a part of a longer one.
    for (const char *line :
         {"\npolicy id unknown\n", "\ntypes (6)\n", "\nderived names unknown\n",
          "\ngroups unknown\n", "\nclasses unknown\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
    EXPECT_EQ(text.out.find("policy id 1\n"), std::string::npos);
    // The start and the end of the message are checked separately, as the text in the brackets
    // between them is left open.
    const std::string tail = "tavril: cut.bin: the file fails verify (";
    EXPECT_NE(text.err.find(tail), std::string::npos) << text.err;
    const std::string end = "); `tavril verify cut.bin` lists them\n";
    // Without this, a shorter message would make the subtraction below wrap around, and substr
    // would throw instead of the test failing plainly.
    ASSERT_GE(text.err.size(), end.size());
    EXPECT_EQ(text.err.substr(text.err.size() - end.size()), end);

    const ToolRun json = tavril_run({"show", "--json", "cut.bin"});
    EXPECT_EQ(json.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_TRUE(doc["policy_id"].is_null());
    EXPECT_TRUE(doc["derived"].is_null());
    EXPECT_TRUE(doc["groups"].is_null());
    EXPECT_TRUE(doc["classes"].is_null());
    EXPECT_EQ(doc["types"].size(), 6u);

    // The whole file shows every value, and exits 0.
    const ToolRun whole = tavril_run({"show", "--json", "camera.bin"});
    // The control for the cut file: the same command on the intact bytes gives the real id, so the
    // nulls above come from the truncation.
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(nlohmann::json::parse(whole.out)["policy_id"], 100);
}

}  // namespace
