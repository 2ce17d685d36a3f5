// cmd_show.cpp: `tavril show [--json] FILE`, a policy file summarised: the
// header, where each blob lies, the types, derived names, groups, and each
// class with its permissions and rules in type names.
#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "commands.h"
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

Shown load_shown(const std::string &path) {
    Shown s{load_input(path), {}, {}, 0};
    policy::ReadResult read = policy::read_policy(s.loaded.bytes);
    s.layout = std::move(read.layout);
    s.known = known_values(s.loaded.bytes);
    for (const policy::Problem &p : policy::verify_policy(s.loaded.bytes))
        if (p.severity == policy::Severity::error) ++s.verify_errors;
    // What the library would not load is not in the model, so not shown.
    std::set<std::string> broken;
    for (const policy::Problem &p : read.problems)
        if (p.severity == policy::Severity::error) broken.insert(p.blob);
    if (broken.size() == 1)
        std::cerr << "tavril: " << path << ": " << *broken.begin()
                  << " is not shown, as the library would not load it; tavril verify says why\n";
    else if (broken.size() > 1)
        std::cerr << "tavril: " << path << ": " << broken.size()
                  << " blobs are not shown, as the library would not load them; tavril verify "
                     "says why\n";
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

// A name as it stands when nothing in it could be misread, else quoted.
std::string display_name(const std::string &name) {
    const bool plain = !name.empty() && policy::valid_utf8(name) &&
                       std::none_of(name.begin(), name.end(), [](char c) {
                           const auto u = static_cast<unsigned char>(c);
                           return u <= 0x20 || u == 0x7F || c == '"' || c == '\\';
                       });
    return plain ? name : policy::quote_name(name);
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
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
        if (b.entry) out << "  index entry " << *b.entry << " " << display_name(b.name);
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
        out << "  " << id << "  " << display_name(p.types[id]) << "\n";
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
            out << "    " << display_name(d.name) << " -> " << type_text(p, d.type_id) << "\n";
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
        out << "  " << display_name(name) << ": " << joined(texts) << "\n";
    }
}

void print_class(std::ostream &out, const policy::Policy &p, const policy::Class &c) {
    out << "\nclass " << display_name(c.name) << "  id " << c.class_id << "  policy "
        << class_policy(p, c) << "\n";
    out << "  permissions\n";
    for (const policy::Permission &perm : c.permissions) {
        out << "    " << display_name(perm.name);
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
                << (it == by_slot.end() ? "no permission" : joined(it->second))
                << "): " << ranges_text(p, t.rules[slot]) << "\n";
        }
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

json derived_json(const policy::Policy &p) {
    json out = json::array();
    for (const auto &[source, names] : p.derived) {
        json list = json::array();
        for (const policy::DerivedName &d : names)
            list.push_back({{"name", d.name}, {"type", type_json(p, d.type_id)}});
        out.push_back({{"type", type_json(p, source)}, {"names", std::move(list)}});
    }
    return out;
}

json groups_json(const policy::Policy &p) {
    json out = json::array();
    for (const auto &[name, members] : p.groups) {
        json list = json::array();
        for (const uint32_t m : members) list.push_back(type_json(p, m));
        out.push_back({{"name", name}, {"members", std::move(list)}});
    }
    return out;
}

json class_json(const policy::Policy &p, const policy::Class &c) {
    json perms = json::array();
    for (const policy::Permission &perm : c.permissions)
        perms.push_back({{"name", perm.name},
                         {"slot", perm.slot == policy::kNoSlot ? json(nullptr) : json(perm.slot)}});
    const auto by_slot = permissions_by_slot(c);
    json senders = json::array();
    for (const policy::ClassType &t : c.types) {
        json rules = json::array();
        for (uint32_t slot = 0; slot < t.rules.size(); ++slot) {
            if (t.rules[slot].empty()) continue;
            const auto it = by_slot.find(slot);
            rules.push_back(
                {{"slot", slot},
                 {"permissions", it == by_slot.end() ? json::array() : json(it->second)},
                 {"objects", ranges_json(p, t.rules[slot])}});
        }
        senders.push_back({{"sender", type_json(p, t.type_id)}, {"rules", std::move(rules)}});
    }
    return {{"name", c.name},
            {"class_id", c.class_id},
            {"policy_id", class_policy(p, c)},
            {"permissions", perms},
            {"senders", senders}};
}

void print_show_json(const Shown &s) {
    const policy::Policy &p = model(s);
    json types = json::array();
    for (uint32_t id = 0; id < p.types.size(); ++id) types.push_back(type_json(p, id));
    json classes = json::array();
    for (const policy::Class &c : p.classes) classes.push_back(class_json(p, c));
    const json doc = {
        {"file",
         {{"path", s.loaded.path},
          {"size", s.layout.file_size},
          {"version", s.layout.version},
          {"descriptors", s.layout.blob_count}}},
        {"policy_id", s.known.policy_id ? json(p.policy_id) : json(nullptr)},
        {"blobs", blobs_json(s)},
        {"types", s.known.types ? types : json(nullptr)},
        {"derived", s.known.derived ? derived_json(p) : json(nullptr)},
        {"groups", s.known.groups ? groups_json(p) : json(nullptr)},
        {"classes", s.known.classes ? classes : json(nullptr)},
    };
    // Names that are no UTF-8 cannot be JSON strings; their bad bytes show
    // as U+FFFD (verify names the culprits).
    std::cout << doc.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

void add_show(CLI::App &app) {
    auto path = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    CLI::App *cmd = app.add_subcommand(
        "show",
        "Summarise a policy file: its header, every blob with its tag, offset and size, the "
        "types, derived names and groups, and each class with its permissions and rules in "
        "type names. --json prints the same as one JSON document (its schema is in "
        "docs/policy-language.md, \"JSON output of show\"). A policy source is compiled first "
        "and its file shown. A value the file does not let be read is shown as unknown (JSON "
        "null), never as a default.\nExit codes: 0 shown; 1 shown as far as it could be read, "
        "but the file fails verify; 2 usage error or unreadable input.");
    cmd->add_option("file", *path, "policy file (or policy source)")->required();
    cmd->add_flag("--json", *as_json, "print JSON");
    cmd->callback([path, as_json] {
        const Shown s = load_shown(*path);
        if (*as_json)
            print_show_json(s);
        else
            print_text(s);
        if (s.verify_errors == 0) return;
        std::cout.flush();
        std::cerr << "tavril: " << *path << ": the file fails verify ("
                  << s.verify_errors << (s.verify_errors == 1 ? " error" : " errors")
                  << "); `tavril verify " << *path
                  << "` lists them\n";
        exit_with(kExitNo);
    });
}

}  // namespace tavril::tool
