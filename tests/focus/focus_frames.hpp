// The controller's frames and the focus records as the focus tests build and show them:
// pure, for the tests of the frame code as much as for those on a line.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "test_bytes.hpp"
#include "zorvane.h"

namespace zk::test {

// A frame as the controller sends it: header 0x5A, device direction.
inline bytes frame(const bytes& payload, std::uint8_t command = 0xA1) {
    return frame_bytes(0x5A, 0x00, command, payload);
}

// A three-byte answer: kind 1 an acknowledgement, kind 2 a focus outcome.
inline bytes answer(std::uint8_t kind, std::uint8_t status, std::uint8_t code, std::uint8_t command = 0xA1) {
    return frame({kind, status, code}, command);
}
inline bytes acceptance() { return answer(1, 1, 0); }
inline bytes outcome(std::uint8_t status, std::uint8_t code = 0) { return answer(2, status, code); }

// Records whose every byte is 0xEE, to show what a call left alone, and their bytes shown
// for comparison.
inline constexpr std::uint8_t untouched = 0xEE;

inline focus_result fresh_result() {
    focus_result r;
    std::memset(&r, untouched, sizeof r);
    return r;
}
inline focus_sys_info fresh_sys_info() {
    focus_sys_info s;
    std::memset(&s, untouched, sizeof s);
    return s;
}

inline std::string describe(const focus_result& r) {
    return "kind " + std::to_string(r.kind) + " status " + std::to_string(r.status) + " code " +
           std::to_string(r.code) + " value " + std::to_string(r.value);
}
inline std::string describe(const focus_sys_info& s) {
    bytes raw(sizeof s);
    std::memcpy(raw.data(), &s, sizeof s);
    return to_hex(raw);
}

inline focus_result result_of(std::uint8_t kind, std::uint8_t status, std::uint8_t code, std::uint16_t value) {
    focus_result r;
    r.kind = kind;
    r.status = status;
    r.code = code;
    r.value = value;
    return r;
}

}  // namespace zk::test
