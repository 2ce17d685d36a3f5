/* A program built against an installed libtavril: it links, loads, and
 * gives the documented answers without a policy file. */
#include <tavril/host_sim.h>
#include <tavril/tavril.h>

#include <errno.h>
#include <stdio.h>

int main(void) {
    const char digits[] = "123456789";
    if (tavril_crc32(digits, 9) != 0x89A1897Fu) {
        fprintf(stderr, "crc32 gave the wrong check value\n");
        return 1;
    }
    errno = 0;
    if (tavril_open("/nonexistent/tavril.bin", 0) != NULL || errno != ENOENT) {
        fprintf(stderr, "opening a missing file did not fail with ENOENT\n");
        return 1;
    }
    host_sim_set_policy_id(0);
    if (tavril_get_permission(NULL, "file", "read", TAVRIL_PERM_STRICT) != NULL || errno != ENOTSUP) {
        fprintf(stderr, "strict lookup without a policy did not fail with ENOTSUP\n");
        return 1;
    }
    puts("consumer: ok");
    return 0;
}
