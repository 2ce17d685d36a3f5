// trace.h: captures of the simulated host's trace (TAVRIL_HOST_SIM_TRACE,
// host_sim_trace_save) read back, the library's events decoded, and named
// through a policy where one is given. No printing: `tavril trace` prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "model.h"

namespace tavril::policy::trace {

// tavril_get_permission's event, as carried.
struct Lookup {
    uint32_t pid = 0;
    uint32_t error = 0;     // 0: none
    uint32_t class_id = 0;  // kNoClass: no class reached
    uint32_t slot = 0;      // kNoSlot: none
    std::string class_name;
    std::string permission;
};

// tavril_check_permission's event, as carried.
struct Check {
    uint32_t pid = 0;
    uint32_t sender = 0;
    uint32_t object = 0;
    uint32_t class_id = 0;
    uint32_t slot = 0;
    bool granted = false;
};

inline constexpr uint32_t kNoClass = 0xFFFFFFFFu;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// One decoded event with where it stood in the capture.
struct Event {
    size_t offset = 0;         // of its record, from the start of the file
    uint32_t record_pid = 0;   // the emitting process, as the host saw it
    uint64_t time_ns = 0;      // monotonic
    std::variant<Lookup, Check> what;
};

enum class ProblemKind {
    not_capture,  // no capture header (or another version): nothing read
    truncated,    // the file ends inside a record: reading stops
    corrupt,      // a record's frame is not one (mark, size, reserved word): reading stops
    mismatch,     // a record's size or bytes do not fit its event: that record is skipped
};

struct Problem {
    ProblemKind kind = ProblemKind::corrupt;
    size_t offset = 0;
    std::string message;
};

struct Capture {
    std::vector<Event> events;  // in file order
    std::vector<Problem> problems;
    // Records skipped: of other trace classes, or other events of the
    // library's class, keyed by (class, event).
    std::map<std::pair<uint32_t, uint32_t>, size_t> skipped;
};

// Reads a capture. Memory grows with the input only; every byte is looked at
// a bounded number of times.
Capture read_capture(std::span<const uint8_t> bytes);

// The symbolic name of an error number ("ENOENT"), or its digits.
std::string error_name(uint32_t error);

// --- Names

// A check with the names that a policy (or the capture's own lookups) give
// its ids. A name is absent where nothing names the id.
struct NamedCheck {
    const Check *check = nullptr;
    std::optional<std::string> class_name;
    std::vector<std::string> permissions;  // the names sharing the checked slot
    std::optional<std::string> sender;
    std::optional<std::string> object;
};

// Names the checks of a capture in order: the permission names from the
// lookups that the process which emitted the check (the record's pid; the
// check's own pid is the sender's) made before it, else from the policy
// (may be null: ids only, and names only from the lookups). The checks
// named must outlive the result.
class Namer {
public:
    explicit Namer(const Policy *policy) : policy_(policy) {}
    // Feeds the events in file order: a lookup is remembered, a check named.
    void see(const Lookup &lookup, uint32_t record_pid);
    NamedCheck name(const Check &check, uint32_t record_pid) const;
    std::optional<std::string> type_name(uint32_t id) const;
    std::optional<std::string> policy_class_name(uint32_t class_id) const;

private:
    const Class *policy_class(uint32_t class_id) const;
    const Policy *policy_;
    // By (pid, class id): the class name carried, and per slot the names
    // looked up, in the order first seen.
    struct Seen {
        std::string class_name;
        std::map<uint32_t, std::vector<std::string>> slots;
    };
    std::map<std::pair<uint32_t, uint32_t>, Seen> seen_;
};

// --- Selection and summary

struct Filter {
    bool refused = false;                   // refused checks only (lookups go)
    std::optional<uint32_t> sender;         // checks by this sender type only (lookups go)
    std::optional<std::string> class_name;  // events of this class only
    std::optional<uint32_t> class_id;       // events of this class id only
    std::optional<uint32_t> pid;            // lookups by this process, checks of senders of this pid
};

bool selected(const Filter &filter, const Lookup &lookup);
bool selected(const Filter &filter, const NamedCheck &check);

// One line of the summary: the checks of one (class, permissions, sender,
// object, verdict), named as far as names go.
struct SummaryRow {
    NamedCheck first;  // a representative check
    size_t count = 0;
};

// The selected checks grouped, most frequent first, ties by first appearance.
std::vector<SummaryRow> summarise(const std::vector<NamedCheck> &checks);

// --- Refusals, for proposing rules

// One distinct refused request: the checks of one (class id, slot, sender,
// object) that were refused, with where they first appear.
struct Refusal {
    NamedCheck first;  // the first such check, named
    size_t count = 0;
    uint32_t first_pid = 0;      // the sender's pid in the first check
    uint64_t first_time_ns = 0;  // its record's time
    size_t first_offset = 0;     // its record's offset
};

// Every distinct refused request of the capture, in order of first
// appearance, named as Namer names them (policy may be null). The result
// points into capture, which must outlive it.
std::vector<Refusal> refused_requests(const Capture &capture, const Policy *policy);

}  // namespace tavril::policy::trace
