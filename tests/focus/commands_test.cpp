// The command exports end to end: the controller is played on a virtual serial line.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "focus_test_support.hpp"
#include "test_helpers.hpp"
#include "test_host.hpp"
#include "virtual_serial_line.hpp"
#include "zorvane.h"

namespace {

using namespace std::chrono_literals;
using zk::frame_bytes;
using zk::test::bytes;
using zk::test::hex;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;
using zk::test::ms_since;

// The command byte is 0xA7 whichever command is under test: the library goes by the payload, kind
// 1 and then the status, so this one frame answers laser on (0xA6) as well as laser off (0xA7).
bytes ack(std::uint8_t status) { return frame_bytes(0x5A, 0x00, 0xA7, {0x01, status, 0x00}); }
// Direction byte 0x01, host to device. Rows built with this take their length and CRC from
// frame_bytes, while the rows given as hex text pin those bytes independently of it.
bytes host_frame(std::uint8_t code, const bytes& payload) { return frame_bytes(0x5A, 0x01, code, payload); }

// Each test gets its own line and handle. TearDown closes the handle while the line still exists,
// and it also runs when the assertion in SetUp fails, so it may pass null to focus_close.
class FocusCommands : public ::testing::Test {
protected:
    void SetUp() override {
        handle = focus_init(line.port_name().c_str());
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { focus_close(handle); }

    virtual_serial_line line;
    focus_handle_t* handle = nullptr;
};

struct command_row {
    const char* label;
    std::function<int32_t(focus_handle_t*)> call;
    bytes wire;
};

// Words go out low byte first. Calib move with 0x02 and 0x1234 has length 03, command A4, payload
// 02 34 12, then two CRC bytes; fixed cycle with 0x0102 and 0x0304 has payload 01 02 01 04 03, the
// leading 01 being fixed.
std::vector<command_row> command_table() {
    // All eight bytes differ, so a swapped field or byte order shows in the frame. The lambda
    // below captures the record by copy because the table outlives this function.
    const focus_sync_time time{0x1234, 0x5678, 0x9ABC, 0xDEF0};
    return {
        {"continuous focus", focus_continuous_focus, hex("5A 01 01 A2 01 94 91")},
        {"calib mode", focus_calib_mode, host_frame(0xA3, {0x01})},
        {"calib move", [](auto* h) { return focus_calib_move(h, 0x02, 0x1234); }, hex("5A 01 03 A4 02 34 12 B0 E9")},
        {"calib move FFFF", [](auto* h) { return focus_calib_move(h, 0xFF, 0xFFFF); },
         host_frame(0xA4, {0xFF, 0xFF, 0xFF})},
        {"calib save", focus_calib_save, host_frame(0xA5, {0x01})},
        {"laser on", [](auto* h) { return focus_laser_on(h, 0x32); }, hex("5A 01 02 A6 01 32 50 FF")},
        {"laser off", focus_laser_off, hex("5A 01 01 A7 01 97 C1")},
        {"laser power 0", [](auto* h) { return focus_laser_power(h, 0); }, host_frame(0xA8, {0x01, 0x00})},
        {"laser power 255", [](auto* h) { return focus_laser_power(h, 255); }, host_frame(0xA8, {0x01, 0xFF})},
        {"single range", focus_single_range, host_frame(0xA9, {0x01})},
        {"continuous range", focus_continuous_range, host_frame(0xAA, {0x01})},
        {"lift control", [](auto* h) { return focus_lift_control(h, 0x00); }, hex("5A 01 01 AB 00 53 01")},
        {"ext trigger set", focus_ext_trigger_set, host_frame(0xAC, {0x01})},
        {"ext trigger fire", focus_ext_trigger_fire, host_frame(0xAD, {0x01})},
        {"auto descend", focus_auto_descend, host_frame(0xC1, {0x01})},
        {"fixed cycle", [](auto* h) { return focus_fixed_cycle(h, 0x0102, 0x0304); },
         hex("5A 01 05 C2 01 02 01 04 03 23 04")},
        {"sync time set", [time](auto* h) { return focus_sync_time_set(h, &time); },
         hex("5A 01 09 C6 01 34 12 78 56 BC 9A F0 DE 53 28")},
        {"sync time get", focus_sync_time_get, host_frame(0xC7, {0x01})},
        {"power off", focus_power_off, hex("5A 01 01 D1 01 B1 A1")},
    };
}

// All rows run on one handle, so a command that left something behind would disturb the next one.
TEST_F(FocusCommands, EveryCommandWritesItsFrameAndTakesTheAcknowledgement) {
    for (const auto& row : command_table()) {
        SCOPED_TRACE(row.label);
        line.clear_received();
        // The reply has to be tied to the write: an acknowledgement sent before the call would be
        // purged with the old input and the command would time out.
        line.reply_to_next_write({{30ms, ack(1)}});
        EXPECT_EQ(row.call(handle), 0);
        EXPECT_EQ(zk::to_hex(line.received()), zk::to_hex(row.wire));
    }
    EXPECT_STREQ(focus_get_error(handle), "");
}

// Status 1 alone is acceptance; 0 and 2 both fail. In the row with a result frame first, that
// frame has status 1 but kind 2, so the wait goes on to the refusal at 200 ms.
TEST_F(FocusCommands, AcknowledgementStatusDecides) {
    const struct {
        const char* label;
        std::vector<zk::test::timed_bytes> replies;
        int32_t expected;
    } rows[] = {
        {"status 1", {{20ms, ack(1)}}, 0},
        {"status 0", {{20ms, ack(0)}}, ZORVANE_ERR_FAILED},
        {"status 2", {{20ms, ack(2)}}, ZORVANE_ERR_FAILED},
        {"late but within the polls", {{1000ms, ack(1)}}, 0},
        {"result frame first, ack later",
         {{20ms, frame_bytes(0x5A, 0x00, 0xA1, {0x02, 0x01, 0x00})}, {200ms, ack(0)}},
         ZORVANE_ERR_FAILED},
        // The thirty polls end at about 1.5 s, and no later: an answer at 1.75 s is too late.
        {"after the thirty polls", {{1750ms, ack(1)}}, ZORVANE_ERR_TIMEOUT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        line.reply_to_next_write(r.replies);
        EXPECT_EQ(focus_laser_off(handle), r.expected);
        EXPECT_STREQ(focus_get_error(handle), "") << "acknowledgement results store no text";
        // The slowest reply, at 1750 ms, lands about 250 ms after its call gave up at about 1.5 s.
        std::this_thread::sleep_for(300ms);  // let late replies land before the next purge
    }
}

// The lower bound sits 20 ms under the nominal 1.5 s to absorb timer rounding; the upper one is
// loose, so a slow machine does not fail the test.
TEST_F(FocusCommands, SilenceGivesMinusEightAfterTheThirtyPolls) {
    const auto start = clock_type::now();
    EXPECT_EQ(focus_calib_mode(handle), ZORVANE_ERR_TIMEOUT);
    const auto elapsed = ms_since(start);
    EXPECT_GE(elapsed, 1480);
    EXPECT_LT(elapsed, 4000);
    EXPECT_STREQ(focus_get_error(handle), "");
}

TEST_F(FocusCommands, StaleAcknowledgementIsPurgedBeforeTheWrite) {
    line.send(ack(1));
    // The acknowledgement must already be waiting when the call starts, or it would count as a
    // valid answer to the write.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(focus_laser_off(handle), ZORVANE_ERR_TIMEOUT);
}

// Each read is walked by itself and nothing is carried over to the next. The 9-byte frame arrives
// as 4 and then 5 bytes, both below the 6-byte minimum of a frame, and the 400 ms gap keeps them
// out of the same read.
TEST_F(FocusCommands, SplitAcknowledgementIsNotRecognised) {
    const bytes a = ack(1);
    line.reply_to_next_write({{20ms, bytes(a.begin(), a.begin() + 4)}, {400ms, bytes(a.begin() + 4, a.end())}});
    EXPECT_EQ(focus_laser_off(handle), ZORVANE_ERR_TIMEOUT);
}

// Each case breaks its line for good, so it opens its own instead of using the fixture. The second
// command shows that the failure repeats on the same handle.
TEST(FocusCommandsSend, NothingWrittenIsAFailureNotAnAcceptance) {
    for (const auto& c : zk::test::send_failures) {
        SCOPED_TRACE(c.label);
        virtual_serial_line line;
        focus_handle_t* h = focus_init(line.port_name().c_str());
        ASSERT_NE(h, nullptr);
        c.break_it(line);
        const auto start = clock_type::now();
        EXPECT_EQ(focus_laser_on(h, 10), c.expected);
        // Waiting out the acknowledgement polls takes about 1.5 s by itself, so returning sooner
        // shows that the wait was never entered.
        EXPECT_LT(ms_since(start), 1500) << "no acknowledgement is awaited";
        EXPECT_STREQ(focus_get_error(h), c.text);
        EXPECT_EQ(focus_power_off(h), c.expected);
        focus_close(h);
    }
}

TEST_F(FocusCommands, NullArgumentsSendNothing) {
    for (const auto& row : command_table()) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.call(nullptr), ZORVANE_ERR_NULL);
    }
    EXPECT_EQ(focus_sync_time_set(handle, nullptr), ZORVANE_ERR_NULL);
    // Gives wrongly written bytes time to reach the device end before it is found empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(line.received().empty());
    EXPECT_STREQ(focus_get_error(handle), "");
}

TEST(FocusHandle, InitCloseAndErrorText) {
    EXPECT_EQ(focus_init(nullptr), nullptr);
    EXPECT_EQ(focus_init("/dev/zk-no-such-port"), nullptr);
    EXPECT_STREQ(focus_get_error(nullptr), "null handle");
    focus_close(nullptr);

    virtual_serial_line line;
    focus_handle_t* first = focus_init(line.port_name().c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(focus_get_error(first), "");
    if (zk::test::running_under_wine()) {
        // GTEST_SKIP returns from the test, so the handle has to be closed first.
        focus_close(first);
        GTEST_SKIP() << "Wine does not enforce share mode 0 on serial ports";
    }
    EXPECT_EQ(focus_init(line.port_name().c_str()), nullptr) << "the port is held exclusively";
    focus_close(first);
    focus_handle_t* again = focus_init(line.port_name().c_str());
    EXPECT_NE(again, nullptr) << "closing released the port";
    // A failed EXPECT_NE does not end the test, so this may receive null, which focus_close
    // accepts as checked above.
    focus_close(again);
}

}  // namespace
