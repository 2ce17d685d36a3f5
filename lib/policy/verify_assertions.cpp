// verify_assertions.cpp: the assertions blob of a policy file, and the file's
// grants held against it. A tool that edits a compiled file, or writes one
// of its own, cannot slip a grant past an assertion the file carries.
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "check.h"
#include "format.h"
#include "verify.h"

namespace tavril::policy {

namespace {

// Checks the decoded assertions blob in two passes and gathers what it finds as diagnostics. The
// first pass looks at the stored rules themselves: the order and bounds of their type intervals,
// and whether the classes and permissions they name exist in the model. The second has
// check_assertions hold the grants against the model's assertions and reports broken rules at the
// place where the blob stores them. The verifier keeps references and string views into its
// arguments, so these must outlive it.
class AssertionVerifier {
public:
    AssertionVerifier(const DecodedFile &d, const DecodedAssertions &a, const Policy &model,
                      const std::vector<ClassGrants> &grants)
        : d_(d), a_(a), model_(model), grants_(grants), label_(d.layout.blobs[a.place].label) {
        for (const Class &c : model.classes) {
            // Classes that share a name pool their permissions in one set. The keys and the set's
            // members are views of the model's strings, not copies.
            auto &names = classes_[std::string_view(c.name)];
            for (const Permission &p : c.permissions) names.insert(p.name);
        }
    }

    std::vector<Diagnostic> run() {
        // A wrong tag is just a warning: the rules were decoded all the same, so the checks below
        // still run.
        if (a_.blob_type != kAssertionsTag)
            add("file-header", Severity::warning, "", d_.layout.blobs[a_.place].offset,
                "the blob_type word holds " + tag_name(a_.blob_type) + ", not " +
                    tag_name(kAssertionsTag));
        for (size_t i = 0; i < a_.never.size(); ++i) check_never(i, a_.never[i]);
        for (size_t i = 0; i < a_.reach.size(); ++i) check_reach(i, a_.reach[i]);
        recheck();
        // Moves the findings out, so a verifier is good for one run.
        return std::move(problems_);
    }

private:
    void add(std::string_view id, Severity s, std::string record, uint64_t at,
             std::string message) {
        problems_.push_back(file_problem(id, s, {label_, std::move(record), at}, std::move(message)));
    }

    // Reports at most the first problem of a set, then stops. The default limit is the highest
    // 32-bit id, so sets of senders and of chain ends are in effect unbounded.
    void check_set(const std::string &record, const DecodedAssertions::Set &set, const char *what,
                   uint32_t limit = 0xFFFFFFFFu) {
        for (size_t k = 0; k < set.intervals.size(); ++k) {
            const TypeInterval &i = set.intervals[k];
            // Intervals take 8 bytes apiece in one array that the sets index into: with first 3
            // and k 2 the place is 40 bytes past intervals_at. The sum is made in 64 bits so that
            // a large first cannot wrap.
            const uint64_t at = a_.intervals_at + (uint64_t{set.first} + k) * 8;
            if (i.high < i.low) {
                add("file-order", Severity::error, record, at,
                    std::string("an interval of its ") + what + " runs from " +
                        std::to_string(i.low) + " down to " + std::to_string(i.high));
                return;
            }
            // Touching intervals count as well as overlapping ones: after 5-9, a low of 10 is
            // reported and 11 is not. The addition is 64-bit because a high of 0xFFFFFFFF plus one
            // would otherwise wrap to 0 and hide the overlap.
            if (k > 0 && uint64_t{set.intervals[k - 1].high} + 1 >= i.low) {
                add("file-order", Severity::warning, record, at,
                    std::string("the intervals of its ") + what +
                        " do not ascend apart; they are merged");
                return;
            }
            if (i.high > limit) {
                add("file-bounds", Severity::warning, record, at,
                    std::string("its ") + what + " reach type id " + std::to_string(i.high) +
                        ", above 65535, which no object has");
                return;
            }
        }
    }

    void check_never(size_t i, const DecodedAssertions::Never &n) {
        const std::string record = "never rule " + std::to_string(i);
        check_set(record, n.senders, "senders");
        check_set(record, n.except_senders, "exempt senders");
        check_set(record, n.objects, "objects", kMaxObjectType);
        check_set(record, n.except_objects, "exempt objects", kMaxObjectType);
        const auto c = classes_.find(n.class_name.text);
        // Without the class there is no permission set to look in, so the rule's permissions are
        // not checked.
        if (c == classes_.end()) {
            add("file-name", Severity::warning, record, n.class_name.record_at,
                "the rule is about class " + quote_name(n.class_name.text) +
                    ", which the file does not hold");
            return;
        }
        for (const StoredName &p : n.permissions)
            if (!c->second.count(p.text))
                add("file-name", Severity::warning, record, p.record_at,
                    "class " + quote_name(n.class_name.text) + " has no permission " +
                        quote_name(p.text));
    }

    void check_reach(size_t i, const DecodedAssertions::Reach &r) {
        const std::string record = "never_reach rule " + std::to_string(i);
        check_set(record, r.from, "start types");
        check_set(record, r.to, "end types");
    }

    // The file's grants, as the library would answer them.
    void recheck() {
        const Policy &policy = model_;
        // A finding's assertion number indexes both the model's rules, for the reason and class
        // name, and the decoded ones, for the file position. The two lists must therefore hold the
        // same rules in the same order.
        const Findings f = check_assertions(policy.assertions, grants_, policy);
        for (const NeverBroken &b : f.never) {
            const NeverAllow &rule = policy.assertions.never[b.assertion];
            add("broken-assertion", Severity::error, "never rule " + std::to_string(b.assertion),
                a_.never[b.assertion].at,
                "broken: the file grants what the rule forbids in class " +
                    quote_name(rule.class_name) + reason(rule.reason) + ": " +
                    examples_text(policy, b));
        }
        for (const ReachBroken &b : f.reach) {
            const NeverReach &rule = policy.assertions.never_reach[b.assertion];
            add("broken-assertion", Severity::error, "never_reach rule " + std::to_string(b.assertion),
                a_.reach[b.assertion].at,
                "broken: a chain of derived names leads where the rule forbids" +
                    reason(rule.reason) + ": " + chain_text(policy, b.chain));
        }
    }

    static std::string reason(const std::string &text) {
        // Brings its own leading space, so a rule without a reason leaves no gap in the message.
        return text.empty() ? "" : " (" + text + ")";
    }

    const DecodedFile &d_;
    const DecodedAssertions &a_;
    const Policy &model_;
    const std::vector<ClassGrants> &grants_;
    std::string label_;
    std::unordered_map<std::string_view, std::set<std::string_view>> classes_;
    std::vector<Diagnostic> problems_;
};

}  // namespace

std::vector<Diagnostic> verify_assertions(const DecodedFile &decoded, const Policy &model,
                                          const std::vector<ClassGrants> &grants) {
    // A file without an assertions blob has nothing to be held to and yields no diagnostics.
    if (!decoded.assertions) return {};
    return AssertionVerifier(decoded, *decoded.assertions, model, grants).run();
}

}  // namespace tavril::policy
