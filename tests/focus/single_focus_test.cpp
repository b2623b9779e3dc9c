// Single focus end to end: the controller is played on a virtual serial line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "focus_test_support.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"
#include "zorvane.h"

namespace {

using namespace std::chrono_literals;
using zk::frame_bytes;
using zk::to_hex;
using zk::test::acceptance;
using zk::test::answer;
using zk::test::bytes;
using zk::test::hex;
using zk::test::ms_since;
using zk::test::outcome;
using zk::test::timed_bytes;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

bytes single_focus_frame() { return hex("5A 01 01 A1 01 94 61"); }

class SingleFocus : public zk::test::focus_on_line {};

TEST_F(SingleFocus, OutcomesAndTheirTexts) {
    // Each case starts from the text of a real failure, which a success leaves alone.
    const std::string earlier = "单次对焦等待超时";
    const struct {
        const char* label;
        std::vector<timed_bytes> replies;
        int32_t expected;
        std::string text;
    } cases[] = {
        {"acceptance then success", {{30ms, acceptance()}, {200ms, outcome(1)}}, 0, earlier},
        {"acceptance and success in one write", {{30ms, zk::test::concat({acceptance(), outcome(1)})}}, 0, earlier},
        {"success split over two reads", {{30ms, hex("5A 00 03 A1")}, {150ms, hex("02 01 00 26 A9")}}, 0, earlier},
        {"failure with code 7",
         {{30ms, acceptance()}, {120ms, outcome(0, 7)}},
         ZORVANE_ERR_FAILED,
         "单次对焦失败，设备错误码:7"},
        {"failure with code 0", {{30ms, outcome(2, 0)}}, ZORVANE_ERR_FAILED, "单次对焦失败，设备错误码:0"},
        {"failure with code 255", {{30ms, outcome(0, 255)}}, ZORVANE_ERR_FAILED, "单次对焦失败，设备错误码:255"},
        {"refusal", {{30ms, answer(1, 0, 0)}}, ZORVANE_ERR_FAILED, "单次对焦被设备拒绝"},
        {"status 2 acknowledgement passed over",
         {{30ms, answer(1, 2, 0)}, {120ms, answer(1, 0, 0)}},
         ZORVANE_ERR_FAILED,
         "单次对焦被设备拒绝"},
        {"garbage and a host-direction frame first",
         {{30ms, zk::test::concat({hex("00 13 11"), frame_bytes(0x5A, 0x01, 0xA1, {2, 1, 0}), outcome(0, 12)})}},
         ZORVANE_ERR_FAILED,
         "单次对焦失败，设备错误码:12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cleared first, so that the wait below sees the earlier call's own frame and not
        // the previous case's, which would let that frame arrive after the second clear.
        line.clear_received();
        ASSERT_EQ(focus_single_focus_timeout(handle, 1), ZORVANE_ERR_TIMEOUT);
        ASSERT_STREQ(focus_get_error(handle), earlier.c_str());
        line.wait_received(single_focus_frame().size());
        line.clear_received();
        line.reply_to_next_write(c.replies);
        EXPECT_EQ(focus_single_focus(handle), c.expected);
        EXPECT_EQ(to_hex(line.received()), to_hex(single_focus_frame()));
        EXPECT_STREQ(focus_get_error(handle), c.text.c_str());
        std::this_thread::sleep_for(100ms);  // let any late reply land before the next purge
    }
}

TEST_F(SingleFocus, DeadlineEndsTheWait) {
    const struct {
        const char* label;
        uint32_t timeout_ms;
        std::vector<timed_bytes> replies;
        long long at_least_ms;  // the deadline less 1: the tick counts whole milliseconds
        long long at_most_ms;   // loose: the machine may be busy
    } cases[] = {
        {"acceptance alone", 300, {{30ms, acceptance()}}, 299, 2500},
        {"2-byte outcome passed over", 300, {{30ms, frame_bytes(0x5A, 0x00, 0xA1, {2, 1})}}, 299, 2500},
        {"outcome with a bad CRC", 300, {{30ms, zk::test::with_bad_crc(outcome(1))}}, 299, 2500},
        {"outcome after the deadline", 200, {{30ms, acceptance()}, {1500ms, outcome(1)}}, 199, 1400},
        // One pass at most: the deadline test opens every pass.
        {"a 1 ms deadline", 1, {{1500ms, outcome(1)}}, 0, 1400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        line.reply_to_next_write(c.replies);
        const auto start = clock_type::now();
        EXPECT_EQ(focus_single_focus_timeout(handle, c.timeout_ms), ZORVANE_ERR_TIMEOUT);
        const auto elapsed = ms_since(start);
        EXPECT_GE(elapsed, c.at_least_ms);
        EXPECT_LE(elapsed, c.at_most_ms);
        EXPECT_STREQ(focus_get_error(handle), "单次对焦等待超时");
        std::this_thread::sleep_for(1600ms - std::chrono::milliseconds(elapsed));  // no reply of this case left
        // Another text before the next case, so that each case shows it stores its own.
        line.reply_to_next_write({{20ms, answer(1, 0, 0)}});
        ASSERT_EQ(focus_single_focus_timeout(handle, 1000), ZORVANE_ERR_FAILED);
        ASSERT_STREQ(focus_get_error(handle), "单次对焦被设备拒绝");
    }
}

TEST_F(SingleFocus, OutcomeBeforeTheDeadlineDecides) {
    const struct {
        const char* label;
        uint32_t timeout_ms;
        std::chrono::milliseconds outcome_after;  // after the write arrives
        std::chrono::milliseconds write_held;     // the line is held this long first
    } cases[] = {
        {"well inside the deadline", 1500, 300ms, 0ms},
        {"no deadline", 0, 700ms, 0ms},
        {"top bit set is a long deadline", 0x80000000U, 300ms, 0ms},
        {"largest deadline", 0xFFFFFFFFU, 300ms, 0ms},
        // Counted from the call, the deadline would have passed while the write waited.
        {"the deadline counts from after a slow write", 250, 150ms, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.write_held > 0ms) {
            line.hold_line(c.write_held);
        }
        line.reply_to_next_write({{30ms, acceptance()}, {c.outcome_after, outcome(1)}});
        const auto start = clock_type::now();
        EXPECT_EQ(focus_single_focus_timeout(handle, c.timeout_ms), 0);
        EXPECT_GE(ms_since(start), (c.write_held + c.outcome_after).count() - 5);
        EXPECT_STREQ(focus_get_error(handle), "");
    }
}

TEST_F(SingleFocus, DefaultDeadlineIsFiveSeconds) {
    line.reply_to_next_write({{30ms, acceptance()}});
    const auto start = clock_type::now();
    EXPECT_EQ(focus_single_focus(handle), ZORVANE_ERR_TIMEOUT);
    const auto elapsed = ms_since(start);
    EXPECT_GE(elapsed, 4999);  // the tick counts whole milliseconds
    EXPECT_LE(elapsed, 9000);
    EXPECT_STREQ(focus_get_error(handle), "单次对焦等待超时");
}

TEST_F(SingleFocus, OutcomeQueuedBeforeTheCommandIsPurged) {
    line.send(outcome(1));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(focus_single_focus_timeout(handle, 300), ZORVANE_ERR_TIMEOUT);
}

TEST_F(SingleFocus, SendFailuresReturnAtOnce) {
    for (const auto& c : zk::test::send_failures) {
        for (const uint32_t timeout_ms : {0U, 5000U}) {
            SCOPED_TRACE(std::string(c.label) + ", timeout " + std::to_string(timeout_ms));
            virtual_serial_line own_line;
            focus_handle_t* h = focus_init(own_line.port_name().c_str());
            ASSERT_NE(h, nullptr);
            c.break_it(own_line);
            const auto start = clock_type::now();
            // With no deadline a wait here would never return.
            EXPECT_EQ(focus_single_focus_timeout(h, timeout_ms), c.expected);
            EXPECT_LT(ms_since(start), 1500);
            EXPECT_STREQ(focus_get_error(h), c.text);
            focus_close(h);
        }
    }
}

TEST(SingleFocusNull, NullHandleIsMinusOne) {
    EXPECT_EQ(focus_single_focus(nullptr), ZORVANE_ERR_NULL);
    EXPECT_EQ(focus_single_focus_timeout(nullptr, 0), ZORVANE_ERR_NULL);
    EXPECT_EQ(focus_single_focus_timeout(nullptr, 100), ZORVANE_ERR_NULL);
}

}  // namespace
