// The result query and the system-information read end to end on a virtual serial line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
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
using zk::test::bytes;
using zk::test::concat;
using zk::test::counting;
using zk::test::describe;
using zk::test::frame;
using zk::test::fresh_result;
using zk::test::fresh_sys_info;
using zk::test::hex;
using zk::test::ms_since;
using zk::test::result_of;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

// The value field sits at odd offset 3, directly behind the single-byte fields, so the record must
// be laid out without padding. Default alignment would move a two-byte field to offset 4.
static_assert(offsetof(focus_result, status) == 1 && offsetof(focus_result, code) == 2 &&
              offsetof(focus_result, value) == 3);
// The words at 1, 7, 9's neighbour 11, and 13 fall on odd offsets, again without padding. With a
// two-byte word13 the record ends at 15, the number of answer bytes the tests below expect in it.
static_assert(offsetof(focus_sys_info, word1) == 1 && offsetof(focus_sys_info, byte3) == 3 &&
              offsetof(focus_sys_info, word7) == 7 && offsetof(focus_sys_info, byte9) == 9 &&
              offsetof(focus_sys_info, byte10) == 10 && offsetof(focus_sys_info, word11) == 11 &&
              offsetof(focus_sys_info, word13) == 13);

// Header 5A, direction 01, length 01, command F5, one payload byte 01, then the CRC with its low
// byte first.
bytes sys_info_request() { return hex("5A 01 01 F5 01 AA A1"); }

class Readers : public zk::test::focus_on_line {};

// The query only listens, so each case puts its bytes on the line before the call. A lone
// acknowledgement fills the record and still ends in a timeout, so a caller must go by the return
// value and not by a changed record.
TEST_F(Readers, QueryCollectsWhatIsQueuedAndSendsNothing) {
    const struct {
        const char* label;
        // Value needs payload bytes four and five, low byte first: 34 12 gives 0x1234. The
        // four-byte row carries a 0x55 that must not reach value.
        bytes queued;
        int32_t expected;
        focus_result out;
    } cases[] = {
        {"kind 3", frame({3, 7, 9, 0x34, 0x12}), 0, result_of(3, 7, 9, 0x1234)},
        {"kind 2 of 4 bytes", frame({2, 1, 0, 0x55}), 0, result_of(2, 1, 0, 0)},
        {"acknowledgement then kind 2 in one read", concat({frame({1, 1, 0}), frame({2, 0, 3})}), 0,
         result_of(2, 0, 3, 0)},
        {"acknowledgement alone", frame({1, 1, 0}), ZORVANE_ERR_TIMEOUT, result_of(1, 1, 0, 0)},
        {"2-byte payload", frame({3, 1}), ZORVANE_ERR_TIMEOUT, fresh_result()},
        {"nothing", {}, ZORVANE_ERR_TIMEOUT, fresh_result()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.queued.empty()) {
            line.send(c.queued);
            // Gives the bytes time to queue, so that two frames sent together can be picked up by
            // one read.
            std::this_thread::sleep_for(50ms);
        }
        focus_result out = fresh_result();
        const auto start = clock_type::now();
        EXPECT_EQ(focus_query_result(handle, &out), c.expected);
        if (c.expected == ZORVANE_ERR_TIMEOUT) {
            // Five polls of 100 ms make 500 ms; the bound allows 5 ms of timer slack.
            EXPECT_GE(ms_since(start), 495) << "5 polls of 100 ms";
        }
        EXPECT_EQ(describe(out), describe(c.out));
        EXPECT_TRUE(line.received().empty());
        EXPECT_STREQ(focus_get_error(handle), "");
    }
}

TEST_F(Readers, QueryTakesAResultArrivingDuringThePolls) {
    // 250 ms falls inside the 500 ms of polling, so the first polls find nothing and a later one
    // must pick up the frame.
    line.send_after(250ms, frame({2, 1, 0}));
    focus_result out = fresh_result();
    EXPECT_EQ(focus_query_result(handle, &out), 0);
    EXPECT_EQ(describe(out), describe(result_of(2, 1, 0, 0)));
}

TEST_F(Readers, NullArgumentsTouchNothing) {
    EXPECT_EQ(focus_query_result(nullptr, nullptr), ZORVANE_ERR_NULL);
    EXPECT_EQ(focus_read_sys_info(nullptr, nullptr), ZORVANE_ERR_NULL);
    focus_result result = fresh_result();
    focus_sys_info info = fresh_sys_info();
    EXPECT_EQ(focus_query_result(nullptr, &result), ZORVANE_ERR_NULL);
    EXPECT_EQ(focus_read_sys_info(nullptr, &info), ZORVANE_ERR_NULL);

    // Queued before the null-record calls, so that a read or purge ahead of their argument check
    // would lose it.
    line.send(frame({3, 1, 2, 3, 4}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(focus_query_result(handle, nullptr), ZORVANE_ERR_NULL);
    EXPECT_EQ(focus_read_sys_info(handle, nullptr), ZORVANE_ERR_NULL);
    // A request sent by mistake would need time to cross the line before the check below could see
    // it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(line.received().empty()) << "no request sent";
    // Nothing was read or purged either: the queued result is still there.
    EXPECT_EQ(focus_query_result(handle, &result), 0);
    // Payload bytes 03 04, low byte first, give the value 0x0403.
    EXPECT_EQ(describe(result), describe(result_of(3, 1, 2, 0x0403)));
    EXPECT_EQ(describe(info), describe(fresh_sys_info()));
}

TEST_F(Readers, SysInfoAnswers) {
    // An answer needs at least 15 payload bytes: 20 are cut to the first 15, while 14 are passed
    // over until the timeout. Shorter frames in front of the answer do not end the search.
    const struct {
        const char* label;
        bytes reply;
        int32_t expected;
        bool filled;
    } cases[] = {
        {"20-byte answer", frame(counting(20), 0xF5), 0, true},
        {"acknowledgement then the answer in one read", concat({frame({1, 1, 0}, 0xF5), frame(counting(15), 0xF5)}), 0,
         true},
        {"3-byte frame before the answer in one read", concat({frame({2, 1, 0}), frame(counting(15), 0x33)}), 0, true},
        {"14-byte answer", frame(counting(14), 0xF5), ZORVANE_ERR_TIMEOUT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The line is shared by the cases; without this the second case would see two requests.
        line.clear_received();
        // The reply is tied to the request because input that arrives earlier is discarded by the
        // call.
        line.reply_to_next_write({{60ms, c.reply}});
        focus_sys_info out = fresh_sys_info();
        const auto start = clock_type::now();
        EXPECT_EQ(focus_read_sys_info(handle, &out), c.expected);
        if (c.expected == ZORVANE_ERR_TIMEOUT) {
            EXPECT_GE(ms_since(start), 1995) << "20 polls of 100 ms";
        }
        EXPECT_EQ(to_hex(line.received()), to_hex(sys_info_request()));
        EXPECT_EQ(describe(out), c.filled ? to_hex(counting(15)) : describe(fresh_sys_info()));
        EXPECT_STREQ(focus_get_error(handle), "");
    }
}

// The queued frame would be a valid answer, so the timeout shows that old input is dropped before
// the request goes out. Nothing answers the request itself.
TEST_F(Readers, SysInfoIgnoresAnAnswerQueuedBeforeTheRequest) {
    line.send(frame(counting(15), 0xF5));
    std::this_thread::sleep_for(100ms);
    focus_sys_info out = fresh_sys_info();
    EXPECT_EQ(focus_read_sys_info(handle, &out), ZORVANE_ERR_TIMEOUT);
    EXPECT_EQ(describe(out), describe(fresh_sys_info()));
}

TEST(ReadersSend, SysInfoSendFailures) {
    for (const auto& c : zk::test::send_failures) {
        SCOPED_TRACE(c.label);
        virtual_serial_line line;
        focus_handle_t* h = focus_init(line.port_name().c_str());
        ASSERT_NE(h, nullptr);
        // The line is broken after the open, so the failure occurs in the send and not in
        // focus_init.
        c.break_it(line);
        focus_sys_info out = fresh_sys_info();
        const auto start = clock_type::now();
        EXPECT_EQ(focus_read_sys_info(h, &out), c.expected);
        // The full wait is 20 polls of 100 ms, so finishing below 1500 ms shows that polling was
        // skipped.
        EXPECT_LT(ms_since(start), 1500) << "no wait after a failed send";
        EXPECT_STREQ(focus_get_error(h), c.text);
        EXPECT_EQ(describe(out), describe(fresh_sys_info()));
        focus_close(h);
    }
}

}  // namespace
