/*
 * Switches both flow-control fields on in the terminal end's current DCB, keeping the rest of it.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdexcept>

#include "line_presets.hpp"

namespace zk::test {

void leave_xon_xoff_on(const virtual_serial_line& line) {
    const HANDLE terminal = LongToHandle(line.terminal_fd());
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(terminal, &dcb)) {
        throw std::runtime_error("GetCommState failed on the terminal end");
    }
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    // The DCB is read back, so a call that succeeds but drops a flag also counts as a refusal.
    if (!SetCommState(terminal, &dcb) || !GetCommState(terminal, &dcb) || !dcb.fOutX || !dcb.fInX) {
        throw std::runtime_error("the terminal end refused XON/XOFF");
    }
}

}  // namespace zk::test
