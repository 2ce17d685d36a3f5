// server.cpp: lifecycle, documents, checks and the editor's requests.
#include "server.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "policy/source.h"
#include "policy/source_names.h"
#include "workspace.h"

namespace tavril::lsp {

namespace {

// JSON-RPC and protocol error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerNotInitialized = -32002;
// For a well-formed request that cannot be carried out, such as a rename to a name already taken;
// bad parameters get kInvalidParams instead.
constexpr int kRequestFailed = -32803;

// Thrown by the request handlers and helpers to choose the error code the client sees. It does not
// derive from std::exception, so dispatch() catches it by its own type.
struct RequestError {
    int code;
    std::string message;
};

// Binary mode keeps the bytes as they are on disk, which the byte offsets of Text and Index rely
// on. An empty file gives an empty string; nullopt means the file could not be opened.
std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The characters of a TOML bare key. The dot is left out here, and token_end() adds it to cover
// dotted keys.
bool bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The end of the token a diagnostic points at: a string with its quotes, a
// bracketed value, a bare word; at least one character.
size_t token_end(std::string_view line, size_t at) {
    // A position at or past the end of the line gives an empty token at the line's end.
    if (at >= line.size()) return line.size();
    const char c = line[at];
    if (c == '"' || c == '\'') {
        for (size_t i = at + 1; i < line.size(); ++i) {
            // Escapes exist in double-quoted strings but not in single-quoted ones. In "a\"b" the
            // backslash at index 2 skips the quote at 3, so the token ends after the quote at 5
            // and the result is 6.
            if (c == '"' && line[i] == '\\') {
                ++i;
                continue;
            }
            if (line[i] == c) return i + 1;
        }
        // An unclosed string runs to the end of the line.
        return line.size();
    }
    if (c == '[' || c == '{') {
        // Brackets of both shapes share one depth count, and those inside strings are ignored: for
        // ["a]"] the bracket at index 3 is skipped, the one at 5 closes the value, and the result
        // is 6.
        int depth = 0;
        char quote = 0;
        for (size_t i = at; i < line.size(); ++i) {
            const char d = line[i];
            if (quote) {
                if (d == '\\' && quote == '"') ++i;
                else if (d == quote) quote = 0;
            } else if (d == '"' || d == '\'') {
                quote = d;
            } else if (d == '[' || d == '{') {
                ++depth;
            } else if ((d == ']' || d == '}') && --depth == 0) {
                return i + 1;
            }
        }
        // A value that goes on over further lines is marked up to the end of its first line.
        return line.size();
    }
    size_t end = at;
    while (end < line.size() && (bare_char(line[end]) || line[end] == '.')) ++end;
    // At a character that starts no token, such as '=', the step is one whole UTF-8 character, so
    // the range does not end in the middle of a multi-byte sequence.
    return end > at ? end : at + utf8_step(line, at).bytes;
}

json position_json(TextPosition p) { return {{"line", p.line}, {"character", p.character}}; }
json range_json(TextRange r) { return {{"start", position_json(r.start)}, {"end", position_json(r.end)}}; }

// Reads a protocol position, zero-based in both parts. A missing or non-integer part is an error,
// but an out-of-range number is clamped: -3 becomes 0 and 5000000000 becomes 4294967295.
TextPosition position_of(const json &p) {
    const auto number = [](const json &v) -> uint32_t {
        if (!v.is_number_integer()) throw RequestError{kInvalidParams, "a position is two integers"};
        const int64_t n = v.get<int64_t>();
        return n < 0 ? 0 : n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    };
    if (!p.is_object()) throw RequestError{kInvalidParams, "no position"};
    return {number(p.value("line", json())), number(p.value("character", json()))};
}

TextRange range_of(const json &r) {
    if (!r.is_object()) throw RequestError{kInvalidParams, "no range"};
    return {position_of(r.value("start", json())), position_of(r.value("end", json()))};
}

// The text of a required string parameter. A missing key and a value of another type give the same
// "missing" error.
std::string string_of(const json &params, const char *key) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string())
        throw RequestError{kInvalidParams, std::string("missing ") + key};
    return params[key].get<std::string>();
}

std::string uri_of(const json &params) {
    if (!params.is_object() || !params.contains("textDocument"))
        throw RequestError{kInvalidParams, "missing textDocument"};
    return string_of(params["textDocument"], "uri");
}

// The quoted names of a message ('a', 'b'), unescaped from quoted()'s form
// only where that form is plain.
std::vector<std::string> quoted_names(std::string_view message) {
    std::vector<std::string> out;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '\'') continue;
        const size_t close = message.find('\'', i + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(message.substr(i + 1, close - i - 1));
        i = close;
    }
    return out;
}

const char *kind_word(Kind k) {
    switch (k) {
    case Kind::type: return "type";
    case Kind::group: return "group";
    case Kind::class_: return "class";
    case Kind::permission: return "permission";
    case Kind::derived: return "derived name";
    case Kind::template_: return "template";
    }
    return "";
}

int symbol_kind(Kind k) {  // the protocol's SymbolKind
    switch (k) {
    case Kind::type: return 23;        // Struct
    case Kind::group: return 18;       // Array
    case Kind::class_: return 5;       // Class
    case Kind::permission: return 8;   // Field
    case Kind::derived: return 7;      // Property
    case Kind::template_: return 12;   // Function
    }
    return 13;
}

int completion_kind(Kind k) {  // the protocol's CompletionItemKind
    switch (k) {
    case Kind::type: return 22;        // Struct
    case Kind::group: return 9;        // Module
    case Kind::class_: return 7;       // Class
    case Kind::permission: return 5;   // Field
    case Kind::derived: return 10;     // Property
    case Kind::template_: return 3;    // Function
    }
    return 1;
}

// What a name may be renamed to: a name the source can write in any place
// that holds it (not inside a range, no NUL).
bool valid_new_name(std::string_view name) {
    return !name.empty() && name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.find('\n') == std::string_view::npos;
}

// How a new name is written where an old one stood.
std::optional<std::string> written(const Occurrence &o, const std::string &name) {
    if (o.quote == 0) return policy::toml_key(name);
    // The new name is escaped as a basic string, then its outer quotes are cut off: a"b is written
    // "a\"b", and a\"b is what replaces the old name.
    if (o.quote == '"') {
        const std::string s = policy::toml_string(name);
        return s.substr(1, s.size() - 2);
    }
    if (name.find('\'') != std::string::npos) return std::nullopt;  // a literal string cannot hold it
    return name;
}

}  // namespace

// ---- Messages in, messages out

Server::Server(Send send, ServerOptions options) : send_(std::move(send)), options_(options) {
    if (options_.threaded) thread_ = std::thread([this] { worker(); });
}

// A check already running is not interrupted; the join waits for it, so `send_` may still be
// called until the destructor returns.
Server::~Server() {
    {
        // The flag is set under the mutex the worker waits with. Otherwise it could change between
        // the worker's test and its sleep, and the wake-up would be lost.
        std::lock_guard lock(m_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<int> Server::exit_code() const { return exit_code_; }

// Text that does not parse has no id to answer to, so the error goes out with a null id, as
// JSON-RPC asks.
void Server::handle(std::string_view body) {
    json msg;
    try {
        msg = json::parse(body);
    } catch (const json::exception &) {
        std::lock_guard lock(send_m_);
        send_({{"jsonrpc", "2.0"}, {"id", nullptr},
               {"error", {{"code", kParseError}, {"message", "the message is not JSON"}}}});
        return;
    }
    dispatch(msg);
}

void Server::handle_message(const json &msg) { dispatch(msg); }

// Sorts a message into response, request or notification. A request gets one answer, its result or
// an error; a notification gets none, even when it fails.
void Server::dispatch(const json &msg) {
    const auto reply = [&](const json &id, json answer) {
        answer["jsonrpc"] = "2.0";
        answer["id"] = id;
        // The worker thread publishes diagnostics through the same `send_`, so each call is made
        // under send_m_. Where both mutexes are held, m_ is taken first; keep that order, or two
        // threads can deadlock.
        std::lock_guard lock(send_m_);
        send_(answer);
    };
    const auto fail = [&](const json &id, int code, const std::string &message) {
        reply(id, {{"error", {{"code", code}, {"message", message}}}});
    };
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) {
        // Responses to requests we never send are ignored; anything else is wrong.
        if (msg.is_object() && msg.contains("id") && (msg.contains("result") || msg.contains("error")))
            return;
        fail(msg.is_object() && msg.contains("id") ? msg["id"] : json(), kInvalidRequest,
             "not a request or notification");
        return;
    }
    const std::string method = msg["method"].get<std::string>();
    const json params = msg.value("params", json::object());
    const bool is_request = msg.contains("id");
    const json id = is_request ? msg["id"] : json();
    // The id cannot be echoed when it has a wrong type, so this error carries null.
    if (is_request && !(id.is_string() || id.is_number_integer())) {
        fail(json(), kInvalidRequest, "a request id is a string or an integer");
        return;
    }
    if (!is_request) {
        try {
            notification(method, params);
        } catch (...) {
            // A notification has no answer; a bad one changes nothing.
        }
        return;
    }
    try {
        // The handler has returned and released m_ by the time reply() takes send_m_, so a slow
        // write of an answer does not hold up the worker's access to the documents.
        reply(id, {{"result", request(method, params)}});
    } catch (const RequestError &e) {
        // The order of the handlers matters: json::exception derives from std::exception and has
        // to come before it. It stands for parameters of an unexpected shape, which the handlers
        // read without testing each field.
        fail(id, e.code, e.message);
    } catch (const json::exception &e) {
        fail(id, kInvalidParams, e.what());
    } catch (const std::exception &e) {
        fail(id, kInternalError, e.what());
    }
}

// The state checks come before the method names, so an unknown method before `initialize` is
// reported as "not initialized" rather than "unknown".
json Server::request(const std::string &method, const json &params) {
    if (method == "initialize") {
        // The state leaves `fresh` at the very end of initialize(), so a call that threw can be
        // tried again.
        if (state_ != State::fresh) throw RequestError{kInvalidRequest, "initialize was already called"};
        return initialize(params);
    }
    if (state_ == State::fresh) throw RequestError{kServerNotInitialized, "initialize comes first"};
    if (state_ == State::shut_down) throw RequestError{kInvalidRequest, "the server is shut down"};
    if (method == "shutdown") {
        // After this the remaining requests are refused and notifications other than `exit` are
        // dropped. The documents and the worker stay until the destructor.
        state_ = State::shut_down;
        return nullptr;
    }
    if (method == "textDocument/hover") return hover(params);
    if (method == "textDocument/definition") return definition(params);
    if (method == "textDocument/references") return references(params);
    if (method == "textDocument/rename") return rename(params);
    if (method == "textDocument/prepareRename") return prepare_rename(params);
    if (method == "textDocument/completion") return completion(params);
    if (method == "textDocument/documentSymbol") return document_symbols(params);
    if (method == "workspace/symbol") return workspace_symbols(params);
    if (method == "textDocument/codeAction") return code_actions(params);
    throw RequestError{kMethodNotFound, "unknown method " + method};
}

// Unknown notifications fall through without effect.
void Server::notification(const std::string &method, const json &params) {
    if (method == "exit") {
        // `exit` is accepted in any state. The code is 0 after a proper `shutdown` and 1 without
        // one, as the protocol defines; exit_code() then has a value, which tells the owner to
        // stop.
        exit_code_ = state_ == State::shut_down ? 0 : 1;
        return;
    }
    if (state_ != State::running) return;
    if (method == "initialized") initialized();
    else if (method == "textDocument/didOpen") did_open(params);
    else if (method == "textDocument/didChange") did_change(params);
    else if (method == "textDocument/didClose") did_close(params);
    else if (method == "workspace/didChangeWatchedFiles") watched_files_changed(params);
}

// ---- Lifecycle and documents

json Server::initialize(const json &params) {
    // Three ways of naming the root, newest first: the first workspace folder, then rootUri, then
    // rootPath. Further folders are not looked at. With no root the server still works on the
    // files the editor opens.
    std::optional<std::string> root;
    if (params.contains("workspaceFolders") && params["workspaceFolders"].is_array() &&
        !params["workspaceFolders"].empty() && params["workspaceFolders"][0].is_object())
        root = uri_to_path(params["workspaceFolders"][0].value("uri", ""));
    if (!root && params.contains("rootUri") && params["rootUri"].is_string())
        root = uri_to_path(params["rootUri"].get<std::string>());
    if (!root && params.contains("rootPath") && params["rootPath"].is_string())
        root = params["rootPath"].get<std::string>();
    const json *watch = nullptr;
    if (params.contains("capabilities") && params["capabilities"].is_object()) {
        const json &caps = params["capabilities"];
        if (caps.contains("workspace") && caps["workspace"].is_object() &&
            caps["workspace"].contains("didChangeWatchedFiles"))
            watch = &caps["workspace"]["didChangeWatchedFiles"];
    }
    // Registering a file watcher later is allowed when the client offers dynamic registration;
    // initialized() tests this flag before it sends.
    can_watch_ = watch && watch->is_object() && watch->value("dynamicRegistration", false);
    root_ = root;
    {
        std::lock_guard lock(m_);
        if (root) {
            // Documents loaded here have no version, which is the mark of a file the editor does
            // not hold open. A file that cannot be read is left out.
            for (const std::string &path : discover(*root).files) {
                if (auto text = read_file(path))
                    docs_[path] = Document{path, Text(std::move(*text)), std::nullopt, true};
            }
        }
        changed();
    }
    state_ = State::running;
    // Sync kind 2 means the client sends edits rather than whole texts, which did_change() applies
    // by range. Columns count UTF-16 units, so positions go through Text and are not used as byte
    // offsets.
    return {
        {"capabilities",
         {{"positionEncoding", "utf-16"},
          {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
          {"hoverProvider", true},
          {"definitionProvider", true},
          {"referencesProvider", true},
          {"renameProvider", {{"prepareProvider", true}}},
          {"completionProvider", {{"triggerCharacters", json::array({"\"", "[", "."})}}},
          {"documentSymbolProvider", true},
          {"workspaceSymbolProvider", true},
          {"codeActionProvider", {{"codeActionKinds", json::array({"quickfix"})}}}}},
        {"serverInfo", {{"name", "tavril"}}}};
}

// From here until did_close() the editor's text stands for the file, whatever the disk holds.
void Server::did_open(const json &params) {
    const json &item = params.at("textDocument");
    const std::string uri = item.at("uri").get<std::string>();
    const auto path = uri_to_path(uri);
    if (!path) return;
    std::string text = item.at("text").get<std::string>();
    std::lock_guard lock(m_);
    auto it = docs_.find(*path);
    if (it == docs_.end()) {
        // A file outside the workspace joins it while open, if it is a source.
        if (!looks_like_policy(text)) return;
        // `on_disk` is false here, so did_close() drops the document again. A file found by
        // discover() keeps its true flag and falls back to its disk text.
        it = docs_.emplace(*path, Document{*path, Text(), std::nullopt, false}).first;
    }
    it->second.text = Text(std::move(text));
    // Setting a version marks the document as open, so a missing one must still become 0 and not
    // stay empty.
    it->second.version = item.value("version", int64_t{0});
    changed();
}

void Server::did_change(const json &params) {
    const std::string uri = uri_of(params);
    std::lock_guard lock(m_);
    Document *doc = document(uri);
    if (!doc) return;
    // The changes apply one after the other, and each range refers to the text the previous change
    // left. The order must be kept; a change without a range replaces the whole text.
    for (const json &change : params.at("contentChanges")) {
        const std::string text = change.at("text").get<std::string>();
        if (change.contains("range"))
            doc->text.replace(range_of(change["range"]), text);
        else
            doc->text = Text(text);
    }
    doc->version = params["textDocument"].value("version", doc->version.value_or(0));
    changed();
}

// What happens depends on who else knows the file: one that is not part of the workspace on disk
// is removed with its diagnostics, any other returns to its saved text.
void Server::did_close(const json &params) {
    const std::string uri = uri_of(params);
    std::lock_guard lock(m_);
    Document *doc = document(uri);
    if (!doc) return;
    if (!doc->on_disk) {
        forget(doc->path);
    } else {
        // The editor's copy is gone: the file is what the disk holds.
        doc->version.reset();
        if (auto text = read_file(doc->path)) doc->text = Text(std::move(*text));
    }
    changed();
}

// The workspace's files change on disk while the editor has only some of
// them open: ask the client to tell us (when it can register watchers).
void Server::initialized() {
    // The request below has a fixed id and its answer is not awaited: dispatch() ignores
    // responses.
    if (!can_watch_ || !root_) return;
    const json watchers = json::array({{{"globPattern", "**/*.toml"}}});
    std::lock_guard send_lock(send_m_);
    send_({{"jsonrpc", "2.0"},
           {"id", "tavril-watch"},
           {"method", "client/registerCapability"},
           {"params",
            {{"registrations", json::array({{{"id", "tavril-watch"},
                                            {"method", "workspace/didChangeWatchedFiles"},
                                            {"registerOptions", {{"watchers", watchers}}}}})}}}});
}

// A file of the workspace was created, changed or deleted on disk (or its
// tavril.toml was): the workspace is found again, and every file the editor
// does not hold open is what the disk holds now. An open file keeps the
// editor's copy; one deleted on disk stays while it is open.
void Server::watched_files_changed(const json &params) {
    if (!root_) return;
    // The paths named in the notification. They decide which known files are read again; files
    // that are new to the workspace are loaded without being named.
    std::set<std::string> touched;
    for (const json &change : params.at("changes"))
        if (auto path = uri_to_path(change.at("uri").get<std::string>())) touched.insert(*path);
    // The search of the disk runs before m_ is taken, so the worker can go on meanwhile.
    const std::vector<std::string> found = discover(*root_).files;
    const std::set<std::string> now(found.begin(), found.end());
    std::lock_guard lock(m_);
    // Paths are collected first because forget() erases from docs_, which must not happen while
    // the loop iterates over it.
    std::vector<std::string> gone;
    for (auto &[path, doc] : docs_) {
        if (!doc.on_disk || now.count(path)) continue;
        // An open document that left the disk loses its flag instead of being removed; did_close()
        // then sees the flag and forgets it.
        if (doc.version)
            doc.on_disk = false;
        else
            gone.push_back(path);
    }
    for (const std::string &path : gone) forget(path);
    for (const std::string &path : found) {
        auto it = docs_.find(path);
        if (it == docs_.end()) {
            if (auto text = read_file(path))
                docs_.emplace(path, Document{path, Text(std::move(*text)), std::nullopt, true});
            continue;
        }
        // A file opened from outside the workspace may have joined it since, for example by being
        // saved there. With the flag set, closing it no longer drops it.
        it->second.on_disk = true;
        // The editor's copy wins over the disk, and a file that was not named as changed need not
        // be read again.
        if (it->second.version || !touched.count(path)) continue;
        if (auto text = read_file(path))
            it->second.text = Text(std::move(*text));
        else
            forget(path);
    }
    changed();
}

// Drops a document and clears what was published for it.
void Server::forget(std::string path) {
    docs_.erase(path);
    std::lock_guard send_lock(send_m_);
    // An empty list is how the protocol clears diagnostics. Later checks do not cover this file
    // any more, so its old marks would otherwise stay in the editor.
    send_({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"},
           {"params", {{"uri", path_to_uri(path)}, {"diagnostics", json::array()}}}});
    published_.erase(path);
}

// The callers hold m_ and make this their last step under it: without a worker the mutex is
// released during the check, so pointers into docs_ should not be used afterwards.
void Server::changed() {
    order_.clear();
    // Positions in order_ are the file ids used by the index and the compiler's places. file_id()
    // searches by halves, so docs_ has to yield its paths in ascending order.
    for (const auto &[path, doc] : docs_) order_.push_back(path);
    // The generation names one state of all the documents. Results computed for an older number
    // are recognised by it and thrown away.
    ++generation_;
    last_change_ = std::chrono::steady_clock::now();
    if (options_.threaded) {
        wake_.notify_all();
    } else {
        // check() takes m_ itself and would deadlock if it were still held here.
        m_.unlock();
        check(generation_);
        m_.lock();
    }
}

// Gives nullptr for a URI that is no file path or a file the server does not know. The pointer
// holds while m_ is held and the document is not erased.
Server::Document *Server::document(const std::string &uri) {
    const auto path = uri_to_path(uri);
    if (!path) return nullptr;
    const auto it = docs_.find(*path);
    return it == docs_.end() ? nullptr : &it->second;
}

// UINT32_MAX stands for a path that is not in order_.
uint32_t Server::file_id(const std::string &path) const {
    const auto it = std::lower_bound(order_.begin(), order_.end(), path);
    return it != order_.end() && *it == path ? static_cast<uint32_t>(it - order_.begin()) : UINT32_MAX;
}

// The index of the current documents, built on the first request after a change unless the worker
// was faster. The caller holds m_, so the texts cannot move while they are read.
const Index &Server::index() {
    std::vector<std::string_view> texts;
    for (const std::string &path : order_) texts.push_back(docs_.at(path).text.str());
    build_index(generation_, texts);
    std::lock_guard lock(index_m_);
    // held_ keeps this index alive for the returned reference when the worker later puts a newer
    // one in index_. While m_ stays held the generation cannot move on, so repeated calls in one
    // request give the same index and pointers into it stay valid.
    held_ = index_;
    return *held_;
}

// Shared by requests and the worker: whoever comes first for a generation builds, the other finds
// it done. Holding index_m_ during the build prevents doing the work twice. The views are needed
// only for the call, because an Index keeps its own strings.
void Server::build_index(uint64_t generation, const std::vector<std::string_view> &texts) {
    std::lock_guard lock(index_m_);
    // An index of the same or a newer generation stays, so a late check cannot put back an old
    // one.
    if (index_ && index_generation_ >= generation) return;
    index_ = std::make_shared<const Index>(texts);
    index_generation_ = generation;
}

// ---- Checks

void Server::worker() {
    std::unique_lock lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ > checked_; });
        if (stop_) return;
        // Wait for the edits to pause.
        while (!stop_) {
            // The due time is worked out again after each wake-up, as an edit may have moved
            // last_change_. With a debounce of 300 ms and edits at 0 and 200 ms, the check starts
            // at 500 ms.
            const auto due = last_change_ + options_.debounce;
            if (std::chrono::steady_clock::now() >= due) break;
            wake_.wait_until(lock, due);
        }
        if (stop_) return;
        const uint64_t generation = generation_;
        lock.unlock();
        // If an edit arrives during the check, checked_ stays behind generation_, the wait above
        // returns at once and the new state gets its turn.
        check(generation);
        lock.lock();
    }
}

// Compiles one state of the documents and publishes the diagnostics. It copies the texts under m_,
// works without the lock, and takes it again to publish, so edits and requests are not blocked by
// a long compile.
void Server::check(uint64_t generation) {
    std::vector<policy::SourceFile> files;
    {
        std::lock_guard lock(m_);
        // The documents changed between the choice of this generation and now, so its texts no
        // longer exist.
        if (generation != generation_) return;
        for (const std::string &path : order_) files.push_back({path, docs_.at(path).text.str()});
    }
    {
        std::vector<std::string_view> texts;
        for (const policy::SourceFile &f : files) texts.push_back(f.text);
        // Building the index here, before the compile, lets requests that come in meanwhile find
        // it ready.
        build_index(generation, texts);
    }
    std::vector<std::string> paths;
    for (const policy::SourceFile &f : files) paths.push_back(f.path);
    // Each file's line index, built once for all its diagnostics (the
    // texts move into the compile).
    std::vector<std::optional<Text>> texts(files.size());
    // The compile takes the files by move, so the texts needed to place the diagnostics are copied
    // beforehand.
    std::vector<std::string> copies;
    for (const policy::SourceFile &f : files) copies.push_back(f.text);
    policy::CompileResult result;
    try {
        result = policy::compile_sources(std::move(files), options_.compile);
    } catch (const std::exception &e) {
        // A failure of the compiler itself is shown as a diagnostic at the start of the first file
        // instead of ending the worker thread. With no files at all, range_in() gives nullopt and
        // it is dropped.
        policy::Diagnostic d;
        d.id = "syntax";
        d.where = policy::SourcePlace{paths.empty() ? policy::kNoFile : 0, 1, 1};
        d.message = std::string("the check failed: ") + e.what();
        result.diagnostics.push_back(std::move(d));
    }
    std::map<std::string, json> by_file;
    // Each file starts with an empty list, so one whose problems are solved is still published and
    // its old marks disappear.
    for (const std::string &path : paths) by_file[path] = json::array();
    // A source place as a range: the token it points at; a whole line, or
    // the first line for the whole file.
    const auto range_in = [&](const policy::Location &where) -> std::optional<std::pair<uint32_t, TextRange>> {
        const auto *at = std::get_if<policy::SourcePlace>(&where);
        if (!at || at->file >= paths.size()) return std::nullopt;
        // The line index of a file is built when the first diagnostic needs it. Its copy is moved
        // away by that, so copies[file] must not be read afterwards.
        if (!texts[at->file]) texts[at->file].emplace(std::move(copies[at->file]));
        const Text &text = *texts[at->file];
        const uint32_t line = at->line == 0 ? 1 : at->line;
        const TextPosition start = text.from_compiler(line, at->line == 0 || at->column == 0 ? 1 : at->column);
        const size_t line_start = text.offset({start.line, 0});
        const std::string_view content = text.line(start.line);
        const size_t end = at->line == 0 || at->column == 0 ? content.size()
                                                            : token_end(content, text.offset(start) - line_start);
        return std::pair{at->file, TextRange{start, text.position(line_start + end)}};
    };
    for (const policy::Diagnostic &d : result.diagnostics) {
        const auto place = range_in(d.where);
        // Diagnostics without a place in a known file have nowhere to go in the editor, and notes
        // are not published on their own.
        if (!place || d.severity == policy::Severity::note) continue;
        json diagnostic = {{"range", range_json(place->second)},
                           {"severity", d.severity == policy::Severity::error ? 1 : 2},
                           {"source", "tavril"},
                           {"message", d.message}};
        if (!d.id.empty()) diagnostic["code"] = std::string(d.id);
        json related = json::array();
        // Notes attached to a diagnostic become links to other places. One without a usable place
        // is left out, message included.
        for (const policy::Note &note : d.notes)
            if (const auto note_place = range_in(note.where))
                related.push_back({{"location", {{"uri", path_to_uri(paths[note_place->first])},
                                                 {"range", range_json(note_place->second)}}},
                                   {"message", note.message}});
        if (!related.empty()) diagnostic["relatedInformation"] = std::move(related);
        by_file[paths[place->first]].push_back(std::move(diagnostic));
    }
    std::lock_guard lock(m_);
    // A newer change came in while this one compiled: its check will publish.
    if (generation != generation_) return;
    // Replaced only when the compile gave a policy, so hover can still show ids and grants while
    // the source has errors. Those facts may then be older than the text.
    if (result.policy) last_good_ = std::move(result.policy);
    for (auto &[path, list] : by_file) {
        const auto doc = docs_.find(path);
        json params = {{"uri", path_to_uri(path)}, {"diagnostics", list}};
        // The version tells the client which text the ranges belong to. A file that is not open
        // has none.
        if (doc != docs_.end() && doc->second.version) params["version"] = *doc->second.version;
        const auto last = published_.find(path);
        // Repeating an unchanged list is avoided, since every edit checks all the files. The
        // version is part of the comparison, so an open file is sent again once its version has
        // changed.
        if (last != published_.end() && last->second == params) continue;
        published_[path] = params;
        std::lock_guard send_lock(send_m_);
        send_({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", params}});
    }
    // Set last and under m_, so wait_idle() returns after the diagnostics of this generation have
    // been sent.
    checked_ = generation;
    idle_.notify_all();
}

// Without a worker there is nothing to wait for: changed() has finished the check before it
// returns.
void Server::wait_idle() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [&] { return !options_.threaded || checked_ >= generation_; });
}

// ---- Requests on names

json Server::location(uint32_t file, size_t begin, size_t end) {
    const Text &text = docs_.at(order_.at(file)).text;
    return {{"uri", path_to_uri(order_[file])},
            {"range", range_json({text.position(begin), text.position(end)})}};
}

// The name under the cursor, or nullptr for an unknown document or a place without a name. The
// caller holds m_. `*file` is set once the document is found, so it may be used whenever the
// result is not null.
const Occurrence *Server::occurrence_at(const json &params, uint32_t *file) {
    const std::string uri = uri_of(params);
    const TextPosition at = position_of(params.value("position", json()));
    const Document *doc = document(uri);
    if (!doc) return nullptr;
    *file = file_id(doc->path);
    return index().at(*file, doc->text.offset(at));
}

// Joins two sources: the index, which follows the text as it is now, and the last policy that
// compiled, which gives ids and grants. Without such a policy the answer holds just what the index
// knows.
json Server::hover(const json &params) {
    std::lock_guard lock(m_);
    uint32_t file = 0;
    const Occurrence *o = occurrence_at(params, &file);
    if (!o) return nullptr;
    const Index &ix = index();
    const Symbol s = symbol_of(*o);
    std::ostringstream md;
    md << "**" << kind_word(s.kind) << "** `" << s.name << "`";
    const policy::Policy *p = last_good_ ? &*last_good_ : nullptr;
    // Stays kNoType for other kinds and for a type the compiled policy does not know, which
    // switches off the sections on derived names and grants below.
    uint32_t type_id = policy::kNoType;
    if (s.kind == Kind::type && p) {
        type_id = p->type_id(s.name);
        if (type_id != policy::kNoType) md << ", id " << type_id;
    }
    if (s.kind == Kind::class_ && p)
        if (const policy::Class *c = p->find_class(s.name)) md << ", id " << c->class_id;
    if (s.kind == Kind::permission) md << " of class `" << s.scope << "`";
    if (s.kind == Kind::derived && !o->scope.empty()) md << " of `" << o->scope << "`";
    if (s.kind == Kind::template_) {
        const auto names = ix.params(s.name);
        const size_t n = ix.instances(s.name);
        md << ": params ";
        for (size_t k = 0; k < names.size(); ++k) md << (k ? ", " : "") << "`" << names[k] << "`";
        md << (names.empty() ? "none" : "") << "; " << n << (n == 1 ? " instance" : " instances");
    }
    md << "\n\n";
    const auto decls = ix.declarations(s);
    if (decls.empty()) {
        md << "Not declared in the workspace.\n\n";
    } else {
        // Lines count from 0 in the protocol and from 1 for people, hence the + 1. When there are
        // several declarations the first is named.
        md << "Declared in " << order_[decls[0]->file] << ":"
           << docs_.at(order_[decls[0]->file]).text.position(decls[0]->begin).line + 1 << ".\n\n";
    }
    if (s.kind == Kind::group) {
        const auto members = ix.members(s.name);
        md << "Members: ";
        for (size_t k = 0; k < members.size(); ++k) md << (k ? ", " : "") << "`" << members[k] << "`";
        md << (members.empty() ? "none" : "") << ".\n\n";
    }
    if (s.kind == Kind::type || s.kind == Kind::group) {
        const auto groups = ix.groups_of(s.name);
        if (!groups.empty()) {
            md << "In groups: ";
            for (size_t k = 0; k < groups.size(); ++k) md << (k ? ", " : "") << "`" << groups[k] << "`";
            md << ".\n\n";
        }
    }
    if (type_id != policy::kNoType && p) {
        if (const auto it = p->derived.find(type_id); it != p->derived.end() && !it->second.empty()) {
            md << "Derived names: ";
            for (size_t k = 0; k < it->second.size(); ++k) {
                const auto target = p->type_name(it->second[k].type_id);
                md << (k ? ", " : "") << "`" << it->second[k].name << "` → `"
                   << (target ? std::string(*target) : std::to_string(it->second[k].type_id)) << "`";
            }
            md << ".\n\n";
        }
        // Requests: (class, permission, object type) it may send, and
        // (class, permission, sender) it may receive as the object.
        uint64_t sends = 0, receives = 0;
        for (const policy::Class &c : p->classes)
            for (const policy::ClassType &t : c.types)
                for (const auto &ranges : t.rules)
                    for (const policy::Range &r : ranges) {
                        if (t.type_id == type_id) sends += uint64_t{r.high} - r.low + 1;
                        if (r.low <= type_id && type_id <= r.high) ++receives;
                    }
        md << "Holds " << sends << " (permission, object) grants as a sender; receives " << receives
           << " as an object.\n";
    }
    if (s.kind == Kind::permission && p) {
        const policy::Class *c = p->find_class(s.scope);
        // Empty when the class does not have the permission or the permission has no slot; both
        // lead to the "Governs no rule" line.
        std::optional<uint32_t> slot;
        if (c)
            for (const policy::Permission &perm : c->permissions)
                if (perm.name == s.name && perm.slot != policy::kNoSlot) slot = perm.slot;
        if (slot) {
            std::set<uint32_t> senders;
            // `rules` is indexed by slot and may be shorter than the slot number, which means the
            // type holds nothing there.
            for (const policy::ClassType &t : c->types)
                if (*slot < t.rules.size() && !t.rules[*slot].empty()) senders.insert(t.type_id);
            // Folded into groups: a group all of whose members hold it is
            // named instead of them, the largest first.
            std::vector<std::pair<std::string, std::vector<uint32_t>>> groups(p->groups.begin(), p->groups.end());
            // Size decides because a named group takes its members out of `senders`. With senders
            // 1 to 4 and groups a = {1, 2, 3} and b = {2, 3}, a is named, b no longer matches, and
            // 4 is listed by itself.
            std::sort(groups.begin(), groups.end(),
                      [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
            std::vector<std::string> names;
            for (const auto &[name, members] : groups) {
                // A group with one member would say less than the member's own name, and all_of
                // would accept an empty group.
                if (members.size() < 2) continue;
                if (!std::all_of(members.begin(), members.end(), [&](uint32_t t) { return senders.contains(t); }))
                    continue;
                names.push_back(name);
                for (uint32_t t : members) senders.erase(t);
            }
            // Whoever is left belongs to no fully matching group. A type id without a name is
            // shown as its number.
            for (uint32_t t : senders) {
                const auto name = p->type_name(t);
                names.push_back(name ? std::string(*name) : std::to_string(t));
            }
            md << "Held by: ";
            for (size_t k = 0; k < names.size(); ++k) md << (k ? ", " : "") << "`" << names[k] << "`";
            md << (names.empty() ? "no sender" : "") << ".\n";
        } else if (c) {
            md << "Governs no rule (no_rule, or unknown).\n";
        }
    }
    const Text &text = docs_.at(order_[file]).text;
    return {{"contents", {{"kind", "markdown"}, {"value", md.str()}}},
            {"range", range_json({text.position(o->begin), text.position(o->end)})}};
}

json Server::definition(const json &params) {
    std::lock_guard lock(m_);
    uint32_t file = 0;
    const Occurrence *o = occurrence_at(params, &file);
    if (!o) return nullptr;
    json out = json::array();
    // The result is a list because half-finished sources may declare a name more than once; an
    // undeclared name gives an empty one.
    for (const Occurrence *d : index().declarations(symbol_of(*o))) out.push_back(location(d->file, d->begin, d->end));
    return out;
}

json Server::references(const json &params) {
    std::lock_guard lock(m_);
    uint32_t file = 0;
    const Occurrence *o = occurrence_at(params, &file);
    if (!o) return nullptr;
    // Declarations are left out unless the client asks for them.
    const bool with_decl = params.contains("context") && params["context"].is_object() &&
                           params["context"].value("includeDeclaration", false);
    json out = json::array();
    for (const Occurrence *r : index().occurrences(symbol_of(*o)))
        if (with_decl || !r->declaration) out.push_back(location(r->file, r->begin, r->end));
    return out;
}

json Server::prepare_rename(const json &params) {
    std::lock_guard lock(m_);
    uint32_t file = 0;
    const Occurrence *o = occurrence_at(params, &file);
    // Derived names are turned down here as in rename(), so the editor can say so before the user
    // types a new name.
    if (!o || o->kind == Kind::derived) return nullptr;
    const Text &text = docs_.at(order_[file]).text;
    return {{"range", range_json({text.position(o->begin), text.position(o->end)})}, {"placeholder", o->name}};
}

// Checks everything first and then returns the edits for all files together. No document changes
// here: the client applies the edits and reports them back as ordinary changes.
json Server::rename(const json &params) {
    const std::string name = string_of(params, "newName");
    std::lock_guard lock(m_);
    uint32_t file = 0;
    const Occurrence *o = occurrence_at(params, &file);
    if (!o) throw RequestError{kRequestFailed, "no name to rename here"};
    if (o->kind == Kind::derived) throw RequestError{kRequestFailed, "derived names are renamed where each is used"};
    if (!valid_new_name(name)) throw RequestError{kRequestFailed, "not a name the source can write: " + policy::quoted(name)};
    const Symbol s = symbol_of(*o);
    // This has to come before the test for taken names, since the symbol's own name is already in
    // the index.
    if (name == s.name) return {{"changes", json::object()}};
    if (index().taken(s.kind, name, s.scope))
        throw RequestError{kRequestFailed, std::string(kind_word(s.kind)) + " name " + policy::quoted(name) + " is taken"};
    json changes = json::object();
    for (const Occurrence *r : index().occurrences(s)) {
        const auto text = written(*r, name);
        // One place that cannot hold the name stops the whole rename, as changing only the other
        // places would split the symbol in two.
        if (!text) throw RequestError{kRequestFailed, "a literal string cannot hold " + policy::quoted(name)};
        const json loc = location(r->file, r->begin, r->end);
        // Edits are grouped by URI; the first push_back turns the new null entry into an array.
        changes[loc["uri"].get<std::string>()].push_back({{"range", loc["range"]}, {"newText", *text}});
    }
    return {{"changes", changes}};
}

// ---- Completion and symbols

json Server::completion(const json &params) {
    std::lock_guard lock(m_);
    const Document *doc = document(uri_of(params));
    if (!doc) return json::array();
    const Context c = context_at(doc->text.str(), doc->text.offset(position_of(params.value("position", json()))));
    const Index &ix = index();
    json items = json::array();
    const auto add = [&](const std::string &label, int kind, const std::string &detail) {
        items.push_back({{"label", label}, {"kind", kind}, {"detail", detail}});
    };
    const auto add_names = [&](Kind k, std::string_view scope = {}) {
        for (const std::string &n : ix.names(k, scope))
            if (!n.empty()) add(n, completion_kind(k), kind_word(k));
    };
    const auto add_keys = [&](std::initializer_list<const char *> keys) {
        for (const char *k : keys) add(k, 14, "key");
    };
    // A template's body holds what a file holds, under [template.NAME].
    const size_t base = body_start(c.table);
    const std::vector<std::string> t(c.table.begin() + static_cast<std::ptrdiff_t>(base), c.table.end());
    if (c.in_header) {
        // This looks at the full path, because the name after `template.` is not part of a body
        // yet. The shorter paths are tested before t[0], which an empty `t` does not have.
        if (c.table.size() == 1 && c.table[0] == "template") add_names(Kind::template_);
        else if (!t.empty() && t[0] == "use") add_names(Kind::template_);
        else if (t.size() <= 1 && base) add_keys({"groups", "derive", "derive_id", "class", "use"});
        else if (t.size() <= 1) add_keys({"groups", "derive", "derive_id", "class", "use", "never_reach", "template"});
        else if (t[0] == "derive") { add_names(Kind::type); add_names(Kind::group); }
        else if (t[0] == "class" && t.size() == 2) add_names(Kind::class_);
        else if (t[0] == "class") add_keys({"allow", "never"});
    } else if (c.in_value) {
        // Role comes from the key the value belongs to. A string whose role is not listed here
        // gets no suggestions, for example one that declares a new name.
        if (c.role == Role::member || c.role == Role::group_member || c.role == Role::target) {
            add_names(Kind::type);
            add_names(Kind::group);
        } else if (c.role == Role::permission_ref) {
            // Permission names belong to a class, so the scope limits the list to the class of the
            // rule being written.
            add_names(Kind::permission, c.scope);
        } else if (c.role == Role::derived_ref) {
            add_names(Kind::derived);
        }
    } else if (t.empty() && base) {
        add_keys({"params", "list_params", "types", "groups", "derive", "derive_id", "class", "use"});
    } else if (t.empty()) {
        add_keys({"policy_id", "types", "first_type_id"});
    } else if (t[0] == "use" && t.size() == 2) {
        // The keys of a use table are the parameters of the template it names, so they come from
        // the index and not from a fixed list.
        for (const std::string &p : ix.params(t[1])) add(p, 5, "parameter of " + t[1]);
    } else if (t[0] == "never_reach" && t.size() == 1) {
        add_keys({"from", "to", "through", "reason"});
    } else if (t[0] == "class" && t.size() == 2) {
        add_keys({"id", "policy_id", "permissions", "no_rule"});
    } else if (t[0] == "class" && t.size() == 3 && t[2] == "allow") {
        add_keys({"senders", "permissions", "objects"});
    } else if (t[0] == "class" && t.size() == 3 && t[2] == "never") {
        add_keys({"senders", "permissions", "objects", "except_senders", "except_objects", "reason"});
    } else if (t[0] == "derive" || t[0] == "derive_id") {
        // The keys here are names of the user's choosing; those already used elsewhere are offered
        // so that spellings stay the same.
        add_names(Kind::derived);
    }
    return items;
}

json Server::document_symbols(const json &params) {
    std::lock_guard lock(m_);
    const Document *doc = document(uri_of(params));
    if (!doc) return json::array();
    json out = json::array();
    // A flat list in which each declaration covers just its name. The protocol wants
    // selectionRange to lie inside range, and using the same range for both meets that.
    for (const Occurrence &o : index().in_file(file_id(doc->path))) {
        if (!o.declaration) continue;
        const json range = range_json({doc->text.position(o.begin), doc->text.position(o.end)});
        json symbol = {{"name", o.name}, {"kind", symbol_kind(o.kind)}, {"range", range}, {"selectionRange", range}};
        if (!o.scope.empty()) symbol["detail"] = o.scope;
        out.push_back(std::move(symbol));
    }
    return out;
}

json Server::workspace_symbols(const json &params) {
    std::string query = params.value("query", "");
    const auto lower = [](std::string s) {
        // tolower() is undefined for negative values other than EOF, so bytes above 127 have to
        // pass through unsigned char.
        for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    query = lower(query);
    std::lock_guard lock(m_);
    const Index &ix = index();
    json out = json::array();
    for (uint32_t f = 0; f < order_.size(); ++f)
        for (const Occurrence &o : ix.in_file(f))
            if (o.declaration && lower(o.name).find(query) != std::string::npos) {
                json symbol = {{"name", o.name}, {"kind", symbol_kind(o.kind)}, {"location", location(f, o.begin, o.end)}};
                if (!o.scope.empty()) symbol["containerName"] = o.scope;
                out.push_back(std::move(symbol));
            }
    return out;
}

// ---- Fixes

json Server::code_actions(const json &params) {
    const std::string uri = uri_of(params);
    std::lock_guard lock(m_);
    const Document *doc = document(uri);
    json out = json::array();
    if (!doc || !params.contains("context") || !params["context"].contains("diagnostics")) return out;
    const Text &text = doc->text;
    // The diagnostic is sent back with the action, which lets the editor tie the fix to the
    // problem it solves.
    const auto edit_action = [&](const std::string &title, const json &diagnostic, TextRange range,
                                 const std::string &new_text) {
        out.push_back({{"title", title},
                       {"kind", "quickfix"},
                       {"diagnostics", json::array({diagnostic})},
                       {"isPreferred", true},
                       {"edit", {{"changes", {{uri, json::array({{{"range", range_json(range)}, {"newText", new_text}}})}}}}}});
    };
    for (const json &d : params["context"]["diagnostics"]) {
        if (!d.is_object() || !d.contains("message") || !d["message"].is_string() || !d.contains("range"))
            continue;
        const std::string message = d["message"].get<std::string>();
        const TextRange range = range_of(d.value("range", json()));
        // A reversed range is treated as empty; otherwise end - begin would wrap around to a huge
        // length.
        const size_t begin = text.offset(range.start), end = std::max(begin, text.offset(range.end));
        const std::string_view written = std::string_view(text.str()).substr(begin, end - begin);
        const std::vector<std::string> names = quoted_names(message);
        // "... 'wrong' ... (did you mean 'right'?)" and "reversed range 'a..b'
        // ... (the low bound comes first: 'b..a')": the first name becomes the last.
        const bool did_you_mean = message.find("(did you mean '") != std::string::npos;
        const bool reversed = message.starts_with("reversed range '");
        if ((did_you_mean || reversed) && names.size() >= 2) {
            const std::string &wrong = names.front(), &right = names.back();
            // The name is searched inside the marked text, so only the name is replaced and quotes
            // around it stay. If it is not there, for instance because the text was edited since
            // the check, no fix is offered.
            const size_t at = written.find(wrong);
            if (at == std::string_view::npos) continue;
            edit_action(did_you_mean ? "Change to '" + right + "'" : "Swap the bounds: '" + right + "'", d,
                        {text.position(begin + at), text.position(begin + at + wrong.size())}, right);
            continue;
        }
        // "reversed range: N is above M (swap 'from' and 'to')": swap the keys.
        if (message.starts_with("reversed range: ")) {
            std::string swapped(written);
            const size_t from = swapped.find("from"), to = swapped.find("to");
            if (from == std::string::npos || to == std::string::npos) continue;
            // The later word is replaced first, so the position of the earlier one stays right
            // although the lengths differ. In { from = 9, to = 3 } the word at 12 becomes "from",
            // then the one at 2 becomes "to": { to = 9, from = 3 }.
            if (from < to) {
                swapped.replace(to, 2, "from");
                swapped.replace(from, 4, "to");
            } else {
                swapped.replace(from, 4, "to");
                swapped.replace(to, 2, "from");
            }
            edit_action("Swap 'from' and 'to'", d, {text.position(begin), text.position(end)}, swapped);
            continue;
        }
        // "type id N defined twice (this file gives no first_type_id ...)":
        // start this file's ids past every other file's.
        if (message.find("this file gives no first_type_id") != std::string::npos) {
            // Ends up as the highest first + count among the other files. One that starts at 100
            // and declares 5 types gives 105, one without first_type_id that declares 3 gives 3,
            // and the result is 105.
            uint64_t next = 0;
            const Index &ix = index();
            const uint32_t self = file_id(doc->path);
            for (uint32_t f = 0; f < order_.size(); ++f) {
                if (f == self) continue;
                uint64_t first = 0, count = 0;
                const std::string &other = docs_.at(order_[f]).text.str();
                // The text is searched directly, as the index records names and not numbers.
                // Without the key, `first` stays 0.
                if (const size_t k = other.find("first_type_id"); k != std::string::npos) {
                    const size_t eq = other.find('=', k);
                    if (eq != std::string::npos) first = std::strtoull(other.c_str() + eq + 1, nullptr, 10);
                }
                for (const Occurrence &o : ix.in_file(f)) count += o.kind == Kind::type && o.declaration;
                // A file that declares no types takes up no ids, so its first_type_id does not
                // count.
                if (count > 0) next = std::max(next, first + count);
            }
            // Before the `types` key of this file.
            TextPosition insert{0, 0};
            // If no line starts with `types`, the new line goes to the very top of the file. The
            // range is empty, so the edit inserts without replacing anything.
            for (uint32_t line = 0; line < text.lines(); ++line)
                if (text.line(line).starts_with("types")) {
                    insert = {line, 0};
                    break;
                }
            edit_action("Add first_type_id = " + std::to_string(next), d, {insert, insert},
                        "first_type_id = " + std::to_string(next) + "\n");
        }
    }
    return out;
}

}  // namespace tavril::lsp
