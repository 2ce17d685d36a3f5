// source_expand.cpp: template instances to plain declarations, every place
// kept and tied to its instance.
//
// Each template is checked once (its parameters, every {reference} in its
// strings, the templates it uses, cycles among them); each instance is then
// checked against its template's parameters, charged with what it will
// produce and produced. Instances inside templates are expanded from an
// explicit stack, depth first, so that neither nesting nor a long chain of
// templates deepens the C++ stack.
#include "source_expand.h"

#include <algorithm>
#include <map>

#include "source_names.h"

namespace tavril::policy {

namespace {

// An argument as an instance gives it: one string, or a list of them.
struct Arg {
    // A list that holds one item still has this set. put_ref and charge act on the flag and not on
    // the item count, so one string given to a list parameter has to arrive here as a list.
    bool list = false;
    std::vector<std::string> items;  // one for a string parameter
    // Summed once when the argument is built, so that charge can price a reference without walking
    // the items again for each string that uses it.
    uint64_t bytes = 0;              // all items together
};
using Args = std::map<std::string, Arg, std::less<>>;

// Where a string of a template stands: one name (a key, a derived target, a
// string argument), an element of a list (may become several elements, one
// per item of a list parameter), or an argument of an instance (either).
enum class Ctx { scalar, item, arg };

// Splits a template string into literal text and {references}; "{{" and
// "}}" are braces. Returns what is wrong, or an empty string.
template <class Literal, class Ref>
std::string scan(std::string_view text, Literal literal, Ref ref) {
    // start marks the beginning of the literal text not yet handed out and k the byte being read.
    // The callbacks run as the scan goes, so when an error is returned they have already seen
    // everything before it.
    size_t start = 0;
    for (size_t k = 0; k < text.size();) {
        const char c = text[k];
        const bool doubled = k + 1 < text.size() && text[k + 1] == c;
        // The doubled brace is tested before the single one, or "{{" would open a reference. The
        // slice keeps the first brace and skips the second: "a{{b" gives the literals "a{" and
        // "b".
        if ((c == '{' || c == '}') && doubled) {
            literal(text.substr(start, k + 1 - start));
            k += 2;
            start = k;
        } else if (c == '{') {
            // A reference ends at the first '}', whatever stands between. "x{n}y" gives literal
            // "x", reference "n", literal "y"; in "{n}}}" the two braces left over then read as
            // one literal '}'.
            const size_t close = text.find('}', k + 1);
            if (close == std::string_view::npos)
                return "an unclosed '{' (a brace is written '{{')";
            literal(text.substr(start, k - start));
            ref(text.substr(k + 1, close - k - 1));
            k = close + 1;
            start = k;
        } else if (c == '}') {
            return "a lone '}' (a brace is written '}}')";
        } else {
            ++k;
        }
    }
    // The tail is handed out even when it is empty, so a literal callback must accept empty text.
    literal(text.substr(start));
    return {};
}

// What the checks learn about one template. Collecting fills decl, read_params the parameters,
// link the uses, check_strings the price, and all but collecting itself may set bad; expansion
// then only reads it.
struct Template {
    // Points into decls_, which must not grow once these pointers are taken.
    const TemplateDecl *decl = nullptr;
    std::map<std::string, bool, std::less<>> params;  // name: a list parameter
    // Entry k belongs to body.uses[k], which is why an unknown template leaves a null here and not
    // a gap. The pointers lead into templates_, which is sized once and never resized afterwards.
    std::vector<const Template *> uses;                // one per body.uses; null: unknown
    bool bad = false;                                  // reported; instances produce nothing
    // Values of the body that no string price counts (lists, tables,
    // integers, and whatever stands where no name goes): each instance
    // copies them, so each costs one entry.
    uint64_t unpriced = 0;
};

// The values v holds, itself included (the reader keeps no more than four
// levels).
uint64_t values_in(const Value &v) {
    // A container counts as one value besides its contents: an array holding one string and one
    // table with a single integer counts 1 + 1 + 1 + 1 = 4.
    uint64_t n = 1;
    for (const Value &item : v.items()) n += values_in(item);
    return n;
}

// Every value a template body holds.
uint64_t values_in(const Declarations &body) {
    // The added ones stand for names that are written as keys: a group, a derive source, a derived
    // name, a class. check_strings subtracts the strings that visit_strings finds from this total,
    // so the two walks have to cover the same parts of a body.
    uint64_t n = 0;
    for (const TypeList &t : body.type_lists)
        for (const Value &v : t.names) n += values_in(v);
    for (const GroupDecl &g : body.groups) n += 1 + values_in(g.members);
    for (const DeriveDecl &d : body.derives) {
        n += 1;
        for (const Field &f : d.names) n += 1 + values_in(f.value);
    }
    for (const ClassDecl &c : body.classes) {
        n += 1;
        for (const std::optional<Field> *f : {&c.id, &c.policy_id, &c.permissions, &c.no_rule})
            if (*f) n += values_in((*f)->value);
        for (const AllowDecl &a : c.allows)
            for (const std::optional<Value> *v : {&a.senders, &a.permissions, &a.objects})
                if (*v) n += values_in(**v);
        for (const AssertionDecl &a : c.nevers)
            for (const Field &f : a.fields) n += values_in(f.value);
    }
    for (const UseDecl &u : body.uses)
        for (const Field &a : u.args) n += values_in(a.value);
    return n;
}

// Calls f(value, ctx) for every string a template body holds, where it
// stands; stop() ends the walk early.
template <class F, class Stop>
void visit_strings(const Declarations &body, F f, Stop stop) {
    // Values that are not strings are passed over here. They hold no references, and their cost
    // reaches charge through unpriced instead.
    const auto scalar = [&](const Value &v) {
        if (v.is_string()) f(v, Ctx::scalar);
    };
    // A key is wrapped in a temporary string value so that f needs only one signature. The value
    // dies when the lambda returns, so f must not keep a reference to it.
    const auto key = [&](const Name &n) {
        Value v;
        v.kind = Value::Kind::string;
        v.at = n.at;
        v.text = n.text;
        f(v, Ctx::scalar);
    };
    const auto range = [&](const Value &table) {
        for (const Value &bound : table.items()) scalar(bound);
    };
    // A lone string goes through as_list as a single element, so it is visited as an item and may
    // hold a list parameter. Returning on stop() leaves only this list; the loops outside test
    // stop() again for themselves.
    const auto list = [&](const Value &v) {
        for (const Value &item : v.as_list()) {
            if (stop()) return;
            if (item.is_string()) f(item, Ctx::item);
            if (item.kind == Value::Kind::table) range(item);
        }
    };
    for (const TypeList &t : body.type_lists)
        for (const Value &n : t.names) {
            if (stop()) return;
            if (n.is_string()) f(n, Ctx::item);
        }
    for (const GroupDecl &g : body.groups) {
        if (stop()) return;
        key(g.key);
        list(g.members);
    }
    for (const DeriveDecl &d : body.derives) {
        if (stop()) return;
        // A source given by id is skipped because produce copies its text without substitution, so
        // braces in it would mean nothing.
        if (!d.by_id) key(d.source);
        for (const Field &n : d.names) {
            key(n.key);
            scalar(n.value);
        }
    }
    for (const ClassDecl &c : body.classes) {
        if (stop()) return;
        key(c.key);
        for (const std::optional<Field> *field : {&c.id, &c.policy_id})
            if (*field) scalar((*field)->value);
        for (const std::optional<Field> *field : {&c.permissions, &c.no_rule})
            if (*field) list((*field)->value);
        for (const AllowDecl &a : c.allows) {
            if (stop()) return;
            for (const std::optional<Value> *v : {&a.senders, &a.permissions, &a.objects})
                if (*v) list(**v);
        }
        // The choice between list and scalar by the kind of the value has to match the one produce
        // makes for the same fields. Were they to differ, a list parameter could be accepted here
        // and then have nowhere to expand.
        for (const AssertionDecl &a : c.nevers) {
            if (stop()) return;
            for (const Field &field : a.fields)
                if (field.value.kind == Value::Kind::array)
                    list(field.value);
                else
                    scalar(field.value);
        }
    }
    for (const UseDecl &u : body.uses) {
        for (const Field &a : u.args) {
            if (stop()) return;
            // A lone string gets its own context because the parameter it feeds is not known in
            // this walk. Whether several names are acceptable is settled later by nested_args,
            // from the template being used.
            if (a.value.is_string()) f(a.value, Ctx::arg);
            if (a.value.kind == Value::Kind::array)
                for (const Value &item : a.value.items())
                    if (item.is_string()) f(item, Ctx::item);
        }
    }
}

// Rewrites the declarations in place. run() drives it: templates are moved out of the files and
// judged, then each use in a file becomes a stack of frames whose output is appended to that same
// file's declarations, and at the end groups are joined across files. Errors are gathered and work
// goes on, except past the expansion limit, which stops further expansion everywhere.
class Expander {
public:
    // The references are kept, not copied, so the declarations, sources, diagnostics and options
    // must all outlive the object.
    Expander(std::vector<Declarations> &declarations, SourceSet &sources,
             std::vector<Diagnostic> &out, const CompileOptions &options)
        : declarations_(declarations), sources_(sources), out_(out), options_(options) {}

    void run();

private:
    void error(std::string_view id, SourcePlace at, std::string message,
               std::vector<Note> notes = {}) {
        out_.push_back({id, Severity::error, at, std::move(message), std::move(notes)});
    }

    void collect();
    void read_params(Template &t);
    void check_strings(Template &t);
    void link(Template &t);
    void find_cycles();

    // An instance waiting to be produced. Its arguments are already checked and substituted, so a
    // frame owns all it needs and no longer depends on the instance that holds it.
    struct Frame {
        const Template *t;
        Args args;
        uint32_t instance;
    };
    std::optional<Args> top_level_args(const UseDecl &u, const Template &t);
    std::optional<Args> nested_args(const UseDecl &u, const Template &t, const Args &outer,
                                    uint32_t outer_instance);
    bool check_args(const UseDecl &u, const Template &t, uint32_t instance);
    bool charge(const Frame &f, SourcePlace at);
    // types is the index in out.type_lists of the list that gathers the type names made by
    // instances; it is passed down unchanged to produce.
    void expand_instance(const Template &t, Args args, SourcePlace at,
                         Declarations &out, size_t types);
    void produce(const Frame &f, Declarations &out, size_t types);
    void merge_groups();

    // Substitution
    std::string subst(std::string_view text, const Args &args) const;
    // Appends to out and leaves what is there alone, so that callers can gather several elements
    // into one list. It may append nothing at all, when a list parameter is empty.
    void subst_items(const Value &v, const Args &args, uint32_t instance,
                     std::vector<Value> &out) const;
    Value subst_list(const Value &v, const Args &args, uint32_t instance) const;
    Value subst_value(const Value &v, const Args &args, uint32_t instance) const;
    Name subst_name(const Name &n, const Args &args, uint32_t instance, const Template &t,
                    std::string_view what);

    std::vector<Declarations> &declarations_;
    SourceSet &sources_;
    std::vector<Diagnostic> &out_;
    const CompileOptions &options_;
    // Filled completely by collect before any address is taken. Adding to it later could move the
    // elements and leave Template::decl dangling.
    std::vector<TemplateDecl> decls_;  // moved out of the files
    std::vector<Template> templates_;
    // Template name to index in templates_. When a name is defined twice it leads to the first
    // definition.
    std::map<std::string, size_t, std::less<>> by_name_;
    // Entries charged so far by all instances in all files together, since the limit holds for the
    // whole run and not for each file.
    uint64_t expanded_ = 0;
    // Once set it stays set. It keeps the limit from being reported twice and ends both the frame
    // loop and the loop over a file's uses.
    bool over_limit_ = false;
};

// Works on its own copy of the place: file position stays that of the template text, and only the
// instance changes, so a diagnostic can name both.
SourcePlace in_instance(SourcePlace at, uint32_t instance) {
    at.instance = instance;
    return at;
}

// Moving the templates of all files into one vector is what lets a file use a template that
// another file defines, whatever the order of the files.
void Expander::collect() {
    for (Declarations &d : declarations_)
        for (TemplateDecl &t : d.templates) decls_.push_back(std::move(t));
    // Sized in one step and only now, with decls_ complete: link stores pointers to these elements
    // and find_cycles turns them back into indexes.
    templates_.resize(decls_.size());
    for (size_t k = 0; k < decls_.size(); ++k) {
        const TemplateDecl &d = decls_[k];
        templates_[k].decl = &d;
        // try_emplace leaves an existing entry untouched, so the first definition keeps the name.
        // The later one still goes through all the checks, so mistakes in its body are reported
        // too.
        const auto [it, fresh] = by_name_.try_emplace(d.key.text, k);
        if (!fresh) {
            error("defined-twice", d.key.at, "template " + quoted(d.key.text) + " defined twice",
                  {{decls_[it->second].key.at, "first defined here"}});
            templates_[k].bad = true;
        }
    }
}

// Enters names from params as false and names from list_params as true. It has to run before
// check_strings, which looks up references in this map.
void Expander::read_params(Template &t) {
    const TemplateDecl &d = *t.decl;
    for (const auto &[field, list] : {std::pair{&d.params, false}, {&d.list_params, true}}) {
        if (!*field) continue;
        const Value &v = (*field)->value;
        if (v.kind != Value::Kind::array) {
            error("template-parameter", v.at,
                  (*field)->key.text + " of template " + quoted(d.key.text) +
                      " must be an array of parameter names");
            t.bad = true;
            // Only this field is given up; the other kind of parameter is still read, so that both
            // can be reported in one run.
            continue;
        }
        for (const Value &p : v.items()) {
            // An empty name or one with a brace is refused because scan cuts a reference at the
            // first '}' and treats "{{" as text, so such a name could not be referred to
            // dependably.
            const bool valid = p.is_string() && !p.text.empty() &&
                               p.text.find_first_of("{}") == std::string::npos;
            if (!valid) {
                error("template-parameter", p.at,
                      "a parameter of template " + quoted(d.key.text) +
                          " is a non-empty string without braces");
                // Both kinds share one map, so a name that appears in params and again in
                // list_params is caught here as well as a repeat within one array. The kind
                // entered first stays.
                t.bad = true;
            } else if (!t.params.try_emplace(p.text, list).second) {
                error("template-parameter", p.at,
                      "parameter " + quoted(p.text) + " of template " + quoted(d.key.text) +
                          " declared twice");
                t.bad = true;
            }
        }
    }
}

// Judges each string by where it stands, using the parameters that read_params entered, and works
// out the part of the price that does not depend on arguments. Expansion relies on its verdict:
// charge looks up references without testing that they exist.
void Expander::check_strings(Template &t) {
    uint64_t strings = 0;
    visit_strings(
        t.decl->body,
        [&](const Value &v, Ctx ctx) {
            // Counted before anything is judged, so strings with mistakes and keys are included;
            // the subtraction at the end needs the full number.
            ++strings;
            std::string_view lists;  // the list parameter this string holds
            std::string problem;
            const std::string wrong = scan(
                v.text, [](std::string_view) {},
                [&](std::string_view ref) {
                    // Only the first bad reference of a string is reported. The scan itself cannot
                    // be stopped from here, so the later ones are just ignored.
                    if (!problem.empty()) return;
                    const auto it = t.params.find(ref);
                    if (it == t.params.end()) {
                        std::vector<std::string_view> known;
                        for (const auto &[name, _] : t.params) known.push_back(name);
                        problem = "unknown parameter " + quoted(ref) + " in template " +
                                  quoted(t.decl->key.text);
                        const std::string_view close = closest(ref, known);
                        if (!close.empty())
                            problem += " (did you mean '" + std::string(close) + "'?)";
                        else if (known.empty())
                            problem += " (it has no parameters; a brace is written '{{')";
                    } else if (it->second && ctx == Ctx::scalar) {
                        // A key or a single value has room for one name, while a list parameter
                        // can give none or many. In an argument of a nested use it is let through,
                        // because there the receiving parameter decides.
                        problem = "list parameter " + quoted(ref) +
                                  " where one name goes (a list parameter stands for elements "
                                  "of a list)";
                    } else if (it->second && !lists.empty() && lists != ref) {
                        // Two lists in one element would leave open how their items pair up. The
                        // same list twice is accepted: "{l}-{l}" with items a and b gives "a-a"
                        // and "b-b".
                        problem = "list parameters " + quoted(lists) + " and " + quoted(ref) +
                                  " in one element (one list parameter per element)";
                    } else if (it->second) {
                        lists = it->first;
                    }
                });
            // A brace mistake replaces a complaint about a reference, since with the braces wrong
            // the reference may not be what was meant.
            if (!wrong.empty()) problem = wrong;
            if (problem.empty()) return;
            error("template-parameter", v.at, problem);
            t.bad = true;
        },
        [] { return false; });
    // Keys are visited as strings but are no values; the difference can only
    // be smaller than the values, never negative in what it prices.
    const uint64_t values = values_in(t.decl->body);
    // For a group with members ["a"], the values are the key, the array and the string, 3 in all,
    // and the strings are the key and "a", so 1 remains for the array. The comparison guards the
    // unsigned subtraction.
    t.unpriced = values > strings ? values - strings : 0;
}

// Looks names up in by_name_, so all templates must have been collected. An unknown use marks the
// template that contains it; a use of a known but bad template does not, and expand_instance skips
// that use alone.
void Expander::link(Template &t) {
    for (const UseDecl &u : t.decl->body.uses) {
        const auto it = by_name_.find(u.template_name.text);
        if (it == by_name_.end()) {
            error("unknown-name", u.template_name.at,
                  "unknown template " + quoted(u.template_name.text));
            t.bad = true;
            t.uses.push_back(nullptr);
        } else {
            t.uses.push_back(&templates_[it->second]);
        }
    }
}

// Depth first over the templates' uses, with an explicit stack: a cycle is
// reported once, at the use that closes it, and its templates produce
// nothing.
void Expander::find_cycles() {
    // fresh is not reached yet, open is on the current stack, done has had all its uses followed.
    // A use that leads to an open template closes a cycle; one that leads to a done template needs
    // no second walk.
    enum class Mark : uint8_t { fresh, open, done };
    std::vector<Mark> mark(templates_.size(), Mark::fresh);
    // Valid only for pointers into templates_, which is what link stores; null entries are
    // filtered out before the call.
    const auto index = [&](const Template *t) { return static_cast<size_t>(t - &templates_[0]); };
    for (size_t root = 0; root < templates_.size(); ++root) {
        if (mark[root] != Mark::fresh) continue;
        std::vector<std::pair<size_t, size_t>> stack{{root, 0}};  // template, next use
        mark[root] = Mark::open;
        while (!stack.empty()) {
            // These are references into the top of the stack. The emplace_back further down may
            // move the stack's storage, so next has to be advanced before it and neither may be
            // used after it.
            auto &[node, next] = stack.back();
            const Template &t = templates_[node];
            if (next == t.uses.size()) {
                mark[node] = Mark::done;
                stack.pop_back();
                continue;
            }
            const size_t use = next++;
            // An unknown template has been reported by link and has nothing to follow.
            if (!t.uses[use]) continue;
            const size_t target = index(t.uses[use]);
            if (mark[target] == Mark::fresh) {
                mark[target] = Mark::open;
                stack.emplace_back(target, 0);
            } else if (mark[target] == Mark::open) {
                // Only the stack from target upwards belongs to the cycle. With A using B, B using
                // C and C using B, the stack is A, B, C: the path reads "B -> C -> B", B and C are
                // marked bad, and A is not.
                std::string path;
                bool on = false;
                for (const auto &[n, _] : stack) {
                    on = on || n == target;
                    if (!on) continue;
                    path += templates_[n].decl->key.text + " -> ";
                    // Expansion ends because of this mark. A depth first walk meets a closing use
                    // in each cycle there is, both ends of that use become bad, and bad templates
                    // are never expanded, so no chain of instances can go round.
                    templates_[n].bad = true;
                }
                path += templates_[target].decl->key.text;
                error("template-cycle", t.decl->body.uses[use].template_name.at,
                      "template " + quoted(templates_[target].decl->key.text) +
                          " uses itself (" + path + ")");
            }
        }
    }
}

// ---- Arguments

Arg list_arg(std::vector<std::string> items) {
    // The flag is set whatever the number of items, and the byte total covers all of them: "ab"
    // and "cde" give 5.
    Arg a{true, std::move(items), 0};
    for (const std::string &s : a.items) a.bytes += s.size();
    return a;
}

// Builds the arguments of an instance written in a file. The strings are taken as they stand,
// without a scan, so a brace in them is plain text, and it remains so when the value is later put
// into a template string. Any problem yields nullopt, but only after the remaining arguments have
// been looked at.
std::optional<Args> Expander::top_level_args(const UseDecl &u, const Template &t) {
    Args args;
    bool ok = true;
    for (size_t k = 0; k < u.args.size(); ++k) {
        const Field &a = u.args[k];
        const auto p = t.params.find(a.key.text);
        if (p == t.params.end()) continue;  // check_args reports it
        const Value &v = a.value;
        std::vector<std::string> items;
        // Starts from the kind of the whole value, which rules out integers and tables, and is
        // then cleared by any element that is not a string.
        bool strings = v.is_string() || v.kind == Value::Kind::array;
        for (const Value &item : v.as_list()) {
            strings = strings && item.is_string();
            if (item.is_string()) items.push_back(item.text);
        }
        // A parameter for one string does not accept an array, not even one with a single element.
        // A list parameter accepts both forms, and an empty array is a valid list.
        if (!strings || (!p->second && !v.is_string())) {
            error("template-argument", v.at,
                  "argument " + quoted(a.key.text) + " of template " + quoted(t.decl->key.text) +
                      (p->second ? " is a list parameter: a string or an array of strings"
                                 : " must be one string"));
            ok = false;
            continue;
        }
        // items[0] exists here: a parameter for one string gets this far only with a string value,
        // whose list form is the string itself.
        args[a.key.text] = p->second ? list_arg(std::move(items)) : Arg{false, items, items[0].size()};
    }
    // Called even when an argument was already refused, so wrong kinds, unknown names and
    // omissions come out together. Instance 0 stands for text written directly in a file.
    if (!check_args(u, t, 0)) ok = false;
    if (!ok) return std::nullopt;
    return args;
}

// The counterpart of top_level_args for a use inside a template: argument strings may refer to the
// outer instance's parameters, so they are substituted with outer first and judged by what
// results.
std::optional<Args> Expander::nested_args(const UseDecl &u, const Template &t, const Args &outer,
                                          uint32_t outer_instance) {
    Args args;
    bool ok = true;
    for (const Field &a : u.args) {
        const auto p = t.params.find(a.key.text);
        if (p == t.params.end()) continue;
        // Gathers the elements of the whole argument after substitution. An array ["x", "{l}"]
        // with l holding a and b becomes the three values x, a and b.
        std::vector<Value> values;
        for (const Value &item : a.value.as_list())
            subst_items(item, outer, outer_instance, values);
        std::vector<std::string> items;
        bool strings = a.value.is_string() || a.value.kind == Value::Kind::array;
        for (const Value &v : values) {
            strings = strings && v.is_string();
            // Pushed even when the value is not a string, so that the count stays true for the
            // message; strings is then false and the items are not used.
            items.push_back(v.text);
        }
        // The written form must be a string and must give exactly one value. "{l}" therefore fits
        // a parameter for one string when l holds one item, and with three items it is refused
        // with "here it gives 3".
        const bool one = a.value.is_string() && items.size() == 1;
        if (!strings || (!p->second && !one)) {
            error("template-argument", in_instance(a.value.at, outer_instance),
                  "argument " + quoted(a.key.text) + " of template " + quoted(t.decl->key.text) +
                      (p->second ? " is a list parameter: a string or an array of strings"
                                 : " must be one string (here it gives " +
                                       std::to_string(items.size()) + ")"));
            ok = false;
            continue;
        }
        args[a.key.text] = p->second ? list_arg(std::move(items)) : Arg{false, items, items[0].size()};
    }
    if (!check_args(u, t, outer_instance)) ok = false;
    if (!ok) return std::nullopt;
    return args;
}

// Compares names only; the kinds of the values are the callers' concern. It reports each argument
// the template does not know and each parameter left without one, placing the messages in the
// given instance.
bool Expander::check_args(const UseDecl &u, const Template &t, uint32_t instance) {
    bool ok = true;
    std::vector<std::string_view> known;
    for (const auto &[name, _] : t.params) known.push_back(name);
    std::map<std::string_view, bool> seen;
    for (const Field &a : u.args) {
        if (t.params.count(a.key.text)) {
            seen[a.key.text] = true;
            continue;
        }
        std::string message = "unknown argument " + quoted(a.key.text) + " of template " +
                              quoted(t.decl->key.text);
        const std::string_view close = closest(a.key.text, known);
        if (!close.empty()) message += " (did you mean '" + std::string(close) + "'?)";
        error("template-argument", in_instance(a.key.at, instance), message,
              {{t.decl->key.at, "template " + quoted(t.decl->key.text) + " defined here"}});
        ok = false;
    }
    for (const auto &[name, list] : t.params) {
        // There are no default values, so each parameter must be given. charge depends on this
        // when it takes an argument from the map without testing for it. An empty list counts as
        // given.
        if (seen.count(name)) continue;
        error("template-argument", in_instance(u.at, instance),
              "instance of template " + quoted(t.decl->key.text) + " leaves out " +
                  (list ? "list argument " : "argument ") + quoted(name),
              {{t.decl->key.at, "template " + quoted(t.decl->key.text) + " defined here"}});
        ok = false;
    }
    return ok;
}

// ---- What an instance produces

// Counted before it is produced: one entry per name it writes (a list
// element with a list parameter writes one per item) and per instance it
// holds, and one per 64 bytes of the names, so that neither many names nor
// long ones can grow past the limit unseen.
bool Expander::charge(const Frame &f, SourcePlace at) {
    // Must come before produce, because the point is to refuse an instance before its memory is
    // spent. The arguments have to be complete and the template free of errors.
    const uint64_t limit = options_.max_expansion;
    // The instance itself costs one entry, so that even a template with an empty body uses up the
    // limit when repeated.
    uint64_t cost = 1;
    // Also handed to visit_strings as its stop test, so counting breaks off soon after the limit
    // is passed and a huge body is not walked to its end.
    const auto over = [&] { return expanded_ + cost > limit; };
    visit_strings(
        f.t->decl->body,
        [&](const Value &v, Ctx) {
            // count is how many names the string becomes, literal and scalar are bytes repeated in
            // each of them, and list_bytes are the bytes that the items add over all of them.
            uint64_t count = 1, literal = 0, scalar = 0, list_bytes = 0;
            scan(
                v.text, [&](std::string_view text) { literal += text.size(); },
                [&](std::string_view ref) {
                    // Dereferenced without a test: check_strings has matched the reference to a
                    // parameter and check_args has made sure that the parameter has an argument.
                    const Arg &a = f.args.find(ref)->second;
                    if (a.list) {
                        // Assigned and not added, since a string holds at most one list parameter;
                        // a second mention of it adds bytes but no further names.
                        count = a.items.size();
                        list_bytes += a.bytes;
                    } else {
                        scalar += a.bytes;
                    }
                });
            // Take "{p}.{l}" with p = "org" and l = a, bc: count 2, literal 1, scalar 3,
            // list_bytes 3, so 2 * 4 + 3 = 11, which is the length of "org.a" and "org.bc"
            // together. Those 11 bytes add 11 / 64 = 0, and the string costs 2.
            const uint64_t bytes = count * (literal + scalar) + list_bytes;
            // An empty list writes no name but is still charged as one, because the string has to
            // be visited all the same.
            cost += std::max<uint64_t>(count, 1) + bytes / 64;
        },
        over);
    cost += f.t->decl->body.uses.size() + f.t->unpriced;
    if (!over()) {
        // Added only when the whole instance fits, so expanded_ never goes past the limit.
        expanded_ += cost;
        return true;
    }
    if (!over_limit_)
        error("expansion-limit", at,
              "the templates expand to more than " + std::to_string(limit) +
                  " entries here (names written by each instance, counted before they are "
                  "made), the compiler's limit");
    over_limit_ = true;
    return false;
}

// Appends what a reference stands for: item where it names the element's
// list parameter (list), else a string parameter's value. Only strings that
// check_strings has judged are substituted, so every reference names a
// parameter; one that does not is kept as written rather than trusted.
void put_ref(std::string &s, const Args &args, std::string_view ref, const Arg *list = nullptr,
             const std::string *item = nullptr) {
    const auto it = args.find(ref);
    // The list is recognised by its address in args, not by name, so list must point into the same
    // map. item has to be given whenever list is.
    if (it != args.end() && list && &it->second == list) {
        s += *item;
    } else if (it != args.end() && !(list && it->second.list) && !it->second.items.empty()) {
        s += it->second.items[0];
    } else {
        s += '{';
        s += ref;
        s += '}';
    }
}

// Doubled braces come out single, because scan hands them over that way. The result is not scanned
// again, so an argument that contains "{x}" stays literal text.
std::string Expander::subst(std::string_view text, const Args &args) const {
    std::string s;
    scan(
        text, [&](std::string_view literal) { s += literal; },
        [&](std::string_view ref) { put_ref(s, args, ref); });
    return s;
}

// One element of a list: several when it holds a list parameter.
void Expander::subst_items(const Value &v, const Args &args, uint32_t instance,
                           std::vector<Value> &out) const {
    // An integer or a range table stands for one element and cannot multiply, so it goes through
    // as a single value.
    if (!v.is_string()) {
        out.push_back(subst_value(v, args, instance));
        return;
    }
    // A first scan only finds the list parameter, since the number of elements must be known
    // before any is made. The pointer leads into args and serves put_ref as the mark of which
    // reference varies.
    const Arg *list = nullptr;
    scan(
        v.text, [](std::string_view) {},
        [&](std::string_view ref) {
            const auto it = args.find(ref);
            if (it != args.end() && it->second.list) list = &it->second;
        });
    // Makes one element with item in the place of the list parameter. "{p}.{l}" with p = "org" and
    // l = a, b is called twice and gives "org.a" and "org.b", both placed at the template's string
    // within this instance.
    const auto make = [&](const std::string *item) {
        Value r;
        r.kind = Value::Kind::string;
        r.at = in_instance(v.at, instance);
        scan(
            v.text, [&](std::string_view literal) { r.text += literal; },
            [&](std::string_view ref) { put_ref(r.text, args, ref, list, item); });
        out.push_back(std::move(r));
    };
    if (!list) return make(nullptr);
    // With an empty list the loop does not run, and the element disappears from the result.
    for (const std::string &item : list->items) make(&item);
}

Value Expander::subst_list(const Value &v, const Args &args, uint32_t instance) const {
    std::vector<Value> items;
    for (const Value &item : v.as_list()) subst_items(item, args, instance, items);
    // A value written without brackets stays bare if it gives exactly one element. With none or
    // several it becomes an array, so "{l}" with l = a, b is the same as writing ["a", "b"].
    if (v.kind != Value::Kind::array && items.size() == 1) return std::move(items[0]);
    // A lone string with a list parameter is written as its elements.
    Value r;
    r.kind = Value::Kind::array;
    r.at = in_instance(v.at, instance);
    // Allocated even when there are no items, so that merge_groups can reach into the children of
    // an array made here without a test.
    r.children = std::make_unique<Value::Children>();
    r.children->items = std::move(items);
    return r;
}

// A value as written, in an instance's place, with nothing substituted.
Value verbatim(const Value &v, uint32_t instance) {
    Value r;
    r.kind = v.kind;
    r.at = in_instance(v.at, instance);
    r.integer = v.integer;
    r.text = v.text;
    // Children are held by a unique pointer, so each instance needs a deep copy of its own; the
    // template's values must survive for the next instance.
    if (v.children) {
        r.children = std::make_unique<Value::Children>();
        r.children->keys = v.children->keys;
        for (const Value &item : v.children->items) r.children->items.push_back(verbatim(item, instance));
    }
    return r;
}

// A name, an integer or a range table, as an instance has it. Substituted
// where check_strings looks (the string, a range table's bounds); anything
// nested deeper is no name of the language, and is kept as written for
// resolving to report.
Value Expander::subst_value(const Value &v, const Args &args, uint32_t instance) const {
    Value r;
    r.kind = v.kind;
    r.at = in_instance(v.at, instance);
    r.integer = v.integer;
    // The kind is unchanged: text put in for a reference makes a string, even if it is all digits.
    if (v.is_string()) r.text = subst(v.text, args);
    if (v.children) {
        r.children = std::make_unique<Value::Children>();
        r.children->keys = v.children->keys;
        // Only strings directly inside a table are substituted, the same ones visit_strings
        // reaches through range. Anything else was never checked for references, so it is copied
        // as it is.
        for (const Value &item : v.children->items)
            r.children->items.push_back(v.kind == Value::Kind::table && item.is_string()
                                            ? subst_value(item, args, instance)
                                            : verbatim(item, instance));
    }
    return r;
}

Name Expander::subst_name(const Name &n, const Args &args, uint32_t instance, const Template &t,
                          std::string_view what) {
    Name r{subst(n.text, args), in_instance(n.at, instance)};
    // Possible only after substitution, for instance "{p}" with p given as an empty string. The
    // empty name is still returned: the error is recorded and the rest of the instance is
    // produced.
    if (r.text.empty())
        error("template-name", r.at,
              "template " + quoted(t.decl->key.text) + " makes an empty " + std::string(what) +
                  " from " + quoted(n.text));
    return r;
}

// Appends all that one instance makes directly to out; the instances it holds are left to
// expand_instance. The split into single values and lists follows visit_strings, so each string is
// substituted in the way it was checked.
void Expander::produce(const Frame &f, Declarations &out, size_t types) {
    const Declarations &body = f.t->decl->body;
    const Args &args = f.args;
    const uint32_t in = f.instance;
    for (const TypeList &list : body.type_lists) {
        // Earlier instances share this list, so the names present before are skipped by the check
        // below and not reported again.
        const size_t first = out.type_lists[types].names.size();
        for (const Value &n : list.names) subst_items(n, args, in, out.type_lists[types].names);
        // Checked after substitution because an empty text or a NUL byte can come in through an
        // argument. The name stays in the list, with the error pointing to its place in the
        // instance.
        for (size_t k = first; k < out.type_lists[types].names.size(); ++k) {
            const Value &n = out.type_lists[types].names[k];
            if (n.is_string() && (n.text.empty() || n.text.find('\0') != std::string::npos))
                error("template-name", n.at,
                      "template " + quoted(f.t->decl->key.text) + " makes type name " +
                          quoted(n.text) + (n.text.empty() ? " (empty)" : " (with a NUL byte)"));
        }
    }
    // Each instance appends a group declaration of its own, even for a name that exists already;
    // merge_groups joins them once all files are expanded.
    for (const GroupDecl &g : body.groups)
        out.groups.push_back({subst_name(g.key, args, in, *f.t, "group name"),
                              subst_list(g.members, args, in)});
    for (const DeriveDecl &d : body.derives) {
        DeriveDecl r{d.by_id ? Name{d.source.text, in_instance(d.source.at, in)}
                             : subst_name(d.source, args, in, *f.t, "derive source"),
                     d.by_id,
                     {}};
        for (const Field &n : d.names)
            r.names.push_back({subst_name(n.key, args, in, *f.t, "derived name"),
                               subst_value(n.value, args, in)});
        out.derives.push_back(std::move(r));
    }
    for (const ClassDecl &c : body.classes) {
        ClassDecl r;
        r.key = subst_name(c.key, args, in, *f.t, "class name");
        // Copies an optional field if it is present. The key is a fixed word of the language, so
        // its text is kept and only its place moves into the instance, while the value is
        // substituted.
        const auto field = [&](const std::optional<Field> &from, std::optional<Field> &to,
                               bool list) {
            if (!from) return;
            to = Field{{from->key.text, in_instance(from->key.at, in)},
                       list ? subst_list(from->value, args, in)
                            : subst_value(from->value, args, in)};
        };
        // The last argument has to agree with visit_strings: the two ids are checked as single
        // names, permissions and no_rule as lists.
        field(c.id, r.id, false);
        field(c.policy_id, r.policy_id, false);
        field(c.permissions, r.permissions, true);
        field(c.no_rule, r.no_rule, true);
        for (const AllowDecl &a : c.allows) {
            // The three lists start out absent and are set only if the template has them, so an
            // omitted list stays distinguishable from an empty one.
            AllowDecl allow{in_instance(a.at, in), {}, {}, {}};
            if (a.senders) allow.senders = subst_list(*a.senders, args, in);
            if (a.permissions) allow.permissions = subst_list(*a.permissions, args, in);
            if (a.objects) allow.objects = subst_list(*a.objects, args, in);
            r.allows.push_back(std::move(allow));
        }
        for (const AssertionDecl &a : c.nevers) {
            AssertionDecl never{in_instance(a.at, in), {}};
            for (const Field &key : a.fields)
                never.fields.push_back({{key.key.text, in_instance(key.key.at, in)},
                                        key.value.kind == Value::Kind::array
                                            ? subst_list(key.value, args, in)
                                            : subst_value(key.value, args, in)});
            r.nevers.push_back(std::move(never));
        }
        out.classes.push_back(std::move(r));
    }
}

// One instance written in a file, with all it holds, depth first.
void Expander::expand_instance(const Template &t, Args args, SourcePlace at,
                               Declarations &out, size_t types) {
    // Holds instances whose arguments are ready but which have not been charged or produced.
    std::vector<Frame> stack;
    stack.push_back({&t, std::move(args), sources_.add_instance(t.decl->key.text, at)});
    while (!stack.empty() && !over_limit_) {
        // Moved out before the pop, since the frame's arguments are still needed to work out those
        // of its nested uses.
        Frame f = std::move(stack.back());
        stack.pop_back();
        const SourcePlace here = f.instance == 0 ? at : sources_.instance(f.instance).at;
        // The frames that remain are dropped. What was already produced stays in out, next to the
        // error that charge reported.
        if (!charge(f, here)) return;
        produce(f, out, types);
        const std::vector<UseDecl> &uses = f.t->decl->body.uses;
        std::vector<Frame> inner;
        for (size_t k = 0; k < uses.size(); ++k) {
            const Template *child = f.t->uses[k];
            // An unknown or bad template has had its error when it was checked, so the use is
            // passed over here without another message for each instance.
            if (!child || child->bad) continue;
            std::optional<Args> a = nested_args(uses[k], *child, f.args, f.instance);
            if (!a) continue;
            // The place of the use carries the outer instance, which links each instance to the
            // one that holds it. The notes on diagnostics and the comments of the printed form
            // follow that chain outwards.
            const uint32_t id =
                sources_.add_instance(child->decl->key.text, in_instance(uses[k].at, f.instance));
            inner.push_back({child, std::move(*a), id});
        }
        // Pushed in reverse so that the first use is on top. For uses A and B the stack takes B
        // and then A, and A comes out with everything it holds before B starts, which keeps the
        // output in written order.
        for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back(std::move(*it));
    }
}

// The checks finish for all templates before anything is expanded, because an instance may reach
// any of them, and groups are joined last because that needs the output of all files.
void Expander::run() {
    collect();
    for (Template &t : templates_) read_params(t);
    for (Template &t : templates_) {
        check_strings(t);
        link(t);
    }
    // Needs the uses of all templates linked, hence after the loop and not inside it.
    find_cycles();
    for (Declarations &d : declarations_) {
        // collect has moved these elements out, so only emptied shells are left. They are dropped
        // for files without uses too.
        d.templates.clear();
        if (d.uses.empty()) continue;
        // Taken out of the declarations first, so that the file ends up with none and the loop
        // does not read from a structure that expansion is changing.
        std::vector<UseDecl> uses = std::move(d.uses);
        d.uses.clear();
        // The instances' types: one more list, after the file's own.
        TypeList list;
        list.at = uses.front().at;
        if (!d.type_lists.empty()) {
            // Numbering goes on where the file's own list ends: with first_id 100 and three names,
            // the instances' types start at 103. Without a list of its own the file's first type
            // id is used, or 0 if none was given.
            list.first_id = d.type_lists.front().first_id + d.type_lists.front().names.size();
            list.first_given = true;
            list.ids_unknown = d.type_lists.front().ids_unknown;
        } else {
            list.first_id = d.first_type_id.value_or(0);
            list.first_given = d.first_type_id.has_value();
            list.ids_unknown = d.first_type_id_unknown;
        }
        // Taken before the push, so it is the index of the new list. Expansion adds names to that
        // list but no further lists, so the index holds and the list remains the last one.
        const size_t types = d.type_lists.size();
        d.type_lists.push_back(std::move(list));
        for (const UseDecl &u : uses) {
            // Leaves this file's remaining uses. The files after it still have their templates and
            // uses cleared, but nothing more is expanded.
            if (over_limit_) break;
            const auto it = by_name_.find(u.template_name.text);
            if (it == by_name_.end()) {
                std::vector<std::string_view> known;
                for (const auto &[name, _] : by_name_) known.push_back(name);
                std::string message = "unknown template " + quoted(u.template_name.text);
                const std::string_view close = closest(u.template_name.text, known);
                if (!close.empty()) message += " (did you mean '" + std::string(close) + "'?)";
                error("unknown-name", u.template_name.at, message);
                continue;
            }
            const Template &t = templates_[it->second];
            // The reason was reported when the template was checked; its instances would only
            // repeat it.
            if (t.bad) continue;
            std::optional<Args> args = top_level_args(u, t);
            if (!args) continue;
            expand_instance(t, std::move(*args), u.at, d, types);
        }
        // If the instances made no types, the added list goes away again and the file looks as it
        // would have without it.
        if (d.type_lists[types].names.empty()) d.type_lists.pop_back();
    }
    merge_groups();
}

// A template's groups.NAME adds members to group NAME: the members of every
// instance join the group as written at the top level of any file, or else
// as the first instance gave it, in the order of the instances.
void Expander::merge_groups() {
    // First every member moves into its group, then the emptied
    // declarations go: erasing first would move the groups that are
    // merged into.
    std::map<std::string, GroupDecl *, std::less<>> first;
    // The first pass enters the groups written in files and the second those made by instances,
    // and try_emplace keeps the earlier entry. A written group thus becomes the target even if it
    // stands in a later file than the instance.
    for (const bool expanded : {false, true})
        for (Declarations &d : declarations_)
            for (GroupDecl &g : d.groups)
                if ((g.key.at.instance != 0) == expanded) first.try_emplace(g.key.text, &g);
    std::vector<const GroupDecl *> merged;
    for (Declarations &d : declarations_)
        for (GroupDecl &g : d.groups) {
            // Groups written in files are never merged into one another; two of the same name both
            // stay in the declarations.
            if (g.key.at.instance == 0) continue;
            // The lookup cannot fail, since the passes above entered the name of each group. If
            // the entry is the group itself, it is the target and stays.
            GroupDecl *into = first.find(g.key.text)->second;
            if (into == &g) continue;
            Value &to = into->members;
            // A bare single member has to become an array before more can join it: "a" turns into
            // ["a"], and then the new members are appended.
            if (to.kind != Value::Kind::array) {
                Value array;
                array.kind = Value::Kind::array;
                array.at = to.at;
                array.children = std::make_unique<Value::Children>();
                array.children->items.push_back(std::move(to));
                to = std::move(array);
            }
            // An array that came from a file may have no children allocated, in contrast to one
            // made by subst_list.
            if (!to.children) to.children = std::make_unique<Value::Children>();
            if (g.members.kind == Value::Kind::array) {
                for (Value &m : g.members.children->items)
                    to.children->items.push_back(std::move(m));
            } else {
                to.children->items.push_back(std::move(g.members));
            }
            merged.push_back(&g);
        }
    // The pointers lead into different vectors, where a plain comparison has no specified order.
    // std::less gives a total order, and the binary search has to use the same one.
    std::sort(merged.begin(), merged.end(), std::less<>());
    for (Declarations &d : declarations_) {
        size_t kept = 0;
        for (size_t k = 0; k < d.groups.size(); ++k) {
            // The address of slot k is what was recorded. Kept groups move only to lower slots, so
            // slot k still holds its original group when it is tested.
            if (std::binary_search(merged.begin(), merged.end(), &d.groups[k], std::less<>()))
                continue;
            // The test avoids moving a group onto itself, which happens for all groups before the
            // first one that is dropped.
            if (kept != k) d.groups[kept] = std::move(d.groups[k]);
            ++kept;
        }
        d.groups.resize(kept);
    }
}

}  // namespace

void expand_templates(std::vector<Declarations> &declarations, SourceSet &sources,
                      std::vector<Diagnostic> &diagnostics, const CompileOptions &options) {
    // The Expander lives only for this call; the results are the changed declarations, the
    // instances added to sources and the diagnostics.
    Expander(declarations, sources, diagnostics, options).run();
}

Expansion expand_files(std::vector<SourceFile> files, const CompileOptions &options) {
    Expansion e;
    // All files are added before any is read, so the index in the next loop is the one the places
    // in the declarations carry.
    for (SourceFile &f : files) e.sources.add(std::move(f.path), std::move(f.text));
    for (uint32_t f = 0; f < e.sources.size(); ++f)
        e.declarations.push_back(read_source(e.sources, f, e.diagnostics));
    // One file that failed to parse holds back expansion in all of them, because a template it
    // defines would be missing and each use of it would be reported as unknown.
    if (std::all_of(e.declarations.begin(), e.declarations.end(),
                    [](const Declarations &d) { return d.parsed; }))
        expand_templates(e.declarations, e.sources, e.diagnostics, options);
    // Comes after reading and expanding, so that the errors of both are present when the notes
    // about instances are attached.
    add_instance_notes(e.diagnostics, e.sources);
    // The comparison adds 1 or 0, so only diagnostics of error severity are counted.
    for (const Diagnostic &d : e.diagnostics) e.errors += d.severity == Severity::error;
    return e;
}

// ---- Printing

namespace {

// Writes declarations back as TOML, with comments that tell which instance made what follows. Text
// gathers in out_, and last_ remembers whose output the reader is currently in, so that a comment
// appears only at a change. An object serves for one run.
class Printer {
public:
    explicit Printer(const SourceSet &sources) : sources_(sources) {}
    std::string run(const Declarations &d);

private:
    // A comment line before what instance made, when it differs from the
    // last one written at this level.
    void mark(uint32_t instance, std::string_view indent = "") {
        if (instance == last_) return;
        last_ = instance;
        // Returning from an instance's output to text of the file needs a comment too, or the
        // lines would seem to belong to the instance named last.
        if (instance == 0) {
            out_ += std::string(indent) + "# (written in the file)\n";
            return;
        }
        std::string chain;
        // The place passed in has no file or position and only carries the instance; the notes
        // that come back describe the chain, one for each instance in it.
        for (const Note &n : instance_notes({kNoFile, 0, 0, instance}, sources_)) {
            const SourcePlace &at = std::get<SourcePlace>(n.where);
            chain += (chain.empty() ? "" : ", ") + n.message + " at " + sources_.path(at.file) +
                     ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
        }
        out_ += std::string(indent) + "# " + chain.substr(3) + "\n";  // "instance of ..., in ..."
    }
    void value(const Value &v);
    void list(const Value &v);  // one element a line where instances made them
    void assertion(const std::string &header, const AssertionDecl &a);

    const SourceSet &sources_;
    std::string out_;
    uint32_t last_ = 0;
};

void Printer::value(const Value &v) {
    switch (v.kind) {
        case Value::Kind::string:
            out_ += toml_string(v.text);
            return;
        case Value::Kind::integer:
            out_ += std::to_string(v.integer);
            return;
        case Value::Kind::array: {
            out_ += "[";
            for (size_t k = 0; k < v.items().size(); ++k) {
                if (k) out_ += ", ";
                value(v.items()[k]);
            }
            out_ += "]";
            return;
        }
        case Value::Kind::table: {
            out_ += "{ ";
            // keys and items run in parallel: keys[k] names items[k].
            for (size_t k = 0; k < v.items().size(); ++k) {
                if (k) out_ += ", ";
                out_ += toml_key(v.children->keys[k]) + " = ";
                value(v.items()[k]);
            }
            out_ += " }";
            return;
        }
        case Value::Kind::other:
            // Only a source with errors holds one; expand prints none.
            out_ += "\"\"";
            return;
    }
}

void Printer::list(const Value &v) {
    // Without a member from an instance there is nothing to mark, and the list stays on one line.
    const bool made = std::any_of(v.items().begin(), v.items().end(),
                                  [](const Value &i) { return i.at.instance != 0; });
    if (v.kind != Value::Kind::array || !made) return value(v);
    out_ += "[\n";
    // Members are compared with the instance of the surrounding entry, so those from the same
    // instance get no comment. The value is put back at the end, because the next entry must be
    // compared with this entry and not with its last member.
    const uint32_t outer = last_;
    last_ = outer;
    for (const Value &item : v.items()) {
        mark(item.at.instance, "    ");
        out_ += "    ";
        value(item);
        out_ += ",\n";
    }
    out_ += "]";
    last_ = outer;
}

std::string Printer::run(const Declarations &d) {
    if (d.policy_id) {
        out_ += "policy_id = ";
        value(d.policy_id->value);
        out_ += "\n";
    }
    // The file's own types and its instances' follow one another.
    if (!d.type_lists.empty()) {
        const TypeList &first = d.type_lists.front();
        // The number is printed only if it was given. The first list is the file's own if it has
        // one, else the one run() added, which took over the file's number.
        if (first.first_given) out_ += "first_type_id = " + std::to_string(first.first_id) + "\n";
        out_ += "types = [\n";
        // Printing the lists in one array keeps the ids, since the list of the instances is
        // numbered on from the file's own.
        for (const TypeList &t : d.type_lists)
            for (const Value &n : t.names) {
                mark(n.at.instance, "    ");
                out_ += "    ";
                value(n);
                out_ += ",\n";
            }
        out_ += "]\n";
        // Set back because the next table starts at the outer level, where unmarked text means
        // text of the file.
        last_ = 0;
    }
    if (!d.groups.empty()) {
        out_ += "\n[groups]\n";
        for (const GroupDecl &g : d.groups) {
            mark(g.key.at.instance);
            out_ += toml_key(g.key.text) + " = ";
            list(g.members);
            out_ += "\n";
        }
    }
    // One table per source and per class, as TOML wants each once.
    std::vector<std::pair<std::string, std::vector<const DeriveDecl *>>> derives;
    std::map<std::string, size_t, std::less<>> derive_at;
    for (const DeriveDecl &v : d.derives) {
        // The two prefixes keep a source given by id apart from one given by name, even if their
        // texts are equal.
        const std::string key = (v.by_id ? "derive_id." : "derive.") + toml_key(v.source.text);
        // The map gives the position in derives and the vector keeps the order of first
        // appearance. size() is read before the push, so it is the index that the new entry gets.
        const auto [it, fresh] = derive_at.try_emplace(key, derives.size());
        if (fresh) derives.push_back({key, {}});
        derives[it->second].second.push_back(&v);
    }
    for (const auto &[key, parts] : derives) {
        last_ = 0;
        out_ += "\n[" + key + "]\n";
        for (const DeriveDecl *v : parts)
            for (const Field &n : v->names) {
                mark(n.key.at.instance);
                out_ += toml_key(n.key.text) + " = ";
                value(n.value);
                out_ += "\n";
            }
    }
    std::vector<std::pair<std::string, std::vector<const ClassDecl *>>> classes;
    std::map<std::string, size_t, std::less<>> class_at;
    for (const ClassDecl &c : d.classes) {
        const auto [it, fresh] = class_at.try_emplace(c.key.text, classes.size());
        if (fresh) classes.push_back({c.key.text, {}});
        classes[it->second].second.push_back(&c);
    }
    for (const auto &[name, parts] : classes) {
        const std::string key = "class." + toml_key(name);
        last_ = 0;
        bool header = false;
        // The plain fields of all parts come before any allow or never table, since in TOML a key
        // after such a header would belong to that table and not to the class.
        for (const ClassDecl *c : parts)
            for (const auto &[field, label] :
                 {std::pair{&c->id, "id"}, {&c->policy_id, "policy_id"},
                  {&c->permissions, "permissions"}, {&c->no_rule, "no_rule"}}) {
                if (!*field) continue;
                // Written at the first field found. A class with only allow or never tables gets
                // no header of its own, which TOML permits, as the longer table names imply it.
                if (!header) out_ += "\n[" + key + "]\n";
                header = true;
                mark((*field)->key.at.instance);
                out_ += std::string(label) + " = ";
                value((*field)->value);
                out_ += "\n";
            }
        for (const ClassDecl *c : parts)
            for (const AllowDecl &a : c->allows) {
                out_ += "\n";
                if (a.at.instance != 0) {
                    // A value that differs from the instance makes mark write its comment, so two
                    // allow tables made by the same instance each get one. Tables written in the
                    // file get none.
                    last_ = ~uint32_t{0};
                    mark(a.at.instance);
                }
                out_ += "[[" + key + ".allow]]\n";
                for (const auto &[field, label] :
                     {std::pair{&a.senders, "senders"}, {&a.permissions, "permissions"},
                      {&a.objects, "objects"}}) {
                    if (!*field) continue;
                    out_ += std::string(label) + " = ";
                    value(**field);
                    out_ += "\n";
                }
            }
        for (const ClassDecl *c : parts)
            for (const AssertionDecl &a : c->nevers) assertion("[[" + key + ".never]]", a);
    }
    for (const AssertionDecl &a : d.never_reach) assertion("[[never_reach]]", a);
    // Moves the text out, so the Printer is spent afterwards.
    return std::move(out_);
}

// An assertion table with its keys as written (the instance's values put in).
void Printer::assertion(const std::string &header, const AssertionDecl &a) {
    out_ += "\n";
    // Forces the comment as for the allow tables, since each assertion is a table that should be
    // readable on its own.
    if (a.at.instance != 0) {
        last_ = ~uint32_t{0};
        mark(a.at.instance);
    }
    out_ += header + "\n";
    for (const Field &field : a.fields) {
        out_ += toml_key(field.key.text) + " = ";
        value(field.value);
        out_ += "\n";
    }
}

}  // namespace

// Prints the declarations of one file; sources is needed to turn instances into template names and
// places.
std::string print_expanded(const Declarations &declarations, const SourceSet &sources) {
    return Printer(sources).run(declarations);
}

}  // namespace tavril::policy
