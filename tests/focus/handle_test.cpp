// The controller handle on its own, made by the test rather than by focus_init: what the C
// interface cannot reach. A handle whose port is not open, and the port's time-outs put
// back after every waiting operation, whatever its outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "focus_handle.hpp"
#include "focus_test_support.hpp"
#include "link/serial_port.hpp"
#include "test_helpers.hpp"
#include "test_host.hpp"

namespace {

using namespace std::chrono_literals;
using zk::test::acceptance;
using zk::test::answer;
using zk::test::bytes;
using zk::test::counting;
using zk::test::frame;
using zk::test::ms_since;
using zk::test::outcome;
using zk::test::timed_bytes;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

using operation = std::function<std::int32_t(focus_handle&)>;

std::int32_t laser_off(focus_handle& h) {
    const std::uint8_t payload[] = {0x01};
    return h.command(0xA7, payload);
}
operation single_focus(std::uint32_t timeout_ms) {
    return [timeout_ms](focus_handle& h) { return h.single_focus(timeout_ms); };
}
std::int32_t query_result(focus_handle& h) {
    focus_result out{};
    return h.query_result(out);
}
std::int32_t read_sys_info(focus_handle& h) {
    focus_sys_info out{};
    return h.read_sys_info(out);
}

TEST(FocusHandleInternals, PortNotOpenIsReportedAndNothingIsAwaited) {
    const struct {
        const char* label;
        operation run;
    } operations[] = {
        {"command", laser_off},
        {"single focus without a deadline", single_focus(0)},
        {"single focus", single_focus(5000)},
        {"result query", query_result},
        {"system information", read_sys_info},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.label);
        focus_handle handle;
        const auto start = clock_type::now();
        EXPECT_EQ(op.run(handle), ZORVANE_ERR_NOT_OPEN);
        EXPECT_LT(ms_since(start), 1000);
        EXPECT_EQ(handle.last_error, "串口未打开");
    }
}

TEST(FocusHandleInternals, TimeoutsAreBackAfterEveryWait) {
    virtual_serial_line line;
    focus_handle handle;
    ASSERT_TRUE(handle.port.open(line.port_name().c_str()));
    // Time-outs no part of the library sets, so that "put back" cannot be mistaken for
    // "set to the standing ones".
    const zk::comm_timeouts custom{60, 4, 400, 3, 450};
    const struct {
        const char* label;
        operation run;
        bytes queued;                      // there before the call
        std::vector<timed_bytes> replies;  // after its write
        std::int32_t result;
    } rows[] = {
        {"command accepted", laser_off, {}, {{20ms, answer(1, 1, 0, 0xA7)}}, ZORVANE_OK},
        {"command refused", laser_off, {}, {{20ms, answer(1, 0, 0, 0xA7)}}, ZORVANE_ERR_FAILED},
        {"command unanswered", laser_off, {}, {}, ZORVANE_ERR_TIMEOUT},
        {"focus succeeded", single_focus(1000), {}, {{20ms, acceptance()}, {60ms, outcome(1)}}, ZORVANE_OK},
        {"focus failed", single_focus(1000), {}, {{20ms, outcome(0, 7)}}, ZORVANE_ERR_FAILED},
        {"focus refused", single_focus(1000), {}, {{20ms, answer(1, 0, 0)}}, ZORVANE_ERR_FAILED},
        {"focus past its deadline", single_focus(100), {}, {}, ZORVANE_ERR_TIMEOUT},
        {"result queued", query_result, frame({3, 1, 0, 0, 0}), {}, ZORVANE_OK},
        {"no result", query_result, {}, {}, ZORVANE_ERR_TIMEOUT},
        {"system information", read_sys_info, {}, {{20ms, frame(counting(15), 0xF5)}}, ZORVANE_OK},
        {"no system information", read_sys_info, {}, {}, ZORVANE_ERR_TIMEOUT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_TRUE(handle.port.set_timeouts(custom));
        if (!r.queued.empty()) {
            line.send(r.queued);
            std::this_thread::sleep_for(50ms);
        }
        if (!r.replies.empty()) {
            line.reply_to_next_write(r.replies);
        }
        EXPECT_EQ(r.run(handle), r.result);
        zk::comm_timeouts now;
        ASSERT_TRUE(handle.port.get_timeouts(now));
        EXPECT_EQ(now, custom);
    }
    // A verdict rule that throws still leaves the port as it was.
    ASSERT_TRUE(handle.port.set_timeouts(custom));
    line.send(answer(1, 1, 0, 0xA7));
    EXPECT_THROW(
        handle.walk_frames(3, 20, [](const zk::link_frame&) -> zk::focus::frame_verdict { throw std::bad_alloc(); }),
        std::bad_alloc);
    zk::comm_timeouts now;
    ASSERT_TRUE(handle.port.get_timeouts(now));
    EXPECT_EQ(now, custom);
}

// The port goes away in the middle of each wait (the device end closes after the write):
// the wait ends with ZORVANE_ERR_NOT_OPEN, and the time-outs in force before it are back.
TEST(FocusHandleInternals, TimeoutsAreBackWhenThePortGoesDuringTheWait) {
    const zk::comm_timeouts custom{60, 4, 400, 3, 450};
    const struct {
        const char* label;
        operation run;
    } rows[] = {
        {"acknowledgement wait", laser_off},
        {"single focus", single_focus(5000)},
        {"single focus without a deadline", single_focus(0)},
        {"result query", query_result},
        {"system information", read_sys_info},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        focus_handle handle;
        ASSERT_TRUE(handle.port.open(line.port_name().c_str()));
        ASSERT_TRUE(handle.port.set_timeouts(custom));
        std::thread closer([&] {
            std::this_thread::sleep_for(200ms);
            line.close_device_end();
        });
        const std::int32_t result = r.run(handle);
        closer.join();
        EXPECT_EQ(result, ZORVANE_ERR_NOT_OPEN);
        EXPECT_EQ(handle.last_error, "串口未打开");
        // Under Wine the driver of a hung-up terminal no longer reports its time-outs; the
        // POSIX backend keeps them itself.
        if (!zk::test::running_under_wine()) {
            zk::comm_timeouts now;
            ASSERT_TRUE(handle.port.get_timeouts(now));
            EXPECT_EQ(now, custom);
        }
    }
}

}  // namespace
