/*
 * Reads the terminal end's current termios, adds the two flow-control flags and writes it back at
 * once, so the other settings stay as found.
 */
#include <termios.h>

#include <stdexcept>

#include "line_presets.hpp"

namespace zk::test {

void leave_xon_xoff_on(const virtual_serial_line& line) {
    termios t{};
    if (tcgetattr(line.terminal_fd(), &t) != 0) {
        throw std::runtime_error("tcgetattr failed on the terminal end");
    }
    t.c_iflag |= IXON | IXOFF;
    if (tcsetattr(line.terminal_fd(), TCSANOW, &t) != 0) {
        throw std::runtime_error("tcsetattr failed on the terminal end");
    }
}

}  // namespace zk::test
