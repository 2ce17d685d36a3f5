// cmd_show.cpp: `tavril show [--json] FILE`, a policy file summarised: the
// header, where each blob lies, the types, derived names, groups, each
// class with its permissions and rules in type names, and the assertions.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "commands.h"
#include "output.h"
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

struct Shown {
    LoadedPolicy loaded;
    policy::FileLayout layout;
    Known known;
    size_t verify_errors = 0;
};

bool has_blob(const policy::FileLayout &l, uint32_t tag) {
    return std::any_of(l.blobs.begin(), l.blobs.end(),
                       [tag](const policy::BlobPlace &b) { return b.tag == tag && b.descriptor; });
}

Known known_values(const policy::Bytes &bytes) {
    const policy::DecodedFile d = policy::decode_file(bytes);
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
    Shown s{load_inputs(paths), {}, {}, 0};
    const std::string &path = s.loaded.path;
    s.layout = std::move(s.loaded.layout);
    s.known = known_values(s.loaded.bytes);
    for (const policy::Diagnostic &p : policy::verify_policy(s.loaded.bytes))
        if (p.severity == policy::Severity::error) ++s.verify_errors;
    say_what_is_left_out(path, s.loaded.problems);
    return s;
}

const policy::Policy &model(const Shown &s) { return s.loaded.policy; }

uint32_t class_policy(const policy::Policy &p, const policy::Class &c) {
    return c.policy_id.value_or(p.policy_id);
}

// The permissions that select each rule slot, in permission order.
std::map<uint32_t, std::vector<std::string>> permissions_by_slot(const policy::Class &c) {
    std::map<uint32_t, std::vector<std::string>> out;
    for (const policy::Permission &perm : c.permissions)
        if (perm.slot != policy::kNoSlot) out[perm.slot].push_back(perm.name);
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
    const policy::FileLayout &l = s.layout;
    out << "policy file " << s.loaded.path << ": " << l.file_size << " bytes, version " << l.version
        << ", " << l.blob_count << " descriptors\n";
    if (s.known.policy_id)
        out << "policy id " << model(s).policy_id << "\n";
    else
        out << "policy id unknown\n";
}

void print_blobs(std::ostream &out, const Shown &s) {
    out << "\nblobs\n";
    for (const policy::BlobPlace &b : s.layout.blobs) {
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

void print_class(std::ostream &out, const policy::Policy &p, const policy::Class &c) {
    out << "\nclass " << policy::display_name(c.name) << "  id " << c.class_id << "  policy "
        << class_policy(p, c) << "\n";
    out << "  permissions\n";
    for (const policy::Permission &perm : c.permissions) {
        out << "    " << policy::display_name(perm.name);
        if (perm.slot == policy::kNoSlot)
            out << "  no rule\n";
        else
            out << "  slot " << perm.slot << "\n";
    }
    const auto by_slot = permissions_by_slot(c);
    out << "  rules\n";
    for (const policy::ClassType &t : c.types) {
        out << "    " << type_text(p, t.type_id) << "\n";
        for (uint32_t slot = 0; slot < t.rules.size(); ++slot) {
            if (t.rules[slot].empty()) continue;
            const auto it = by_slot.find(slot);
            out << "      slot " << slot << " ("
                << (it == by_slot.end() ? "no permission" : joined_names(it->second))
                << "): " << ranges_text(p, t.rules[slot]) << "\n";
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
    std::ostringstream out;
    print_header(out, s);
    print_blobs(out, s);
    print_types(out, s);
    print_derived(out, s);
    print_groups(out, s);
    if (!s.known.classes) out << "\nclasses unknown\n";
    for (const policy::Class &c : model(s).classes) print_class(out, model(s), c);
    print_assertions(out, s);
    std::cout << out.str();
}

// --- JSON

json blobs_json(const Shown &s) {
    json out = json::array();
    for (const policy::BlobPlace &b : s.layout.blobs) {
        json j = {{"tag", policy::tag_name(b.tag)}, {"offset", b.offset}, {"size", b.size}};
        j["descriptor"] = b.descriptor ? json(*b.descriptor) : json(nullptr);
        j["index_entry"] = b.entry ? json(*b.entry) : json(nullptr);
        j["class"] = b.entry ? json(b.name) : json(nullptr);
        out.push_back(std::move(j));
    }
    return out;
}

template <typename Entry>
json derived_json(const policy::Policy &p, const Entry &entry) {
    const auto &[source, names] = entry;
    json list = json::array();
    for (const policy::DerivedName &d : names)
        list.push_back({{"name", d.name}, {"type", type_json(p, d.type_id)}});
    return {{"type", type_json(p, source)}, {"names", std::move(list)}};
}

template <typename Entry>
json group_json(const policy::Policy &p, const Entry &entry) {
    const auto &[name, members] = entry;
    json list = json::array();
    for (const uint32_t m : members) list.push_back(type_json(p, m));
    return {{"name", name}, {"members", std::move(list)}};
}

// The document is written as it is produced, one small value at a time, so
// that memory stays near the model's however large the output. Its bytes are
// those of the whole document dumped at once: keys in nlohmann's (sorted)
// order, no spaces, names that are no UTF-8 with U+FFFD for their bad bytes
// (verify names the culprits).
class JsonStream {
public:
    explicit JsonStream(std::ostream &out) : out_(out) {}
    void raw(std::string_view text) { out_ << text; }
    void value(const json &j) { out_ << j.dump(-1, ' ', false, json::error_handler_t::replace); }
    void key(std::string_view name) {
        value(json(std::string(name)));
        out_ << ':';
    }

private:
    std::ostream &out_;
};

// A JSON list of one element per item, each written by emit.
template <typename Items, typename Emit>
void stream_list(JsonStream &js, const Items &items, Emit emit) {
    js.raw("[");
    bool first = true;
    for (const auto &item : items) {
        if (!first) js.raw(",");
        first = false;
        emit(item);
    }
    js.raw("]");
}

json sender_json(const policy::Policy &p, const policy::ClassType &t,
                 const std::map<uint32_t, std::vector<std::string>> &by_slot) {
    json rules = json::array();
    for (uint32_t slot = 0; slot < t.rules.size(); ++slot) {
        if (t.rules[slot].empty()) continue;
        const auto it = by_slot.find(slot);
        rules.push_back({{"slot", slot},
                         {"permissions", it == by_slot.end() ? json::array() : json(it->second)},
                         {"objects", ranges_json(p, t.rules[slot])}});
    }
    return {{"sender", type_json(p, t.type_id)}, {"rules", std::move(rules)}};
}

void stream_class(JsonStream &js, const policy::Policy &p, const policy::Class &c) {
    json perms = json::array();
    for (const policy::Permission &perm : c.permissions)
        perms.push_back({{"name", perm.name},
                         {"slot", perm.slot == policy::kNoSlot ? json(nullptr) : json(perm.slot)}});
    js.raw("{");
    js.key("class_id");
    js.value(c.class_id);
    js.raw(",");
    js.key("name");
    js.value(c.name);
    js.raw(",");
    js.key("permissions");
    js.value(perms);
    js.raw(",");
    js.key("policy_id");
    js.value(class_policy(p, c));
    js.raw(",");
    js.key("senders");
    const auto by_slot = permissions_by_slot(c);
    stream_list(js, c.types,
                [&](const policy::ClassType &t) { js.value(sender_json(p, t, by_slot)); });
    js.raw("}");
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

// One list element per record of the model, each dumped on its own.
void print_show_json(const Shown &s) {
    const policy::Policy &p = model(s);
    JsonStream js(std::cout);
    js.raw("{");
    js.key("assertions");
    js.value(assertions_json(p));
    js.raw(",");
    js.key("blobs");
    js.value(blobs_json(s));
    js.raw(",");
    js.key("classes");
    if (!s.known.classes)
        js.value(nullptr);
    else
        stream_list(js, p.classes, [&](const policy::Class &c) {
            stream_class(js, p, c);
            stop_if_output_failed();
        });
    js.raw(",");
    js.key("derived");
    if (!s.known.derived)
        js.value(nullptr);
    else
        stream_list(js, p.derived, [&](const auto &entry) { js.value(derived_json(p, entry)); });
    js.raw(",");
    js.key("file");
    js.value({{"path", s.loaded.path},
              {"size", s.layout.file_size},
              {"version", s.layout.version},
              {"descriptors", s.layout.blob_count}});
    js.raw(",");
    js.key("groups");
    if (!s.known.groups)
        js.value(nullptr);
    else
        stream_list(js, p.groups, [&](const auto &entry) { js.value(group_json(p, entry)); });
    js.raw(",");
    js.key("policy_id");
    js.value(s.known.policy_id ? json(p.policy_id) : json(nullptr));
    js.raw(",");
    js.key("types");
    if (!s.known.types) {
        js.value(nullptr);
    } else {
        js.raw("[");
        for (uint32_t id = 0; id < p.types.size(); ++id) {
            if (id != 0) js.raw(",");
            js.value(type_json(p, id));
        }
        js.raw("]");
    }
    js.raw("}\n");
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
