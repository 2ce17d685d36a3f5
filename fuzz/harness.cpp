// harness.cpp: the policy fuzz targets' shared setup and permission checks.
#include "harness.h"

#include <tavril/host_sim.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"

namespace tavril::fuzz {

namespace {

// Gives each fuzz input a private working directory with a policy file, then compares the
// library's answers with a reference reader's expectations. An InputScope must be alive before the
// policy file is written, because that file is opened by a relative name. A lookup hands back a
// handle that is parked in a ring, and the same expectation then serves to judge permission checks
// made with that handle. Both verifiers take the trace count before the call and use it as the
// index of the record the call should add. State is file-wide and unlocked, so inputs must run one
// at a time.
constexpr uint32_t kTraceClass = TAVRIL_TRACE_CLASS;
// Limit on the padded record size: both names together may have 130 characters (16 + 130 + 2 =
// 148), while 131 gives 149, padded to 152, and no event is expected.
constexpr size_t kLookupEventMax = 148;
constexpr int32_t kSenderPid = 4242;
constexpr int32_t kSenderConnection = 7;
// Reading a record back scans the simulated host's ring, so only the first
// lookups of each input and the first checks of each call have their event
// compared; every call's count of records is.
constexpr size_t kEventsCompared = 8;

// Counts across all lookups of one input; InputScope sets it back to zero.
size_t s_lookup_events_compared = 0;

// Where the scratch directory goes: a memory file system when there is one,
// since every input rewrites the policy file.
std::string scratch_parent() {
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
    // Creating an entry in a directory takes both write and search permission on it.
    if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    return "/tmp";
}

// Empty until the first input has made the directory, so it doubles as the flag for one-time
// setup.
std::string s_scratch;
int s_caller_dir = -1;  // the working directory an input started in

// The file goes first because rmdir only removes an empty directory.
void remove_scratch() {
    if (s_scratch.empty()) return;
    unlink((s_scratch + "/" + kPolicyFile).c_str());
    rmdir(s_scratch.c_str());
}

// A handle stays valid until 256 more non-null ones have been kept; callers must not use it after
// that.
std::array<tavril_permission_t *, 256> s_kept{};
size_t s_kept_next = 0;

// Lays out each word with its low byte first: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes;
    for (const uint32_t v : values)
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
    return bytes;
}

// The lookup event as the library documents it: four words, both names with
// their NUL bytes, zero padding to a multiple of 4.
std::vector<uint8_t> lookup_event(uint32_t error, uint32_t class_id, uint32_t slot,
                                  const std::string &class_name, const std::string &perm) {
    std::vector<uint8_t> record = words({static_cast<uint32_t>(getpid()), error, class_id, slot});
    record.insert(record.end(), class_name.begin(), class_name.end());
    record.push_back(0);
    record.insert(record.end(), perm.begin(), perm.end());
    record.push_back(0);
    // Rounds up to whole words: names of 5 and 4 characters give 16 + 6 + 5 = 27 bytes, padded to
    // 28.
    record.resize((record.size() + 3) / 4 * 4, 0);
    return record;
}

}  // namespace

InputScope::InputScope(const char *target) {
    s_lookup_events_compared = 0;
    if (s_scratch.empty()) {
        std::string pattern = scratch_parent() + "/tavril-" + target + "-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's writable buffer,
        // and pattern holds the real path afterwards.
        FUZZ_CHECK(mkdtemp(pattern.data()), "harness: mkdtemp %s: %s", pattern.c_str(),
                   std::strerror(errno));
        s_scratch = pattern;
        std::atexit(remove_scratch);
        // Must come before the first library call that needs the id, since a later change would
        // not be seen.
        host_sim_set_policy_id(kPolicyInForce);
        FUZZ_CHECK(reference_crc32(ByteSpan(reinterpret_cast<const uint8_t *>("123456789"), 9)) ==
                       0x89A1897Fu,
                   "harness fault: the reference CRC misses its check value");
    }
    // Holding a descriptor rather than a path lets the destructor return without looking the
    // directory up by name.
    s_caller_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(s_caller_dir >= 0 && chdir(s_scratch.c_str()) == 0, "harness: chdir %s: %s",
               s_scratch.c_str(), std::strerror(errno));
}

InputScope::~InputScope() {
    FUZZ_CHECK(fchdir(s_caller_dir) == 0, "harness: back to the working directory: %s",
               std::strerror(errno));
    close(s_caller_dir);
}

void write_policy_file(ByteSpan bytes) {
    const int fd = open(kPolicyFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, "harness: open %s: %s", kPolicyFile, std::strerror(errno));
    size_t done = 0;
    // write may accept only part of the data, so the loop continues from done. An empty input
    // skips it and leaves the file truncated to zero bytes.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0, "harness: write %s: %s", kPolicyFile, std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    FUZZ_CHECK(close(fd) == 0, "harness: close %s", kPolicyFile);
}

size_t trace_count() { return host_sim_trace_count(); }

std::vector<uint8_t> trace_record(size_t index, uint32_t *event) {
    std::vector<uint8_t> bytes(HOST_TRACE_MAX_RECORD);
    uint32_t trace_class = 0;
    const size_t size = host_sim_trace_read(index, &trace_class, event, bytes.data(), bytes.size());
    // A size of zero means there is no record to read, so the class is then not tested.
    FUZZ_CHECK(size == 0 || trace_class == kTraceClass, "trace record %zu of class %#x", index,
               trace_class);
    bytes.resize(size);
    return bytes;
}

void keep_permission(tavril_permission_t *permission) {
    if (!permission) return;
    // Slots start out null, and free ignores null, so the first round through the ring needs no
    // special case.
    std::free(s_kept[s_kept_next]);
    s_kept[s_kept_next] = permission;
    s_kept_next = (s_kept_next + 1) % s_kept.size();
}

tavril_permission_t *lookup_and_verify(tavril_file_t *handle, const std::string &class_name,
                                       const std::string &perm, unsigned flags,
                                       const ExpectedPermission &expected) {
    const bool strict = (flags & TAVRIL_PERM_STRICT) != 0;
    const size_t events_before = trace_count();
    errno = kErrnoSentinel;
    tavril_permission_t *p = tavril_get_permission(handle, class_name.c_str(), perm.c_str(), flags);
    // Saved at once, because later calls such as free may change errno.
    const int error = errno;
    keep_permission(p);

    const char *c = class_name.c_str(), *n = perm.c_str();
    // A policy is in force, so every lookup either resolves or, strict, fails
    // with ENOSYS; without strict it falls back to a handle that refuses.
    if (expected.slot || !strict) {
        FUZZ_CHECK(p, "get_permission(%s, %s, %u) gave NULL (errno %d)", c, n, flags, error);
        FUZZ_CHECK(error == kErrnoSentinel, "get_permission(%s, %s, %u) set errno %d", c, n, flags,
                   error);
    } else {
        FUZZ_CHECK(!p, "get_permission(%s, %s, strict) resolved, expected no slot", c, n);
        FUZZ_CHECK(error == ENOSYS, "get_permission(%s, %s, strict): errno %d, expected ENOSYS", c,
                   n, error);
    }

    // The four leading words take 16 bytes, and each name adds its NUL.
    const size_t size = 16 + class_name.size() + 1 + perm.size() + 1;
    const bool emitted = (size + 3) / 4 * 4 <= kLookupEventMax;
    FUZZ_CHECK(trace_count() == events_before + (emitted ? 1 : 0),
               "get_permission(%s, %s): %zu trace records made, expected %d", c, n,
               trace_count() - events_before, emitted ? 1 : 0);
    // The counter moves only for emitted events, so oversized lookups do not use up the
    // comparisons.
    if (emitted && s_lookup_events_compared++ < kEventsCompared) {
        uint32_t event = 0;
        const std::vector<uint8_t> record = trace_record(events_before, &event);
        // A fallback without strict is recorded with error 0 but an all-ones slot; the class id is
        // all ones too when no class was reached.
        const std::vector<uint8_t> want =
            lookup_event(!expected.slot && strict ? ENOSYS : 0,
                         expected.reached ? expected.reached->class_id() : 0xFFFFFFFFu,
                         expected.slot ? *expected.slot : 0xFFFFFFFFu, class_name, perm);
        FUZZ_CHECK(event == TAVRIL_TRACE_PERMISSION_LOOKUP && record == want,
                   "get_permission(%s, %s, %u): lookup event differs (event %u, %zu bytes; "
                   "expected class id %#x slot %#x)",
                   c, n, flags, event, record.size(),
                   expected.reached ? expected.reached->class_id() : 0xFFFFFFFFu,
                   expected.slot ? *expected.slot : 0xFFFFFFFFu);
    }
    return p;
}

void verify_checks(const tavril_permission_t *permission, const ExpectedPermission &expected,
                   std::span<const uint32_t> senders, std::span<const uint32_t> otypes) {
    size_t compared = 0;
    for (const uint32_t sender : senders) {
        for (const uint32_t otype : otypes) {
            const sender_info info{kSenderPid, kSenderConnection, sender};
            const size_t events_before = trace_count();
            errno = kErrnoSentinel;
            const int result = tavril_check_permission(&info, otype, permission);
            const int error = errno;
            FUZZ_CHECK(result == 0 || result == -1, "check gave %d", result);
            if (result == 0)
                FUZZ_CHECK(error == kErrnoSentinel, "a granted check set errno %d", error);
            else
                FUZZ_CHECK(error == EPERM, "a refused check set errno %d, not EPERM", error);

            // Covers both a null handle and the fallback handle: each must refuse and leave no
            // trace. Past this point expected.reached is dereferenced untested, so an expectation
            // with a slot must also carry its class.
            if (!permission || !expected.slot) {
                FUZZ_CHECK(result == -1, "an unresolved permission granted sender %u otype %u",
                           sender, otype);
                FUZZ_CHECK(trace_count() == events_before,
                           "an unresolved permission's check made a trace record");
                continue;
            }
            // Granted and refused are separate flags, so the reference can accept either result
            // for a pair.
            const ClassBlob::Outcomes allowed =
                expected.reached->outcomes(*expected.slot, sender, otype);
            FUZZ_CHECK(result == 0 ? allowed.granted : allowed.refused,
                       "check of slot %u, sender %u, otype %u gave %d; the class %s it",
                       *expected.slot, sender, otype, result,
                       allowed.granted ? "only grants" : "only refuses");
            FUZZ_CHECK(trace_count() == events_before + 1, "check made %zu trace records",
                       trace_count() - events_before);
            // With 3 senders and 4 object types, the first 8 of 12 pairs have their event
            // compared; the other 4 stop here, after outcome, errno and record count were checked.
            if (compared++ >= kEventsCompared) continue;
            uint32_t event = 0;
            const std::vector<uint8_t> record = trace_record(events_before, &event);
            // The pid here is the simulated sender's, whereas a lookup event carries the harness's
            // own.
            const std::vector<uint8_t> want = words(
                {static_cast<uint32_t>(kSenderPid), sender, otype, expected.reached->class_id(),
                 *expected.slot, result == 0 ? 0u : static_cast<uint32_t>(EPERM)});
            FUZZ_CHECK(event == TAVRIL_TRACE_PERMISSION_CHECK && record == want,
                       "check event differs for sender %u otype %u", sender, otype);
        }
    }
}

}  // namespace tavril::fuzz
