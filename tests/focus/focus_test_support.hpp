// What the focus library's tests on a line share: the frames the controller sends
// (focus_frames.hpp), the ways to make a send fail, and a fixture that opens the library
// on a virtual serial line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "focus_frames.hpp"
#include "virtual_serial_line.hpp"
#include "zorvane.h"

namespace zk::test {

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
