/* A minimal host of both libraries: laser on, single focus and system information on the
 * focus controller; a three-axis move and an upload read on the motion platform.
 *
 *   host FOCUS_PORT AXIS_PORT          e.g.  host /dev/ttyUSB0 /dev/ttyUSB1   or   host COM3 COM4
 *
 * Try it against the simulators: start `zkdev focus` and `zkdev axis` and give the two
 * names they print. Exit status 0 when every call succeeded.
 *
 * Build it from the top of the source tree, once the libraries are built there
 * (cmake --preset debug && cmake --build --preset debug); the run path lets the program
 * find them where they were built:
 *
 *   $ cc -o host examples/c/host.c -I focus/include -I axis/include -L build/debug/focus -L build/debug/axis \
 *       -Wl,-rpath,"$PWD/build/debug/focus:$PWD/build/debug/axis" -lzorvane -lkelmir
 *   $ ./host FOCUS_PORT AXIS_PORT
 *
 * or in the folder of this file, against installed libraries (the libzorvane-dev and
 * libkelmir-dev packages, or an installation whose lib/pkgconfig is on PKG_CONFIG_PATH,
 * which then adds the run path):
 *
 *   $ cc -o host host.c $(pkg-config --cflags --libs zorvane kelmir)
 *   $ ./host FOCUS_PORT AXIS_PORT
 */
#include <stdint.h>
#include <stdio.h>

#include "kelmir.h"
#include "zorvane.h"

static int failures = 0;

/* Prints a focus call's result, with the handle's error text when it failed. */
static void focus_report(focus_handle_t* focus, const char* call, int32_t rc) {
    printf("%s = %d\n", call, (int)rc);
    if (rc != ZORVANE_OK) {
        printf("  error: %s\n", focus_get_error(focus));
        ++failures;
    }
}

static int run_focus(const char* port) {
    focus_handle_t* focus = focus_init(port);
    if (focus == NULL) {
        fprintf(stderr, "cannot open the focus controller on %s\n", port);
        return 0;
    }
    focus_report(focus, "focus_laser_on(50)", focus_laser_on(focus, 50));
    focus_report(focus, "focus_single_focus()", focus_single_focus(focus));

    focus_sys_info info;
    const int32_t rc = focus_read_sys_info(focus, &info);
    focus_report(focus, "focus_read_sys_info()", rc);
    if (rc == ZORVANE_OK) {
        printf("  byte0 %u word1 0x%04X byte3 %u byte4 %u word7 %u word11 0x%04X\n", info.byte0, info.word1, info.byte3,
               info.byte4, info.word7, info.word11);
    }
    focus_close(focus);
    return 1;
}

static int run_axis(const char* port) {
    /* Limits: maximum before minimum for each axis. */
    const axis_limits limits = {10000, -10000, 10000, -10000, 5000, 0};
    axis_handle_t* axis = axis_init(port, 0x3C, &limits);
    if (axis == NULL) {
        fprintf(stderr, "cannot open the motion platform on %s\n", port);
        return 0;
    }
    const axis_motion x = {1000, 0, 0};
    const axis_motion y = {-2000, 0, 0};
    const axis_motion z = {1500, 0, 0};
    int32_t rc = axis_xyz_abs_move(axis, &x, &y, &z);
    printf("axis_xyz_abs_move(1000, -2000, 1500) = %d\n", (int)rc);
    if (rc != 24) { /* a move returns the bytes written: 24 for a whole three-axis frame */
        printf("  error: %s\n", axis_get_error(axis));
        ++failures;
    }

    /* Read what the platform reports after the move, not what it had queued before. */
    axis_flush(axis);
    axis_upload_data up;
    rc = axis_read_upload(axis, &up);
    printf("axis_read_upload() = %d\n", (int)rc);
    if (rc == KELMIR_OK) {
        /* The library gives the fields no meaning; the simulator puts the position in the
         * three words as signed values. */
        printf("  byte0 %u x %d y %d z %d\n", up.byte0, (int16_t)up.word1, (int16_t)up.word3, (int16_t)up.word5);
    } else {
        printf("  error: %s\n", axis_get_error(axis));
        ++failures;
    }
    axis_close(axis);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FOCUS_PORT AXIS_PORT\n", argv[0]);
        return 2;
    }
    if (!run_focus(argv[1]) || !run_axis(argv[2])) {
        return 3;
    }
    return failures == 0 ? 0 : 1;
}
