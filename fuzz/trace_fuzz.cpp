// trace_fuzz: the input is a capture file of the simulated host's trace, read
// by the toolchain's capture reader (lib/policy/trace). Property: the reader
// never crashes, never reads outside the input, never hangs and never leaks,
// and it never misreads:
//   - every event it decodes, encoded again from what it decoded, is exactly
//     the input's bytes at the event's offset (frame, event bytes, padding),
//     and events come in ascending offsets, each after the header;
//   - a problem that stops reading (no header, truncated, corrupt frame) is
//     the last one reported, and no header means no event at all;
//   - naming the checks against a small policy and summarising them names
//     only what the policy or the capture's own lookups hold.
#include <tavril/tavril.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "policy/trace.h"
#include "trace_format.h"

namespace {

namespace tr = tavril::policy::trace;
namespace fmt = tavril::trace_format;

[[noreturn]] void violated(const char *what) {
    std::fprintf(stderr, "trace_fuzz: property violated: %s\n", what);
    std::abort();
}

std::vector<uint8_t> event_bytes(const tr::Event &e) {
    std::vector<uint8_t> b;
    if (const auto *l = std::get_if<tr::Lookup>(&e.what)) {
        b.resize(fmt::kLookupHeader);
        fmt::put_u32(b.data() + fmt::kLookupPid, l->pid);
        fmt::put_u32(b.data() + fmt::kLookupError, l->error);
        fmt::put_u32(b.data() + fmt::kLookupClassId, l->class_id);
        fmt::put_u32(b.data() + fmt::kLookupSlot, l->slot);
        b.insert(b.end(), l->class_name.begin(), l->class_name.end());
        b.push_back(0);
        b.insert(b.end(), l->permission.begin(), l->permission.end());
        b.push_back(0);
        b.resize((b.size() + 3) / 4 * 4);
        return b;
    }
    const auto &c = std::get<tr::Check>(e.what);
    b.resize(fmt::kCheckSize);
    fmt::put_u32(b.data() + fmt::kCheckPid, c.pid);
    fmt::put_u32(b.data() + fmt::kCheckSender, c.sender);
    fmt::put_u32(b.data() + fmt::kCheckObject, c.object);
    fmt::put_u32(b.data() + fmt::kCheckClassId, c.class_id);
    fmt::put_u32(b.data() + fmt::kCheckSlot, c.slot);
    fmt::put_u32(b.data() + fmt::kCheckOutcome, c.granted ? 0u : uint32_t{EPERM});
    return b;
}

void check_round_trip(std::span<const uint8_t> input, const tr::Capture &capture) {
    size_t last = 0;
    for (const tr::Event &e : capture.events) {
        if (e.offset < fmt::kHeaderSize || (last && e.offset <= last)) violated("event offsets");
        last = e.offset;
        const std::vector<uint8_t> data = event_bytes(e);
        const bool lookup = std::holds_alternative<tr::Lookup>(e.what);
        uint8_t record[fmt::kRecordMax];
        const size_t n = fmt::encode_record(
            record, TAVRIL_TRACE_CLASS,
            lookup ? TAVRIL_TRACE_PERMISSION_LOOKUP : TAVRIL_TRACE_PERMISSION_CHECK, e.record_pid,
            e.time_ns, data.data(), data.size());
        if (e.offset + n > input.size() || std::memcmp(input.data() + e.offset, record, n) != 0)
            violated("a decoded event is not the input's bytes");
    }
}

void check_problems(const tr::Capture &capture) {
    for (size_t i = 0; i < capture.problems.size(); ++i) {
        const tr::ProblemKind k = capture.problems[i].kind;
        if (k != tr::ProblemKind::mismatch && i + 1 != capture.problems.size())
            violated("reading went on after a problem that stops it");
        if (k == tr::ProblemKind::not_capture && !capture.events.empty())
            violated("events decoded without a header");
    }
}

tavril::policy::Policy small_policy() {
    tavril::policy::Policy p;
    p.policy_id = 5;
    p.types = {"a", "b", "c"};
    tavril::policy::Class cls;
    cls.name = "k";
    cls.class_id = 1;
    cls.permissions = {{"x", 0}, {"y", 0}, {"z", 1}};
    p.classes.push_back(cls);
    return p;
}

void check_names(const tr::Capture &capture) {
    static const tavril::policy::Policy policy = small_policy();
    tr::Namer namer(&policy);
    std::vector<tr::NamedCheck> checks;
    for (const tr::Event &e : capture.events) {
        if (const auto *l = std::get_if<tr::Lookup>(&e.what)) {
            namer.see(*l, e.record_pid);
            continue;
        }
        const tr::NamedCheck n = namer.name(std::get<tr::Check>(e.what), e.record_pid);
        if (n.sender && n.check->sender >= policy.types.size()) violated("a sender named from nothing");
        checks.push_back(n);
    }
    size_t total = 0;
    for (const tr::SummaryRow &r : tr::summarise(checks)) total += r.count;
    if (total != checks.size()) violated("the summary lost checks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const tr::Capture capture = tr::read_capture(input);
    check_round_trip(input, capture);
    check_problems(capture);
    check_names(capture);
    return 0;
}
