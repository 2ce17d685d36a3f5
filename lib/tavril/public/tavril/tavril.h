/* tavril.h: libtavril, a program's access to the host's compiled security policy.
 *
 * Every process on the host runs as a security type: a name in the policy and,
 * at run time, a 32-bit type id. The policy file is a read-only container of
 * typed blobs (layouts in <tavril/tavril_file.h>). This header offers:
 *   - handles onto policy files, with a process-wide default handle;
 *   - blob lookup by tag, by iteration and, for custom classes, by name;
 *   - translation between type names and ids, and derived names ("run",
 *     "child") resolved for the calling process's current type;
 *   - the calling process's own type id and the policy id in force;
 *   - moving the calling process to a type, and preparing spawn attributes
 *     so that a child starts as one;
 *   - custom permissions: looked up once, checked for every received message.
 *
 * Conventions of every call:
 *   - int results are 0 on success and -1 on failure; pointer results are
 *     NULL and type-id results TAVRIL_NO_TYPE on failure. errno tells why, and
 *     is meaningful only after a failure result.
 *   - A NULL handle argument means the default handle when one has been set
 *     (tavril_open with TAVRIL_USE_AS_DEFAULT); when none is set, a temporary
 *     handle on the default policy file, opened and closed inside the call;
 *     after a failed default open, no handle at all, so the call fails, with
 *     errno set to the error number of that failed open.
 *   - Every call may be made from any thread. Policy reads of a process are
 *     serialised by one lock; tavril_check_permission takes none.
 *   - The library logs nothing; its only diagnostics are the binary trace
 *     events described at tavril_get_permission and tavril_check_permission.
 *
 * A malformed policy file never makes the library read outside what it has
 * loaded. Each blob is checked once, when it is loaded; a blob that fails the
 * check is not kept, so a later call tries it again:
 *   - a type map that fails is a type map that cannot be loaded (ENOTYPE);
 *   - a derive blob or custom index that fails gives EINVAL where a failed
 *     load of it gives the load's error number (the derive blob's check
 *     needs memory, up to half the blob's size, when some mapping names a
 *     string outside the blob, and gives ENOMEM without it);
 *   - a custom class blob that fails is treated like a class that cannot be
 *     read: tavril_get_permission takes its fallback.
 * docs/policy-file.md lists what the checks require.
 *
 * Plain C: compiles as C11 and as C++.
 */
#ifndef TAVRIL_TAVRIL_H
#define TAVRIL_TAVRIL_H

#include <spawn.h>
#include <stddef.h>
#include <stdint.h>

#include <tavril/host.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVRIL_API __attribute__((visibility("default")))
#else
#define TAVRIL_API
#endif

#ifdef __cplusplus
#define TAVRIL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TAVRIL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---------------------------------------------------------------------------
 * Policy file constants. Every word of the file is little-endian; a tag is
 * four ASCII letters read as one such word.
 */
#define TAVRIL_FILE_MAGIC 0x52564154u   /* "TAVR" */
#define TAVRIL_FILE_VERSION 1u
#define TAVRIL_BLOB_TMAP 0x50414D54u    /* "TMAP": the type map */
#define TAVRIL_BLOB_DRVT 0x54565244u    /* "DRVT": derived-type names */
#define TAVRIL_BLOB_CIDX 0x58444943u    /* "CIDX": the custom class index */
#define TAVRIL_BLOB_CUST 0x54535543u    /* "CUST": one custom class */
#define TAVRIL_BLOB_NEXT 0xFFFFFFFFu    /* as a search tag: the next descriptor */

/* A type id that names no type; the failure result of type-id operations. */
#define TAVRIL_NO_TYPE 0xFFFFFFFFu

/* Trace events emitted by the library (see tavril_get_permission and
 * tavril_check_permission for the records). */
#define TAVRIL_TRACE_CLASS 0x2400u
#define TAVRIL_TRACE_PERMISSION_LOOKUP 4u
#define TAVRIL_TRACE_PERMISSION_CHECK 5u

/* Flags of tavril_open. Only bit 0 has a meaning. */
typedef enum tavril_open_flags_e {
    TAVRIL_USE_AS_DEFAULT = 1 /* the new handle also becomes the default handle */
} tavril_open_flags_e;

/* Flags of the type operations. Only bit 0 has a meaning. */
typedef enum tavril_flags_e {
    TAVRIL_TYPE_NAME = 1 /* the name is a plain type name, not a derived name */
} tavril_flags_e;

/* Flags of tavril_get_permission. Only bit 0 has a meaning. */
typedef enum tavril_get_permission_flags_e {
    TAVRIL_PERM_STRICT = 1 /* no fallback handle: NULL unless the permission resolves */
} tavril_get_permission_flags_e;

/* Blob descriptor: one record of the file's descriptor table, and what the
 * blob lookups report. */
typedef struct {
    uint32_t type;   /* tag */
    uint32_t offset; /* absolute file offset of the blob's first byte */
    uint32_t size;   /* length in bytes */
} tavril_blob_t;

#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
/* The file header at offset 0, followed directly by blob_count descriptors. */
typedef struct {
    uint32_t magic;      /* TAVRIL_FILE_MAGIC */
    uint32_t version;    /* TAVRIL_FILE_VERSION */
    uint32_t blob_count; /* descriptors in the table */
    tavril_blob_t blobs[];
} tavril_file_header_t;
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

TAVRIL_STATIC_ASSERT(sizeof(tavril_blob_t) == 12, "blob descriptor is 12 bytes");
TAVRIL_STATIC_ASSERT(offsetof(tavril_blob_t, offset) == 4, "descriptor offset at 4");
TAVRIL_STATIC_ASSERT(offsetof(tavril_blob_t, size) == 8, "descriptor size at 8");
TAVRIL_STATIC_ASSERT(sizeof(tavril_file_header_t) == 12, "file header is 12 bytes");
TAVRIL_STATIC_ASSERT(offsetof(tavril_file_header_t, version) == 4, "version at 4");
TAVRIL_STATIC_ASSERT(offsetof(tavril_file_header_t, blob_count) == 8, "blob_count at 8");
TAVRIL_STATIC_ASSERT(offsetof(tavril_file_header_t, blobs) == 12, "table at 12");

/* An open policy file. Opaque. */
typedef struct tavril_file_s tavril_file_t;

/* A permission looked up by tavril_get_permission. Opaque; never freed. */
typedef struct tavril_permission_s tavril_permission_t;

/* ---------------------------------------------------------------------------
 * Handles
 */

/* Opens the policy file at path (NULL: the default path, fixed when the
 * library is built; normally "/proc/boot/tavril.bin") read-only and
 * close-on-exec, and reads its header and descriptor table. Every call makes
 * a new handle with its own descriptor. With TAVRIL_USE_AS_DEFAULT the result,
 * a handle or NULL, also becomes what a NULL handle argument means from now on
 * (after a failure: no handle, and calls with a NULL handle fail with this
 * call's errno).
 * Returns the handle (close it with tavril_close), or NULL with errno:
 *   EBUSY   TAVRIL_USE_AS_DEFAULT while a default handle is set (nothing opened,
 *           the default unchanged);
 *   EINVAL  the header is short, its magic or version is wrong, or the
 *           descriptor table is not wholly in the file;
 *   ENOMEM  no memory for the handle;
 *   any error of open() or read(). */
TAVRIL_API tavril_file_t *tavril_open(const char *path, uint32_t flags);

/* Frees the handle and everything it has loaded (type names taken from it
 * become invalid). Closing the default handle clears the default; closing NULL
 * after a failed default open clears that state too. NULL frees nothing. */
TAVRIL_API void tavril_close(tavril_file_t *handle);

/* Moves the handle's iteration back before the first descriptor. Takes an
 * open handle, never NULL, and no lock: the thread that iterates over a handle
 * is the only one that resets it. */
TAVRIL_API void tavril_reset(tavril_file_t *handle);

/* ---------------------------------------------------------------------------
 * Blobs
 */

/* Finds the first descriptor with tag type, or, when type is TAVRIL_BLOB_NEXT,
 * the next descriptor of the handle's iteration (the first one on a new
 * handle, after tavril_reset and on a temporary handle). On success copies the
 * descriptor into *blob_info when it is not NULL, and when data is not NULL
 * stores a malloc'd buffer of exactly the blob's bytes in *data (free it; a
 * blob of size 0 gives a valid buffer holding no bytes). Returns 0, or -1 with
 * errno:
 *   ENOENT  no descriptor has the tag, or the iteration is past the end;
 *   ENOMEM  no memory for the data (*blob_info already written);
 *   EIO     the blob lies outside the file or cannot be read (*blob_info
 *           already written, the iteration stands on it). A blob of size 0
 *           reads nothing, so it reads successfully wherever its offset lies.
 * Outputs are written only as stated. Searching by tag moves the iteration to
 * the descriptor found (past the end when none is). */
TAVRIL_API int tavril_find_blob(tavril_file_t *handle, uint32_t type, tavril_blob_t *blob_info,
                                void **data);

/* Finds the custom class blob listed as name in the file's custom index (the
 * first entry with exactly that name). On success *blob_info, when not NULL,
 * holds TAVRIL_BLOB_CUST and the entry's offset and size, and *data, when data
 * is not NULL, a malloc'd copy of the blob (free it). The index is loaded into
 * the handle once; the iteration position is left alone. Returns 0, or -1 with
 * errno: ENOENT (no custom index, or no entry of that name), EINVAL (the index
 * is malformed), ENOMEM, EIO (as for tavril_find_blob). */
TAVRIL_API int tavril_find_custom_blob(tavril_file_t *handle, const char *name,
                                       tavril_blob_t *blob_info, void **data);

/* ---------------------------------------------------------------------------
 * Utilities on plain memory: no lock, no handle, errno untouched.
 */

/* Binary search over ecount records of esize bytes (esize >= 4, the array
 * under 4 GiB), sorted ascending by a leading little-endian 32-bit key that
 * need not be aligned. Returns the address of a record whose key is type_id
 * (with duplicate keys, whichever the bisection reaches first), or NULL. */
TAVRIL_API void *tavril_find_entry(uint32_t type_id, void *array, uint32_t ecount,
                                   uint32_t esize);

/* CRC of nbytes at buffer: polynomial 0x04C11DB7, initial value 0, input and
 * output not reflected, no final XOR (check value over "123456789":
 * 0x89A1897F). buffer may be NULL when nbytes is 0. */
TAVRIL_API uint32_t tavril_crc32(const void *buffer, uint32_t nbytes);

/* ---------------------------------------------------------------------------
 * Error text
 */

/* A description of errnum in the sense the library's calls give it: ENOTYPE
 * "not a known security type", ENOSYS "permission not resolved in the policy
 * in force", ENOTSUP "no policy in force"; for every other number the C
 * library's text ("Unknown error" for a number it does not know). Returns a
 * static string that is never freed and never changes; safe from any thread,
 * errno untouched. */
TAVRIL_API const char *tavril_strerror(int errnum);

/* ---------------------------------------------------------------------------
 * Security types
 */

/* The type id named type_name in the policy's type map. The map is loaded
 * into the handle once. Returns the id, or TAVRIL_NO_TYPE with errno ENOTYPE
 * (no such name, or no usable type map), or the handle's acquisition error. */
TAVRIL_API uint32_t tavril_get_type_id(tavril_file_t *handle, const char *type_name);

/* The name of type_id, pointing into the handle's type map: valid until that
 * handle is closed; do not free it. A NULL handle is accepted only while a
 * default handle is set. Returns the name, or NULL with errno: EINVAL (NULL
 * handle with no default set: a temporary handle would free the name at once),
 * ENOTYPE (type_id not in the map, or no usable type map), or the handle's
 * acquisition error. */
TAVRIL_API const char *tavril_get_type_name(tavril_file_t *handle, uint32_t type_id);

/* The type id that name stands for: with TAVRIL_TYPE_NAME in flags a plain
 * type name (as tavril_get_type_id); otherwise a derived name, resolved in the
 * derive blob for the calling process's current type, which is asked of the
 * host afresh each time. Returns TAVRIL_NO_TYPE on failure, with errno: ENOENT
 * (no derive blob), EINVAL (malformed derive blob), ENOMEM, EIO, ENOTYPE (the
 * own type has no such derived name), or as tavril_get_type_id. */
TAVRIL_API uint32_t tavril_resolve_name(tavril_file_t *handle, const char *name, uint32_t flags);

/* Moves the calling process to the type that name resolves to (as
 * tavril_resolve_name; NULL means the derived name "run"), after asking the
 * process manager whether a policy is in force. Special case: a NULL name with
 * TAVRIL_TYPE_NAME only refreshes the cached own type id from the host and
 * returns 0. Returns 0; -1 with errno ENOTSUP (no policy in force), the
 * request's error number (the policy-id request failed) or ENOTYPE (the name
 * does not resolve); or, when the host refuses the move, the host's own
 * result with its errno. */
TAVRIL_API int tavril_transition_type(tavril_file_t *handle, const char *name, uint32_t flags);

/* Prepares *attrp so that a child spawned with it starts as the type that name
 * resolves to (NULL: the derived name "child"): sets HOST_SPAWN_APPLY_TYPE in
 * the extended flags, keeping the other bits, and records the type id. When
 * no policy is in force it returns 0 and leaves *attrp alone. Returns 0, or
 * -1 with errno: EINVAL (NULL name with TAVRIL_TYPE_NAME; nothing done), the
 * policy-id request's error number (the request failed: *attrp untouched, the
 * child would start as the parent's type), the error number of a failing spawn
 * attribute call, or ENOTYPE (the name does not resolve; *attrp then carries
 * the flag and the type id TAVRIL_NO_TYPE, which the host refuses to spawn). */
TAVRIL_API int tavril_posix_spawnattr_settypeid(tavril_file_t *handle, posix_spawnattr_t *attrp,
                                                const char *name, uint32_t flags);

/* The calling process's type id: cached after the first successful host
 * query (and updated by derived lookups and transitions), so later calls take
 * no lock and make no host call. TAVRIL_NO_TYPE while the host cannot tell. */
TAVRIL_API uint32_t tavril_type_id(void);

/* Asks the process manager for the policy in force (0: none) and stores it in
 * *policy_id. One request per call. Returns 0, or -1 with the request's errno
 * and *policy_id unchanged. */
TAVRIL_API int tavril_get_policy_id(uint32_t *policy_id);

/* ---------------------------------------------------------------------------
 * Custom permissions
 */

/* Looks up permission perm_name of custom class _class, for checking messages
 * with tavril_check_permission. The policy id in force is asked of the
 * process manager until one request succeeds (at most once per call), and
 * then kept for the life of the process; a failed request is no answer, and
 * the call fails closed. Each class is read from the policy file once per
 * process and cached for every handle. The handle returned is never freed
 * and never changes. It is one of:
 *   - the resolved permission: the class was built for the policy in force and
 *     lists perm_name with a rule;
 *   - without TAVRIL_PERM_STRICT, when it does not resolve: with no policy in
 *     force a handle that grants only senders whose effective user id is 0;
 *     with a policy in force, or when the policy-id request failed, a handle
 *     that refuses every sender.
 * Returns the handle or NULL. errno is set whenever the call reports an error,
 * also together with a handle, and is otherwise left as it was:
 *   ENOTSUP  (strict) no policy in force;
 *   ENOSYS   (strict) a policy is in force but the permission did not resolve;
 *   ENOMEM   no memory (a handle may still come back, see above);
 *   the handle's acquisition error, when no handle could be obtained (it
 *   stands before every error found later);
 *   the policy-id request's error number, when the request failed.
 * Each call emits the permission lookup event (class TAVRIL_TRACE_CLASS,
 * event TAVRIL_TRACE_PERMISSION_LOOKUP), little-endian words: pid, the error
 * number reported (0: none), the class id (0xFFFFFFFF: no class reached), the
 * rule slot (0xFFFFFFFF: none), then both names with their NUL bytes, zero
 * padded to a multiple of 4 bytes. It is left out when it would exceed 148
 * bytes or the calling thread's stack is short. */
TAVRIL_API tavril_permission_t *tavril_get_permission(tavril_file_t *handle, const char *_class,
                                                      const char *perm_name, unsigned int flags);

/* Decides whether the sender of a received message (info, from the host) holds
 * permission on object type otype. No lock, no allocation, no file access.
 * Returns 0 (granted; errno untouched) or -1 with errno EPERM (refused; also
 * for a NULL permission). A resolved permission grants when the sender type's
 * rule has a range holding otype; each such decision emits the permission
 * check event (class TAVRIL_TRACE_CLASS, event TAVRIL_TRACE_PERMISSION_CHECK),
 * 24 bytes of little-endian words: sender pid, sender type, otype, class id,
 * rule slot, outcome (0 or EPERM). */
TAVRIL_API int tavril_check_permission(const sender_info *info, uint32_t otype,
                                       const tavril_permission_t *permission);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIL_TAVRIL_H */
