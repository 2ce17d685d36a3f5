// index.cpp: a token-level reading of policy sources, for the editor.
//
// The scanner knows only TOML's lexical shape (headers, keys, strings,
// brackets, comments) and the language's table names; it does not check
// the source (the compiler does that) and keeps going through anything.
#include "index.h"

#include <algorithm>
#include <set>
#include <span>

namespace tavril::lsp {

namespace {

// A key or header segment, or a string value: its unquoted text and where
// its bytes are (inside the quotes).
struct Token {
    size_t begin = 0, end = 0;
    std::string text;
    char quote = 0;
};

bool bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// The role of the strings in the value of `key` under table path `path`.
// A template's body reads as a file's top level; its own keys hold
// parameter names, which are not names of the policy.
Role role_of(const std::vector<std::string> &full, std::string_view key, std::string &scope) {
    const size_t base = body_start(full);
    if (base && full.size() == 2 && (key == "params" || key == "list_params")) {
        scope = full[1];
        return Role::param_decl;
    }
    const std::span<const std::string> path(full.begin() + static_cast<std::ptrdiff_t>(base), full.end());
    const size_t n = path.size();
    if (n == 0 && key == "types") return Role::type_decl;
    if (n == 1 && path[0] == "groups") {
        scope = key;
        return Role::group_member;
    }
    if (n == 1 && path[0] == "never_reach") {
        if (key == "from" || key == "to") return Role::member;
        if (key == "through") return Role::derived_ref;
    }
    if (n == 2 && (path[0] == "derive" || path[0] == "derive_id")) return Role::target;
    if (n >= 2 && path[0] == "class") {
        scope = path[1];
        if (n == 2 && key == "permissions") return Role::permission_decl;
        if (n == 2 && key == "no_rule") return Role::permission_ref;
        if (n == 3 && (path[2] == "allow" || path[2] == "never")) {
            if (key == "permissions") return Role::permission_ref;
            if (key == "senders" || key == "objects") return Role::member;
            if (path[2] == "never" && (key == "except_senders" || key == "except_objects")) return Role::member;
        }
    }
    return Role::none;
}

// What the scanner found, before names are told apart (a member may be a
// type or a group; that is known only once every file is read).
struct Found {
    Token token;
    Role role;
    std::string scope;
};

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // Reads up to `stop` bytes; every name found goes to out (when given).
    Context run(size_t stop, std::vector<Found> *out) {
        out_ = out;
        end_ = std::min(stop, s_.size());
        while (i_ < end_) step();
        return context();
    }

private:
    void step() {
        const char c = s_[i_];
        if (c == '#') {
            while (i_ < end_ && s_[i_] != '\n') ++i_;
        } else if (c == '\n') {
            ++i_;
            if (depth_.empty()) in_value_ = false;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++i_;
        } else if (!in_value_) {
            if (c == '[')
                header();
            else
                key_line();
        } else {
            value_token();
        }
    }

    // [a.b] or [[a.b]]: the table path, and the names its segments hold.
    void header() {
        in_header_ = true;
        ++i_;
        if (i_ < end_ && s_[i_] == '[') ++i_;
        std::vector<Token> segments = segments_until(']');
        table_.clear();
        for (const Token &t : segments) table_.push_back(t.text);
        if (i_ < end_ && s_[i_] == ']') {
            in_header_ = false;
            while (i_ < end_ && s_[i_] == ']') ++i_;
        }
        if (out_) header_names(segments);
        // Whatever follows on the line is not a key.
        while (i_ < end_ && s_[i_] != '\n' && s_[i_] != '#') ++i_;
    }

    // key = ..., with the key dotted or quoted.
    void key_line() {
        std::vector<Token> segments = segments_until('=');
        if (i_ >= end_ || s_[i_] != '=') {
            pending_key_ = segments;  // half typed: the completion context
            while (i_ < end_ && s_[i_] != '\n') ++i_;
            return;
        }
        ++i_;
        pending_key_.clear();
        in_value_ = true;
        path_ = table_;
        if (segments.empty()) {
            key_.clear();
            role_ = Role::none;
            return;
        }
        for (size_t k = 0; k + 1 < segments.size(); ++k) path_.push_back(segments[k].text);
        key_ = segments.back().text;
        scope_.clear();
        role_ = role_of(path_, key_, scope_);
        if (!out_) return;
        const size_t base = body_start(path_);
        const size_t n = path_.size() - base;
        // A template adds to a group declared elsewhere: its key names it.
        if (n == 1 && path_[base] == "groups")
            out_->push_back({segments.back(), base ? Role::group_ref : Role::group_decl, {}});
        if (n == 2 && (path_[base] == "derive" || path_[base] == "derive_id")) {
            // derive.SOURCE.NAME = ...: the source written in the key.
            if (path_[base] == "derive" && table_.size() <= base + 1)
                out_->push_back({segments[base + 1 - table_.size()], Role::member, {}});
            out_->push_back({segments.back(), Role::derived_decl, path_[base + 1]});
        }
    }

    // The names a header's segments hold: a template's own name, and then
    // what its body's path holds as a file's would.
    void header_names(const std::vector<Token> &segments) {
        const size_t base = body_start(table_);
        if (base) out_->push_back({segments[1], segments.size() == 2 ? Role::template_decl : Role::template_ref, {}});
        if (segments.size() < base + 2) return;
        const std::string &head = table_[base];
        const Token &second = segments[base + 1];
        if (head == "derive") out_->push_back({second, Role::member, {}});
        if (head == "class")
            out_->push_back({second, segments.size() == base + 2 ? Role::class_decl : Role::class_ref, {}});
        if (head == "use" && segments.size() == base + 2) out_->push_back({second, Role::use_ref, {}});
    }

    // Key segments up to `stop` (not consumed) or the end of the line.
    std::vector<Token> segments_until(char stop) {
        std::vector<Token> segments;
        while (i_ < end_) {
            const char c = s_[i_];
            if (c == stop || c == '\n' || c == '#') break;
            if (c == ' ' || c == '\t' || c == '.' || c == '\r') {
                ++i_;
            } else if (c == '"' || c == '\'') {
                segments.push_back(string_token());
            } else if (bare_char(c)) {
                Token t{i_, i_, {}, 0};
                while (i_ < end_ && bare_char(s_[i_])) ++i_;
                t.end = i_;
                t.text = std::string(s_.substr(t.begin, t.end - t.begin));
                segments.push_back(std::move(t));
            } else {
                ++i_;  // not TOML: skipped
            }
        }
        return segments;
    }

    void value_token() {
        const char c = s_[i_];
        if (c == '"' || c == '\'') {
            Token t = string_token();
            if (out_ && role_ != Role::none && (inline_key_.empty() || inline_key_ == "from" ||
                                                inline_key_ == "to"))
                out_->push_back({std::move(t), role_, scope_});
        } else if (c == '[' || c == '{') {
            depth_.push_back(c);
            ++i_;
            if (c == '{') inline_key();
        } else if (c == ']' || c == '}') {
            if (!depth_.empty()) depth_.pop_back();
            ++i_;
            if (std::find(depth_.begin(), depth_.end(), '{') == depth_.end()) inline_key_.clear();
        } else if (c == ',') {
            ++i_;
            if (!depth_.empty() && depth_.back() == '{') inline_key();
        } else {
            while (i_ < end_ && std::string_view(",]} \t\r\n#").find(s_[i_]) == std::string_view::npos) ++i_;
        }
    }

    // The key of an inline table's entry ({ from = "a", to = "b" }).
    void inline_key() {
        std::vector<Token> segments = segments_until('=');
        if (i_ < end_ && s_[i_] == '=') {
            ++i_;
            inline_key_ = segments.empty() ? std::string(" ") : segments.back().text;
        }
    }

    // A basic or literal string (one or three quotes); the token covers its
    // content. An unterminated string ends at the line's end.
    Token string_token() {
        const char quote = s_[i_];
        const bool triple = s_.substr(i_, 3) == std::string(3, quote);
        i_ += triple ? 3 : 1;
        Token t{i_, i_, {}, quote};
        while (i_ < end_) {
            const char c = s_[i_];
            if (!triple && c == '\n') break;
            if (c == quote && (!triple || s_.substr(i_, 3) == std::string(3, quote))) break;
            if (quote == '"' && c == '\\' && i_ + 1 < end_) {
                escape(t.text);
                continue;
            }
            t.text.push_back(c);
            ++i_;
        }
        t.end = i_;
        if (i_ < end_ && s_[i_] == quote) i_ += triple ? 3 : 1;
        return t;
    }

    // TOML's escapes, \uXXXX and \UXXXXXXXX as UTF-8; an escape TOML does
    // not have is kept as written (the compiler reports it).
    void escape(std::string &out) {
        const char e = s_[i_ + 1];
        i_ += 2;
        switch (e) {
        case 'b': out.push_back('\b'); return;
        case 't': out.push_back('\t'); return;
        case 'n': out.push_back('\n'); return;
        case 'f': out.push_back('\f'); return;
        case 'r': out.push_back('\r'); return;
        case 'e': out.push_back('\x1B'); return;
        case '"': out.push_back('"'); return;
        case '\\': out.push_back('\\'); return;
        case 'u':
        case 'U':
            if (unicode(e == 'u' ? 4 : 8, out)) return;
            break;
        default: break;
        }
        out.push_back('\\');
        out.push_back(e);
    }

    bool unicode(size_t digits, std::string &out) {
        if (i_ + digits > end_) return false;
        uint32_t c = 0;
        for (size_t k = 0; k < digits; ++k) {
            const char h = s_[i_ + k];
            const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (v < 0) return false;
            c = c * 16 + static_cast<uint32_t>(v);
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i_ += digits;
        const auto put = [&](uint32_t b) { out.push_back(static_cast<char>(b)); };
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | c >> 6), put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | c >> 12), put(0x80 | (c >> 6 & 0x3F)), put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | c >> 18), put(0x80 | (c >> 12 & 0x3F)), put(0x80 | (c >> 6 & 0x3F)), put(0x80 | (c & 0x3F));
        }
        return true;
    }

    Context context() const {
        Context c;
        c.table = table_;
        c.in_header = in_header_;
        c.in_value = in_value_;
        if (in_value_) {
            c.table = path_;
            c.role = role_;
            c.scope = scope_;
        }
        return c;
    }

    std::string_view s_;
    size_t i_ = 0, end_ = 0;
    std::vector<Found> *out_ = nullptr;
    std::vector<std::string> table_, path_;
    std::vector<Token> pending_key_;
    std::string key_, scope_, inline_key_;
    Role role_ = Role::none;
    bool in_value_ = false, in_header_ = false;
    std::vector<char> depth_;
};

// A member string may be "low..high": two names. The places come from the
// bytes as written (escapes make them longer than the name).
void split_range(const Token &t, std::string_view file_text, std::vector<Token> &out) {
    const size_t dots = t.text.find("..");
    const std::string_view raw = file_text.substr(t.begin, t.end - t.begin);
    const size_t raw_dots = raw.find("..");
    if (dots == std::string::npos || raw_dots == std::string_view::npos) {
        out.push_back(t);
        return;
    }
    out.push_back({t.begin, t.begin + raw_dots, t.text.substr(0, dots), t.quote});
    out.push_back({t.begin + raw_dots + 2, t.end, t.text.substr(dots + 2), t.quote});
}

}  // namespace

size_t body_start(const std::vector<std::string> &path) {
    return path.size() >= 2 && path[0] == "template" ? 2 : 0;
}

Context context_at(std::string_view text, size_t offset) {
    return Scanner(text).run(offset, nullptr);
}

Index::Index(const std::vector<std::string_view> &texts) : files_(texts.size()) {
    // Types and groups are told apart, and "a..b" from a type of that name,
    // once every file's declarations are known.
    std::set<std::string, std::less<>> groups, types;
    std::vector<std::vector<Found>> found(texts.size());
    for (size_t f = 0; f < texts.size(); ++f) {
        found[f].reserve(texts[f].size() / 32);  // about one name per line
        Scanner(texts[f]).run(texts[f].size(), &found[f]);
        for (const Found &x : found[f]) {
            if (x.role == Role::group_decl) groups.insert(x.token.text);
            if (x.role == Role::type_decl) types.insert(x.token.text);
        }
    }
    for (size_t f = 0; f < texts.size(); ++f) {
        std::vector<Occurrence> &occ = files_[f];
        occ.reserve(found[f].size() + found[f].size() / 4);
        const auto add = [&](Token &&t, Kind kind, bool declaration, const std::string &scope) {
            occ.push_back({static_cast<uint32_t>(f), t.begin, t.end, kind, std::move(t.text), scope,
                           declaration, t.quote});
        };
        for (Found &x : found[f]) {
            // A string holding {param} is a name only once an instance
            // gives the argument.
            if (x.token.text.find('{') != std::string::npos) continue;
            switch (x.role) {
            case Role::type_decl: add(std::move(x.token), Kind::type, true, {}); break;
            case Role::group_decl:
                members_[x.token.text];
                add(std::move(x.token), Kind::group, true, {});
                break;
            case Role::group_member:
            case Role::member:
            case Role::target: {
                std::vector<Token> parts;
                if (types.contains(x.token.text) || groups.contains(x.token.text))
                    parts.push_back(std::move(x.token));
                else
                    split_range(x.token, texts[f], parts);
                for (Token &t : parts) {
                    // A bound written as a number is an id, unless a name reads so.
                    const bool digits = !t.text.empty() && std::all_of(t.text.begin(), t.text.end(), [](char c) {
                        return c >= '0' && c <= '9';
                    });
                    if (digits && !types.contains(t.text) && !groups.contains(t.text)) continue;
                    if (x.role == Role::group_member) members_[x.scope].push_back(t.text);
                    const bool is_group = groups.contains(t.text);
                    add(std::move(t), is_group ? Kind::group : Kind::type, false, {});
                }
                break;
            }
            case Role::derived_decl: add(std::move(x.token), Kind::derived, true, x.scope); break;
            case Role::class_decl: add(std::move(x.token), Kind::class_, true, {}); break;
            case Role::class_ref: add(std::move(x.token), Kind::class_, false, {}); break;
            case Role::permission_decl: add(std::move(x.token), Kind::permission, true, x.scope); break;
            case Role::permission_ref: add(std::move(x.token), Kind::permission, false, x.scope); break;
            case Role::group_ref: add(std::move(x.token), Kind::group, false, {}); break;
            case Role::derived_ref: add(std::move(x.token), Kind::derived, false, {}); break;
            case Role::template_decl: add(std::move(x.token), Kind::template_, true, {}); break;
            case Role::template_ref: add(std::move(x.token), Kind::template_, false, {}); break;
            case Role::use_ref:
                ++instances_[x.token.text];
                add(std::move(x.token), Kind::template_, false, {});
                break;
            case Role::param_decl: params_[x.scope].push_back(std::move(x.token.text)); break;
            case Role::none: break;
            }
        }
    }
    // The scan finds names in order; sorting is for what it cannot promise.
    const auto before = [](const Occurrence &a, const Occurrence &b) { return a.begin < b.begin; };
    for (std::vector<Occurrence> &occ : files_)
        if (!std::is_sorted(occ.begin(), occ.end(), before)) std::stable_sort(occ.begin(), occ.end(), before);
}

const Occurrence *Index::at(uint32_t file, size_t offset) const {
    if (file >= files_.size()) return nullptr;
    const std::vector<Occurrence> &occ = files_[file];
    auto it = std::upper_bound(occ.begin(), occ.end(), offset,
                               [](size_t o, const Occurrence &x) { return o < x.begin; });
    if (it == occ.begin()) return nullptr;
    --it;
    return offset <= it->end ? &*it : nullptr;
}

std::vector<const Occurrence *> Index::occurrences(const Symbol &s) const {
    // A scan of every occurrence: a few milliseconds for the largest
    // sources, and nothing to keep up to date.
    std::vector<const Occurrence *> out;
    for (const std::vector<Occurrence> &occ : files_)
        for (const Occurrence &o : occ)
            if (o.kind == s.kind && o.name == s.name && (s.kind != Kind::permission || o.scope == s.scope))
                out.push_back(&o);
    std::stable_partition(out.begin(), out.end(), [](const Occurrence *o) { return o->declaration; });
    return out;
}

std::vector<const Occurrence *> Index::declarations(const Symbol &s) const {
    std::vector<const Occurrence *> out = occurrences(s);
    std::erase_if(out, [](const Occurrence *o) { return !o->declaration; });
    return out;
}

const std::vector<Occurrence> &Index::in_file(uint32_t file) const {
    static const std::vector<Occurrence> none;
    return file < files_.size() ? files_[file] : none;
}

std::vector<std::string> Index::names(Kind kind, std::string_view scope) const {
    std::set<std::string_view> seen;
    std::vector<std::string> out;
    for (const std::vector<Occurrence> &occ : files_)
        for (const Occurrence &o : occ)
            if (o.kind == kind && (kind != Kind::permission || o.scope == scope) && seen.insert(o.name).second)
                out.push_back(o.name);
    std::sort(out.begin(), out.end());
    return out;
}

bool Index::taken(Kind kind, std::string_view name, std::string_view scope) const {
    // Types and groups share one namespace: a group may not have a type's name.
    const auto declared = [&](Kind k) {
        return !declarations({k, std::string(name), k == Kind::permission ? std::string(scope) : ""})
                    .empty();
    };
    if (kind == Kind::type || kind == Kind::group) return declared(Kind::type) || declared(Kind::group);
    return declared(kind);
}

std::vector<std::string> Index::members(std::string_view group) const {
    const auto it = members_.find(group);
    return it == members_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> Index::groups_of(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto &[group, list] : members_)
        if (std::find(list.begin(), list.end(), name) != list.end()) out.push_back(group);
    return out;
}

std::vector<std::string> Index::params(std::string_view tmpl) const {
    const auto it = params_.find(tmpl);
    return it == params_.end() ? std::vector<std::string>{} : it->second;
}

size_t Index::instances(std::string_view tmpl) const {
    const auto it = instances_.find(tmpl);
    return it == instances_.end() ? 0 : it->second;
}

}  // namespace tavril::lsp
