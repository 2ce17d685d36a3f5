// check.h: a policy's assertions held against its grants.
//
// The grants of each class are indexed once, by permission; a never rule
// is then answered by intersecting the interval sets of the grants it
// names with its own (senders and objects, exemptions taken out), never by
// expanding sender × object pairs. A grant is an allow of the source (the
// compiler's check, which names the allows that break a rule) or the rules
// of a policy file's sender records (verify's, over the file's own grants).
// never_reach rules walk the derived-name graph breadth first, from every
// start type at once, so the chain found is a shortest one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "assertion.h"
#include "model.h"
#include "query.h"

namespace tavril::policy {

// Every sender of senders holds each of permissions (indexes into the
// class's permission names) on every object of objects.
struct Grant {
    TypeSet senders;
    TypeSet objects;
    std::vector<uint32_t> permissions;
};

// The grants of one class, and its permission names (each once).
struct ClassGrants {
    std::string name;
    std::vector<std::string> permissions;
    std::vector<Grant> grants;
};

// The grants of a model's classes as the library answers them: for the
// first class of each name and each rule slot, one grant per set of objects
// (a rule's effective ranges) with the senders whose rule grants exactly
// those, naming the permissions that select the slot; one_per_record: one
// grant per sender record and slot instead, in record order. The class's
// policy id is not looked at: an assertion holds whichever policy is in force.
std::vector<ClassGrants> model_grants(const Policy &policy, bool one_per_record = false);

struct Request {
    uint32_t sender = 0;
    std::string permission;
    uint32_t object = 0;
    bool operator==(const Request &) const = default;
};

// A grant that breaks a never rule, and what of it does.
struct BreakingGrant {
    size_t grant = 0;                      // index into its class's grants
    TypeSet senders;                       // its senders the rule forbids
    TypeSet objects;                       // its objects the rule forbids
    std::vector<std::string> permissions;  // the rule's permissions it grants
};

struct NeverBroken {
    size_t assertion = 0;  // index into Assertions::never
    std::vector<BreakingGrant> grants;
    // The first requests that break it, by the rule's permission order, then
    // sender, then object; and how many distinct requests break it in all.
    std::vector<Request> examples;
    uint64_t requests = 0;
};

struct ReachBroken {
    size_t assertion = 0;           // index into Assertions::never_reach
    std::vector<DerivedEdge> chain;  // a shortest chain, views of the policy's names
};

struct Findings {
    std::vector<NeverBroken> never;  // ascending by assertion
    std::vector<ReachBroken> reach;  // ascending by assertion
    bool ok() const { return never.empty() && reach.empty(); }
};

inline constexpr size_t kExampleRequests = 3;

// Every broken assertion of assertions. A never rule over a class or a
// permission that classes lack is broken by nothing. The derived names are
// policy's.
Findings check_assertions(const Assertions &assertions, const std::vector<ClassGrants> &classes,
                          const Policy &policy, size_t examples = kExampleRequests);

// policy.assertions against model_grants(policy).
Findings check_policy(const Policy &policy, size_t examples = kExampleRequests);

// For messages: "\"user\" purge on \"queue_x\"" and "\"shell\" -run-> \"user\"
// -child-> \"admin\"", types by name (an id without one as its number),
// quoted by quote (quote_name; the compiler's messages use quoted).
using Quote = std::string (*)(std::string_view);
std::string request_text(const Policy &policy, const Request &request, Quote quote = nullptr);
std::string chain_text(const Policy &policy, const std::vector<DerivedEdge> &chain,
                       Quote quote = nullptr);
// "\"user\" purge on \"queue_x\", ... (7 requests in all)".
std::string examples_text(const Policy &policy, const NeverBroken &broken, Quote quote = nullptr);

}  // namespace tavril::policy
