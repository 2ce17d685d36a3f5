// host_rules.h: what both hosts do alike, the simulated one (host.cpp) and
// the command's own engine (engine/engine_host.cpp): the checks of a
// policy-id request, the own-type record and the stack space they report.
// Internal; not installed.
#pragma once

#include <pthread.h>
#include <tavril/host.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tavril::host_detail {

// The policy-id request a caller passed, copied out when it is one (the
// process manager's connection, whole buffers, the request's type and
// subtype); else false with errno EINVAL.
inline bool read_policy_request(int32_t connection_id, const void *request, size_t request_size,
                                const void *reply, size_t reply_size,
                                policy_id_request &message) {
    if (connection_id != HOST_PROCESS_MANAGER_CONNECTION || !request ||
        request_size != sizeof message || !reply || reply_size < sizeof message) {
        errno = EINVAL;
        return false;
    }
    std::memcpy(&message, request, sizeof message);
    if (message.request.type != HOST_POLICY_ID_REQUEST_TYPE ||
        message.request.subtype != HOST_POLICY_ID_REQUEST_SUBTYPE) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Whether an own-type query asks what a host answers: the calling process
// (HOST_SELF_CONNECTION) and its type groups; else false with errno EINVAL.
inline bool own_type_query_valid(int32_t connection_id, uint32_t flags) {
    if (connection_id == HOST_SELF_CONNECTION && flags == HOST_QUERY_TYPE_GROUPS) return true;
    errno = EINVAL;
    return false;
}

// The answer to it: a record of the one type group, freed with
// host_free_type_record; nullptr with errno ENOMEM without memory.
inline host_type_record *one_type_record(uint32_t type) {
    auto *record =
        static_cast<host_type_record *>(std::malloc(sizeof(host_type_record) + sizeof(uint32_t)));
    if (!record) {
        errno = ENOMEM;
        return nullptr;
    }
    record->group_count = 1;
    record->groups[0] = type;
    return record;
}

// The lowest address of the calling thread's stack, looked up once per thread
// (for the main thread the C library reads the process's memory map).
inline uintptr_t stack_low_bound() {
    thread_local uintptr_t low = 0;
    thread_local bool known = false;
    if (!known) {
        pthread_attr_t attr;
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &addr, &size) == 0)
                low = reinterpret_cast<uintptr_t>(addr);
            pthread_attr_destroy(&attr);
        }
        known = true;
    }
    return low;
}

// The bytes between the caller's frame and the lowest address of its stack
// (0 when the bound is unknown). Inlined into host_stack_available, so the
// frame is the host call's own.
inline size_t stack_left(uintptr_t here) {
    const uintptr_t low = stack_low_bound();
    return low && here > low ? here - low : 0;
}

}  // namespace tavril::host_detail
