// parallel.h: independent pieces of work done at once, on the cores this
// process may use.
#pragma once

#include <cstddef>
#include <functional>

namespace tavril::policy {

// The cores this process may run on: under taskset or a container's CPU
// set, fewer than the machine has (a thread per core of the machine would
// only add work waiting for a core). Under a limit on the address space
// (RLIMIT_AS), no more than a quarter of what is left can hold, each
// thread reserving its stack and an allocator arena: threads must not run a
// compile out of address space that one thread would not.
unsigned usable_cores();

// Calls work(k) once for every k in [0, n), on up to threads threads at once
// (the caller's among them; 0: the usable cores), never more than n. work
// must not depend on the order in which the items are done; each writes its
// own results. What a call of work raises is raised here once every thread
// has ended, for the lowest k that raised.
void for_each_at_once(size_t n, const std::function<void(size_t)> &work, unsigned threads = 0);

// Work done on other threads leaves what it freed in those threads'
// allocator arenas, where this thread cannot reuse it: without this, the
// process's peak would hold that memory and everything built after it.
// Hands the free pages of every arena back to the system.
void give_back_freed_memory();

// give_back_freed_memory on a thread of its own, while the caller goes on:
// it walks every arena and can take as long as the work after it. The next
// call, and wait_for_freed_memory, wait for it to end.
void give_back_freed_memory_meanwhile();
void wait_for_freed_memory();

}  // namespace tavril::policy
