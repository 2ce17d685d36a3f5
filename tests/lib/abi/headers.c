/* Every public header, included together and alone-first, must compile in
 * strict C11 and in C++; the layouts are pinned by the headers' own static
 * asserts. */
#include <tavril/tavril_file.h>
#include <tavril/tavril.h>
#include <tavril/host_sim.h>
#include <tavril/host.h>

/* Use a few declarations so that the compiler looks at them. */
static uint32_t header_user(tavril_file_t *handle) {
    tavril_blob_t blob;
    tavril_custom_class_blob_t cls;
    sender_info info;
    info.pid = 1;
    info.connection_id = 2;
    info.type_id = 3;
    cls.class_id = 0;
    if (tavril_find_blob(handle, TAVRIL_BLOB_NEXT, &blob, NULL) != 0) return TAVRIL_NO_TYPE;
    return tavril_check_permission(&info, cls.class_id, NULL) == 0 ? blob.type : ENOTYPE;
}

int main(void) { return header_user(NULL) == 0; }
