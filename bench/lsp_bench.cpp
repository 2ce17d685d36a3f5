// lsp_bench: the language server as an editor sees it (docs/performance.md,
// "Language server"). Each figure is wall time on the server's own threads,
// with the default debounce included:
//   - Diagnostics/<lines>: from a one-character change to the publication of
//     that version's diagnostics, on a 2,000-line module beside a base
//     module, and on a single 170,000-line source (4,000 types written out);
//   - HoverDuringCheck, DefinitionDuringCheck: a request answered while a
//     check of the 170,000-line source runs on the worker thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "server.h"

namespace {

using tavril::lsp::json;
using Clock = std::chrono::steady_clock;

// A source of `types` types written out: each type with its derived names
// (a table of three lines), and `classes` classes in which each of the first
// `senders` types has an allow of its own (four lines each).
std::string written_out(int types, int classes, int senders, int first_id, const std::string &prefix,
                        bool with_policy_id) {
    std::string s;
    if (with_policy_id) s += "policy_id = 9\n";
    if (first_id) s += "first_type_id = " + std::to_string(first_id) + "\n";
    s += "types = [\n";
    for (int t = 0; t < types; ++t) s += "    \"" + prefix + std::to_string(t) + "\",\n";
    s += "]\n\n[groups]\n" + prefix + "all = [\"" + prefix + "0.." + prefix + std::to_string(types - 1) + "\"]\n";
    for (int t = 0; t < types; ++t) {
        const std::string name = prefix + std::to_string(t);
        s += "\n[derive." + name + "]\nrun = \"" + prefix + std::to_string((t + 1) % types) + "\"\nchild = \"" +
             prefix + std::to_string((t * 7) % types) + "\"\n";
    }
    for (int c = 0; c < classes; ++c) {
        const std::string cls = prefix + "class_" + std::to_string(c);
        s += "\n[class." + cls + "]\nid = " + std::to_string(c) + "\npermissions = [\"read\", \"write\", \"admin\"]\n";
        for (int t = 0; t < senders; ++t)
            s += "\n[[class." + cls + ".allow]]\nsenders = [\"" + prefix + std::to_string(t) +
                 "\"]\npermissions = [\"read\", \"write\", \"admin\"]\nobjects = [\"" + prefix +
                 std::to_string((t * 13) % types) + ".." + prefix + std::to_string(types - 1) + "\"]\n";
    }
    return s;
}

size_t lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// A threaded server whose publications the benchmark can wait for.
struct Editor {
    std::mutex m;
    std::condition_variable cv;
    int64_t published = -1;  // the last version published for the edited file
    std::string uri;
    tavril::lsp::Server server{[this](const json &msg) {
        if (msg.value("method", "") != "textDocument/publishDiagnostics") return;
        if (msg["params"]["uri"] != uri || !msg["params"].contains("version")) return;
        std::lock_guard lock(m);
        published = msg["params"]["version"].get<int64_t>();
        cv.notify_all();
    }};
    int64_t version = 1;

    explicit Editor(std::string edited) : uri(std::move(edited)) {
        server.handle_message({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}});
    }
    void open(const std::string &doc_uri, const std::string &text) {
        json open = {{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"}};
        open["params"]["textDocument"] = {{"uri", doc_uri}, {"version", version}, {"text", text}};
        server.handle_message(open);
    }
    // Types one character at the start of line 1 (a comment line), or
    // deletes it again: the source stays valid.
    void change() {
        ++version;
        const bool insert = version % 2 == 0;
        json range = {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", insert ? 0 : 1}}}};
        server.handle_message({{"jsonrpc", "2.0"},
                               {"method", "textDocument/didChange"},
                               {"params", {{"textDocument", {{"uri", uri}, {"version", version}}},
                                           {"contentChanges", json::array({{{"range", range}, {"text", insert ? "#" : ""}}})}}}});
    }
    void wait_published() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return published >= version; });
    }
};

void Diagnostics(benchmark::State &state, const std::vector<std::pair<std::string, std::string>> &docs) {
    Editor editor(docs.back().first);
    for (const auto &[uri, text] : docs) editor.open(uri, text);
    editor.wait_published();
    for (auto _ : state) {
        const auto start = Clock::now();
        editor.change();
        editor.wait_published();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    size_t total = 0;
    for (const auto &doc : docs) total += lines(doc.second);
    state.counters["lines"] = static_cast<double>(lines(docs.back().second));
    state.counters["workspace_lines"] = static_cast<double>(total);
}

const std::string &large_source() {
    static const std::string s = written_out(4000, 8, 3750, 0, "t", true);
    return s;
}

void BM_DiagnosticsModule(benchmark::State &state) {
    // A base module and a 2,000-line module beside it.
    static const std::string base = written_out(100, 1, 100, 0, "base_", true);
    static const std::string module = "# module\n" + written_out(60, 6, 60, 100, "m_", false);
    Diagnostics(state, {{"file:///bench/base.toml", base}, {"file:///bench/module.toml", module}});
}

void BM_DiagnosticsLarge(benchmark::State &state) {
    Diagnostics(state, {{"file:///bench/large.toml", "# large\n" + large_source()}});
}

// A request while the worker checks the large source: the change starts a
// check (after the debounce); the request goes in while it runs.
// BM_IndexLarge is what a request waits for when it comes before the worker
// has indexed the new text.
void DuringCheck(benchmark::State &state, const std::string &method) {
    Editor editor("file:///bench/large.toml");
    editor.open(editor.uri, "# large\n" + large_source());
    editor.wait_published();
    // Line 3 is the types list's first name.
    const json params = {{"textDocument", {{"uri", editor.uri}}}, {"position", {{"line", 3}, {"character", 6}}}};
    int64_t id = 100;
    for (auto _ : state) {
        editor.change();
        // Well inside the check (which takes about 300 ms here), once the
        // worker has indexed the new text.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto start = Clock::now();
        editor.server.handle_message({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        editor.wait_published();
    }
}

// The index of names that hover, definition and completion read, built
// after each change.
void BM_IndexLarge(benchmark::State &state) {
    const std::string text = "# large\n" + large_source();
    for (auto _ : state) {
        tavril::lsp::Index index({text});
        benchmark::DoNotOptimize(index);
    }
}

void BM_HoverDuringCheck(benchmark::State &state) { DuringCheck(state, "textDocument/hover"); }
void BM_DefinitionDuringCheck(benchmark::State &state) { DuringCheck(state, "textDocument/definition"); }

}  // namespace

BENCHMARK(BM_DiagnosticsModule)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiagnosticsLarge)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoverDuringCheck)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefinitionDuringCheck)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
