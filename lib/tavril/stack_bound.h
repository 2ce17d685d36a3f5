// stack_bound.h: the stack space a host reports (host_stack_available), for
// both hosts: the simulated one (host.cpp) and the command's own engine
// (engine/engine_host.cpp). Internal; not installed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace tavril::host_detail {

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
