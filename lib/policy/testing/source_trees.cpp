// source_trees.cpp: two trees of a TOML text compared, and the scanner held
// to toml++.
#include "policy/testing/source_trees.h"

#include <toml++/toml.h>

#include <vector>

#include "policy/source_limits.h"
#include "policy/source_names.h"
#include "policy/source_scan.h"
#include "policy/source_toml.h"

namespace tavril::policy {
namespace {

using Id = SourceTree::Id;
using Kind = SourceTree::Kind;

const char *kind_name(Kind k) {
    switch (k) {
        case Kind::string:
            return "string";
        case Kind::integer:
            return "integer";
        case Kind::array:
            return "array";
        case Kind::table:
            return "table";
        case Kind::other:
            return "other";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets
    // compilers warn about a Kind that is added without a case.
    return "?";
}

std::string place(uint32_t line, uint32_t column) {
    return std::to_string(line) + ":" + std::to_string(column);
}

// A value without its children: kind, place, and a string's or integer's value.
std::string describe(const SourceTree &t, Id n) {
    // Comparison::node compares nodes by this text, so what is left out here goes unnoticed there.
    // For Kind::other that is the value: two such nodes match on kind and place alone.
    std::string out = kind_name(t.kind(n));
    if (t.kind(n) == Kind::string) out += " " + quoted(t.text(n));
    if (t.kind(n) == Kind::integer) out += " " + std::to_string(t.integer(n));
    // With the number of children in the text, arrays or tables of different size already differ
    // before their children are walked.
    if (t.kind(n) == Kind::array || t.kind(n) == Kind::table)
        out += " of " + std::to_string(t.size(n));
    return out + " at " + place(t.line(n), t.column(n));
}

// Walks both trees in step, depth first, and returns the first difference as text; an empty string
// means none was found. It keeps references, so both trees must outlive it.
class Comparison {
public:
    Comparison(const SourceTree &a, const SourceTree &b) : a_(a), b_(b) {}

    // The first difference under nodes x (of a) and y (of b) at path.
    std::string node(Id x, Id y, const std::string &path) const {
        const std::string left = describe(a_, x), right = describe(b_, y);
        if (left != right) return at(path) + left + " against " + right;
        if (a_.kind(x) == Kind::array) return items(x, y, path);
        if (a_.kind(x) == Kind::table) return entries(x, y, path);
        return {};
    }

private:
    static std::string at(const std::string &path) {
        return (path.empty() ? std::string("the root") : path) + ": ";
    }
    // Both lists have the same length here, because node() has compared the descriptions, counts
    // included.
    std::string items(Id x, Id y, const std::string &path) const {
        const std::vector<Id> p = a_.items(x), q = b_.items(y);
        for (size_t k = 0; k < p.size() && k < q.size(); ++k) {
            std::string d = node(p[k], q[k], path + "[" + std::to_string(k) + "]");
            if (!d.empty()) return d;
        }
        return {};
    }
    // Entries are paired by position, not looked up by key, so the same keys in another order
    // count as a difference. For each pair the key is compared first, then the key's place, then
    // the value.
    std::string entries(Id x, Id y, const std::string &path) const {
        const std::vector<Id> p = a_.entries(x), q = b_.entries(y);
        for (size_t k = 0; k < p.size() && k < q.size(); ++k) {
            const std::string_view key = a_.key(p[k]);
            const std::string under = (path.empty() ? "" : path + ".") + quoted(key);
            // Reported at the table's own path, since the two sides do not agree on a key to
            // extend it with.
            if (key != b_.key(q[k]))
                return at(path) + "entry " + std::to_string(k) + " is key " + quoted(key) +
                       " against " + quoted(b_.key(q[k]));
            // The key's place needs its own check: describe() covers only the place of the value.
            const std::string left = place(a_.key_line(p[k]), a_.key_column(p[k]));
            const std::string right = place(b_.key_line(q[k]), b_.key_column(q[k]));
            if (left != right) return at(under) + "key at " + left + " against " + right;
            std::string d = node(p[k], q[k], under);
            if (!d.empty()) return d;
        }
        return {};
    }

    const SourceTree &a_, &b_;
};

// Expects the caller to have written the indent and any key, and finishes the line with the node's
// description. Children follow two spaces deeper, each through a recursive call.
void dump(const SourceTree &t, Id n, const std::string &indent, std::string &out) {
    out += describe(t, n) + "\n";
    const bool table = t.kind(n) == Kind::table;
    if (!table && t.kind(n) != Kind::array) return;
    for (const Id c : table ? t.entries(n) : t.items(n)) {
        out += indent + "  ";
        // Only table entries are asked for a key; array items get the indent alone.
        if (table) out += quoted(t.key(c)) + "@" + place(t.key_line(c), t.key_column(c)) + " = ";
        dump(t, c, indent + "  ", out);
    }
}

}  // namespace

// Starts at both roots with an empty path, which messages show as "the root".
std::string tree_difference(const SourceTree &a, const SourceTree &b) {
    return Comparison(a, b).node(SourceTree::root(), SourceTree::root(), "");
}

std::string tree_text(const SourceTree &tree) {
    std::string out;
    dump(tree, SourceTree::root(), "", out);
    return out;
}

// A syntax error becomes nullopt, with its place and description in error when the caller passed
// one. Only toml::parse_error is caught; other exceptions go on to the caller.
std::optional<SourceTree> toml_tree(const SourceSet &sources, uint32_t file, std::string *error) {
    try {
        const toml::table root = toml::parse(sources.text(file), sources.path(file));
        return tree_of_toml(root, sources, file);
    } catch (const toml::parse_error &e) {
        if (error) {
            const toml::source_position p = e.source().begin;
            *error = place(p.line, p.column) + ": " + std::string(e.description());
        }
        return std::nullopt;
    }
}

namespace {

// Cut into pieces (before lines that begin with '['), the text is taken
// as it is whole, to the same tree: a few cuts, and one before every such line.
bool same_in_pieces(std::string_view text, const std::optional<SourceTree> &whole,
                    std::string &problem) {
    // whole must be the scan of this same text in one go. The first number of pieces that
    // disagrees ends the loop and sets problem.
    for (const unsigned pieces : {2u, 3u, 1000u}) {
        const std::optional<SourceTree> cut = scan_source(text, pieces);
        const std::string in = "in up to " + std::to_string(pieces) + " pieces, ";
        // Whether the text is taken at all is settled first, since trees can be compared only when
        // both exist.
        if (cut.has_value() != whole.has_value()) {
            problem = in + (cut ? "the scanner takes a text it does not take whole"
                                : "the scanner does not take a text it takes whole");
            return false;
        }
        // Both scans refused the text, so there is no tree on either side and *whole must not be
        // read.
        if (!cut) continue;
        const std::string difference = tree_difference(*whole, *cut);
        if (difference.empty()) continue;
        problem = in + "the scanner's tree against its tree of the whole: " + difference;
        return false;
    }
    return true;
}

}  // namespace

// An empty problem in the verdict means no disagreement was found. The scanner is first held to
// itself in pieces, then to toml++; an early return leaves the later fields at their defaults.
ScanVerdict check_scan(std::string_view text) {
    SourceSet sources;
    sources.add("scan.toml", std::string(text));
    ScanVerdict v;
    const std::optional<SourceTree> scanned = scan_source(sources.text(0));
    v.scanned = scanned.has_value();
    if (!same_in_pieces(sources.text(0), scanned, v.problem)) return v;
    // A text beyond the limits is never given to toml++, so its verdict says only whether the
    // scanner took it.
    if (check_source_limits(sources, 0)) {
        v.beyond_limits = true;
        return v;
    }
    const std::optional<SourceTree> parsed = toml_tree(sources, 0, &v.toml_error);
    v.toml_parsed = parsed.has_value();
    // The scanner may refuse what toml++ takes: that sets no problem and shows only in scanned and
    // toml_parsed. The reverse, checked next, is a problem.
    if (!scanned) return v;
    if (!parsed) {
        v.problem = "the scanner takes a text that toml++ refuses (" + v.toml_error + ")\n" +
                    "the scanner's tree:\n" + tree_text(*scanned);
        return v;
    }
    // toml++'s tree is passed first, so in the message its side stands before "against" and the
    // scanner's after it.
    const std::string difference = tree_difference(*parsed, *scanned);
    if (!difference.empty())
        v.problem = "toml++'s tree against the scanner's: " + difference + "\ntoml++'s tree:\n" +
                    tree_text(*parsed) + "the scanner's:\n" + tree_text(*scanned);
    return v;
}

}  // namespace tavril::policy
