// source_resolve.cpp: declarations to a model.
//
// The declarations of all files together: type ids, groups expanded, derived
// names, classes with their rules, then the checks of the file format's
// fixed-width fields and the warnings about the policy as a whole.
#include "source_resolve.h"
#include "source_expand.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "assertion.h"
#include "format.h"
#include "source_assert.h"
#include "lint.h"
#include "parallel.h"
#include "source_budget.h"
#include "source_limits.h"
#include "source_map.h"
#include "source_names.h"
#include "writer.h"

namespace tavril::policy {

namespace {

// The resolver's sets of type ids are the assertions' (assertion.h):
// disjoint ascending inclusive intervals.
using Interval = TypeInterval;
using IdSet = TypeSet;

IdSet normalise(IdSet set) { return normalise_set(std::move(set)); }

bool overlap(const IdSet &a, const IdSet &b) {
    for (const Interval &x : a)
        for (const Interval &y : b)
            if (x.low <= y.high && y.low <= x.high) return true;
    return false;
}

// The rules of one sender, permission by permission: the objects of every
// allow that grants it, united. A permission one allow grants keeps that
// allow's set; a few are gathered and sorted; many are set in a bitmap of
// the 65,536 object ids and read back as ranges, so that a sender of many
// allows costs the bits it sets, not a sort of all their ranges. The bitmaps
// are few (kRows, 8 KiB each): past them, a permission's ranges are gathered.
class RuleMerger {
public:
    explicit RuleMerger(size_t permissions) : slots_(permissions) {}

    void add(uint32_t perm, const IdSet &objects) {
        Slot &slot = slots_[perm];
        if (!slot.touched) {
            slot.touched = true;
            slot.only = &objects;
            touched_.push_back(perm);
            return;
        }
        if (slot.row != kNoRow) {
            set(slot.row, objects);
            return;
        }
        if (slot.gathered.empty()) slot.gathered = *slot.only;
        slot.gathered.insert(slot.gathered.end(), objects.begin(), objects.end());
        // A few ranges sort faster than a row is walked; many set bits
        // faster than they sort.
        if (slot.gathered.size() > kGatherMost && rows_used_ < kRows) {
            slot.row = take_row();
            set(slot.row, slot.gathered);
            slot.gathered = {};
        }
    }

    // Calls visit(perm, ranges) for every permission added since the last
    // call, in ascending order, and forgets them.
    template <typename Visit>
    void drain(Visit visit) {
        std::sort(touched_.begin(), touched_.end());
        for (const uint32_t perm : touched_) {
            Slot &slot = slots_[perm];
            ranges_.clear();
            if (slot.row != kNoRow)
                read_row(slot.row);
            else if (!slot.gathered.empty())
                ranges_ = normalise(std::move(slot.gathered));
            else
                ranges_.assign(slot.only->begin(), slot.only->end());
            visit(perm, std::span<const Interval>(ranges_));
            slot = Slot{};
        }
        touched_.clear();
        rows_used_ = 0;
    }

private:
    static constexpr size_t kWords = 65536 / 64;
    static constexpr size_t kRows = 256;
    static constexpr size_t kGatherMost = 64;  // ranges gathered before a row takes them
    static constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();
    struct Slot {
        bool touched = false;
        uint32_t row = kNoRow;
        const IdSet *only = nullptr;
        IdSet gathered;  // without a row: every allow's objects
    };
    struct Row {
        size_t low = kWords, high = 0;  // the words set, when low <= high
    };

    uint32_t take_row() {
        if (rows_used_ == rows_.size()) {
            rows_.emplace_back();
            bits_.resize(bits_.size() + kWords);
        }
        rows_[rows_used_] = Row{};
        return static_cast<uint32_t>(rows_used_++);
    }
    void set(uint32_t row, const IdSet &objects) {
        uint64_t *bits = &bits_[size_t{row} * kWords];
        Row &r = rows_[row];
        for (const Interval &i : objects) {
            const size_t first = i.low / 64, last = i.high / 64;
            r.low = std::min(r.low, first);
            r.high = std::max(r.high, last);
            const uint64_t head = ~uint64_t{0} << (i.low % 64);
            const uint64_t tail = ~uint64_t{0} >> (63 - i.high % 64);
            if (first == last) {
                bits[first] |= head & tail;
                continue;
            }
            bits[first] |= head;
            for (size_t w = first + 1; w < last; ++w) bits[w] = ~uint64_t{0};
            bits[last] |= tail;
        }
    }
    // The row's runs of set bits as ranges; the row is cleared.
    void read_row(uint32_t row) {
        uint64_t *bits = &bits_[size_t{row} * kWords];
        const Row r = rows_[row];
        const size_t end = (r.high + 1) * 64;
        for (size_t bit = r.low * 64; bit < end;) {
            size_t w = bit / 64;
            uint64_t word = bits[w] & (~uint64_t{0} << (bit % 64));
            while (word == 0 && ++w <= r.high) word = bits[w];
            if (word == 0) break;
            const size_t start = w * 64 + static_cast<size_t>(std::countr_zero(word));
            uint64_t gaps = ~bits[w] & (~uint64_t{0} << (start % 64));
            while (gaps == 0 && ++w <= r.high) gaps = ~bits[w];
            const size_t stop =
                gaps == 0 ? end : w * 64 + static_cast<size_t>(std::countr_zero(gaps));
            ranges_.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(stop - 1)});
            bit = stop;
        }
        for (size_t k = r.low; k <= r.high; ++k) bits[k] = 0;
    }

    std::vector<Slot> slots_;
    std::vector<uint32_t> touched_;
    std::vector<Row> rows_;
    std::vector<uint64_t> bits_;  // rows of kWords words
    size_t rows_used_ = 0;
    IdSet ranges_;
};

// ---- The declarations of all files, merged

// A class's parts from every file that declares it.
struct MergedClass {
    Name key;  // where the class was first declared
    const Field *id = nullptr, *policy_id = nullptr, *permissions = nullptr, *no_rule = nullptr;
    std::vector<const AllowDecl *> allows;
    std::vector<const AssertionDecl *> nevers;
};

struct Merged {
    const Field *policy_id = nullptr;
    std::vector<const TypeList *> type_lists;
    std::vector<const GroupDecl *> groups;
    std::vector<const DeriveDecl *> derives;
    std::map<std::string, MergedClass> classes;
    std::vector<const AssertionDecl *> never_reach;
};

// ---- The resolver

class Resolver {
public:
    Resolver(std::vector<Declarations> declarations, std::vector<Diagnostic> read,
             SourceSet sources, const CompileOptions &options)
        : declarations_(std::move(declarations)), options_(options) {
        result_.sources = std::move(sources);
        result_.diagnostics = std::move(read);
        mistakes_ = result_.diagnostics.size();  // reading finds errors only
    }

    CompileResult run();

private:
    // Diagnostics
    void error(std::string_view id, SourcePlace at, std::string message,
               std::vector<Note> notes = {}) {
        // Classes resolved at once are resolved again one by one when one
        // has an error: what it reports may depend on what came before.
        if (t_class_) {
            t_class_->one_by_one = true;
            return;
        }
        ++mistakes_;
        add({id, Severity::error, at, std::move(message), std::move(notes)});
    }
    // A warning as the options have it: given, made an error, or dropped.
    std::optional<Diagnostic> warning_of(std::string_view id, SourcePlace at,
                                         std::string message) const {
        if (options_.suppressed.count(id)) return std::nullopt;
        const bool as_error = options_.werror || options_.werror_ids.count(id);
        return Diagnostic{
            id, as_error ? Severity::error : Severity::warning, at, std::move(message), {}};
    }
    void warning(std::string_view id, SourcePlace at, std::string message) {
        if (auto d = warning_of(id, at, std::move(message))) add(std::move(*d));
    }
    // A warning about the policy as a whole ("used nowhere", "held by no
    // sender"): after an error much goes unresolved, and these would mostly
    // be its echo, so they are given only when there is no error.
    void whole_policy_warning(std::string_view id, SourcePlace at, std::string message) {
        if (auto d = warning_of(id, at, std::move(message)))
            (t_class_ ? t_class_->deferred : deferred_).push_back(std::move(*d));
    }
    // Groups make a few lines stand for many types; what they expand to is
    // counted against the caller's limit, so that a small source cannot ask
    // for more memory than the machine has.
    bool charge(uint64_t entries, SourcePlace at) {
        if (t_class_) {
            t_class_->expanded += entries;
            if (t_class_->expanded <= t_class_->room) return true;
            t_class_->one_by_one = true;
            return false;
        }
        expanded_ += entries;
        if (expanded_ <= options_.max_expansion) return true;
        if (!over_limit_)
            error("expansion-limit", at,
                  "the policy expands to more than " + std::to_string(options_.max_expansion) +
                      " entries here (group members, and derived names and rules for each type "
                      "of their groups), the compiler's limit");
        over_limit_ = true;
        return false;
    }
    // What an expansion will take in memory and in the file, charged before
    // it is built; what passes the budget is refused where it is written.
    bool charge_memory(uint64_t bytes, SourcePlace at, const std::string &what,
                       std::vector<Note> notes = {}) {
        memory_ += bytes;
        if (memory_ <= options_.max_memory) return true;
        if (!over_limit_)
            error("output-limit", at,
                  what + " needs " + std::to_string(bytes) + " bytes of memory (" +
                      std::to_string(memory_) +
                      " with what is built before it: the model, the canonical model and the "
                      "policy file): the compile's memory budget is " +
                      std::to_string(options_.max_memory) + " bytes (--max-memory)",
                  std::move(notes));
        over_limit_ = true;
        return false;
    }
    // Mistakes, not warnings that --werror made errors: those leave the
    // policy resolved, and the whole-policy warnings still have a say.
    bool any_error() const { return mistakes_ > 0; }
    void add(Diagnostic d) {
        (t_class_ ? t_class_->diagnostics : result_.diagnostics).push_back(std::move(d));
    }
    static std::vector<Note> first_here(const Name &k) { return {{k.at, "first defined here"}}; }
    void error_at(std::string_view id, const Value &v, std::string message) {
        error(id, v.at, std::move(message));
    }

    // Merging
    void merge();
    void merge_class(const ClassDecl &c);
    std::optional<std::string_view> name_view_of(const Value &v, std::string_view what);
    std::optional<std::string> name_of(const Value &v, std::string_view what);
    std::optional<uint32_t> u32_of(const Value &v, std::string_view what);

    // Resolving
    void resolve_policy_id();
    void resolve_types();
    void resolve_groups();
    const IdSet *group_members(const std::string &name);
    const GroupDecl *member_group(const Value &v) const;
    void finish_group(const GroupDecl &g);
    template <typename Frames, typename NameOf>
    void report_cycle(Frames cycle, const GroupDecl &again, NameOf name_of);
    void resolve_derived();
    std::optional<IdSet> derive_sources(const DeriveDecl &d);
    std::optional<uint32_t> derive_target(const DeriveDecl &d, const Name &name,
                                          const Value &target);
    void add_derived(const IdSet &sources, const Name &name, uint32_t target);
    void resolve_classes();
    // A class while it is being resolved.
    struct ClassWork {
        Class cls;
        std::map<std::string, size_t, std::less<>> perm_index;
        std::map<std::string, Name> perm_places;
        std::set<std::string, std::less<>> no_rule;
        // Each allow once, and one entry per sender it names: expanding to
        // a set per (sender, permission) here would cost a map node and a
        // vector for every one of them.
        struct Grant {
            std::vector<uint32_t> perms;
            IdSet objects;
            // For lint: the allow's senders as intervals, and its place.
            IdSet senders;
            SourcePlace at;
            uint64_t weight = 0;  // the (sender, permission, range) triples it writes
        };
        std::vector<Grant> allows;
        // What the senders hold, found by sweep_senders: senders in runs of
        // neighbours that the same allows name, and those allows (a
        // profile) once each, so that equal records are built once.
        struct SenderRun {
            uint32_t low = 0, high = 0;
            uint32_t profile = 0;
        };
        std::vector<SenderRun> sender_runs;              // ascending, disjoint
        std::vector<std::vector<uint32_t>> profiles;     // allows, ascending
        std::vector<bool> held;                          // by permission
        // The class's and its permissions' names in the places' storage,
        // kept once per class rather than once per allow.
        std::string_view kept_class;
        std::vector<std::string_view> kept_permissions;  // by permission, once kept
        std::vector<std::pair<NeverAllow, SourcePlace>> nevers;  // resolved, and where
        std::optional<NameIndex> perm_names;                 // to suggest from
    };
    // What resolving a class adds to the whole, when classes are resolved
    // at once: kept apart per class, then joined in class order, so that the
    // result is the one of resolving them one by one. Anything whose outcome
    // depends on what came before (an error, with its suggestions; the
    // expansion limit) sets one_by_one, and the classes are then resolved
    // again one by one.
    struct ClassOutput {
        uint64_t room = 0;      // of the expansion limit, when the classes began
        uint64_t expanded = 0;  // charged by this class
        bool one_by_one = false;
        std::vector<Diagnostic> diagnostics, deferred;
        IdSet used;
        std::set<std::string, std::less<>> used_groups;
        std::vector<AllowPlace> allows;
        // The places' names this class keeps, each once, to be taken whole.
        std::deque<std::string> names;
        std::unordered_map<std::string, std::string_view> kept;
    };
    // The class output of the class this thread resolves (nullptr: none;
    // the resolver's own state is written).
    static thread_local ClassOutput *t_class_;
    std::optional<ClassWork> resolve_class(const std::string &name, const MergedClass &decl);
    bool resolve_classes_at_once(
        const std::vector<std::pair<const std::string *, const MergedClass *>> &classes);
    void take_class(std::optional<ClassWork> work);
    void resolve_permissions(const Value &list, ClassWork &work);
    void resolve_no_rule(const Value &list, ClassWork &work);
    void resolve_allow(const AllowDecl &allow, ClassWork &work);
    void warn_permissions(const ClassWork &work);
    static void sweep_senders(ClassWork &work);
    template <typename VisitRule>
    static void merge_rules(const ClassWork &work, const std::vector<uint32_t> &allows,
                            RuleMerger &merger, VisitRule visit_rule);
    static std::vector<RecordCost> profile_costs(const ClassWork &work);
    bool size_class(const ClassWork &work, const std::vector<RecordCost> &costs,
                    uint64_t &file_bytes);
    bool size_classes();
    static void build_sender_records(ClassWork &work);
    void build_classes();
    // Assertions (source_assert.h)
    std::optional<NeverAllow> resolve_never(const AssertionDecl &decl, const ClassWork &work);
    void resolve_never_reach();
    std::optional<std::vector<std::string>> names_of(const Value &list, std::string_view what);
    void check_assertions_of_source();
    void check_layout(const Policy &canonical);
    std::vector<Diagnostic> layout_errors(const Policy &canonical, const Class &cls) const;
    void warn_unused_types();
    void warn_unused_groups();
    std::vector<Diagnostic> redundant_allows(const ClassWork &work) const;
    void warn_covered_objects(std::span<const std::pair<const Value *, IdSet>> ranges,
                              std::span<const std::pair<const Value *, uint32_t>> singles);
    bool misnamed_class(const std::string &name, const MergedClass &decl);
    void drop_files_given_twice();
    bool warn_empty_allow(const AllowDecl &allow, const std::string &class_name,
                          const IdSet &senders, const IdSet &objects);
    bool only_allows(const MergedClass &decl) const {
        return !decl.id && !decl.policy_id && !decl.permissions && !decl.no_rule &&
               !decl.allows.empty();
    }
    void sort_diagnostics();

    enum class Use { sender, object, member, target };
    std::optional<IdSet> resolve_item(const Value &v, Use use);
    std::optional<IdSet> resolve_name(const Value &v, std::string_view text, Use use);
    std::optional<IdSet> resolve_list(const Value &v, Use use, bool warn_overlap,
                                      std::vector<AllowItem> *written = nullptr);
    AllowItem allow_item(const Value &v, const IdSet &set);
    std::string_view keep_name(const std::string &name);
    std::string_view kept_permission(ClassWork &work, size_t perm);
    void record_allow(const AllowDecl &allow, ClassWork &work,
                      std::vector<AllowPermission> permissions, std::vector<AllowItem> senders,
                      std::vector<AllowItem> objects, const IdSet &sender_set,
                      const IdSet &object_set);
    void record_places();
    std::optional<uint32_t> bound_of(const Value &v, std::string_view text);
    std::string unknown_name_message(std::string_view name, bool types_only = false);
    const uint32_t *find_type(std::string_view name) const {
        const auto it = type_index_.find(name);
        return it == type_index_.end() ? nullptr : &it->second;
    }
    void mark_used(const IdSet &set);
    // A name of a type list whose ids could not be read: known, but placed
    // nowhere; reading reported the cause once, and nothing follows from it.
    bool unplaced(std::string_view name) const { return unplaced_types_.count(name) > 0; }

    std::vector<Declarations> declarations_;
    CompileOptions options_;
    Merged decl_;
    CompileResult result_;
    Policy policy_;

    std::map<std::string, uint32_t, std::less<>> type_ids_;
    // The same names hashed (views of type_ids_' keys): every rule looks
    // names up, and the ordered map is kept for the suggestions' order.
    std::unordered_map<std::string_view, uint32_t> type_index_;
    std::map<uint32_t, SourcePlace> type_places_;
    // Suggestions for unknown names: one budget for the run, the names
    // indexed once (types, and types with groups).
    Suggestions suggestions_;
    std::optional<NameIndex> type_names_, type_or_group_names_;
    std::map<std::string, const GroupDecl *, std::less<>> group_decls_;
    std::map<std::string, IdSet, std::less<>> groups_;  // resolved
    std::set<std::string> groups_failed_;
    std::vector<Diagnostic> deferred_;
    // Classes resolved but not yet built: their records are built once the
    // declarations are gone, so that the two never take memory together.
    std::vector<ClassWork> class_work_;
    std::map<std::string, SourcePlace, std::less<>> class_places_;
    // Views of the declarations' names, which outlive every use.
    std::map<std::pair<uint32_t, std::string_view>, const Name *> derived_places_;
    std::unordered_map<std::string, std::string_view> kept_names_;
    size_t mistakes_ = 0;
    uint64_t expanded_ = 0;
    uint64_t memory_ = 0;  // charged by charge_memory
    bool over_limit_ = false;
    IdSet used_;  // every id referred to, merged when the types are checked
    SourceAssertions assertions_;
    std::set<std::string, std::less<>> unplaced_types_;
    std::set<uint32_t> clashed_ids_;                  // type ids that two type lists both give
    std::set<std::string, std::less<>> used_groups_;  // groups some name refers to
    bool type_map_sound_ = true;
};

// ---- Merging the files

void Resolver::merge() {
    for (const Declarations &d : declarations_) {
        if (d.policy_id) {
            if (decl_.policy_id)
                error("defined-twice", d.policy_id->key.at, "policy_id defined twice",
                      first_here(decl_.policy_id->key));
            else
                decl_.policy_id = &*d.policy_id;
        }
        for (const TypeList &t : d.type_lists) decl_.type_lists.push_back(&t);
        for (const GroupDecl &g : d.groups) decl_.groups.push_back(&g);
        for (const DeriveDecl &v : d.derives) decl_.derives.push_back(&v);
        for (const ClassDecl &c : d.classes) merge_class(c);
        for (const AssertionDecl &r : d.never_reach) decl_.never_reach.push_back(&r);
    }
}

void Resolver::merge_class(const ClassDecl &c) {
    auto [it, fresh] = decl_.classes.try_emplace(c.key.text);
    MergedClass &m = it->second;
    if (fresh) m.key = c.key;
    const std::pair<const std::optional<Field> *, const Field **> fields[] = {
        {&c.id, &m.id},
        {&c.policy_id, &m.policy_id},
        {&c.permissions, &m.permissions},
        {&c.no_rule, &m.no_rule},
    };
    for (const auto &[given, slot] : fields) {
        if (!*given) continue;
        if (*slot) {
            error("defined-twice", (*given)->key.at,
                  "class '" + c.key.text + "' defined twice: its " + (*given)->key.text +
                      " is given again",
                  first_here((*slot)->key));
            continue;
        }
        *slot = &**given;
    }
    for (const AllowDecl &a : c.allows) m.allows.push_back(&a);
    for (const AssertionDecl &n : c.nevers) m.nevers.push_back(&n);
}

std::optional<std::string_view> Resolver::name_view_of(const Value &v, std::string_view what) {
    if (!v.is_string()) {
        error_at("wrong-type", v, std::string(what) + " must be a string");
        return std::nullopt;
    }
    if (v.text.find('\0') != std::string::npos) {
        error_at("nul-in-name", v, "name " + quoted(v.text) + " holds a NUL byte");
        return std::nullopt;
    }
    return std::string_view(v.text);
}

std::optional<std::string> Resolver::name_of(const Value &v, std::string_view what) {
    const auto name = name_view_of(v, what);
    if (!name) return std::nullopt;
    return std::string(*name);
}

std::optional<uint32_t> Resolver::u32_of(const Value &v, std::string_view what) {
    if (v.kind != Value::Kind::integer || v.integer < 0 ||
        v.integer > int64_t{std::numeric_limits<uint32_t>::max()}) {
        error_at("wrong-type", v, std::string(what) + " must be an integer from 0 to 4294967295");
        return std::nullopt;
    }
    return static_cast<uint32_t>(v.integer);
}

// ---- Names and ranges

std::string Resolver::unknown_name_message(std::string_view name, bool types_only) {
    // The suggestions' budget is the run's: spent in the order one by one.
    if (t_class_) {
        t_class_->one_by_one = true;
        return {};
    }
    std::string message = (types_only ? "unknown type " : "unknown type or group ") + quoted(name);
    // Every type and group is known before the first name is looked up.
    std::optional<NameIndex> &index = types_only ? type_names_ : type_or_group_names_;
    if (!index) {
        std::vector<std::string_view> known;
        for (const auto &[n, id] : type_ids_) known.push_back(n);
        if (!types_only)
            for (const auto &[n, g] : group_decls_) known.push_back(n);
        index.emplace(known);
    }
    const std::string_view close = suggestions_.closest(name, *index);
    if (!close.empty()) message += " (did you mean " + quoted(close) + "?)";
    return message;
}

void Resolver::mark_used(const IdSet &set) {
    IdSet &used = t_class_ ? t_class_->used : used_;
    used.insert(used.end(), set.begin(), set.end());
}

// One bound of a range: a type name, else a decimal id.
std::optional<uint32_t> Resolver::bound_of(const Value &v, std::string_view text) {
    if (const uint32_t *type = find_type(text)) return *type;
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return id;
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
        error_at("id-out-of-range", v,
                 "range bound " + quoted(text) + " is above 4294967295, the highest type id");
        return std::nullopt;
    }
    if (unplaced(text)) return std::nullopt;
    if (group_decls_.count(text))
        error_at("misplaced-name", v, "group " + quoted(text) + " cannot be the bound of a range");
    else
        error_at("unknown-name", v, unknown_name_message(text));
    return std::nullopt;
}

std::optional<IdSet> Resolver::resolve_name(const Value &v, std::string_view text, Use use) {
    if (const uint32_t *type = find_type(text)) return IdSet{{*type, *type}};
    if (group_decls_.count(text)) {
        if (use == Use::target) {
            error_at("misplaced-name", v,
                     "a derived name leads to one type, not to group " + quoted(text));
            return std::nullopt;
        }
        (t_class_ ? t_class_->used_groups : used_groups_).emplace(text);
        const IdSet *members = group_members(std::string(text));
        if (!members) return std::nullopt;
        return *members;
    }
    if (unplaced(text)) return std::nullopt;
    const size_t dots = text.find("..");
    if (dots == std::string_view::npos || use == Use::target || use == Use::sender) {
        if (use == Use::sender && dots != std::string_view::npos)
            error_at("misplaced-name", v,
                     "a sender is a type, a group or a type id, not a range: " + quoted(text));
        else
            error_at("unknown-name", v, unknown_name_message(text));
        return std::nullopt;
    }
    const auto low = bound_of(v, text.substr(0, dots));
    const auto high = bound_of(v, text.substr(dots + 2));
    if (!low || !high) return std::nullopt;
    if (*low > *high) {
        const std::string swapped =
            std::string(text.substr(dots + 2)) + ".." + std::string(text.substr(0, dots));
        error_at("reversed-range", v,
                 "reversed range " + quoted(text) + ": " + std::to_string(*low) + " is above " +
                     std::to_string(*high) + " (the low bound comes first: " + quoted(swapped) +
                     ")");
        return std::nullopt;
    }
    return IdSet{{*low, *high}};
}

std::optional<IdSet> Resolver::resolve_item(const Value &v, Use use) {
    std::optional<IdSet> set;
    if (v.is_string()) {
        set = resolve_name(v, v.text, use);
    } else if (v.kind == Value::Kind::integer) {
        const auto id = u32_of(v, "a type id");
        if (id) set = IdSet{{*id, *id}};
    } else if (v.kind == Value::Kind::table && use != Use::target && use != Use::sender) {
        const Value *from = v.get("from");
        const Value *to = v.get("to");
        if (!from || !to || v.items().size() != 2) {
            error_at("wrong-type", v, "a range table holds exactly 'from' and 'to'");
            return std::nullopt;
        }
        const auto bound = [&](const Value &b) -> std::optional<uint32_t> {
            if (b.is_string()) return bound_of(b, b.text);
            return u32_of(b, "a range bound");
        };
        const auto low = bound(*from);
        const auto high = bound(*to);
        if (!low || !high) return std::nullopt;
        if (*low > *high) {
            error_at("reversed-range", v,
                     "reversed range: " + std::to_string(*low) + " is above " +
                         std::to_string(*high) + " (swap 'from' and 'to')");
            return std::nullopt;
        }
        set = IdSet{{*low, *high}};
    } else {
        error_at("wrong-type", v,
                 use == Use::target ? "a derived name leads to a type name or a type id"
                                    : "expected a type or group name, a range or a type id");
        return std::nullopt;
    }
    if (!set) return std::nullopt;
    if (use == Use::object && !set->empty() && set->back().high > kMaxObjectType) {
        error_at("id-out-of-range", v,
                 "object type id " + std::to_string(set->back().high) +
                     " is above 65535, the highest id a range can hold");
        return std::nullopt;
    }
    mark_used(*set);
    return set;
}

bool is_range_item(const Value &v) {
    if (v.kind == Value::Kind::table) return true;
    return v.is_string() && v.text.find("..") != std::string::npos;
}

// A single item or an array of items, united.
std::optional<IdSet> Resolver::resolve_list(const Value &v, Use use, bool warn_overlap,
                                            std::vector<AllowItem> *written) {
    const std::span<const Value> items = v.as_list();
    IdSet all;
    bool ok = true;
    std::vector<std::pair<const Value *, IdSet>> ranges;
    std::vector<std::pair<const Value *, uint32_t>> singles;  // types named alone
    for (const Value &item : items) {
        const auto set = resolve_item(item, use);
        if (!set) {
            ok = false;
            continue;
        }
        if (warn_overlap && is_range_item(item)) {
            for (const auto &[earlier, earlier_set] : ranges)
                if (overlap(earlier_set, *set)) {
                    warning("range-overlap", item.at,
                            "range overlaps the one at line " + std::to_string(earlier->at.line) +
                                ", column " + std::to_string(earlier->at.column) +
                                "; the two are merged");
                    break;
                }
            ranges.push_back({&item, *set});
        } else if (warn_overlap && (item.kind == Value::Kind::integer ||
                                    (item.is_string() && find_type(item.text)))) {
            singles.push_back({&item, set->front().low});
        }
        if (written) written->push_back(allow_item(item, *set));
        all.insert(all.end(), set->begin(), set->end());
    }
    if (!ok) return std::nullopt;
    if (!singles.empty() && !ranges.empty()) warn_covered_objects(ranges, singles);
    return normalise(std::move(all));
}

// A type named among objects that a range of the same list holds already:
// the ranges by their low bound, each with the highest bound up to it, so
// that each type finds a range that holds it by one search.
void Resolver::warn_covered_objects(std::span<const std::pair<const Value *, IdSet>> ranges,
                                    std::span<const std::pair<const Value *, uint32_t>> singles) {
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto low = [&](size_t i) { return ranges[i].second.front().low; };
    const auto high = [&](size_t i) { return ranges[i].second.back().high; };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return low(a) < low(b); });
    std::vector<size_t> widest(order.size());  // of order[0..k], the range reaching highest
    for (size_t k = 0; k < order.size(); ++k)
        widest[k] = k > 0 && high(widest[k - 1]) >= high(order[k]) ? widest[k - 1] : order[k];
    for (const auto &[item, id] : singles) {
        const auto after = std::upper_bound(order.begin(), order.end(), id,
                                            [&](uint32_t x, size_t i) { return x < low(i); });
        if (after == order.begin()) continue;
        const size_t range = widest[static_cast<size_t>(after - order.begin()) - 1];
        if (high(range) < id) continue;
        const Value &r = *ranges[range].first;
        const std::string what =
            item->is_string() ? "type " + quoted(item->text) : "type id " + std::to_string(id);
        const std::string which = r.is_string() ? "range " + quoted(r.text) + " " : "range ";
        warning("covered-object", item->at,
                what + " is held already by the " + which + "at line " + std::to_string(r.at.line) +
                    ", column " + std::to_string(r.at.column) +
                    " of these objects (remove the type, or narrow the range)");
    }
}

// ---- Types

// Two modules whose ids clash: most often the second one left out
// first_type_id, or gave one inside the first module's ids.
std::string ids_hint(const TypeList &list) {
    const std::string start = std::to_string(list.first_id);
    return list.first_given
               ? " (this file's types start at its first_type_id, " + start +
                     "; each module needs ids of its own)"
               : " (this file gives no first_type_id, so its types start at 0; set it past the "
                 "other module's ids)";
}

void Resolver::resolve_policy_id() {
    if (!decl_.policy_id) {
        error("missing-key", SourcePlace{result_.sources.size() > 0 ? 0 : kNoFile, 0, 0},
              "no policy_id given (policy_id = N at the top of one source file)");
    } else if (const auto id = u32_of(decl_.policy_id->value, "policy_id")) {
        policy_.policy_id = *id;
    }
}

void Resolver::resolve_types() {
    // Several files may each list types; each list starts at its
    // first_type_id, so the ids do not depend on the order of the files.
    std::map<uint64_t, const Value *> by_id;
    // Where a name is first defined is its id's place, unless another type
    // took that id first (an id defined twice): then it is kept here.
    std::unordered_map<std::string_view, SourcePlace> placed_elsewhere;
    // One error per type list whose ids another list gives already: where
    // the list starts is the cause, and its other ids follow from it.
    struct Clash {
        const Value *at;
        const Value *first;
        uint64_t id;
        size_t more;
    };
    std::map<const TypeList *, Clash> clashes;
    for (const TypeList *list : decl_.type_lists) {
        if (list->ids_unknown) {
            for (const Value &r : list->names)
                if (r.is_string()) unplaced_types_.insert(r.text);
            continue;
        }
        uint64_t id = list->first_id;
        for (const Value &r : list->names) {
            const auto name = name_of(r, "a type name");
            if (id > std::numeric_limits<uint32_t>::max() - 1) {
                error_at("id-out-of-range", r,
                         "type id " + std::to_string(id) + " is beyond the last type id");
                ++id;
                continue;
            }
            // A list's ids ascend: each goes in where the search for it ends.
            if (const auto taken = by_id.lower_bound(id);
                taken != by_id.end() && taken->first == id) {
                clashed_ids_.insert(static_cast<uint32_t>(id));
                const auto [c, fresh] = clashes.try_emplace(list, Clash{&r, taken->second, id, 0});
                if (!fresh) ++c->second.more;
            } else {
                by_id.emplace_hint(taken, id, &r);
            }
            if (name) {
                if (const uint32_t *prev = find_type(*name)) {
                    const auto elsewhere = placed_elsewhere.find(*name);
                    const SourcePlace &first = elsewhere != placed_elsewhere.end()
                                                   ? elsewhere->second
                                                   : type_places_.at(*prev);
                    error("defined-twice", r.at, "type " + quoted(*name) + " defined twice",
                          {{first, "first defined here"}});
                } else {
                    const auto added = type_ids_.emplace(*name, static_cast<uint32_t>(id)).first;
                    type_index_.emplace(added->first, added->second);
                    if (!type_places_.emplace(added->second, r.at).second)
                        placed_elsewhere.emplace(added->first, r.at);
                }
            }
            ++id;
        }
    }
    for (const auto &[list, c] : clashes)
        error(
            "defined-twice", c.at->at,
            "type id " + std::to_string(c.id) + " defined twice" + ids_hint(*list) +
                (c.more == 0 ? "" : "; so are " + std::to_string(c.more) + " more of its type ids"),
            {{c.first->at, "first defined here"}});
    uint64_t expected = 0;
    for (const auto &[id, r] : by_id) {
        if (id != expected) {
            error_at("type-id-gap", *r,
                     "no type has the ids " + std::to_string(expected) + " to " +
                         std::to_string(id - 1) + "; type ids run from 0 without gaps");
            type_map_sound_ = false;
        }
        expected = id + 1;
    }
    // With gaps the type map is no map at all (and its size may be any
    // first_type_id): the compile fails, and no names are placed.
    if (!type_map_sound_) return;
    policy_.types.resize(static_cast<size_t>(expected));
    for (const auto &[name, id] : type_ids_) policy_.types[id] = name;
}

// ---- Groups

void Resolver::resolve_groups() {
    for (const GroupDecl *g : decl_.groups) {
        if (const auto t = type_ids_.find(g->key.text); t != type_ids_.end()) {
            error("name-clash", g->key.at,
                  "group " + quoted(g->key.text) + " has the name of a type",
                  {{type_places_.at(t->second), "the type is defined here"}});
            continue;
        }
        const auto [it, fresh] = group_decls_.emplace(g->key.text, g);
        if (!fresh)
            error("defined-twice", g->key.at, "group " + quoted(g->key.text) + " defined twice",
                  first_here(it->second->key));
    }
    for (const auto &[name, g] : group_decls_) {
        if (const IdSet *members = group_members(name)) {
            std::vector<uint32_t> ids;
            for (const Interval &i : *members)
                for (uint64_t id = i.low; id <= i.high; ++id)
                    ids.push_back(static_cast<uint32_t>(id));
            policy_.groups.emplace(name, std::move(ids));
        }
    }
}

// A member that names a group (a type of the same name would win).
const GroupDecl *Resolver::member_group(const Value &v) const {
    if (!v.is_string() || find_type(v.text)) return nullptr;
    const auto it = group_decls_.find(v.text);
    return it == group_decls_.end() ? nullptr : it->second;
}

// The members of a group, resolving the groups it holds first. Groups may
// hold groups thousands deep, so the walk keeps its own stack: a group is
// resolved once every group it names is resolved or has failed, and then
// resolve_list finds them done and does not descend.
const IdSet *Resolver::group_members(const std::string &name) {
    if (const auto done = groups_.find(name); done != groups_.end()) return &done->second;
    if (groups_failed_.count(name)) return nullptr;
    // Every group is resolved before the classes: one found unresolved here
    // is resolved one by one.
    if (t_class_) {
        t_class_->one_by_one = true;
        return nullptr;
    }
    struct Frame {
        const GroupDecl *group;
        size_t next = 0;  // the member to look at next
    };
    std::vector<Frame> path{{group_decls_.at(name)}};
    std::unordered_map<std::string_view, size_t> on_path{{name, 0}};
    const auto settled = [&](const std::string &g) {
        return groups_.count(g) > 0 || groups_failed_.count(g) > 0;
    };
    while (!path.empty()) {
        Frame &top = path.back();
        const std::span<const Value> members = top.group->members.as_list();
        const GroupDecl *inner = nullptr;
        while (top.next < members.size() && !inner) {
            inner = member_group(members[top.next++]);
            if (inner && settled(inner->key.text)) inner = nullptr;
        }
        if (!inner) {
            const GroupDecl &done = *top.group;
            on_path.erase(done.key.text);
            path.pop_back();
            finish_group(done);
            continue;
        }
        if (const auto cycle = on_path.find(inner->key.text); cycle != on_path.end()) {
            report_cycle(std::span(path).subspan(cycle->second), *inner,
                         [](const Frame &f) -> const std::string & { return f.group->key.text; });
            for (const Frame &f : path) groups_failed_.insert(f.group->key.text);
            continue;
        }
        on_path.emplace(inner->key.text, path.size());
        path.push_back({inner});
    }
    const auto done = groups_.find(name);
    return done == groups_.end() ? nullptr : &done->second;
}

// A group whose member groups are all settled: its members, united.
void Resolver::finish_group(const GroupDecl &g) {
    const std::string &name = g.key.text;
    const auto members = resolve_list(g.members, Use::member, false);
    if (!members || groups_failed_.count(name)) {
        groups_failed_.insert(name);
        return;
    }
    uint64_t count = 0;
    for (const Interval &i : *members) count += uint64_t{i.high} - i.low + 1;
    if (!charge(count, g.key.at) ||
        !charge_memory(count * kGroupMemberBytes, g.key.at,
                       "group " + quoted(name) + " of " + std::to_string(count) + " members")) {
        groups_failed_.insert(name);
        return;
    }
    groups_.emplace(name, *members);
}

// "group 'a' contains itself (a -> b -> a)"; a long cycle is shown by its
// ends, so that the message stays a line.
template <typename Frames, typename NameOf>
void Resolver::report_cycle(Frames cycle, const GroupDecl &again, NameOf name_of) {
    constexpr size_t kShown = 4;
    std::string chain;
    for (size_t k = 0; k < cycle.size(); ++k) {
        if (cycle.size() > 2 * kShown && k == kShown) {
            chain += "... (" + std::to_string(cycle.size() - 2 * kShown) + " more) -> ";
            k = cycle.size() - kShown;
        }
        chain += name_of(cycle[k]) + " -> ";
    }
    error("group-cycle", again.key.at,
          "group " + quoted(again.key.text) + " contains itself (" + chain + again.key.text + ")");
}

// ---- Derived names

std::optional<IdSet> Resolver::derive_sources(const DeriveDecl &d) {
    const std::string &key = d.source.text;
    if (d.by_id) {
        uint32_t id = 0;
        const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (ec == std::errc() && end == key.data() + key.size() && !key.empty())
            return IdSet{{id, id}};
        error("wrong-type", d.source.at,
              "derive_id." + quoted(key) + ": a source type id is an integer from 0 to 4294967295");
        return std::nullopt;
    }
    if (const auto t = type_ids_.find(key); t != type_ids_.end())
        return IdSet{{t->second, t->second}};
    if (group_decls_.count(key)) {
        used_groups_.insert(key);
        const IdSet *members = group_members(key);
        if (members) return *members;
        return std::nullopt;
    }
    if (unplaced(key)) return std::nullopt;
    error("unknown-name", d.source.at, unknown_name_message(key));
    return std::nullopt;
}

std::optional<uint32_t> Resolver::derive_target(const DeriveDecl &d, const Name &name,
                                                const Value &target) {
    if (target.is_string()) {
        const auto t = type_ids_.find(target.text);
        if (t != type_ids_.end()) {
            mark_used({{t->second, t->second}});
            return t->second;
        }
        if (group_decls_.count(target.text)) {
            used_groups_.insert(target.text);
            error_at("misplaced-name", target,
                     "a derived name leads to one type, not to group " + quoted(target.text));
            return std::nullopt;
        }
        if (unplaced(target.text)) return std::nullopt;
        error_at("unknown-name", target,
                 "derived name " + quoted(name.text) + " of " + quoted(d.source.text) +
                     " leads to " + unknown_name_message(target.text, true));
        return std::nullopt;
    }
    const auto set = resolve_item(target, Use::target);
    if (!set) return std::nullopt;
    return set->front().low;
}

// The name for each source type; a type that has it already (through
// another table or group) is reported once for the entry.
void Resolver::add_derived(const IdSet &sources, const Name &name, uint32_t target) {
    uint64_t count = 0;
    for (const Interval &i : sources) count += uint64_t{i.high} - i.low + 1;
    if (!charge(count, name.at) ||
        !charge_memory(count * derived_name_bytes(name.text.size()), name.at,
                       "derived name " +
                           (name.text.size() > 64 ? std::string() : quoted(name.text) + " ") +
                           "of " + std::to_string(name.text.size()) + " bytes given to " +
                           std::to_string(count) + " types"))
        return;
    bool reported = false;
    for (const Interval &i : sources)
        for (uint64_t source = i.low; source <= i.high; ++source) {
            const uint32_t id = static_cast<uint32_t>(source);
            const auto [it, fresh] = derived_places_.try_emplace({id, name.text}, &name);
            if (fresh) {
                policy_.derived[id].push_back({name.text, target});
                continue;
            }
            // Two type lists that give this id are the cause, reported once.
            if (reported || clashed_ids_.count(id)) continue;
            reported = true;
            const std::string type_text =
                id < policy_.types.size() ? quoted(policy_.types[id]) : std::to_string(id);
            error("defined-twice", name.at,
                  "derived name " + quoted(name.text) + " of type " + type_text + " defined twice",
                  first_here(*it->second));
        }
}

void Resolver::resolve_derived() {
    for (const DeriveDecl *d : decl_.derives) {
        const auto sources = derive_sources(*d);
        if (!sources) continue;
        mark_used(*sources);
        for (const Field &f : d->names)
            if (const auto target = derive_target(*d, f.key, f.value))
                add_derived(*sources, f.key, *target);
    }
}

// ---- Classes

void Resolver::resolve_classes() {
    // One place per allow, kept to the end: reserved whole rather than
    // grown by doubling, which would leave up to half of it unused.
    size_t allows = 0;
    for (const auto &[name, decl] : decl_.classes) allows += decl.allows.size();
    result_.places.allows.reserve(result_.places.allows.size() + allows);
    std::vector<std::pair<const std::string *, const MergedClass *>> classes;
    for (const auto &[name, decl] : decl_.classes) {
        class_places_.emplace(name, decl.key.at);
        classes.emplace_back(&name, &decl);
    }
    if (resolve_classes_at_once(classes)) return;
    for (const auto &[name, decl] : classes) take_class(resolve_class(*name, *decl));
}

thread_local Resolver::ClassOutput *Resolver::t_class_ = nullptr;

// Every class resolved on its own thread into its own output; false, with
// nothing changed, when one of them needs the classes one by one.
bool Resolver::resolve_classes_at_once(
    const std::vector<std::pair<const std::string *, const MergedClass *>> &classes) {
    if (classes.size() < 2 || usable_cores() < 2 || over_limit_) return false;
    const uint64_t room = options_.max_expansion - std::min(expanded_, options_.max_expansion);
    std::vector<ClassOutput> outputs(classes.size());
    std::vector<std::optional<ClassWork>> works(classes.size());
    for_each_at_once(classes.size(), [&](size_t k) {
        struct Redirect {
            explicit Redirect(ClassOutput &out) { t_class_ = &out; }
            ~Redirect() { t_class_ = nullptr; }
            Redirect(const Redirect &) = delete;
            Redirect &operator=(const Redirect &) = delete;
        };
        outputs[k].room = room;
        const Redirect redirect(outputs[k]);
        works[k] = resolve_class(*classes[k].first, *classes[k].second);
        // United here, on the class's thread, the ids join the whole's as
        // few intervals: united with them later, they give the same set.
        outputs[k].used = normalise(std::move(outputs[k].used));
    });
    uint64_t expanded = 0;
    for (const ClassOutput &out : outputs) {
        if (out.one_by_one) return false;
        expanded += out.expanded;
    }
    if (expanded > room) return false;
    expanded_ += expanded;
    for (size_t k = 0; k < classes.size(); ++k) {
        ClassOutput &out = outputs[k];
        for (Diagnostic &d : out.diagnostics) add(std::move(d));
        for (Diagnostic &d : out.deferred) deferred_.push_back(std::move(d));
        used_.insert(used_.end(), out.used.begin(), out.used.end());
        used_groups_.merge(out.used_groups);
        for (AllowPlace &a : out.allows) result_.places.allows.push_back(std::move(a));
        result_.places.more_storage.push_back(std::move(out.names));
        take_class(std::move(works[k]));
    }
    outputs = {};
    give_back_freed_memory();
    return true;
}

void Resolver::take_class(std::optional<ClassWork> work) {
    if (!work) return;
    for (auto &[rule, at] : work->nevers) {
        assertions_.rules.never.push_back(std::move(rule));
        assertions_.never_at.push_back(at);
    }
    work->nevers = {};
    class_work_.push_back(std::move(*work));
}

// A class that only allows declare is a class the policy does not have:
// most likely a misspelt name in [[class.X.allow]]. Its allows are not
// resolved, since each of its permissions would be unknown too.
bool Resolver::misnamed_class(const std::string &name, const MergedClass &decl) {
    if (!only_allows(decl)) return false;
    std::vector<std::string_view> known;
    for (const auto &[other, d] : decl_.classes)
        if (!only_allows(d)) known.push_back(other);
    const std::string_view close = closest(name, known);
    if (close.empty()) {
        error("missing-key", decl.key.at,
              "class " + quoted(name) +
                  " has only allows: no id and no permissions (declare it with id = N and "
                  "permissions, or name in the allow a class the policy declares)");
    } else {
        error("unknown-name", decl.key.at,
              "unknown class " + quoted(name) + " (did you mean " + quoted(close) +
                  "?): a class is declared with its id and permissions, and allows alone "
                  "declare none");
    }
    return true;
}

std::optional<Resolver::ClassWork> Resolver::resolve_class(const std::string &name,
                                                           const MergedClass &decl) {
    ClassWork work;
    work.cls.name = name;
    if (misnamed_class(name, decl)) return std::nullopt;
    if (!decl.id) {
        error("missing-key", decl.key.at,
              "class " + quoted(name) +
                  " has no id (give it one: id = N, the class id its trace events carry)");
    } else if (const auto id = u32_of(decl.id->value, "a class id")) {
        work.cls.class_id = *id;
    }
    if (decl.policy_id) work.cls.policy_id = u32_of(decl.policy_id->value, "a class's policy_id");
    if (decl.permissions) resolve_permissions(decl.permissions->value, work);
    if (decl.no_rule) resolve_no_rule(decl.no_rule->value, work);
    work.held.resize(work.cls.permissions.size());
    for (const AllowDecl *allow : decl.allows) resolve_allow(*allow, work);
    for (const AssertionDecl *never : decl.nevers)
        if (auto rule = resolve_never(*never, work))
            work.nevers.emplace_back(std::move(*rule), never->at);
    warn_permissions(work);
    work.perm_names.reset();  // views of names that the move may take along
    return work;
}

void Resolver::resolve_permissions(const Value &list, ClassWork &work) {
    const bool array = list.kind == Value::Kind::array;
    if (!array) error_at("wrong-type", list, "permissions must be an array of permission names");
    for (size_t i = 0; array && i < list.items().size(); ++i) {
        const Value &r = list.items()[i];
        const auto perm = name_of(r, "a permission name");
        if (!perm) continue;
        const Name here{*perm, r.at};
        if (const auto prev = work.perm_places.find(*perm); prev != work.perm_places.end()) {
            error(
                "defined-twice", here.at,
                "permission " + quoted(*perm) + " defined twice in class " + quoted(work.cls.name),
                first_here(prev->second));
            continue;
        }
        const size_t index = work.cls.permissions.size();
        work.perm_places.emplace(*perm, here);
        work.perm_index.emplace(*perm, index);
        work.cls.permissions.push_back({*perm, static_cast<uint32_t>(index)});
    }
}

void Resolver::resolve_no_rule(const Value &list, ClassWork &work) {
    const bool array = list.kind == Value::Kind::array;
    if (!array) error_at("wrong-type", list, "no_rule must be an array of permission names");
    for (size_t i = 0; array && i < list.items().size(); ++i) {
        const Value &r = list.items()[i];
        const auto perm = name_of(r, "a permission name");
        if (!perm) continue;
        const auto it = work.perm_index.find(*perm);
        if (it == work.perm_index.end()) {
            error_at("unknown-name", r,
                     "unknown permission " + quoted(*perm) + " in class " + quoted(work.cls.name));
            continue;
        }
        work.cls.permissions[it->second].slot = kNoSlot;
        work.no_rule.insert(*perm);
    }
}

void Resolver::warn_permissions(const ClassWork &work) {
    const std::string &name = work.cls.name;
    for (size_t p = 0; p < work.cls.permissions.size(); ++p) {
        const Name &where = work.perm_places.at(work.cls.permissions[p].name);
        if (work.cls.permissions[p].slot != kNoSlot && !work.held[p])
            whole_policy_warning("unheld-permission", where.at,
                                 "permission " + quoted(where.text) + " of class " + quoted(name) +
                                     " is held by no sender (grant it in an allow, or list "
                                     "it in no_rule)");
        if (name.size() + where.text.size() > kLookupEventNames)
            warning("untraced-lookup", where.at,
                    "class " + quoted(name) + " and permission " + quoted(where.text) + " hold " +
                        std::to_string(name.size() + where.text.size()) +
                        " bytes together, more than the 130 a lookup event records; their lookups "
                        "leave no trace");
    }
}

// The senders of the class's allows split where any allow's senders begin
// or end: within each run the same allows name every sender, so its senders
// hold equal rules. A sweep over the boundaries of the allows' sender
// intervals keeps the set of allows in force; equal sets are one profile.
// Every run holds a sender, so the profiles together hold no more entries
// than the (sender, allow) pairs that resolve_allow charged to the budget.
void Resolver::sweep_senders(ClassWork &work) {
    struct Edge {
        uint64_t at;
        uint32_t allow;
        bool opens;
        bool operator<(const Edge &o) const { return at < o.at; }
    };
    std::vector<Edge> edges;
    for (size_t a = 0; a < work.allows.size(); ++a)
        for (const Interval &i : work.allows[a].senders) {
            edges.push_back({i.low, static_cast<uint32_t>(a), true});
            edges.push_back({uint64_t{i.high} + 1, static_cast<uint32_t>(a), false});
        }
    std::sort(edges.begin(), edges.end());
    struct ListHash {
        size_t operator()(const std::vector<uint32_t> &allows) const {
            uint64_t h = 1469598103934665603ull;
            for (const uint32_t a : allows) h = (h ^ a) * 1099511628211ull;
            return static_cast<size_t>(h);
        }
    };
    std::unordered_map<std::vector<uint32_t>, uint32_t, ListHash> profile_of;
    std::vector<uint32_t> depth(work.allows.size(), 0);  // intervals of each allow in force
    std::vector<uint32_t> active;                        // allows in force, ascending
    for (size_t e = 0; e < edges.size();) {
        const uint64_t at = edges[e].at;
        for (; e < edges.size() && edges[e].at == at; ++e) {
            const uint32_t a = edges[e].allow;
            const auto where = std::lower_bound(active.begin(), active.end(), a);
            if (edges[e].opens) {
                if (depth[a]++ == 0) active.insert(where, a);
            } else if (--depth[a] == 0) {
                active.erase(where);
            }
        }
        if (active.empty() || e == edges.size()) continue;
        const auto [it, fresh] =
            profile_of.try_emplace(active, static_cast<uint32_t>(work.profiles.size()));
        if (fresh) work.profiles.push_back(active);
        work.sender_runs.push_back({static_cast<uint32_t>(at),
                                    static_cast<uint32_t>(edges[e].at - 1), it->second});
    }
}

// The rules of the senders one profile's allows name: visit_rule(perm,
// ranges) for each permission they hold, in ascending order.
template <typename VisitRule>
void Resolver::merge_rules(const ClassWork &work, const std::vector<uint32_t> &allows,
                           RuleMerger &merger, VisitRule visit_rule) {
    for (const uint32_t a : allows) {
        const ClassWork::Grant &g = work.allows[a];
        for (const uint32_t p : g.perms) merger.add(p, g.objects);
    }
    merger.drain(visit_rule);
}

// What a record of each profile will take, found by merging its rules
// once without keeping them.
std::vector<RecordCost> Resolver::profile_costs(const ClassWork &work) {
    const uint64_t count = work.cls.permissions.size();
    RuleMerger merger(count);
    std::vector<RecordCost> costs;
    costs.reserve(work.profiles.size());
    for (const std::vector<uint32_t> &allows : work.profiles) {
        uint64_t held = 0, ranges = 0;
        merge_rules(work, allows, merger, [&](uint32_t, std::span<const Interval> r) {
            ++held;
            ranges += r.size();
        });
        costs.push_back(record_cost(count, held, ranges));
    }
    return costs;
}

// What a class's records will take (costs: by profile): refused when the
// class blob passes the 32-bit offsets, the file's blobs together pass them
// (file_bytes, the blobs so far) or the memory passes the budget. The
// blob's size counts the rules before lay_out shares slots, so it bounds
// the written blob from above.
bool Resolver::size_class(const ClassWork &work, const std::vector<RecordCost> &costs,
                          uint64_t &file_bytes) {
    const Class &cls = work.cls;
    const uint64_t count = cls.permissions.size();
    uint64_t blob = 44 + 8 * count + cls.name.size() + 1;
    for (const Permission &p : cls.permissions) blob += p.name.size() + 1;
    const uint64_t file_before = file_bytes;
    uint64_t memory = 0;
    const auto within = [&] {
        return blob <= kMaxBlobSize && file_before + blob <= kMaxBlobSize &&
               memory_ + memory <= options_.max_memory;
    };
    // Each profile priced once; its senders, in ascending order, each at
    // that price, so that the sender that passes a limit is the one it was.
    [&] {
        for (const ClassWork::SenderRun &run : work.sender_runs)
            for (uint64_t sender = run.low; sender <= run.high; ++sender) {
                blob += costs[run.profile].file;
                memory += costs[run.profile].memory;
                if (!within()) return;
            }
    }();
    file_bytes += blob;
    if (within()) {
        memory_ += memory;
        return true;
    }
    // The allow that writes the most is the one to point at.
    const auto heaviest = std::max_element(
        work.allows.begin(), work.allows.end(),
        [](const ClassWork::Grant &a, const ClassWork::Grant &b) { return a.weight < b.weight; });
    const std::string what = "class " + quoted(cls.name) + " needs more than ";
    const std::string why =
        " for the rules its allows write (this one the most; the class is counted before "
        "permissions share rules)";
    if (blob > kMaxBlobSize || file_before + blob > kMaxBlobSize)
        error("output-limit", heaviest->at,
              what + std::to_string(blob > kMaxBlobSize ? blob : file_before + blob) +
                  (blob > kMaxBlobSize ? " bytes in its blob" : " bytes of policy file") + why +
                  ": the file's 32-bit offsets address 4294967295",
              {{class_places_.at(cls.name), "the class is defined here"}});
    else
        error("output-limit", heaviest->at,
              what + std::to_string(memory_ + memory) +
                  " bytes of memory with what is built before it (the model, the canonical "
                  "model and the policy file)" +
                  why + ": the compile's memory budget is " + std::to_string(options_.max_memory) +
                  " bytes (--max-memory)",
              {{class_places_.at(cls.name), "the class is defined here"}});
    over_limit_ = true;
    return false;
}

// Every class priced before any is built, after what the other blobs take.
bool Resolver::size_classes() {
    if (over_limit_) return false;
    uint64_t file_bytes = 24 + 8 * uint64_t{policy_.types.size()};
    for (const std::string &t : policy_.types) file_bytes += t.size() + 1;
    for (const auto &[source, names] : policy_.derived) {
        file_bytes += 12;
        for (const DerivedName &d : names) file_bytes += 8 + d.name.size() + 1;
    }
    for (const auto &[name, members] : groups_) {
        file_bytes += 12 + name.size() + 1;
        for (const Interval &i : members) file_bytes += 4 * (uint64_t{i.high} - i.low + 1);
    }
    // The classes' senders and prices, each class on its own (at once);
    // then charged in class order, so that the class and sender that pass
    // a limit are the ones a compile class by class finds.
    std::vector<std::vector<RecordCost>> costs(class_work_.size());
    for_each_at_once(class_work_.size(), [&](size_t k) {
        sweep_senders(class_work_[k]);
        costs[k] = profile_costs(class_work_[k]);
    });
    for (size_t k = 0; k < class_work_.size(); ++k)
        if (!size_class(class_work_[k], costs[k], file_bytes)) return false;
    return true;
}

// One record per sender that holds anything, its rule for permission p in
// slot p (lay_out shares the slots afterwards); the senders of a profile
// share its rules.
void Resolver::build_sender_records(ClassWork &work) {
    const size_t count = work.cls.permissions.size();
    RuleMerger merger(count);
    std::vector<Rules> built;
    built.reserve(work.profiles.size());
    // Reused from profile to profile: the rules copy what they hold.
    std::vector<uint32_t> ends;
    std::vector<Range> ranges;
    for (const std::vector<uint32_t> &allows : work.profiles) {
        // The permissions come in ascending order: each slot's ranges follow
        // the slot before's, and a slot not held ends where that one does.
        ends.assign(count, 0);
        ranges.clear();
        size_t next = 0;  // the first slot whose end is not yet known
        merge_rules(work, allows, merger, [&](uint32_t p, std::span<const Interval> held) {
            for (; next < p; ++next) ends[next] = static_cast<uint32_t>(ranges.size());
            for (const Interval &i : held)
                ranges.push_back({static_cast<uint16_t>(i.low), static_cast<uint16_t>(i.high)});
            ends[p] = static_cast<uint32_t>(ranges.size());
            next = p + 1;
        });
        for (; next < count; ++next) ends[next] = static_cast<uint32_t>(ranges.size());
        built.emplace_back(ends, ranges);
    }
    size_t senders = 0;
    for (const ClassWork::SenderRun &run : work.sender_runs) senders += run.high - run.low + 1;
    work.cls.types.reserve(senders);
    for (const ClassWork::SenderRun &run : work.sender_runs)
        for (uint64_t sender = run.low; sender <= run.high; ++sender)
            work.cls.types.push_back({static_cast<uint32_t>(sender), built[run.profile]});
}

// Each class judged and built on its own, at once; its warnings joined in
// class order, so that the output does not depend on the threads.
void Resolver::build_classes() {
    std::vector<std::vector<Diagnostic>> redundant(class_work_.size());
    std::vector<Class> built(class_work_.size());
    // Each class's work goes as soon as its records are built, while the
    // others are still building theirs.
    for_each_at_once(class_work_.size(), [&](size_t k) {
        redundant[k] = redundant_allows(class_work_[k]);
        build_sender_records(class_work_[k]);
        built[k] = std::move(class_work_[k].cls);
        class_work_[k] = {};
    });
    for (size_t k = 0; k < built.size(); ++k) {
        for (Diagnostic &d : redundant[k]) deferred_.push_back(std::move(d));
        policy_.classes.push_back(std::move(built[k]));
    }
    class_work_ = {};
    give_back_freed_memory();
}

// "objects is missing", "senders and objects are missing".
std::string missing_keys(const AllowDecl &allow) {
    std::vector<std::string> missing;
    if (!allow.senders) missing.push_back("senders");
    if (!allow.permissions) missing.push_back("permissions");
    if (!allow.objects) missing.push_back("objects");
    if (missing.size() == 1) return missing[0] + " is missing";
    if (missing.size() == 2) return missing[0] + " and " + missing[1] + " are missing";
    return "all three are missing";
}

void Resolver::resolve_allow(const AllowDecl &allow, ClassWork &work) {
    const std::string &class_name = work.cls.name;
    if (!allow.senders || !allow.permissions || !allow.objects) {
        error("missing-key", allow.at,
              "an allow of class " + quoted(class_name) +
                  " needs senders, permissions and objects (" + missing_keys(allow) + ")");
        return;
    }
    std::vector<AllowItem> sender_items, object_items;
    const auto sender_set = resolve_list(*allow.senders, Use::sender, false, &sender_items);
    const auto object_set = resolve_list(*allow.objects, Use::object, true, &object_items);

    std::vector<uint32_t> granted;
    std::vector<AllowPermission> named;  // as written, for the places
    const Value &perms = *allow.permissions;
    for (const Value &r : perms.as_list()) {
        const auto perm = name_view_of(r, "a permission name");
        if (!perm) continue;
        const auto it = work.perm_index.find(*perm);
        if (it == work.perm_index.end()) {
            if (t_class_) {  // the suggestion spends the run's budget: one by one
                t_class_->one_by_one = true;
                continue;
            }
            if (!work.perm_names) {
                std::vector<std::string_view> known;
                for (const Permission &p : work.cls.permissions) known.push_back(p.name);
                work.perm_names.emplace(known);
            }
            std::string message =
                "unknown permission " + quoted(*perm) + " in class " + quoted(class_name);
            const std::string_view close = suggestions_.closest(*perm, *work.perm_names);
            if (!close.empty()) message += " (did you mean " + quoted(close) + "?)";
            error_at("unknown-name", r, message);
            continue;
        }
        if (work.no_rule.count(*perm)) {
            error_at("granted-no-rule", r,
                     "permission " + quoted(*perm) + " is listed in no_rule and cannot be granted");
            continue;
        }
        granted.push_back(static_cast<uint32_t>(it->second));
        named.push_back({kept_permission(work, it->second), r.at});
    }
    if (!sender_set || !object_set) return;
    uint64_t count = 0;
    for (const Interval &i : *sender_set) count += uint64_t{i.high} - i.low + 1;
    if (!charge(count * granted.size(), allow.at)) return;
    record_allow(allow, work, std::move(named), std::move(sender_items), std::move(object_items),
                 *sender_set, *object_set);
    // An allow that grants nothing holds no permission either.
    if (warn_empty_allow(allow, class_name, *sender_set, *object_set)) return;
    if (granted.empty()) return;
    for (size_t p : granted) work.held[p] = true;
    const uint64_t weight = count * granted.size() * object_set->size();
    work.allows.push_back(
        {std::move(granted), std::move(*object_set), *sender_set, allow.at, weight});
}

// An allow whose senders or objects hold no type, or that lists no
// permission, grants nothing: most likely a list left to fill in.
bool Resolver::warn_empty_allow(const AllowDecl &allow, const std::string &class_name,
                                const IdSet &senders, const IdSet &objects) {
    const auto what_of = [](const char *key, const Value &v) {
        return std::string("its ") + key +
               (v.as_list().empty() ? " list is empty" : " hold no type");
    };
    std::vector<std::string> empty;
    if (senders.empty()) empty.push_back(what_of("senders", *allow.senders));
    if (allow.permissions->as_list().empty()) empty.push_back("its permissions list is empty");
    if (objects.empty()) empty.push_back(what_of("objects", *allow.objects));
    if (empty.empty()) return false;
    std::string what;
    for (size_t i = 0; i < empty.size(); ++i)
        what += (i == 0 ? "" : i + 1 == empty.size() ? " and " : ", ") + empty[i];
    warning("empty-allow", allow.at,
            "this allow of class " + quoted(class_name) + " grants nothing: " + what +
                " (name what it grants, or remove the allow)");
    return true;
}

// ---- Places (places.h)

std::vector<IdRange> id_ranges(const IdSet &set) {
    std::vector<IdRange> out;
    out.reserve(set.size());
    for (const Interval &i : set) out.push_back({i.low, i.high});
    return out;
}

// A range table's bound as written.
std::string bound_text(const Value *b) {
    if (!b) return {};
    return b->is_string() ? b->text : std::to_string(b->integer);
}

// Each name once in the table's storage: most allows repeat their class's
// and their groups' names. A class resolved at once keeps its own, which
// are taken whole when the classes are joined.
std::string_view Resolver::keep_name(const std::string &name) {
    auto &names = t_class_ ? t_class_->kept : kept_names_;
    const auto it = names.find(name);
    if (it != names.end()) return it->second;
    const std::string_view kept =
        t_class_ ? t_class_->names.emplace_back(name) : result_.places.keep(name);
    names.emplace(name, kept);
    return kept;
}

AllowItem Resolver::allow_item(const Value &v, const IdSet &set) {
    AllowItem item;
    item.at = v.at;
    item.ids = id_ranges(set);
    if (v.kind == Value::Kind::integer) {
        item.kind = AllowItem::Kind::id;
        item.text = keep_name(std::to_string(v.integer));
    } else if (v.kind == Value::Kind::table) {
        item.kind = AllowItem::Kind::range;
        item.text = keep_name(bound_text(v.get("from")) + ".." + bound_text(v.get("to")));
    } else {
        item.text = keep_name(v.text);
        item.kind = find_type(v.text)              ? AllowItem::Kind::type
                    : group_decls_.count(v.text) ? AllowItem::Kind::group
                                                 : AllowItem::Kind::range;
    }
    return item;
}

std::string_view Resolver::kept_permission(ClassWork &work, size_t perm) {
    if (work.kept_permissions.size() <= perm) work.kept_permissions.resize(perm + 1);
    std::string_view &kept = work.kept_permissions[perm];
    if (kept.empty()) kept = keep_name(work.cls.permissions[perm].name);
    return kept;
}

// permissions: those of the allow that resolved, as written.
void Resolver::record_allow(const AllowDecl &allow, ClassWork &work,
                            std::vector<AllowPermission> permissions,
                            std::vector<AllowItem> senders, std::vector<AllowItem> objects,
                            const IdSet &sender_set, const IdSet &object_set) {
    AllowPlace &a = (t_class_ ? t_class_->allows : result_.places.allows).emplace_back();
    a.at = allow.at;
    for (uint32_t id = allow.at.instance; id != 0; id = a.instances.back().instance)
        a.instances.push_back(result_.sources.instance(id).at);
    if (work.kept_class.empty()) work.kept_class = keep_name(work.cls.name);
    a.class_name = work.kept_class;
    a.permissions = std::move(permissions);
    a.senders = std::move(senders);
    a.objects = std::move(objects);
    a.sender_ids = id_ranges(sender_set);
    a.object_ids = id_ranges(object_set);
}

// The places of the declarations, copied out before the declarations go.
void Resolver::record_places() {
    Places &p = result_.places;
    for (uint32_t f = 0; f < result_.sources.size(); ++f)
        p.files.push_back(result_.sources.path(f));
    p.types = std::move(type_places_);  // no type is looked up by place after this
    for (const auto &[name, g] : group_decls_) p.groups.emplace(name, g->key.at);
    for (const auto &[name, at] : class_places_) p.classes.emplace(name, at);
    for (const ClassWork &work : class_work_)
        for (const auto &[perm, where] : work.perm_places)
            p.permissions.emplace(std::pair(work.cls.name, perm), where.at);
    for (const auto &[key, where] : derived_places_)
        p.derived.emplace(std::pair(key.first, std::string(key.second)), where->at);
    sort_allows(p);
}

// ---- Whole-policy checks

void Resolver::warn_unused_groups() {
    if (any_error()) return;  // the warnings would be deferred and dropped
    for (const auto &[name, g] : group_decls_)
        if (!used_groups_.count(name))
            whole_policy_warning("unused-group", g->key.at,
                                 "group " + quoted(name) +
                                     " is used nowhere (no allow, derived name or other group "
                                     "refers to it; use it, or remove it)");
}

// "line 12, column 1", or "b.toml:12:1" for a place in another file.
std::string place_text(const SourceSet &sources, const SourcePlace &at, uint32_t own_file) {
    if (at.file == own_file || at.file >= sources.size())
        return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
    return sources.path(at.file) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

// An allow whose every request (sender, permission, object) other allows of
// its class grant already, found on the allows' intervals (lint.h).
std::vector<Diagnostic> Resolver::redundant_allows(const ClassWork &work) const {
    std::vector<Diagnostic> out;
    if (any_error() || work.allows.size() < 2 || options_.suppressed.count("redundant-allow"))
        return out;
    std::vector<lint::AllowGrant> grants;
    grants.reserve(work.allows.size());
    for (const ClassWork::Grant &g : work.allows) {
        lint::AllowGrant a;
        a.permissions = g.perms;
        for (const Interval &i : g.senders) a.senders.push_back({i.low, i.high});
        for (const Interval &i : g.objects) a.objects.push_back({i.low, i.high});
        grants.push_back(std::move(a));
    }
    constexpr size_t kNamed = 3;  // others named; any beyond are said to be there
    // The check's work is bounded as the groups' expansion is; a class past
    // it (only a crafted one reaches it) is not judged.
    const auto judged = lint::redundant_allows(grants, options_.max_expansion, kNamed);
    if (!judged) return out;
    for (size_t a = 0; a < judged->size(); ++a) {
        const lint::Redundancy &r = (*judged)[a];
        if (!r.redundant) continue;
        const SourcePlace &at = work.allows[a].at;
        std::string names;
        std::vector<Note> notes;
        for (size_t k = 0; k < r.others.size(); ++k) {
            const SourcePlace &there = work.allows[r.others[k]].at;
            const bool last = k + 1 == r.others.size() && !r.more;
            names += (k == 0 ? ""
                      : last ? " and "
                             : ", ") +
                     place_text(result_.sources, there, at.file);
            notes.push_back({there, "it is granted here"});
        }
        const bool one = r.others.size() == 1 && !r.more;
        const std::string by =
            r.others.empty() ? "other allows of the class"
            : one            ? "the allow at " + names
                  : "the allows at " + names + (r.more ? " and others" : "") + " together";
        auto d = warning_of("redundant-allow", at,
                            "every request of this allow of class " + quoted(work.cls.name) +
                                " is granted already by " + by +
                                " (remove this allow, or make it grant something more)");
        if (!d) continue;
        d->notes = std::move(notes);
        out.push_back(std::move(*d));
    }
    return out;
}

void Resolver::warn_unused_types() {
    if (any_error()) return;  // the warnings would be deferred and dropped
    const IdSet used = normalise(std::move(used_));
    auto next = used.begin();
    for (const auto &[id, place] : type_places_) {
        while (next != used.end() && next->high < id) ++next;
        if (next != used.end() && next->low <= id) continue;
        whole_policy_warning("unused-type", place,
                             "type " + quoted(policy_.types[id]) +
                                 " is used nowhere (no group, derived name or rule refers to it)");
    }
}

// The format's fixed-width fields: a rule's offset into its sender's ranges
// is 16 bits, and a class blob is addressed by 32-bit offsets. Each class
// is checked on its own, at once; the errors are joined in class order.
void Resolver::check_layout(const Policy &c) {
    std::vector<std::vector<Diagnostic>> found(c.classes.size());
    for_each_at_once(c.classes.size(), [&](size_t k) { found[k] = layout_errors(c, c.classes[k]); });
    for (std::vector<Diagnostic> &errors : found)
        for (Diagnostic &d : errors) {
            ++mistakes_;
            add(std::move(d));
        }
}

std::vector<Diagnostic> Resolver::layout_errors(const Policy &c, const Class &cls) const {
    std::vector<Diagnostic> out;
    const auto error = [&](std::string message) {
        out.push_back({"layout-limit", Severity::error, class_places_.at(cls.name),
                       std::move(message), {}});
    };
    uint64_t size = class_fixed_size(cls.permissions.size(), cls.name.size());
    for (const Permission &p : cls.permissions) size += p.name.size() + 1;
    for (const ClassType &t : cls.types) {
        size += class_record_size(static_cast<uint32_t>(cls.permissions.size()));
        uint64_t offset = 0;
        bool beyond = false;
        for (const Rule rule : t.rules) {
            beyond |= !rule.empty() && offset > kMaxRuleOffset;
            offset += rule.size();
        }
        size += kRangeRecordSize * offset;
        if (beyond) {
            const std::string who = t.type_id < c.types.size() ? quoted(c.types[t.type_id])
                                                               : std::to_string(t.type_id);
            error("sender " + who + " of class " + quoted(cls.name) + " needs " +
                  std::to_string(offset) +
                  " ranges in all, more than a rule's 16-bit offset reaches (a rule starts "
                  "within the first " +
                  std::to_string(kMaxRuleOffset + 1) + ")");
        }
    }
    if (size > kMaxBlobSize)
        error("class " + quoted(cls.name) + " needs " + std::to_string(size) +
              " bytes, more than the " + std::to_string(kMaxBlobSize) +
              " a class blob can have");
    return out;
}

// Source order, file by file (files in the order given).
void Resolver::sort_diagnostics() {
    const auto key = [](const Diagnostic &d) {
        if (const auto *s = std::get_if<SourcePlace>(&d.where))
            return std::tuple(s->file, s->line, s->column);
        return std::tuple(kNoFile, uint32_t{0}, uint32_t{0});
    };
    std::stable_sort(result_.diagnostics.begin(), result_.diagnostics.end(),
                     [&](const Diagnostic &a, const Diagnostic &b) { return key(a) < key(b); });
}

// ---- Assertions

TypeSet type_set(const IdSet &ids) {
    TypeSet out;
    out.reserve(ids.size());
    for (const Interval &i : ids) out.push_back({i.low, i.high});
    return out;
}

std::optional<std::vector<std::string>> Resolver::names_of(const Value &list,
                                                           std::string_view what) {
    std::vector<std::string> out;
    bool ok = true;
    for (const Value &v : list.as_list()) {
        if (auto name = name_of(v, what))
            out.push_back(std::move(*name));
        else
            ok = false;
    }
    if (!ok) return std::nullopt;
    return out;
}

// Names, groups, ranges and ids resolve as in an allow; senders may be
// ranges too, and the permissions those of the class (no_rule ones too).
std::optional<NeverAllow> Resolver::resolve_never(const AssertionDecl &decl,
                                                  const ClassWork &work) {
    const std::string &class_name = work.cls.name;
    const Value *senders = decl.get("senders"), *perms = decl.get("permissions"),
                *objects = decl.get("objects");
    if (!senders || !perms || !objects) {
        error("missing-key", decl.at,
              "a never rule of class " + quoted(class_name) +
                  " needs senders, permissions and objects");
        return std::nullopt;
    }
    NeverAllow rule;
    rule.class_name = class_name;
    bool ok = true;
    const auto set = [&](const char *key, Use use, TypeSet &into) {
        const Value *v = decl.get(key);
        if (!v) return;
        if (const auto ids = resolve_list(*v, use, false))
            into = type_set(*ids);
        else
            ok = false;
    };
    set("senders", Use::member, rule.senders);
    set("except_senders", Use::member, rule.except_senders);
    set("objects", Use::object, rule.objects);
    set("except_objects", Use::object, rule.except_objects);
    for (const Value &r : perms->as_list()) {
        const auto perm = name_view_of(r, "a permission name");
        if (!perm) {
            ok = false;
            continue;
        }
        if (!work.perm_index.count(*perm)) {
            std::vector<std::string_view> known;
            for (const Permission &p : work.cls.permissions) known.push_back(p.name);
            const std::string_view close = closest(*perm, known);
            error_at("unknown-name", r,
                     "unknown permission " + quoted(*perm) + " in class " + quoted(class_name) +
                         (close.empty() ? "" : " (did you mean " + quoted(close) + "?)"));
            ok = false;
            continue;
        }
        rule.permissions.emplace_back(*perm);
    }
    if (const Value *reason = decl.get("reason")) {
        if (auto text = name_of(*reason, "a reason"))
            rule.reason = std::move(*text);
        else
            ok = false;
    }
    if (!ok) return std::nullopt;
    return rule;
}

void Resolver::resolve_never_reach() {
    for (const AssertionDecl *decl : decl_.never_reach) {
        const Value *from = decl->get("from"), *to = decl->get("to");
        if (!from || !to) {
            error("missing-key", decl->at, "a never_reach rule needs from and to");
            continue;
        }
        NeverReach rule;
        const auto from_set = resolve_list(*from, Use::member, false);
        const auto to_set = resolve_list(*to, Use::member, false);
        bool ok = from_set && to_set;
        if (const Value *through = decl->get("through")) {
            if (auto names = names_of(*through, "a derived name"))
                rule.through = std::move(*names);
            else
                ok = false;
        }
        if (const Value *reason = decl->get("reason")) {
            if (auto text = name_of(*reason, "a reason"))
                rule.reason = std::move(*text);
            else
                ok = false;
        }
        if (!ok) continue;
        rule.from = type_set(*from_set);
        rule.to = type_set(*to_set);
        assertions_.rules.never_reach.push_back(std::move(rule));
        assertions_.reach_at.push_back(decl->at);
    }
}

// Every broken assertion is an error; there is no switch to skip them.
void Resolver::check_assertions_of_source() {
    if (assertions_.rules.empty()) return;
    const DerivedPlace place = [this](uint32_t from,
                                      std::string_view name) -> std::optional<SourcePlace> {
        const auto it = derived_places_.find({from, name});
        if (it == derived_places_.end()) return std::nullopt;
        return it->second->at;
    };
    std::vector<AllowRecord> allows;
    allows.reserve(result_.places.allows.size());
    for (const AllowPlace &a : result_.places.allows) allows.push_back(record_of(a));
    for (Diagnostic &d : check_source(policy_, assertions_, allows, place)) {
        ++mistakes_;
        add(std::move(d));
    }
    policy_.assertions = assertions_.rules;
}

// A file given twice would define everything in it twice, each error with a
// note at itself: it is one mistake, reported once, and the file is read
// once. Files with the same path, or the same text under two paths.
void Resolver::drop_files_given_twice() {
    const SourceSet &files = result_.sources;
    std::vector<uint32_t> dropped;
    // Earlier files by path and by a hash of their text: each file is
    // hashed once and compared in full only with files of the same hash.
    std::unordered_map<std::string_view, uint32_t> by_path;
    std::unordered_multimap<size_t, uint32_t> by_text;
    const auto earlier = [&](uint32_t f) -> std::optional<std::pair<uint32_t, bool>> {
        if (const auto p = by_path.find(files.path(f)); p != by_path.end())
            return std::pair(p->second, true);
        if (files.text(f).empty()) return std::nullopt;
        const auto [from, to] = by_text.equal_range(std::hash<std::string_view>{}(files.text(f)));
        for (auto it = from; it != to; ++it)
            if (files.text(it->second) == files.text(f)) return std::pair(it->second, false);
        return std::nullopt;
    };
    std::erase_if(declarations_, [&](const Declarations &d) {
        if (d.file >= files.size()) return false;
        if (const auto first = earlier(d.file)) {
            const auto [k, same_path] = *first;
            error("given-twice", SourcePlace{d.file, 0, 0},
                  same_path ? "file " + quoted(files.path(d.file)) +
                                  " is given twice; it is read once (leave out the second)"
                            : "file " + quoted(files.path(d.file)) + " holds the same text as " +
                                  quoted(files.path(k)) +
                                  ", given before; it is read once (leave out one of them)",
                  {{SourcePlace{k, 0, 0}, "first given here"}});
            dropped.push_back(d.file);
            return true;
        }
        by_path.emplace(files.path(d.file), d.file);
        by_text.emplace(std::hash<std::string_view>{}(files.text(d.file)), d.file);
        return false;
    });
    if (dropped.empty()) return;
    std::sort(dropped.begin(), dropped.end());
    // What reading found in a dropped file is what it found in the first.
    std::erase_if(result_.diagnostics, [&](const Diagnostic &d) {
        const auto *at = std::get_if<SourcePlace>(&d.where);
        return at && d.id != "given-twice" &&
               std::binary_search(dropped.begin(), dropped.end(), at->file);
    });
}

// Allows from which the source map is encoded while the model is laid out.
constexpr size_t kSourceMapMeanwhileFrom = 100'000;

CompileResult Resolver::run() {
    drop_files_given_twice();
    std::future<Bytes> map;
    // A file that is not TOML leaves the others unresolved: what they refer
    // to may be in it. Only what stopped the reading is reported then.
    const bool parsed = std::all_of(declarations_.begin(), declarations_.end(),
                                    [](const Declarations &d) { return d.parsed; });
    if (!parsed) {
        std::erase_if(result_.diagnostics,
                      [](const Diagnostic &d) { return !stops_reading(d.id); });
    } else {
        merge();
        resolve_policy_id();
        resolve_types();
        resolve_groups();
        resolve_derived();
        resolve_classes();
        resolve_never_reach();
        check_assertions_of_source();
        warn_unused_types();
        warn_unused_groups();
        record_places();
        // The places are final here: nothing below changes them. A map of
        // fewer allows is left to the caller: its thread's heap would cost
        // more memory than its encoding takes time (20,000 allows: 4 MB
        // more, no time saved; 400,000: 0.2 s of 2.5 saved).
        if (options_.source_map && !any_error() &&
            result_.places.allows.size() >= kSourceMapMeanwhileFrom)
            map = std::async(std::launch::async,
                             [&places = result_.places] { return encode_source_map(places); });
        // Every place is copied out by now, and the declarations take many
        // times the model's size: they go before the model is built.
        group_decls_ = {};
        decl_ = {};
        derived_places_ = {};
        std::vector<Declarations>().swap(declarations_);
        // The largest free of the compile, mostly in the reading threads'
        // arenas, which the records' threads would not reuse.
        give_back_freed_memory_meanwhile();
        if (size_classes()) build_classes();
        if (!any_error())
            result_.diagnostics.insert(result_.diagnostics.end(), deferred_.begin(),
                                       deferred_.end());
    }
    if (!has_errors(result_.diagnostics)) {
        Policy canonical =
            options_.keep_model ? canonical_policy(policy_) : canonical_policy(std::move(policy_));
        check_layout(canonical);
        // What making the model canonical freed goes back before the file
        // is laid out from it.
        give_back_freed_memory();
        if (!has_errors(result_.diagnostics)) result_.canonical = std::move(canonical);
    }
    if (map.valid()) {
        // A map beyond the format's bounds is left to the caller, who
        // encodes it again where it reports what the writer says.
        try {
            Bytes encoded = map.get();
            if (result_.canonical) result_.source_map = std::move(encoded);
        } catch (const WriteError &) {
        }
    }
    for (const Diagnostic &d : result_.diagnostics) {
        result_.errors += d.severity == Severity::error;
        result_.warnings += d.severity == Severity::warning;
    }
    sort_diagnostics();
    if (result_.errors == 0 && options_.keep_model) result_.policy = std::move(policy_);
    return std::move(result_);
}

}  // namespace

CompileResult resolve(std::vector<Declarations> declarations,
                      std::vector<Diagnostic> read_diagnostics, SourceSet sources,
                      const CompileOptions &options) {
    CompileResult result =
        Resolver(std::move(declarations), std::move(read_diagnostics), std::move(sources), options)
            .run();
    add_instance_notes(result.diagnostics, result.sources);
    return result;
}

namespace {

// Reads every file, several at once on as many threads as there are usable
// cores (no more than files): each file into its own declarations and diagnostics,
// which are then joined in file order, so the result does not depend on
// which thread read what or when. A failure on a thread (out of memory) is
// raised here for the first file that failed.
struct ReadFiles {
    std::vector<Declarations> declarations;
    std::vector<Diagnostic> diagnostics;
};

ReadFiles read_all(const SourceSet &sources, const ReadOptions &options) {
    const size_t n = sources.size();
    std::vector<Declarations> declarations(n);
    std::vector<std::vector<Diagnostic>> found(n);
    for_each_at_once(n, [&](size_t f) {
        declarations[f] = read_source(sources, static_cast<uint32_t>(f), found[f], options);
    });
    ReadFiles out;
    out.declarations = std::move(declarations);
    for (size_t f = 0; f < n; ++f)
        std::move(found[f].begin(), found[f].end(), std::back_inserter(out.diagnostics));
    return out;
}

// Expands the templates when every file is TOML; true when that found
// mistakes, which leave the rest unresolved (what would be missing is most
// often the echo of a wrong instance).
bool expand_sources(std::vector<Declarations> &declarations, SourceSet &sources,
                    std::vector<Diagnostic> &diagnostics, const CompileOptions &options) {
    if (!std::all_of(declarations.begin(), declarations.end(),
                     [](const Declarations &d) { return d.parsed; }))
        return false;
    const size_t before = diagnostics.size();
    expand_templates(declarations, sources, diagnostics, options);
    return diagnostics.size() > before;
}

CompileResult unresolved(std::vector<Diagnostic> diagnostics, SourceSet sources) {
    CompileResult result;
    result.sources = std::move(sources);
    result.diagnostics = std::move(diagnostics);
    add_instance_notes(result.diagnostics, result.sources);
    const auto key = [](const Diagnostic &d) {
        if (const auto *s = std::get_if<SourcePlace>(&d.where))
            return std::tuple(s->file, s->line, s->column);
        return std::tuple(kNoFile, uint32_t{0}, uint32_t{0});
    };
    std::stable_sort(result.diagnostics.begin(), result.diagnostics.end(),
                     [&](const Diagnostic &a, const Diagnostic &b) { return key(a) < key(b); });
    for (const Diagnostic &d : result.diagnostics) {
        result.errors += d.severity == Severity::error;
        result.warnings += d.severity == Severity::warning;
    }
    return result;
}

}  // namespace

CompileResult compile_sources(std::vector<SourceFile> files, const CompileOptions &options) {
    SourceSet sources;
    for (SourceFile &f : files) sources.add(std::move(f.path), std::move(f.text));
    ReadFiles read = read_all(sources, options.read);
    if (expand_sources(read.declarations, sources, read.diagnostics, options))
        return unresolved(std::move(read.diagnostics), std::move(sources));
    CompileResult result = resolve(std::move(read.declarations), std::move(read.diagnostics),
                                   std::move(sources), options);
    // What reading handed back meanwhile is back before the caller builds
    // on the result.
    wait_for_freed_memory();
    return result;
}

}  // namespace tavril::policy
