// The verify and show commands as a user runs them: exit codes, one line
// per problem, and show's text and JSON of the examples against golden
// files (TAVRIL_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "policy/testing/random.h"
#include "policy/writer.h"
#include "support/run_tool.h"
#include "support/support.h"

namespace {

using namespace tavril;
using test::run_tool;
using test::slurp;
using test::ToolRun;

const std::string kExamples = TAVRIL_SOURCE_DIR "/examples/";
const std::string kGolden = TAVRIL_SOURCE_DIR "/tests/golden/";

ToolRun tavril(const std::vector<std::string> &args) { return run_tool(TAVRIL_CLI, args); }

struct Golden {
    const char *label;
    const char *sources;
};

class ShowGolden : public ::testing::TestWithParam<Golden> {
protected:
    // Compiles the example to policy.bin in the scratch directory.
    // By relative names, so that the source map (and so the golden) does not
    // depend on where the checkout lies.
    void SetUp() override {
        std::vector<std::string> args = {"compile"};
        std::istringstream names(GetParam().sources);
        for (std::string n; names >> n;) args.push_back(dir_.copy(kExamples + n, n));
        args.insert(args.end(), {"-o", "policy.bin"});
        ASSERT_EQ(tavril(args).status, 0);
    }

    void expect_golden(const std::vector<std::string> &args, const std::string &name) const {
        const ToolRun r = tavril(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string path = kGolden + name;
        if (std::getenv("TAVRIL_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << r.out;
        EXPECT_EQ(r.out, slurp(path)) << "golden " << path;
    }

    test::ScratchDir dir_;
};

TEST_P(ShowGolden, TextMatchesTheGoldenFile) {
    expect_golden({"show", "policy.bin"}, std::string("show_") + GetParam().label + ".txt");
}

TEST_P(ShowGolden, JsonMatchesTheGoldenFile) {
    expect_golden({"show", "--json", "policy.bin"},
                  std::string("show_") + GetParam().label + ".json");
}

// The JSON says what the text says: every type and class the text lists.
TEST_P(ShowGolden, JsonAgreesWithTheText) {
    const ToolRun text = tavril({"show", "policy.bin"});
    const nlohmann::json j = nlohmann::json::parse(tavril({"show", "--json", "policy.bin"}).out);
    for (const nlohmann::json &t : j["types"])
        EXPECT_NE(text.out.find("  " + std::to_string(t["id"].get<int>()) + "  " +
                                t["name"].get<std::string>() + "\n"),
                  std::string::npos)
            << t;
    for (const nlohmann::json &c : j["classes"])
        EXPECT_NE(text.out.find("\nclass " + c["name"].get<std::string>() + "  id " +
                                std::to_string(c["class_id"].get<uint32_t>())),
                  std::string::npos)
            << c["name"];
    EXPECT_EQ(j["file"]["size"], std::filesystem::file_size("policy.bin"));
}

TEST_P(ShowGolden, TheExampleVerifiesClean) {
    const ToolRun r = tavril({"verify", "policy.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Examples, ShowGolden,
                         ::testing::Values(Golden{"spool", "spool.toml"},
                                           Golden{"modules",
                                                  "modules/base.toml modules/print.toml"}),
                         [](const auto &p) { return std::string(p.param.label); });

// A source is shown as the file it compiles to.
TEST(ShowCommand, SourceShowsAsItsCompiledFile) {
    const test::ScratchDir dir;
    ASSERT_EQ(tavril({"compile", kExamples + "spool.toml", "-o", "policy.bin"}).status, 0);
    const nlohmann::json from_file =
        nlohmann::json::parse(tavril({"show", "--json", "policy.bin"}).out);
    nlohmann::json from_source =
        nlohmann::json::parse(tavril({"show", "--json", kExamples + "spool.toml"}).out);
    from_source["file"]["path"] = "policy.bin";
    EXPECT_EQ(from_source, from_file);
}

// The JSON, written piece by piece, is the document as nlohmann dumps it:
// parsed and dumped again it gives the same bytes (sorted keys, its escapes,
// U+FFFD for bytes that are no UTF-8), over random models whose names hold
// raw bytes or UTF-8 with quotes and backslashes, and names with control
// characters.
TEST(ShowCommand, JsonIsTheDocumentAsNlohmannDumpsIt) {
    std::vector<policy::Policy> models;
    for (const uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u})
        for (const bool expressible : {false, true})
            models.push_back(policy::random_policy(
                seed, {.policy_id = 1, .class_prefix = "", .expressible = expressible}));
    policy::Policy odd;
    odd.types = {"tab\there", "quote\"back\\slash", "ctl\x01\x1f", "del\x7f", "bad\xff"};
    odd.derived = {{0, {{"new\nline", 1}}}};
    policy::Class c;
    c.name = "cl\x02ss";
    c.permissions = {{"p\"1", 0}, {"p\x1b", policy::kNoSlot}};
    c.types = {{3, {{{0, 4}}, {}}}};
    odd.classes = {c};
    models.push_back(odd);
    const test::ScratchDir dir;
    for (size_t k = 0; k < models.size(); ++k) {
        dir.write("policy.bin", policy::write_policy(models[k]));
        const ToolRun r = tavril({"show", "--json", "policy.bin"});
        ASSERT_LE(r.status, 1) << r.err;
        const nlohmann::json doc = nlohmann::json::parse(r.out);
        EXPECT_EQ(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", r.out)
            << "model " << k;
    }
}

// A class the library would reject is left out, and stderr says so.
TEST(ShowCommand, WhatTheLibraryRejectsIsLeftOutAndSaidSo) {
    const test::ScratchDir dir;
    policy::Class c;
    c.name = "spool";
    c.permissions = {{"submit", 0}};
    policy::Bytes cls = policy::encode_class(c, 5);
    cls[policy::get_u32(cls, offsetof(tavril_custom_class_blob_t, string_offset))] = 'x';
    policy::FileBuilder f;
    f.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map({"a"}));
    f.add_custom_index(5, {{"spool", f.add_chunk(cls)}});
    dir.write("policy.bin", f.build());
    const ToolRun r = tavril({"show", "--json", "policy.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(nlohmann::json::parse(r.out)["classes"], nlohmann::json::array());
    EXPECT_EQ(r.err,
              "tavril: policy.bin: CUST (class 0) is not shown, as the library would not "
              "load it; tavril verify says why\n"
              "tavril: policy.bin: the file fails verify (1 error); `tavril verify policy.bin` "
              "lists them\n");
}

// ---- verify's exit codes and lines

class VerifyCommand : public ::testing::Test {
protected:
    test::ScratchDir dir_;
};

TEST_F(VerifyCommand, ErrorsGiveOneLineEachAndExitOne) {
    policy::Bytes file = policy::lay_out(policy::Policy{});
    file.resize(file.size() - 1);  // the last blob now runs past the end
    dir_.write("policy.bin", file);
    const ToolRun r = tavril({"verify", "policy.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "policy.bin: 24: error: DRVT (blob 1): the blob lies at 60 + 32, past the end "
              "of the 91-byte file\n");
    EXPECT_EQ(r.err, "1 error found.\n");
}

TEST_F(VerifyCommand, WarningsAloneExitZero) {
    policy::FileBuilder f;
    f.add_blob(TAVRIL_BLOB_TMAP, policy::encode_type_map({"a"}));
    f.add_blob(0x44434241u, {1, 2, 3, 4});
    dir_.write("policy.bin", f.build());
    const ToolRun r = tavril({"verify", "policy.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "policy.bin: 24: warning: ABCD (blob 1): the tag ABCD is unknown; the library "
              "ignores the blob\n");
    EXPECT_EQ(r.err, "1 warning found.\n");
}

TEST_F(VerifyCommand, AnEmptyFileIsABrokenPolicyFile) {
    dir_.write("policy.bin", {});
    const ToolRun r = tavril({"verify", "policy.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "policy.bin: 0: error: file: the file is empty\n");
}

TEST_F(VerifyCommand, UnreadableInputExitsTwo) {
    EXPECT_EQ(tavril({"verify", "missing.bin"}).status, 2);
    std::ofstream("bad.toml") << "types = [\n";
    EXPECT_EQ(tavril({"verify", "bad.toml"}).status, 2);
    EXPECT_EQ(tavril({"show", "missing.bin"}).status, 2);
    EXPECT_EQ(tavril({"verify"}).status, 2);
}

}  // namespace
