// The allows cited behind each answer, over random sources in one file and
// in two modules: `check --json` names exactly the allows that grant (found
// here by brute force over each allow's own sets), on the sources and on the
// compiled file alike, and [] for a refusal; `who --why` and `can --why`
// agree with it; the stripped file cites nothing (null). Goldens pin the
// text forms of the two-module example.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/support.h"

namespace {

using tavril::test::run_tool;
using tavril::test::slurp;
using tavril::test::ToolRun;

ToolRun tavril(const std::vector<std::string> &args) { return run_tool(TAVRIL_CLI, args); }

// One allow as the generator wrote it: its place and its sets.
struct WrittenAllow {
    std::string file;
    int line = 0;
    std::set<std::string> perms;
    std::set<uint32_t> senders, objects;
};

struct RandomPolicy {
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    uint32_t types = 0;
    std::vector<std::string> perms;
    std::vector<WrittenAllow> allows;  // in file order, then line order
};

// Types t0.., groups g0.. of random members, one class "c" with four
// permissions, allows whose items are types, groups, ids and ranges. With
// modules, the second file adds types after the first's and allows of its
// own to the class.
class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    RandomPolicy make(bool modules) {
        RandomPolicy p;
        p.perms = {"p0", "p1", "p2", "p3"};
        const uint32_t first = 4 + pick(6), second = modules ? 3 + pick(5) : 0;
        p.types = first + second;
        for (uint32_t g = 0; g < 3; ++g) {
            std::set<uint32_t> members;
            for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k) members.insert(pick(p.types));
            groups_.push_back(members);
        }
        Text a{"a.toml", "", 0};
        a.add("policy_id = 5");
        a.add(types_line(0, first));
        a.add("[groups]");
        for (size_t g = 0; g < groups_.size(); ++g) {
            std::string list;
            for (uint32_t m : groups_[g]) list += (list.empty() ? "\"t" : ", \"t") + std::to_string(m) + "\"";
            a.add("g" + std::to_string(g) + " = [" + list + "]");
        }
        a.add("[class.c]");
        a.add("id = 1");
        a.add("permissions = [\"p0\", \"p1\", \"p2\", \"p3\"]");
        add_allows(a, p, 2 + pick(4));
        p.files.push_back({a.path, a.text});
        if (modules) {
            Text b{"b.toml", "", 0};
            b.add("first_type_id = " + std::to_string(first));
            b.add(types_line(first, second));
            add_allows(b, p, 1 + pick(4));
            p.files.push_back({b.path, b.text});
        }
        return p;
    }

private:
    struct Text {
        std::string path;
        std::string text;
        int lines = 0;
        int add(const std::string &line) {
            text += line + "\n";
            return ++lines;
        }
    };

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    static std::string types_line(uint32_t from, uint32_t count) {
        std::string list;
        for (uint32_t t = from; t < from + count; ++t)
            list += (list.empty() ? "\"t" : ", \"t") + std::to_string(t) + "\"";
        return "types = [" + list + "]";
    }

    // One item: its text and the ids it stands for.
    std::string item(uint32_t types, bool object, std::set<uint32_t> &ids) {
        switch (pick(object ? 4 : 3)) {
            case 0: {
                const uint32_t t = pick(types);
                ids.insert(t);
                return "\"t" + std::to_string(t) + "\"";
            }
            case 1: {
                const uint32_t g = pick(static_cast<uint32_t>(groups_.size()));
                ids.insert(groups_[g].begin(), groups_[g].end());
                return "\"g" + std::to_string(g) + "\"";
            }
            case 2: {
                const uint32_t t = pick(types);
                ids.insert(t);
                return std::to_string(t);
            }
            default: {
                uint32_t low = pick(types), high = pick(types);
                if (low > high) std::swap(low, high);
                for (uint32_t t = low; t <= high; ++t) ids.insert(t);
                return "\"t" + std::to_string(low) + "..t" + std::to_string(high) + "\"";
            }
        }
    }

    std::string list(uint32_t types, bool object, std::set<uint32_t> &ids) {
        std::string out;
        for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k)
            out += (out.empty() ? "" : ", ") + item(types, object, ids);
        return "[" + out + "]";
    }

    void add_allows(Text &t, RandomPolicy &p, uint32_t count) {
        for (uint32_t k = 0; k < count; ++k) {
            WrittenAllow a;
            a.file = t.path;
            a.line = t.add("[[class.c.allow]]");
            t.add("senders = " + list(p.types, false, a.senders));
            std::string perms;
            for (const std::string &perm : p.perms)
                if (pick(2) == 0) {
                    a.perms.insert(perm);
                    perms += (perms.empty() ? "\"" : ", \"") + perm + "\"";
                }
            if (a.perms.empty()) {
                a.perms.insert("p0");
                perms = "\"p0\"";
            }
            t.add("permissions = [" + perms + "]");
            t.add("objects = " + list(p.types, true, a.objects));
            p.allows.push_back(std::move(a));
        }
    }

    std::mt19937 rng_;
    std::vector<std::set<uint32_t>> groups_;
};

// The places of the allows that grant, as check --json writes them.
nlohmann::json expected_rules(const RandomPolicy &p, const std::string &perm, uint32_t sender,
                              uint32_t object) {
    nlohmann::json out = nlohmann::json::array();
    for (const WrittenAllow &a : p.allows)
        if (a.perms.count(perm) && a.senders.count(sender) && a.objects.count(object))
            out.push_back({{"file", a.file}, {"line", a.line}, {"column", 1}});
    return out;
}

struct Shape {
    const char *label;
    bool modules;
};

class CitedRules : public ::testing::TestWithParam<Shape> {
protected:
    tavril::test::ScratchDir dir_;
    int granted_ = 0, refused_ = 0;  // questions of each answer met
};

TEST_P(CitedRules, CheckNamesExactlyTheGrantingAllowsOnSourcesAndFile) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const RandomPolicy p = Generator(seed * 7919 + GetParam().modules).make(GetParam().modules);
        std::vector<std::string> sources;
        for (const auto &[path, text] : p.files) {
            std::ofstream(path, std::ios::binary) << text;
            sources.push_back(path);
        }
        std::vector<std::string> compile = {"compile"};
        compile.insert(compile.end(), sources.begin(), sources.end());
        compile.insert(compile.end(), {"-o", "p.bin"});
        ASSERT_EQ(tavril(compile).status, 0) << tavril(compile).err;
        compile[compile.size() - 1] = "stripped.bin";
        compile.insert(compile.begin() + 1, "--strip");
        ASSERT_EQ(tavril(compile).status, 0);

        std::mt19937 rng(seed);
        for (int q = 0; q < 6; ++q) {
            const std::string perm = p.perms[rng() % p.perms.size()];
            const auto sender = static_cast<uint32_t>(rng() % p.types);
            const auto object = static_cast<uint32_t>(rng() % p.types);
            const nlohmann::json want = expected_rules(p, perm, sender, object);
            const std::vector<std::string> question = {"c", perm, "--sender", std::to_string(sender),
                                                       "--object", std::to_string(object)};
            std::vector<std::string> on_sources = {"check", "--json"};
            on_sources.insert(on_sources.end(), sources.begin(), sources.end());
            on_sources.insert(on_sources.end(), question.begin(), question.end());
            std::vector<std::string> on_file = {"check", "--json", "p.bin"};
            on_file.insert(on_file.end(), question.begin(), question.end());
            for (const auto &args : {on_sources, on_file}) {
                const ToolRun r = tavril(args);
                ASSERT_EQ(r.status, want.empty() ? 1 : 0) << r.err;
                const nlohmann::json j = nlohmann::json::parse(r.out);
                EXPECT_EQ(j["rules"], want) << perm << " " << sender << " " << object;
                EXPECT_EQ(j["granted"], !want.empty());
            }
            ++(want.empty() ? refused_ : granted_);
            on_file[2] = "stripped.bin";
            const ToolRun stripped = tavril(on_file);
            EXPECT_EQ(stripped.status, want.empty() ? 1 : 0);
            EXPECT_TRUE(nlohmann::json::parse(stripped.out)["rules"].is_null());

            // who --why names, for each sender that holds it, the same allows.
            const ToolRun who = tavril({"who", "--json", "--why", "p.bin", "c", perm, "--object",
                                        std::to_string(object)});
            const nlohmann::json who_doc = nlohmann::json::parse(who.out);
            EXPECT_EQ(who_doc["why"].size(), who_doc["senders"].size());
            for (const nlohmann::json &w : who_doc["why"])
                EXPECT_EQ(w["rules"], expected_rules(p, perm, w["sender"]["id"], object));
        }
        // can --why: each holding's allows are those naming the sender and
        // the permission whose objects meet the holding.
        const uint32_t sender = seed % p.types;
        std::vector<std::string> can_args = {"can", "--json", "--why"};
        can_args.insert(can_args.end(), sources.begin(), sources.end());
        can_args.insert(can_args.end(), {"--sender", std::to_string(sender)});
        const ToolRun can = tavril(can_args);
        const nlohmann::json can_doc = nlohmann::json::parse(can.out);
        for (const nlohmann::json &h : can_doc["holdings"]) {
            nlohmann::json want = nlohmann::json::array();
            for (const WrittenAllow &a : p.allows) {
                if (!a.perms.count(h["permission"]) || !a.senders.count(sender)) continue;
                bool meets = false;
                for (const nlohmann::json &r : h["objects"])
                    for (uint32_t o = r["low"]["id"]; o <= r["high"]["id"].get<uint32_t>(); ++o)
                        meets = meets || a.objects.count(o);
                if (meets) want.push_back({{"file", a.file}, {"line", a.line}, {"column", 1}});
            }
            EXPECT_EQ(h["rules"], want) << h["permission"];
        }
    }
    // The random questions met both answers, else the loop proved little.
    EXPECT_GT(granted_, 0);
    EXPECT_GT(refused_, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, CitedRules,
                         ::testing::Values(Shape{"one_file", false}, Shape{"two_modules", true}),
                         [](const auto &p) { return std::string(p.param.label); });

// Compiling twice, and the modules in either order, gives the same bytes:
// the source map keeps the paths as given and the files in path order.
TEST(SourceMap, CompilesReproducibly) {
    const tavril::test::ScratchDir dir;
    const RandomPolicy p = Generator(3).make(true);
    for (const auto &[path, text] : p.files) std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(tavril({"compile", "a.toml", "b.toml", "-o", "one.bin"}).status, 0);
    ASSERT_EQ(tavril({"compile", "a.toml", "b.toml", "-o", "two.bin"}).status, 0);
    ASSERT_EQ(tavril({"compile", "b.toml", "a.toml", "-o", "three.bin"}).status, 0);
    EXPECT_EQ(slurp("one.bin"), slurp("two.bin"));
    EXPECT_EQ(slurp("one.bin"), slurp("three.bin"));
    // The stripped file lacks the map and nothing else: verify is clean on
    // both, and the map is what makes them differ in size.
    ASSERT_EQ(tavril({"compile", "--strip", "a.toml", "b.toml", "-o", "s.bin"}).status, 0);
    EXPECT_LT(slurp("s.bin").size(), slurp("one.bin").size());
    EXPECT_EQ(tavril({"verify", "one.bin"}).out, "");
    EXPECT_EQ(tavril({"verify", "s.bin"}).out, "");
}

// A source map that cannot be read costs the citations, never the answer:
// check answers as the library does, says why it cites nothing, and verify
// names the problem.
TEST(SourceMap, ACorruptMapLeavesTheAnswerAndSaysWhy) {
    const tavril::test::ScratchDir dir;
    const std::string modules = TAVRIL_SOURCE_DIR "/examples/modules/";
    ASSERT_EQ(tavril({"compile", dir.copy(modules + "base.toml", "base.toml"),
                      dir.copy(modules + "print.toml", "print.toml"), "-o", "p.bin"})
                  .status,
              0);
    size_t at = 0;
    const nlohmann::json shown = nlohmann::json::parse(tavril({"show", "--json", "p.bin"}).out);
    for (const nlohmann::json &b : shown["blobs"])
        if (b["tag"] == "SMAP") at = b["offset"];
    ASSERT_GT(at, 0u);
    std::string bytes = slurp("p.bin");
    bytes[at + 4] = 9;  // the version word
    std::ofstream("bad.bin", std::ios::binary) << bytes;
    const ToolRun r = tavril({"check", "bad.bin", "print", "enqueue", "--sender", "alice", "--object",
                              "queue_0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("the policy file's source map cannot be read (version 9 is not 1 or 2;"),
              std::string::npos)
        << r.out;
    const ToolRun j = tavril({"check", "--json", "bad.bin", "print", "enqueue", "--sender", "alice",
                              "--object", "queue_0"});
    EXPECT_TRUE(nlohmann::json::parse(j.out)["rules"].is_null());
    const ToolRun v = tavril({"verify", "bad.bin"});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("SMAP"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("version 9 is not 1 or 2"), std::string::npos) << v.out;
}

// The text forms over the two-module example, passing both sources.
struct TextCase {
    const char *label;
    std::vector<std::string> args;  // the sources are inserted after the subcommand
    int status;
};

class WhyGolden : public ::testing::TestWithParam<TextCase> {
protected:
    tavril::test::ScratchDir dir_;
};

TEST_P(WhyGolden, TextMatchesTheGoldenFile) {
    std::vector<std::string> args = GetParam().args;
    const std::string modules = TAVRIL_SOURCE_DIR "/examples/modules/";
    args.insert(args.begin() + 1, dir_.copy(modules + "print.toml", "modules/print.toml"));
    args.insert(args.begin() + 1, dir_.copy(modules + "base.toml", "modules/base.toml"));
    const ToolRun r = tavril(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    const std::string path =
        std::string(TAVRIL_SOURCE_DIR "/tests/golden/why_") + GetParam().label + ".txt";
    if (std::getenv("TAVRIL_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << r.out;
    EXPECT_EQ(r.out, slurp(path)) << "golden " << path;
}

INSTANTIATE_TEST_SUITE_P(
    Modules, WhyGolden,
    ::testing::Values(
        TextCase{"check_granted",
                 {"check", "print", "enqueue", "--sender", "alice", "--object", "queue_0"},
                 0},
        TextCase{"check_sender_not_named",
                 {"check", "print", "dequeue", "--sender", "alice", "--object", "queue_0"},
                 1},
        TextCase{"check_object_not_covered",
                 {"check", "print", "enqueue", "--sender", "alice", "--object", "printer"},
                 1},
        TextCase{"check_fallback",
                 {"check", "print", "jam", "--sender", "alice", "--object", "queue_0"},
                 2},  // the answer, then exit 2 for a name the policy lacks
        TextCase{"who_why", {"who", "--why", "print", "status", "--object", "queue_2"}, 0},
        TextCase{"can_why", {"can", "--why", "--sender", "lpd"}, 0}),
    [](const auto &p) { return std::string(p.param.label); });

}  // namespace
