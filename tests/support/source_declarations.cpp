// source_declarations.cpp: a read's declarations and diagnostics as text.
#include "support/source_declarations.h"

#include <optional>
#include <ostream>
#include <sstream>

namespace tavril::test {
namespace {

namespace policy = tavril::policy;

// File, line and column, such as "0:12:5". A nonzero instance is added as "0:12:5#2", so places
// that differ only in their instance still give different text.
std::string at(const policy::SourcePlace &p) {
    return std::to_string(p.file) + ":" + std::to_string(p.line) + ":" + std::to_string(p.column) +
           (p.instance ? "#" + std::to_string(p.instance) : "");
}

// Calls itself for nested values, with braces around the children. The kind is printed as its
// number, and the integer and text are printed whatever the kind is, so a difference in a field
// that the kind may not use shows as well.
void dump(std::ostream &out, const policy::Value &v) {
    out << "<" << static_cast<int>(v.kind) << "@" << at(v.at) << " " << v.integer << " '" << v.text
        << "'";
    if (v.children) {
        out << " {";
        for (size_t k = 0; k < v.children->items.size(); ++k) {
            // There may be fewer keys than items, or none at all; an item without a key is printed
            // bare.
            if (k < v.children->keys.size()) out << v.children->keys[k] << "=";
            dump(out, v.children->items[k]);
        }
        out << "}";
    }
    out << ">";
}

void dump(std::ostream &out, const policy::Name &n) { out << "'" << n.text << "'@" << at(n.at); }

void dump(std::ostream &out, const policy::Field &f) {
    dump(out, f.key);
    out << "=";
    dump(out, f.value);
}

// A key that may be missing: "-" for none.
template <class T>
void dump(std::ostream &out, const std::optional<T> &v) {
    // The overload for T has to be declared above this template: argument-dependent lookup
    // searches the namespaces of the argument types, and these overloads are not in them. The
    // space at the end separates optional parts that are printed one after another.
    if (v)
        dump(out, *v);
    else
        out << "-";
    out << " ";
}

// Serves both the assertions inside a class and those at the top level of the declarations. Each
// takes one indented line.
void dump(std::ostream &out, const policy::AssertionDecl &a) {
    out << "  assertion@" << at(a.at);
    for (const policy::Field &f : a.fields) dump(out << " ", f);
    out << "\n";
}

// Prints kind by kind, not in source order; within a kind the order is that of its vector. The
// recorded places still show where each declaration stood. A field added to the declarations has
// to be printed here too, or two reads that differ in it would compare equal.
void dump(std::ostream &out, const policy::Declarations &d) {
    out << "file " << d.file << " parsed " << d.parsed << "\n";
    dump(out << "policy_id ", d.policy_id);
    out << "\n";
    for (const policy::TypeList &t : d.type_lists) {
        out << "types@" << at(t.at) << " " << t.first_id << " " << t.first_given << " "
            << t.ids_unknown;
        for (const policy::Value &n : t.names) dump(out << " ", n);
        out << "\n";
    }
    for (const policy::GroupDecl &g : d.groups) {
        dump(out << "group ", g.key);
        dump(out << " ", g.members);
        out << "\n";
    }
    for (const policy::DeriveDecl &x : d.derives) {
        dump(out << "derive " << x.by_id << " ", x.source);
        for (const policy::Field &f : x.names) dump(out << " ", f);
        out << "\n";
    }
    for (const policy::ClassDecl &c : d.classes) {
        dump(out << "class ", c.key);
        out << " ";
        dump(out, c.id);
        dump(out, c.policy_id);
        dump(out, c.permissions);
        dump(out, c.no_rule);
        out << "\n";
        // Allows, and after them the nevers, follow their class on indented lines, so each one can
        // be matched to its class.
        for (const policy::AllowDecl &a : c.allows) {
            out << "  allow@" << at(a.at) << " ";
            dump(out, a.senders);
            dump(out, a.permissions);
            dump(out, a.objects);
            out << "\n";
        }
        for (const policy::AssertionDecl &a : c.nevers) dump(out, a);
    }
    for (const policy::AssertionDecl &a : d.never_reach) dump(out, a);
    for (const policy::TemplateDecl &t : d.templates) {
        dump(out << "template ", t.key);
        out << " ";
        dump(out, t.params);
        dump(out, t.list_params);
        out << "\n";
        dump(out, t.body);
        // Closes the body's text, so that what belongs to the template stays apart from the
        // declarations printed after it.
        out << "end template\n";
    }
    for (const policy::UseDecl &u : d.uses) {
        dump(out << "use ", u.template_name);
        out << "@" << at(u.at);
        for (const policy::Field &f : u.args) dump(out << " ", f);
        out << "\n";
    }
    out << "first_type_id " << (d.first_type_id ? std::to_string(*d.first_type_id) : "-") << " "
        << d.first_type_id_unknown << "\n";
}

}  // namespace

std::string declarations_text(const policy::Declarations &declarations) {
    std::ostringstream out;
    dump(out, declarations);
    return out.str();
}

std::string diagnostics_text(const std::vector<policy::Diagnostic> &diagnostics,
                             const policy::SourceSet &sources) {
    std::string out;
    // Nothing is put between two diagnostics here; any line break comes from the rendered text
    // itself.
    for (const policy::Diagnostic &d : diagnostics)
        out += std::string(d.id) + " " + policy::render(d, sources, false);
    return out;
}

}  // namespace tavril::test
