// Templates: what instances expand to, the ids their types get, every
// mistake with its exact message and instance chain, and the expansion cap.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/headlines.h"
#include "policy/places.h"
#include "policy/source.h"
#include "policy/source_expand.h"
#include "policy/writer.h"

namespace {

namespace policy = tavril::policy;

using tavril::test::headlines;

// The source is named t.toml because the expected diagnostics in the tests below begin with that
// file name. Tests that need several files, or another file name, call compile_sources directly.
policy::CompileResult compile(const std::string &text, policy::CompileOptions options = {}) {
    return policy::compile_sources({{"t.toml", text}}, options);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can't be used in a function that
// returns a value. A failed compile gives empty bytes after the failure is recorded, so two
// sources that both fail compare equal but still fail the test.
policy::Bytes bytes_of(const policy::CompileResult &r) {
    EXPECT_TRUE(r.canonical) << ::testing::PrintToString(headlines(r));
    return r.canonical ? policy::encode_canonical(*r.canonical) : policy::Bytes{};
}

std::string read_text(const std::string &path) {
    // Binary mode keeps line endings as they are on disk. A path that doesn't open gives an empty
    // string here, so the failure shows up only in what the caller compiles.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A class whose one permission every daemon type gets on itself, so that
// nothing but the case's own mistake is reported.
const std::string kHead = R"(policy_id = 1
types = ["init"]
[class.k]
id = 1
permissions = ["p"]
[[class.k.allow]]
senders = ["init"]
permissions = ["p"]
objects = ["init"]
)";

// Line 10 on: a template "d" that declares NAME_t and uses it.
const std::string kDaemon = R"([template.d]
params = ["name"]
types = ["{name}_t"]
[[template.d.class.k.allow]]
senders = ["{name}_t"]
permissions = ["p"]
objects = ["{name}_t"]
)";

// One row of the table: a source that must not compile, and the complete list of its headlines in
// order, each error followed by its notes.
struct BadTemplate {
    const char *label;
    std::string text;
    std::vector<std::string> expected;
};

const BadTemplate kBadTemplates[] = {
    {"UnknownArgument",
     kHead + kDaemon + "[[use.d]]\nname = \"a\"\nnme = \"b\"\n",
     {"t.toml:19:1: error: unknown argument 'nme' of template 'd' (did you mean 'name'?)",
      "t.toml:10:11: note: template 'd' defined here"}},
    {"MissingArgument",
     kHead + kDaemon + "[[use.d]]\n",
     {"t.toml:17:1: error: instance of template 'd' leaves out argument 'name'",
      "t.toml:10:11: note: template 'd' defined here"}},
    {"ListForAStringParameter",
     kHead + kDaemon + "[[use.d]]\nname = [\"a\", \"b\"]\n",
     {"t.toml:18:8: error: argument 'name' of template 'd' must be one string"}},
    {"UnknownTemplate",
     kHead + kDaemon + "[[use.deamon]]\nname = \"a\"\n",
     {"t.toml:17:7: error: unknown template 'deamon'"}},
    {"UnknownParameter",
     kHead + "[template.d]\nparams = [\"name\"]\ntypes = [\"{nam}_t\"]\n",
     {"t.toml:12:10: error: unknown parameter 'nam' in template 'd' (did you mean 'name'?)"}},
    {"UnclosedBrace",
     kHead + "[template.d]\nparams = [\"name\"]\ntypes = [\"{name\"]\n",
     {"t.toml:12:10: error: an unclosed '{' (a brace is written '{{')"}},
    {"LoneClosingBrace",
     kHead + "[template.d]\ntypes = [\"a}\"]\n",
     {"t.toml:11:10: error: a lone '}' (a brace is written '}}')"}},
    {"ListParameterWhereOneNameGoes",
     kHead + "[template.d]\nlist_params = [\"xs\"]\nderive.init.\"{xs}\" = \"init\"\n",
     {"t.toml:12:13: error: list parameter 'xs' where one name goes (a list parameter stands "
      "for elements of a list)"}},
    {"TwoListParametersInOneElement",
     kHead + "[template.d]\nlist_params = [\"a\", \"b\"]\ntypes = [\"{a}{b}\"]\n",
     {"t.toml:12:10: error: list parameters 'a' and 'b' in one element (one list parameter per "
      "element)"}},
    {"ParameterDeclaredTwice",
     kHead + "[template.d]\nparams = [\"a\"]\nlist_params = [\"a\"]\n",
     {"t.toml:12:16: error: parameter 'a' of template 'd' declared twice"}},
    {"UsesItself",
     kHead + "[template.d]\n[[template.d.use.d]]\n",
     {"t.toml:11:18: error: template 'd' uses itself (d -> d)"}},
    {"UsesItselfThroughOthers",
     kHead + "[template.a]\n[[template.a.use.b]]\n[template.b]\n[[template.b.use.c]]\n"
             "[template.c]\n[[template.c.use.a]]\n",
     {"t.toml:15:18: error: template 'a' uses itself (a -> b -> c -> a)"}},
    {"EmptyName",
     kHead + "[template.d]\nparams = [\"name\"]\ntypes = [\"{name}\"]\n[[use.d]]\nname = \"\"\n",
     {"t.toml:12:10: error: template 'd' makes type name '' (empty)",
      "t.toml:13:1: note: in instance of 'd'"}},
    {"TypeDeclaredTwiceByTwoInstances",
     kHead + kDaemon + "[[use.d]]\nname = \"a\"\n[[use.d]]\nname = \"a\"\n",
     {"t.toml:12:10: error: type 'a_t' defined twice", "t.toml:19:1: note: in instance of 'd'",
      "t.toml:12:10: note: first defined here", "t.toml:17:1: note: in instance of 'd'"}},
    {"MistakeInANestedInstance",
     kHead + kDaemon +
         "[template.pair]\nparams = [\"x\"]\n[[template.pair.use.d]]\nname = \"{x}\"\n"
         "[[template.pair.use.d]]\nname = \"{x}\"\n[[use.pair]]\nx = \"a\"\n",
     {"t.toml:12:10: error: type 'a_t' defined twice", "t.toml:21:1: note: in instance of 'd'",
      "t.toml:23:1: note: in instance of 'pair'", "t.toml:12:10: note: first defined here",
      "t.toml:19:1: note: in instance of 'd'", "t.toml:23:1: note: in instance of 'pair'"}},
    {"NestedArgumentOfTheWrongKind",
     kHead + kDaemon +
         "[template.many]\nlist_params = [\"xs\"]\n[[template.many.use.d]]\nname = \"{xs}\"\n"
         "[[use.many]]\nxs = [\"a\", \"b\"]\n",
     {"t.toml:20:8: error: argument 'name' of template 'd' must be one string (here it gives 2)",
      "t.toml:21:1: note: in instance of 'many'"}},
    {"UnknownNameInsideAnInstance",
     kHead + "[template.d]\nparams = [\"name\"]\n[[template.d.class.k.allow]]\n"
             "senders = [\"{name}\"]\npermissions = [\"p\"]\nobjects = [\"init\"]\n"
             "[[use.d]]\nname = \"nobody\"\n",
     {"t.toml:13:12: error: unknown type or group 'nobody'",
      "t.toml:16:1: note: in instance of 'd'"}},
};

class BadTemplates : public ::testing::TestWithParam<BadTemplate> {};

// Compares the whole list, so a follow-on error caused by the first mistake, a missing note or a
// changed order fails the case just as a wrong message does.
TEST_P(BadTemplates, ReportExactlyTheirDiagnostics) {
    const policy::CompileResult r = compile(GetParam().text);
    EXPECT_FALSE(r.policy);
    EXPECT_EQ(headlines(r), GetParam().expected);
}

// The label becomes part of the test's name, so gtest needs it unique within the table and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BadTemplates, ::testing::ValuesIn(kBadTemplates),
                         [](const auto &p) { return std::string(p.param.label); });

TEST(Templates, TheExampleCompilesToTheBytesOfItsWrittenOutForm) {
    // TAVRIL_EXAMPLES has to expand to a string literal, because it is joined to the next literal
    // by the compiler and not at run time.
    const std::string dir = TAVRIL_EXAMPLES "/templates/";
    const policy::CompileResult templated =
        policy::compile_sources({{"services.toml", read_text(dir + "services.toml")}});
    const policy::CompileResult written = policy::compile_sources(
        {{"services-written.toml", read_text(dir + "services-written.toml")}});
    // Equal bytes say nothing about warnings, so the templated form is checked for them
    // separately. The two sources have different file names and must still encode alike, which
    // means neither the file name nor the use of templates may show in the canonical form.
    EXPECT_EQ(templated.warnings, 0u) << ::testing::PrintToString(headlines(templated));
    EXPECT_EQ(bytes_of(templated), bytes_of(written));
}

// A type's position in this list is its id, so comparing the list checks names and ids together. A
// failed compile gives an empty list, which then differs from what the test expects, instead of
// reading a policy that is not there.
std::vector<std::string> type_names(const policy::CompileResult &r) {
    std::vector<std::string> names;
    if (r.policy)
        names = r.policy->types;
    return names;
}

// Ids follow the order in which instances are written. With a then b, init is 0, a_t 1, b_q 2 and
// b_t 3. Putting c between them gives c_t the id 2 and pushes b_q to 3 and b_t to 4, while c at
// the end simply takes 4.
TEST(Templates, TypesFollowTheFilesOwnInTheOrderOfTheInstances) {
    const std::string base = kHead + kDaemon +
                             "[template.pair]\nparams = [\"x\"]\ntypes = [\"{x}_q\"]\n"
                             "[[template.pair.use.d]]\nname = \"{x}\"\n"
                             "[[template.pair.class.k.allow]]\nsenders = [\"{x}_q\"]\n"
                             "permissions = [\"p\"]\nobjects = [\"{x}_q\"]\n";
    const std::string a = "[[use.d]]\nname = \"a\"\n";
    const std::string b = "[[use.pair]]\nx = \"b\"\n";
    const std::string c = "[[use.d]]\nname = \"c\"\n";
    // A pair's own types come before those of the instance it holds.
    EXPECT_EQ(type_names(compile(base + a + b)),
              (std::vector<std::string>{"init", "a_t", "b_q", "b_t"}));
    // An instance added at the end keeps every id.
    EXPECT_EQ(type_names(compile(base + a + b + c)),
              (std::vector<std::string>{"init", "a_t", "b_q", "b_t", "c_t"}));
    // One added in the middle moves the ids of those after it.
    EXPECT_EQ(type_names(compile(base + a + c + b)),
              (std::vector<std::string>{"init", "a_t", "c_t", "b_q", "b_t"}));
}

// The error goes to the file given second and the note to the first. Column 11 is where the name
// starts, after the ten characters of "[template.". Both templates are empty, and that by itself
// draws no diagnostic.
TEST(Templates, ATemplateDefinedInTwoFilesNamesBoth) {
    const policy::CompileResult r = policy::compile_sources(
        {{"a.toml", kHead + "[template.d]\n"}, {"b.toml", "[template.d]\n"}});
    EXPECT_EQ(headlines(r),
              (std::vector<std::string>{"b.toml:1:11: error: template 'd' defined twice",
                                        "a.toml:10:11: note: first defined here"}));
}

// The template is defined in one file and used from the other. The base file declares only init,
// id 0, so the second file starts at 1: its instances make x_t with id 1 and y_t with id 2,
// although it has no types list of its own.
TEST(Templates, AModuleOfInstancesStartsAtItsFirstTypeId) {
    const policy::CompileResult r = policy::compile_sources(
        {{"base.toml", kHead + kDaemon},
         {"more.toml", "first_type_id = 1\n[[use.d]]\nname = \"x\"\n[[use.d]]\nname = \"y\"\n"}});
    EXPECT_EQ(type_names(r), (std::vector<std::string>{"init", "x_t", "y_t"}));
}

TEST(Templates, ListParametersGiveOneElementPerItemAndBracesEscape) {
    // Covers the places a list parameter can stand: in a list of types, in a group's members, and
    // in senders written as a bare string, which must still become three senders. The doubled
    // braces give the plain name {lit} and refer to no parameter.
    const std::string text = kHead +
                             "[template.t]\nlist_params = [\"xs\"]\n"
                             "types = [\"{xs}_t\", \"{{lit}}\"]\ngroups.all = [\"{xs}_t\"]\n"
                             "[[template.t.class.k.allow]]\nsenders = \"{xs}_t\"\n"
                             "permissions = [\"p\"]\nobjects = [\"all\", \"{{lit}}\"]\n"
                             "[[use.t]]\nxs = [\"a\", \"b\", \"c\"]\n";
    const policy::CompileResult r = compile(text);
    EXPECT_EQ(type_names(r), (std::vector<std::string>{"init", "a_t", "b_t", "c_t", "{lit}"}));
    // Outside a template braces have no special meaning, so the written-out form spells the type
    // {lit} with single braces.
    const std::string written = R"(policy_id = 1
types = ["init", "a_t", "b_t", "c_t", "{lit}"]
[groups]
all = ["a_t", "b_t", "c_t"]
[class.k]
id = 1
permissions = ["p"]
[[class.k.allow]]
senders = ["init"]
permissions = ["p"]
objects = ["init"]
[[class.k.allow]]
senders = ["a_t", "b_t", "c_t"]
permissions = ["p"]
objects = ["all", "{lit}"]
)";
    EXPECT_EQ(bytes_of(r), bytes_of(compile(written)));
}

TEST(Templates, GroupMembersOfEveryInstanceJoinOneGroup) {
    // Instances of b and c put groups between those they add to: the
    // members must still reach their own group, from both files.
    const std::string base = kHead +
                             "[groups]\na = [\"init\"]\n"
                             "[template.t]\nparams = [\"x\"]\ntypes = [\"{x}\"]\n"
                             "groups.b = [\"{x}\"]\ngroups.a = [\"{x}\"]\ngroups.c = \"{x}\"\n"
                             "[[use.t]]\nx = \"one\"\n[[use.t]]\nx = \"two\"\n";
    // The first file declares init, one and two with ids 0 to 2, so this file's only type must
    // start at 3.
    const std::string more = "first_type_id = 3\n[[use.t]]\nx = \"three\"\n";
    const policy::CompileResult r =
        policy::compile_sources({{"a.toml", base}, {"b.toml", more}});
    ASSERT_TRUE(r.policy) << ::testing::PrintToString(headlines(r));
    // A copy, because r is const and operator[] on a map may insert. A group that was never made
    // then reads as an empty list and fails its comparison instead of throwing.
    std::map<std::string, std::vector<uint32_t>> members = r.policy->groups;
    EXPECT_EQ(members["a"], (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(members["b"], (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(members["c"], (std::vector<uint32_t>{1, 2, 3}));
}

// ---- Random templated sources against their own expansion

// A random policy: a few types, a class, templates that declare types,
// join a group, derive names, allow, and use the templates before them
// with string and list arguments; instances of random templates.
std::string random_templated(std::mt19937 &rng) {
    // Gives 0 to n - 1, so n must not be zero. The C++ standard fixes the sequence of mt19937 but
    // not the results of its distributions, so the plain remainder yields the same sources with
    // every standard library.
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const size_t templates = 1 + pick(4);
    std::string s = "policy_id = 3\ntypes = [\"base\", \"other\"]\n"
                    "[groups]\nall = [\"base\"]\n[class.c]\nid = 2\n"
                    "permissions = [\"r\", \"w\", \"x\"]\n";
    for (size_t t = 0; t < templates; ++t) {
        // Appended, not added: g++ 12 warns falsely (-Wrestrict) on a literal
        // + a temporary string.
        const std::string name = std::string("t").append(std::to_string(t));
        // Each template takes the same two parameters, n and peers, so an instance or a nested use
        // can name whichever template was picked without adapting its arguments.
        s += "[template." + name + "]\nparams = [\"n\"]\nlist_params = [\"peers\"]\n";
        s += "types = [\"{n}_" + name + "\"";
        // One extra type for each peer: n = i0 with peers base and other makes i0_t0_base and
        // i0_t0_other in template t0, and an empty list makes none.
        if (pick(2)) s += ", \"{n}_" + name + "_{peers}\"";
        s += "]\ngroups.all = [\"{n}_" + name + "\"]\n";
        // Has to come before the allow blocks. In TOML a key belongs to the last header above it,
        // so after [[...allow]] this line would land in the allow and not in the template.
        if (pick(2)) s += "derive.base.\"{n}" + name + "\" = \"{n}_" + name + "\"\n";
        // The instance's own type is always among the senders, so this allow has a sender even
        // when peers is empty.
        s += "[[template." + name + ".class.c.allow]]\nsenders = [\"{n}_" + name +
             "\", \"{peers}\"]\npermissions = [\"r\"]\nobjects = [\"all\"]\n";
        // Here the list parameter is the only sender. An instance with empty peers leaves the
        // allow with no sender at all, and the source is still required to compile.
        if (pick(2))
            s += "[[template." + name + ".class.c.allow]]\nsenders = \"{peers}\"\n"
                 "permissions = [\"w\", \"x\"]\nobjects = [\"{n}_" + name + "\", \"other\"]\n";
        // Picks only from templates with a lower number, so no cycle can arise: t3 may use t0, t1
        // or t2, and t0 uses nothing.
        if (t > 0 && pick(2)) {
            const std::string inner = std::string("t").append(std::to_string(pick(t)));
            // The added _in and each template's suffix keep nested types distinct: i0 passed
            // through t2, t1 and t0 makes i0_t2, i0_in_t1 and i0_in_in_t0. The list is handed on
            // either as a bare string or as the one element of a list, and both forms must pass
            // all its items.
            s += "[[template." + name + ".use." + inner + "]]\nn = \"{n}_in\"\n" +
                 (pick(2) ? "peers = \"{peers}\"\n" : "peers = [\"{peers}\"]\n");
        }
    }
    const size_t instances = 1 + pick(8);
    // The index goes into n, so two instances of the same template never declare the same type.
    for (size_t i = 0; i < instances; ++i) {
        s += "[[use.t" + std::to_string(pick(templates)) + "]]\nn = \"i" + std::to_string(i) +
             "\"\npeers = [";
        // Distinct peers: a type named after each is declared once.
        if (pick(2)) s += "\"base\", ";
        // When only base was picked, the list ends in a comma, which TOML allows in arrays.
        if (pick(2)) s += "\"other\"";
        s += "]\n";
    }
    return s;
}

TEST(Templates, RandomSourcesCompileToTheBytesOfTheirExpansion) {
    // The fixed seed makes each run test the same 200 sources, so a failing round can be repeated.
    // The generator is shared by the rounds and must stay outside the loop, or each round would
    // build the same source.
    std::mt19937 rng(20);
    policy::CompileOptions quiet;
    // Random sources run into these two by chance. For example, w and x are granted only in the
    // optional second allow, so without it nobody holds them. Neither report says anything about
    // expansion.
    quiet.suppressed = {"unused-type", "unheld-permission"};
    for (int round = 0; round < 200; ++round) {
        const std::string text = random_templated(rng);
        const policy::CompileResult r = compile(text, quiet);
        ASSERT_TRUE(r.canonical) << text << ::testing::PrintToString(headlines(r));
        // The same text takes two routes: compiled directly, and expanded, printed and compiled
        // again. The printed text must therefore be valid source that needs no templates, not just
        // something readable.
        const policy::Expansion e = policy::expand_files({{"t.toml", text}}, quiet);
        ASSERT_EQ(e.errors, 0u);
        const std::string written = policy::print_expanded(e.declarations[0], e.sources);
        // No generated name contains this word, so finding it means a template or a reference to
        // one was left in the output. Without this check a printer that copied its input would
        // pass the byte comparison.
        ASSERT_EQ(written.find("template"), std::string::npos) << written;
        EXPECT_EQ(bytes_of(r), bytes_of(compile(written, quiet))) << text << "\n" << written;
    }
}

// ---- Places through the expansion

TEST(Templates, PlacesNameTheirInstanceChain) {
    const std::string text = kHead + kDaemon +
                             "[template.pair]\nparams = [\"x\"]\n[[template.pair.use.d]]\n"
                             "name = \"{x}\"\n[[use.pair]]\nx = \"a\"\n";
    const policy::Expansion e = policy::expand_files({{"t.toml", text}});
    ASSERT_EQ(e.errors, 0u);
    const policy::Declarations &d = e.declarations[0];
    // The instance's part of class k stays a separate entry and is not merged into the file's own.
    // Entry 0 is what the file wrote, entry 1 what the instance made.
    ASSERT_EQ(d.classes.size(), 2u);
    const policy::AllowDecl &allow = d.classes[1].allows.at(0);
    EXPECT_EQ(policy::describe_place(allow.at, e.sources),
              "t.toml:13:1 (in instance of 'd' at t.toml:19:1, in instance of 'pair' at "
              "t.toml:21:1)");
    EXPECT_EQ(policy::describe_place(d.classes[0].allows.at(0).at, e.sources), "t.toml:6:1");

    // The model's places: the allow at the template's line, its instances
    // innermost first.
    const policy::CompileResult r = compile(text);
    ASSERT_TRUE(r.policy) << ::testing::PrintToString(headlines(r));
    ASSERT_EQ(r.places.allows.size(), 2u);
    const policy::AllowPlace &expanded = r.places.allows[1];
    // Comparing the two as a tuple makes a failure print line and column together.
    EXPECT_EQ(std::tuple(expanded.at.line, expanded.at.column), std::tuple(13u, 1u));
    ASSERT_EQ(expanded.instances.size(), 2u);
    EXPECT_EQ(expanded.instances[0].line, 19u);
    EXPECT_EQ(expanded.instances[1].line, 21u);
    EXPECT_TRUE(r.places.allows[0].instances.empty());
}

// A never rule in a template holds for each instance: the one an instance
// breaks is reported at the template's line with the instance, and the
// expansion writes it out.
TEST(Templates, NeverRulesOfATemplateAreCheckedPerInstance) {
    const std::string tmpl = R"(
[template.q]
params = ["name", "purger"]
types = ["{name}_t"]
[[template.q.class.k.allow]]
senders = ["{purger}"]
permissions = ["p"]
objects = ["{name}_t"]
[[template.q.class.k.never]]
senders = ["init"]
permissions = ["p"]
objects = ["{name}_t"]
reason = "only {name}'s own purger"
)";
    // Here the purger is the instance's own type, so init gets nothing on a_t and the rule holds.
    // In the next one the purger is init, which is exactly the sender the rule forbids on b_t.
    const std::string fine = "[[use.q]]\nname = \"a\"\npurger = \"a_t\"\n";
    const std::string broken = "[[use.q]]\nname = \"b\"\npurger = \"init\"\n";
    EXPECT_EQ(compile(kHead + tmpl + fine).errors, 0u);
    const policy::CompileResult r = compile(kHead + tmpl + fine + broken);
    const std::vector<std::string> lines = headlines(r);
    ASSERT_FALSE(lines.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the wording after it open. The next check looks for the reason with {name}
    // already replaced by b.
    EXPECT_EQ(lines[0].rfind("t.toml:18:1: error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("only b's own purger"), std::string::npos) << lines[0];
    const std::string all = ::testing::PrintToString(lines);
    EXPECT_NE(all.find("t.toml:26:1: note: in instance of 'q'"), std::string::npos) << all;
    // If the rule were judged for the template as a whole, the instance that keeps it would be
    // named too.
    EXPECT_EQ(all.find("t.toml:23:1"), std::string::npos) << all;  // the fine instance

    const policy::Expansion e = policy::expand_files({{"t.toml", kHead + tmpl + fine}});
    const std::string written = policy::print_expanded(e.declarations[0], e.sources);
    EXPECT_NE(written.find("[[class.k.never]]"), std::string::npos) << written;
    EXPECT_NE(written.find("objects = [\"a_t\"]"), std::string::npos) << written;
}

TEST(Templates, ADeepChainOfInstancesShowsBothEndsAndCountsTheRest) {
    // t0 uses t1 uses ... t4999: the depth neither deepens a stack nor makes
    // each diagnostic longer than a few notes.
    constexpr int kDepth = 5000;
    // The templates have no parameters, so each use is a bare header and the chain is the only
    // thing that grows.
    std::string text = kHead;
    for (int k = 0; k < kDepth; ++k) {
        const std::string name = std::string("t").append(std::to_string(k));
        text += "[template." + name + "]\n";
        if (k + 1 < kDepth)
            text += "[[template." + name + ".use.t" + std::to_string(k + 1) + "]]\n";
    }
    // The unknown sender sits in the innermost template and is the only mistake in the source, so
    // its single error has all 5000 instances around it.
    text += "[[template.t" + std::to_string(kDepth - 1) +
            ".class.k.allow]]\nsenders = [\"nobody\"]\npermissions = [\"p\"]\n"
            "objects = [\"init\"]\n[[use.t0]]\n";
    const policy::CompileResult r = compile(text);
    ASSERT_EQ(r.diagnostics.size(), 1u) << ::testing::PrintToString(headlines(r));
    const std::vector<policy::Note> &notes = r.diagnostics[0].notes;
    // The nine innermost instances come first, t4999 down to t4991, then one note for those left
    // out, then the outermost: 9 + 4990 + 1 = 5000. The indexes below hold for a kInstanceNotes of
    // 10 and need changing with it.
    ASSERT_EQ(notes.size(), policy::kInstanceNotes + 1);
    EXPECT_EQ(notes[0].message, "in instance of 't4999'");
    EXPECT_EQ(notes[8].message, "in instance of 't4991'");
    EXPECT_EQ(notes[9].message, "(and 4990 instances more, from here)");
    EXPECT_EQ(notes[10].message, "in instance of 't0'");
    // std::get throws if the note's place is of another kind, and gtest reports that as a failure.
    const auto &last = std::get<policy::SourcePlace>(notes[10].where);
    EXPECT_EQ(last.instance, 0u);  // written in the file: the [[use.t0]]
}

// ---- The expansion cap

TEST(Templates, WhatInstancesWouldProduceIsCountedBeforeItIsMade) {
    // Each level uses the one below twice: 2^40 instances from 40 lines.
    std::string text = kHead + kDaemon;
    // The lowest level uses the daemon template, whose parameter is called name, while the levels
    // above pass x to each other. That is why the argument's name depends on the level.
    for (int level = 1; level <= 40; ++level) {
        const std::string name = std::string("l").append(std::to_string(level));
        const std::string below =
            level == 1 ? "d" : std::string("l").append(std::to_string(level - 1));
        const std::string arg = level == 1 ? "name" : "x";
        text += "[template." + name + "]\nparams = [\"x\"]\n";
        // The two suffixes keep names apart: r through two levels gives raa, rab, rba and rbb. No
        // type is declared twice, so the limit is the only error this source can lead to.
        for (const char *side : {"a", "b"})
            text += "[[template." + name + ".use." + below + "]]\n" + arg + " = \"{x}" + side +
                    "\"\n";
    }
    text += "[[use.l40]]\nx = \"r\"\n";
    // A lower limit than the default makes the same point sooner.
    policy::CompileOptions options;
    // 1 << 20 is 1048576, the figure the message must quote. Exactly one error is expected, so
    // expansion has to stop at the limit and not report it again for further instances.
    options.max_expansion = 1 << 20;
    const policy::CompileResult r = compile(text, options);
    EXPECT_FALSE(r.policy);
    ASSERT_EQ(r.errors, 1u) << ::testing::PrintToString(headlines(r));
    EXPECT_EQ(r.diagnostics[0].id, "expansion-limit");
    EXPECT_NE(r.diagnostics[0].message.find("the templates expand to more than 1048576"),
              std::string::npos);
}

TEST(Templates, LongArgumentsCountTowardsTheCap) {
    // A few names of a megabyte each are fine; a name repeated into each of
    // many elements is counted by its bytes.
    policy::CompileOptions small;
    // The type name comes to 300,000 bytes, three copies of a 100,000-byte argument. It must
    // exceed a cap of 1000 yet fit in 10,000, so length has to count, but not at one unit per
    // byte.
    small.max_expansion = 1000;
    const std::string big(100000, 'n');
    const std::string text = kHead + "[template.t]\nparams = [\"x\"]\ntypes = [\"{x}{x}{x}\"]\n"
                                     "[[use.t]]\nx = \"" + big + "\"\n";
    const policy::CompileResult r = compile(text, small);
    ASSERT_FALSE(r.diagnostics.empty());
    EXPECT_EQ(r.diagnostics[0].id, "expansion-limit");
    EXPECT_EQ(headlines(r)[0].substr(0, 13), "t.toml:13:1: ");
    small.max_expansion = 10000;
    const policy::CompileResult fits = compile(text, small);
    ASSERT_FALSE(fits.diagnostics.empty());
    // The type appears in no allow, so this report about the finished policy comes first once the
    // expansion fits.
    EXPECT_EQ(fits.diagnostics[0].id, "unused-type");
}


// Strings where no name of the language goes (a list inside a range table,
// a string class id) are no template strings: a reference in them is
// judged where it can be, kept as written where it cannot, never followed
// to an argument that is not there; and what such values copy into every
// instance counts towards the cap like any entry.
TEST(Templates, ValuesWhereNoNameGoesAreNeverSubstitutedBlindly) {
    const struct {
        const char *label;
        std::string body;
        std::string first;  // the first headline
    } cases[] = {
        {"ListInARangeTable", "groups.d.r = [\"{}\"]\n",
         "t.toml:12:8: error: a range table holds exactly 'from' and 'to'"},
        {"StringClassId", "[template.t.class.k]\nid = \"{zz}\"\n",
         "t.toml:13:6: error: unknown parameter 'zz' in template 't'"},
    };
    // Each case also uses the template with a valid argument, so the odd value is carried through
    // a real instance and not only read in the definition.
    for (const auto &c : cases) {
        const std::string text =
            kHead + "[template.t]\nparams = [\"x\"]\n" + c.body + "[[use.t]]\nx = \"y\"\n";
        const policy::CompileResult r = compile(text);
        EXPECT_FALSE(r.policy) << c.label;
        ASSERT_FALSE(headlines(r).empty()) << c.label;
        EXPECT_EQ(headlines(r)[0], c.first) << c.label << "\n"
                                           << ::testing::PrintToString(headlines(r));
    }
    // 10,000 strings nested where no name goes, in each of 2^12 instances:
    // refused by the cap before they are copied.
    std::string nested = "[template.d]\nparams = [\"name\"]\ngroups.d.r = [";
    // Each string is followed by a comma, the last one included, which TOML accepts.
    for (int k = 0; k < 10000; ++k) nested += "\"s\", ";
    nested += "]\n";
    std::string text = kHead + nested;
    for (int level = 1; level <= 12; ++level) {
        const std::string name = "l" + std::to_string(level);
        const std::string below = level == 1 ? "d" : "l" + std::to_string(level - 1);
        const std::string arg = level == 1 ? "name" : "x";
        text += "[template." + name + "]\nparams = [\"x\"]\n";
        for (const char *side : {"a", "b"})
            text += "[[template." + name + ".use." + below + "]]\n" + arg + " = \"{x}" + side + "\"\n";
    }
    text += "[[use.l12]]\nx = \"r\"\n";
    policy::CompileOptions options;
    // 4096 instances times 10,000 strings is 40,960,000, well over this cap of 16,777,216. The
    // instances alone number 8191 over all levels, far below it, so the limit is reached only if
    // the nested strings are counted.
    options.max_expansion = 1 << 24;
    const policy::CompileResult r = compile(text, options);
    EXPECT_FALSE(r.policy);
    ASSERT_FALSE(r.diagnostics.empty());
    // The limit must come first, ahead of the range-table error that the same kind of value gets
    // in the first case above.
    EXPECT_EQ(r.diagnostics[0].id, "expansion-limit") << ::testing::PrintToString(headlines(r));
}

}  // namespace
