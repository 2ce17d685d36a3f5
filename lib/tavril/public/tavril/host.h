/* host.h: the host operating system's services that libtavril uses.
 *
 * On the type-enforcing host these come from the host's system library. On an
 * ordinary Linux machine they come from libtavril_host, a simulated host whose
 * behaviour tests and tools steer through <tavril/host_sim.h>. Error numbers
 * are the build host's own <errno.h> values; ENOTYPE is supplied here where
 * the C library lacks it.
 *
 * Plain C: compiles as C11 and as C++.
 */
#ifndef TAVRIL_HOST_H
#define TAVRIL_HOST_H

#include <errno.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HOST_API __attribute__((visibility("default")))
#else
#define HOST_API
#endif

/* "Not a known security type": a name or id that the policy does not hold. */
#ifndef ENOTYPE
#define ENOTYPE 314
#endif

/* The process manager's fixed connection, and the connection id that names
 * the calling process itself. */
#define HOST_PROCESS_MANAGER_CONNECTION 0x40000000
#define HOST_SELF_CONNECTION (-1)

/* Flag of host_query_own_type_id: report the type groups of the process. */
#define HOST_QUERY_TYPE_GROUPS 2u

/* Extended spawn flag: a child spawned with the attribute object starts as
 * the type recorded by host_spawnattr_set_type_id. */
#define HOST_SPAWN_APPLY_TYPE 0x20000000u

/* Message type and subtype of the policy-id request. */
#define HOST_POLICY_ID_REQUEST_TYPE 32u
#define HOST_POLICY_ID_REQUEST_SUBTYPE 1u

/* Largest trace event record that host_trace_event accepts, in bytes. */
#define HOST_TRACE_MAX_RECORD 256u

/* The host's record of one received message. A server receives it with the
 * message and passes it, unchanged, to tavril_check_permission. */
typedef struct sender_info {
    int32_t pid;           /* the sender's process id */
    int32_t connection_id; /* the server-side connection id of the sender */
    uint32_t type_id;      /* the sender's security type id */
} sender_info;

/* A sender's user and group ids, as host_query_sender_credentials reports them. */
typedef struct host_credentials {
    int32_t ruid; /* real user id */
    int32_t euid; /* effective user id */
    int32_t suid; /* saved user id */
    int32_t rgid; /* real group id */
    int32_t egid; /* effective group id */
    int32_t sgid; /* saved group id */
} host_credentials;

/* The policy-id request, 4 bytes: the request words go out, and the reply
 * comes back in the same bytes. */
typedef union policy_id_request {
    struct {
        uint16_t type;    /* HOST_POLICY_ID_REQUEST_TYPE */
        uint16_t subtype; /* HOST_POLICY_ID_REQUEST_SUBTYPE */
    } request;
    uint32_t policy_id; /* reply: the policy in force, 0 when none is */
} policy_id_request;

#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
/* What host_query_own_type_id hands out: the calling process's type groups,
 * the first of which is its security type id. Allocated by the host; give it
 * back with host_free_type_record. */
typedef struct host_type_record {
    uint32_t group_count; /* entries in groups */
    uint32_t groups[];    /* groups[0]: the process's type id */
} host_type_record;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

#ifdef __cplusplus
#define HOST_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define HOST_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
HOST_STATIC_ASSERT(offsetof(sender_info, pid) == 0, "sender pid at 0");
HOST_STATIC_ASSERT(offsetof(sender_info, connection_id) == 4, "connection id at 4");
HOST_STATIC_ASSERT(offsetof(sender_info, type_id) == 8, "sender type at 8");
HOST_STATIC_ASSERT(offsetof(host_credentials, euid) == 4, "effective uid at 4");
HOST_STATIC_ASSERT(sizeof(policy_id_request) == 4, "policy-id request is 4 bytes");
HOST_STATIC_ASSERT(sizeof(host_type_record) == 4, "type record, fixed part");

/* Sends a request to the process manager over connection_id and waits for the
 * reply, which is written to reply (reply and request may be the same bytes).
 * The only request understood is the policy-id request on
 * HOST_PROCESS_MANAGER_CONNECTION. Returns the number of reply bytes, or -1
 * with errno set: EINVAL for another connection or a malformed request, or
 * whatever the process manager reports. */
HOST_API int host_process_manager_request(int32_t connection_id, const void *request,
                                          size_t request_size, void *reply,
                                          size_t reply_size);

/* Reports the type groups of the process on connection_id, which must be
 * HOST_SELF_CONNECTION, with flags HOST_QUERY_TYPE_GROUPS. Returns a record
 * allocated by the host (free it with host_free_type_record), or NULL with
 * errno set when the host cannot tell. */
HOST_API host_type_record *host_query_own_type_id(int32_t connection_id, uint32_t flags);

/* Gives a record from host_query_own_type_id back to the host. NULL is ignored. */
HOST_API void host_free_type_record(host_type_record *record);

/* Moves the calling process to type_id. Returns 0 on success; any other value
 * is the host's failure result, with errno set by the host. */
HOST_API int host_set_own_type_id(uint32_t type_id);

/* The host's extensions of posix_spawnattr_t. Each returns 0, or an error
 * number (errno is not used). A child spawned with an attribute object whose
 * extended flags hold HOST_SPAWN_APPLY_TYPE starts as the recorded type. */
HOST_API int host_spawnattr_get_xflags(const posix_spawnattr_t *attr, uint32_t *xflags);
HOST_API int host_spawnattr_set_xflags(posix_spawnattr_t *attr, uint32_t xflags);
HOST_API int host_spawnattr_set_type_id(posix_spawnattr_t *attr, uint32_t type_id);

/* Fills *cred with the credentials of the sender on connection_id. When
 * group_count is above 0, up to group_count supplementary groups are stored in
 * groups. Returns the number of supplementary groups stored, or -1 with errno
 * set (ESRCH: no sender is known on that connection). */
HOST_API int host_query_sender_credentials(int32_t connection_id, host_credentials *cred,
                                           int group_count, uint32_t *groups);

/* Appends one binary record of size bytes to the host's event trace, under
 * trace_class and event. Returns 0, or -1 with errno E2BIG when size exceeds
 * HOST_TRACE_MAX_RECORD (nothing is recorded then). */
HOST_API int host_trace_event(uint32_t trace_class, uint32_t event, const void *data,
                              size_t size);

/* Bytes of stack left to the calling thread below its current frame. */
HOST_API size_t host_stack_available(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIL_HOST_H */
