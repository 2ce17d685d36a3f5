// suggest.cpp: see suggest.h.
//
// In order: the requests a capture's refusals ask for (and what is explained
// instead), the sources' allows with what each grants, extensions that add
// nothing beyond the target (what the sources grant and what is asked),
// new allows for the rest, their text, and the check of the whole change.
#include "suggest.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "assertion.h"
#include "format.h"
#include "reader.h"
#include "source_names.h"
#include "text.h"
#include "writer.h"

namespace tavril::policy::suggest {
namespace {

namespace tr = trace;

// Turns refused requests from a capture into text insertions for the policy sources. run drives
// it: classify fills one ClassWork per class with asked and pending requests, collect_sites
// attaches the class's allows as Sites, extend and add_allows move requests out of pending while
// recording changes, and check_change compiles the edited texts and compares grants. Edits are
// judged by what the model grants already plus asked, so asked stays fixed while pending shrinks.
// Insertions hold offsets into the unedited texts and are applied together at the end.
// compare_grants and never_rules can also be used apart from run.
constexpr uint32_t kMaxObject = kMaxObjectType;

// The result holds 0 even for empty text, so it is never empty, which offset relies on to tell a
// file not yet scanned. A text that ends in a newline has a last start equal to its size.
std::vector<size_t> line_starts(std::string_view text) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(i + 1);
    return starts;
}

// --- The model's grants

const Permission *find_permission(const Class &cls, std::string_view name) {
    // The pointer leads into cls.permissions, so it lasts no longer than the class; add_allows
    // compares two of them to put permissions in their declared order.
    for (const Permission &p : cls.permissions)
        if (p.name == name) return &p;
    return nullptr;
}

// A class's sender records by type id, for the grants of one sender.
class TypeIndex {
public:
    // Keeps a reference to cls and pointers to its types, so the class must outlive the index and
    // its types must stay where they are meanwhile.
    explicit TypeIndex(const Class &cls) : cls_(cls) {
        for (const ClassType &t : cls.types) by_id_.emplace(t.type_id, &t);  // the first of an id
    }
    // The object types that sender holds under permission, as disjoint ranges.
    std::vector<Range> granted(uint32_t sender, std::string_view permission) const {
        // The different ways of holding nothing all give an empty list rather than an error: an
        // unknown permission, one without a slot, a sender without a record, and a record whose
        // rules stop before the slot.
        const Permission *p = find_permission(cls_, permission);
        if (!p || p->slot == kNoSlot) return {};
        const auto it = by_id_.find(sender);
        if (it == by_id_.end() || p->slot >= it->second->rules.size()) return {};
        return effective_ranges(it->second->rules[p->slot]);
    }

private:
    const Class &cls_;
    std::map<uint32_t, const ClassType *> by_id_;
};

bool same(const std::vector<Range> &a, const std::vector<Range> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Range &x, const Range &y) {
        return x.low == y.low && x.high == y.high;
    });
}

bool in_ranges(const std::vector<Range> &ranges, uint32_t x) {
    // Needs the ranges ascending and disjoint, since it looks only at the last one that starts at
    // or before x. For 3..5 and 9..9 with x = 7, upper_bound stops at 9..9, the range before it
    // ends at 5, and the answer is no.
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), x,
                                     [](uint32_t v, const Range &r) { return v < r.low; });
    return it != ranges.begin() && std::prev(it)->high >= x;
}

// How many objects of want lie in neither have nor extra.
uint64_t outside(const std::vector<Range> &want, const std::vector<Range> &have,
                 const std::set<uint32_t> &extra) {
    uint64_t n = 0;
    // Walks want in jumps instead of object by object. With want 1..10, have 4..6 and extra
    // holding 2 and 8: 1..3 adds 3 - 1, the walk skips to 7, and 7..10 adds 4 - 1, so n is 5. The
    // ranges of have must be ascending and disjoint.
    for (const Range &r : want) {
        uint32_t x = r.low;
        while (x <= r.high) {
            const auto it = std::upper_bound(have.begin(), have.end(), x,
                                             [](uint32_t v, const Range &g) { return v < g.low; });
            if (it != have.begin() && std::prev(it)->high >= x) {
                // Widened to 32 bits: after a range that ends at 65535 x becomes 65536 and the
                // loop ends, where a 16-bit value would wrap to 0 and never stop.
                x = uint32_t{std::prev(it)->high} + 1;
                continue;
            }
            // Up to the next range of have, less the members of extra there.
            const uint32_t stop =
                it == have.end() ? uint32_t{r.high} : std::min<uint32_t>(r.high, it->low - 1u);
            // stop is at least x, because the next range of have starts after x; its low is
            // therefore at least 1 and the subtraction above cannot wrap. Members of extra in
            // x..stop lie outside have, so none is taken off twice.
            const uint64_t span = uint64_t{stop} - x + 1;
            const auto lo = extra.lower_bound(x), hi = extra.upper_bound(stop);
            n += span - static_cast<uint64_t>(std::distance(lo, hi));
            x = stop + 1;
        }
    }
    return n;
}

// Whether every object of want lies in have or in extra.
bool covered(const std::vector<Range> &want, const std::vector<Range> &have,
             const std::set<uint32_t> &extra) {
    return outside(want, have, extra) == 0;
}

// --- Names as the sources write them

bool number_like(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string type_text(const Policy &p, uint32_t id) {
    // A type without a name is written as a bare integer, which sender_types and item_types read
    // back as an id. A quoted number would not do for senders, since sender_types takes a string
    // only as a type or group name.
    if (const auto name = p.type_name(id)) return toml_string(*name);
    return std::to_string(id);
}

// A range as a source string: "low..high" by name where a bound has one
// that cannot be misread as a range itself, else by id.
std::string range_text(const Policy &p, const Range &r) {
    const auto bound_text = [&](uint32_t id) {
        const auto name = p.type_name(id);
        return name && name->find("..") == std::string_view::npos && !number_like(*name)
                   ? std::string(*name)
                   : std::to_string(id);
    };
    return toml_string(bound_text(r.low) + ".." + bound_text(r.high));
}

std::string type_words(const Policy &p, uint32_t id) {
    if (const auto name = p.type_name(id)) return display_name(*name);
    return "type " + std::to_string(id);
}

std::string list_text(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

std::string permissions_words(const std::vector<std::string> &names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + display_name(names[i]);
    return out + "]";
}

}  // namespace

std::string time_text(uint64_t ns) {
    // Cuts to microseconds rather than rounding, then pads to six digits: 5000000 ns gives 5000,
    // padded to 005000, and the text 0.005000s. Without the padding it would read as half a
    // second.
    std::string frac = std::to_string(ns % 1000000000u / 1000u);
    frac.insert(0, 6 - frac.size(), '0');
    return std::to_string(ns / 1000000000u) + "." + frac + "s";
}

namespace {

// --- Resolving what an allow names, through the compiled model

std::optional<uint32_t> number(std::string_view text) {
    // The whole text must be digits that fit in 32 bits: 12x leaves end short of the text's end
    // and 4294967296 sets ec, so both give nothing.
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<uint32_t> bound(const Policy &p, const Value &v) {
    if (v.kind == Value::Kind::integer)
        return v.integer >= 0 && v.integer <= 0xFFFFFFFFll
                   ? std::optional<uint32_t>(static_cast<uint32_t>(v.integer))
                   : std::nullopt;
    if (!v.is_string()) return std::nullopt;
    // A type's name goes before a number, so where a type is called "12" the text 12 means that
    // type, not id 12.
    const uint32_t id = p.type_id(v.text);
    if (id != kNoType) return id;
    return number(v.text);
}

// The types one item names: a type, a group, an id, or (objects) a range.
// Nullopt where the item is none of those.
std::optional<std::vector<Range>> item_types(const Policy &p, const Value &v) {
    const auto one = [](uint32_t id) -> std::optional<std::vector<Range>> {
        // An id too large for an object yields an empty list, not nullopt: the item counts as
        // understood but adds no object, and the casts to 16 bits never cut a value.
        if (id > kMaxObject) return std::vector<Range>{};  // kept apart by the caller
        return std::vector<Range>{{static_cast<uint16_t>(id), static_cast<uint16_t>(id)}};
    };
    if (v.kind == Value::Kind::integer) {
        if (v.integer < 0 || v.integer > 0xFFFFFFFFll) return std::nullopt;
        return one(static_cast<uint32_t>(v.integer));
    }
    if (v.kind == Value::Kind::table) {
        const Value *from = v.get("from"), *to = v.get("to");
        if (!from || !to) return std::nullopt;
        const auto lo = bound(p, *from), hi = bound(p, *to);
        if (!lo || !hi || *lo > *hi || *hi > kMaxObject) return std::nullopt;
        return std::vector<Range>{{static_cast<uint16_t>(*lo), static_cast<uint16_t>(*hi)}};
    }
    if (!v.is_string()) return std::nullopt;
    // The lookups go from type to group to range, so a type or group whose own name holds two dots
    // is taken by name before the text is split.
    if (const uint32_t id = p.type_id(v.text); id != kNoType) return one(id);
    if (const auto g = p.groups.find(v.text); g != p.groups.end()) {
        std::vector<Range> out;
        for (const uint32_t id : g->second)
            if (id <= kMaxObject)
                out.push_back({static_cast<uint16_t>(id), static_cast<uint16_t>(id)});
        return merge_ranges(std::move(out));
    }
    // The text is split at its first pair of dots and each half goes through bound, so a name and
    // an id may be mixed. With no types of such names, 3..9 gives 3 and 9, while 9..3 gives
    // nullopt.
    const size_t dots = v.text.find("..");
    if (dots == std::string::npos) return std::nullopt;
    Value lo, hi;
    lo.kind = hi.kind = Value::Kind::string;
    lo.text = v.text.substr(0, dots);
    hi.text = v.text.substr(dots + 2);
    const auto l = bound(p, lo), h = bound(p, hi);
    if (!l || !h || *l > *h || *h > kMaxObject) return std::nullopt;
    return std::vector<Range>{{static_cast<uint16_t>(*l), static_cast<uint16_t>(*h)}};
}

// Senders are 32-bit: a group's members or single ids, never ranges.
std::optional<std::vector<uint32_t>> sender_types(const Policy &p, const Value &list) {
    std::vector<uint32_t> out;
    for (const Value &v : list.as_list()) {
        if (v.kind == Value::Kind::integer && v.integer >= 0 && v.integer <= 0xFFFFFFFFll) {
            out.push_back(static_cast<uint32_t>(v.integer));
        } else if (v.is_string() && p.type_id(v.text) != kNoType) {
            out.push_back(p.type_id(v.text));
        } else if (const auto g = v.is_string() ? p.groups.find(v.text) : p.groups.end();
                   g != p.groups.end()) {
            out.insert(out.end(), g->second.begin(), g->second.end());
        } else {
            // One item that cannot be resolved makes the whole list unknown. With a partial list,
            // extend would widen the allow for senders it had never checked.
            return std::nullopt;
        }
    }
    // Sorted and without duplicates, because has searches Site::senders by bisection and
    // extend_senders inserts at the place that keeps this order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<std::vector<Range>> object_types(const Policy &p, const Value &list) {
    std::vector<Range> out;
    for (const Value &v : list.as_list()) {
        auto r = item_types(p, v);
        if (!r) return std::nullopt;
        out.insert(out.end(), r->begin(), r->end());
    }
    return merge_ranges(std::move(out));
}

std::optional<std::vector<std::string>> permission_names(const Value &list) {
    std::vector<std::string> out;
    for (const Value &v : list.as_list()) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.text);
    }
    return out;
}

// --- The work

// One allow of the sources, what it grants, and what is added to it.
struct Site {
    uint32_t file = 0;
    size_t at = 0;  // offset of its header, or of its inline table's brace
    bool inline_table = false;
    // Null when a list could not be resolved; extend then leaves the site alone, but it still
    // serves add_allows as a place in the file. Otherwise it points into the declarations given to
    // the Suggester, which must stay in place.
    const AllowDecl *decl = nullptr;
    std::vector<uint32_t> senders;
    std::vector<std::string> permissions;
    std::vector<Range> objects;
    // Added, as written, per list; and the refusals answered.
    std::vector<std::string> more_senders, more_permissions, more_objects;
    std::vector<std::string> words;  // "senders += 'admin'"
    std::set<size_t> answers;
};

// A request key within one class: (sender, permission).
using Pair = std::pair<uint32_t, std::string>;

// The requests and allows of one class. A request stays in asked for good and in pending until
// some change grants it: in_target judges by asked, so a request already answered still counts as
// allowed, while hits and grant go by pending, so it does not cause a second change.
struct ClassWork {
    const Class *cls = nullptr;                  // of the compiled sources
    std::map<Pair, std::set<uint32_t>> asked;    // fixed: what the refusals ask for
    std::map<Pair, std::set<uint32_t>> pending;  // asked, not yet granted by a change
    std::map<std::tuple<uint32_t, std::string, uint32_t>, std::set<size_t>> refusal_of;
    std::map<Pair, std::vector<Range>> granted_cache;
    // What was asked, indexed so that an allow finds the requests that could
    // extend it without a walk over all of them.
    std::set<uint32_t> asked_senders;
    // Ordered by object within a permission, so extend_senders can take the askers in an object
    // range with one lower_bound and a short walk. Entries stay after a request is granted, which
    // is why extend_senders also tests hits.
    std::map<std::string, std::multimap<uint32_t, uint32_t>> askers_by_perm;  // object -> sender
    std::vector<Site> sites;            // in the order of the files, then of each file
    std::optional<uint32_t> decl_file;  // the file that gives the class its id

    std::optional<TypeIndex> index;
    const std::vector<Range> &have(uint32_t sender, const std::string &perm) {
        // try_emplace leaves an empty list for a new pair, filled right after. The returned
        // reference stays valid as more pairs are added, since a std::map does not move its
        // elements. cls must be set before the first call, as classify does.
        const auto [it, fresh] = granted_cache.try_emplace({sender, perm});
        if (fresh) {
            if (!index) index.emplace(*cls);
            it->second = index->granted(sender, perm);
        }
        return it->second;
    }
    const std::set<uint32_t> &asked_of(uint32_t sender, const std::string &perm) const {
        static const std::set<uint32_t> none;
        const auto it = asked.find({sender, perm});
        return it == asked.end() ? none : it->second;
    }
    // Whether sender holds perm on every object of objects once the change
    // is made: granted already or asked for.
    bool in_target(uint32_t sender, const std::string &perm, const std::vector<Range> &objects) {
        return covered(objects, have(sender, perm), asked_of(sender, perm));
    }
    bool in_target(uint32_t sender, const std::string &perm, uint32_t object) {
        return in_ranges(have(sender, perm), object) || asked_of(sender, perm).count(object);
    }
    // Takes (sender, perm, objects) out of pending; the refusals answered go
    // to answers.
    void grant(uint32_t sender, const std::string &perm, const std::vector<Range> &objects,
               std::set<size_t> &answers) {
        const auto it = pending.find({sender, perm});
        if (it == pending.end()) return;
        for (auto o = it->second.begin(); o != it->second.end();) {
            // Objects that are not pending are ignored, so a caller may pass an allow's whole
            // object list: with 4 and 9 pending and objects 1..5, only 4 is taken out.
            if (!in_ranges(objects, *o)) {
                ++o;
                continue;
            }
            const auto &r = refusal_of[{sender, perm, *o}];
            answers.insert(r.begin(), r.end());
            o = it->second.erase(o);
        }
        // An empty entry is removed so that pending.empty() means nothing is left to answer, which
        // add_allows tests first.
        if (it->second.empty()) pending.erase(it);
    }
    bool hits(uint32_t sender, const std::string &perm, const std::vector<Range> &objects) const {
        const auto it = pending.find({sender, perm});
        if (it == pending.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](uint32_t o) { return in_ranges(objects, o); });
    }
};

bool has(const std::vector<uint32_t> &sorted, uint32_t x) {
    return std::binary_search(sorted.begin(), sorted.end(), x);
}

bool has(const std::vector<std::string> &names, const std::string &x) {
    return std::find(names.begin(), names.end(), x) != names.end();
}

class Suggester {
public:
    // Dereferences compiled.policy, so the sources must have compiled. The arguments are kept as
    // references and must outlive the object.
    Suggester(const tr::Capture &capture, const CompileResult &compiled,
              const std::vector<Declarations> &decls, const Options &options)
        : capture_(capture),
          compiled_(compiled),
          model_(*compiled.policy),
          decls_(decls),
          options_(options) {}

    Result run();

private:
    void classify(const Policy &named);
    void explain_lookups();
    bool forbid(size_t refusal, const Class &cls, const tr::Check &c,
                const std::vector<std::string> &perms);
    void collect_sites();
    void extend(ClassWork &work, Site &site);
    void extend_senders(ClassWork &work, Site &site);
    void extend_permissions(ClassWork &work, Site &site);
    void extend_objects(ClassWork &work, Site &site);
    void add_allows(ClassWork &work);
    void write_extension(const Site &site, const std::string &class_name);
    void check_change();
    std::string refusal_words(size_t index) const;
    std::string comment_lines(const std::set<size_t> &answers, std::string_view indent) const;
    const std::string &text(uint32_t file) const {
        static const std::string none;
        return file < texts_.size() ? texts_[file] : none;
    }
    // The byte offset of a place: each file's line starts found once, so
    // that a million allows cost a million look-ups, not a million scans.
    size_t offset(const SourcePlace &at) {
        std::vector<size_t> &starts = line_starts_[at.file];
        if (starts.empty()) starts = line_starts(text(at.file));
        const size_t line = at.line == 0 ? 0 : at.line - 1;
        const size_t begin = line < starts.size() ? starts[line] : text(at.file).size();
        return std::min(text(at.file).size(), begin + (at.column ? at.column - 1 : 0));
    }
    void insert(uint32_t file, size_t offset, std::string text) {
        insertions_[file].push_back({offset, std::move(text)});
    }
    void explain(std::optional<size_t> refusal, std::string what, std::string reason,
                 std::optional<SourcePlace> at = std::nullopt) {
        result_.explained.push_back({refusal, std::move(what), std::move(reason), at});
    }

    const tr::Capture &capture_;
    const CompileResult &compiled_;
    const Policy &model_;
    const std::vector<Declarations> &decls_;
    const Options &options_;
    Result result_;
    std::vector<std::string> texts_;
    std::map<std::string, ClassWork> classes_;  // by class name, those with requests
    std::map<uint32_t, std::vector<Insertion>> insertions_;
    std::map<uint32_t, std::vector<size_t>> line_starts_;
    std::map<uint32_t, std::vector<Insertion>> comments_;  // of extended allows
    // --broad: the groups and ranges the sources write, each once, and the
    // groups of each sender asked for.
    struct NamedSet {
        std::vector<Range> ranges;
        std::string text;
        // Objects in ranges, the tie-breaker in fold: of two sets that cover equally many
        // requests, the smaller one grants less that nobody asked for.
        uint64_t size = 0;
    };
    std::vector<NamedSet> named_sets_;
    std::map<uint32_t, std::vector<const std::string *>> groups_of_;
    void add_named(std::vector<Range> ranges, std::string text, std::set<std::string> &seen);
    std::vector<std::pair<std::vector<Range>, std::string>> fold(
        const std::vector<uint32_t> &wanted) const;
};

std::string Suggester::refusal_words(size_t index) const {
    const tr::Refusal &r = result_.refusals[index];
    const tr::Check &c = *r.first.check;
    std::string perms = r.first.permissions.empty() ? "slot " + std::to_string(c.slot)
                                                    : permissions_words(r.first.permissions);
    return type_words(model_, c.sender) + " " + perms + " on " + type_words(model_, c.object);
}

std::string Suggester::comment_lines(const std::set<size_t> &answers,
                                     std::string_view indent) const {
    std::string out;
    for (const size_t i : answers) {
        const tr::Refusal &r = result_.refusals[i];
        out += std::string(indent) + "# answers " + refusal_words(i) + ", refused " +
               std::to_string(r.count) + (r.count == 1 ? " time" : " times") + ", first pid " +
               std::to_string(r.first_pid) + " at " + time_text(r.first_time_ns) + "\n";
    }
    return out;
}

// Each distinct refusal becomes requests of its class, or an explanation.
void Suggester::classify(const Policy &named) {
    for (size_t i = 0; i < result_.refusals.size(); ++i) {
        const tr::Refusal &r = result_.refusals[i];
        const tr::Check &c = *r.first.check;
        const std::string what = refusal_words(i);
        const Class *by_id = nullptr;
        // Class ids are matched in named, the policy as the library reads it, and only the name is
        // carried over to model_. What follows works on the model's class, whose slots need not be
        // numbered the same.
        for (const Class &k : named.classes)
            if (k.class_id == c.class_id) {
                by_id = &k;
                break;
            }
        if (!by_id) {
            explain(i, what,
                    "class id " + std::to_string(c.class_id) +
                        " is not in these sources (recorded under another policy?)");
            continue;
        }
        const Class *cls = model_.find_class(by_id->name);
        if (!cls) {
            explain(i, what, "class " + display_name(by_id->name) + " is not in these sources");
            continue;
        }
        const uint32_t own = cls->policy_id.value_or(model_.policy_id);
        if (own != model_.policy_id) {
            explain(i, what,
                    "class " + display_name(cls->name) + " is built for policy " +
                        std::to_string(own) + ", not this policy's " +
                        std::to_string(model_.policy_id) +
                        ": its rules apply only while that policy is in force");
            continue;
        }
        if (r.first.permissions.empty()) {
            explain(i, what,
                    "slot " + std::to_string(c.slot) + " is no rule slot of class " +
                        display_name(cls->name) +
                        " in these sources (recorded under another policy?)");
            continue;
        }
        // Past this point an object fits in 16 bits, which the casts to uint16_t in the extend and
        // add steps rely on.
        if (c.object > kMaxObject) {
            explain(i, what,
                    "object type " + std::to_string(c.object) +
                        " is above 65535, the highest id a rule can hold");
            continue;
        }
        bool ok = true;
        // A refused slot can stand for several permissions that share it. One of them that cannot
        // have a rule drops the whole refusal, so it is never half answered.
        for (const std::string &perm : r.first.permissions) {
            const Permission *p = find_permission(*cls, perm);
            if (!p || p->slot == kNoSlot) {
                explain(i, what,
                        p ? "permission " + display_name(perm) + " has no rule slot (no_rule)"
                          : "class " + display_name(cls->name) + " has no permission " +
                                display_name(perm) + " in these sources");
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        // Forbidden requests are sorted out before anything is stored, so they never get into
        // asked and no extension can count them as wanted.
        if (forbid(i, *cls, c, r.first.permissions)) continue;
        // This makes the entry even if the sources turn out to grant everything, so a ClassWork
        // may have empty asked and pending; later steps have to allow for that.
        ClassWork &work = classes_[cls->name];
        work.cls = cls;
        if (std::all_of(r.first.permissions.begin(), r.first.permissions.end(),
                        [&](const std::string &perm) {
                            return in_ranges(work.have(c.sender, perm), c.object);
                        })) {
            explain(i, what, "these sources grant it already (recorded under an older policy?)");
            continue;
        }
        for (const std::string &perm : r.first.permissions) {
            // Of several permissions on the slot, only those not yet granted are asked. A granted
            // one in asked would make check_change expect it among the added grants and report a
            // failure.
            if (in_ranges(work.have(c.sender, perm), c.object)) continue;
            work.asked[{c.sender, perm}].insert(c.object);
            work.pending[{c.sender, perm}].insert(c.object);
            work.asked_senders.insert(c.sender);
            work.askers_by_perm[perm].emplace(c.object, c.sender);
            work.refusal_of[{c.sender, perm, c.object}].insert(i);
        }
    }
}

// Whether a request of the refusal is forbidden (then it is explained).
bool Suggester::forbid(size_t refusal, const Class &cls, const tr::Check &c,
                       const std::vector<std::string> &perms) {
    if (!options_.forbidden) return false;
    // One forbidden permission settles the whole refusal, even if the others would be allowed, and
    // only the first is explained.
    for (const std::string &perm : perms)
        if (auto f = options_.forbidden(cls.name, {c.sender, perm, c.object})) {
            explain(refusal, refusal_words(refusal), "forbidden: " + f->reason, f->at);
            return true;
        }
    return false;
}

// Lookups that resolved no rule slot leave no check event: the server's
// handle refuses (or, strictly, the lookup fails) and no rule can change it.
void Suggester::explain_lookups() {
    std::set<std::tuple<std::string, std::string, uint32_t, bool>> seen;
    for (const tr::Event &e : capture_.events) {
        const auto *l = std::get_if<tr::Lookup>(&e.what);
        if (!l || l->slot != tr::kNoSlot) continue;
        // The pid is not part of the key, so the same failure from many processes is explained
        // once, with the first pid seen. Whether the class was reached is part of it, because that
        // leads to another reason below.
        if (!seen.insert({l->class_name, l->permission, l->error, l->class_id == tr::kNoClass})
                 .second)
            continue;
        const std::string what = "lookup of " + display_name(l->class_name) + " " +
                                 display_name(l->permission) + " by pid " + std::to_string(l->pid);
        const Class *cls = model_.find_class(l->class_name);
        // The order of the cases matters, as each relies on those before it having failed: cls is
        // dereferenced only once it is known to exist, and p only once the permission was found.
        if (l->error != 0) {
            explain(std::nullopt, what,
                    "the lookup failed with " + tr::error_name(l->error) +
                        (l->error == ENOTSUP ? " (no policy in force)" : ""));
        } else if (!cls) {
            explain(std::nullopt, what,
                    "class " + display_name(l->class_name) + " is not in these sources");
        } else if (l->class_id == tr::kNoClass) {
            explain(std::nullopt, what,
                    "the class was not reached: no policy in force, or the policy file could not "
                    "be read");
        } else if (cls->policy_id.value_or(model_.policy_id) != model_.policy_id) {
            // policy_id can be read directly: were it unset, value_or would have given the model's
            // own id and this branch would not be taken.
            explain(std::nullopt, what,
                    "class " + display_name(cls->name) + " is built for policy " +
                        std::to_string(*cls->policy_id) + ", not this policy's " +
                        std::to_string(model_.policy_id));
        } else if (const Permission *p = find_permission(*cls, l->permission); !p) {
            explain(std::nullopt, what,
                    "class " + display_name(cls->name) + " has no permission " +
                        display_name(l->permission) +
                        "; add it to the class's permissions to give it rules");
        } else if (p->slot == kNoSlot) {
            std::optional<SourcePlace> at;
            for (const Declarations &d : decls_)
                for (const ClassDecl &k : d.classes)
                    if (k.key.text == cls->name && k.no_rule) at = k.no_rule->key.at;
            explain(std::nullopt, what,
                    "permission " + display_name(l->permission) +
                        " is listed in no_rule: it has no rule slot, so every check is refused "
                        "and leaves no event; take it out of no_rule to give it rules",
                    at);
        } else {
            explain(
                std::nullopt, what,
                "it resolves in these sources: the policy in force was another (its id is not " +
                    std::to_string(model_.policy_id) + ")");
        }
    }
}

// Every allow of the classes with requests, with what it grants.
void Suggester::collect_sites() {
    // Runs after classify, because only classes with an entry in classes_ are gathered. Sites keep
    // the order of the files and of the allows in them; add_allows takes the last one as the place
    // for new text.
    for (const Declarations &d : decls_) {
        for (const ClassDecl &k : d.classes) {
            const auto it = classes_.find(k.key.text);
            if (it == classes_.end()) continue;
            ClassWork &work = it->second;
            if (k.id) work.decl_file = d.file;
            for (const AllowDecl &a : k.allows) {
                Site s;
                s.file = d.file;
                s.decl = &a;
                s.at = offset(a.at);
                // The character at the allow's place tells the two forms apart: a brace opens an
                // inline table, and anything else is taken as a header.
                s.inline_table = s.at < text(d.file).size() && text(d.file)[s.at] == '{';
                if (a.senders && a.permissions && a.objects) {
                    auto senders = sender_types(model_, *a.senders);
                    auto perms = permission_names(*a.permissions);
                    auto objects = object_types(model_, *a.objects);
                    if (senders && perms && objects) {
                        s.senders = std::move(*senders);
                        s.permissions = std::move(*perms);
                        s.objects = std::move(*objects);
                    } else {
                        s.decl = nullptr;  // not understood: never extended
                    }
                }
                work.sites.push_back(std::move(s));
            }
        }
        // The groups and ranges written anywhere, for --broad.
        if (!options_.broad) continue;
        // One set per file: the same text in two files enters named_sets_ twice, and fold passes
        // over the second through its own used set.
        std::set<std::string> seen;
        for (const GroupDecl &g : d.groups) {
            Value v;
            v.kind = Value::Kind::string;
            v.text = g.key.text;
            // A group goes through item_types like an item of an object list, which drops members
            // above 65535. A group left with nothing is no use as an object set and is not added.
            if (auto r = item_types(model_, v); r && !r->empty())
                add_named(std::move(*r), toml_string(g.key.text), seen);
        }
        for (const ClassDecl &k : d.classes)
            for (const AllowDecl &a : k.allows)
                if (a.objects)
                    for (const Value &v : a.objects->as_list())
                        if (auto r = item_types(model_, v);
                            r && r->size() == 1 && r->front().low != r->front().high) {
                            // The text is made from r before its ranges are moved away. Single
                            // objects are left out by the test above, since fold takes only sets
                            // that cover two or more requests.
                            std::string text = range_text(model_, r->front());
                            add_named(std::move(*r), std::move(text), seen);
                        }
    }
    if (!options_.broad) return;
    std::set<uint32_t> asked;
    for (const auto &[name, work] : classes_)
        asked.insert(work.asked_senders.begin(), work.asked_senders.end());
    for (const auto &[name, members] : model_.groups)
        for (const uint32_t m : members)
            if (asked.count(m)) groups_of_[m].push_back(&name);
}

void Suggester::add_named(std::vector<Range> ranges, std::string text,
                          std::set<std::string> &seen) {
    if (!seen.insert(text).second) return;
    uint64_t size = 0;
    for (const Range &r : ranges) size += uint64_t{r.high} - r.low + 1;
    named_sets_.push_back({std::move(ranges), std::move(text), size});
}

// The senders of site that asked for something: the smaller of the two
// sets walked, the other searched.
std::vector<uint32_t> asking_senders(const ClassWork &work, const Site &site) {
    std::vector<uint32_t> out;
    if (site.senders.size() <= work.asked_senders.size()) {
        for (const uint32_t s : site.senders)
            if (work.asked_senders.count(s)) out.push_back(s);
    } else {
        for (const uint32_t s : work.asked_senders)
            if (has(site.senders, s)) out.push_back(s);
    }
    return out;
}

void Suggester::extend_senders(ClassWork &work, Site &site) {
    // The senders that asked one of the allow's permissions on one of its objects.
    std::set<uint32_t> found;
    for (const std::string &p : site.permissions) {
        const auto askers = work.askers_by_perm.find(p);
        if (askers == work.askers_by_perm.end()) continue;
        // The askers are ordered by object, so each range costs one bisection and a walk over the
        // askers in it. With the range 3..5 and askers at 2, 4 and 9, lower_bound(3) lands on 4
        // and the walk stops at 9.
        for (const Range &r : site.objects)
            for (auto it = askers->second.lower_bound(r.low);
                 it != askers->second.end() && it->first <= r.high; ++it)
                if (!has(site.senders, it->second)) found.insert(it->second);
    }
    const std::vector<uint32_t> candidates(found.begin(), found.end());
    for (const uint32_t s : candidates) {
        // askers_by_perm keeps requests that an earlier site already answered, so a candidate
        // counts only if something of it is still pending.
        const bool hit =
            std::any_of(site.permissions.begin(), site.permissions.end(),
                        [&](const std::string &p) { return work.hits(s, p, site.objects); });
        if (!hit) continue;
        // A new sender gets every permission on every object of the allow, so all of that must be
        // held or asked. If the allow has read and write on 5 and the sender holds nothing and
        // asked only read, write on 5 is outside the target and the allow stays without it.
        if (!std::all_of(site.permissions.begin(), site.permissions.end(),
                         [&](const std::string &p) { return work.in_target(s, p, site.objects); }))
            continue;
        for (const std::string &p : site.permissions) work.grant(s, p, site.objects, site.answers);
        site.senders.insert(std::upper_bound(site.senders.begin(), site.senders.end(), s), s);
        site.more_senders.push_back(type_text(model_, s));
        site.words.push_back("senders += " + type_words(model_, s));
    }
}

void Suggester::extend_permissions(ClassWork &work, Site &site) {
    std::vector<std::string> candidates;
    // Candidates are collected before the first change, because grant erases from pending, which
    // this loop walks. Searching for the sender with an empty name finds its first entry, and the
    // walk ends where another sender begins.
    for (const uint32_t s : asking_senders(work, site))
        for (auto it = work.pending.lower_bound({s, std::string()});
             it != work.pending.end() && it->first.first == s; ++it)
            if (!has(site.permissions, it->first.second) && !has(candidates, it->first.second))
                candidates.push_back(it->first.second);
    for (const std::string &p : candidates) {
        const bool hit = std::any_of(site.senders.begin(), site.senders.end(),
                                     [&](uint32_t s) { return work.hits(s, p, site.objects); });
        if (!hit) continue;
        // Every sender of the allow would gain p on all its objects, so each must hold it already
        // or have asked; one that does not keeps p out.
        if (!std::all_of(site.senders.begin(), site.senders.end(),
                         [&](uint32_t s) { return work.in_target(s, p, site.objects); }))
            continue;
        for (const uint32_t s : site.senders) work.grant(s, p, site.objects, site.answers);
        site.permissions.push_back(p);
        site.more_permissions.push_back(toml_string(p));
        site.words.push_back("permissions += " + display_name(p));
    }
}

void Suggester::extend_objects(ClassWork &work, Site &site) {
    std::set<uint32_t> candidates;
    for (const uint32_t s : asking_senders(work, site))
        for (const std::string &p : site.permissions)
            if (const auto it = work.pending.find({s, p}); it != work.pending.end())
                for (const uint32_t o : it->second)
                    if (!in_ranges(site.objects, o)) candidates.insert(o);
    // Taken one by one, so an object that fails does not hold back the others. Say an allow gives
    // read to senders 1 and 2, both asked it on 8, only 1 asked it on 9, and 2 does not hold 9: 8
    // is added and 9 is not.
    for (const uint32_t o : candidates) {
        bool all = true;
        for (const uint32_t s : site.senders) {
            for (const std::string &p : site.permissions)
                if (!work.in_target(s, p, o)) {
                    all = false;
                    break;
                }
            if (!all) break;
        }
        if (!all) continue;
        const std::vector<Range> one{{static_cast<uint16_t>(o), static_cast<uint16_t>(o)}};
        for (const uint32_t s : site.senders)
            for (const std::string &p : site.permissions) work.grant(s, p, one, site.answers);
        site.objects = merge_ranges([&] {
            auto r = site.objects;
            r.push_back(one.front());
            return r;
        }());
        site.more_objects.push_back(type_text(model_, o));
        site.words.push_back("objects += " + type_words(model_, o));
    }
}

void Suggester::extend(ClassWork &work, Site &site) {
    // With an empty list the all_of tests in the steps below would hold trivially, and the allow
    // would look free to extend. decl is null where a list could not be resolved.
    if (!site.decl || site.senders.empty() || site.permissions.empty() || site.objects.empty())
        return;
    // Objects first: a request most often differs from an allow in its object.
    extend_objects(work, site);
    extend_permissions(work, site);
    extend_senders(work, site);
}

// The items added to one list value: inserted before its closing bracket, or
// the value alone made an array.
void append_items(std::string_view text, size_t at, const Value &value,
                  const std::vector<std::string> &items, uint32_t file,
                  std::map<uint32_t, std::vector<Insertion>> &out) {
    if (items.empty()) return;
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) joined += (i ? ", " : "") + items[i];
    if (value.kind == Value::Kind::array) {
        const size_t close = closing_bracket(text, at);
        if (close == std::string_view::npos) return;  // caught by the check
        out[file].push_back({close, (needs_no_comma(text, at, close) ? "" : ", ") + joined});
        return;
    }
    // A single value is wrapped by two insertions: x with y added gets an opening bracket before
    // it and ", y]" after it, giving [x, y]. The value itself is not rewritten.
    out[file].push_back({at, "["});
    out[file].push_back({value_end(text, at), ", " + joined + "]"});
}

void Suggester::write_extension(const Site &site, const std::string &class_name) {
    // No words means no accepted extension. This also keeps sites with a null decl away from the
    // dereferences below, since extend never adds words to them.
    if (site.words.empty()) return;
    const std::string &t = text(site.file);
    const Value &senders = *site.decl->senders, &perms = *site.decl->permissions,
                &objects = *site.decl->objects;
    append_items(t, offset(senders.at), senders, site.more_senders, site.file, insertions_);
    append_items(t, offset(perms.at), perms, site.more_permissions, site.file, insertions_);
    append_items(t, offset(objects.at), objects, site.more_objects, site.file, insertions_);
    // The comment on a line of its own before the allow's first line.
    const size_t line_start = t.rfind('\n', site.at == 0 ? 0 : site.at - 1);
    const size_t begin = line_start == std::string::npos || site.at == 0 ? 0 : line_start + 1;
    std::string indent;
    for (size_t i = begin; i < t.size() && (t[i] == ' ' || t[i] == '\t'); ++i) indent += t[i];
    // Last among insertions at its offset, so that it stays next to the
    // allow when another class's new allows end just before it.
    comments_[site.file].push_back({begin, comment_lines(site.answers, indent)});
    Change ch;
    ch.kind = Change::Kind::extended;
    ch.file = site.file;
    ch.class_name = class_name;
    ch.line = site.decl->at.line;
    ch.refusals.assign(site.answers.begin(), site.answers.end());
    for (size_t i = 0; i < site.words.size(); ++i) ch.what += (i ? ", " : "") + site.words[i];
    result_.changes.push_back(std::move(ch));
}

// How many of wanted (ascending) lie in ranges.
size_t count_in(const std::vector<Range> &ranges, const std::vector<uint32_t> &wanted) {
    size_t n = 0;
    // Each range adds the distance between two bisections: for wanted 2, 5, 9 and the range 3..9
    // that is 3 - 1 = 2. The ranges must not overlap, or a member would count twice.
    for (const Range &r : ranges)
        n += static_cast<size_t>(std::upper_bound(wanted.begin(), wanted.end(), uint32_t{r.high}) -
                                 std::lower_bound(wanted.begin(), wanted.end(), uint32_t{r.low}));
    return n;
}

// Members of wanted (ascending) replaced by the named sets that cover two or
// more of them, those covering most (then the smallest) first; what is left
// stays itself. Each set is counted twice at most, by bisection, so the cost
// grows with the sets' ranges, not with their product with wanted.
std::vector<std::pair<std::vector<Range>, std::string>> Suggester::fold(
    const std::vector<uint32_t> &wanted) const {
    std::vector<std::pair<size_t, size_t>> ranked;  // (cover, index)
    for (size_t n = 0; n < named_sets_.size(); ++n)
        if (const size_t cover = count_in(named_sets_[n].ranges, wanted); cover >= 2)
            ranked.push_back({cover, n});
    // Stable: on a tie the groups, added first, before the written ranges.
    std::stable_sort(ranked.begin(), ranked.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first > b.first;
        return named_sets_[a.second].size < named_sets_[b.second].size;
    });
    std::vector<std::pair<std::vector<Range>, std::string>> out;
    std::vector<uint32_t> rest = wanted;
    std::set<std::string> used;
    for (const auto &[cover, n] : ranked) {
        const NamedSet &set = named_sets_[n];
        // The cover was counted on the whole of wanted, so it is counted again on what is left.
        // For wanted 1, 2, 3, 7 with sets 1..3 and 3..7, the first covers three and goes in; the
        // second then covers only 7 and is dropped, and 7 is written by itself.
        if (used.count(set.text) || count_in(set.ranges, rest) < 2) continue;
        used.insert(set.text);
        out.push_back({set.ranges, set.text});
        std::erase_if(rest, [&](uint32_t x) { return in_ranges(set.ranges, x); });
    }
    for (const uint32_t x : rest)
        out.push_back(
            {{{static_cast<uint16_t>(x), static_cast<uint16_t>(x)}}, type_text(model_, x)});
    return out;
}

// Writes new allows for what extend left in pending: it groups the requests by shape, finds the
// place in the file, then builds the text and the Change records. Without --broad such an allow
// grants nothing that was not asked, because all its senders asked for all its permissions on all
// its objects.
void Suggester::add_allows(ClassWork &work) {
    if (work.pending.empty()) return;
    // Per sender: the permissions asked on each object; then the objects
    // grouped by the set of permissions asked on them.
    std::map<uint32_t, std::map<uint32_t, std::vector<std::string>>> by_sender;
    for (const auto &[key, objects] : work.pending)
        for (const uint32_t o : objects) by_sender[key.first][o].push_back(key.second);
    using Shape =
        std::pair<std::vector<std::string>, std::vector<uint32_t>>;  // permissions, objects
    std::map<Shape, std::vector<uint32_t>> senders_of;
    std::vector<Shape> order;
    for (auto &[sender, objects] : by_sender) {
        // Say sender 7 asks read on 3 and 4, and read and write on 5. That gives the shapes (read;
        // 3, 4) and (read, write; 5). Sender 8, asking read on 3 and 4 only, has the same first
        // shape and joins it instead of getting an allow of its own.
        std::map<std::vector<std::string>, std::vector<uint32_t>> by_perms;
        for (auto &[o, perms] : objects) {
            // Both pointers lead into one vector, so comparing them gives the class's declared
            // order. The sorted list also serves as the key of by_perms, where two orders of the
            // same names would be two groups.
            std::sort(perms.begin(), perms.end(), [&](const std::string &a, const std::string &b) {
                return find_permission(*work.cls, a) < find_permission(*work.cls, b);
            });
            by_perms[perms].push_back(o);
        }
        for (auto &[perms, objs] : by_perms) {
            Shape shape{perms, objs};
            auto [it, fresh] = senders_of.try_emplace(shape);
            // senders_of is sorted by shape, so order keeps the shapes as first met, each once.
            // by_sender runs by ascending id, so each list of senders is ascending too.
            if (fresh) order.push_back(shape);
            it->second.push_back(sender);
        }
    }
    // In the order of the first refusal each answers.
    const auto first_refusal = [&](const Shape &shape) {
        size_t first = SIZE_MAX;
        for (const uint32_t s : senders_of[shape])
            for (const std::string &p : shape.first)
                for (const uint32_t o : shape.second)
                    if (const auto it = work.refusal_of.find({s, p, o});
                        it != work.refusal_of.end())
                        first = std::min(first, *it->second.begin());
        return first;
    };
    std::vector<std::pair<size_t, size_t>> ranked;  // (first refusal, index into order)
    for (size_t i = 0; i < order.size(); ++i) ranked.push_back({first_refusal(order[i]), i});
    std::stable_sort(ranked.begin(), ranked.end());
    std::vector<Shape> sorted;
    for (const auto &[first, i] : ranked) sorted.push_back(order[i]);
    order = std::move(sorted);
    // Where they go: after the class's last allow, else at the end of the
    // file that declares it.
    const Site *last = work.sites.empty() ? nullptr : &work.sites.back();
    // A class with no allow goes to the file that gives its id, or to file 0 if no declaration has
    // one.
    const uint32_t file = last ? last->file : work.decl_file.value_or(0);
    const std::string &t = text(file);
    size_t at = t.size();
    bool into_array = false;
    size_t array_open = 0;
    if (last && last->inline_table) {
        // Inline allows: the new ones join their array. Its opening bracket
        // is the last one before the first inline allow of this file.
        const Site *first = nullptr;
        // The loop finds a site at the latest when it reaches last, which is inline and in this
        // file, so first is not null below.
        for (const Site &s : work.sites)
            if (s.file == file && s.inline_table) {
                first = &s;
                break;
            }
        array_open = t.rfind('[', first->at);
        const size_t close =
            array_open == std::string::npos ? std::string::npos : closing_bracket(t, array_open);
        // Without a matching bracket at stays at the end of the text, and the allows are written
        // as header tables instead.
        if (close != std::string::npos) {
            at = close;
            into_array = true;
        }
    } else if (last) {
        at = after_last_content_line(t, last->at, table_end(t, last->at));
    }
    std::string text_out;
    if (!into_array && at > 0 && t[at - 1] != '\n') text_out += "\n";
    if (into_array && !needs_no_comma(t, array_open, at)) text_out += ",";
    const std::string class_key = toml_key(work.cls->name);
    const auto line = static_cast<uint32_t>(
        std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1);
    for (const Shape &shape : order) {
        const auto &[perms, objs] = shape;
        const std::vector<uint32_t> &senders = senders_of[shape];
        std::vector<std::string> sender_items, perm_items, object_items;
        std::vector<std::pair<std::vector<Range>, std::string>> object_sets;
        if (options_.broad) {
            object_sets = fold(objs);
        } else {
            for (const uint32_t o : objs)
                object_sets.push_back(
                    {{{static_cast<uint16_t>(o), static_cast<uint16_t>(o)}}, type_text(model_, o)});
        }
        // The senders the allow will really reach. With --broad each group used adds all its
        // members, also those that asked nothing, so that beyond counts them; sender_items is only
        // the text.
        std::vector<uint32_t> sender_list = senders;
        if (options_.broad) {
            // Senders fold into the groups that hold two or more of them,
            // the groups holding most first.
            std::map<const std::string *, size_t> count;
            for (const uint32_t s : senders)
                if (const auto g = groups_of_.find(s); g != groups_of_.end())
                    for (const std::string *name : g->second) ++count[name];
            std::vector<std::pair<size_t, const std::string *>> by_count;
            for (const auto &[name, n] : count)
                if (n >= 2) by_count.push_back({n, name});
            std::stable_sort(by_count.begin(), by_count.end(),
                             [](const auto &a, const auto &b) { return a.first > b.first; });
            // rest holds the senders not yet covered by a chosen group. A group must still cover
            // two of them, or it would bring in its other members without shortening the list. The
            // binary search needs each group's members in ascending order.
            std::vector<uint32_t> rest = senders;
            for (const auto &[n, name] : by_count) {
                const std::vector<uint32_t> &members = model_.groups.at(*name);
                const auto in_group = [&](uint32_t s) {
                    return std::binary_search(members.begin(), members.end(), s);
                };
                if (std::count_if(rest.begin(), rest.end(), in_group) < 2) continue;
                sender_items.push_back(toml_string(*name));
                std::erase_if(rest, in_group);
                sender_list.insert(sender_list.end(), members.begin(), members.end());
            }
            for (const uint32_t s : rest) sender_items.push_back(type_text(model_, s));
            // Groups can overlap each other and the asking senders, and a sender listed twice
            // would be counted twice in beyond.
            std::sort(sender_list.begin(), sender_list.end());
            sender_list.erase(std::unique(sender_list.begin(), sender_list.end()),
                              sender_list.end());
        } else {
            for (const uint32_t s : senders) sender_items.push_back(type_text(model_, s));
        }
        for (const std::string &p : perms) perm_items.push_back(toml_string(p));
        std::vector<Range> all_objects;
        for (const auto &[set, text] : object_sets) {
            object_items.push_back(text);
            all_objects.insert(all_objects.end(), set.begin(), set.end());
        }
        all_objects = merge_ranges(std::move(all_objects));
        std::set<size_t> answers;
        uint64_t beyond = 0;
        for (const uint32_t s : sender_list)
            for (const std::string &p : perms) {
                // With one permission, objects 4 and 5, senders 1 and 2 that asked for both, and a
                // group that also brings in 3, which holds neither, 3 adds 2 to beyond and the
                // others add 0. grant then takes out of pending whatever this allow answers, which
                // with --broad may be more than its own shape.
                beyond += outside(all_objects, work.have(s, p), work.asked_of(s, p));
                work.grant(s, p, all_objects, answers);
            }
        Change ch;
        ch.kind = Change::Kind::added;
        ch.file = file;
        ch.line = line;
        ch.class_name = work.cls->name;
        ch.refusals.assign(answers.begin(), answers.end());
        ch.beyond = beyond;
        ch.what = "new allow: senders " + list_text(sender_items) + ", permissions " +
                  list_text(perm_items) + ", objects " + list_text(object_items);
        const std::string indent = into_array ? "    " : "";
        std::string block = "\n" + comment_lines(answers, indent);
        if (options_.broad)
            block += indent + "# grants " + std::to_string(beyond) + " request" +
                     (beyond == 1 ? "" : "s") + " beyond those refused\n";
        // Each inline allow ends in a comma, so that the next one can follow in the same array;
        // TOML permits a comma after the last element.
        if (into_array) {
            block += indent + "{ senders = " + list_text(sender_items) +
                     ", permissions = " + list_text(perm_items) +
                     ", objects = " + list_text(object_items) + " },";
        } else {
            block += "[[class." + class_key + ".allow]]\nsenders = " + list_text(sender_items) +
                     "\npermissions = " + list_text(perm_items) +
                     "\nobjects = " + list_text(object_items) + "\n";
        }
        text_out += block;
        result_.changes.push_back(std::move(ch));
    }
    if (into_array) text_out += "\n";
    insert(file, at, std::move(text_out));
}

// The change applied in memory and compiled: it must compile, keep every
// grant, and add exactly what was asked (or, broad, at least that and the
// counts it gave).
void Suggester::check_change() {
    std::vector<SourceFile> files;
    // Each source goes in, edited or not, in the same order, so file numbers stay the same and a
    // class spread over several files still resolves.
    for (uint32_t f = 0; f < compiled_.sources.size(); ++f) {
        const auto it = insertions_.find(f);
        files.push_back({compiled_.sources.path(f), it == insertions_.end()
                                                        ? text(f)
                                                        : apply_insertions(text(f), it->second)});
    }
    const CompileResult after = compile_sources(std::move(files));
    if (!after.policy) {
        std::string first;
        for (const Diagnostic &d : after.diagnostics)
            if (d.severity == Severity::error) {
                first = render(d, after.sources, false);
                break;
            }
        result_.failure = "the change does not compile:\n" + first;
        return;
    }
    const GrantDiff diff = compare_grants(model_, *after.policy);
    if (diff.lost) {
        result_.failure = "the change takes away a grant the sources made";
        return;
    }
    uint64_t beyond = 0;
    for (const Added &a : diff.added) {
        const auto w = classes_.find(a.class_name);
        static const std::set<uint32_t> none;
        const std::set<uint32_t> &asked =
            w == classes_.end() ? none : w->second.asked_of(a.sender, a.permission);
        // With an empty have, outside counts the added objects that nobody asked for;
        // compare_grants has already taken out what the sources granted.
        beyond += outside(a.objects, {}, asked);
        std::vector<Range> asked_ranges;
        for (const uint32_t o : asked)
            asked_ranges.push_back({static_cast<uint16_t>(o), static_cast<uint16_t>(o)});
        // Without --broad the two lists must match exactly: asked 4 and 5 against an added 4..6
        // fails. A pair that was asked but gained nothing does not appear in diff.added at all,
        // and the last loop catches it.
        if (!options_.broad && !same(merge_ranges(asked_ranges), a.objects)) {
            result_.failure = "the change grants " + type_words(model_, a.sender) + " " +
                              display_name(a.permission) +
                              " on more or fewer objects than were refused";
            return;
        }
    }
    uint64_t claimed = 0;
    // add_allows counted these numbers from the model before the edit, and beyond was recounted
    // from the compiled result, so a difference means the counts written next to the allows are
    // wrong.
    for (const Change &c : result_.changes) claimed += c.beyond;
    if (beyond != claimed)
        result_.failure = "the change grants " + std::to_string(beyond) +
                          " requests beyond those refused, not the " + std::to_string(claimed) +
                          " counted";
    // Every request asked for is granted now.
    for (const auto &[name, work] : classes_) {
        const Class *cls = after.policy->find_class(name);
        if (!cls) {
            // A class whose refusals were all granted already has nothing asked, so its absence is
            // no failure.
            if (work.asked.empty()) continue;
            result_.failure = "the change loses class " + display_name(name);
            return;
        }
        const TypeIndex now(*cls);
        // asked is walked, not pending: pending only tells what the earlier steps took to be
        // granted.
        for (const auto &[key, objects] : work.asked)
            for (const uint32_t o : objects)
                if (!in_ranges(now.granted(key.first, key.second), o)) {
                    result_.failure = "the change leaves " + type_words(model_, key.first) + " " +
                                      display_name(key.second) + " on " + type_words(model_, o) +
                                      " refused";
                    return;
                }
    }
}

Result Suggester::run() {
    // Must come first: offset and the editing steps read texts_, and would see empty texts before
    // this.
    for (uint32_t f = 0; f < compiled_.sources.size(); ++f)
        texts_.emplace_back(compiled_.sources.text(f));
    // The capture's slots are the laid-out file's (permissions with equal
    // rules share one): named through the policy as the library reads it.
    const ReadResult read =
        read_policy(compiled_.canonical ? encode_canonical(*compiled_.canonical) : lay_out(model_));
    // If the laid-out bytes cannot be read back, names come from the model itself. read must stay
    // alive while named is in use, since named may refer into it.
    const Policy &named = read.policy ? *read.policy : model_;
    result_.refusals = tr::refused_requests(capture_, &named);
    // The order matters: classify creates the classes_ entries that collect_sites fills with
    // allows.
    classify(named);
    explain_lookups();
    collect_sites();
    for (auto &[name, work] : classes_) {
        // All sites of a class are extended before new allows are made, so add_allows sees only
        // what no existing allow could take. An earlier site gets the first chance at a request.
        for (Site &site : work.sites) extend(work, site);
        for (const Site &site : work.sites) write_extension(site, name);
        add_allows(work);
    }
    for (auto &[file, ins] : comments_)
        insertions_[file].insert(insertions_[file].end(), ins.begin(), ins.end());
    // Done only once the comments are in, since result_ gets a copy of each list.
    for (auto &[file, ins] : insertions_) result_.files.push_back({file, ins});
    if (!result_.changes.empty()) check_change();
    return std::move(result_);
}

}  // namespace

GrantDiff compare_grants(const Policy &before, const Policy &after) {
    GrantDiff diff;
    // Goes by the classes of before, so a class that is only in after is not reported. A class
    // gone from after counts as lost only if it had sender records.
    for (const Class &b : before.classes) {
        const Class *a = after.find_class(b.name);
        if (!a) {
            diff.lost = diff.lost || !b.types.empty();
            continue;
        }
        // Senders come from both sides, so one that is new in after is found as well as one that
        // lost its record.
        std::set<uint32_t> senders;
        for (const ClassType &t : b.types) senders.insert(t.type_id);
        for (const ClassType &t : a->types) senders.insert(t.type_id);
        const TypeIndex was_of(b), now_of(*a);
        for (const uint32_t s : senders)
            for (const Permission &p : a->permissions) {
                if (p.slot == kNoSlot) continue;
                const std::vector<Range> was = was_of.granted(s, p.name),
                                         now = now_of.granted(s, p.name);
                if (!covered(was, now, {})) diff.lost = true;
                std::vector<Range> more;
                for (const Range &r : now) {
                    // now minus was, range by range.
                    uint32_t x = r.low;
                    for (const Range &w : was) {
                        if (w.high < x || w.low > r.high) continue;
                        if (w.low > x)
                            more.push_back(
                                {static_cast<uint16_t>(x), static_cast<uint16_t>(w.low - 1)});
                        x = uint32_t{w.high} + 1;
                    }
                    if (x <= r.high) more.push_back({static_cast<uint16_t>(x), r.high});
                }
                if (!more.empty())
                    diff.added.push_back({b.name, s, p.name, merge_ranges(std::move(more))});
            }
    }
    return diff;
}

std::function<std::optional<Forbidden>(std::string_view, const Request &)> never_rules(
    const Policy &policy, const std::vector<Declarations> &declarations) {
    // The k-th rule of a class is the k-th [[class.C.never]] of that class in
    // the files' order: the resolver keeps each class's rules so.
    std::map<std::string, std::vector<SourcePlace>, std::less<>> places;
    for (const Declarations &d : declarations)
        for (const ClassDecl &k : d.classes)
            for (const AssertionDecl &n : k.nevers) places[k.key.text].push_back(n.at);
    struct Rule {
        // Points into policy.assertions, so policy must outlive the function returned here.
        const NeverAllow *rule;
        std::optional<SourcePlace> at;
        TypeSet senders, objects;  // exemptions taken out
    };
    std::map<std::string, std::vector<Rule>, std::less<>> by_class;
    for (const NeverAllow &rule : policy.assertions.never) {
        std::vector<Rule> &rules = by_class[rule.class_name];
        const auto p = places.find(rule.class_name);
        std::optional<SourcePlace> at;
        // rules.size() is the number of this class's rules met so far, so its third rule takes the
        // place at index 2. If there are fewer places than rules, the later rules have no place
        // but still apply.
        if (p != places.end() && rules.size() < p->second.size()) at = p->second[rules.size()];
        // Exemptions are subtracted once here, so testing a request needs no separate look at
        // them: senders 1 to 5 except 3 leaves 1, 2, 4 and 5.
        rules.push_back(
            {&rule, at,
             subtract_sets(normalise_set(rule.senders), normalise_set(rule.except_senders)),
             subtract_sets(normalise_set(rule.objects), normalise_set(rule.except_objects))});
    }
    return [by_class = std::move(by_class)](std::string_view cls,
                                            const Request &r) -> std::optional<Forbidden> {
        const auto it = by_class.find(cls);
        if (it == by_class.end()) return std::nullopt;
        for (const Rule &x : it->second) {
            const NeverAllow &n = *x.rule;
            if (std::find(n.permissions.begin(), n.permissions.end(), r.permission) ==
                n.permissions.end())
                continue;
            if (!set_holds(x.senders, r.sender) || !set_holds(x.objects, r.object)) continue;
            return Forbidden{x.at, n.reason.empty()
                                       ? "never rule of class " + display_name(n.class_name)
                                       : n.reason};
        }
        return std::nullopt;
    };
}

Result suggest(const tr::Capture &capture, const CompileResult &compiled,
               const std::vector<Declarations> &declarations, const Options &options) {
    return Suggester(capture, compiled, declarations, options).run();
}

}  // namespace tavril::policy::suggest
