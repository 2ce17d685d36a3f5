// source_text.cpp: the source's allows as the query commands print them.
#include "source_text.h"

#include "policy/text.h"

namespace tavril::tool {

namespace {

// Words the allows behind an answer, as text through allow_text and as JSON through rules_json.
// Both take their positions from policy::Places, which is optional because a policy file may come
// without a usable source map. In that case granting_allows yields nothing, rules_json yields
// null, and no_places_hint tells the user why. An empty list of items reads "none", so no part of
// the sentence is left blank.
std::string items_text(const std::vector<policy::AllowItem> &items) {
    std::string out;
    for (const policy::AllowItem &i : items) {
        if (!out.empty()) out += ", ";
        out += policy::display_name(i.text);
        if (i.kind == policy::AllowItem::Kind::group) out += " (group)";
    }
    return out.empty() ? "none" : out;
}

}  // namespace

// Gives path:line:column, the form in which compilers commonly print positions.
std::string place_text(const policy::Places &places, const policy::SourcePlace &at) {
    return policy::display_name(places.path(at)) + ":" + std::to_string(at.line) + ":" +
           std::to_string(at.column);
}

// An allow a template instance made stands at the template's line; the
// instances it came through follow, innermost first.
std::string instances_text(const policy::Places &places, const policy::AllowPlace &allow) {
    std::string out;
    // The first instance opens the parenthesis and later ones follow a comma, as in " (in instance
    // at a.toml:3:1, in instance at b.toml:9:1)". Without instances nothing is added, not even the
    // closing parenthesis.
    for (const policy::SourcePlace &at : allow.instances)
        out += (out.empty() ? " (in instance at " : ", in instance at ") + place_text(places, at);
    return out.empty() ? out : out + ")";
}

std::string allow_text(const policy::Places &places, const policy::AllowPlace &allow) {
    std::string perms;
    for (const policy::AllowPermission &p : allow.permissions)
        perms += (perms.empty() ? "" : ", ") + policy::display_name(p.name);
    return place_text(places, allow.at) + instances_text(places, allow) + ": allow of " +
           policy::display_name(allow.class_name) +
           ": senders " + items_text(allow.senders) + "; permissions " +
           (perms.empty() ? "none" : perms) + "; objects " + items_text(allow.objects);
}

nlohmann::json place_json(const policy::Places &places, const policy::SourcePlace &at) {
    // The path goes in as it is, without display_name, so that a program can open it.
    return {{"file", std::string(places.path(at))}, {"line", at.line}, {"column", at.column}};
}

nlohmann::json rules_json(const std::optional<policy::Places> &places,
                          const std::vector<size_t> &allows) {
    // Null says that the places are unknown, while [] says that they are known and no allow was
    // listed.
    if (!places) return nullptr;
    nlohmann::json out = nlohmann::json::array();
    // Each k indexes places->allows without a check, so the indexes must come from the same
    // Places.
    for (const size_t k : allows) out.push_back(place_json(*places, places->allows[k].at));
    return out;
}

std::string no_places_hint(const LoadedPolicy &in) {
    // A map that is there but unreadable is told apart from one that is absent, since only the
    // latter is helped by compiling without --strip. The first problem stands for all of them.
    if (!in.source_map_problems.empty())
        return "the policy file's source map cannot be read (" +
               in.source_map_problems.front().message +
               "; `tavril verify` lists its problems), so the allows behind the answer cannot "
               "be named: give the sources instead of the file";
    return "the policy file has no source map, so the allows behind the answer cannot be "
           "named: give the sources instead of the file, or compile without --strip";
}

std::vector<size_t> granting_allows(const std::optional<policy::Places> &places,
                                    const std::string &class_name, const std::string &perm,
                                    uint32_t sender, uint32_t object) {
    // The same empty result as when no allow grants the request; a caller that must tell the two
    // apart looks at places itself.
    if (!places) return {};
    return places->granting(class_name, perm, sender, object);
}

}  // namespace tavril::tool
