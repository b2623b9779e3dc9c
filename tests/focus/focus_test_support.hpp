// What the focus library's tests share: the frames the controller sends, and a fixture
// that opens the library on a virtual serial line with time-outs of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "focus_handle.hpp"
#include "link/serial_port.hpp"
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

// Time-outs no part of the library sets, so that "put back" cannot be mistaken for
// "set to the standing ones".
inline constexpr comm_timeouts host_timeouts{60, 4, 400, 3, 450};

// Ways to make the library's send fail, with the result and error text every command
// then gives: each is applied to a line and handle of the test's own.
struct send_failure {
    const char* label;
    void (*break_it)(virtual_serial_line&, focus_handle_t*);
    std::int32_t expected;
    const char* text;
};
inline constexpr send_failure send_failures[] = {
    {"port not open", [](virtual_serial_line&, focus_handle_t* h) { h->port.close(); }, ZORVANE_ERR_NOT_OPEN,
     "串口未打开"},
    {"device end gone, nothing written", [](virtual_serial_line& l, focus_handle_t*) { l.close_device_end(); },
     ZORVANE_ERR_FAILED, "串口发送失败"},
    // The write waits out its time-out and succeeds with no byte moved: still not sent.
    {"line held, nothing moves", [](virtual_serial_line& l, focus_handle_t*) { l.hold_line(); }, ZORVANE_ERR_FAILED,
     "串口发送失败"},
};

// The library open on a virtual serial line, the port set to host_timeouts.
class focus_on_line : public ::testing::Test {
protected:
    void SetUp() override {
        handle = focus_init(line.port_name().c_str());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->port.set_timeouts(host_timeouts));
    }
    void TearDown() override { focus_close(handle); }

    // The port's time-outs as they are now.
    comm_timeouts timeouts() const {
        comm_timeouts t;
        EXPECT_TRUE(handle->port.get_timeouts(t));
        return t;
    }

    virtual_serial_line line;
    focus_handle_t* handle = nullptr;
};

}  // namespace zk::test
