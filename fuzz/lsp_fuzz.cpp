// lsp_fuzz: the input is a script for the language server (tools/tavril/lsp):
// pieces separated by NUL bytes; the first is a document's text (any bytes),
// each later one either a JSON message (starting with '{') or a request of
// one byte (which request), four (line and character) and the rest (a new
// name, or the text of an edit). Property: the server never crashes, hangs
// or leaks; every request gets exactly one answer with its id, none an
// internal error; every message it sends can be written out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "server.h"

namespace {

using tavril::lsp::json;

constexpr std::string_view kUri = "file:///fuzz/policy.toml";
constexpr const char *kMethods[] = {
    "textDocument/hover",      "textDocument/definition",     "textDocument/references",
    "textDocument/rename",     "textDocument/completion",     "textDocument/documentSymbol",
    "textDocument/codeAction", "textDocument/prepareRename",  "workspace/symbol",
};

std::vector<std::string_view> pieces(std::string_view input) {
    std::vector<std::string_view> out;
    for (;;) {
        const size_t nul = input.find('\0');
        out.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos) return out;
        input.remove_prefix(nul + 1);
    }
}

json request_of(std::string_view piece, int64_t id) {
    const auto byte = [&](size_t k) -> uint32_t {
        return k < piece.size() ? static_cast<unsigned char>(piece[k]) : 0;
    };
    const uint32_t line = byte(1) << 8 | byte(2), character = byte(3) << 8 | byte(4);
    const std::string rest(piece.substr(std::min<size_t>(5, piece.size())));
    const json position = {{"line", line}, {"character", character}};
    const json range = {{"start", position}, {"end", {{"line", line}, {"character", character + 3}}}};
    const json document = {{"uri", kUri}, {"version", id}};
    const uint32_t which = byte(0);
    if (which % 16 >= 9) {  // an edit: incremental, or the whole text
        json change = {{"text", rest}};
        if (which % 2) change["range"] = range;
        return {{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"},
                {"params", {{"textDocument", document}, {"contentChanges", json::array({change})}}}};
    }
    json params = {{"textDocument", document}, {"position", position}, {"query", rest},
                   {"newName", rest}, {"range", range}, {"context", {{"includeDeclaration", true}}}};
    // Code actions for a diagnostic that says what the compiler says.
    params["context"]["diagnostics"] = json::array({{{"range", range}, {"message", rest}}});
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", kMethods[which % 16]}, {"params", params}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<std::string_view> script =
        pieces(std::string_view(reinterpret_cast<const char *>(data), size));
    std::vector<json> out;
    tavril::lsp::Server server([&](const json &m) { out.push_back(m); }, {.threaded = false, .debounce = std::chrono::milliseconds(0), .compile = {}});
    server.handle_message(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
    json open = {{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"}};
    open["params"]["textDocument"] = {{"uri", kUri}, {"version", 0},
                                      {"text", "types = []\n" + std::string(script[0])}};
    server.handle_message(open);
    for (size_t k = 1; k < script.size(); ++k) {
        const std::string_view piece = script[k];
        if (!piece.empty() && piece[0] == '{') {
            server.handle(piece);
            continue;
        }
        const json message = request_of(piece, static_cast<int64_t>(k));
        const size_t before = out.size();
        server.handle_message(message);
        if (!message.contains("id")) continue;
        size_t answers = 0;
        for (size_t m = before; m < out.size(); ++m) answers += out[m].contains("id") && out[m]["id"] == message["id"];
        FUZZ_CHECK(answers == 1, "request %zu got %zu answers", k, answers);
    }
    for (const json &m : out) {
        (void)m.dump(-1, ' ', false, json::error_handler_t::replace);
        if (m.contains("error"))
            FUZZ_CHECK(m["error"].value("code", 0) != -32603, "an internal error: %s",
                       m["error"].value("message", "").c_str());
    }
    return 0;
}
