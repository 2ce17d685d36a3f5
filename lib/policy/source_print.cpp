// source_print.cpp: a model as canonical source.
//
// The printer works on the canonical model (writer.h), so that whatever file
// a model came from, its source compiles to the bytes lay_out gives for it.
// It writes every reference so that the parser reads it back to the same
// ids: a type with a name by its name, one without (an id beyond the type
// map) as an integer, ranges as "low..high" unless that text would read
// otherwise, then as { from = N, to = M }.
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "format.h"
#include "reader.h"
#include "source.h"
#include "source_names.h"
#include "writer.h"

namespace tavril::policy {

namespace {

class Printer {
public:
    explicit Printer(const Policy &p) : p_(canonical_policy(p)) {
        for (uint32_t id = 0; id < p_.types.size(); ++id) names_.emplace(p_.types[id], id);
        for (const auto &[name, members] : p_.groups) {
            groups_.insert(name);
            // The first group (by name) of a set of members speaks for it.
            group_of_senders_.emplace(members, name);
            if (members.empty() || members.back() > kMaxObjectType) continue;
            std::vector<Range> ranges;
            for (uint32_t id : members)
                ranges.push_back({static_cast<uint16_t>(id), static_cast<uint16_t>(id)});
            group_of_objects_.emplace(objects(merge_ranges(ranges)), name);
        }
    }

    std::string run();

private:
    void check_names() const;
    std::string type_ref(uint32_t id) const;
    std::string bound_text(uint32_t id) const;
    bool reads_back(const std::string &text, uint32_t low, uint32_t high) const;
    std::string object_ref(const Range &r) const;
    std::string objects(Rule ranges) const;
    std::string objects_text(Rule ranges) const;
    void print_types();
    void print_groups();
    void print_derived();
    void print_class(const Class &cls);
    // Assertions (assertion.h): a class's never rules after its allows.
    void check_assertion_names() const;
    std::string set_text(const TypeSet &set) const;
    void print_never(const Class &cls);
    void print_never_reach();

    Policy p_;
    std::unordered_map<std::string_view, uint32_t> names_;  // views of p_.types
    std::set<std::string, std::less<>> groups_;
    // Groups by their members, to write a rule's senders or objects as the
    // group the source had.
    std::map<std::vector<uint32_t>, std::string> group_of_senders_;
    std::map<std::string, std::string> group_of_objects_;  // by objects() text
    std::ostringstream out_;
};

void require_utf8(std::string_view name, const std::string &what) {
    if (!valid_utf8(name))
        throw PrintError(what + " " + quoted(name) +
                         " is not valid UTF-8, which policy source cannot hold");
}

void Printer::check_names() const {
    for (uint32_t id = 0; id < p_.types.size(); ++id)
        require_utf8(p_.types[id], "the name of type " + std::to_string(id));
    for (const auto &[source, names] : p_.derived)
        for (const DerivedName &d : names)
            require_utf8(d.name, "derived name of type " + std::to_string(source));
    for (const Class &cls : p_.classes) {
        require_utf8(cls.name, "class");
        for (const Permission &perm : cls.permissions)
            require_utf8(perm.name, "permission of class " + quoted(cls.name) + ",");
    }
    for (const auto &[name, members] : p_.groups) require_utf8(name, "group");
    check_assertion_names();
}

std::string Printer::type_ref(uint32_t id) const {
    return id < p_.types.size() ? toml_string(p_.types[id]) : std::to_string(id);
}

std::string Printer::bound_text(uint32_t id) const {
    return id < p_.types.size() ? p_.types[id] : std::to_string(id);
}

// Whether the parser reads "low..high" back as exactly this range: the text
// must not be a name itself, and its first ".." must split it into bounds
// that each read as the id meant.
bool Printer::reads_back(const std::string &text, uint32_t low, uint32_t high) const {
    if (names_.count(text) || groups_.count(text)) return false;
    const size_t dots = text.find("..");
    const auto bound = [this](std::string_view b) -> std::optional<uint32_t> {
        if (const auto it = names_.find(b); it != names_.end()) return it->second;
        uint32_t id = 0;
        const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), id);
        if (ec != std::errc() || end != b.data() + b.size() || b.empty()) return std::nullopt;
        return id;
    };
    return bound(std::string_view(text).substr(0, dots)) == low &&
           bound(std::string_view(text).substr(dots + 2)) == high;
}

std::string Printer::object_ref(const Range &r) const {
    if (r.low == r.high) return type_ref(r.low);
    const std::string text = bound_text(r.low) + ".." + bound_text(r.high);
    if (reads_back(text, r.low, r.high)) return toml_string(text);
    return "{ from = " + std::to_string(r.low) + ", to = " + std::to_string(r.high) + " }";
}

// A rule's objects as written: the group that the source had for them, if any.
std::string Printer::objects_text(Rule ranges) const {
    std::string objs = objects(ranges);
    if (const auto g = group_of_objects_.find(objs); g != group_of_objects_.end())
        objs = "[" + toml_string(g->second) + "]";
    return objs;
}

std::string Printer::objects(Rule ranges) const {
    std::string out = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i) out += ", ";
        out += object_ref(ranges[i]);
    }
    out += ']';
    return out;
}

void Printer::print_types() {
    out_ << "types = [";
    for (const std::string &name : p_.types) out_ << "\n    " << toml_string(name) << ",";
    out_ << (p_.types.empty() ? "]\n" : "\n]\n");
}

void Printer::print_groups() {
    if (p_.groups.empty()) return;
    out_ << "\n[groups]\n";
    for (const auto &[name, members] : p_.groups) {
        out_ << toml_key(name) << " = [";
        for (size_t i = 0; i < members.size(); ++i) out_ << (i ? ", " : "") << type_ref(members[i]);
        out_ << "]\n";
    }
}

void Printer::print_derived() {
    for (const auto &[source, names] : p_.derived) {
        if (source < p_.types.size())
            out_ << "\n[derive." << toml_key(p_.types[source]) << "]\n";
        else
            out_ << "\n[derive_id." << source << "]\n";
        for (const DerivedName &d : names)
            out_ << toml_key(d.name) << " = " << type_ref(d.type_id) << "\n";
    }
}

// One allow per group of senders that hold the same permissions on the same
// object types, in the order of their first sender.
void Printer::print_class(const Class &cls) {
    const std::string key = "class." + toml_key(cls.name);
    out_ << "\n[" << key << "]\n";
    out_ << "id = " << cls.class_id << "\n";
    if (cls.policy_id) out_ << "policy_id = " << *cls.policy_id << "\n";
    out_ << "permissions = [";
    for (size_t i = 0; i < cls.permissions.size(); ++i)
        out_ << (i ? ", " : "") << toml_string(cls.permissions[i].name);
    out_ << "]\n";
    std::string no_rule;
    for (const Permission &perm : cls.permissions)
        if (perm.slot == kNoSlot) no_rule += (no_rule.empty() ? "" : ", ") + toml_string(perm.name);
    if (!no_rule.empty()) out_ << "no_rule = [" << no_rule << "]\n";

    // For each sender: its (permissions, objects) pairs.
    using Entry = std::pair<std::string, std::string>;  // permissions text, objects text
    std::vector<std::pair<std::vector<Entry>, std::vector<uint32_t>>> profiles;
    // Where each profile lies in profiles: a search along it for every
    // sender made a class of n senders cost n * n comparisons.
    std::map<std::vector<Entry>, size_t> profile_at;
    std::vector<std::optional<std::string>> slot_objects;  // permissions share slots
    for (const ClassType &t : cls.types) {
        std::vector<std::pair<std::string, std::vector<std::string>>> by_objects;
        slot_objects.assign(t.rules.size(), std::nullopt);
        for (const Permission &perm : cls.permissions) {
            if (perm.slot == kNoSlot || t.rules[perm.slot].empty()) continue;
            std::optional<std::string> &text = slot_objects[perm.slot];
            if (!text) text = objects_text(t.rules[perm.slot]);
            const std::string &objs = *text;
            auto it = std::find_if(by_objects.begin(), by_objects.end(),
                                   [&objs](const auto &e) { return e.first == objs; });
            if (it == by_objects.end()) it = by_objects.insert(by_objects.end(), {objs, {}});
            it->second.push_back(toml_string(perm.name));
        }
        std::vector<Entry> entries;
        for (const auto &[objs, perms] : by_objects) {
            std::string list;
            for (const std::string &perm : perms) list += (list.empty() ? "" : ", ") + perm;
            entries.push_back({"[" + list + "]", objs});
        }
        const auto [at, fresh] = profile_at.try_emplace(entries, profiles.size());
        if (fresh) profiles.push_back({std::move(entries), {}});
        profiles[at->second].second.push_back(t.type_id);
    }
    for (const auto &[entries, senders] : profiles) {
        std::string who;
        if (const auto g = group_of_senders_.find(senders); g != group_of_senders_.end())
            who = toml_string(g->second);
        else
            for (uint32_t s : senders) who += (who.empty() ? "" : ", ") + type_ref(s);
        for (const Entry &e : entries) {
            out_ << "\n[[" << key << ".allow]]\n";
            out_ << "senders = [" << who << "]\n";
            out_ << "permissions = " << e.first << "\n";
            out_ << "objects = " << e.second << "\n";
        }
    }
    print_never(cls);
}

void Printer::check_assertion_names() const {
    std::set<std::string_view> classes;
    for (const Class &cls : p_.classes) classes.insert(cls.name);
    for (const NeverAllow &n : p_.assertions.never) {
        if (!classes.count(n.class_name))
            throw PrintError("a never rule is about class " + quoted(n.class_name) +
                             ", which the policy does not hold");
        require_utf8(n.reason, "the reason of a never rule,");
        for (const std::string &perm : n.permissions)
            require_utf8(perm, "permission of a never rule,");
    }
    for (const NeverReach &r : p_.assertions.never_reach) {
        require_utf8(r.reason, "the reason of a never_reach rule,");
        for (const std::string &name : r.through)
            require_utf8(name, "derived name of a never_reach rule,");
    }
}

// A set as the group the source has for exactly it, else its types and
// ranges.
std::string Printer::set_text(const TypeSet &set) const {
    for (const auto &[name, members] : p_.groups) {
        if (members.size() != set_size(set)) continue;
        TypeSet group;
        for (const uint32_t id : members) group.push_back({id, id});
        if (normalise_set(std::move(group)) == set) return "[" + toml_string(name) + "]";
    }
    std::string out = "[";
    for (const TypeInterval &i : set) {
        if (out.size() > 1) out += ", ";
        if (i.low == i.high) {
            out += type_ref(i.low);
            continue;
        }
        const std::string text = bound_text(i.low) + ".." + bound_text(i.high);
        out += reads_back(text, i.low, i.high) ? toml_string(text)
                                               : "{ from = " + std::to_string(i.low) +
                                                     ", to = " + std::to_string(i.high) + " }";
    }
    return out + "]";
}

void Printer::print_never(const Class &cls) {
    for (const NeverAllow &n : p_.assertions.never) {
        if (n.class_name != cls.name) continue;
        out_ << "\n[[class." << toml_key(cls.name) << ".never]]\n";
        out_ << "senders = " << set_text(n.senders) << "\n";
        out_ << "permissions = [";
        for (size_t i = 0; i < n.permissions.size(); ++i)
            out_ << (i ? ", " : "") << toml_string(n.permissions[i]);
        out_ << "]\n";
        out_ << "objects = " << set_text(n.objects) << "\n";
        if (!n.except_senders.empty())
            out_ << "except_senders = " << set_text(n.except_senders) << "\n";
        if (!n.except_objects.empty())
            out_ << "except_objects = " << set_text(n.except_objects) << "\n";
        if (!n.reason.empty()) out_ << "reason = " << toml_string(n.reason) << "\n";
    }
}

void Printer::print_never_reach() {
    for (const NeverReach &r : p_.assertions.never_reach) {
        out_ << "\n[[never_reach]]\n";
        out_ << "from = " << set_text(r.from) << "\n";
        out_ << "to = " << set_text(r.to) << "\n";
        if (!r.through.empty()) {
            out_ << "through = [";
            for (size_t i = 0; i < r.through.size(); ++i)
                out_ << (i ? ", " : "") << toml_string(r.through[i]);
            out_ << "]\n";
        }
        if (!r.reason.empty()) out_ << "reason = " << toml_string(r.reason) << "\n";
    }
}

std::string Printer::run() {
    check_names();
    out_ << "policy_id = " << p_.policy_id << "\n";
    print_types();
    print_groups();
    print_derived();
    for (const Class &cls : p_.classes) print_class(cls);
    print_never_reach();
    return out_.str();
}

}  // namespace

std::string print_source(const Policy &policy) { return Printer(policy).run(); }

}  // namespace tavril::policy
