// The reader's own scanner of plain TOML (source_scan.h) against toml++:
// wherever the scanner gives a tree, toml++ parses the text to the same
// tree (kinds, places of values and keys, keys, strings, integers, the
// order of entries and items); wherever toml++ refuses a text, the scanner
// gives nothing. And a file read with the scanner gives the declarations
// and diagnostics that toml++'s tree gives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "policy/source.h"
#include "policy/source_read.h"
#include "policy/source_scan.h"
#include "policy/testing/source_trees.h"
#include "support/source_declarations.h"

namespace {

namespace policy = tavril::policy;
namespace test = tavril::test;
using policy::ReadWay;

// A TOML text and the name its test shows. The expected outcome is not a field: the list a case
// stands in decides it, kTaken for the same tree, kRefused for no tree, kBeyond for either,
// kMistakes for equal diagnostics. Moving a case to another list changes what it asserts.
struct ScanCase {
    const char *label;
    std::string text;
};

// Names the parameterized tests after their cases. Googletest wants such names unique within a
// suite and made of letters, digits and underscores, so a new label must not hold spaces or dashes
// or repeat one of its list.
std::string label(const testing::TestParamInfo<ScanCase> &i) { return i.param.label; }
// Googletest finds this overload by argument lookup and prints the label as the parameter's value,
// in place of the struct's raw contents.
void PrintTo(const ScanCase &c, std::ostream *out) { *out << c.label; }

// A table of n keys written in an order far from their sorted one, so that
// the scanner finds them by its index (from 16 entries on).
std::string many_keys(int n, const std::string &again = "") {
    // The header comes first and no other follows, so lines passed in again land in [big] too.
    // With n = 40 the key k39 is written at k = 17 (119 % 40), and an again of "k39 = 0" makes it
    // a duplicate.
    std::string s = "[big]\n";
    // The step of 7 visits each key once as long as n is no multiple of 7: for 40 the order is k0,
    // k7, k14, k21, k28, k35, k2 and so on. With n = 14 it would repeat k0 and k7, and the text
    // would no longer be valid.
    for (int k = 0; k < n; ++k)
        s += "k" + std::to_string((k * 7) % n) + " = " + std::to_string(k) + "\n";
    return s + again;
}

// As many [t.kN] headers, out of order, for the scanner's index.
std::string many_tables(int n, const std::string &again = "") {
    // The table t is never given a header here, so it exists implicitly. That leaves again free to
    // define it with [t], to open a table below t.k7, or to repeat [t.k7] as a mistake.
    std::string s;
    // The step of 5 needs an n that is no multiple of 5. For 24 the headers run k0, k5, k10, k15,
    // k20, k1 and so on, each once.
    for (int k = 0; k < n; ++k)
        s += "[t.k" + std::to_string((k * 5) % n) + "]\nx = " + std::to_string(k) + "\n";
    // Text in again comes after the last header, so it should open with a header of its own; a
    // bare key would fall into the last [t.kN] table.
    return s + again;
}

// Used whole in kTaken and with a class appended in kBeyond, so it has to stay plain TOML: an
// escape, a float or a dotted key here could make the scanner decline it and fail PolicyShaped. It
// must also end in a line feed and define no [class.x], which the kBeyond case adds. It stands
// above both lists because globals of one source file are initialized in the order they are
// written.
const std::string kPolicy = R"(# A policy as people write it.
policy_id = 42
types = [
    "init",
    "shell",   # the login shell
    "user",
    'admin',
    "queue_public",
    "queue_private",
]

[groups]
queues = ["queue_public", "queue_private"]
staff = [ "admin" ]

[derive.init]
run = "init"
child = "shell"

[ derive . shell ]
run = "shell"
child = "user"

[class.spool]
id = 3
permissions = ["submit", "cancel", "purge", "inspect"]
no_rule = ["inspect"]

[[class.spool.allow]]
senders = ["user"]
permissions = ["submit", "cancel"]
objects = ["queue_public"]

[[class.spool.allow]]
senders = ["staff"]
permissions = ["submit", "cancel", "purge"]
objects = ["queues", {from = "queue_public", to = "queue_private"}]

[[class.spool.never]]
senders = ["user"]
permissions = ["purge"]
objects = ["queues"]
reason = "users never purge a queue"

[[never_reach]]
from = ["user"]
to = ["admin", "init"]
reason = 'a user stays a user'

[class.file]
id = 4
permissions = ["read"]
allow = [{senders = ["init"], permissions = ["read"], objects = ["queues"]}]

[template.daemon]
params = ["name"]
types = ["{name}_t"]

[[template.daemon.class.spool.allow]]
senders = ["{name}_t"]
permissions = ["submit"]
objects = ["queue_public"]

[[use.daemon]]
name = "cron"

[[use.daemon]]
name = "ntp"
)";

// ---- Texts the scanner takes, each to toml++'s tree

const ScanCase kTaken[] = {
    {"Empty", ""},
    {"CommentsOnly", "# one\n\n   # two\t\n#\n"},
    {"BlankLinesOnly", "\n\n \t\n"},
    {"NoFinalLineFeed", "a = 1"},
    {"NoFinalLineFeedAfterAComment", "a = 1 # end"},
    {"NoFinalLineFeedAfterAHeader", "[a]"},
    {"NoFinalLineFeedAfterAString", "a = 'x'"},
    {"NoFinalLineFeedAfterAnArray", "a = [1, [2]]"},
    {"TabsAndSpaces", "\t a\t=\t1\t\n  [\tt\t]\t\n\tb =\"x\"\n"},
    {"KeysOutOfOrder", "c = 1\na = 2\nb = 3\n[z]\n[y]\n[x]\n"},
    {"HeadersWithSpaces", "[ a . b ]\nx = 1\n[a .c]\ny = 2\n[[ d . e ]]\n[[d.e ]]\n[[ d.f]]\n"},
    {"QuotedKeys", "\"a b\" = 1\n'c.d' = 2\n[\"e f\".'g h']\n\"\" = 3\n\"#\" = '='\n['' . \"\"]\n"},
    {"QuotedKeyEqualToABareOne", "[\"a\"]\nx = 1\n[a.b]\n"},
    {"KeysLikeNumbers", "1 = 1\n-a = 2\n_ = 3\n0-0 = 4\n[2.3]\n[-]\n"},
    {"KeysLikeOtherValues", "true = 1\ninf = 2\n-inf = 3\n1979-05-27 = 4\n0x1F = 5\n[nan]\n"},
    {"ImplicitTablesDefinedLater",
     "[a.b.c]\nx = 1\n[a]\ny = 2\n[a.b]\nz = 3\n[p.q.r]\n[p.q]\n[p]\n"},
    {"ImplicitTableNeverDefined", "[a.b.c]\n[a.b.d]\n[a.e]\n"},
    {"ImplicitTableOfAnArrayDefinedLater", "[[a.b]]\nx = 1\n[a]\ny = 2\n"},
    {"ArrayOfTablesAcrossTheFile",
     "[[a]]\nx = 1\n[b]\ny = 2\n[[a]]\nx = 2\n[c]\n[[a]]\n[[b.list]]\n[[a]]\nx = 4\n"},
    {"TableUnderTheLastElement",
     "[[a]]\nx = 1\n[a.b]\ny = 1\n[[a]]\n[a.b]\ny = 2\n[a.b.c]\n[[a]]\n[a.b.c]\n"},
    {"ArraysOfTablesInElements", "[[a]]\n[[a.b]]\nx = 1\n[[a.b]]\n[[a]]\n[[a.b]]\n[a.b.c]\n"},
    {"InlineTables",
     "a = {}\nb = { x = 1, y = \"s\", z = [1, 2], w = { v = 'q' } }\nc = [{x = 1}, {x = 2}]\n"
     "d = {\"q k\" = 1, 'l' = 2}\ne={f={g={}}}\n"},
    {"ArraysOverSeveralLines",
     "a = [\n  1, # one\n  2,\n\n  # nothing here\n  3,\n]\nb = [ # open\n]\n"
     "c = [\n\"x\"\n,\n'y'\n]\nd = [\n  [\n    1,\n  ],\n  [],\n]\n"},
    {"ArrayWithTrailingComma", "a = [1,]\nb = [ 'x' , ]\n"},
    {"EmptyArrays", "a = []\nb = [ ]\nc = [\n]\n"},
    {"NestedArrays", "a = [[1, 2], [\"x\", [3]], [], [[[]]]]\n"},
    {"ArraysOfEveryKind", "a = [1, \"x\", [2], {b = 3}, 'y']\n"},
    {"Integers",
     "a = 0\nb = -0\nc = +0\nd = 7\ne = -7\nf = +7\ng = 9223372036854775807\n"
     "h = -9223372036854775808\ni = 1234567890\n"},
    {"Strings",
     "a = \"x\"\nb = 'y'\nc = \"\"\nd = ''\ne = 'a\\b \"c\"'\nf = \"tab\there # [x] = 'q'\"\n"
     "g = \"'\"\nh = '#'\ni = \"a,b]c}\"\n"},
    {"ValuesRightBeforeClosers", "a = [1,'x',[]]\nb = {c = 1}\nd = {e = 'f'}\ng = [{}]\n"},
    {"CommentsAfterHeaders", "[a] # c\n[[b]] # d [e]\n[[b]]#\n"},
    {"ManyKeysInOneTable", many_keys(40)},
    {"ManyTablesUnderOneKey", many_tables(24, "[t.k7.sub]\n[t.k0.sub]\n")},
    {"PolicyShaped", kPolicy},
};

// An empty fixture, needed because googletest ties a list of cases to a suite by its class. Each
// list has its own class, so that its cases run under that list's assertions alone.
class ScanTakes : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTakes, SameTreeAsToml) {
    // One call yields both readers' results: whether toml++ parsed the text, whether the scanner
    // gave a tree, and in problem what is wrong between the two, empty when nothing is.
    const policy::ScanVerdict v = policy::check_scan(GetParam().text);
    // Checked first, so that a case which is not valid TOML shows up as a bad case, with toml++'s
    // error, and is not taken for a failure of the scanner.
    EXPECT_TRUE(v.toml_parsed) << v.toml_error;
    // An empty problem is also what a scanner that gave no tree would leave, as the refused cases
    // show. This line is what keeps these texts within the scanner's reach.
    EXPECT_TRUE(v.scanned);
    EXPECT_EQ(v.problem, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTakes, testing::ValuesIn(kTaken), label);

// ---- Texts toml++ refuses: the scanner gives nothing

const ScanCase kRefused[] = {
    {"DuplicateKey", "a = 1\na = 2\n"},
    {"DuplicateKeyQuotedAndBare", "a = 1\n\"a\" = 2\n"},
    {"DuplicateKeyInALargeTable", many_keys(40, "k39 = 0\n")},
    {"TableDefinedTwiceInALargeTable", many_tables(24, "[t.k7]\n")},
    {"ValueOverATableInALargeTable", many_tables(24, "[t]\nk5 = 1\n")},
    {"DuplicateKeyInAnInlineTable", "t = {a = 1, a = 2}\n"},
    {"DuplicateKeyInAnElement", "[[t]]\na = 1\na = 2\n"},
    {"TableDefinedTwice", "[a]\n[a]\n"},
    {"TableDefinedTwiceSpelledApart", "[a.b]\n[ 'a' . \"b\" ]\n"},
    {"ImplicitTableDefinedTwice", "[a.b]\n[a]\n[a]\n"},
    {"TableDefinedTwiceInOneElement", "[[a]]\n[a.b]\n[a.b]\n"},
    {"TableOverAValue", "a = 1\n[a]\n"},
    {"TableUnderAValue", "a = 1\n[a.b]\n"},
    {"ValueOverATable", "[a.b]\n[a]\nb = 1\n"},
    {"ValueOverAnArrayOfTables", "[[a.b]]\n[a]\nb = 1\n"},
    {"ArrayHeaderAfterAStaticArray", "x = [1]\n[[x]]\n"},
    {"ArrayHeaderAfterAnEmptyStaticArray", "x = []\n[[x]]\n"},
    {"ArrayHeaderAfterAStaticArrayOfTables", "x = [{}]\n[[x]]\n"},
    {"TableHeaderAfterArrayHeader", "[[x]]\n[x]\n"},
    {"ArrayHeaderAfterTableHeader", "[x]\n[[x]]\n"},
    {"ArrayHeaderOverAnImplicitTable", "[x.y]\n[[x]]\n"},
    {"ArrayHeaderOverAValue", "x = 1\n[[x]]\n"},
    {"HeaderIntoAnInlineTable", "a = {b = 1}\n[a.c]\n"},
    {"HeaderOverAnInlineTable", "a = {}\n[a]\n"},
    {"HeaderIntoAStaticArrayOfTables", "a = [{b = 1}]\n[a.c]\n"},
    {"ArrayHeaderIntoAnInlineTable", "a = {}\n[[a.b]]\n"},
    {"KeyAfterAValue", "a = 1 b = 2\n"},
    {"TwoValues", "a = 1 2\n"},
    {"KeyAfterAHeader", "[a] b = 1\n"},
    {"ValueRightAfterAString", "a = \"x\"\"y\"\n"},
    {"ValueRightAfterAnArray", "a = [1]x\n"},
    {"ValueRightAfterAnInlineTable", "a = {}x\n"},
    {"IntegerRightAfterAString", "a = 'x'1\n"},
    {"ArrayWithoutCommas", "a = [1 2]\n"},
    {"CommaWithoutAValue", "a = [1,,2]\n"},
    {"CommaAlone", "a = [,]\n"},
    {"UnterminatedBasicString", "a = \"x\n"},
    {"UnterminatedLiteralString", "a = 'x"},
    {"LineFeedInAString", "a = \"x\ny\"\n"},
    {"UnterminatedArray", "a = [1, 2\n"},
    {"UnterminatedArrayAtTheEnd", "a = [1,"},
    {"UnterminatedInlineTable", "a = {b = 1"},
    {"UnterminatedHeader", "[a\n"},
    {"UnterminatedArrayHeader", "[[a]\n"},
    {"HeaderClosedTwice", "[a]]\n"},
    {"UnterminatedQuotedKey", "\"a = 1\n"},
    {"EmptyHeader", "[]\n"},
    {"HeaderEndingInADot", "[a.]\n"},
    {"HeaderStartingWithADot", "[.a]\n"},
    {"HeaderWithAnEmptySegment", "[a..b]\n"},
    {"ArrayHeaderWithSpaceBetweenBrackets", "[ [a] ]\n"},
    {"ArrayHeaderClosedApart", "[[a] ]\n"},
    {"ValueInAHeader", "[a = 1]\n"},
    {"LeadingZero", "a = 01\n"},
    {"LeadingZeroWithASign", "a = -01\n"},
    {"ZeroTwice", "a = +00\n"},
    {"IntegerBeyond64Bits", "a = 9223372036854775808\n"},
    {"NegativeIntegerBeyond64Bits", "a = -9223372036854775809\n"},
    {"IntegerOfTwentyDigits", "a = 99999999999999999999\n"},
    {"SignAlone", "a = +\n"},
    {"MinusAlone", "a = -\n"},
    {"SignTwice", "a = --1\n"},
    {"NoValue", "a =\n"},
    {"NoValueAtTheEnd", "a ="},
    {"NoValueBeforeAComment", "a = # c\n"},
    {"KeyAlone", "a\n"},
    {"ValueWithoutAKey", "= 1\n"},
    {"KeyWithoutEquals", "a 1\n"},
    {"BareValue", "a = b\n"},
    {"ByteNoBareKeyHolds", "a$ = 1\n"},
    {"ControlCharacterInABasicString", "a = \"\x01\"\n"},
    {"ControlCharacterInALiteralString", "a = 'x\x1F'\n"},
    {"DeleteInAString", "a = \"\x7F\"\n"},
    {"ControlCharacterInAComment", "# \x01\n"},
    {"DeleteInAComment", "a = 1 # \x7F\n"},
    {"NulAfterAValue", std::string("a = 1\0\n", 7)},
    {"NulInAString", std::string("a = \"\0\"\n", 8)},
    {"LoneCarriageReturn", "a = 1\rb = 2\n"},
    {"FormFeed", "\fa = 1\n"},
    {"InlineTableOverTwoLines", "a = {b = 1,\nc = 2}\n"},
    {"EmptyInlineTableOverTwoLines", "a = {\n}\n"},
    {"TrailingCommaInAnInlineTable", "a = {b = 1,}\n"},
    {"CommentInAnInlineTable", "a = {b = 1 # c\n}\n"},
    {"BadEscape", "a = \"\\q\"\n"},
    {"UnterminatedMultiLineString", "a = \"\"\"x\n"},
    {"InvalidUtf8InAString", "a = \"\xFF\"\n"},
    {"InvalidUtf8InAComment", "# \xC3\n"},
    {"HeaderInsideAnArray", "a = [\n[b]\n"},
};

class ScanRefuses : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanRefuses, NothingWhereTomlRefuses) {
    const policy::ScanVerdict v = policy::check_scan(GetParam().text);
    // The test means something only for text that toml++ refuses. ASSERT ends the test here, since
    // the two checks below would say nothing about a valid text.
    ASSERT_FALSE(v.toml_parsed) << "toml++ takes the case: it shows nothing";
    // A tree for refused text would let a file with a syntax error be read as if it were correct.
    EXPECT_FALSE(v.scanned);
    EXPECT_EQ(v.problem, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanRefuses, testing::ValuesIn(kRefused), label);

// ---- TOML beyond what the scanner reads: nothing, or toml++'s tree

const ScanCase kBeyond[] = {
    {"EscapesInStrings", "a = \"x\\ty\\u00E9\\\"\\\\\"\nb = \"\\U0001F600\"\n"},
    {"EscapeInAKey", "\"k\\n\" = 1\n[\"h\\u0041\"]\n"},
    {"MultiLineBasicString", "a = \"\"\"\nx\n  y\\\n  z\"\"\"\n"},
    {"MultiLineLiteralString", "a = '''\n[not.a.header]\n'''\n"},
    {"Floats", "a = 1.5\nb = 1e3\nc = -0.0\nd = inf\ne = nan\nf = [1.0, 2.5]\n"},
    {"Booleans", "a = true\nb = [false]\nc = {d = true}\n"},
    {"Dates",
     "a = 1979-05-27T07:32:00Z\nb = 1979-05-27\nc = 07:32:00\nd = 1979-05-27T00:32:00.999\n"},
    {"IntegersInOtherBases", "a = 0x1F\nb = 0o17\nc = 0b101\nd = 1_000\n"},
    {"DottedKeys", "a.b = 1\n[x]\ny.z = 2\n\"q\".'r' = 3\n"},
    {"DottedKeysInAnInlineTable", "t = {a.b = 1, a.c = 2}\n"},
    {"DottedKeyBesideAHeader", "[a]\nb.c = 1\n[a.d]\n"},
    {"NonAsciiString", "a = \"\xC3\xA9t\xC3\xA9\"\n"},
    {"NonAsciiKey", "\"\xC3\xA9\" = 1\n"},
    {"NonAsciiComment", "a = 1 # \xC3\xA9\nb = 2\n"},
    {"CrLf", "a = 1\r\n[b]\r\nc = 'x'\r\n"},
    {"CrLfInAnArray", "a = [\r\n  1,\r\n]\r\n"},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "a = 1\n"},
    // An inline table holds no line feed of its own, but its values may.
    {"ArrayOverTwoLinesInAnInlineTable", "a = {b = [1,\n2], c = 3}\n"},
    {"CommentInAnArrayInAnInlineTable", "a = {b = [1, # c\n2]}\n"},
    {"PolicyWithAnEscape", kPolicy + "[class.x]\nid = 9\npermissions = [\"\\u0070\"]\n"},
};

class ScanBeyond : public testing::TestWithParam<ScanCase> {};

// Whether the scanner gave a tree is left open on purpose: it may decline these constructs or
// learn to read them, and the test holds both ways. What it may not do is give a tree that differs
// from toml++'s.
TEST_P(ScanBeyond, NothingOrTomlsTree) {
    const policy::ScanVerdict v = policy::check_scan(GetParam().text);
    ASSERT_TRUE(v.toml_parsed) << "toml++ refuses the case, which then shows nothing: "
                               << v.toml_error;
    EXPECT_EQ(v.problem, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanBeyond, testing::ValuesIn(kBeyond), label);

// ---- Random policy-shaped documents

// A policy source in the shapes the language has, written with random
// blanks, comments, quoting, key orders and line breaks; its tables come in
// random order, some made on the way to a header before their own. Some
// documents hold a construct beyond the scanner (an escape, a dotted key, a
// float) or a mistake that toml++ refuses (a key or a table twice, a header
// over a value, a broken value).
class RandomDocument {
public:
    // The seed is the sole source of randomness, so a failing seed rebuilds its document with the
    // same build. Another standard library may turn the same seed into other text, because the
    // results of uniform_int_distribution and shuffle are not fixed by the C++ standard. Adding or
    // moving a draw changes the documents too.
    explicit RandomDocument(uint32_t seed) : rng_(seed) {}

    // Builds whole blocks, each a header with its lines, then shuffles, spoils and joins them. As
    // a header travels with its keys, reordering blocks moves no key into another table.
    std::string make() {
        // The root's keys have no header, so this block has to stay at index 0; the shuffle below
        // starts after it.
        std::vector<std::string> blocks = {root()};
        // Now and then more classes than the scanner finds without its index.
        const int classes = one_in(6) ? pick(16, 24) : pick(1, 3);
        // Class names are numbered from c0, so no [class.cN] header is written twice. There is at
        // least one class, so c0 exists in every document, which the mistakes about class.c0 count
        // on.
        for (int c = 0; c < classes; ++c) {
            const std::string name = "c" + std::to_string(c);
            blocks.push_back(header({"class", name}) +
                             table({"id = " + integer(), "permissions = " + strings(3)}));
            // From none to three [[class.cN.allow]] elements. After the shuffle they may stand far
            // apart, or before [class.cN] itself, which then defines a table already made on the
            // way.
            for (int k = pick(0, 3); k > 0; --k) blocks.push_back(allow({"class", name, "allow"}));
            if (one_in(3))
                blocks.push_back(array_header({"class", name, "never"}) +
                                 table({"senders = " + strings(2), "reason = " + text()}));
        }
        if (one_in(2))
            blocks.push_back(header({"groups"}) + table({"g = " + strings(3), "h = []"}));
        // Counting down gives t3, t2, t1 at most, each once, so these headers do not repeat.
        for (int d = pick(0, 3); d > 0; --d)
            blocks.push_back(header({"derive", "t" + std::to_string(d)}) +
                             table({"run = " + text(), "child = " + text()}));
        if (one_in(2)) {
            blocks.push_back(header({"template", "tp"}) + table({"params = [\"name\"]"}));
            // This path starts at template.tp, so the class and c0 in it are other tables than
            // those of [class.c0], and the two do not collide.
            blocks.push_back(allow({"template", "tp", "class", "c0", "allow"}));
            for (int u = pick(1, 3); u > 0; --u)
                blocks.push_back(array_header({"use", "tp"}) + table({"name = " + text()}));
        }
        if (one_in(4)) blocks.push_back(header({"class"}));  // defined after its tables, or before
        if (one_in(3))
            blocks.push_back(array_header({"never_reach"}) +
                             table({"from = " + strings(2), "to = " + strings(2)}));
        // Starting at begin() + 1 keeps the root block first. Anywhere else its policy_id and
        // types would become keys of the table whose header came before.
        std::shuffle(blocks.begin() + 1, blocks.end(), rng_);
        // Comes after the shuffle, so the added text stays at the end of the block it was put
        // into. This draw and the next are independent: about one document in 64 gets both a
        // mistake and a construct beyond the scanner.
        if (one_in(8)) mistake(blocks);
        if (one_in(8)) beyond(blocks);
        std::string s;
        for (const std::string &b : blocks) s += b + blank_lines();
        // Every block and every blank line ends in a line feed, so the character dropped is that
        // line feed and no part of a value.
        if (!s.empty() && one_in(6)) s.pop_back();  // no final line feed
        return s;
    }

private:
    // Both ends are included, so an array of five entries is indexed with pick(0, 4). A change in
    // the number of entries needs the same change in the call.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // True once in n draws on average; n must be at least 1, and one_in(1) is true every time.
    bool one_in(int n) { return pick(1, n) == 1; }
    // Spaces and tabs but never a line feed, so it may stand inside headers and inline tables,
    // where a line break would be refused.
    std::string blank() {
        static const char *const kBlanks[] = {"", " ", "  ", "\t", " \t "};
        return kBlanks[pick(0, 4)];
    }
    // Empty three times in four. The texts hold brackets, an equals sign, quotes and a brace,
    // which a reader must not take for structure once it has seen the #.
    std::string comment() {
        static const char *const kComments[] = {"# x", "#", "# [not] = a header", "#\t'\"{"};
        return one_in(4) ? blank() + kComments[pick(0, 3)] : "";
    }
    // May leave blanks before the line feed with no comment after them. It ends a line in every
    // case, so it cannot be used inside an inline table.
    std::string end_of_line() { return blank() + comment() + "\n"; }
    std::string blank_lines() {
        std::string s;
        for (int k = pick(0, 2); k > 0; --k) s += one_in(2) ? "\n" : blank() + comment() + "\n";
        return s;
    }
    // Writes the key quoted in two draws of six, bare otherwise. All spellings name the same key,
    // so the headers of one table may look different and must still meet. The names passed in hold
    // no quote or backslash, so they need no escape.
    std::string key(const std::string &k) {
        switch (pick(0, 5)) {
            case 0:
                return "\"" + k + "\"";
            case 1:
                return "'" + k + "'";
            default:
                return k;
        }
    }
    // Joins the keys with dots and random blanks: {"class", "c0"} may become " class . 'c0'". The
    // blanks at both ends fall inside the brackets that the callers add.
    std::string path(const std::vector<std::string> &keys) {
        std::string s;
        for (size_t k = 0; k < keys.size(); ++k)
            s += (k ? blank() + "." + blank() : "") + key(keys[k]);
        return blank() + s + blank();
    }
    std::string header(const std::vector<std::string> &keys) {
        return blank() + "[" + path(keys) + "]" + end_of_line();
    }
    // The brackets are written as pairs, with blanks only inside them: TOML refuses "[ [a] ]" and
    // "[[a] ]", as two cases of kRefused show.
    std::string array_header(const std::vector<std::string> &keys) {
        return blank() + "[[" + path(keys) + "]]" + end_of_line();
    }
    // All of these fit in 64 signed bits, the last being the lowest such value. One beyond would
    // turn a valid document into a refused one.
    std::string integer() {
        static const char *const kIntegers[] = {
            "0", "1", "-3", "+7", "65535", "4294967296", "-9223372036854775808"};
        return kIntegers[pick(0, 6)];
    }
    // A name in single or double quotes; one draw in four adds #, brackets, a comma and braces
    // inside the string, where they are plain characters. The names need not be declared in types,
    // as the random test compares trees and does not compile.
    std::string text() {
        const std::string name = "t" + std::to_string(pick(0, 9));
        switch (pick(0, 3)) {
            case 0:
                return "'" + name + "'";
            case 1:
                return "\"" + name + " # [x], {y}\"";
            default:
                return "\"" + name + "\"";
        }
    }
    // Spaced with blank() and never end_of_line(), because an inline table may not run over a line
    // feed between its entries.
    std::string range() {
        return "{" + blank() + "from" + blank() + "=" + blank() + text() + "," + blank() +
               "to = " + text() + blank() + "}";
    }
    // An array of names (and ranges), on one line or several.
    std::string strings(int most) {
        // With n = 0 the result is an empty array, perhaps with blanks between its brackets, so
        // every key that takes a list is also tried with none.
        const int n = pick(0, most);
        const bool lines = one_in(3);
        std::string s = "[";
        for (int k = 0; k < n; ++k) {
            // On several lines each item starts with its own line feed, and the line before
            // already ended with one, so items after the first follow an empty line. On one line
            // the comma goes before each item but the first.
            s += lines ? "\n" + blank() : (k ? "," + blank() : blank());
            s += one_in(6) ? range() : text();
            // A comma is needed after each item but the last, where TOML allows it and half the
            // lists have it. It must precede end_of_line(), since after a comment's # it would be
            // part of the comment.
            if (lines) s += (k + 1 < n || one_in(2) ? "," : "") + end_of_line();
        }
        // The trailing comma of the one-line form. The test of n matters: "[,]" is not valid TOML.
        if (!lines && n && one_in(5)) s += ",";
        return s + (lines ? blank() : "") + "]";
    }
    // A table's key = value lines, in random order.
    std::string table(std::vector<std::string> lines) {
        // Keys of one table may come in any order, so shuffling them leaves the text as valid as
        // before. The vector is taken by value and the caller's stays as it was.
        std::shuffle(lines.begin(), lines.end(), rng_);
        std::string s;
        for (const std::string &line : lines) {
            // Splits at the first " = ", which has to be in each line passed in. Later ones belong
            // to the value, such as the "to = " of a range: "objects = [...]" splits at 7, giving
            // the key from 0 to 7 and the value from 10 on. The key is then written again with
            // random quotes and blanks.
            const size_t eq = line.find(" = ");
            s += blank() + key(line.substr(0, eq)) + blank() + "=" + blank() + line.substr(eq + 3) +
                 end_of_line();
        }
        return s;
    }
    // Leaves out permissions in one block of five. That is a mistake of the policy language but
    // still TOML, so both readers should give a tree.
    std::string allow(const std::vector<std::string> &keys) {
        std::vector<std::string> lines = {"senders = " + strings(3), "objects = " + strings(3)};
        if (!one_in(5)) lines.push_back("permissions = " + strings(2));
        return array_header(keys) + table(lines);
    }
    // A mistake toml++ refuses, put into one of the blocks.
    void mistake(std::vector<std::string> &blocks) {
        static const char *const kMistakes[] = {
            "[class.c0]\n",            // a table defined twice
            "policy_id = 2\n",         // a key twice (where it lands in the root)
            "[[class.c0]]\n",          // an array header over a table
            "[class.c0.id]\n",         // a header over a value
            "x = [1, 2\n",             // a broken array
            "x = 'open\n",             // a broken string
            "x = 01\n",                // a leading zero
            "x = {a = 1,\n b = 2}\n",  // an inline table over two lines
            "[groups]\n[groups]\n",    // a table twice in one block
        };
        // Picks among all blocks, the root included. The text joins the last table of that block,
        // so where it lands decides what it does: "policy_id = 2" repeats a key in the root and is
        // a new key elsewhere.
        std::string &b = blocks[static_cast<size_t>(pick(0, static_cast<int>(blocks.size()) - 1))];
        b += kMistakes[pick(0, 8)];
    }
    // Valid TOML beyond the scanner, put into one of the blocks.
    void beyond(std::vector<std::string> &blocks) {
        static const char *const kExtras[] = {
            "esc = \"a\\tb\"\n", "dotted.key = 1\n", "f = 1.5\n",          "b = true\n",
            "m = '''\nx\n'''\n", "crlf = 1\r\n",     "u = \"\xC3\xA9\"\n", "h = 0x10\n",
        };
        std::string &b = blocks[static_cast<size_t>(pick(0, static_cast<int>(blocks.size()) - 1))];
        b += kExtras[pick(0, 7)];
    }
    // Gives lines without a header, so it is right only at the start of the document. The optional
    // comment goes above the shuffled keys.
    std::string root() {
        std::string s = one_in(3) ? "# a policy\n" : "";
        std::vector<std::string> lines = {"policy_id = " + integer(), "types = " + strings(8)};
        if (one_in(4)) lines.push_back("first_type_id = " + integer());
        return s + table(lines);
    }

    std::mt19937 rng_;
};

TEST(ScanRandom, SameTreeAsTomlOrNothing) {
    constexpr uint32_t kDocuments = 600;
    uint32_t scanned = 0, refused = 0, declined = 0;
    for (uint32_t seed = 0; seed < kDocuments; ++seed) {
        const std::string text = RandomDocument(seed).make();
        const policy::ScanVerdict v = policy::check_scan(text);
        // Stops at the first bad document and prints its seed and text, which is enough to turn it
        // into a fixed case.
        ASSERT_EQ(v.problem, "") << "seed " << seed << ":\n" << text;
        // The flags add as 0 or 1. A document that toml++ parsed and the scanner passed over
        // counts as declined; a refused one does not, as declining it is the required answer
        // there.
        scanned += v.scanned;
        refused += !v.toml_parsed;
        declined += v.toml_parsed && !v.scanned;
    }
    // The documents reach every outcome, the scanner's tree most often.
    EXPECT_GT(scanned, kDocuments / 2);
    // These lower bounds guard the generator: if it stopped making mistakes or unsupported
    // constructs, the loop above would still pass while testing less.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(declined, 0u);
}

// ---- Reading a file with the scanner and without

struct Read {
    // Kept as text, so that two reads compare with one EXPECT_EQ and a failure shows where they
    // differ.
    std::string declarations;
    std::string diagnostics;
    // Which way the reader took, written by read_source through a pointer. Tests check it to be
    // sure that the scanner was really used.
    ReadWay way = ReadWay::whole;
};

// Reads the text as the one file of a fresh SourceSet, hence index 0. With scan off it gives the
// toml++ result that the scanner's is compared to.
Read read(const std::string &text, bool scan) {
    policy::SourceSet sources;
    sources.add("p.toml", text);
    std::vector<policy::Diagnostic> diagnostics;
    Read out;
    // Only scan is set; the other read options keep their defaults, so both reads of a text differ
    // in that one option.
    const policy::Declarations d =
        policy::read_source(sources, 0, diagnostics, {.scan = scan}, &out.way);
    out.declarations = test::declarations_text(d);
    out.diagnostics = test::diagnostics_text(diagnostics, sources);
    return out;
}

std::string file_text(const std::string &path) {
    // Binary mode keeps the bytes as they are on disk, without line end translation on platforms
    // that do it.
    std::ifstream in(path, std::ios::binary);
    // ASSERT cannot be used in a function that returns a value, so a file that does not open is
    // reported here and comes back empty; the caller's check for empty text then ends the test.
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FileCase {
    const char *path;  // from the repository's root
    // False would mean that the file holds something the scanner declines, and the test would then
    // expect ReadWay::whole with scan on.
    bool scanned;      // plain TOML: the scanner takes it
};

const FileCase kFiles[] = {
    {"examples/spool.toml", true},
    {"examples/modules/base.toml", true},
    {"examples/modules/print.toml", true},
    {"examples/templates/services-written.toml", true},
    {"examples/templates/services.toml", true},   // dotted keys
    {"examples/tests/spool.toml", true},          // expectations: every key unknown to a policy
    {"tests/golden/decompile_spool.toml", true},
    {"tests/golden/decompile_modules.toml", true},
};

TEST(ScanRead, FilesReadAsTomlReadsThem) {
    for (const FileCase &f : kFiles) {
        SCOPED_TRACE(f.path);
        // The root comes from a macro, so the test finds its files whatever directory it is run
        // from.
        const std::string text = file_text(std::string(TAVRIL_SOURCE_DIR) + "/" + f.path);
        ASSERT_FALSE(text.empty());
        const Read on = read(text, true), off = read(text, false);
        // Without this check the comparison below could pass for the wrong reason: had the scanner
        // declined the file, both reads would come from toml++ and agree.
        EXPECT_EQ(on.way, f.scanned ? ReadWay::scanned : ReadWay::whole);
        EXPECT_EQ(off.way, ReadWay::whole);
        EXPECT_EQ(on.declarations, off.declarations);
        EXPECT_EQ(on.diagnostics, off.diagnostics);
    }
}

// Sources of plain TOML with mistakes of the language: read and compiled,
// the same declarations and diagnostics at the same places either way.
const ScanCase kMistakes[] = {
    {"UnknownKeys", "policy_id = 1\ntypo = 2\n[class.c]\nid = 1\nperms = []\n[oops]\n"},
    {"ValuesOfWrongKinds",
     "policy_id = 'one'\ntypes = [1, {a = 'b'}]\n[groups]\ng = 3\n[class.c]\nid = 'x'\n"
     "permissions = {p = 1}\n[[class.c.allow]]\nsenders = 1\nobjects = [[1]]\n"},
    {"AllowsMissingKeys",
     "types = ['a']\n[class.c]\nid = 1\npermissions = ['p']\n"
     "[[class.c.allow]]\n[[class.c.allow]]\nsenders = ['a']\n"},
    {"WrongShapesOfTables",
     "class = 1\nderive = []\n[template]\nt = 2\n[[use]]\n[[never_reach]]\nfrom = 'a'\n"},
    {"RangesOfEveryShape",
     "types = ['a', 'b']\n[class.c]\nid = 1\npermissions = ['p']\n[[class.c.allow]]\n"
     "senders = ['a']\npermissions = ['p']\nobjects = [{from = 'a'}, {from = 1, to = 'b'}, "
     "{from = 'a', to = 'b', x = 1}, 'a..b', '..']\n"},
    {"TemplatesAndUses",
     "[template.t]\nparams = ['n', 7]\nlist_params = 'x'\ntypes = ['{n}']\n[[use.t]]\nn = 1\n"
     "[[use.nope]]\n[[template.t.use.t]]\nn = 'a'\n"},
    {"IntegersAtTheEdges",
     "policy_id = -1\nfirst_type_id = 9223372036854775807\n"
     "types = []\n[class.c]\nid = -9223372036854775808\n"},
};

class ScanReadMistakes : public testing::TestWithParam<ScanCase> {};

// Runs the whole compile and not just the read, so that diagnostics raised by later steps are
// compared too, with the places they take from the declarations.
std::string compiled_diagnostics(const std::string &text, bool scan) {
    policy::CompileOptions options;
    options.read.scan = scan;
    const policy::CompileResult r = policy::compile_sources({{"p.toml", text}}, options);
    return test::diagnostics_text(r.diagnostics, r.sources);
}

TEST_P(ScanReadMistakes, SameDiagnostics) {
    const std::string &text = GetParam().text;
    const Read on = read(text, true), off = read(text, false);
    // Each case must be plain TOML that the scanner takes; its mistakes are in the policy
    // language. Otherwise toml++ would be compared with itself.
    EXPECT_EQ(on.way, ReadWay::scanned);
    EXPECT_EQ(on.declarations, off.declarations);
    EXPECT_EQ(on.diagnostics, off.diagnostics);
    const std::string compiled = compiled_diagnostics(text, true);
    // A case that compiles without a diagnostic would show nothing, as two empty texts are equal.
    EXPECT_NE(compiled, "");
    EXPECT_EQ(compiled, compiled_diagnostics(text, false));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanReadMistakes, testing::ValuesIn(kMistakes), label);

// Where toml++ refuses a file, the syntax error is toml++'s with the
// scanner on too.
TEST(ScanRead, SyntaxErrorsAreTomls) {
    // Uses the scanner's refused texts again, now through the reader, to check that it falls back:
    // the scanner gives no tree and toml++ then reports the error.
    for (const ScanCase &c : kRefused) {
        // The cases share one test here, so the label has to be added to the failure messages by
        // hand.
        SCOPED_TRACE(c.label);
        const Read on = read(c.text, true), off = read(c.text, false);
        // A file the scanner declines is reported as read whole, the same as with scan off, so the
        // failed attempt leaves no trace in the result.
        EXPECT_EQ(on.way, ReadWay::whole);
        EXPECT_EQ(on.diagnostics, off.diagnostics);
    }
}

}  // namespace
