// trace.cpp: captures read back, events decoded from the layouts that the
// library and the simulated host share (tavril/trace_format.h).
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <tavril/tavril.h>

#include "trace_format.h"

namespace tavril::policy::trace {
namespace fmt = tavril::trace_format;

namespace {

std::string at(size_t offset) { return "record at offset " + std::to_string(offset); }

bool header_ok(std::span<const uint8_t> bytes) {
    // The size is checked first because std::equal reads kHeaderSize bytes from the input without
    // a bound of its own.
    if (bytes.size() < fmt::kHeaderSize) return false;
    uint8_t expected[fmt::kHeaderSize];
    fmt::encode_header(expected);
    return std::equal(expected, expected + fmt::kHeaderSize, bytes.begin());
}

// The lookup's names: two NUL-terminated strings after the header, then at
// most 3 zero bytes, as the library pads them.
std::optional<Lookup> decode_lookup(std::span<const uint8_t> data) {
    // These bounds must hold before the fixed fields are read, and they keep the subtraction that
    // sizes rest from wrapping.
    if (data.size() < fmt::kLookupHeader + 4 || data.size() > fmt::kLookupMax ||
        data.size() % 4 != 0)
        return std::nullopt;
    Lookup l;
    l.pid = fmt::get_u32(data.data() + fmt::kLookupPid);
    l.error = fmt::get_u32(data.data() + fmt::kLookupError);
    l.class_id = fmt::get_u32(data.data() + fmt::kLookupClassId);
    l.slot = fmt::get_u32(data.data() + fmt::kLookupSlot);
    const auto *names = reinterpret_cast<const char *>(data.data() + fmt::kLookupHeader);
    const std::string_view rest(names, data.size() - fmt::kLookupHeader);
    // Both terminators are searched for inside rest, so a name without its NUL is refused instead
    // of being read past the record.
    const size_t class_end = rest.find('\0');
    if (class_end == std::string_view::npos) return std::nullopt;
    const size_t perm_end = rest.find('\0', class_end + 1);
    if (perm_end == std::string_view::npos) return std::nullopt;
    const std::string_view padding = rest.substr(perm_end + 1);
    // In a rest of 12 bytes, "file" and "read" with their terminators take 10 and leave 2 zero
    // bytes. Four or more left over, or a nonzero one, means the bytes are not two names.
    if (padding.size() > 3 || padding.find_first_not_of('\0') != std::string_view::npos)
        return std::nullopt;
    // The names are copied into strings, so the event does not depend on the capture's bytes.
    l.class_name = rest.substr(0, class_end);
    l.permission = rest.substr(class_end + 1, perm_end - class_end - 1);
    return l;
}

std::optional<Check> decode_check(std::span<const uint8_t> data) {
    if (data.size() != fmt::kCheckSize) return std::nullopt;
    const uint32_t outcome = fmt::get_u32(data.data() + fmt::kCheckOutcome);
    // A check either passed (0) or was refused (EPERM). Any other outcome makes the record a
    // mismatch instead of being counted as a refusal.
    if (outcome != 0 && outcome != EPERM) return std::nullopt;
    Check c;
    c.pid = fmt::get_u32(data.data() + fmt::kCheckPid);
    c.sender = fmt::get_u32(data.data() + fmt::kCheckSender);
    c.object = fmt::get_u32(data.data() + fmt::kCheckObject);
    c.class_id = fmt::get_u32(data.data() + fmt::kCheckClassId);
    c.slot = fmt::get_u32(data.data() + fmt::kCheckSlot);
    c.granted = outcome == 0;
    return c;
}

// The fields of a record's header. Its pid is the emitting process, separate from the pid inside
// the event's own bytes.
struct Frame {
    uint32_t trace_class, event, size, pid;
    uint64_t time_ns;
};

// The frame of the record at offset, or the problem that stops reading.
std::variant<Frame, Problem> read_frame(std::span<const uint8_t> bytes, size_t offset) {
    // Needs offset to be at most bytes.size(), or the subtraction wraps; the loop in read_capture
    // ensures it.
    const size_t left = bytes.size() - offset;
    const uint8_t *p = bytes.data() + offset;
    if (left < fmt::kRecordHeader)
        return Problem{ProblemKind::truncated, offset,
                       at(offset) + " is truncated: " + std::to_string(left) +
                           " bytes of a record header of " + std::to_string(fmt::kRecordHeader)};
    if (fmt::get_u32(p + fmt::kRecordMarkAt) != fmt::kRecordMark)
        return Problem{ProblemKind::corrupt, offset, at(offset) + " does not start with a record mark"};
    const Frame f{fmt::get_u32(p + fmt::kRecordClass), fmt::get_u32(p + fmt::kRecordEvent),
                  fmt::get_u32(p + fmt::kRecordSize), fmt::get_u32(p + fmt::kRecordPid),
                  fmt::get_u64(p + fmt::kRecordTime)};
    // The size is bounded before it is padded and added below. An absurd size is thus reported as
    // corrupt, not as a truncated file.
    if (f.size > fmt::kRecordMaxData || fmt::get_u32(p + fmt::kRecordReserved) != 0)
        return Problem{ProblemKind::corrupt, offset,
                       at(offset) + " has a corrupt frame (size " + std::to_string(f.size) + ")"};
    const size_t length = fmt::kRecordHeader + fmt::padded(f.size);
    // A record that ends exactly at the end of the file has left equal to length and is whole.
    if (left < length)
        return Problem{ProblemKind::truncated, offset,
                       at(offset) + " is truncated: " + std::to_string(left) + " of " +
                           std::to_string(length) + " bytes"};
    return f;
}

bool padding_zero(std::span<const uint8_t> padding) {
    return std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; });
}

// Decodes one framed record into capture.
void decode_record(const Frame &f, std::span<const uint8_t> record, size_t offset, Capture *capture) {
    // The record must be the header plus the padded size, as read_capture cuts it; what follows
    // the first f.size bytes of data is padding.
    const std::span<const uint8_t> data = record.subspan(fmt::kRecordHeader, f.size);
    // Checked before the event is identified, so a foreign record with nonzero padding is a
    // problem and is not counted as skipped.
    if (!padding_zero(record.subspan(fmt::kRecordHeader + f.size))) {
        capture->problems.push_back(
            {ProblemKind::mismatch, offset, at(offset) + ": padding after its bytes is not zero"});
        return;
    }
    if (f.trace_class != TAVRIL_TRACE_CLASS ||
        (f.event != TAVRIL_TRACE_PERMISSION_LOOKUP && f.event != TAVRIL_TRACE_PERMISSION_CHECK)) {
        // Indexing creates the count at zero on the first record of its kind.
        ++capture->skipped[{f.trace_class, f.event}];
        return;
    }
    // The empty Lookup is a placeholder: a decoded lookup or check replaces it, and the event is
    // dropped if decoding fails.
    Event e{offset, f.pid, f.time_ns, Lookup{}};
    bool ok;
    if (f.event == TAVRIL_TRACE_PERMISSION_LOOKUP) {
        std::optional<Lookup> l = decode_lookup(data);
        if (l) e.what = std::move(*l);
        ok = l.has_value();
    } else {
        const std::optional<Check> c = decode_check(data);
        if (c) e.what = *c;
        ok = c.has_value();
    }
    if (!ok) {
        const char *kind = f.event == TAVRIL_TRACE_PERMISSION_LOOKUP ? "lookup" : "check";
        // Reading goes on after this problem, because the frame was sound and the next record's
        // place is known.
        capture->problems.push_back({ProblemKind::mismatch, offset,
                                     at(offset) + ": " + std::to_string(f.size) +
                                         " bytes do not make a permission " + kind + " event"});
        return;
    }
    capture->events.push_back(std::move(e));
}

}  // namespace

Capture read_capture(std::span<const uint8_t> bytes) {
    Capture capture;
    if (!header_ok(bytes)) {
        capture.problems.push_back(
            {ProblemKind::not_capture, 0, "not a trace capture (no header of version " +
                                              std::to_string(fmt::kVersion) + ")"});
        return capture;
    }
    // Records follow the header directly. A capture that is only a header gives no events and no
    // problems.
    size_t offset = fmt::kHeaderSize;
    while (offset < bytes.size()) {
        std::variant<Frame, Problem> frame = read_frame(bytes, offset);
        if (auto *problem = std::get_if<Problem>(&frame)) {
            // Without a sound frame there is no length to find the next record by, so reading ends
            // here. The events already decoded are kept.
            capture.problems.push_back(std::move(*problem));
            break;
        }
        const Frame &f = std::get<Frame>(frame);
        // The same length that read_frame held against the remaining bytes, so the subspan stays
        // in range. It is at least a record header, so the loop always advances.
        const size_t length = fmt::kRecordHeader + fmt::padded(f.size);
        decode_record(f, bytes.subspan(offset, length), offset, &capture);
        offset += length;
    }
    return capture;
}

std::string error_name(uint32_t error) {
    if (error == 0) return "0";
    // Larger values would not fit the int that strerrorname_np takes. It returns null for a number
    // it does not know, which then prints as digits.
    if (error <= 0x7FFFFFFFu) {
        if (const char *name = strerrorname_np(static_cast<int>(error))) return name;
    }
    return std::to_string(error);
}

// --- Names

const Class *Namer::policy_class(uint32_t class_id) const {
    if (!policy_) return nullptr;
    const Class *other = nullptr;
    for (const Class &c : policy_->classes) {
        if (c.class_id != class_id) continue;
        // A class without a policy id, or with this policy's own, wins at once, even if a class of
        // another policy with the same class id came earlier in the list.
        if (!c.policy_id || *c.policy_id == policy_->policy_id) return &c;
        // The first class carrying another policy's id is only a fallback, returned when no better
        // match turns up.
        if (!other) other = &c;
    }
    return other;
}

void Namer::see(const Lookup &lookup, uint32_t record_pid) {
    if (lookup.class_id == kNoClass) return;
    // Keyed by the emitting process, as in name(), so one process's lookups do not name another's
    // checks.
    Seen &s = seen_[{record_pid, lookup.class_id}];
    // The first name that is not empty stays; later lookups do not replace it.
    if (s.class_name.empty()) s.class_name = lookup.class_name;
    // Tested after the class name is stored, so a lookup that found no slot still names its class.
    if (lookup.slot == kNoSlot) return;
    std::vector<std::string> &names = s.slots[lookup.slot];
    // Repeated lookups add nothing, while different permissions sharing a slot are all kept.
    if (std::find(names.begin(), names.end(), lookup.permission) == names.end())
        names.push_back(lookup.permission);
}

std::optional<std::string> Namer::type_name(uint32_t id) const {
    if (!policy_) return std::nullopt;
    const std::optional<std::string_view> name = policy_->type_name(id);
    if (!name) return std::nullopt;
    return std::string(*name);
}

std::optional<std::string> Namer::policy_class_name(uint32_t class_id) const {
    if (const Class *c = policy_class(class_id)) return c->name;
    return std::nullopt;
}

NamedCheck Namer::name(const Check &check, uint32_t record_pid) const {
    NamedCheck n;
    // Only the address is kept, so a temporary must not be passed here.
    n.check = &check;
    n.sender = type_name(check.sender);
    n.object = type_name(check.object);
    const Class *cls = policy_class(check.class_id);
    // For the class the policy's name comes first and the looked-up one fills in. For permissions
    // it is the other way round.
    if (cls) n.class_name = cls->name;
    const auto seen = seen_.find({record_pid, check.class_id});
    if (seen != seen_.end()) {
        if (!n.class_name) n.class_name = seen->second.class_name;
        const auto slot = seen->second.slots.find(check.slot);
        // If the process looked up "open" and got slot 3, a check of slot 3 is named "open", even
        // where the policy calls that slot "read".
        if (slot != seen->second.slots.end()) n.permissions = slot->second;
    }
    if (n.permissions.empty() && cls) {
        // Every permission of the class with this slot is added, since several may share one.
        for (const Permission &p : cls->permissions)
            if (p.slot == check.slot) n.permissions.push_back(p.name);
    }
    return n;
}

// --- Selection and summary

bool selected(const Filter &filter, const Lookup &lookup) {
    // Both criteria speak of checks alone, so setting either one drops all lookups.
    if (filter.refused || filter.sender) return false;
    if (filter.pid && lookup.pid != *filter.pid) return false;
    // With both a name and an id set, matching either is enough. With neither, events of every
    // class pass.
    if (filter.class_name || filter.class_id) {
        const bool by_name = filter.class_name && lookup.class_name == *filter.class_name;
        const bool by_id = filter.class_id && lookup.class_id == *filter.class_id;
        if (!by_name && !by_id) return false;
    }
    return true;
}

bool selected(const Filter &filter, const NamedCheck &check) {
    const Check &c = *check.check;
    if (filter.refused && c.granted) return false;
    if (filter.sender && c.sender != *filter.sender) return false;
    if (filter.pid && c.pid != *filter.pid) return false;
    if (filter.class_name || filter.class_id) {
        // An absent class name equals no string, so a check that nothing named can match by id
        // only.
        const bool by_name = filter.class_name && check.class_name == *filter.class_name;
        const bool by_id = filter.class_id && c.class_id == *filter.class_id;
        if (!by_name && !by_id) return false;
    }
    return true;
}

std::vector<SummaryRow> summarise(const std::vector<NamedCheck> &checks) {
    // (class id, slot, sender, object, granted) determine the names too.
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, bool>;
    // Holds indexes into rows, not pointers, because rows may move its elements as it grows.
    std::map<Key, size_t> row_of;
    std::vector<SummaryRow> rows;
    for (const NamedCheck &n : checks) {
        const Check &c = *n.check;
        // The pid is left out, so equal checks by different processes fall into one row.
        const Key key{c.class_id, c.slot, c.sender, c.object, c.granted};
        // The index offered is where a new row would go. For a known key try_emplace leaves the
        // old index in place, and no row is added.
        const auto [it, fresh] = row_of.try_emplace(key, rows.size());
        // Starts at zero because the line below counts every check, the first included.
        if (fresh) rows.push_back({n, 0});
        ++rows[it->second].count;
    }
    // Stability keeps equal counts in order of first appearance. The sort also makes the indexes
    // in row_of stale, so nothing may use them after it.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SummaryRow &a, const SummaryRow &b) { return a.count > b.count; });
    return rows;
}

// --- Refusals

std::vector<Refusal> refused_requests(const Capture &capture, const Policy *policy) {
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
    // Maps each request to its place in out, which is never sorted, so the indexes stay good to
    // the end.
    std::map<Key, size_t> index;
    std::vector<Refusal> out;
    Namer namer(policy);
    for (const Event &e : capture.events) {
        if (const auto *l = std::get_if<Lookup>(&e.what)) {
            // Lookups and checks are taken in one pass in file order, so a refusal is named only
            // from lookups that came before it.
            namer.see(*l, e.record_pid);
            continue;
        }
        const Check &c = std::get<Check>(e.what);
        // Granted checks are dropped here, so the key needs no verdict, unlike the one in
        // summarise.
        if (c.granted) continue;
        const auto [it, fresh] =
            index.try_emplace(Key{c.class_id, c.slot, c.sender, c.object}, out.size());
        // Names, pid, time and offset are fixed at the first refusal; later ones only raise the
        // count. The named check points into capture's events, not at a copy.
        if (fresh) out.push_back({namer.name(c, e.record_pid), 0, c.pid, e.time_ns, e.offset});
        ++out[it->second].count;
    }
    return out;
}

}  // namespace tavril::policy::trace
