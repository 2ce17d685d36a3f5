/* launcher: starts a child as the type the policy gives its children, and
 * then moves itself to another type.
 *
 *   launcher POLICY.bin
 *
 * It runs as "shell". Its "child" type comes from the derived name "child";
 * "spooler" is a derived name that it moves itself to. After the move the
 * same derived names resolve through the new type.
 *
 * On this machine the host is the simulated one: the part marked "simulated
 * host" puts a policy in force and says what type the launcher starts as. The
 * simulated host records the type in the spawn attributes (read back here
 * with host_sim_spawnattr_get); the child itself starts as an ordinary process.
 */
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

static const char *name_of(uint32_t type) {
    const char *name = tavril_get_type_name(NULL, type);
    return name ? name : "(no type)";
}

/* Prepares spawn attributes for the derived name (NULL: "child") and starts
 * a child with them. */
static int launch(const char *derived) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    int status = 0;
    if (tavril_posix_spawnattr_settypeid(NULL, &attr, derived, 0) != 0) {
        fprintf(stderr, "launcher: cannot prepare the child's type: %s\n", tavril_strerror(errno));
        status = 1;
    } else {
        uint32_t xflags = 0, type = TAVRIL_NO_TYPE;
        host_sim_spawnattr_get(&attr, &xflags, &type);
        printf("launcher: child (%s) will start as %s%s\n", derived ? derived : "child",
               name_of(type), (xflags & HOST_SPAWN_APPLY_TYPE) ? "" : " (flag missing!)");
        char *const args[] = {"/bin/sh", "-c", "echo '  child: running'", NULL};
        pid_t pid;
        fflush(stdout);
        if (posix_spawn(&pid, args[0], NULL, &attr, args, environ) == 0) {
            waitpid(pid, NULL, 0);
        } else {
            status = 1;
        }
    }
    posix_spawnattr_destroy(&attr);
    return status;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s POLICY.bin\n", argv[0]);
        return 2;
    }
    tavril_file_t *policy = tavril_open(argv[1], TAVRIL_USE_AS_DEFAULT);
    if (!policy) {
        fprintf(stderr, "launcher: cannot open %s: %s\n", argv[1], tavril_strerror(errno));
        return 1;
    }

    /* --- simulated host -------------------------------------------------- */
    host_sim_set_policy_id(42);
    host_sim_set_own_type(tavril_get_type_id(NULL, "shell"));
    /* --------------------------------------------------------------------- */

    printf("launcher: running as %s\n", name_of(tavril_type_id()));
    int status = launch(NULL);

    if (tavril_transition_type(NULL, "spooler", 0) != 0) {
        fprintf(stderr, "launcher: cannot move to the spooler type: %s\n", tavril_strerror(errno));
        return 1;
    }
    printf("launcher: moved itself to %s\n", name_of(tavril_type_id()));
    status |= launch(NULL);

    tavril_close(policy);
    return status;
}
