// server.h: the language server's logic, apart from the process so that
// tests and the fuzz target drive it in memory.
//
// handle() takes one message's bytes and answers through the send callback
// (responses, and notifications such as publishDiagnostics). Checks run on a
// worker thread (or inline, for tests and fuzzing): each change bumps a
// generation counter, the worker waits for the edits to pause, compiles a
// snapshot of the latest texts and publishes only if no newer change came in
// meanwhile, so an old result never replaces a newer one. Requests such as
// hover are answered on the caller's thread from the texts as they are now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index.h"
#include "policy/model.h"
#include "policy/source.h"
#include "text.h"

namespace tavril::lsp {

using json = nlohmann::json;

struct ServerOptions {
    bool threaded = true;  // false: every check runs inside handle()
    // Edits closer together than this are checked once, after the last.
    std::chrono::milliseconds debounce{10};
    // How the sources are compiled (--werror, -Wno-ID as for compile).
    policy::CompileOptions compile;
};

class Server {
public:
    using Send = std::function<void(const json &)>;
    Server(Send send, ServerOptions options = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // One message (a JSON text, or its parsed form, whose strings may hold
    // any bytes); never throws.
    void handle(std::string_view body);
    void handle_message(const json &msg);
    // After `exit`: the process's exit code (0 after shutdown, else 1).
    std::optional<int> exit_code() const;
    // Waits until the latest change's diagnostics are published.
    void wait_idle();

private:
    struct Document {
        std::string path;
        Text text;
        std::optional<int64_t> version;  // open in the editor
        bool on_disk = false;            // a workspace file (else only open)
    };

    void dispatch(const json &msg);
    json request(const std::string &method, const json &params);
    void notification(const std::string &method, const json &params);

    json initialize(const json &params);
    void did_open(const json &params);
    void did_change(const json &params);
    void did_close(const json &params);
    void initialized();
    void watched_files_changed(const json &params);
    json hover(const json &params);
    json definition(const json &params);
    json references(const json &params);
    json rename(const json &params);
    json prepare_rename(const json &params);
    json completion(const json &params);
    json document_symbols(const json &params);
    json workspace_symbols(const json &params);
    json code_actions(const json &params);

    // With m_ held.
    void changed();
    void forget(std::string path);  // by value: it may be the document's own
    Document *document(const std::string &uri);
    uint32_t file_id(const std::string &path) const;
    const Index &index();
    void build_index(uint64_t generation, const std::vector<std::string_view> &texts);
    json location(uint32_t file, size_t begin, size_t end);
    const Occurrence *occurrence_at(const json &params, uint32_t *file);

    void worker();
    void check(uint64_t generation);

    Send send_;
    ServerOptions options_;
    enum class State { fresh, running, shut_down } state_ = State::fresh;
    std::optional<int> exit_code_;
    std::optional<std::string> root_;  // the workspace folder
    bool can_watch_ = false;           // the client registers file watchers on request

    mutable std::mutex m_;
    std::condition_variable wake_, idle_;
    std::map<std::string, Document> docs_;  // by path; file id = position
    std::vector<std::string> order_;        // paths in file-id order
    uint64_t generation_ = 0, checked_ = 0;
    std::chrono::steady_clock::time_point last_change_;
    std::optional<policy::Policy> last_good_;
    std::map<std::string, json> published_;  // diagnostics last sent, by path
    // The index of the latest texts, built by whoever needs it first: the
    // worker before it compiles, or a request. index_m_ is taken after m_.
    std::mutex index_m_;
    std::shared_ptr<const Index> index_;
    uint64_t index_generation_ = 0;
    std::shared_ptr<const Index> held_;  // what index() returned, kept alive under m_
    bool stop_ = false;
    std::mutex send_m_;
    std::thread thread_;
};

}  // namespace tavril::lsp
