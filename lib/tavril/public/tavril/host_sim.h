/* host_sim.h: controls of the simulated host.
 *
 * libtavril_host stands in for the host operating system on machines that do
 * not run it. These calls steer what its services (see <tavril/host.h>)
 * answer, and let a test see what they were asked. They are meant for the
 * test suites of programs that use libtavril: a server's tests can pretend
 * that a policy is in force, choose the sender of each message, and read back
 * the trace events that the library emitted.
 *
 * Every control is process-wide and may be called from any thread. A control
 * takes effect for host calls that start after it returns. The defaults, which
 * host_sim_reset restores, are listed with each control.
 */
#ifndef TAVRIL_HOST_SIM_H
#define TAVRIL_HOST_SIM_H

#include <tavril/host.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts every control below back to its default, sets all counters to 0,
 * forgets every sender and every spawn attribute object, and empties the
 * trace. (libtavril's own caches, such as the policy id that it keeps from
 * its first successful request, are not the host's and are not touched.) */
HOST_API void host_sim_reset(void);

/* --- Process manager: the policy-id request --- */

/* The policy id that the policy-id request replies with. Default 0: no policy
 * in force. */
HOST_API void host_sim_set_policy_id(uint32_t policy_id);

/* error != 0: every policy-id request fails, returning -1 with errno = error.
 * 0 (default): requests succeed again. */
HOST_API void host_sim_fail_policy_request(int error);

/* Number of requests that reached the process manager since the last reset,
 * failed and malformed ones included. */
HOST_API unsigned host_sim_policy_requests(void);

/* --- The calling process's own type --- */

/* The type id that host_query_own_type_id reports from now on. Default 0. */
HOST_API void host_sim_set_own_type(uint32_t type_id);

/* fail != 0: host_query_own_type_id yields no record (NULL, errno ESRCH).
 * 0 (default): it answers again. */
HOST_API void host_sim_fail_own_type_query(int fail);

/* Number of host_query_own_type_id calls since the last reset. */
HOST_API unsigned host_sim_own_type_queries(void);

/* result != 0: host_set_own_type_id returns result with errno = error and
 * changes nothing. result 0 (default): it succeeds, and the new type is what
 * later own-type queries report. */
HOST_API void host_sim_fail_set_type(int result, int error);

/* Number of host_set_own_type_id calls since the last reset, failed ones
 * included. */
HOST_API unsigned host_sim_set_type_calls(void);

/* --- Spawn attributes --- */

/* Reads back what the host's spawn-attribute extensions recorded for the
 * object at attr: its extended flags and the type id (0 when only the flags
 * were set). Returns 0, or -1 when nothing was ever set on attr since the
 * last reset. Objects are told apart by address: destroying an object and
 * initialising another at the same address keeps the old record. */
HOST_API int host_sim_spawnattr_get(const posix_spawnattr_t *attr, uint32_t *xflags,
                                    uint32_t *type_id);

/* Makes one spawn-attribute extension fail, returning error: which 1 is
 * host_spawnattr_get_xflags, 2 host_spawnattr_set_xflags, 3
 * host_spawnattr_set_type_id. error 0 (default) makes it succeed again.
 * A failing call changes nothing. */
HOST_API void host_sim_fail_spawnattr(int which, int error);

/* --- Senders of messages --- */

/* Declares the sender on connection_id: its credentials report euid as real,
 * effective and saved user id, and 0 as every group id. The credentials query
 * fails (-1, ESRCH) for connection ids that were never declared. */
HOST_API void host_sim_set_sender_euid(int connection_id, int euid);

/* Forgets the sender on connection_id: its credentials query fails again. */
HOST_API void host_sim_forget_sender(int connection_id);

/* --- Stack --- */

/* What host_stack_available reports, in bytes. SIZE_MAX (default): the real
 * stack left to the calling thread, from its stack bounds. */
HOST_API void host_sim_set_stack_available(size_t bytes);

/* --- Event trace ---
 * The trace is a ring that keeps at least the last 1024 records. Recording
 * takes no lock and shares nothing between threads (each thread records into
 * a ring of its own, so recording scales with the threads), and with
 * recording off a trace call writes no shared memory. Records are numbered
 * from 0 in the order in which they were made: by the monotonic clock, so a
 * record made after another (on the same thread, or on a thread that learnt
 * of the first through any synchronisation) comes after it; records that two
 * threads make within the same clock tick are ordered by thread. */

/* on != 0 (default): host_trace_event records. 0: it drops every record (and
 * still returns 0). */
HOST_API void host_sim_trace_enable(int on);

/* Number of records made since the last clear or reset, including records
 * that the ring no longer keeps. */
HOST_API size_t host_sim_trace_count(void);

/* Copies record index (0 = the first since the last clear or reset) into buf,
 * at most cap bytes, and stores its class and event number in *trace_class
 * and *event where those are not NULL. Returns the record's size, or 0 when
 * it was never made or the ring no longer keeps it (nothing is written then;
 * a record of 0 bytes also returns 0, with its class and event stored). */
HOST_API size_t host_sim_trace_read(size_t index, uint32_t *trace_class, uint32_t *event,
                                    void *buf, size_t cap);

/* Forgets every record: the count starts again at 0. */
HOST_API void host_sim_trace_clear(void);

/* --- Capture files ---
 * With TAVRIL_HOST_SIM_TRACE=PATH in its environment, a process that loads
 * this library appends every record that the trace takes (see
 * host_sim_trace_enable) to the capture file PATH as the record is made: the
 * variable is read once, when the library is loaded, before main. The file
 * is created when missing; an existing file must be a capture (it is never
 * written otherwise, and a line on stderr says why recording is off). Any
 * number of processes, a server and its children among them, may record
 * into one file at once: each record is appended whole. The controls above,
 * host_sim_reset included, do not stop the recording. The format is
 * described in docs/simulated-host.md; `tavril trace` decodes it. */

/* Writes the records that the ring keeps, oldest first, to a new capture
 * file at path (replacing what was there), in the same format. Returns 0, or
 * -1 with errno set (nothing is guaranteed to be in the file then). */
HOST_API int host_sim_trace_save(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIL_HOST_SIM_H */
