// cmd_show.cpp: `tavril show [--json] FILE`, a policy file summarised: the
// header, where each blob lies, the types, derived names, groups, each
// class with its permissions and rules in type names, and the assertions.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "commands.h"
#include "output.h"
#include "policy/class_view.h"
#include "policy/text.h"
#include "policy/reader.h"
#include "policy/verify.h"
#include "query_common.h"

namespace tavril::tool {

namespace {

using nlohmann::json;

// Which of the values shown could be read. The model fills in what the file
// did not give (a policy id of 1, no types); shown as if read, such a value
// would mislead, so it is shown as unknown (JSON null) instead.
struct Known {
    bool policy_id = false;  // a class index or a derived-name blob holds it
    bool types = false;
    bool derived = false;
    bool groups = false;   // the groups blob was read, or the file has none
    bool classes = false;  // the class index was read, or the file has none
};

// The file as verify reads it: its blobs decoded but for the classes, the
// model without sender records, and the classes read again in place when
// they are printed, one at a time, so that memory stays near the file's
// size however many classes it holds.
struct Shown {
    LoadedPolicy loaded;  // path and bytes only
    policy::VerifiedFile file;
    Known known;
    size_t verify_errors = 0;

    const policy::FileLayout &layout() const { return file.decoded.layout; }
};

bool has_blob(const policy::FileLayout &l, uint32_t tag) {
    return std::any_of(l.blobs.begin(), l.blobs.end(),
                       [tag](const policy::BlobPlace &b) { return b.tag == tag && b.descriptor; });
}

Known known_values(const policy::DecodedFile &d) {
    return {d.index || d.derive, d.type_map.has_value(), d.derive.has_value(),
            d.groups || !has_blob(d.layout, policy::kGroupsTag),
            d.index || !has_blob(d.layout, TAVRIL_BLOB_CIDX)};
}

// What the library would not load is not in the model, so not shown; nor is
// a blob the reader does not spell out (file-expansion), which the library
// does load: its line gives the reader's reason.
void say_what_is_left_out(const std::string &path,
                          const std::vector<policy::Diagnostic> &problems) {
    std::set<std::string> rejected;
    std::map<std::string, const policy::Diagnostic *> refused;
    for (const policy::Diagnostic &p : problems) {
        if (p.severity != policy::Severity::error) continue;
        const std::string &blob = std::get<policy::BinaryPlace>(p.where).blob;
        if (p.id == "file-expansion")
            refused.emplace(blob, &p);
        else
            rejected.insert(blob);
    }
    for (const std::string &blob : rejected) refused.erase(blob);
    if (rejected.size() == 1)
        std::cerr << "tavril: " << path << ": " << *rejected.begin()
                  << " is not shown, as the library would not load it; tavril verify says why\n";
    else if (rejected.size() > 1)
        std::cerr << "tavril: " << path << ": " << rejected.size()
                  << " blobs are not shown, as the library would not load them; tavril verify "
                     "says why\n";
    for (const auto &[blob, p] : refused)
        std::cerr << "tavril: " << path << ": " << blob
                  << " is not shown, though the library loads it: " << p->message << "\n";
}

Shown load_shown(const std::vector<std::string> &paths) {
    Shown s;
    s.loaded = load_input_bytes(paths);
    s.loaded.places.reset();  // a compile's, which show does not print
    s.file = policy::verify_file(s.loaded.bytes);
    if (!s.layout().header_ok) refuse_unreadable(s.loaded, s.file.decoded.problems);
    s.known = known_values(s.file.decoded);
    for (const policy::Diagnostic &p : s.file.problems)
        if (p.severity == policy::Severity::error) ++s.verify_errors;
    std::vector<policy::Diagnostic>().swap(s.file.problems);
    say_what_is_left_out(s.loaded.path, s.file.decoded.problems);
    return s;
}

const policy::Policy &model(const Shown &s) { return s.file.model; }

// Each class the model holds, in its order, read in place and given to
// show; what shows one may stop the command when the output is lost.
template <typename Show>
void for_each_class(const Shown &s, Show show) {
    for (const policy::VerifiedClass &c : s.file.classes)
        if (c.loads) show(policy::ClassView(s.loaded.bytes, s.layout().blobs[c.place]));
}

// The permissions that select each rule slot, in permission order.
std::map<uint32_t, std::vector<std::string>> permissions_by_slot(const policy::ClassView &c) {
    std::map<uint32_t, std::vector<std::string>> out;
    for (uint32_t i = 0; i < c.permission_count(); ++i)
        if (c.permission_slot(i) != policy::kNoSlot)
            out[c.permission_slot(i)].emplace_back(c.permission_name(i));
    return out;
}

std::string joined(const std::vector<std::string> &texts) {
    std::string out;
    for (const std::string &n : texts) out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string joined_names(const std::vector<std::string> &names) {
    std::vector<std::string> shown;
    for (const std::string &n : names) shown.push_back(policy::display_name(n));
    return joined(shown);
}

// --- Text

void print_header(std::ostream &out, const Shown &s) {
    const policy::FileLayout &l = s.layout();
    out << "policy file " << s.loaded.path << ": " << l.file_size << " bytes, version " << l.version
        << ", " << l.blob_count << " descriptors\n";
    if (s.known.policy_id)
        out << "policy id " << model(s).policy_id << "\n";
    else
        out << "policy id unknown\n";
}

void print_blobs(std::ostream &out, const Shown &s) {
    out << "\nblobs\n";
    for (const policy::BlobPlace &b : s.layout().blobs) {
        out << "  " << policy::tag_name(b.tag) << "  offset " << b.offset << "  size " << b.size;
        if (b.descriptor) out << "  descriptor " << *b.descriptor;
        if (b.entry) out << "  index entry " << *b.entry << " " << policy::display_name(b.name);
        out << "\n";
    }
}

void print_types(std::ostream &out, const Shown &s) {
    const policy::Policy &p = model(s);
    if (!s.known.types) {
        out << "\ntypes unknown\n";
        return;
    }
    out << "\ntypes (" << p.types.size() << ")\n";
    for (size_t id = 0; id < p.types.size(); ++id)
        out << "  " << id << "  " << policy::display_name(p.types[id]) << "\n";
}

void print_derived(std::ostream &out, const Shown &s) {
    const policy::Policy &p = model(s);
    if (!s.known.derived) {
        out << "\nderived names unknown\n";
        return;
    }
    out << "\nderived names\n";
    for (const auto &[source, names] : p.derived) {
        out << "  " << type_text(p, source) << "\n";
        for (const policy::DerivedName &d : names)
            out << "    " << policy::display_name(d.name) << " -> " << type_text(p, d.type_id)
                << "\n";
    }
}

void print_groups(std::ostream &out, const Shown &s) {
    const policy::Policy &p = model(s);
    if (!s.known.groups) {
        out << "\ngroups unknown\n";
        return;
    }
    if (p.groups.empty()) return;
    out << "\ngroups\n";
    for (const auto &[name, members] : p.groups) {
        std::vector<std::string> texts;
        for (const uint32_t m : members) texts.push_back(type_text(p, m));
        out << "  " << policy::display_name(name) << ": " << joined(texts) << "\n";
    }
}

void print_class(std::ostream &out, const policy::Policy &p, const policy::ClassView &c) {
    out << "\nclass " << policy::display_name(c.name()) << "  id " << c.class_id()
        << "  policy " << c.policy_id() << "\n";
    out << "  permissions\n";
    for (uint32_t i = 0; i < c.permission_count(); ++i) {
        out << "    " << policy::display_name(c.permission_name(i));
        if (c.permission_slot(i) == policy::kNoSlot)
            out << "  no rule\n";
        else
            out << "  slot " << c.permission_slot(i) << "\n";
    }
    const auto by_slot = permissions_by_slot(c);
    out << "  rules\n";
    for (uint32_t t = 0; t < c.sender_count(); ++t) {
        out << "    " << type_text(p, c.sender_type(t)) << "\n";
        for (uint32_t slot = 0; slot < c.permission_count(); ++slot) {
            const policy::RangeRun rule = c.rule(t, slot);
            if (rule.empty()) continue;
            const auto it = by_slot.find(slot);
            out << "      slot " << slot << " ("
                << (it == by_slot.end() ? "no permission" : joined_names(it->second))
                << "): " << ranges_text(p, rule.ranges()) << "\n";
        }
    }
}

// "people (1..3), 7" style: each interval by its names, with ids.
std::string set_text(const policy::Policy &p, const policy::TypeSet &set) {
    std::vector<std::string> parts;
    for (const policy::TypeInterval &i : set) {
        if (i.low == i.high) {
            parts.push_back(type_text(p, i.low));
            continue;
        }
        const auto low = p.type_name(i.low), high = p.type_name(i.high);
        const std::string ids = std::to_string(i.low) + ".." + std::to_string(i.high);
        parts.push_back(low && high ? std::string(*low) + ".." + std::string(*high) + " (" + ids + ")"
                                    : ids);
    }
    return parts.empty() ? "none" : joined(parts);
}

void print_assertions(std::ostream &out, const Shown &s) {
    const policy::Policy &p = model(s);
    if (p.assertions.empty()) return;
    out << "\nassertions\n";
    for (const policy::NeverAllow &n : p.assertions.never) {
        out << "  never in class " << policy::display_name(n.class_name) << ": "
            << joined_names(n.permissions) << "\n";
        out << "    senders " << set_text(p, n.senders) << "\n";
        if (!n.except_senders.empty())
            out << "    except senders " << set_text(p, n.except_senders) << "\n";
        out << "    objects " << set_text(p, n.objects) << "\n";
        if (!n.except_objects.empty())
            out << "    except objects " << set_text(p, n.except_objects) << "\n";
        if (!n.reason.empty()) out << "    reason " << policy::quote_name(n.reason) << "\n";
    }
    for (const policy::NeverReach &r : p.assertions.never_reach) {
        out << "  never reach\n";
        out << "    from " << set_text(p, r.from) << "\n";
        out << "    to " << set_text(p, r.to) << "\n";
        out << "    through "
            << (r.through.empty() ? "every derived name" : joined_names(r.through))
            << "\n";
        if (!r.reason.empty()) out << "    reason " << policy::quote_name(r.reason) << "\n";
    }
}

void print_text(const Shown &s) {
    std::ostream &out = std::cout;
    print_header(out, s);
    print_blobs(out, s);
    print_types(out, s);
    print_derived(out, s);
    print_groups(out, s);
    if (!s.known.classes) out << "\nclasses unknown\n";
    for_each_class(s, [&](const policy::ClassView &c) {
        print_class(out, model(s), c);
        stop_if_output_failed();
    });
    print_assertions(out, s);
}

// --- JSON

// The document is written as it is produced, into a buffer handed to
// standard output whenever it fills, so that memory stays near the file's
// however large the output. Its bytes are those of nlohmann's dump of the
// whole document: keys in its (sorted) order, no spaces, numbers in
// decimal, names that are no UTF-8 with U+FFFD for their bad bytes (verify
// names the culprits). What repeats by the thousand (types, senders, rules,
// ranges) is spelled here; a string that needs escaping, and the records of
// which a file holds few, are dumped by nlohmann.
class JsonOut {
public:
    explicit JsonOut(std::ostream &out) : out_(out) {}
    void raw(std::string_view text) { buffer_ += text; }
    void value(const json &j) {
        buffer_ += j.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    void number(uint64_t n) {
        char digits[24];
        buffer_.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    }
    void string(std::string_view text) {
        if (!plain(text)) return value(json(std::string(text)));
        buffer_ += '"';
        buffer_ += text;
        buffer_ += '"';
    }
    void key(std::string_view name) {
        string(name);
        buffer_ += ':';
    }
    // {"id":5,"name":"queue_public"}, as type_json gives it.
    void type(const policy::Policy &p, uint32_t id) {
        raw("{\"id\":");
        number(id);
        raw(",\"name\":");
        if (const auto name = p.type_name(id))
            string(*name);
        else
            raw("null");
        raw("}");
    }
    // Once the buffer holds a chunk, it goes out; a lost output ends the
    // command there.
    void flush_if_full() {
        if (buffer_.size() >= kChunk) flush();
    }
    void flush() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
        stop_if_output_failed();
    }

private:
    // Bytes that nlohmann writes as they are.
    static bool plain(std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7F && u != '"' && u != '\\';
        });
    }

    static constexpr size_t kChunk = size_t{1} << 16;
    std::ostream &out_;
    std::string buffer_;
};

// A JSON list of one element per item, each written by emit.
template <typename Items, typename Emit>
void stream_list(JsonOut &js, const Items &items, Emit emit) {
    js.raw("[");
    bool first = true;
    for (const auto &item : items) {
        if (!first) js.raw(",");
        first = false;
        emit(item);
        js.flush_if_full();
    }
    js.raw("]");
}

json blobs_json(const Shown &s) {
    json out = json::array();
    for (const policy::BlobPlace &b : s.layout().blobs) {
        json j = {{"tag", policy::tag_name(b.tag)}, {"offset", b.offset}, {"size", b.size}};
        j["descriptor"] = b.descriptor ? json(*b.descriptor) : json(nullptr);
        j["index_entry"] = b.entry ? json(*b.entry) : json(nullptr);
        j["class"] = b.entry ? json(b.name) : json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

// {"names":[{"name":...,"type":{type}},...],"type":{type}}
template <typename Entry>
void write_derived(JsonOut &js, const policy::Policy &p, const Entry &entry) {
    const auto &[source, names] = entry;
    js.raw("{\"names\":");
    stream_list(js, names, [&](const policy::DerivedName &d) {
        js.raw("{\"name\":");
        js.string(d.name);
        js.raw(",\"type\":");
        js.type(p, d.type_id);
        js.raw("}");
    });
    js.raw(",\"type\":");
    js.type(p, source);
    js.raw("}");
}

// {"members":[{type},...],"name":...}
template <typename Entry>
void write_group(JsonOut &js, const policy::Policy &p, const Entry &entry) {
    const auto &[name, members] = entry;
    js.raw("{\"members\":");
    stream_list(js, members, [&](uint32_t m) { js.type(p, m); });
    js.raw(",\"name\":");
    js.string(name);
    js.raw("}");
}

// {"objects":[{"high":{type},"low":{type}},...],"permissions":[...],"slot":N}
void write_rule(JsonOut &js, const policy::Policy &p, const policy::RangeRun &rule,
                const std::vector<std::string> *permissions, uint32_t slot) {
    js.raw("{\"objects\":[");
    for (uint32_t i = 0; i < rule.size(); ++i) {
        const policy::Range r = rule[i];
        js.raw(i == 0 ? "{\"high\":" : ",{\"high\":");
        js.type(p, r.high);
        js.raw(",\"low\":");
        js.type(p, r.low);
        js.raw("}");
    }
    js.raw("],\"permissions\":");
    if (permissions)
        stream_list(js, *permissions, [&](const std::string &name) { js.string(name); });
    else
        js.raw("[]");
    js.raw(",\"slot\":");
    js.number(slot);
    js.raw("}");
}

// {"rules":[rule,...],"sender":{type}}: the rules of the slots that hold any.
void write_sender(JsonOut &js, const policy::Policy &p, const policy::ClassView &c, uint32_t t,
                  const std::map<uint32_t, std::vector<std::string>> &by_slot) {
    js.raw("{\"rules\":[");
    bool first = true;
    for (uint32_t slot = 0; slot < c.permission_count(); ++slot) {
        const policy::RangeRun rule = c.rule(t, slot);
        if (rule.empty()) continue;
        if (!first) js.raw(",");
        first = false;
        const auto it = by_slot.find(slot);
        write_rule(js, p, rule, it == by_slot.end() ? nullptr : &it->second, slot);
    }
    js.raw("],\"sender\":");
    js.type(p, c.sender_type(t));
    js.raw("}");
}

void write_class(JsonOut &js, const policy::Policy &p, const policy::ClassView &c) {
    js.raw("{\"class_id\":");
    js.number(c.class_id());
    js.raw(",\"name\":");
    js.string(c.name());
    js.raw(",\"permissions\":[");
    for (uint32_t i = 0; i < c.permission_count(); ++i) {
        js.raw(i == 0 ? "{\"name\":" : ",{\"name\":");
        js.string(c.permission_name(i));
        js.raw(",\"slot\":");
        if (c.permission_slot(i) == policy::kNoSlot)
            js.raw("null");
        else
            js.number(c.permission_slot(i));
        js.raw("}");
    }
    js.raw("],\"policy_id\":");
    js.number(c.policy_id());
    js.raw(",\"senders\":[");
    const auto by_slot = permissions_by_slot(c);
    for (uint32_t t = 0; t < c.sender_count(); ++t) {
        if (t != 0) js.raw(",");
        write_sender(js, p, c, t, by_slot);
        js.flush_if_full();
    }
    js.raw("]}");
}

json set_json(const policy::Policy &p, const policy::TypeSet &set) {
    json out = json::array();
    for (const policy::TypeInterval &i : set)
        out.push_back({{"low", type_json(p, i.low)}, {"high", type_json(p, i.high)}});
    return out;
}

json assertions_json(const policy::Policy &p) {
    json never = json::array();
    for (const policy::NeverAllow &n : p.assertions.never)
        never.push_back({{"class", n.class_name},
                         {"permissions", n.permissions},
                         {"senders", set_json(p, n.senders)},
                         {"except_senders", set_json(p, n.except_senders)},
                         {"objects", set_json(p, n.objects)},
                         {"except_objects", set_json(p, n.except_objects)},
                         {"reason", n.reason.empty() ? json(nullptr) : json(n.reason)}});
    json reach = json::array();
    for (const policy::NeverReach &r : p.assertions.never_reach)
        reach.push_back({{"from", set_json(p, r.from)},
                         {"to", set_json(p, r.to)},
                         {"through", r.through.empty() ? json(nullptr) : json(r.through)},
                         {"reason", r.reason.empty() ? json(nullptr) : json(r.reason)}});
    return {{"never", std::move(never)}, {"never_reach", std::move(reach)}};
}

void write_classes(JsonOut &js, const Shown &s) {
    if (!s.known.classes) return js.raw("null");
    js.raw("[");
    bool first = true;
    for_each_class(s, [&](const policy::ClassView &c) {
        if (!first) js.raw(",");
        first = false;
        write_class(js, model(s), c);
        js.flush();
    });
    js.raw("]");
}

void print_show_json(const Shown &s) {
    const policy::Policy &p = model(s);
    const policy::FileLayout &l = s.layout();
    JsonOut js(std::cout);
    js.raw("{");
    js.key("assertions");
    js.value(assertions_json(p));
    js.raw(",");
    js.key("blobs");
    js.value(blobs_json(s));
    js.raw(",");
    js.key("classes");
    write_classes(js, s);
    js.raw(",");
    js.key("derived");
    if (!s.known.derived)
        js.raw("null");
    else
        stream_list(js, p.derived, [&](const auto &entry) { write_derived(js, p, entry); });
    js.raw(",");
    js.key("file");
    js.value({{"path", s.loaded.path},
              {"size", l.file_size},
              {"version", l.version},
              {"descriptors", l.blob_count}});
    js.raw(",");
    js.key("groups");
    if (!s.known.groups)
        js.raw("null");
    else
        stream_list(js, p.groups, [&](const auto &entry) { write_group(js, p, entry); });
    js.raw(",");
    js.key("policy_id");
    if (s.known.policy_id)
        js.number(p.policy_id);
    else
        js.raw("null");
    js.raw(",");
    js.key("types");
    if (!s.known.types) {
        js.raw("null");
    } else {
        js.raw("[");
        for (uint32_t id = 0; id < p.types.size(); ++id) {
            if (id != 0) js.raw(",");
            js.type(p, id);
            js.flush_if_full();
        }
        js.raw("]");
    }
    js.raw("}\n");
    js.flush();
}

}  // namespace

void add_show(CLI::App &app) {
    auto path = std::make_shared<std::vector<std::string>>();
    auto as_json = std::make_shared<bool>(false);
    CLI::App *cmd = app.add_subcommand(
        "show",
        "Summarise a policy file: its header, every blob with its tag, offset and size, the "
        "types, derived names and groups, each class with its permissions and rules in "
        "type names, and the assertions. --json prints the same as one JSON document (its schema is in "
        "docs/policy-language.md, \"JSON output of show\"). A policy source is compiled first "
        "and its file shown. A value the file does not let be read is shown as unknown (JSON "
        "null), never as a default.\nExit codes: 0 shown; 1 shown as far as it could be read, "
        "but the file fails verify; 2 usage error or unreadable input.");
    add_policy_paths(*cmd, *path, {});
    cmd->add_flag("--json", *as_json, "print JSON");
    cmd->callback([path, as_json] {
        const Shown s = load_shown(*path);
        if (*as_json)
            print_show_json(s);
        else
            print_text(s);
        if (s.verify_errors == 0) return;
        std::cout.flush();
        std::cerr << "tavril: " << s.loaded.path << ": the file fails verify (" << s.verify_errors
                  << (s.verify_errors == 1 ? " error" : " errors") << "); `tavril verify "
                  << s.loaded.path << "` lists them\n";
        exit_with(kExitNo);
    });
}

}  // namespace tavril::tool
