/* Compiled as C: the public header must stand on its own in a C host, records included. */
#include <stddef.h>

#include "kelmir.h"

_Static_assert(offsetof(axis_limits, z_min) == 20, "axis_limits.z_min at offset 20");
_Static_assert(offsetof(axis_motion, param2) == 4, "axis_motion.param2 at offset 4");
_Static_assert(offsetof(axis_upload_data, word1) == 1, "axis_upload_data.word1 at offset 1");
_Static_assert(offsetof(axis_upload_data, bytes7) == 7, "axis_upload_data.bytes7 at offset 7");

/* The result values are part of the interface: they never change. */
_Static_assert(KELMIR_OK == 0, "KELMIR_OK is 0");
_Static_assert(KELMIR_ERR_NULL == -1, "KELMIR_ERR_NULL is -1");
_Static_assert(KELMIR_ERR_NOT_OPEN == -5, "KELMIR_ERR_NOT_OPEN is -5");
_Static_assert(KELMIR_ERR_FAILED == -6, "KELMIR_ERR_FAILED is -6");
_Static_assert(KELMIR_ERR_NO_FRAME == -7, "KELMIR_ERR_NO_FRAME is -7");
_Static_assert(KELMIR_ERR_TIMEOUT == -8, "KELMIR_ERR_TIMEOUT is -8");

int zk_kelmir_header_c_check(void);
int zk_kelmir_header_c_check(void) {
    return (int)(sizeof(axis_limits) + sizeof(axis_motion) + sizeof(axis_upload_data));
}
