// harness.h: what the policy fuzz targets share: their working directory and
// policy file, the simulated host's settings, and the checks of a permission
// lookup and of permission checks against the reference reader.
#pragma once

#include <tavril/tavril.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reference.h"

namespace tavril::fuzz {

// The policy id the simulated host reports for the whole process. The library
// fetches it once per process, so it never changes; the seeds use it.
inline constexpr uint32_t kPolicyInForce = 5;

// errno is set to this before calls that must leave errno alone; no call under
// test reports it.
inline constexpr int kErrnoSentinel = EDOM;

// The policy file every input is written to, in the harness's own directory.
// It is also the default path of the library variant the targets link, so
// that NULL handles open it.
inline constexpr char kPolicyFile[] = "tavril-default.bin";

// One input's stay in the harness's scratch directory. The first one creates
// the directory (under TMPDIR, else /dev/shm, else /tmp; removed at exit) and
// puts the policy id in force. For the input's duration the directory is the
// working directory, so that NULL handles open the input; before and after it,
// the caller's is, so that relative corpus and artifact paths keep working.
class InputScope {
public:
    explicit InputScope(const char *target);
    ~InputScope();
    InputScope(const InputScope &) = delete;
    InputScope &operator=(const InputScope &) = delete;
};

// Replaces the policy file with bytes.
void write_policy_file(ByteSpan bytes);

// Number of trace records made so far, and record index (empty when it is
// not kept), with its event number.
size_t trace_count();
std::vector<uint8_t> trace_record(size_t index, uint32_t *event);

// Keeps a permission handle reachable: the library never frees handles, so
// the harness frees the oldest of a bounded ring instead.
void keep_permission(tavril_permission_t *permission);

// Calls tavril_get_permission(handle, class_name, perm, flags) and checks the
// result form, errno and the lookup event against the expectation. Returns
// the handle (kept reachable).
tavril_permission_t *lookup_and_verify(tavril_file_t *handle, const std::string &class_name,
                                       const std::string &perm, unsigned flags,
                                       const ExpectedPermission &expected);

// Checks permission for every pair of sender type and object type against the
// expectation it was looked up with: outcome, errno and the check event.
void verify_checks(const tavril_permission_t *permission, const ExpectedPermission &expected,
                   std::span<const uint32_t> senders, std::span<const uint32_t> otypes);

}  // namespace tavril::fuzz
