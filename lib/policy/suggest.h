// suggest.h: from the refusals of a capture to the narrowest change of the
// sources that grants them (tavril suggest).
//
// Every distinct refused request (sender, the permissions of the checked rule
// slot, object) becomes a request to grant. By default the change grants
// exactly those requests and nothing else: an allow of the sources is
// extended (a sender, a permission or an object added to one of its lists)
// only where everything the extension adds was granted already or is asked
// for, and the rest goes into new allows next to the class's last allow, in
// the file that holds it. With broad, new allows may name the groups and
// ranges the sources already name in place of the requests they cover, and
// each change says how many requests it grants beyond those refused.
//
// What cannot be granted by a rule is explained instead: a class the policy
// lacks, a class built for another policy id, a permission without a rule
// slot, an object type above 16 bits, a request the sources already grant,
// a request that Options::forbidden forbids.
// The change is held against the sources before it is offered: applied in
// memory, compiled, and its grants compared with what was asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model.h"
#include "source.h"
#include "source_edit.h"
#include "source_read.h"
#include "trace.h"

namespace tavril::policy::suggest {

// One request to grant: sender holds permission on object in a class.
struct Request {
    uint32_t sender = 0;
    std::string permission;
    uint32_t object = 0;
    auto operator<=>(const Request &) const = default;
};

// Why a request may not be granted: the rule of the sources that forbids it.
struct Forbidden {
    std::optional<SourcePlace> at;
    std::string reason;
};

struct Options {
    bool broad = false;
    // Asked for each request before it is granted; a refusal with a
    // forbidden request is explained with the place and reason returned,
    // and not suggested. Unset: nothing is forbidden.
    std::function<std::optional<Forbidden>(std::string_view class_name, const Request &)> forbidden;
};

// One change of the sources: an allow extended or added.
struct Change {
    enum class Kind { extended, added };
    Kind kind = Kind::added;
    uint32_t file = 0;  // into the sources
    uint32_t line =
        0;  // of the allow extended, or the line the new one starts at (in the new file)
    std::string class_name;
    std::string what;              // "senders += 'admin'", "new allow: senders 'admin', ..."
    std::vector<size_t> refusals;  // indexes into Result::refusals it answers
    uint64_t beyond = 0;           // requests granted beyond those refused (broad only)
};

// A refusal (or a lookup that resolved nothing) that no rule can answer.
struct Explained {
    std::optional<size_t> refusal;  // index into Result::refusals; none for a lookup
    std::string what;               // the request or lookup, in words
    std::string reason;
    std::optional<SourcePlace> at;  // where the sources say so, when they do
};

struct FileChange {
    uint32_t file = 0;
    std::vector<Insertion> insertions;
};

struct Result {
    std::vector<trace::Refusal> refusals;  // of the capture, in order of first appearance
    std::vector<Change> changes;
    std::vector<FileChange> files;  // ascending by file; only files that change
    std::vector<Explained> explained;
    // Set when the change, applied and compiled, did not give what was asked
    // (a fault of ours, or a source the scanner misread): then nothing is
    // offered and this says why.
    std::optional<std::string> failure;
};

// Options::forbidden from the policy's never rules ([[class.C.never]]):
// a request is forbidden when a rule of its class names its permission,
// holds its sender and object and exempts neither. The place is the rule's
// header in the declarations, the reason the rule's own (or "never rule of
// class C" without one). policy and declarations must outlive the result.
std::function<std::optional<Forbidden>(std::string_view, const Request &)> never_rules(
    const Policy &policy, const std::vector<Declarations> &declarations);

// The change for the refusals of capture. compiled is compile_sources of the
// sources (with a policy), declarations each file's read_source. The result
// points into capture, which must outlive it.
Result suggest(const trace::Capture &capture, const CompileResult &compiled,
               const std::vector<Declarations> &declarations, const Options &options = {});

// What after grants that before does not, per class, sender and permission
// (by the effective ranges, never pair by pair), and whether after lost a
// grant of before.
struct Added {
    std::string class_name;
    uint32_t sender = 0;
    std::string permission;
    std::vector<Range> objects;
};
struct GrantDiff {
    std::vector<Added> added;
    bool lost = false;
};
GrantDiff compare_grants(const Policy &before, const Policy &after);

// "12.345678s": a capture's monotonic time for messages.
std::string time_text(uint64_t ns);

}  // namespace tavril::policy::suggest
