/* Compiled as C: the public header must stand on its own in a C host, records included. */
#include <stddef.h>

#include "zorvane.h"

_Static_assert(offsetof(focus_result, value) == 3, "focus_result.value at offset 3");
_Static_assert(offsetof(focus_sys_info, word13) == 13, "focus_sys_info.word13 at offset 13");

/* The result values are part of the interface: they never change. */
_Static_assert(ZORVANE_OK == 0, "ZORVANE_OK is 0");
_Static_assert(ZORVANE_ERR_NULL == -1, "ZORVANE_ERR_NULL is -1");
_Static_assert(ZORVANE_ERR_NOT_OPEN == -5, "ZORVANE_ERR_NOT_OPEN is -5");
_Static_assert(ZORVANE_ERR_FAILED == -6, "ZORVANE_ERR_FAILED is -6");
_Static_assert(ZORVANE_ERR_TIMEOUT == -8, "ZORVANE_ERR_TIMEOUT is -8");

int zk_header_c_check(void);
int zk_header_c_check(void) { return (int)(sizeof(focus_result) + sizeof(focus_sys_info)); }
