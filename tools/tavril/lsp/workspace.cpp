// workspace.cpp: finding the policy's files.
#include "workspace.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavril::lsp {

namespace {

namespace fs = std::filesystem;

// Decides which TOML files form a policy and converts between paths and file URIs. discover takes
// the list in tavril.toml when that file exists, and otherwise walks the folder and keeps the
// files whose text looks_like_policy accepts. That test is a plain scan of lines against this key
// list, not a TOML parse, so a file that is half typed and does not parse can still be recognised.
// Failures are collected as text in Discovery::problems, next to whatever files were found.
constexpr std::array<std::string_view, 10> kTopKeys = {
    "policy_id", "types", "first_type_id", "groups", "derive", "derive_id", "class",
    "never_reach", "template", "use"};

bool is_top_key(std::string_view word) {
    return std::find(kTopKeys.begin(), kTopKeys.end(), word) != kTopKeys.end();
}

// Takes the longest prefix made of bare-key characters, so it stops at a dot, quote, bracket or
// space; empty when the line starts with one of these. The cast matters because isalnum is
// undefined for negative char values.
std::string_view first_word(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && (std::isalnum(static_cast<unsigned char>(line[n])) ||
                               line[n] == '_' || line[n] == '-'))
        ++n;
    return line.substr(0, n);
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string; nullopt
// means that the file could not be opened.
std::optional<std::string> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Keeps the order of the manifest's list. A wrong entry adds a problem and the rest are still
// taken, while a syntax error leaves no files, because parsing comes before the first entry is
// read.
Discovery from_manifest(const fs::path &folder, const fs::path &manifest) {
    Discovery d;
    try {
        const toml::table t = toml::parse_file(manifest.string());
        const toml::array *sources = t["sources"].as_array();
        if (!sources) {
            d.problems.push_back(manifest.string() + ": no sources = [...] list");
            return d;
        }
        for (const toml::node &n : *sources) {
            if (const auto *s = n.as_string())
                d.files.push_back((folder / s->get()).lexically_normal().string());
            else
                d.problems.push_back(manifest.string() + ": a source is a path string");
        }
    } catch (const toml::parse_error &e) {
        d.problems.push_back(manifest.string() + ": " + std::string(e.description()));
    }
    return d;
}

}  // namespace

bool looks_like_policy(std::string_view text) {
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.front() == '[' || line.front() == '"')) line.remove_prefix(1);
        // With leading blanks, brackets and quotes gone, [[class]] leaves the word class followed
        // by ]], and "types" = leaves types followed by a quote, a blank and the equals sign.
        const std::string_view word = first_word(line);
        if (!word.empty() && is_top_key(word)) {
            const std::string_view rest = line.substr(word.size());
            const size_t next = rest.find_first_not_of(" \t\"");
            // A key must be followed by =, . or ], so a line of prose such as "types of queue"
            // does not count.
            if (next != std::string_view::npos && (rest[next] == '=' || rest[next] == '.' || rest[next] == ']'))
                return true;
        }
        begin = end + 1;
    }
    return false;
}

Discovery discover(const std::string &folder) {
    const fs::path root(folder);
    std::error_code ec;
    const fs::path manifest = root / "tavril.toml";
    // The manifest wins outright: when it exists the folder is not searched, even if the manifest
    // turns out to be unreadable.
    if (fs::is_regular_file(manifest, ec)) return from_manifest(root, manifest);
    Discovery d;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        d.problems.push_back(folder + ": " + ec.message());
        return d;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path &p = it->path();
        const std::string name = p.filename().string();
        if (it->is_directory(ec)) {
            // Only the subtree is cut off here, and the root's own name is not tested, so a root
            // called build is still searched.
            if (name.starts_with(".") || name == "build") it.disable_recursion_pending();
            continue;
        }
        if (p.extension() != ".toml" || !it->is_regular_file(ec)) continue;
        if (const auto text = read_file(p); text && looks_like_policy(*text))
            d.files.push_back(p.lexically_normal().string());
    }
    // Directory iteration has no specified order; sorting makes the result the same on each run.
    std::sort(d.files.begin(), d.files.end());
    return d;
}

std::optional<std::string> uri_to_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    // file://host/path: only the local host is ours.
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    uri.remove_prefix(slash);
    std::string path;
    for (size_t i = 0; i < uri.size(); ++i) {
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // An escape is decoded only with two hex digits after it: %20 gives 2 * 16 + 0 = 32, a
        // space. A stray % or a cut-off %2 at the end is kept literally.
        if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2])));
            i += 2;
        } else {
            path.push_back(uri[i]);
        }
    }
    return path;
}

// Works byte by byte, so a UTF-8 é (C3 A9) becomes %C3%A9. The slash stays unescaped to keep the
// path's structure.
std::string path_to_uri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || std::string_view("/-._~").find(ch) != std::string_view::npos) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

}  // namespace tavril::lsp
