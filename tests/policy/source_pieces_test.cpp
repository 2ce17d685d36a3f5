// A source read in pieces (source_pieces.h) against the same source read
// whole: the same declarations with the same places, the same diagnostics
// in the same order, the same compiled bytes; and the cases where the
// pieces must not be merged.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "policy/source.h"
#include "policy/source_expand.h"
#include "policy/source_outline.h"
#include "policy/source_read.h"
#include "policy/writer.h"
#include "support/source_declarations.h"

namespace {

namespace policy = tavril::policy;
namespace test = tavril::test;
using policy::ReadWay;

policy::ReadOptions whole() { return {.pieces_from_bytes = SIZE_MAX, .pieces = 0, .scan = false}; }
policy::ReadOptions in_pieces(unsigned pieces) {
    return {.pieces_from_bytes = 0, .pieces = pieces, .scan = false};
}

struct Read {
    std::string declarations;
    std::string diagnostics;
    ReadWay way = ReadWay::whole;
};

Read read(const std::string &text, const policy::ReadOptions &options) {
    policy::SourceSet sources;
    sources.add("p.toml", text);
    std::vector<policy::Diagnostic> diagnostics;
    Read out;
    const policy::Declarations d = policy::read_source(sources, 0, diagnostics, options, &out.way);
    out.declarations = test::declarations_text(d);
    out.diagnostics = test::diagnostics_text(diagnostics, sources);
    return out;
}

struct Compiled {
    std::string diagnostics;
    policy::Bytes file;
};

Compiled compile(const std::string &text, const policy::ReadOptions &options) {
    policy::CompileOptions o;
    o.read = options;
    const policy::CompileResult r = policy::compile_sources({{"p.toml", text}}, o);
    Compiled out{test::diagnostics_text(r.diagnostics, r.sources), {}};
    if (r.policy) out.file = policy::lay_out(*r.policy);
    return out;
}

// Reads text whole and in pieces, compiles it both ways, and expects the
// same of each; returns how the pieces' read went.
ReadWay expect_same(const std::string &text, unsigned pieces) {
    const Read a = read(text, whole());
    const Read b = read(text, in_pieces(pieces));
    EXPECT_EQ(a.way, ReadWay::whole);
    EXPECT_EQ(a.declarations, b.declarations) << text;
    EXPECT_EQ(a.diagnostics, b.diagnostics) << text;
    const Compiled x = compile(text, whole());
    const Compiled y = compile(text, in_pieces(pieces));
    EXPECT_EQ(x.diagnostics, y.diagnostics) << text;
    EXPECT_EQ(x.file, y.file) << text;
    return b.way;
}

// As many pieces as the text has bytes: a cut at every header.
unsigned every_header(const std::string &text) { return static_cast<unsigned>(text.size()); }

// ---- The outline

TEST(SourceOutline, FindsTopLevelHeadersOnly) {
    const std::string text =
        "a = 1 # [not]\n"
        "s = \"\"\"\n[not.a.header]\n\"\"\"\n"
        "l = '''\n[[nor.this]]\n'''\n"
        "arr = [\n  [1, 2],  # ]\n  \"]\",\n]\n"
        "\n  [ x . \"y z\" . 'w' ]  # comment\n"
        "t = {k = [1]}\n"
        "[[x.y]]\r\n"
        "d.e.f = 3\n";
    const policy::Outline o = policy::outline_source(text);
    ASSERT_TRUE(o.exact);
    ASSERT_EQ(o.headers.size(), 2u);
    EXPECT_EQ(o.headers[0].line, 13u);
    EXPECT_EQ(text.substr(o.headers[0].offset, 4), "  [ ");
    EXPECT_EQ(o.headers[0].path, "x\x01y z\x01w\x01");
    EXPECT_FALSE(o.headers[0].array);
    EXPECT_EQ(o.headers[1].line, 15u);
    EXPECT_TRUE(o.headers[1].array);
    ASSERT_EQ(o.dotted.size(), 1u);
    EXPECT_EQ(o.dotted[0].tables,
              (std::vector<std::string>{"x\x01y\x01" "d\x01", "x\x01y\x01" "d\x01" "e\x01"}));
}

TEST(SourceOutline, InexactWhereItCannotBeSure) {
    const char *const unsure[] = {
        "[\"a\\u0062\"]\n",       // an escape in a header key
        "[a]\n\"b\\tc\".d = 1\n",  // an escape in a dotted key
        "[a] b = 1\n",             // not TOML: the parser says where
        "[a\n",                    // an open header
        "s = \"open\n[a]\n",       // an open string
        "x = [1,\n[a]\n",          // an open array
        "[\xc3\xa9]\n",            // a byte no bare key holds
        "a = 1 2 ]\n",
    };
    for (const char *text : unsure) EXPECT_FALSE(policy::outline_source(text).exact) << text;
}

// Dotted keys under a long header: each would keep the header's path
// again. The outline keeps no more than the text's size, then gives up.
TEST(SourceOutline, KeepsNoMoreThanTheText) {
    std::string text = "[" + std::string(4096, 'h') + "]\n";
    std::string lines;
    for (int k = 0; k < 100; ++k) lines += "a.b = " + std::to_string(k) + "\n";
    EXPECT_TRUE(policy::outline_source(text + "a.b = 1\n").exact);
    EXPECT_FALSE(policy::outline_source(text + lines).exact);
}

// ---- Where the pieces are merged, and where the file is parsed whole

struct PieceCase {
    const char *label;
    std::string text;
    ReadWay way;  // cut at every header
};

const std::string kClass = "policy_id = 1\ntypes = [\"a\", \"b\"]\n[class.c]\nid = 1\n"
                           "permissions = [\"p\", \"q\"]\n";
const std::string kAllow = "[[class.c.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\n"
                           "objects = [\"b\"]\n";

const PieceCase kPieceCases[] = {
    // Merged: what one parse takes, and gives the same tree.
    {"AllowsOfOneClassAcrossCuts", kClass + kAllow + kAllow + kAllow, ReadWay::pieces},
    {"TableMadeByAHeaderDefinedLater",
     "[[use.t.x]]\nk = 1\n[use.t]\nname = \"n\"\n[template.t]\nparams = [\"name\"]\n",
     ReadWay::pieces},
    {"TableDefinedThenExtended", "[class.c]\nid = 1\n[class.c.extra]\nz = 1\n", ReadWay::pieces},
    {"TemplateAndInstancesAcrossCuts",
     "[template.t]\nparams = [\"name\"]\n[[template.t.class.c.allow]]\nsenders = [\"{name}\"]\n"
     "[[use.t]]\nname = \"a\"\n[[use.t]]\nname = \"b\"\n",
     ReadWay::pieces},
    {"CrlfAndByteOrderMark", "\xEF\xBB\xBF" "policy_id = 1\r\n[class.c]\r\nid = 2\r\n",
     ReadWay::pieces},
    {"HeaderLinesInsideStringsAreNoCuts",
     kClass + "[[class.c.never]]\nsenders = [\"a\"]\npermissions = [\"p\"]\nobjects = [\"b\"]\n"
              "reason = \"\"\"\n[class.c]\n[[class.c.allow]]\n\"\"\"\n" + kAllow,
     ReadWay::pieces},
    // Whole: one parse refuses, or might give another tree.
    {"TableHeaderTwice", kClass + kAllow + "[class.c]\nid = 2\n", ReadWay::table_twice},
    {"TableHeaderTwiceSpelledApart", "[class.c]\nid = 1\n[ class . \"c\" ]\nid = 2\n",
     ReadWay::table_twice},
    {"TableHeaderTwiceInElementsOfAnArray", "[[a]]\n[a.b]\n[[a]]\n[a.b]\n", ReadWay::table_twice},
    {"ArrayThenTableInItsLastElement", "[[a]]\nx = 1\n[a.b]\n[[c]]\n[a.d]\n",
     ReadWay::merge_refused},
    {"ArrayThenTableHeader", "[[class.c.allow]]\nsenders = []\n[class.c.allow]\nx = 1\n",
     ReadWay::merge_refused},
    {"TableThenArrayHeader", "[class.c.allow]\nx = 1\n[[class.c.allow]]\nsenders = []\n",
     ReadWay::merge_refused},
    {"DottedKeysThenHeaderBelow", "[class]\nc.id = 1\n[class.c.allow]\nx = 1\n",
     ReadWay::merge_refused},
    {"DottedKeysThenTheirHeader", "[class]\nc.id = 1\n[x]\n[class.c]\n", ReadWay::merge_refused},
    {"RootDottedKeysThenHeader", "class.c.id = 1\n[class.c.allow]\n", ReadWay::merge_refused},
    {"DottedKeysIntoAnEarlierHeadersTable", "[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n",
     ReadWay::merge_refused},
    {"InlineTableThenHeaderBelow", "[class]\nc = {id = 1}\n[class.c.allow]\n",
     ReadWay::merge_refused},
    {"StaticArrayThenArrayHeader", "[class.c]\nallow = [{senders = []}]\n[[class.c.allow]]\n",
     ReadWay::merge_refused},
    {"EmptyStaticArrayThenArrayHeader", "[class.c]\nallow = []\n[[class.c.allow]]\n",
     ReadWay::merge_refused},
    {"ValueThenTableHeader", "[class.c]\nid = 1\n[class.c.id]\n", ReadWay::merge_refused},
    {"ValueInTwoPieces", "[class.c]\nid = 1\n[class.c.x]\n[class]\nc.id = 2\n",
     ReadWay::merge_refused},
    {"PieceNotToml", kClass + kAllow + "[[class.c.allow]]\nsenders = [a]\n", ReadWay::piece_error},
    {"EscapedHeaderKey", kClass + "[\"cl\\u0061ss\".c]\nid = 3\n", ReadWay::outline_inexact},
    {"OneHeaderOnly", "policy_id = 1\n", ReadWay::whole},
};

class Pieces : public testing::TestWithParam<PieceCase> {};

TEST_P(Pieces, SameAsOneParseAndMergedOnlyWhereSafe) {
    const PieceCase &c = GetParam();
    EXPECT_EQ(expect_same(c.text, every_header(c.text)), c.way);
}

INSTANTIATE_TEST_SUITE_P(Cases, Pieces, testing::ValuesIn(kPieceCases),
                         [](const testing::TestParamInfo<PieceCase> &i) { return i.param.label; });

// ---- Random sources

// Blocks of source, each from a header line on (the first from the file's
// start): the language's tables and arrays, with the odd keys, long strings
// and arrays, comments, dotted keys, repeats and mistakes that make a cut
// hard. Class and template numbers are drawn from few, so that headers
// repeat and pieces share tables.
class RandomSource {
public:
    // Half the sources write each [table] header once and none of the
    // shapes that keep pieces apart (mistakes of the language they may
    // have): those are read in pieces.
    explicit RandomSource(uint32_t seed) : rng_(seed), clean_(seed % 2 == 0) {}

    std::string make() {
        std::string s = head();
        const int blocks = pick(3, 40);
        for (int b = 0; b < blocks; ++b) s += block();
        return s;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool one_in(int n) { return pick(1, n) == 1; }
    std::string type() { return "t" + std::to_string(pick(0, 7)); }
    std::string cls() { return "c" + std::to_string(pick(0, 3)); }
    std::string list(int most) {
        std::string s = "[";
        const int n = pick(0, most);
        const bool lines = one_in(3);
        for (int k = 0; k < n; ++k) {
            s += lines ? "\n    " : (k ? ", " : "");
            s += "\"" + type() + (one_in(5) ? ".." + type() : "") + "\"";
            if (lines) s += one_in(4) ? ", # ] [x]" : ",";
        }
        return s + (lines ? "\n]" : "]");
    }
    std::string perms() {
        return one_in(6) ? "[\"p\", \"nope\"]" : one_in(2) ? "[\"p\"]" : "[\"p\", \"q\"]";
    }
    std::string long_string() {
        switch (pick(0, 3)) {
            case 0: return "\"\"\"\n[class." + cls() + "]\n\\\"\"\"\n[[x]]\"\"\"\"";
            case 1: return "'''\n[[class." + cls() + ".allow]]\n'''";
            case 2: return "\"a # [b]\"";
            default: return "'c]'";
        }
    }
    std::string head() {
        std::string s = one_in(4) ? "# [not.a.header]\n" : "";
        s += "policy_id = " + std::to_string(pick(0, 3)) + "\n";
        s += "types = [";
        for (int k = 0; k < 8; ++k) s += (one_in(2) ? "\n  " : " ") + ("\"t" + std::to_string(k) + "\",");
        s += "\n]\n";
        if (!clean_ && one_in(4)) s += "derive.t1.run = \"t2\"\n";
        if (!clean_ && one_in(6)) s += "class." + cls() + ".id = 9\n";
        return s;
    }
    std::string allow(const std::string &header) {
        std::string s = "[[" + header + ".allow]]\n";
        s += "senders = " + list(3) + "\n";
        if (!one_in(12)) s += "permissions = " + perms() + "\n";
        s += "objects = " + list(3) + "\n";
        if (one_in(12)) s += "object = []\n";
        return s;
    }
    // A [table] block, or an allow where a clean source has the header.
    std::string table(const std::string &header, const std::string &body) {
        if (clean_ && !used_.insert(header).second) return allow("class." + cls());
        return "[" + header + "]\n" + body;
    }
    std::string block() {
        const std::string c = cls();
        switch (pick(0, clean_ ? 11 : 15)) {
            case 0:
            case 1:
            case 2: return allow("class." + c);
            case 3:
                return table("class." + c, "id = " + std::to_string(pick(1, 6)) +
                                              "\npermissions = [\"p\", \"q\"]\n" +
                                              (one_in(5) ? "no_rule = [\"q\"]\n" : ""));
            case 4:
                return "[[class." + c + ".never]]\nsenders = " + list(2) + "\npermissions = [\"p\"]\n" +
                       "objects = " + list(2) + "\nreason = " + long_string() + "\n";
            case 5: return table("groups", "g" + std::to_string(pick(0, 2)) + " = " + list(3) + "\n");
            case 6: return table("derive." + type(), "run = \"" + type() + "\"\n");
            case 7:
                return "[[never_reach]]\nfrom = [\"t1\"]\nto = [\"t2\"]\nreason = " + long_string() +
                       "\n";
            case 8:
                return table("template.tp" + std::to_string(pick(0, 1)),
                             "params = [\"name\"]\ntypes = [\"{name}_t\"]\n" +
                                 std::string(one_in(3) ? "groups.g9 = [\"{name}_t\"]\n" : ""));
            case 9:
                return "[[template.tp" + std::to_string(pick(0, 1)) + ".class." + c +
                       ".allow]]\nsenders = [\"{name}_t\"]\npermissions = [\"p\"]\nobjects = [\"t0\"]\n";
            case 10: return "[[use.tp" + std::to_string(pick(0, 1)) + "]]\nname = \"u" + std::to_string(pick(0, 9)) + "\"\n";
            case 11:
                if (clean_ && !used_.insert("class." + c).second) return allow("class." + c);
                return "[ \"class\" . '" + c + "' ]\nid = 5\n";
            case 12: return "[class." + c + ".allow]\nsenders = []\n";
            case 13: return "[class]\n" + c + " = {id = 7}\n";
            case 14: return "[class." + c + "]\nallow = [{senders = [\"t0\"]}]\n";
            default: return one_in(2) ? "[class." + c + "]\nid = \"x\"\nbad = 1\n" : "[oops]\nx = [t1]\n";
        }
    }

    std::mt19937 rng_;
    bool clean_;
    std::set<std::string> used_;  // the [table] headers written
};

TEST(PiecesRandom, EveryReadAndCompileIsOneParses) {
    size_t merged = 0, refused = 0, not_toml = 0, twice = 0;
    constexpr uint32_t kSources = 400;
    for (uint32_t seed = 0; seed < kSources; ++seed) {
        const std::string text = RandomSource(seed).make();
        std::mt19937 rng(seed);
        const unsigned counts[] = {2, 3, 5, every_header(text)};
        const ReadWay way = expect_same(text, counts[rng() % 4]);
        merged += way == ReadWay::pieces;
        refused += way == ReadWay::merge_refused;
        not_toml += way == ReadWay::piece_error;
        twice += way == ReadWay::table_twice;
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "seed " << seed;
            break;
        }
    }
    // The sources reach every way of reading, the merge most often.
    EXPECT_GT(merged, kSources / 4);
    EXPECT_GT(refused, 0u);
    EXPECT_GT(not_toml, 0u);
    EXPECT_GT(twice, 0u);
}

}  // namespace
