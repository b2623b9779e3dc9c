/*
 * Reads the terminal's settings, adds the two flags and writes them back, leaving the other
 * settings alone.
 */
#include <termios.h>

#include "line_presets.hpp"

namespace zk::test {

std::string leave_xon_xoff_on(const virtual_serial_line& line) {
    termios t{};
    if (tcgetattr(line.terminal_fd(), &t) != 0) {
        return "tcgetattr failed on the terminal end";
    }
    t.c_iflag |= IXON | IXOFF;
    if (tcsetattr(line.terminal_fd(), TCSANOW, &t) != 0) {
        return "tcsetattr refused XON/XOFF on the terminal end";
    }
    // tcsetattr reports success if any one change took, so both flags are tested again.
    if (tcgetattr(line.terminal_fd(), &t) != 0 || (t.c_iflag & (IXON | IXOFF)) != (IXON | IXOFF)) {
        return "the terminal end does not hold XON/XOFF (IXON and IXOFF read back cleared)";
    }
    return {};
}

}  // namespace zk::test
