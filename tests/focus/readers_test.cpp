// The result query and the system-information read: their frame tests over the walk of
// one read, then both exports end to end on a virtual serial line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "focus_handle.hpp"
#include "focus_test_support.hpp"
#include "frame_walk.hpp"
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
using zk::test::frame;
using zk::test::hex;
using zk::test::host_timeouts;
using zk::test::ms_since;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

static_assert(offsetof(focus_result, status) == 1 && offsetof(focus_result, code) == 2 &&
              offsetof(focus_result, value) == 3);
static_assert(offsetof(focus_sys_info, word1) == 1 && offsetof(focus_sys_info, byte3) == 3 &&
              offsetof(focus_sys_info, word7) == 7 && offsetof(focus_sys_info, byte9) == 9 &&
              offsetof(focus_sys_info, byte10) == 10 && offsetof(focus_sys_info, word11) == 11 &&
              offsetof(focus_sys_info, word13) == 13);

constexpr std::uint8_t untouched = 0xEE;

focus_result fresh_result() {
    focus_result r;
    std::memset(&r, untouched, sizeof r);
    return r;
}
focus_sys_info fresh_sys_info() {
    focus_sys_info s;
    std::memset(&s, untouched, sizeof s);
    return s;
}

std::string describe(const focus_result& r) {
    return "kind " + std::to_string(r.kind) + " status " + std::to_string(r.status) + " code " +
           std::to_string(r.code) + " value " + std::to_string(r.value);
}
std::string describe(const focus_sys_info& s) {
    bytes raw(sizeof s);
    std::memcpy(raw.data(), &s, sizeof s);
    return to_hex(raw);
}
std::string describe(const zk::focus::frame_verdict& v) { return v ? std::to_string(*v) : "go on"; }

focus_result result_of(std::uint8_t kind, std::uint8_t status, std::uint8_t code, std::uint16_t value) {
    focus_result r;
    r.kind = kind;
    r.status = status;
    r.code = code;
    r.value = value;
    return r;
}

TEST(ResultTest, OneReadThroughTheWalk) {
    const struct {
        const char* label;
        bytes read;
        zk::focus::frame_verdict expected;
        focus_result out;
    } cases[] = {
        {"kind 3 with value 0x1234", frame({3, 7, 9, 0x34, 0x12}), 0, result_of(3, 7, 9, 0x1234)},
        {"kind 2 of 4 bytes: value 0", frame({2, 1, 0, 0x55}), 0, result_of(2, 1, 0, 0)},
        {"kind 2 of 3 bytes", frame({2, 0, 44}), 0, result_of(2, 0, 44, 0)},
        {"acknowledgement alone is kept but not accepted", frame({1, 1, 0}), std::nullopt, result_of(1, 1, 0, 0)},
        {"acknowledgement then kind 2", concat({frame({1, 1, 0}), frame({2, 1, 0, 0x01, 0x02})}), 0,
         result_of(2, 1, 0, 0x0201)},
        {"kind 4 is kept but not accepted", frame({4, 5, 6, 7, 8}), std::nullopt, result_of(4, 5, 6, 0x0807)},
        {"longer payload: first five bytes", frame({3, 1, 2, 0xFF, 0xFF, 9, 9, 9}), 0, result_of(3, 1, 2, 0xFFFF)},
        {"2-byte payload leaves out alone", frame({2, 1}), std::nullopt, fresh_result()},
        {"bad CRC leaves out alone", zk::test::with_bad_crc(frame({3, 1, 1})), std::nullopt, fresh_result()},
        {"host direction leaves out alone", frame_bytes(0x5A, 0x01, 0xA1, {3, 1, 1}), std::nullopt, fresh_result()},
        {"3-byte frame, then the result in the same read", concat({frame({9, 9, 9}), frame({3, 0, 0})}), 0,
         result_of(3, 0, 0, 0)},
        {"a stray byte first loses the frame", concat({{0x00}, frame({3, 7, 9, 0x34, 0x12})}), std::nullopt,
         fresh_result()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        focus_result out = fresh_result();
        zk::link_frame scratch;
        const auto verdict = zk::focus::frame_walk(
            c.read, scratch, [&out](const zk::link_frame& f) { return zk::focus::result_test(f, out); });
        EXPECT_EQ(describe(verdict), describe(c.expected));
        EXPECT_EQ(describe(out), describe(c.out));
    }
}

TEST(SysInfoTest, OneReadThroughTheWalk) {
    const struct {
        const char* label;
        bytes read;
        zk::focus::frame_verdict expected;
        bool filled;
    } cases[] = {
        {"15 bytes", frame(counting(15), 0xF5), 0, true},
        {"20 bytes: the first 15 copied", frame(counting(20), 0xF5), 0, true},
        {"14 bytes", frame(counting(14), 0xF5), std::nullopt, false},
        {"any kind and command", frame(counting(16), 0x00), 0, true},
        {"acknowledgement first in the same read", concat({frame({1, 1, 0}, 0xF5), frame(counting(15), 0xF5)}), 0,
         true},
        {"bad CRC", zk::test::with_bad_crc(frame(counting(15), 0xF5)), std::nullopt, false},
        {"host direction", frame_bytes(0x5A, 0x01, 0xF5, counting(15)), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        focus_sys_info out = fresh_sys_info();
        zk::link_frame scratch;
        const auto verdict = zk::focus::frame_walk(
            c.read, scratch, [&out](const zk::link_frame& f) { return zk::focus::sys_info_test(f, out); });
        EXPECT_EQ(describe(verdict), describe(c.expected));
        if (c.filled) {
            EXPECT_EQ(describe(out), to_hex(counting(15)));
        } else {
            EXPECT_EQ(describe(out), describe(fresh_sys_info()));
        }
    }
}

TEST(SysInfoTest, FieldsAreLittleEndian) {
    focus_sys_info out = fresh_sys_info();
    zk::link_frame f;
    f.payload = counting(15);
    ASSERT_EQ(zk::focus::sys_info_test(f, out), 0);
    // Packed fields are copied out first: EXPECT_EQ takes references, and a reference to a
    // misaligned field is undefined.
    const std::uint16_t word1 = out.word1;
    const std::uint16_t word7 = out.word7;
    const std::uint16_t word11 = out.word11;
    const std::uint16_t word13 = out.word13;
    EXPECT_EQ(out.byte0, 0x10);
    EXPECT_EQ(word1, 0x1211);
    EXPECT_EQ(out.byte3, 0x13);
    EXPECT_EQ(out.byte4, 0x14);
    EXPECT_EQ(out.byte5, 0x15);
    EXPECT_EQ(out.byte6, 0x16);
    EXPECT_EQ(word7, 0x1817);
    EXPECT_EQ(out.byte9, 0x19);
    EXPECT_EQ(out.byte10, 0x1A);
    EXPECT_EQ(word11, 0x1C1B);
    EXPECT_EQ(word13, 0x1E1D);
}

bytes sys_info_request() { return hex("5A 01 01 F5 01 AA A1"); }

class Readers : public zk::test::focus_on_line {};

TEST_F(Readers, QueryCollectsWhatIsQueuedAndSendsNothing) {
    const struct {
        const char* label;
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
            std::this_thread::sleep_for(50ms);
        }
        focus_result out = fresh_result();
        const auto start = clock_type::now();
        EXPECT_EQ(focus_query_result(handle, &out), c.expected);
        if (c.expected == ZORVANE_ERR_TIMEOUT) {
            EXPECT_GE(ms_since(start), 495) << "5 polls of 100 ms";
        }
        EXPECT_EQ(describe(out), describe(c.out));
        EXPECT_TRUE(line.received().empty());
        EXPECT_STREQ(focus_get_error(handle), "");
        EXPECT_EQ(timeouts(), host_timeouts);
    }
}

TEST_F(Readers, QueryTakesAResultArrivingDuringThePolls) {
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

    line.send(frame({3, 1, 2, 3, 4}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(focus_query_result(handle, nullptr), ZORVANE_ERR_NULL);
    EXPECT_EQ(focus_read_sys_info(handle, nullptr), ZORVANE_ERR_NULL);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(line.received().empty()) << "no request sent";
    // Nothing was read or purged either: the queued result is still there.
    EXPECT_EQ(focus_query_result(handle, &result), 0);
    EXPECT_EQ(describe(result), describe(result_of(3, 1, 2, 0x0403)));
    EXPECT_EQ(describe(info), describe(fresh_sys_info()));
}

TEST_F(Readers, SysInfoAnswers) {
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
        {"14-byte answer", frame(counting(14), 0xF5), -8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        line.clear_received();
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
        EXPECT_EQ(timeouts(), host_timeouts);
    }
}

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
        c.break_it(line, h);
        focus_sys_info out = fresh_sys_info();
        const auto start = clock_type::now();
        EXPECT_EQ(focus_read_sys_info(h, &out), c.expected);
        EXPECT_LT(ms_since(start), 1500) << "no wait after a failed send";
        EXPECT_STREQ(focus_get_error(h), c.text);
        EXPECT_EQ(describe(out), describe(fresh_sys_info()));
        focus_close(h);
    }
}

}  // namespace
