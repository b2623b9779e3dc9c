// The calls the POSIX serial port makes for its output queue and its terminal settings,
// through one table: the system's, unless a test of the link puts a played line in their
// place. A pseudo-terminal never holds output (TIOCOUTQ reads 0 there), so only a played
// line shows how close waits for what is queued. Internal to the link: the libraries
// export nothing of it and nothing outside a test changes it.
#pragma once

#include <termios.h>

namespace zk {

struct posix_line_calls {
    // ioctl(fd, TIOCOUTQ, &queued): bytes written and not yet sent; 0, or -1 with errno.
    int (*output_queued)(int fd, int& queued);
    // tcsetattr(fd, when, &settings): 0, or -1 with errno.
    int (*set_settings)(int fd, int when, const termios& settings);
};

// What the port calls; starts as the system's own.
extern posix_line_calls line_calls;
// The system's own, for a test to put back or to pass on to.
extern const posix_line_calls system_line_calls;

}  // namespace zk
