// What another program may leave on a line before the library opens it, set on the
// fixture's terminal end: through termios on POSIX, through the DCB under Wine (which
// turns it into the same termios flags of the pseudo-terminal behind the port).
#pragma once

#include <string>

#include "virtual_serial_line.hpp"

namespace zk::test {

// XON/XOFF software flow control both ways (IXON and IXOFF): a terminal line discipline
// with it on takes 0x11 and 0x13 out of what arrives. Empty when the line holds it, read
// back; else what the platform did not hold, for the test to skip with.
std::string leave_xon_xoff_on(const virtual_serial_line& line);

}  // namespace zk::test
