/* Prints the versions that the installed headers carry, as a host compiled against them
 * sees them, and makes one call into each library so that both are linked and loaded. */
#include <stdio.h>

#include "kelmir.h"
#include "zorvane.h"

int main(void) {
    /* No port by that name: both calls fail and return null, after loading the libraries. */
    if (focus_init("no-such-port") != NULL || axis_init("no-such-port", 0x3C, NULL) != NULL) {
        return 1;
    }
    printf("Zorvane %s (%d.%d.%d)\n", ZORVANE_VERSION_STRING, ZORVANE_VERSION_MAJOR, ZORVANE_VERSION_MINOR,
           ZORVANE_VERSION_PATCH);
    printf("Kelmir %s (%d.%d.%d)\n", KELMIR_VERSION_STRING, KELMIR_VERSION_MAJOR, KELMIR_VERSION_MINOR,
           KELMIR_VERSION_PATCH);
    return 0;
}
