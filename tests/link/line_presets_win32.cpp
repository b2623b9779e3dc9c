/*
 * Changes two fields of the port's current DCB, so speed and framing stay as found.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "line_presets.hpp"

namespace zk::test {

std::string leave_xon_xoff_on(const virtual_serial_line& line) {
    // LongToHandle widens the integer to pointer size with its sign kept.
    const HANDLE terminal = LongToHandle(line.terminal_fd());
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(terminal, &dcb)) {
        return "GetCommState failed on the terminal end";
    }
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    if (!SetCommState(terminal, &dcb)) {
        return "SetCommState refused XON/XOFF on the terminal end";
    }
    // A failed read or one field still clear counts as not held.
    if (!GetCommState(terminal, &dcb) || !dcb.fOutX || !dcb.fInX) {
        return "the terminal end does not hold XON/XOFF (fOutX and fInX read back cleared)";
    }
    return {};
}

}  // namespace zk::test
