/* spool_server: a print-spool server that decides every request by the policy.
 *
 *   spool_server POLICY.bin [--no-policy]
 *
 * At start-up the server looks up each permission of the "spool" class once.
 * Then, for every message it receives, it checks the sender against the
 * permission the request needs on the queue's type, and prints the decision.
 *
 * On this machine the host is the simulated one, so the part marked
 * "simulated host" plays the host's role: it puts a policy in force (or none,
 * with --no-policy), declares the senders' user ids, and makes up the stream
 * of messages that a real host would deliver.
 */
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

enum { OP_SUBMIT, OP_CANCEL, OP_PURGE, OP_INSPECT, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"submit", "cancel", "purge", "inspect"};

struct message {
    int op;
    const char *sender_type; /* type name of the sending process */
    int32_t pid;
    int32_t connection;
    const char *queue; /* type name of the queue the request is about */
};

/* clang-format off: one message per line */
static const struct message stream[] = {
    {OP_SUBMIT, "user", 201, 11, "queue_public"},   {OP_SUBMIT, "user", 201, 11, "queue_private"},
    {OP_CANCEL, "user", 202, 12, "queue_public"},   {OP_PURGE, "user", 202, 12, "queue_public"},
    {OP_SUBMIT, "admin", 301, 21, "queue_private"}, {OP_PURGE, "admin", 301, 21, "queue_private"},
    {OP_PURGE, "spoold", 401, 31, "printer_dev"},   {OP_INSPECT, "admin", 301, 21, "queue_public"},
    {OP_SUBMIT, "init", 1, 1, "queue_public"},
};
/* clang-format on */

/* --- simulated host ------------------------------------------------------ */
static void simulate_host(int policy_in_force) {
    host_sim_set_policy_id(policy_in_force ? 42 : 0);
    /* Effective user ids of the senders; pid 1 runs as root. */
    const int32_t connections[] = {1, 11, 12, 21, 31};
    const int euids[] = {0, 1000, 1001, 500, 7};
    for (size_t i = 0; i < sizeof connections / sizeof connections[0]; ++i)
        host_sim_set_sender_euid(connections[i], euids[i]);
}
/* ------------------------------------------------------------------------- */

static uint32_t type_of(const char *name) {
    /* With no policy in force a server still runs; types are then unknown. */
    const uint32_t id = tavril_get_type_id(NULL, name);
    return id == TAVRIL_NO_TYPE ? 0 : id;
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--no-policy") != 0)) {
        fprintf(stderr, "usage: %s POLICY.bin [--no-policy]\n", argv[0]);
        return 2;
    }
    const int policy_in_force = argc == 2;
    simulate_host(policy_in_force);

    tavril_file_t *policy = tavril_open(argv[1], TAVRIL_USE_AS_DEFAULT);
    if (!policy) {
        fprintf(stderr, "spool_server: cannot open %s: %s\n", argv[1], tavril_strerror(errno));
        return 1;
    }

    /* Start-up: every permission looked up once. Without TAVRIL_PERM_STRICT
     * a permission that does not resolve still gives a handle, which refuses
     * every sender (or, with no policy in force, grants only root). */
    static tavril_permission_t *perms[OP_COUNT]; /* kept for the server's life */
    for (int op = 0; op < OP_COUNT; ++op) {
        perms[op] = tavril_get_permission(NULL, "spool", op_names[op], 0);
        if (!perms[op]) {
            fprintf(stderr, "spool_server: no permission handle for %s: %s\n", op_names[op],
                    tavril_strerror(errno));
            return 1;
        }
    }
    printf("spool_server: %s policy in force, %d permissions looked up\n",
           policy_in_force ? "a" : "no", OP_COUNT);

    /* Every message: one check. */
    unsigned granted = 0;
    for (size_t i = 0; i < sizeof stream / sizeof stream[0]; ++i) {
        const struct message *m = &stream[i];
        const sender_info sender = {m->pid, m->connection, type_of(m->sender_type)};
        const int ok = tavril_check_permission(&sender, type_of(m->queue), perms[m->op]) == 0;
        granted += ok;
        printf("  pid %-4d %-7s %-8s %-14s %s\n", m->pid, m->sender_type, op_names[m->op], m->queue,
               ok ? "granted" : "refused");
    }
    printf("spool_server: %u of %zu requests granted; %zu trace events\n", granted,
           sizeof stream / sizeof stream[0], host_sim_trace_count());
    tavril_close(policy);
    return 0;
}
