/* Compiled as C: the public header must stand on its own in a C host, records included. */
#include <stddef.h>

#include "zorvane.h"

_Static_assert(offsetof(focus_result, value) == 3, "focus_result.value at offset 3");
_Static_assert(offsetof(focus_sys_info, word13) == 13, "focus_sys_info.word13 at offset 13");

int zk_header_c_check(void);
int zk_header_c_check(void) { return (int)(sizeof(focus_result) + sizeof(focus_sys_info)); }
