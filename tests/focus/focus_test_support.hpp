// What the focus library's tests share: the frames the controller sends, the ways to make
// a send fail, and a fixture that opens the library on a virtual serial line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "virtual_serial_line.hpp"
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

// Ways to make the library's send fail, with the result and error text every sending call
// then gives: each is applied to a line of the test's own.
struct send_failure {
    const char* label;
    void (*break_it)(virtual_serial_line&);
    std::int32_t expected;
    const char* text;
};
inline constexpr send_failure send_failures[] = {
    {"device end gone, nothing written", [](virtual_serial_line& l) { l.close_device_end(); }, ZORVANE_ERR_FAILED,
     "串口发送失败"},
    // The write waits out its time-out and succeeds with no byte moved: still not sent.
    {"line held, nothing moves", [](virtual_serial_line& l) { l.hold_line(); }, ZORVANE_ERR_FAILED, "串口发送失败"},
};

// The library open on a virtual serial line.
class focus_on_line : public ::testing::Test {
protected:
    void SetUp() override {
        handle = focus_init(line.port_name().c_str());
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { focus_close(handle); }

    virtual_serial_line line;
    focus_handle_t* handle = nullptr;
};

}  // namespace zk::test
