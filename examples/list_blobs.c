/* list_blobs: lists the blobs of a policy file in file order, with the CRC of
 * each blob's bytes, and then the security types of its type map.
 *
 *   list_blobs POLICY.bin
 */
#include <tavril/tavril.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void tag_text(uint32_t tag, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        const char c = (char)(tag >> (8 * i));
        out[i] = (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    out[4] = '\0';
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s POLICY.bin\n", argv[0]);
        return 2;
    }
    tavril_file_t *policy = tavril_open(argv[1], 0);
    if (!policy) {
        fprintf(stderr, "list_blobs: cannot open %s: %s\n", argv[1], tavril_strerror(errno));
        return 1;
    }
    printf("%-4s  %-6s  %10s  %10s  %-10s\n", "#", "tag", "offset", "size", "crc32");
    tavril_blob_t blob;
    void *data = NULL;
    int status = 0;
    for (unsigned i = 0; tavril_find_blob(policy, TAVRIL_BLOB_NEXT, &blob, &data) == 0; ++i) {
        char tag[5];
        tag_text(blob.type, tag);
        printf("%-4u  %-6s  %10u  %10u  0x%08x\n", i, tag, blob.offset, blob.size,
               tavril_crc32(data, blob.size));
        free(data);
        data = NULL;
    }
    if (errno != ENOENT) {
        fprintf(stderr, "list_blobs: reading a blob failed: %s\n", tavril_strerror(errno));
        status = 1;
    }

    printf("\ntypes:\n");
    tavril_close(policy);
    /* Type names point into the handle's type map, which lives as long as the
     * handle: open it as the default handle so that NULL finds it too. */
    policy = tavril_open(argv[1], TAVRIL_USE_AS_DEFAULT);
    if (!policy) {
        fprintf(stderr, "list_blobs: cannot reopen %s: %s\n", argv[1], tavril_strerror(errno));
        return 1;
    }
    for (uint32_t id = 0;; ++id) {
        const char *name = tavril_get_type_name(NULL, id);
        if (!name) {
            if (errno != ENOTYPE) status = 1;
            break;
        }
        printf("  %3u  %s (looked up again: %u)\n", id, name, tavril_get_type_id(NULL, name));
    }
    tavril_close(policy);
    return status;
}
