// The source language: what compiles to what, and every mistake with its
// exact message and place.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/headlines.h"
#include "policy/source.h"
#include "policy/source_resolve.h"
#include "policy/writer.h"

namespace {

namespace policy = tavril::policy;

using tavril::test::headlines;

// Gives the text the path "p.toml", which is why the places expected from one-file cases start
// with that name. Cases about several files call compile_sources themselves.
policy::CompileResult compile(const std::string &text, policy::CompileOptions options = {}) {
    return policy::compile_sources({{"p.toml", text}}, options);
}

// The head of most cases: two types, a class with two permissions, and a
// rule that uses everything, so that nothing else is reported.
const std::string kHead = R"(policy_id = 5
types = ["user", "queue"]
[class.spool]
id = 3
permissions = ["submit", "cancel"]
[[class.spool.allow]]
senders = ["user"]
permissions = ["submit", "cancel"]
objects = ["queue"]
)";

// The label becomes the last part of the test's name, so it must be unique in its table and hold
// letters, digits and underscores only, as GoogleTest requires.
struct BadSource {
    const char *label;
    std::string text;
    std::vector<std::string> expected;  // every diagnostic, in order
};

const BadSource kBadSources[] = {
    {"TomlSyntax",
     "policy_id = 5\ntypes = [\"a\",\n",
     {"p.toml:2:14: error: Error while parsing array: encountered end-of-file"}},
    {"TomlBareWord",
     "policy_id = 5\ntypes = [\"a\", shell_t]\n",
     {"p.toml:2:15: error: Error while parsing value: could not determine value type; a name is "
      "a string: write \"shell_t\""}},
    {"UnknownKeyLikeNoOther",
     "rules = 3\n" + kHead,
     {"p.toml:1:1: error: unknown key 'rules' at the top level (the keys here: policy_id, types, "
      "first_type_id, groups, derive, derive_id, class, never_reach, template, use)"}},
    {"UnknownTopLevelKey",
     "polcy_id = 4\n" + kHead,
     {"p.toml:1:1: error: unknown key 'polcy_id' at the top level (did you mean 'policy_id'?)"}},
    {"UnknownClassKey",
     kHead + "[class.other]\nid = 4\npermisions = []\n",
     {"p.toml:12:1: error: unknown key 'permisions' in class 'other' (did you mean "
      "'permissions'?)"}},
    {"UnknownAllowKey",
     kHead + "[[class.spool.allow]]\nsender = [\"user\"]\n",
     {"p.toml:10:1: error: an allow of class 'spool' needs senders, permissions and objects "
      "(all three are missing)",
      "p.toml:11:1: error: unknown key 'sender' in an allow of class 'spool' (did you mean "
      "'senders'?)"}},
    {"UnknownType",
     kHead + "[[class.spool.allow]]\nsenders = [\"usr\"]\npermissions = [\"submit\"]\n"
             "objects = [\"queue\"]\n",
     {"p.toml:11:12: error: unknown type or group 'usr' (did you mean 'user'?)"}},
    {"UnknownGroupMember",
     kHead + "[groups]\ng = [\"user\", \"nobody\"]\n",
     {"p.toml:11:14: error: unknown type or group 'nobody'"}},
    {"TypeDefinedTwice",
     "policy_id = 5\ntypes = [\"a\", \"b\", \"a\"]\n",
     {"p.toml:2:20: error: type 'a' defined twice", "p.toml:2:10: note: first defined here"}},
    {"GroupDefinedTwiceAcrossTables",
     kHead + "[groups]\ng = [\"user\"]\n\"g\\u0000\" = []\n",
     {"p.toml:12:1: error: name 'g\\x00' holds a NUL byte"}},
    {"GroupNamedAsAType",
     kHead + "[groups]\nqueue = [\"user\"]\n",
     {"p.toml:11:1: error: group 'queue' has the name of a type",
      "p.toml:2:18: note: the type is defined here"}},
    {"UnknownClassTable",
     kHead + "[class.spool.allow2]\n",
     {"p.toml:10:14: error: unknown key 'allow2' in class 'spool' (did you mean 'allow'?)"}},
    {"PermissionDefinedTwice",
     "policy_id = 5\ntypes = [\"a\"]\n[class.k]\nid = 1\npermissions = [\"p\", \"p\"]\n"
     "no_rule = [\"p\"]\n[derive.a]\nrun = \"a\"\n",
     {"p.toml:5:21: error: permission 'p' defined twice in class 'k'",
      "p.toml:5:16: note: first defined here"}},
    {"GroupContainsItself",
     kHead + "[groups]\nouter = [\"inner\"]\ninner = [\"user\", \"outer\"]\n",
     {"p.toml:12:1: error: group 'inner' contains itself (inner -> outer -> inner)"}},
    {"ObjectIdAbove16Bits",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [65535, 65536]\n",
     {"p.toml:13:19: error: object type id 65536 is above 65535, the highest id a range can "
      "hold"}},
    {"ObjectRangeAbove16Bits",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [\"100..70000\"]\n",
     {"p.toml:13:12: error: object type id 70000 is above 65535, the highest id a range can "
      "hold"}},
    // A bound past 32 bits is a number, not a name to look up.
    {"RangeBoundPast32Bits",
     kHead + "[groups]\nall = [\"0..4294967296\", \"user..99999999999999999999\"]\n",
     {"p.toml:11:8: error: range bound '4294967296' is above 4294967295, the highest type id",
      "p.toml:11:25: error: range bound '99999999999999999999' is above 4294967295, the highest "
      "type id"}},
    {"ReversedRange",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [\"queue..user\", { from = 9, to = 3 }]\n",
     {"p.toml:13:12: error: reversed range 'queue..user': 1 is above 0 (the low bound comes "
      "first: 'user..queue')",
      "p.toml:13:27: error: reversed range: 9 is above 3 (swap 'from' and 'to')"}},
    {"SenderRange",
     kHead + "[[class.spool.allow]]\nsenders = [\"0..1\"]\npermissions = [\"submit\"]\n"
             "objects = [\"queue\"]\n",
     {"p.toml:11:12: error: a sender is a type, a group or a type id, not a range: '0..1'"}},
    {"DerivedNameToUnknownType",
     kHead + "[derive.user]\nrun = \"queu\"\n",
     {"p.toml:11:7: error: derived name 'run' of 'user' leads to unknown type 'queu' (did you "
      "mean 'queue'?)"}},
    {"DerivedNameTwiceThroughAGroup",
     kHead + "[groups]\nall = [\"user\", \"queue\"]\n[derive.all]\nrun = 0\n"
             "[derive.user]\nrun = 1\n",
     {"p.toml:15:1: error: derived name 'run' of type 'user' defined twice",
      "p.toml:13:1: note: first defined here"}},
    {"NameWithNul",
     "policy_id = 5\ntypes = [\"a\\u0000b\"]\n",
     {"p.toml:2:10: error: name 'a\\x00b' holds a NUL byte"}},
    {"UnknownPermission",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"sumbit\"]\n"
             "objects = [\"queue\"]\n",
     {"p.toml:12:16: error: unknown permission 'sumbit' in class 'spool' (did you mean "
      "'submit'?)"}},
    {"GrantedPermissionWithoutRule",
     kHead + "[class.k]\nid = 1\npermissions = [\"p\"]\nno_rule = [\"p\"]\n"
             "[[class.k.allow]]\nsenders = [\"user\"]\npermissions = [\"p\"]\nobjects = [0]\n",
     {"p.toml:16:16: error: permission 'p' is listed in no_rule and cannot be granted"}},
    {"ClassWithoutId",
     kHead + "[class.k]\npermissions = []\n",
     {"p.toml:10:8: error: class 'k' has no id (give it one: id = N, the class id its trace "
      "events carry)"}},
    {"NoPolicyId",
     "types = []\n",
     {"p.toml: error: no policy_id given (policy_id = N at the top of one source file)"}},
    {"WrongValueType",
     kHead + "[class.k]\nid = \"one\"\npermissions = \"p\"\n",
     {"p.toml:11:6: error: a class id must be an integer from 0 to 4294967295",
      "p.toml:12:15: error: permissions must be an array of permission names"}},
    {"DeriveIdNotAnId",
     kHead + "[derive_id.shell]\nrun = 0\n",
     {"p.toml:10:12: error: derive_id.'shell': a source type id is an integer from 0 to "
      "4294967295"}},
    {"FirstTypeIdWithoutTypes",
     "policy_id = 1\nfirst_type_id = 3\n",
     {"p.toml:2:1: error: first_type_id without types in this file"}},
    {"GroupAsARangeBound",
     kHead + "[groups]\ng = [\"user\"]\n[[class.spool.allow]]\nsenders = [\"user\"]\n"
             "permissions = [\"submit\"]\nobjects = [\"g..queue\"]\n",
     {"p.toml:15:12: error: group 'g' cannot be the bound of a range"}},
    {"GapInTypeIds",
     "first_type_id = 3\n" + kHead,
     {"p.toml:3:10: error: no type has the ids 0 to 2; type ids run from 0 without gaps"}},
    {"DerivedNameToAGroup",
     "policy_id = 1\ntypes = [\"a\"]\n[groups]\ng = [\"a\"]\n[derive.a]\nrun = \"g\"\n",
     {"p.toml:6:7: error: a derived name leads to one type, not to group 'g'"}},
    {"AllowWithoutObjects",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n",
     {"p.toml:10:1: error: an allow of class 'spool' needs senders, permissions and objects "
      "(objects is missing)"}},
    {"AllowWithoutSendersAndObjects",
     kHead + "[[class.spool.allow]]\npermissions = [\"submit\"]\n",
     {"p.toml:10:1: error: an allow of class 'spool' needs senders, permissions and objects "
      "(senders and objects are missing)"}},
    // A misspelt class in an allow's header would declare a new class: its
    // allows, whose permissions would all be unknown, are not looked at.
    {"MisspeltClassOfAnAllow",
     kHead + "[[class.spoo.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [\"queue\"]\n",
     {"p.toml:10:9: error: unknown class 'spoo' (did you mean 'spool'?): a class is declared "
      "with its id and permissions, and allows alone declare none"}},
    {"ClassOfAllowsAloneLikeNoOther",
     kHead + "[[class.zzzzzzz.allow]]\nsenders = [\"user\"]\npermissions = [\"x\"]\n"
             "objects = [\"queue\"]\n",
     {"p.toml:10:9: error: class 'zzzzzzz' has only allows: no id and no permissions (declare "
      "it with id = N and permissions, or name in the allow a class the policy declares)"}},
};

// Carries nothing but the parameter; the work is in the one TEST_P below, run once for each row of
// the table.
class BadSources : public ::testing::TestWithParam<BadSource> {};

TEST_P(BadSources, ReportExactlyTheirDiagnostics) {
    const policy::CompileResult r = compile(GetParam().text);
    // One error is enough to withhold the policy, so a caller can't go on with a half-resolved
    // one.
    EXPECT_FALSE(r.policy.has_value());
    // Compares the whole list, so an extra follow-on diagnostic, a missing note or a changed order
    // fails the case just as a wrong message does.
    EXPECT_EQ(headlines(r), GetParam().expected);
    EXPECT_GT(r.errors, 0u);
}

// The lambda replaces GoogleTest's numeric suffix with the row's label, so a failure reads as
// Table/BadSources.ReportExactlyTheirDiagnostics/TomlSyntax and can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, BadSources, ::testing::ValuesIn(kBadSources),
                         [](const auto &p) { return std::string(p.param.label); });

// Defined twice across files: the message names both files.
TEST(Modules, ANameDefinedInTwoFilesNamesBothPlaces) {
    const policy::CompileResult r = policy::compile_sources(
        {{"base.toml", kHead}, {"more.toml", "[class.spool]\nid = 4\n[groups]\nuser = []\n"}});
    // Each error is followed at once by its note, and here the note lies in the other file. The
    // order is that of the errors' places in more.toml, not of the places the notes point to.
    EXPECT_EQ(headlines(r), (std::vector<std::string>{
                                "more.toml:2:1: error: class 'spool' defined twice: its id is "
                                "given again",
                                "base.toml:4:1: note: first defined here",
                                "more.toml:4:1: error: group 'user' has the name of a type",
                                "base.toml:2:10: note: the type is defined here"}));
}

TEST(Modules, TypeIdsTakenTwiceAcrossFiles) {
    // In a.toml 'user' gets id 0 and 'queue' id 1. b.toml starts at 1, so 'other' lands on the id
    // of 'queue', and the note points at column 18, where "queue" is written.
    const policy::CompileResult r = policy::compile_sources(
        {{"a.toml", kHead}, {"b.toml", "first_type_id = 1\ntypes = [\"other\"]\n"}});
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{
                  "b.toml:2:10: error: type id 1 defined twice (this file's types start at its "
                  "first_type_id, 1; each module needs ids of its own)",
                  "a.toml:2:18: note: first defined here"}));
}

// A name first defined at an id another module took: the name defined again
// is told of its own first place, not of the type that holds the id.
TEST(Modules, NameDefinedTwiceAtATakenIdPointsAtItsOwnFirstPlace) {
    // Ids here: 'a' is 0 and 'b' is 1, then the first 'c' asks for 1 as well. That 'c' still
    // counts as defined although its id is taken, so the second 'c' is reported as a repeated
    // name.
    const policy::CompileResult r = policy::compile_sources(
        {{"a.toml", "policy_id = 1\nfirst_type_id = 0\ntypes = [\"a\", \"b\"]\n"},
         {"b.toml", "first_type_id = 1\ntypes = [\"c\", \"c\"]\n"}});
    // Two separate pairs: the id clash leads to 'b' in a.toml at 3:15, and the repeated name leads
    // to the first 'c' in b.toml at 2:10. Mixing them up would send the reader to a type with
    // another name.
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{
                  "b.toml:2:10: error: type id 1 defined twice (this file's types start at its "
                  "first_type_id, 1; each module needs ids of its own)",
                  "a.toml:3:15: note: first defined here",
                  "b.toml:2:15: error: type 'c' defined twice",
                  "b.toml:2:10: note: first defined here"}));
}

// The usual slip: a second module without first_type_id.
TEST(Modules, AModuleWithoutFirstTypeIdIsToldToGiveOne) {
    const policy::CompileResult r =
        policy::compile_sources({{"a.toml", kHead}, {"b.toml", "types = [\"other\"]\n"}});
    // The clash is the same kind as with a wrong first_type_id, but the advice differs: here the
    // types started at 0 by default, so 'other' meets 'user' at id 0 and the message says to set
    // the key.
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{
                  "b.toml:1:10: error: type id 0 defined twice (this file gives no "
                  "first_type_id, so its types start at 0; set it past the other module's ids)",
                  "a.toml:2:10: note: first defined here"}));
}

// ---- No cascades: the cause once, nothing of what follows from it

struct Cascade {
    // Used as the test's name suffix, so it follows the same rule as the label of BadSource.
    const char *label;
    // Given to the compiler in this order, which matters: of two files that are alike, the earlier
    // counts as the first and the later gets the error.
    std::vector<policy::SourceFile> files;
    std::vector<std::string> expected;  // every diagnostic and note, in order
};

// Refers to 'other' and 'another' in a derive table, two derived names, a sender and both bounds
// of a range. If the module's types were dropped without care, each of these uses could add an
// unknown-type error, so one that leaks shows up as an extra line.
const std::string kUsesOther =
    "[derive.other]\nrun = \"other\"\nchild = \"another\"\n[[class.spool.allow]]\n"
    "senders = [\"other\"]\npermissions = [\"cancel\"]\nobjects = [\"other..another\"]\n";

// A bad first_type_id (2.0 is a float, not an integer) must not make the types after it unknown.
// When path and text are both repeated, the path message is given and the same-text one is not. In
// ModuleWithoutFirstTypeId 'other' and 'another' fall on ids 0 and 1, both taken: the first is
// reported, the second is counted as "1 more", and the 'run' that [derive.other] would give to id
// 0 is not reported as a second 'run' of 'user'.
const Cascade kCascades[] = {
    // The module's types would all be unknown, at every use.
    {"FirstTypeIdNoInteger",
     {{"a.toml", kHead},
      {"b.toml", "first_type_id = 2.0\ntypes = [\"other\", \"another\"]\n" + kUsesOther}},
     {"b.toml:1:17: error: first_type_id must be an integer from 0 to 4294967295"}},
    {"SamePathTwice",
     {{"a.toml", kHead}, {"a.toml", kHead}},
     {"a.toml: error: file 'a.toml' is given twice; it is read once (leave out the second)",
      "a.toml: note: first given here"}},
    {"SameTextTwice",
     {{"a.toml", kHead}, {"copy.toml", kHead}},
     {"copy.toml: error: file 'copy.toml' holds the same text as 'a.toml', given before; it is "
      "read once (leave out one of them)",
      "a.toml: note: first given here"}},
    // A file given twice with a mistake in it: the mistake once.
    {"SameFileWithAMistakeTwice",
     {{"a.toml", kHead + "[[class.spool.allow]]\nsenders = [\"usr\"]\n"
                         "permissions = [\"submit\"]\nobjects = [\"queue\"]\n"},
      {"a.toml", kHead + "[[class.spool.allow]]\nsenders = [\"usr\"]\n"
                         "permissions = [\"submit\"]\nobjects = [\"queue\"]\n"}},
     {"a.toml:11:12: error: unknown type or group 'usr' (did you mean 'user'?)",
      "a.toml: error: file 'a.toml' is given twice; it is read once (leave out the second)",
      "a.toml: note: first given here"}},
    // Every id of the module is taken, and its derived names land on the
    // other module's types: one error, at the first id.
    {"ModuleWithoutFirstTypeId",
     {{"a.toml", kHead + "[derive.user]\nrun = \"user\"\n"},
      {"b.toml", "types = [\"other\", \"another\"]\n" + kUsesOther}},
     {"b.toml:1:10: error: type id 0 defined twice (this file gives no first_type_id, so its "
      "types start at 0; set it past the other module's ids); so are 1 more of its type ids",
      "a.toml:2:10: note: first defined here"}},
};

// A fixture of its own, because a TEST_P suite has one parameter type and Cascade holds several
// files.
class Cascades : public ::testing::TestWithParam<Cascade> {};

TEST_P(Cascades, ReportTheCauseOnce) {
    const policy::CompileResult r = policy::compile_sources(GetParam().files);
    EXPECT_FALSE(r.policy.has_value());
    // The exact comparison is the point of these cases: the cause must be there, and nothing that
    // merely follows from it.
    EXPECT_EQ(headlines(r), GetParam().expected);
}

// The prefix Table is used for other suites too; the names don't clash because the suite's name is
// part of the full test name.
INSTANTIATE_TEST_SUITE_P(Table, Cascades, ::testing::ValuesIn(kCascades),
                         [](const auto &p) { return std::string(p.param.label); });

// ---- Warnings

struct Warned {
    const char *label;
    // Must raise exactly one warning, or none where expected is empty, since the test below checks
    // the whole list of lines and a count of 1.
    std::string text;
    std::string id;        // the warning's identifier
    // Keeping the identifier apart lets the test build both forms from one string: the line with
    // [-Wid] and the error with [-Werror=id].
    std::string expected;  // its line, without the identifier
};

// Each row is arranged to raise its own warning and no other. UnusedType and
// PermissionNoSenderHolds give 'a' a derived name so that it counts as used. In OverlappingRanges
// 0..1 and 1..9 share id 1. NamesTooLongForTheEvent has 70 + 61 = 131 bytes, one over the 130
// named in the message, and lists its permission in no_rule so that it isn't also reported as held
// by no sender.
const Warned kWarnings[] = {
    {"TypeUsedNowhere", kHead + "[groups]\n", "", ""},  // the head uses both types: no warning
    {"UnusedType", "policy_id = 1\ntypes = [\"a\", \"lonely\"]\n[derive.a]\nrun = \"a\"\n",
     "unused-type",
     "p.toml:2:15: warning: type 'lonely' is used nowhere (no group, derived name or rule refers "
     "to it)"},
    {"OverlappingRanges",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [\"0..1\", { from = 1, to = 9 }]\n",
     "range-overlap",
     "p.toml:13:20: warning: range overlaps the one at line 13, column 12; the two are merged"},
    {"PermissionNoSenderHolds",
     "policy_id = 1\ntypes = [\"a\"]\n[derive.a]\nrun = \"a\"\n[class.k]\nid = 1\n"
     "permissions = [\"idle\"]\n",
     "unheld-permission",
     "p.toml:7:16: warning: permission 'idle' of class 'k' is held by no sender (grant it in an "
     "allow, or list it in no_rule)"},
    {"NamesTooLongForTheEvent",
     "policy_id = 1\ntypes = [\"a\"]\n[derive.a]\nrun = \"a\"\n[class." + std::string(70, 'c') +
         "]\nid = 1\npermissions = [\"" + std::string(61, 'p') + "\"]\nno_rule = [\"" +
         std::string(61, 'p') + "\"]\n",
     "untraced-lookup",
     "p.toml:7:16: warning: class '" + std::string(70, 'c') + "' and permission '" +
         std::string(61, 'p') +
         "' hold 131 bytes together, more than the 130 a lookup event records; their lookups "
         "leave no trace"},
};


// Rows of the same shape, run by the same test under the prefix Lint. An allow that grants nothing
// gets empty-allow and not redundant-allow too, though the head's allow stands before it. In
// TypeIdARangeTableHolds the single id is written before the range that holds it, so the check
// can't depend on their order. Both covered-object rows also grant 'submit' on 'user', which the
// head does not, and so stay free of redundant-allow.
const Warned kLintWarnings[] = {
    {"AllowWithNoSender",
     kHead + "[[class.spool.allow]]\nsenders = []\npermissions = [\"submit\"]\n"
             "objects = [\"queue\"]\n",
     "empty-allow",
     "p.toml:10:1: warning: this allow of class 'spool' grants nothing: its senders list is "
     "empty (name what it grants, or remove the allow)"},
    {"AllowWithObjectsOfAnEmptyGroup",
     kHead + "[groups]\nnone = []\n[[class.spool.allow]]\nsenders = [\"user\"]\n"
             "permissions = [\"submit\"]\nobjects = [\"none\"]\n",
     "empty-allow",
     "p.toml:12:1: warning: this allow of class 'spool' grants nothing: its objects hold no "
     "type (name what it grants, or remove the allow)"},
    {"AllowWithNothingAtAll",
     kHead + "[[class.spool.allow]]\nsenders = []\npermissions = []\nobjects = []\n",
     "empty-allow",
     "p.toml:10:1: warning: this allow of class 'spool' grants nothing: its senders list is "
     "empty, its permissions list is empty and its objects list is empty (name what it grants, "
     "or remove the allow)"},
    {"GroupUsedNowhere",
     kHead + "[groups]\nspare = [\"user\"]\n",
     "unused-group",
     "p.toml:11:1: warning: group 'spare' is used nowhere (no allow, derived name or other group "
     "refers to it; use it, or remove it)"},
    {"TypeARangeHolds",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [\"0..1\", \"user\"]\n",
     "covered-object",
     "p.toml:13:20: warning: type 'user' is held already by the range '0..1' at line 13, column "
     "12 of these objects (remove the type, or narrow the range)"},
    {"TypeIdARangeTableHolds",
     kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\n"
             "objects = [0, { from = 0, to = 1 }]\n",
     "covered-object",
     "p.toml:13:12: warning: type id 0 is held already by the range at line 13, column 15 of "
     "these objects (remove the type, or narrow the range)"},
};

// Instantiated twice further down, once for each table of Warned rows.
class Warnings : public ::testing::TestWithParam<Warned> {};

TEST_P(Warnings, AreReportedAndMadeErrorsByWerror) {
    const Warned &w = GetParam();
    const policy::CompileResult r = compile(w.text);
    const std::vector<std::string> lines = headlines(r);
    // A warning alone leaves the policy in place. This is an ASSERT because the later checks mean
    // little if the text did not compile.
    ASSERT_TRUE(r.policy.has_value());
    // An empty expected line marks a text that must compile without a word. The test ends here for
    // it, since there is no identifier to look up, raise or suppress.
    if (w.expected.empty()) {
        // The streamed lines.front() is evaluated only when the check fails, which is when the
        // list has an element.
        EXPECT_TRUE(lines.empty()) << lines.front();
        return;
    }
    // A misspelt identifier in the table stops here with its name, instead of failing later in the
    // option checks, where the reason would be harder to see.
    ASSERT_NE(policy::find_kind(w.id), nullptr) << w.id;
    EXPECT_EQ(lines, std::vector<std::string>{w.expected + " [-W" + w.id + "]"});
    EXPECT_EQ(r.warnings, 1u);

    // Builds the line expected once the warning is an error: "p.toml:2:15: warning: type ..."
    // becomes "p.toml:2:15: error: type ...". The 8 is the length of "warning:". The first match
    // is the severity, as only the path and place come before it.
    std::string as_error = w.expected;
    as_error.replace(as_error.find("warning:"), 8, "error:");
    as_error += " [-Werror=" + w.id + "]";
    // Every warning an error, or just this one.
    for (const policy::CompileOptions &options :
         {policy::CompileOptions{.werror = true}, policy::CompileOptions{.werror_ids = {w.id}}}) {
        // Run once with the general switch and once with this identifier alone. Both must give the
        // same result, down to the -Werror=id suffix, which names the kind even when the general
        // switch raised it.
        const policy::CompileResult strict = compile(w.text, options);
        // A raised warning withholds the policy like an error found in the source, though without
        // the option the same text compiles.
        EXPECT_FALSE(strict.policy.has_value());
        EXPECT_EQ(strict.errors, 1u);
        EXPECT_EQ(headlines(strict), std::vector<std::string>{as_error});
    }
    // Another warning made an error leaves this one a warning.
    const std::string other = w.id == "unused-type" ? "range-overlap" : "unused-type";
    // The other identifier is "unused-type", or "range-overlap" for the row that tests unused-type
    // itself, so it is a different one from the row's.
    const policy::CompileResult others = compile(w.text, {.werror_ids = {other}});
    EXPECT_TRUE(others.policy.has_value());
    // Same lines as in the first compile, so the suffix must still be [-Wid] and not turn into the
    // -Werror form because some other kind was raised.
    EXPECT_EQ(headlines(others), lines);
    // Suppressed, it is not given at all, not even under --werror.
    const policy::CompileResult quiet = compile(w.text, {.werror = true, .suppressed = {w.id}});
    // Suppression has to win over werror. Were the warning raised first and dropped afterwards,
    // the policy would be gone with nothing to say why.
    EXPECT_TRUE(quiet.policy.has_value());
    EXPECT_TRUE(quiet.diagnostics.empty());
    // The counts must agree with the empty list, since a summary is made from the counts and not
    // from the list.
    EXPECT_EQ(quiet.warnings + quiet.errors, 0u);
}

// Under --werror every warning is still found: one turned error does not
// hide the warnings about the policy as a whole.
TEST(WarningsAsErrors, AllAreReported) {
    // Holds two slips of different kinds: 'lonely' is referred to nowhere, and 5..6 and 6..7 share
    // id 6. The permission has a sender and 'a' is used, so no third warning is due.
    const std::string text =
        "policy_id = 1\ntypes = [\"a\", \"lonely\"]\n[class.k]\nid = 1\n"
        "permissions = [\"p\"]\n[[class.k.allow]]\nsenders = [\"a\"]\n"
        "permissions = [\"p\"]\nobjects = [\"5..6\", \"6..7\"]\n";
    const policy::CompileResult r = compile(text, {.werror = true});
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{
                  "p.toml:2:15: error: type 'lonely' is used nowhere (no group, derived name or "
                  "rule refers to it) [-Werror=unused-type]",
                  "p.toml:9:20: error: range overlaps the one at line 9, column 12; the two are "
                  "merged [-Werror=range-overlap]"}));
    EXPECT_EQ(r.errors, 2u);
}

// Two instantiations of one suite need different prefixes, here Table and Lint, or their test
// names could not be told apart.
INSTANTIATE_TEST_SUITE_P(Table, Warnings, ::testing::ValuesIn(kWarnings),
                         [](const auto &p) { return std::string(p.param.label); });
INSTANTIATE_TEST_SUITE_P(Lint, Warnings, ::testing::ValuesIn(kLintWarnings),
                         [](const auto &p) { return std::string(p.param.label); });

// An allow that grants nothing holds nothing: the permission only it names
// is held by no sender.
TEST(Lint, AnEmptyAllowHoldsNoPermission) {
    // The allow names a sender and a permission but no objects. The derived name keeps type 'a' in
    // use, so that the two warnings about the allow and its permission stand alone.
    const policy::CompileResult r = compile(
        "policy_id = 1\ntypes = [\"a\"]\n[derive.a]\nrun = \"a\"\n[class.k]\nid = 1\n"
        "permissions = [\"p\"]\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\n"
        "objects = []\n");
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{
                  "p.toml:7:16: warning: permission 'p' of class 'k' is held by no sender (grant it "
                  "in an allow, or list it in no_rule) [-Wunheld-permission]",
                  "p.toml:8:1: warning: this allow of class 'k' grants nothing: its objects list "
                  "is empty (name what it grants, or remove the allow) [-Wempty-allow]"}));
}

// Allows whose every request others grant already, named with the others.
struct Redundant {
    const char *label;
    // Several files, because the allow that already grants a request can stand in another module.
    std::vector<policy::SourceFile> files;
    // Full lines with their suffix, unlike in Warned, because notes without a suffix follow the
    // warning. Empty where nothing is redundant.
    std::vector<std::string> expected;
};

// Asks for one thing, 'user' doing 'submit' on 'queue', which the allow in kHead grants already
// along with 'cancel'.
const std::string kAllowUserSubmit =
    "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = [\"submit\"]\nobjects = "
    "[\"queue\"]\n";

// In CoveredByTwoTogether the ids are a = 0, b = 1, c = 2. The third allow wants 1..2: the first
// grants 0..1 and the second grants 2, so each covers half of it and gets a note. The second allow
// is in turn covered by the third, yet it is not reported: taking out both would lose 'c'. In
// OneRequestMore the range user..queue adds 'submit' on 'user', which no other allow there grants.
const Redundant kRedundant[] = {
    {"CoveredByOneAllow",
     {{"p.toml", kHead + kAllowUserSubmit}},
     {"p.toml:10:1: warning: every request of this allow of class 'spool' is granted already by "
      "the allow at line 6, column 1 (remove this allow, or make it grant something more) "
      "[-Wredundant-allow]",
      "p.toml:6:1: note: it is granted here"}},
    // Neither of the first two alone, both together.
    {"CoveredByTwoTogether",
     {{"p.toml",
       "policy_id = 5\ntypes = [\"a\", \"b\", \"c\"]\n[class.k]\nid = 3\n"
       "permissions = [\"p\"]\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\n"
       "objects = [\"a..b\"]\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\n"
       "objects = [\"c\"]\n[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\n"
       "objects = [\"b..c\"]\n"}},
     {"p.toml:14:1: warning: every request of this allow of class 'k' is granted already by the "
      "allows at line 6, column 1 and line 10, column 1 together (remove this allow, or make it "
      "grant something more) [-Wredundant-allow]",
      "p.toml:6:1: note: it is granted here", "p.toml:10:1: note: it is granted here"}},
    // One object more, and it is no longer redundant.
    {"OneRequestMore",
     {{"p.toml", kHead + "[[class.spool.allow]]\nsenders = [\"user\"]\npermissions = "
                         "[\"submit\"]\nobjects = [\"user..queue\"]\n"}},
     {}},
    // An allow of another module, named by its file.
    {"CoveredFromAnotherFile",
     {{"a.toml", kHead}, {"b.toml", kAllowUserSubmit}},
     {"b.toml:1:1: warning: every request of this allow of class 'spool' is granted already by "
      "the allow at a.toml:6:1 (remove this allow, or make it grant something more) "
      "[-Wredundant-allow]",
      "a.toml:6:1: note: it is granted here"}},
};

class RedundantAllows : public ::testing::TestWithParam<Redundant> {};

TEST_P(RedundantAllows, AreNamedWithTheAllowsThatGrantTheirRequests) {
    const policy::CompileResult r = policy::compile_sources(GetParam().files);
    // A redundant allow is a matter of tidiness: it changes nothing that is granted, so the policy
    // is still produced.
    EXPECT_TRUE(r.policy.has_value());
    EXPECT_EQ(headlines(r), GetParam().expected);
}

// Shares the prefix Lint with a Warnings instantiation above; the suite names keep the full names
// apart.
INSTANTIATE_TEST_SUITE_P(Lint, RedundantAllows, ::testing::ValuesIn(kRedundant),
                         [](const auto &p) { return std::string(p.param.label); });

// A rule's offset into its sender's ranges is 16 bits: three permissions of
// 32768, 32768 and 32767 ranges put the third beyond it.
TEST(Limits, RangesBeyondARulesOffsetAreAnError) {
    // The ids in a list are two apart, so no two of them can merge and each one stays a range of
    // its own. The third list leaves out id 0, so that no two of the three lists are alike.
    std::string evens, odds, evens_but_zero;
    // Ids stay within 0 to 65535, the highest an object range can hold; a larger one would bring a
    // different error. This gives 32768 even ids, 32768 odd ones and 32767 even ones without 0.
    // The comma left at the end of each list is valid in a TOML array.
    for (uint32_t id = 0; id < 65536; id += 2) {
        evens += std::to_string(id) + ",";
        odds += std::to_string(id + 1) + ",";
        if (id) evens_but_zero += std::to_string(id) + ",";
    }
    // Writes one allow for sender 'a' and a single permission, so that each list of ranges belongs
    // to a rule of its own.
    const auto allow = [](const char *perm, const std::string &objects) {
        return std::string("[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"") + perm +
               "\"]\nobjects = [" + objects + "]\n";
    };
    // All three rules belong to one sender in one class, so their ranges add up: 'x' starts at
    // offset 0, 'y' at 32768 and 'z' at 65536, one more than 16 bits can hold.
    const std::string text =
        "policy_id = 1\ntypes = [\"a\"]\n[class.k]\nid = 1\n"
        "permissions = [\"x\", \"y\", \"z\"]\n" +
        allow("x", evens) + allow("y", odds) + allow("z", evens_but_zero);
    // The total is 32768 + 32768 + 32767 = 98303. The place is the class name in [class.k], column
    // 8, since the sum belongs to the sender and the class as a whole and not to one allow.
    EXPECT_EQ(headlines(compile(text)),
              std::vector<std::string>{"p.toml:3:8: error: sender 'a' of class 'k' needs 98303 "
                                       "ranges in all, more than a rule's 16-bit offset reaches "
                                       "(a rule starts within the first 65536)"});
    // Two of them fit.
    const std::string fits =
        "policy_id = 1\ntypes = [\"a\"]\n[class.k]\nid = 1\n"
        "permissions = [\"x\", \"y\"]\n" +
        allow("x", evens) + allow("y", odds);
    // The limit is on where a rule starts, not on how many ranges it holds: 65536 ranges in all
    // still fit, because the second rule starts at 32768.
    EXPECT_TRUE(compile(fits).policy.has_value());
}

TEST(Limits, WhatGroupsExpandToIsBounded) {
    const std::string text =
        kHead + "[groups]\nmany = [\"0..63\"]\n[derive.many]\nrun = 0\nchild = 1\n";
    // 64 members, two derived names for each, two (sender, permission) pairs.
    EXPECT_TRUE(compile(text, {.max_expansion = 64 + 128 + 2}).policy.has_value());
    // The members and "child" for each fit; "run" for each does not.
    EXPECT_EQ(headlines(compile(text, {.max_expansion = 130})),
              std::vector<std::string>{
                  "p.toml:13:1: error: the policy expands to more than 130 entries here (group "
                  "members, and derived names and rules for each type of their groups), the "
                  "compiler's limit"});
}

// ---- What compiles to what

TEST(Resolve, GroupsRangesIdsAndDerivedNamesBecomeTheModel) {
    const policy::CompileResult r = compile(R"(policy_id = 9
types = ["init", "q0", "q1", "q2", "user", "admin"]
[groups]
queues = ["q0..q2"]
staff = ["admin"]
people = ["staff", "user"]
[derive.people]
run = "init"
[derive_id.70000]
child = 4294967295
[class.k]
id = 77
policy_id = 10
permissions = ["use", "peek"]
no_rule = ["peek"]
[[class.k.allow]]
senders = ["people", 90000]
permissions = "use"
objects = ["queues", "200..300", 7]
)");
    // Shows the first diagnostic if the text doesn't compile; the test for an empty list keeps the
    // message itself from reading past the end.
    ASSERT_TRUE(r.policy.has_value()) << (headlines(r).empty() ? "" : headlines(r)[0]);
    const policy::Policy &p = *r.policy;
    EXPECT_EQ(p.policy_id, 9u);
    // Ids follow the order of the types array: init 0, q0 to q2 1 to 3, user 4, admin 5. 'people'
    // lists 'staff' (5) before 'user' (4), and the nested group comes out flattened and in
    // ascending order.
    EXPECT_EQ(p.groups.at("people"), (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(p.groups.at("queues"), (std::vector<uint32_t>{1, 2, 3}));
    // One line under [derive.people] gives the name to both members of the group; 0 is the id of
    // 'init'.
    EXPECT_EQ(p.derived_type(4, "run"), 0u);
    EXPECT_EQ(p.derived_type(5, "run"), 0u);
    // derive_id takes a source type that has no name here, by its number, and the target is the
    // largest 32-bit id. Neither is held to the 16-bit limit that object ranges have.
    EXPECT_EQ(p.derived_type(70000, "child"), 0xFFFFFFFFu);
    ASSERT_EQ(p.classes.size(), 1u);
    const policy::Class &k = p.classes[0];
    EXPECT_EQ(k.class_id, 77u);
    // The class gives a policy_id of its own, 10, which stands beside the 9 given at the top and
    // is not replaced by it.
    EXPECT_EQ(k.policy_id, 10u);
    // 'peek' is in no_rule: it stays in the class's list at its position but gets no slot, so
    // there is nothing a rule could be stored under.
    EXPECT_EQ(k.permissions[1].slot, policy::kNoSlot);
    const uint32_t slot = k.permissions[0].slot;
    // 4 comes from 'user', 5 from 'admin' by way of 'staff', and 90000 is written as a number: a
    // sender's id may lie above 65535, unlike an object's.
    for (uint32_t sender : {4u, 5u, 90000u}) {
        // Both ends of 1..3 and of 200..300, and the single id 7. The next loop takes neighbours
        // just outside them, so a bound that is off by one fails in one loop or the other.
        for (uint32_t otype : {1u, 3u, 7u, 200u, 300u})
            EXPECT_TRUE(p.grants(k, slot, sender, otype));
        for (uint32_t otype : {0u, 4u, 8u, 199u, 301u})
            EXPECT_FALSE(p.grants(k, slot, sender, otype));
    }
    // 'init' is a known type but is in no allow, so an object the others may use is refused to it.
    EXPECT_FALSE(p.grants(k, slot, 0, 1));
}

// Names with any character survive the trip through source.
TEST(Resolve, NamesWithQuotesSpacesAndNonAsciiRoundTrip) {
    // Built by hand and not from source, so the names reach the printer exactly as written here.
    policy::Policy p;
    p.policy_id = 3;
    // "x..y" looks like a range and "7" like a type id; printed carelessly, either would be read
    // back as something other than a name. The quote, backslash and tab need escaping inside a
    // TOML string.
    p.types = {"a b", "quote\"d", "back\\slash", "tab\there", "日本", "", "x..y", "7"};
    p.derived[0] = {{"run now", 1}, {"", 7}};
    // Sender 6 is "x..y", the name that looks like a range, and 0 to 7 takes in all eight types.
    // The class and its permission carry a space and a quote, so table headers are tried as well
    // as string values.
    policy::Class cls{"cl ass", 1, std::nullopt, {{"pe\"rm", 0}}, {{6, {{{0, 7}}}}}};
    p.classes = {cls};
    const std::string source = policy::print_source(p);
    const policy::CompileResult r = compile(source);
    ASSERT_TRUE(r.policy.has_value()) << source;
    // Compares what lay_out makes of both policies, so the two must agree in everything that goes
    // into that form. The printed source is shown on failure, as it is what went wrong in between.
    EXPECT_EQ(policy::lay_out(*r.policy), policy::lay_out(p)) << source;
}

TEST(Diagnostics, RenderTheLineAndACaretUnderTheColumn) {
    // The last line starts with a tab, which counts as one column: the quote of "b" is the eighth
    // character.
    const std::string text = "policy_id = 1\ntypes = [\"a\"]\n[derive.a]\n\trun = \"b\"\n";
    const policy::CompileResult r = compile(text);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    // The caret line repeats the tab and then has six spaces for 'run = '. Copying the tab, and
    // not putting a space for it, keeps the caret under the quote whatever width a terminal gives
    // to tabs.
    EXPECT_EQ(policy::render(r.diagnostics[0], r.sources, false),
              "p.toml:4:8: error: derived name 'run' of 'a' leads to unknown type 'b' (did you "
              "mean 'a'?)\n\trun = \"b\"\n\t      ^\n");
    // A count of zero is left out of the summary, and one error is written in the singular.
    EXPECT_EQ(policy::summary(r.errors, r.warnings), "1 error generated.");
    EXPECT_EQ(policy::summary(3, 2), "3 errors and 2 warnings generated.");
}

// A line of a megabyte (a long types array) is not shown whole.
TEST(Diagnostics, ALongLineIsShownAroundTheColumn) {
    // 400 characters, with the single Y at column 200, so a window cut one place too far to either
    // side can be seen in the result.
    const std::string line = std::string(199, 'x') + "Y" + std::string(200, 'z');
    policy::SourceSet sources;
    policy::Diagnostic d;
    // The line and column of a place both count from 1; the file is the number that add returned.
    d.where = policy::SourcePlace{sources.add("f", line), 1, 200};
    d.message = "m";
    const std::string text = policy::render(d, sources, false);
    std::istringstream lines(text);
    std::string head, shown, caret;
    std::getline(lines, head);
    std::getline(lines, shown);
    std::getline(lines, caret);
    // The window is 120 characters: 60 before the column, the Y and 59 after it. Each side that
    // was cut gets an ellipsis.
    EXPECT_EQ(shown, "..." + std::string(60, 'x') + "Y" + std::string(59, 'z') + "...");
    // The caret moves with the cut: 3 characters of leading dots and 60 of x come before the Y, so
    // 63 spaces and not the 199 of the full line.
    EXPECT_EQ(caret, std::string(63, ' ') + "^");
}

// A source line holding control bytes is echoed escaped, so that a source
// cannot drive the terminal, and the caret still stands under the column.
TEST(Diagnostics, ControlBytesOfTheLineAreEscapedAndTheCaretFollows) {
    policy::SourceSet sources;
    policy::Diagnostic d;
    // The length 11 is needed because the text holds a NUL, where a plain C string would end.
    // Column 9 counts the raw bytes: a, ESC, '[2J', NUL, b and a space are 8, and '=' is the
    // ninth.
    d.where = policy::SourcePlace{sources.add("f", std::string("a\x1b[2J\0b = 1", 11)), 1, 9};
    d.message = "m";
    // Each control byte grows from one character to four, so the 8 bytes before the column become
    // 14 characters, and the caret is moved by that much.
    EXPECT_EQ(policy::render(d, sources, false),
              "f:1:9: error: m\na\\x1b[2J\\x00b = 1\n              ^\n");  // under '='

}

// The identifiers are what options, docs and tests name: each is given once,
// in kebab-case.
TEST(Diagnostics, IdentifiersAreUniqueAndKebabCase) {
    std::set<std::string_view> seen;
    // Taken by reference, because the last check of the loop compares the address of the entry; a
    // copy would have a different one.
    for (const policy::DiagnosticKind &k : policy::kDiagnosticKinds) {
        EXPECT_TRUE(seen.insert(k.id).second) << k.id;
        EXPECT_FALSE(k.id.empty());
        EXPECT_FALSE(k.description.empty()) << k.id;
        for (const char c : k.id) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << k.id;
        EXPECT_NE(k.id.front(), '-') << k.id;
        EXPECT_NE(k.id.back(), '-') << k.id;
        // The lookup must return the table's own entry. A second entry with the same identifier
        // would also show here, since at most one of the two can be found.
        EXPECT_EQ(policy::find_kind(k.id), &k);
    }
    EXPECT_EQ(policy::find_kind("no-such-kind"), nullptr);
}

TEST(Diagnostics, ColourOnlyWhenAsked) {
    policy::SourceSet sources;
    policy::Diagnostic d;
    d.id = "unused-type";
    d.severity = policy::Severity::warning;
    // With an empty source there is no line to quote, so the rendered text is the headline alone
    // and can be compared whole.
    d.where = policy::SourcePlace{sources.add("f", ""), 1, 1};
    d.message = "m";
    EXPECT_EQ(policy::render(d, sources, false), "f:1:1: warning: m [-Wunused-type]\n");
    // ESC followed by '[' starts a terminal colour sequence. The test asks just that there is one,
    // leaving the choice of colours free.
    EXPECT_NE(policy::render(d, sources, true).find("\033["), std::string::npos);
}

}  // namespace

namespace reading {

// Reading and resolving apart, as the language server and templates will
// call them.

// Each allow keeps where it is written: its [[class.X.allow]] header, or its
// inline table.
TEST(Reading, EachAllowKeepsItsOwnPlace) {
    policy::SourceSet sources;
    const uint32_t file =
        sources.add("p.toml",
                    "policy_id = 1\ntypes = [\"a\"]\n[class.h]\nid = 1\npermissions = [\"p\"]\n"
                    "[[class.h.allow]]\nsenders = \"a\"\npermissions = \"p\"\nobjects = \"a\"\n"
                    "[[class.h.allow]]\nsenders = \"a\"\npermissions = \"p\"\nobjects = \"a\"\n"
                    "[class.i]\nid = 2\npermissions = [\"p\"]\n"
                    "allow = [{ senders = \"a\", permissions = \"p\", objects = \"a\" },\n"
                    "         { senders = \"a\", permissions = \"p\" }]\n");
    std::vector<policy::Diagnostic> diagnostics;
    const policy::Declarations d = policy::read_source(sources, file, diagnostics);
    // The last allow has no objects, which a full compile reports as an error. Reading alone says
    // nothing of it: it records what is written and leaves that check to resolving.
    EXPECT_TRUE(diagnostics.empty());
    ASSERT_EQ(d.classes.size(), 2u);
    // Reduces the allows to (line, column) pairs, in the order they are kept, so that they can be
    // compared in one step.
    const auto places = [](const policy::ClassDecl &c) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const policy::AllowDecl &a : c.allows) out.emplace_back(a.at.line, a.at.column);
        return out;
    };
    using Places = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(places(d.classes[0]), (Places{{6, 1}, {10, 1}}));
    EXPECT_EQ(places(d.classes[1]), (Places{{17, 10}, {18, 10}}));
    // A key that is not given stays an empty optional, which is different from a list that is
    // given but empty: the one is an error later, the other a warning.
    EXPECT_FALSE(d.classes[1].allows[1].objects.has_value());
    EXPECT_EQ(d.classes[0].allows[0].at.file, file);
}

// A file that is not TOML leaves the others unresolved (what they refer to
// may be in it): only its syntax error is reported, whichever file it is.
TEST(Reading, AFileThatIsNotTomlIsAllThatIsReported) {
    const policy::SourceFile broken{"broken.toml", "types = [\n"};
    // On its own this file would give an unknown-key error, so the test can tell whether that is
    // held back while the other file can't be parsed.
    const policy::SourceFile odd{"odd.toml", "policy_id = 1\nnot_a_key = 2\n"};
    // Both orders, so that holding back the other file's errors can't depend on whether it was
    // read before or after the broken one.
    for (const auto &files : {std::vector{broken, odd}, std::vector{odd, broken}}) {
        const policy::CompileResult r = policy::compile_sources(files);
        ASSERT_EQ(r.diagnostics.size(), 1u);
        EXPECT_EQ(r.diagnostics[0].id, "syntax");
        // A place may also be something other than a line and column, and std::get throws if it
        // is, which fails the test.
        const auto &at = std::get<policy::SourcePlace>(r.diagnostics[0].where);
        // Checked by path, since the file's number is 0 in one order and 1 in the other.
        EXPECT_EQ(r.sources.path(at.file), "broken.toml");
        EXPECT_FALSE(r.policy.has_value());
    }
}

// Reading one file needs no other: read in any order, resolved together,
// the files give what compile_sources gives.
TEST(Reading, FilesReadInAnyOrderResolveAsOneCompile) {
    // The second file needs the first for 'g', which read_source cannot know when it reads that
    // file alone. The ranges 0..0 and 0..1 share id 0, and 'q' is granted to nobody, so there are
    // warnings to compare as well as a policy.
    const std::vector<policy::SourceFile> files = {
        {"base.toml", "policy_id = 3\ntypes = [\"a\", \"b\"]\n[groups]\ng = [\"a\", \"b\"]\n"},
        {"more.toml",
         "first_type_id = 2\ntypes = [\"c\"]\n[class.k]\nid = 1\npermissions = [\"p\", \"q\"]\n"
         "[[class.k.allow]]\nsenders = \"g\"\npermissions = \"p\"\nobjects = [\"c\", \"0..0\", "
         "\"0..1\"]\n"}};
    const policy::CompileResult whole = policy::compile_sources(files);
    ASSERT_TRUE(whole.canonical.has_value());

    policy::SourceSet sources;
    // Files are numbered in the order they are added: base.toml is 0 and more.toml is 1, the
    // numbers given to read_source below.
    for (const policy::SourceFile &f : files) sources.add(f.path, f.text);
    std::vector<policy::Diagnostic> second, first;
    // Read before the first file, and into a list of its own, so that the diagnostics can be put
    // back in file order afterwards.
    policy::Declarations later = policy::read_source(sources, 1, second);
    policy::Declarations earlier = policy::read_source(sources, 0, first);
    std::vector<policy::Declarations> declarations;
    // The order of reading is free, but what goes to resolve is put in file order, as is the list
    // of diagnostics below.
    declarations.push_back(std::move(earlier));
    declarations.push_back(std::move(later));
    first.insert(first.end(), second.begin(), second.end());
    // The sources are handed over along with the rest because the places in the diagnostics hold
    // file numbers, and rendering them from the result looks the text up in its own set. After
    // this call the local objects have been moved from.
    const policy::CompileResult apart =
        policy::resolve(std::move(declarations), std::move(first), std::move(sources), {});
    ASSERT_TRUE(apart.canonical.has_value());
    // Encoding the canonical form of one result must give what lay_out makes of the other's
    // policy, so this ties the two ways of writing a policy together as well as the two ways of
    // compiling it.
    EXPECT_EQ(policy::encode_canonical(*apart.canonical), policy::lay_out(*whole.policy));
    const auto lines = [](const policy::CompileResult &r) {
        std::vector<std::string> out;
        for (const policy::Diagnostic &d : r.diagnostics)
            out.push_back(policy::render(d, r.sources, false));
        return out;
    };
    // Compared as rendered text, so that path, place, message and quoted line must all agree.
    EXPECT_EQ(lines(apart), lines(whole));
    EXPECT_EQ(apart.warnings, 2u);  // the overlap, and 'q' held by no sender
}

// Renders from the result's own sources, since a place holds the number of a file and not its
// path. Two results can then be compared even though their source sets are separate objects.
std::vector<std::string> rendered(const policy::CompileResult &r) {
    std::vector<std::string> out;
    for (const policy::Diagnostic &d : r.diagnostics)
        out.push_back(policy::render(d, r.sources, false));
    return out;
}

// compile_sources reads files on several threads at once; its diagnostics
// are still file by file in the order given, as one reader after another
// gives them, though the first file (by far the largest) is read last.
TEST(Reading, FilesReadAtOnceReportAsReadOneAfterAnother) {
    std::vector<policy::SourceFile> files;
    // The files define 4000 types each, and file f starts at f * 4000: file 1 at 4000, file 23 at
    // 92000. The ids run from 0 to 95999 with no gap and no clash, which would otherwise add
    // errors of their own.
    for (int f = 0; f < 24; ++f) {
        std::string text = f == 0 ? "policy_id = 3\n" : "";
        text += "first_type_id = " + std::to_string(f * 4000) + "\ntypes = [";
        for (int t = 0; t < 4000; ++t) text += "\"t" + std::to_string(f) + "_" + std::to_string(t) + "\", ";
        text += "]\n";
        // These keys follow the types with no table header between, so they stand at the top
        // level, where they are unknown. The first file gets 3000 and the others 2 each, which
        // makes it much the slowest to read and so puts the order of the results to the test.
        for (int k = 0; k < (f == 0 ? 3000 : 2); ++k)
            text += "odd" + std::to_string(k) + " = " + std::to_string(k) + "\n";
        files.push_back({"m" + std::to_string(f) + ".toml", std::move(text)});
    }
    const policy::CompileResult at_once = policy::compile_sources(files);

    // The reference to compare with: the same files read one after another into a single list,
    // which is in file order by construction.
    policy::SourceSet sources;
    for (const policy::SourceFile &f : files) sources.add(f.path, f.text);
    std::vector<policy::Declarations> declarations;
    std::vector<policy::Diagnostic> diagnostics;
    for (uint32_t f = 0; f < sources.size(); ++f)
        declarations.push_back(policy::read_source(sources, f, diagnostics));
    const policy::CompileResult in_turn =
        policy::resolve(std::move(declarations), std::move(diagnostics), std::move(sources), {});
    // 3000 from the first file and 2 from each of the other 23 make 3046. The count also shows
    // that the 96000 types, which nothing refers to, bring no unused-type warnings beside these
    // errors.
    ASSERT_EQ(at_once.diagnostics.size(), 3000u + 23 * 2);  // an unknown key each
    // The count alone would not notice two files' diagnostics being swapped or mixed; comparing
    // the lists in order does.
    EXPECT_EQ(rendered(at_once), rendered(in_turn));
}

}  // namespace reading
