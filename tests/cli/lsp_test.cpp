// The language server (`tavril lsp`): its protocol in memory against exact
// answers, its positions, and the program's framing and exit codes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "index.h"
#include "policy/testing/random.h"
#include "policy/source.h"
#include "policy/source_read.h"
#include "jsonrpc.h"
#include "server.h"
#include "text.h"
#include "workspace.h"

namespace {

namespace fs = std::filesystem;
using tavril::lsp::json;
using tavril::lsp::Server;
using tavril::lsp::Text;
using tavril::lsp::TextPosition;

// The documents under this URI live in memory alone; hover texts show the same location as the
// plain path /w/policy.toml, so changing it changes the expected strings too. Expected lists
// across files put this document before the second one.
const std::string kUri = "file:///w/policy.toml";
const std::string kSecondUri = "file:///w/second.toml";

// A small policy with a typo ("quue") on line 8 (0-based 7).
const std::string kTypo =
    "policy_id = 7\n"                                 // 0
    "types = [\"init\", \"queue\", \"user\"]\n"       // 1
    "[groups]\n"                                      // 2
    "people = [\"user\"]\n"                           // 3
    "[class.spool]\n"                                 // 4
    "id = 3\n"                                        // 5
    "permissions = [\"submit\", \"cancel\"]\n"        // 6
    "[[class.spool.allow]]\n"                         // 7
    "senders = [\"people\", \"init\"]\n"              // 8
    "permissions = [\"submit\", \"cancel\"]\n"        // 9
    "objects = [\"quue\"]\n";                         // 10

// With an id the message is a request that must be answered; without one it has no "id" key at
// all, which makes it a notification under JSON-RPC.
json message(const std::string &method, json params, std::optional<int> id = std::nullopt) {
    json m = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    if (id) m["id"] = *id;
    return m;
}

// The parameters shared by the requests that point into a document. Both numbers count from zero,
// and the character counts UTF-16 code units, not bytes. Callers add further keys, such as
// "context" or "newName", to the returned object.
json at(const std::string &uri, uint32_t line, uint32_t character) {
    return {{"textDocument", {{"uri", uri}}}, {"position", {{"line", line}, {"character", character}}}};
}

json range(uint32_t l0, uint32_t c0, uint32_t l1, uint32_t c1) {
    return {{"start", {{"line", l0}, {"character", c0}}}, {"end", {{"line", l1}, {"character", c1}}}};
}

// A server answering in memory, checks inline.
struct Client {
    // Everything the server sent, in order: answers, notifications and its own requests. It is
    // declared before the server, so it exists before the callback can run and is destroyed after
    // the server.
    std::vector<json> out;
    // Without the worker thread and with no delay, a check is finished when handle() returns, so a
    // test can look at the output right after a call. The callback captures this, so a Client must
    // stay where it was built and not be copied or moved.
    Server server{[this](const json &m) { out.push_back(m); }, {.threaded = false, .debounce = std::chrono::milliseconds(0), .compile = {}}};
    int next_id = 1;

    // Nothing is returned because no answer is due; what a notification causes is read from the
    // collected output.
    void notify(const std::string &method, json params) { server.handle(message(method, std::move(params)).dump()); }
    // The answer to one request: its result, or its error.
    json call(const std::string &method, json params) {
        // A fresh id for each call keeps the search below from picking up the answer to an earlier
        // one, as the output is never emptied.
        const int id = next_id++;
        server.handle(message(method, std::move(params), id).dump());
        // The keys are tested before they are read, because operator[] on a const json object must
        // not be given a missing key. An error comes back wrapped as {"error": ...}, so a test can
        // tell it from a result and read its code.
        for (const json &m : out)
            if (m.contains("id") && m["id"] == id) return m.contains("result") ? m["result"] : json{{"error", m["error"]}};
        // The failure is recorded but the test goes on. The null returned here looks like a valid
        // null result, so it is this record that tells the two apart.
        ADD_FAILURE() << "no answer to " << method;
        return nullptr;
    }
    // The handshake that has to come before other requests. A null rootUri names no workspace
    // folder, so a test that needs files from disk sends its own initialize instead.
    void start() {
        call("initialize", {{"rootUri", nullptr}, {"capabilities", json::object()}});
        notify("initialized", json::object());
    }
    // Sends the full text of the document. The version is echoed in the diagnostics, which lets a
    // test tell which text they belong to.
    void open(const std::string &uri, const std::string &text, int version = 1) {
        notify("textDocument/didOpen",
               {{"textDocument", {{"uri", uri}, {"languageId", "toml"}, {"version", version}, {"text", text}}}});
    }
    // The diagnostics last published for a document.
    json diagnostics(const std::string &uri) const {
        // Searched from the newest message back, since each publication replaces the one before it
        // for that document. value() with a default copes with answers, which have no "method".
        for (auto it = out.rbegin(); it != out.rend(); ++it)
            if (it->value("method", "") == "textDocument/publishDiagnostics" && (*it)["params"]["uri"] == uri)
                return (*it)["params"];
        // Null means that nothing was ever published for this document, unlike a publication whose
        // list is empty.
        return nullptr;
    }
};

// Walks one server through its states in order: before initialize, running, after shutdown, and
// after exit. The steps depend on each other, because the same hover request is refused with a
// different code before initialize (-32002, not initialized) and after shutdown (-32600, invalid
// request).
TEST(LspLifecycle, AnswersAsTheProtocolSays) {
    Client c;
    EXPECT_EQ(c.call("textDocument/hover", at(kUri, 0, 0))["error"]["code"], -32002);
    const json init = c.call("initialize", {{"rootUri", nullptr}});
    // The value 2 announces incremental changes, which is what allows the tests below to send a
    // range with its replacement text instead of a whole document.
    EXPECT_EQ(init["capabilities"]["textDocumentSync"], json({{"openClose", true}, {"change", 2}}));
    EXPECT_EQ(init["capabilities"]["positionEncoding"], "utf-16");
    // A second initialize is an invalid request. The next two lines separate an unknown method
    // (-32601) from a known one whose parameters are missing (-32602).
    EXPECT_EQ(c.call("initialize", json::object())["error"]["code"], -32600);
    EXPECT_EQ(c.call("textDocument/formatting", json::object())["error"]["code"], -32601);
    EXPECT_EQ(c.call("textDocument/hover", json::object())["error"]["code"], -32602);
    // The number of messages is compared, not their content: a notification has no id by which a
    // wrong answer to it could be looked up.
    const size_t before = c.out.size();
    c.notify("$/cancelRequest", {{"id", 99}});
    c.notify("workspace/didChangeConfiguration", json::object());
    EXPECT_EQ(c.out.size(), before) << "notifications get no answer";
    // Text that is no JSON gives a parse error (-32700). No id could be read from it, so the
    // answer must carry a null id.
    c.server.handle("{not json");
    EXPECT_EQ(c.out.back()["error"]["code"], -32700);
    EXPECT_TRUE(c.out.back()["id"].is_null());
    // This one parses, but an array of numbers is no request object, so the code is that of an
    // invalid request and not of a parse error.
    c.server.handle("[1, 2]");
    EXPECT_EQ(c.out.back()["error"]["code"], -32600);
    EXPECT_TRUE(c.call("shutdown", nullptr).is_null());
    EXPECT_EQ(c.call("textDocument/hover", at(kUri, 0, 0))["error"]["code"], -32600);
    EXPECT_FALSE(c.server.exit_code());
    // The shutdown answered above is what makes this exit end with 0; the next test sends the same
    // notification without it and gets 1.
    c.notify("exit", nullptr);
    EXPECT_EQ(c.server.exit_code(), 0);
}

TEST(LspLifecycle, ExitWithoutShutdownIsOne) {
    Client c;
    c.start();
    c.notify("exit", nullptr);
    EXPECT_EQ(c.server.exit_code(), 1);
}

TEST(LspDiagnostics, PublishedOnOpenAndClearedByAnIncrementalChange) {
    Client c;
    c.start();
    c.open(kUri, kTypo);
    const json published = c.diagnostics(kUri);
    ASSERT_FALSE(published.is_null());
    EXPECT_EQ(published["version"], 1);
    EXPECT_EQ(published["diagnostics"],
              json::array({{{"code", "unknown-name"},
                            {"message", "unknown type or group 'quue' (did you mean 'queue'?)"},
                                          {"range", range(10, 11, 10, 17)},
                                          {"severity", 1},
                                          {"source", "tavril"}}}));
    // Insert the missing "e": quue -> queue.
    c.notify("textDocument/didChange", {{"textDocument", {{"uri", kUri}, {"version", 2}}},
                                         {"contentChanges", {{{"range", range(10, 14, 10, 14)}, {"text", "e"}}}}});
    // The empty list has to be published, since an editor keeps showing the last diagnostics it
    // received. The edit put "e" at column 14, between "qu" and "ue", and the answer carries
    // version 2.
    EXPECT_EQ(c.diagnostics(kUri), json({{"uri", kUri}, {"version", 2}, {"diagnostics", json::array()}}));
}

TEST(LspDiagnostics, ColumnsCountUtf16AndNotesBecomeRelatedInformation) {
    Client c;
    c.start();
    // The emoji is 4 bytes and 2 code units; the name after it starts at
    // byte 13 and code unit 11.
    c.open(kUri, "policy_id = 1\ntypes = [\"a\", \"a\"]\n[groups]\ng = [\"\xF0\x9F\x98\x80\", \"quue\"]\n");
    // Three problems in source order: the second "a", the emoji as an unknown name, and "quue".
    // The last one sits behind the emoji on its line, so it shows whether bytes or code units were
    // counted.
    const json d = c.diagnostics(kUri)["diagnostics"];
    ASSERT_EQ(d.size(), 3u) << d.dump();
    EXPECT_EQ(d[0]["message"], "type 'a' defined twice");
    EXPECT_EQ(d[0]["code"], "defined-twice");
    // The error is placed on the second definition, columns 14 to 17, and the related information
    // points back to the first, columns 9 to 12. Both ranges include the quotes.
    EXPECT_EQ(d[0]["range"], range(1, 14, 1, 17));
    EXPECT_EQ(d[0]["relatedInformation"][0]["location"]["range"], range(1, 9, 1, 12));
    EXPECT_EQ(d[0]["relatedInformation"][0]["location"]["uri"], kUri);
    EXPECT_EQ(d[1]["range"]["start"], json({{"line", 3}, {"character", 5}}));
    EXPECT_EQ(d[2]["range"], range(3, 11, 3, 17));
}

TEST(LspDiagnostics, WarningOptionsApplyAsToCompile) {
    struct Case {
        tavril::policy::CompileOptions options;
        json diagnostics;  // of a source with one unused type
    };
    // In the protocol severity 1 is an error and 2 a warning; the code stays "unused-type" when
    // the warning is promoted.
    const json warning = {{"code", "unused-type"}, {"severity", 2}};
    const json error = {{"code", "unused-type"}, {"severity", 1}};
    // The same source under four settings: the default warns, werror promotes every warning,
    // werror_ids promotes the named one, and suppressed drops it, which still publishes an empty
    // list.
    const Case cases[] = {
        {{}, json::array({warning})},
        {{.werror = true}, json::array({error})},
        {{.werror_ids = {"unused-type"}}, json::array({error})},
        {{.suppressed = {"unused-type"}}, json::array()},
    };
    for (const Case &k : cases) {
        std::vector<json> out;
        // Client always uses default compile options, so each case builds its own server. It is
        // unthreaded, so the diagnostics are there once didOpen has been handled.
        Server server([&](const json &m) { out.push_back(m); },
                      {.threaded = false, .debounce = std::chrono::milliseconds(0), .compile = k.options});
        server.handle(message("initialize", {{"rootUri", nullptr}}, 1).dump());
        server.handle(message("textDocument/didOpen", {{"textDocument", {{"uri", kUri}, {"version", 1},
                                                                         {"text", "policy_id = 1\ntypes = [\"lonely\"]\n"}}}}).dump());
        // Just the code and the severity are kept, so the wording and the range of the message do
        // not matter here. The publication is taken to be the last message the server sent.
        json got = json::array();
        for (const json &d : out.back()["params"]["diagnostics"]) got.push_back({{"code", d["code"]}, {"severity", d["severity"]}});
        EXPECT_EQ(got, k.diagnostics);
    }
}

TEST(LspDiagnostics, ANewerCheckIsNeverOverwrittenByAnOlderOne) {
    // With the worker thread: many edits in a row, each alternating between
    // a typo and its fix; whatever was checked in between, the last
    // publication is the last version's.
    std::mutex m;
    // The worker thread may call the callback while this thread is sending edits, hence the lock
    // around each push. The mutex and the vector are declared before the server so that they
    // outlive it.
    std::vector<json> out;
    Server server([&](const json &msg) {
        std::lock_guard lock(m);
        out.push_back(msg);
    }, {.threaded = true, .debounce = std::chrono::milliseconds(0), .compile = {}});
    server.handle(message("initialize", {{"rootUri", nullptr}}, 1).dump());
    server.handle(message("textDocument/didOpen", {{"textDocument", {{"uri", kUri}, {"version", 1}, {"text", kTypo}}}}).dump());
    std::string fixed = kTypo;
    fixed.replace(fixed.find("quue"), 4, "queue");
    // Odd versions carry the typo and even ones the fix, so the last version, 40, must end with no
    // diagnostics. A change without a range replaces the whole text.
    for (int version = 2; version <= 40; ++version)
        server.handle(message("textDocument/didChange",
                              {{"textDocument", {{"uri", kUri}, {"version", version}}},
                               {"contentChanges", {{{"text", version % 2 ? kTypo : fixed}}}}}).dump());
    // Checks may still be running after the last edit, so the output is read once the server is
    // idle. The lock is taken after the wait: held during it, it would block a callback that still
    // has to deliver its message.
    server.wait_idle();
    std::lock_guard lock(m);
    json last;
    // Versions must rise strictly but need not be consecutive, as a check may be skipped when a
    // newer edit arrives. Starting from 0 lets version 1 pass.
    int64_t previous = 0;
    for (const json &msg : out) {
        if (msg.value("method", "") != "textDocument/publishDiagnostics") continue;
        EXPECT_GT(msg["params"]["version"].get<int64_t>(), previous) << "an older version published after a newer one";
        previous = msg["params"]["version"].get<int64_t>();
        last = msg["params"];
    }
    EXPECT_EQ(last["version"], 40);
    EXPECT_TRUE(last["diagnostics"].empty()) << last.dump();
}

TEST(LspNames, HoverDefinitionReferences) {
    Client c;
    c.start();
    std::string fixed = kTypo;
    fixed.replace(fixed.find("quue"), 4, "queue");
    // The typo is corrected first because the hover on "user" counts grants. As a member of
    // people, user holds submit and cancel on queue, which makes the 2 grants expected below; its
    // id 2 is its place in the types list, counted from zero.
    c.open(kUri, fixed);
    // On "people" in the senders list.
    const json hover = c.call("textDocument/hover", at(kUri, 8, 13));
    EXPECT_EQ(hover["contents"]["value"],
              "**group** `people`\n\nDeclared in /w/policy.toml:4.\n\nMembers: `user`.\n\n");
    EXPECT_EQ(hover["range"], range(8, 12, 8, 18));
    // On "user": its id, groups and what it holds.
    EXPECT_EQ(c.call("textDocument/hover", at(kUri, 3, 12))["contents"]["value"],
              "**type** `user`, id 2\n\nDeclared in /w/policy.toml:2.\n\nIn groups: `people`.\n\n"
              "Holds 2 (permission, object) grants as a sender; receives 0 as an object.\n");
    // The holders are listed as types: the group people from the senders has been expanded to its
    // member user.
    EXPECT_EQ(c.call("textDocument/hover", at(kUri, 9, 17))["contents"]["value"],
              "**permission** `submit` of class `spool`\n\nDeclared in /w/policy.toml:7.\n\nHeld by: `init`, `user`.\n");
    EXPECT_EQ(c.call("textDocument/definition", at(kUri, 8, 13)),
              json::array({{{"uri", kUri}, {"range", range(3, 0, 3, 6)}}}));
    json refs = at(kUri, 1, 19);
    refs["context"] = {{"includeDeclaration", true}};
    EXPECT_EQ(c.call("textDocument/references", refs),
              json::array({{{"uri", kUri}, {"range", range(1, 18, 1, 23)}},
                           {{"uri", kUri}, {"range", range(10, 12, 10, 17)}}}));
    // A place without a name gives a null result and not an error, so an editor shows nothing
    // there.
    EXPECT_TRUE(c.call("textDocument/hover", at(kUri, 0, 3)).is_null()) << "policy_id is no name";
}

TEST(LspNames, RenameAcrossFilesRefusesATakenName) {
    Client c;
    c.start();
    c.open(kUri, "policy_id = 1\ntypes = [\"a\", \"b\"]\n");
    // The first document defines types 0 and 1, so this module starts at 2. The name "a" is used
    // here both alone and as the low bound of the range "a..b".
    c.open(kSecondUri, "first_type_id = 2\ntypes = [\"c\"]\n[derive.c]\nrun = \"a\"\nother = \"a..b\"\n");
    // In this line the name covers column 7 alone, so character 8 is the position just after it. A
    // cursor at the end of a name still counts as being on it.
    const json edit = c.call("textDocument/rename", [&] { json p = at(kSecondUri, 3, 8); p["newName"] = "alpha"; return p; }());
    // The edits cover the text between the quotes, and of "a..b" just the bound "a" is replaced.
    // The definition in the first document changes although the request came from the second.
    const json expected = {
        {"changes",
         {{kUri, json::array({{{"range", range(1, 10, 1, 11)}, {"newText", "alpha"}}})},
          {kSecondUri, json::array({{{"range", range(3, 7, 3, 8)}, {"newText", "alpha"}},
                                    {{"range", range(4, 9, 4, 10)}, {"newText", "alpha"}}})}}}};
    EXPECT_EQ(edit, expected);
    // One name is taken in the same document and the other in the second one; both are refused.
    // The server returns edits and does not apply them, so the positions stay valid for the
    // requests that follow.
    for (const char *taken : {"b", "c"}) {
        json p = at(kUri, 1, 10);
        p["newName"] = taken;
        EXPECT_EQ(c.call("textDocument/rename", p)["error"]["code"], -32803) << taken;
    }
    // An empty name is refused, and so is one with two dots, which would read as a range where it
    // is used.
    for (const char *bad : {"", "x..y"}) {
        json p = at(kUri, 1, 10);
        p["newName"] = bad;
        EXPECT_EQ(c.call("textDocument/rename", p)["error"]["code"], -32803) << bad;
    }
    // A name that needs escaping is written escaped.
    json p = at(kUri, 1, 10);
    // The new text goes between existing quotes, so a quote within the name has to be written with
    // a backslash or it would end the string early.
    p["newName"] = "q\"t";
    EXPECT_EQ(c.call("textDocument/rename", p)["changes"][kUri][0]["newText"], "q\\\"t");
}

// A template defined in one file and used in another.
const std::string kTemplate =
    "types = [\"init\", \"staff\"]\n"                  // 0
    "[class.log]\n"                                    // 1
    "id = 1\n"                                         // 2
    "permissions = [\"append\"]\n"                     // 3
    "[template.daemon]\n"                              // 4
    "params = [\"name\"]\n"                            // 5
    "list_params = [\"clients\"]\n"                    // 6
    "types = [\"{name}_t\"]\n"                         // 7
    "[[template.daemon.class.log.allow]]\n"            // 8
    "senders = [\"staff\", \"{clients}\"]\n"           // 9
    "permissions = [\"append\"]\n"                     // 10
    "objects = [\"{name}_t\"]\n";                      // 11
// Two instances of daemon, the second with an empty list parameter. The template other supplies a
// taken name for the rename, and more supplies a group named nowhere else. The test addresses
// these lines by number, so a line added here shifts its positions.
const std::string kInstances =
    "[[use.daemon]]\n"                                 // 0
    "name = \"cron\"\n"                                // 1
    "clients = [\"init\"]\n"                           // 2
    "[[use.daemon]]\n"                                 // 3
    "name = \"ntp\"\n"                                 // 4
    "clients = []\n"                                   // 5
    "[template.other]\n"                               // 6
    "params = [\"x\"]\n"                               // 7
    "[[class.log.never]]\n"                            // 8
    "senders = [\"staff\"]\n"                          // 9
    "permissions = [\"append\"]\n"                     // 10
    "objects = [\"init\"]\n"                           // 11
    "[template.more]\n"                                // 12
    "groups.fresh = [\"staff\"]\n";                    // 13

TEST(LspNames, TemplatesAcrossFiles) {
    Client c;
    c.start();
    c.open(kUri, kTemplate);
    c.open(kSecondUri, kInstances);
    const auto loc = [](const std::string &uri, uint32_t line, uint32_t b, uint32_t e) {
        return json{{"uri", uri}, {"range", range(line, b, line, e)}};
    };
    // The declaration comes first, followed by the uses in file and text order. The header of the
    // body's allow table counts as a use, as does each [[use.daemon]].
    const json daemon = json::array({loc(kUri, 4, 10, 16), loc(kUri, 8, 11, 17), loc(kSecondUri, 0, 6, 12),
                                     loc(kSecondUri, 3, 6, 12)});
    // The last entry lies in the template more, which has no instance: names in a template's body
    // are found whether or not it is used.
    const json staff = json::array({loc(kUri, 0, 18, 23), loc(kUri, 9, 12, 17), loc(kSecondUri, 9, 12, 17),
                                    loc(kSecondUri, 13, 17, 22)});
    const json append = json::array({loc(kUri, 3, 16, 22), loc(kUri, 10, 16, 22), loc(kSecondUri, 10, 16, 22)});
    struct Case {
        std::string uri;
        uint32_t line, character;
        json references;  // with the declaration
    };
    // Each row puts the cursor on a different use and expects the full list of references, so the
    // answer must not depend on where the question was asked.
    const Case cases[] = {
        {kSecondUri, 0, 8, daemon},   // at an instance
        {kUri, 8, 13, daemon},        // at a body's header
        {kUri, 9, 13, staff},         // in a template's allow
        {kSecondUri, 9, 14, staff},   // in a never rule
        {kSecondUri, 10, 18, append}, // a never rule's permission
    };
    for (const Case &k : cases) {
        json p = at(k.uri, k.line, k.character);
        p["context"] = {{"includeDeclaration", true}};
        EXPECT_EQ(c.call("textDocument/references", p), k.references) << k.line << ":" << k.character;
        // Relies on the lists above having the declaration as their first element; a definition
        // answer holds that place and nothing else.
        EXPECT_EQ(c.call("textDocument/definition", at(k.uri, k.line, k.character)), json::array({k.references[0]}))
            << k.line << ":" << k.character;
    }
    // The plain and the list parameters are shown as one list, with params first. The two
    // instances are counted across files, though the template is declared in the other one.
    EXPECT_EQ(c.call("textDocument/hover", at(kSecondUri, 3, 9))["contents"]["value"],
              "**template** `daemon`: params `name`, `clients`; 2 instances\n\nDeclared in /w/policy.toml:5.\n\n");
    // Each cursor is within the braces of a parameter: {name} in the types, {clients} in the
    // senders, and {name} in the objects.
    for (const auto &[line, character] : {std::pair{7u, 12u}, {9u, 25u}, {11u, 13u}})
        EXPECT_TRUE(c.call("textDocument/hover", at(kUri, line, character)).is_null()) << "{param} is no name, line " << line;
    // Rename: every header and instance; a taken template name is refused.
    json p = at(kSecondUri, 3, 9);
    p["newName"] = "service";
    // Groups the same four places by document. Indexing a missing URI creates a null value, and
    // push_back turns it into an array, so no list has to be prepared.
    json expected = json::object();
    for (const json &l : daemon) expected[l["uri"].get<std::string>()].push_back({{"range", l["range"]}, {"newText", "service"}});
    EXPECT_EQ(c.call("textDocument/rename", p), json({{"changes", expected}}));
    p["newName"] = "other";
    EXPECT_EQ(c.call("textDocument/rename", p)["error"]["code"], -32803);
    std::vector<std::string> symbols;
    for (const json &s : c.call("workspace/symbol", {{"query", "e"}})) symbols.push_back(s["name"]);
    // These declared names contain an "e", in file and text order; init, staff and log do not. The
    // group fresh has one too but is not expected here, since it appears just as a groups entry in
    // a template body.
    EXPECT_EQ(symbols, (std::vector<std::string>{"append", "daemon", "other", "more"}));
    // A template's groups.NAME adds to a group, declared elsewhere or not.
    const std::string fresh = c.call("textDocument/hover", at(kSecondUri, 13, 9))["contents"]["value"];
    // Just the first line is compared, which fixes the kind and the name and leaves the details of
    // the hover open.
    EXPECT_EQ(fresh.substr(0, fresh.find('\n')), "**group** `fresh`");
}

TEST(LspNames, CompletionOffersWhatBelongsAtThePlace) {
    struct Case {
        const char *text;  // the cursor is at its end
        std::vector<std::string> labels;
    };
    // Each case is appended to this text. With nothing appended the cursor is still in the table
    // of class k, and its keys are offered although id and permissions are already written there.
    const std::string head = "types = [\"a\", \"b\"]\n[groups]\ng = [\"a\"]\n[class.k]\nid = 1\npermissions = [\"p\", \"q\"]\n";
    // The labels are compared in order. Many texts stop inside a string or a header, so they do
    // not parse, yet the names declared before the cursor must be offered. A name already in the
    // list, such as "a" in the senders, is offered again.
    const Case cases[] = {
        {"", {"id", "policy_id", "permissions", "no_rule"}},
        {"[[class.k.allow]]\n", {"senders", "permissions", "objects"}},
        {"[[class.k.allow]]\npermissions = [\"", {"p", "q"}},
        {"[[class.k.allow]]\nsenders = [\"a\", \"", {"a", "b", "g"}},
        {"[derive.a]\nrun = \"", {"a", "b", "g"}},
        {"[[class.k.never]]\n", {"senders", "permissions", "objects", "except_senders", "except_objects", "reason"}},
        {"[[class.k.never]]\nexcept_objects = [\"", {"a", "b", "g"}},
        {"[[never_reach]]\n", {"from", "to", "through", "reason"}},
        {"[derive.a]\nrun = \"b\"\n[[never_reach]]\nthrough = [\"", {"run"}},
        {"[template.t]\n", {"params", "list_params", "types", "groups", "derive", "derive_id", "class", "use"}},
        {"[[template.t.class.k.allow]]\npermissions = [\"", {"p", "q"}},
        {"[template.t]\n[template.u]\n[[use.", {"t", "u"}},
        {"[template.t]\nparams = [\"n\"]\nlist_params = [\"m\"]\n[[use.t]]\n", {"n", "m"}},
    };
    for (const Case &k : cases) {
        Client c;
        c.start();
        const std::string text = head + k.text;
        c.open(kUri, text);
        const Text t(text);
        // The cursor is computed from the byte length of the text by the same class that has its
        // own position tests below, so the cases need no hand-counted lines.
        const TextPosition end = t.position(text.size());
        std::vector<std::string> labels;
        for (const json &item : c.call("textDocument/completion", at(kUri, end.line, end.character)))
            labels.push_back(item["label"]);
        EXPECT_EQ(labels, k.labels) << k.text;
    }
}

TEST(LspFixes, CodeActionsApplyTheSuggestedFix) {
    struct Case {
        std::string text;
        std::string fixed;  // after the one action the diagnostics suggest
    };
    // It ends inside the allow table, just before its objects, so each case adds that line and
    // with it the one mistake to be fixed.
    const std::string base = "policy_id = 1\ntypes = [\"a\", \"b\", \"c\"]\n[class.k]\nid = 1\npermissions = [\"p\"]\n"
                             "[[class.k.allow]]\nsenders = [\"a\"]\npermissions = [\"p\"]\n";
    // The fixes replace a misspelt name, one bound of a range, or a key. A reversed range has its
    // ends exchanged, while in the inline table the keys from and to change places and the values
    // stay where they are.
    const Case cases[] = {
        {base + "objects = [\"bb\"]\n", base + "objects = [\"b\"]\n"},
        {base + "objects = [\"a..cc\"]\n", base + "objects = [\"a..c\"]\n"},
        {base + "objects = [\"c..a\"]\n", base + "objects = [\"a..c\"]\n"},
        {base + "objects = [{ from = \"c\", to = \"a\" }]\n", base + "objects = [{ to = \"c\", from = \"a\" }]\n"},
        {"polcy_id = 1\ntypes = [\"a\"]\n", "policy_id = 1\ntypes = [\"a\"]\n"},
    };
    for (const Case &k : cases) {
        Client c;
        c.start();
        c.open(kUri, k.text);
        const json d = c.diagnostics(kUri)["diagnostics"];
        ASSERT_FALSE(d.empty()) << k.text;
        // The diagnostics are handed back as the server published them, in the way an editor asks
        // for fixes at the place of a problem.
        const json actions = c.call("textDocument/codeAction",
                                    {{"textDocument", {{"uri", kUri}}}, {"range", d[0]["range"]},
                                     {"context", {{"diagnostics", d}}}});
        // Exactly one action may be offered. Just its first edit is applied below, so that single
        // edit has to carry the whole fix.
        ASSERT_EQ(actions.size(), 1u) << k.text << "\n" << d.dump();
        const json edit = actions[0]["edit"]["changes"][kUri][0];
        Text t(k.text);
        // Applying the edit and comparing the complete text checks the range and the new text
        // together: a range off by one column would leave a stray character behind.
        t.replace({{edit["range"]["start"]["line"], edit["range"]["start"]["character"]},
                   {edit["range"]["end"]["line"], edit["range"]["end"]["character"]}},
                  edit["newText"].get<std::string>());
        EXPECT_EQ(t.str(), k.fixed);
    }
}

TEST(LspFixes, MissingFirstTypeIdIsAdded) {
    Client c;
    c.start();
    c.open(kUri, "policy_id = 1\ntypes = [\"a\", \"b\"]\n[groups]\ng = [\"a\", \"b\", \"c\"]\n");
    c.open(kSecondUri, "# module\ntypes = [\"c\"]\n");
    // The problem is reported in the second document, which declares types without saying where
    // their ids start.
    json d = c.diagnostics(kSecondUri)["diagnostics"];
    ASSERT_FALSE(d.empty());
    const json actions = c.call("textDocument/codeAction", {{"textDocument", {{"uri", kSecondUri}}}, {"range", d[0]["range"]},
                                                            {"context", {{"diagnostics", d}}}});
    ASSERT_EQ(actions.size(), 1u) << d.dump();
    EXPECT_EQ(actions[0]["edit"]["changes"][kSecondUri][0],
              json({{"range", range(1, 0, 1, 0)}, {"newText", "first_type_id = 2\n"}}));
}

TEST(LspRobust, AnyDocumentAndPositionIsAnswered) {
    // Invalid UTF-8 reaches the server only from disk (JSON carries
    // Unicode): the documents are workspace files.
    const std::string docs[] = {
        "types = [", "[class.", "[[class.k.allow]]\nsenders = [\"\xff\xfe\", \"\xC3\"", "policy_id = \"\n\n\n",
        "types = [\"a\"]\n[groups]\ng = [\"a\", \"", "types = [\"\xED\xA0\x80\xF0\x9F\x98\"]",
        std::string("types = [\"a\0b\"]", 15),
        "[derive.a]\nrun = {from = \"a\", to = }\n]]]]]][[[[[{{{{\"\"\"",
        "types = [\"a\"]\n[derive.a]\n\"\xff\" = \"a\"\n[class.\"\xfe\"]\nid = 1\npermissions = [\"\xff\"]",
        "[template.", "[[template.t.use]]\n[[template.t.", "derive.a.run = \"b\"\ntemplate.t.derive.c.d = 1\n[[use.",
        "[template.t]\nparams = [\"{\", 3]\nderive.x = 1\n[[use.t]]\n\"{\" = [",
        "[[template.t.class.k.never]]\nexcept_senders = [\"{x\"\n[[never_reach]]\nthrough = [{",
    };
    // Besides ordinary places there is a character far past its line and a line and character of
    // 4,000,000,000, which fit 32 bits unsigned but not signed and leave little room for
    // additions.
    const TextPosition positions[] = {{0, 0}, {0, 3}, {1, 7}, {2, 10}, {0, 1000000}, {4000000000u, 4000000000u}};
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const fs::path dir = fs::temp_directory_path() / ("lsp_robust_" + std::to_string(getpid()));
    for (const std::string &doc : docs) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / "p.toml", std::ios::binary) << doc;
        const std::string uri = "file://" + (dir / "p.toml").string();
        Client c;
        // The folder is given as the root so that the server reads p.toml from disk. That is why
        // start(), which sends a null root, is not used here.
        c.call("initialize", {{"rootUri", "file://" + dir.string()}});
        for (const TextPosition p : positions) {
            for (const char *method : {"textDocument/hover", "textDocument/definition", "textDocument/completion",
                                       "textDocument/references", "textDocument/prepareRename"}) {
                const json answer = c.call(method, at(uri, p.line, p.character));
                // A place without a name must give a result, even if null, and not an error. The
                // replace handler is needed because dump() throws on invalid UTF-8 by default, and
                // these documents contain it.
                EXPECT_FALSE(answer.contains("error")) << method << " " << doc << answer.dump(-1, ' ', false, json::error_handler_t::replace);
            }
            json rename = at(uri, p.line, p.character);
            rename["newName"] = "fresh";
            // A rename may well be refused here, so its result is not examined. The call still
            // records a failure if no answer arrives at all, and so do the two after it.
            c.call("textDocument/rename", rename);
            c.call("textDocument/documentSymbol", {{"textDocument", {{"uri", uri}}}});
            c.call("workspace/symbol", {{"query", ""}});
        }
        // Every message the server sent can be written out.
        for (const json &m : c.out) EXPECT_NO_THROW((void)m.dump(-1, ' ', false, json::error_handler_t::replace));
        // Edits anywhere, then the document as the editor has it.
        c.open(uri, "types = [\"a\"]\n", 2);
        // The range ends at 0:0, so for most positions it ends before it starts, and the later
        // ones lie outside the text. Each edit works on the text that the previous one left.
        for (const TextPosition p : positions)
            c.notify("textDocument/didChange", {{"textDocument", {{"uri", uri}, {"version", 3}}},
                                                 {"contentChanges", {{{"range", range(p.line, p.character, 0, 0)}, {"text", "x\u00e9"}}}}});
        // Shows that the server still answers after those edits; no name stands at the very start
        // of the text.
        EXPECT_EQ(c.call("textDocument/hover", at(uri, 0, 0)).is_null(), true);
    }
    fs::remove_all(dir);
}

TEST(LspText, PositionsOfAnyBytes) {
    // "a", é (2 bytes), 😀 (4 bytes, 2 units), a stray continuation byte,
    // a cut-off 3-byte sequence, then "z".
    const Text t(std::string("a\xC3\xA9\xF0\x9F\x98\x80\x80\xE2\x82z\r\nnext"));
    // Offsets count bytes and positions count code units. Each byte that is no valid UTF-8 counts
    // as one unit: the stray byte 7 is character 4, and the cut-off bytes 8 and 9 are characters 5
    // and 6. An offset inside a character gives its start, and 99, past the end, gives the end.
    struct Case {
        size_t offset;
        TextPosition position;
    };
    const Case cases[] = {
        {0, {0, 0}}, {1, {0, 1}}, {2, {0, 1}}, {3, {0, 2}}, {5, {0, 2}}, {7, {0, 4}},
        {8, {0, 5}}, {9, {0, 6}}, {10, {0, 7}}, {11, {0, 8}}, {13, {1, 0}}, {99, {1, 4}},
    };
    for (const Case &k : cases) EXPECT_EQ(t.position(k.offset), k.position) << k.offset;
    EXPECT_EQ(t.offset({0, 3}), 3u) << "inside a surrogate pair: the character's start";
    EXPECT_EQ(t.offset({0, 100}), 11u) << "past the line's end: before its \\r\\n";
    // A line that does not exist leads to the end of the text.
    EXPECT_EQ(t.offset({7, 0}), t.str().size());
    // Compiler places count from one and their columns are bytes: column 8 is byte 7, which is
    // character 4 here. A line past the last one gives the end of the text.
    EXPECT_EQ(t.from_compiler(1, 8), (TextPosition{0, 4}));
    EXPECT_EQ(t.from_compiler(9, 1), (TextPosition{1, 4}));
}

TEST(LspWorkspace, FindsSourcesOrTheListedOnes) {
    const fs::path dir = fs::temp_directory_path() / ("lsp_ws_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / ".hidden");
    fs::create_directories(dir / "build");
    // The stream is a temporary, so the file is closed and complete when the lambda returns,
    // before the search reads it.
    const auto write = [](const fs::path &p, const std::string &text) { std::ofstream(p) << text; };
    write(dir / "a.toml", "# a policy\ntypes = [\"a\"]\n");
    write(dir / "sub" / "b.toml", "[class.k]\nid = 1\n");
    write(dir / "sub" / "c.toml", "[package]\nname = \"not a policy\"\n");
    write(dir / "sub" / "f.toml", "# instances only\n[[use.daemon]]\nname = \"cron\"\n");
    write(dir / ".hidden" / "d.toml", "types = [\"d\"]\n");
    write(dir / "build" / "e.toml", "types = [\"e\"]\n");
    // The choice is made by content and place: c.toml has no table of a policy, while f.toml
    // counts with nothing but an instance. The hidden directory and build are not searched,
    // although their files look like sources.
    EXPECT_EQ(tavril::lsp::discover(dir.string()).files,
              (std::vector<std::string>{(dir / "a.toml").string(), (dir / "sub" / "b.toml").string(),
                                        (dir / "sub" / "f.toml").string()}));
    // An explicit list replaces the search: it brings in c.toml, which the search left out, and
    // drops the others. Its paths are relative to the folder.
    write(dir / "tavril.toml", "sources = [\"sub/c.toml\"]\n");
    EXPECT_EQ(tavril::lsp::discover(dir.string()).files, (std::vector<std::string>{(dir / "sub" / "c.toml").string()}));
    fs::remove_all(dir);
    // Percent escapes are bytes, so %C3%A9 becomes the two bytes of one UTF-8 character. A URI
    // with another scheme, as for an unsaved document, has no path.
    EXPECT_EQ(tavril::lsp::uri_to_path("file:///a%20b/c%C3%A9.toml"), "/a b/c\xC3\xA9.toml");
    EXPECT_EQ(tavril::lsp::path_to_uri("/a b/c.toml"), "file:///a%20b/c.toml");
    EXPECT_FALSE(tavril::lsp::uri_to_path("untitled:1"));
}

// Files of the workspace that change on disk while the editor does not hold
// them open are read again when the client reports it (after the server
// asked it to watch them); an open file keeps the editor's copy, and a file
// deleted on disk leaves the policy with its diagnostics cleared.
TEST(LspWorkspace, FollowsTheDiskThroughWatchedFiles) {
    const fs::path dir = fs::temp_directory_path() / ("lsp_watch_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto write = [](const fs::path &p, const std::string &text) { std::ofstream(p) << text; };
    const auto uri = [&](const char *name) { return tavril::lsp::path_to_uri((dir / name).string()); };
    write(dir / "types.toml", "policy_id = 7\ntypes = [\"init\", \"queue\"]\n");
    write(dir / "rules.toml",
          "[class.spool]\nid = 3\npermissions = [\"submit\"]\n[[class.spool.allow]]\n"
          "senders = [\"init\"]\npermissions = [\"submit\"]\nobjects = [\"queue\"]\n");
    Client c;
    // The server asks for file events when the client says that it accepts registrations at run
    // time, so this capability has to be declared for the request looked up below.
    c.call("initialize",
           {{"rootUri", tavril::lsp::path_to_uri(dir.string())},
            {"capabilities", {{"workspace", {{"didChangeWatchedFiles", {{"dynamicRegistration", true}}}}}}}});
    c.notify("initialized", json::object());
    const auto asked = std::find_if(c.out.begin(), c.out.end(), [](const json &m) {
        return m.value("method", "") == "client/registerCapability";
    });
    ASSERT_NE(asked, c.out.end());
    EXPECT_EQ((*asked)["params"]["registrations"][0]["method"], "workspace/didChangeWatchedFiles");
    // A file never published counts as having no errors, because a file without problems may not
    // be mentioned at all.
    const auto errors = [&](const char *name) {
        const json d = c.diagnostics(uri(name));
        return d.is_null() ? json::array() : d["diagnostics"];
    };
    // The types are those of the protocol: 1 created, 2 changed, 3 deleted. The disk has to be
    // changed first, since this notification is what makes the server read again.
    const auto changed = [&](const char *name, int type) {
        c.notify("workspace/didChangeWatchedFiles", {{"changes", {{{"uri", uri(name)}, {"type", type}}}}});
    };
    ASSERT_EQ(errors("rules.toml"), json::array());

    // Changed on disk: queue is gone, the rule names an unknown type.
    write(dir / "types.toml", "policy_id = 7\ntypes = [\"init\"]\n");
    changed("types.toml", 2);
    // The changed file is types.toml, but the error appears in rules.toml: the files form one
    // policy and are checked together.
    ASSERT_EQ(errors("rules.toml").size(), 1u);
    EXPECT_EQ(errors("rules.toml")[0]["code"], "unknown-name");

    // A new file declares it again.
    write(dir / "more.toml", "types = [\"queue\"]\nfirst_type_id = 1\n");
    changed("more.toml", 1);
    EXPECT_EQ(errors("rules.toml"), json::array());

    // Deleted: its diagnostics are cleared, and the rule is unknown again.
    write(dir / "more.toml", "types = [\"queue\", \"queue\"]\nfirst_type_id = 1\n");
    changed("more.toml", 2);
    EXPECT_FALSE(errors("more.toml").empty());
    fs::remove(dir / "more.toml");
    changed("more.toml", 3);
    // The helper returns the latest publication, and the one before was not empty, so this passes
    // only if an empty list was really sent for the deleted file.
    EXPECT_EQ(errors("more.toml"), json::array());
    EXPECT_EQ(errors("rules.toml").size(), 1u);

    // An open file is the editor's: the disk's change does not replace it.
    c.open(uri("types.toml"), "policy_id = 7\ntypes = [\"init\", \"queue\"]\n");
    // On disk types.toml still lacks queue, so the error can go away only through the text that
    // the editor holds.
    EXPECT_EQ(errors("rules.toml"), json::array());
    write(dir / "types.toml", "policy_id = 7\ntypes = []\n");
    // With the disk's empty types list, init and queue would both be unknown in rules.toml. No
    // errors there shows that the editor's copy was kept.
    changed("types.toml", 2);
    EXPECT_EQ(errors("rules.toml"), json::array());
    fs::remove_all(dir);
}

// The index reads the text itself (so that half-typed sources have names
// too); on every source the reading layer can read, each name it declares
// or uses is in the index at the same place, with the same kind.
TEST(LspIndex, AgreesWithTheReadingLayer) {
    namespace policy = tavril::policy;
    using tavril::lsp::Kind;
    std::vector<std::string> sources;
    for (const char *name : {"spool.toml", "modules/base.toml", "modules/print.toml", "templates/services.toml"}) {
        std::ifstream in(std::string(TAVRIL_EXAMPLES) + "/" + name, std::ios::binary);
        sources.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A wrong path would give an empty string, which has no names to compare; it is caught
        // here with the name of the file.
        ASSERT_FALSE(sources.back().empty()) << name;
    }
    // The seeds are fixed, so a failure can be repeated. The generated policies are printed as
    // source text to give the two readers the same input.
    for (uint32_t seed = 1; seed <= 40; ++seed)
        sources.push_back(policy::print_source(policy::random_policy(seed, {.policy_id = 1, .class_prefix = {}, .expressible = true})));
    for (const std::string &text : sources) {
        policy::SourceSet set;
        const uint32_t file = set.add("p.toml", text);
        std::vector<policy::Diagnostic> problems;
        const policy::Declarations decl = policy::read_source(set, file, problems);
        ASSERT_TRUE(decl.parsed);
        // The index is built from this one text, so its file number is 0 in the lookups below.
        const tavril::lsp::Index index({text});
        const Text lines(text);
        size_t checked = 0;
        // The name at a place: after the quote of a string or quoted key.
        // A key of a table header is placed at the header: the name is the
        // one occurrence of it on that line.
        const auto in_header = [&](const policy::SourcePlace &at, const std::string &name, Kind kind) {
            ++checked;
            // Source places count lines from one and Text from zero. The huge character number is
            // cut to the end of the line, which bounds the search to that header.
            const size_t begin = lines.offset({at.line - 1, 0}), end = lines.offset({at.line - 1, 1u << 30});
            bool found = false;
            for (const tavril::lsp::Occurrence &o : index.in_file(0))
                found |= o.begin >= begin && o.end <= end && o.name == name && o.kind == kind;
            EXPECT_TRUE(found) << name << " in line " << lines.line(at.line - 1);
        };
        const auto expect = [&](const policy::SourcePlace &at, const std::string &name, std::initializer_list<Kind> kinds,
                                bool range = false) {
            // The column counts bytes from one, so it is added to the byte offset of the line's
            // start and reduced by one.
            size_t offset = lines.offset({at.line - 1, 0}) + at.column - 1;
            // The triple quotes are tested first, because they also begin with a single quote
            // character. Skipping the quotes leads to the first byte of the name, which is where
            // the index places it.
            if (text.compare(offset, 3, "\"\"\"") == 0 || text.compare(offset, 3, "'''") == 0) offset += 3;
            else if (text[offset] == '"' || text[offset] == '\'') offset += 1;
            const tavril::lsp::Occurrence *o = index.at(0, offset);
            ++checked;
            // The assertion leaves this lambda only, so the remaining names are still checked; it
            // also keeps the lines below from using a null pointer.
            ASSERT_NE(o, nullptr) << name << " at " << at.line << ":" << at.column << " " << lines.line(at.line - 1);
            EXPECT_EQ(o->begin, offset) << name;
            // For a range the index is expected to hold its low bound at this place: "a..b" is
            // compared as "a". A name without dots is compared whole either way.
            EXPECT_EQ(o->name, range ? name.substr(0, name.find("..")) : name) << at.line << ":" << at.column;
            EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), o->kind) != kinds.end()) << name;
        };
        // A null value stands for a key that the source does not have, so callers can pass
        // optional fields without testing them.
        const auto names = [&](const policy::Value *v, std::initializer_list<Kind> kinds) {
            if (!v) return;
            for (const policy::Value &item : v->as_list()) {
                if (item.text.find('{') != std::string::npos) continue;
                // A bound written as a number is an id, not a name.
                const std::string low = item.text.substr(0, item.text.find(".."));
                // The test for an empty bound is needed because all_of is true for an empty
                // string: without it "..b" would be taken for an id. In "0..5" the low bound "0"
                // is digits alone, so the item is skipped.
                const bool id = !low.empty() && std::all_of(low.begin(), low.end(),
                                                            [](char c) { return c >= '0' && c <= '9'; });
                if (!item.is_string() || id) continue;
                {
                    // A range's low bound, unless a type or group has the whole name.
                    const bool whole = std::any_of(decl.type_lists.begin(), decl.type_lists.end(), [&](const policy::TypeList &l) {
                        return std::any_of(l.names.begin(), l.names.end(), [&](const policy::Value &n) { return n.text == item.text; });
                    }) || std::any_of(decl.groups.begin(), decl.groups.end(), [&](const policy::GroupDecl &g) { return g.key.text == item.text; });
                    // A declared name may itself contain two dots. Then the whole text is expected
                    // as one name; otherwise an item with dots is compared by its low bound.
                    expect(item.at, item.text, kinds, !whole);
                }
            }
        };
        // A string holding {param} is no name until an instance gives it.
        const auto plain = [](const std::string &name) { return name.find('{') == std::string::npos; };
        // Serves both never and never_reach rules, which use different keys. Those absent from a
        // rule give a null value and are passed over.
        const auto assertion = [&](const policy::AssertionDecl &a) {
            for (const char *key : {"senders", "objects", "except_senders", "except_objects", "from", "to"})
                names(a.get(key), {Kind::type, Kind::group});
            names(a.get("permissions"), {Kind::permission});
            names(a.get("through"), {Kind::derived});
        };
        // The file's declarations, and a template body's as a file's.
        const std::function<void(const policy::Declarations &)> check = [&](const policy::Declarations &d) {
            for (const policy::TypeList &list : d.type_lists)
                for (const policy::Value &name : list.names)
                    if (plain(name.text)) expect(name.at, name.text, {Kind::type});
            for (const policy::GroupDecl &g : d.groups) {
                if (plain(g.key.text)) expect(g.key.at, g.key.text, {Kind::group});
                names(&g.members, {Kind::type, Kind::group});
            }
            for (const policy::DeriveDecl &dv : d.derives) {
                // A source given by id has no name to look up. The group test looks in the
                // declarations of the whole file, not of the body at hand, so a template that
                // derives from a group declared outside it gets the right kind.
                if (!dv.by_id && plain(dv.source.text))
                    in_header(dv.source.at, dv.source.text,
                              std::any_of(decl.groups.begin(), decl.groups.end(),
                                          [&](const policy::GroupDecl &g) { return g.key.text == dv.source.text; })
                                  ? Kind::group
                                  : Kind::type);
                for (const policy::Field &f : dv.names) {
                    if (plain(f.key.text)) expect(f.key.at, f.key.text, {Kind::derived});
                    names(&f.value, {Kind::type});
                }
            }
            for (const policy::ClassDecl &c : d.classes) {
                in_header(c.key.at, c.key.text, Kind::class_);
                if (c.permissions) names(&c.permissions->value, {Kind::permission});
                if (c.no_rule) names(&c.no_rule->value, {Kind::permission});
                for (const policy::AllowDecl &a : c.allows) {
                    names(a.senders ? &*a.senders : nullptr, {Kind::type, Kind::group});
                    names(a.objects ? &*a.objects : nullptr, {Kind::type, Kind::group});
                    names(a.permissions ? &*a.permissions : nullptr, {Kind::permission});
                }
                for (const policy::AssertionDecl &a : c.nevers) assertion(a);
            }
            for (const policy::AssertionDecl &a : d.never_reach) assertion(a);
            for (const policy::UseDecl &u : d.uses) in_header(u.template_name.at, u.template_name.text, Kind::template_);
            for (const policy::TemplateDecl &t : d.templates) {
                in_header(t.key.at, t.key.text, Kind::template_);
                check(t.body);
            }
        };
        check(decl);
        // Without this count a source that yields no names would pass without a single comparison.
        EXPECT_GT(checked, 0u);
    }
}

// ---- The program

struct LspRun {
    // The exit code, or 128 plus the signal number: a run ended by signal 11 gives 139, which
    // cannot be mistaken for the expected 0, 1 or 2.
    int status;
    std::string out;
};

// Runs `tavril lsp` with the given bytes on its standard input.
LspRun run_lsp(const std::string &input) {
    const std::string in = "lsp.in", out = "lsp.out";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the child opens it. The program meets the end of its input right after the last
    // frame.
    std::ofstream(in, std::ios::binary) << input;
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(in.c_str(), "rb", stdin);
        std::freopen(out.c_str(), "wb", stdout);
        std::freopen("lsp.err", "wb", stderr);
        // It returns only on failure. The cast matters because a bare nullptr does not have the
        // pointer type that a variable argument list expects as its end mark.
        execl(TAVRIL_CLI, TAVRIL_CLI, "lsp", static_cast<char *>(nullptr));
        // Leaves without running the exit handlers copied from the test process. No case expects
        // 127, so a program that could not be started shows up as a failure.
        _exit(127);
    }
    int status = 0;
    // The output file is read after the child has ended, when everything it wrote is there.
    waitpid(pid, &status, 0);
    std::ifstream o(out, std::ios::binary);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            std::string(std::istreambuf_iterator<char>(o), {})};
}

// The length is that of the body in bytes, as the framing requires, and a blank line separates it
// from the header: the body {} is sent with length 2.
std::string framed(const json &m) {
    const std::string body = m.dump();
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(LspProgram, FramesAndExitCodes) {
    const std::string init = framed(message("initialize", {{"rootUri", nullptr}}, 1));
    const std::string shutdown = framed(message("shutdown", nullptr, 2));
    const std::string exit = framed(message("exit", nullptr));
    struct Case {
        std::string input;
        int status;
    };
    // A header block without a length ends the program with 2, while input that stops, between
    // frames or within one, gives 1. The last row also shows that a further header in lower case
    // does not upset the framing.
    const Case cases[] = {
        {init + shutdown + exit, 0},
        {init + exit, 1},
        {init, 1},                                                // the input ends
        {init + "Content-Type: x\r\n\r\n{}", 2},                  // no length
        {init + "Content-Length: 99999999\r\n\r\n{", 1},          // cut short
        {"Content-Length: 2\r\ncontent-type: a\r\n\r\n{}" + shutdown + exit, 1},  // shutdown before initialize fails
    };
    for (const Case &k : cases) EXPECT_EQ(run_lsp(k.input).status, k.status) << k.input;
    // The answers, framed.
    const LspRun run = run_lsp(init + shutdown + exit);
    // The string is opened as a stream for reading, so the const_cast leads to no write. The run
    // has to outlive the stream, which reads from its buffer.
    std::FILE *f = fmemopen(const_cast<char *>(run.out.data()), run.out.size(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<json> answers;
    for (;;) {
        const tavril::lsp::Frame frame = tavril::lsp::read_frame(f);
        // Anything but a whole message ends the loop, the normal end as well as broken framing;
        // the count below tells whether it stopped too early.
        if (frame.status != tavril::lsp::ReadStatus::message) break;
        answers.push_back(json::parse(frame.body));
    }
    std::fclose(f);
    // Three messages were sent but exit is a notification, so two answers are due.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "tavril");
    // The null result must be present as a key: an answer to a request carries either a result or
    // an error.
    EXPECT_EQ(answers[1], json({{"jsonrpc", "2.0"}, {"id", 2}, {"result", nullptr}}));
}

}  // namespace
