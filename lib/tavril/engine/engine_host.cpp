// engine_host.cpp: the host of the tavril command's private engine.
//
// A second implementation of <tavril/host.h> beside the simulated host
// (host.cpp): it answers from the values the command set for its question.
// The command asks one question per process from a single thread, and sets
// the values before the library first asks, so plain variables do.
//
// What the command never does is refused in the host's own terms: it spawns
// no children (the spawn attribute extensions report ENOTSUP) and reads no
// trace (events are accepted, as the host's contract says, and dropped).

#include "engine_host.h"

#include "../host_rules.h"

#include <tavril/host.h>

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavril::engine {
namespace {

HostSetup s_host;

}  // namespace

void set_host(const HostSetup &setup) { s_host = setup; }

}  // namespace tavril::engine

using tavril::engine::s_host;

extern "C" int host_process_manager_request(int32_t connection_id, const void *request,
                                            size_t request_size, void *reply, size_t reply_size) {
    policy_id_request message;
    if (!tavril::host_detail::read_policy_request(connection_id, request, request_size, reply,
                                                  reply_size, message))
        return -1;
    message.policy_id = s_host.policy_id;
    std::memcpy(reply, &message, sizeof message);
    return static_cast<int>(sizeof message);
}

extern "C" host_type_record *host_query_own_type_id(int32_t connection_id, uint32_t flags) {
    if (!tavril::host_detail::own_type_query_valid(connection_id, flags)) return nullptr;
    return tavril::host_detail::one_type_record(s_host.own_type);
}

extern "C" void host_free_type_record(host_type_record *record) { std::free(record); }

extern "C" int host_set_own_type_id(uint32_t type_id) {
    s_host.own_type = type_id;
    return 0;
}

extern "C" int host_spawnattr_get_xflags(const posix_spawnattr_t *, uint32_t *) {
    return ENOTSUP;
}

extern "C" int host_spawnattr_set_xflags(posix_spawnattr_t *, uint32_t) { return ENOTSUP; }

extern "C" int host_spawnattr_set_type_id(posix_spawnattr_t *, uint32_t) { return ENOTSUP; }

extern "C" int host_query_sender_credentials(int32_t connection_id, host_credentials *cred,
                                             int, uint32_t *) {
    if (!cred) {
        errno = EINVAL;
        return -1;
    }
    if (connection_id != s_host.sender_connection || !s_host.sender_euid) {
        errno = ESRCH;
        return -1;
    }
    const int32_t euid = *s_host.sender_euid;
    *cred = host_credentials{euid, euid, euid, 0, 0, 0};
    return 0;  // no supplementary groups
}

extern "C" int host_trace_event(uint32_t, uint32_t, const void *data, size_t size) {
    if (size > HOST_TRACE_MAX_RECORD) {
        errno = E2BIG;
        return -1;
    }
    if (size > 0 && !data) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// The stack space between this frame and the thread's lowest stack address.
extern "C" size_t host_stack_available(void) {
    return tavril::host_detail::stack_left(
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}
