// The handle, the limit test and the move commands end to end: the platform is played on
// a virtual serial line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kelmir.h"
#include "test_host.hpp"
#include "virtual_serial_line.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using zk::frame_bytes;
using zk::to_hex;
using zk::test::bytes;
using zk::test::hex;
using zk::test::virtual_serial_line;

using move_call = std::function<int32_t(axis_handle_t*)>;

// The arguments are captured by value, so a table row can hold a complete call before any handle
// exists; run_on_fresh_handle supplies the handle later. The parameters default to 0 because most
// limit rows vary the position alone.
move_call x_move(int32_t position, int32_t param1 = 0, int32_t param2 = 0) {
    return [=](axis_handle_t* h) { return axis_x_move(h, position, param1, param2); };
}
move_call y_move(int32_t position, int32_t param1 = 0, int32_t param2 = 0) {
    return [=](axis_handle_t* h) { return axis_y_move(h, position, param1, param2); };
}
move_call z_move(int32_t position, int32_t param1 = 0, int32_t param2 = 0) {
    return [=](axis_handle_t* h) { return axis_z_move(h, position, param1, param2); };
}
// The lambda keeps its own copies of the three records and passes the addresses of those copies,
// so the pointers are valid whenever the stored call runs, long after the arguments of abs_move
// are gone.
move_call abs_move(axis_motion x, axis_motion y, axis_motion z) {
    return [=](axis_handle_t* h) { return axis_xyz_abs_move(h, &x, &y, &z); };
}
move_call rel_move(axis_motion x, axis_motion y, axis_motion z) {
    return [=](axis_handle_t* h) { return axis_xyz_rel_move(h, &x, &y, &z); };
}
// The position is 16 bits wide here, so a value such as 40000 has to be tried through the
// single-axis calls, which take int32_t.
axis_motion at(int16_t position) { return axis_motion{position, 0, 0}; }

// The size test must come first: with fewer bytes than the tail has, all.end() minus the tail size
// would point before the start of the buffer.
bool ends_with(const bytes& all, const bytes& tail) {
    return all.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// The text is a std::string copy, not the pointer from axis_get_error, because the tests compare
// it after the handle has been closed.
struct call_outcome {
    int32_t result;
    std::string text;
    bytes written;
};

// Runs `call` on a fresh handle, closes it, and then writes a sentinel move from a second
// handle without limits: everything before the sentinel is what `call` wrote. So a move
// that must write nothing is checked without waiting for bytes that should not come.
call_outcome run_on_fresh_handle(virtual_serial_line& line, int32_t header, const axis_limits* limits,
                                 const move_call& call) {
    // Must match the sentinel move below byte for byte: command 0xA3 is the z move, 0x0777 goes
    // out low byte first as 77 07, and both parameters are 0. Change one and the other has to
    // follow.
    const bytes sentinel = frame_bytes(0x3C, 0x01, 0xA3, hex("77 07 00 00 00 00"));
    // One line serves all rows of a table, so the bytes of the previous row, its sentinel
    // included, must not count towards this one.
    line.clear_received();
    axis_handle_t* handle = axis_init(line.port_name().c_str(), header, limits);
    EXPECT_NE(handle, nullptr);
    // Braced initialisers are evaluated from left to right, so the call has run before
    // axis_get_error reads its text. Ordinary function arguments would not guarantee that order.
    call_outcome out{call(handle), axis_get_error(handle), {}};
    // The first handle has to be closed before the next axis_init, since the port is held
    // exclusively while a handle is open.
    axis_close(handle);

    // No limits here, or the sentinel itself could be refused: 0x0777 is 1911, beyond the 1000
    // that many rows set as their maximum.
    axis_handle_t* plain = axis_init(line.port_name().c_str(), 0x3C, nullptr);
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(axis_z_move(plain, 0x0777, 0, 0), 12);
    axis_close(plain);

    bytes all;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Each round asks for one byte more than the last one returned, so it wakes on new data or
    // after 100 ms. The sentinel at the end stops the loop; the 3 s deadline stops it when the
    // sentinel does not come.
    while (!ends_with(all, sentinel) && std::chrono::steady_clock::now() < deadline) {
        all = line.wait_received(all.size() + 1, 100ms);
    }
    EXPECT_TRUE(ends_with(all, sentinel)) << "sentinel never arrived: " << to_hex(all);
    // The EXPECT above does not stop the function, so this guard keeps the subtraction in range
    // when too little arrived. A refused move leaves 12 bytes in all and an empty `written`; an
    // accepted x move leaves 24, of which the first 12 are its own.
    if (all.size() >= sentinel.size()) {
        out.written.assign(all.begin(), all.end() - static_cast<std::ptrdiff_t>(sentinel.size()));
    }
    return out;
}

TEST(AxisMoves, FramesOnTheWire) {
    virtual_serial_line line;
    struct row {
        const char* label;
        int32_t header;
        move_call call;
        bytes wire;
    };
    // A frame is header, direction 01, payload length, command, payload and two CRC bytes. Values
    // go out as 16 bits, low byte first: 1000 is 0x03E8, so E8 03; -500 is 0xFE0C, so 0C FE; 70000
    // is 0x11170, cut to 0x1170, so 70 11. Rows with a full hex string pin the CRC independently
    // of frame_bytes; the last two pin the payload and take the CRC from that helper.
    const row rows[] = {
        {"x move", 0x3C, x_move(1000, 200, 50), hex("3C 01 06 A1 E8 03 C8 00 32 00 F5 9F")},
        {"y move", 0x3C, y_move(-500, 0, 0), hex("3C 01 06 A2 0C FE 00 00 00 00 97 AF")},
        {"z move, 70000 cut to 16 bits", 0x3C, z_move(70000, 1, 2), hex("3C 01 06 A3 70 11 01 00 02 00 59 D8")},
        {"absolute move", 0x3C, abs_move({100, 10, 5}, {200, 20, 6}, {-300, 30, 7}),
         hex("3C 01 12 A5 64 00 0A 00 05 00 C8 00 14 00 06 00 D4 FE 1E 00 07 00 A0 9D")},
        {"relative move", 0x3C, rel_move({100, 10, 5}, {200, 20, 6}, {-300, 30, 7}),
         hex("3C 01 12 A4 64 00 0A 00 05 00 C8 00 14 00 06 00 D4 FE 1E 00 07 00 9D 61")},
        {"header 0x1A5 gives 0xA5", 0x1A5, x_move(1000, 200, 50), hex("A5 01 06 A1 E8 03 C8 00 32 00 23 CD")},
        {"header -1 gives 0xFF", -1, x_move(1000, 200, 50), hex("FF 01 06 A1 E8 03 C8 00 32 00 00 AC")},
        {"every argument cut to 16 bits", 0x3C, x_move(-32768, 0x12345, -1),
         frame_bytes(0x3C, 0x01, 0xA1, hex("00 80 45 23 FF FF"))},
        {"parameters sent bit for bit", 0x3C, abs_move({-1, 0xFFFF, 0x8000}, {0, 0, 0}, {32767, 1, 0x0100}),
         frame_bytes(0x3C, 0x01, 0xA5, hex("FF FF FF FF 00 80 00 00 00 00 00 00 FF 7F 01 00 00 01"))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const auto out = run_on_fresh_handle(line, r.header, nullptr, r.call);
        // A move returns the number of bytes written, so the expected frame also gives the
        // expected result: 6 + 6 = 12 for one axis, 6 + 18 = 24 for three.
        EXPECT_EQ(out.result, static_cast<int32_t>(r.wire.size()));
        EXPECT_EQ(to_hex(out.written), to_hex(r.wire));
        EXPECT_EQ(out.text, "");
    }
}

// Each move tests all three axes in the order x, y, z and names the first that fails. A
// single-axis move counts the other two positions as 0, which is why a z move of 50 fails against
// an x range of 100..200. Both bounds are inclusive, and relative distances are tested as they
// stand, without adding a current position.
TEST(AxisMoves, SoftLimits) {
    virtual_serial_line line;
    // x_max, x_min, y_max, y_min, z_max, z_min
    const axis_limits wide{1000, -1000, 1000, -1000, 1000, -1000};
    struct row {
        const char* label;
        // nullopt means that axis_init gets a null pointer, which turns the limit test off; a
        // record of zeros is different and lets only position 0 pass.
        std::optional<axis_limits> limits;
        move_call call;
        int32_t result;
        const char* text;
        const char* wire = nullptr;  // checked when given
    };
    // The cut to 16 bits comes before the limit test: 40000 - 65536 = -25536, which lies below 0
    // but inside -30000..30000, and 0x9C40 then goes out as 40 9C. With y_max -5 and y_min 5 no
    // value can satisfy both bounds, so even 0 is refused.
    const row rows[] = {
        {"no limits: -32768 passes", std::nullopt, x_move(-32768), 12, ""},
        {"no limits: 32767 passes", std::nullopt, z_move(32767), 12, ""},
        {"x at its maximum passes", wide, x_move(1000), 12, ""},
        {"x at its minimum passes", wide, x_move(-1000), 12, ""},
        {"x one above fails", wide, x_move(1001), KELMIR_ERR_FAILED, "X轴超出限位"},
        {"x one below fails", wide, x_move(-1001), KELMIR_ERR_FAILED, "X轴超出限位"},
        {"y above fails", wide, y_move(1001), KELMIR_ERR_FAILED, "Y轴超出限位"},
        {"z below fails", wide, z_move(-1001), KELMIR_ERR_FAILED, "Z轴超出限位"},
        {"three-axis move tests z", wide, abs_move(at(0), at(0), at(1001)), KELMIR_ERR_FAILED, "Z轴超出限位"},
        {"y range 10..500: an x move in range fails on y", axis_limits{1000, -1000, 500, 10, 1000, -1000}, x_move(5),
         KELMIR_ERR_FAILED, "Y轴超出限位"},
        {"x range 100..200: a z move in range fails on x", axis_limits{200, 100, 1000, -1000, 1000, -1000}, z_move(50),
         KELMIR_ERR_FAILED, "X轴超出限位"},
        {"40000 reads as -25536 against 0..50000", axis_limits{50000, 0, 1000, -1000, 1000, -1000}, x_move(40000),
         KELMIR_ERR_FAILED, "X轴超出限位"},
        {"40000 passes -30000..30000 and goes out as 40 9C", axis_limits{30000, -30000, 1000, -1000, 1000, -1000},
         x_move(40000), 12, "", "3C 01 06 A1 40 9C 00 00 00 00 53 6B"},
        {"a maximum beyond 16 bits never binds", axis_limits{40000, -1000, 1000, -1000, 1000, -1000}, x_move(32767), 12,
         ""},
        {"minimum above maximum fails every y", axis_limits{1000, -1000, -5, 5, 1000, -1000}, y_move(0),
         KELMIR_ERR_FAILED, "Y轴超出限位"},
        {"minimum above maximum on y, but x fails first", axis_limits{1000, -1000, -5, 5, 1000, -1000},
         abs_move(at(2000), at(0), at(0)), KELMIR_ERR_FAILED, "X轴超出限位"},
        {"x and z both out names only x", wide, abs_move(at(2000), at(0), at(-2000)), KELMIR_ERR_FAILED, "X轴超出限位"},
        {"y and z both out names only y", wide, abs_move(at(0), at(-2000), at(2000)), KELMIR_ERR_FAILED, "Y轴超出限位"},
        {"relative 50 against x 100..200 fails", axis_limits{200, 100, 1000, -1000, 1000, -1000},
         rel_move(at(50), at(0), at(0)), KELMIR_ERR_FAILED, "X轴超出限位"},
        {"relative 150 against x 100..200 passes", axis_limits{200, 100, 1000, -1000, 1000, -1000},
         rel_move(at(150), at(-3), at(3)), 24, ""},
        {"parameters are never tested", axis_limits{0, 0, 0, 0, 0, 0}, x_move(0, 0xFFFF, -32768), 12, ""},
        {"parameters of a three-axis move neither", axis_limits{0, 0, 0, 0, 0, 0},
         abs_move({0, 0xFFFF, 0xFFFF}, {0, 0x8000, 1}, {0, 40000, 2}), 24, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // The pointer leads into the row itself, which outlives the handle opened and closed
        // inside the call.
        const auto out = run_on_fresh_handle(line, 0x3C, r.limits ? &*r.limits : nullptr, r.call);
        EXPECT_EQ(out.result, r.result);
        EXPECT_EQ(out.text, r.text);
        // Errors are negative and successes are byte counts, so the sign decides whether nothing
        // at all or exactly that many bytes must have reached the line.
        if (r.result < 0) {
            EXPECT_TRUE(out.written.empty()) << "a refused move writes nothing: " << to_hex(out.written);
        } else {
            EXPECT_EQ(out.written.size(), static_cast<std::size_t>(r.result));
        }
        if (r.wire != nullptr) {
            EXPECT_EQ(to_hex(out.written), r.wire);
        }
    }
}

// Gives each test one handle that stays open across several calls, for rules that
// run_on_fresh_handle cannot show because it closes its handle after a single call.
class AxisHandle : public ::testing::Test {
protected:
    // Opening is left to the test body instead of SetUp because the limits, and the record they
    // are read from, belong to the test.
    void open(const axis_limits* limits) {
        handle = axis_init(line.port_name().c_str(), 0x3C, limits);
        ASSERT_NE(handle, nullptr);
    }
    // Runs before the members are destroyed, so the handle is closed while the line still exists.
    // If open was not reached or failed, the handle is null and axis_close accepts that.
    void TearDown() override { axis_close(handle); }

    virtual_serial_line line;
    axis_handle_t* handle = nullptr;
};

// The host's record is changed in both directions, since one alone would prove less: 500 would
// fail if the zeros were read, and 2000 would pass if the record of 30000 were read.
TEST_F(AxisHandle, LimitsAreCopiedAtInit) {
    axis_limits limits{1000, -1000, 1000, -1000, 1000, -1000};
    open(&limits);
    limits = axis_limits{0, 0, 0, 0, 0, 0};
    EXPECT_EQ(axis_x_move(handle, 500, 0, 0), 12) << "tightening the host's record changes nothing";
    limits = axis_limits{30000, -30000, 30000, -30000, 30000, -30000};
    EXPECT_EQ(axis_x_move(handle, 2000, 0, 0), KELMIR_ERR_FAILED) << "widening it neither";
    EXPECT_STREQ(axis_get_error(handle), "X轴超出限位");
}

TEST_F(AxisHandle, ErrorTextKeepsTheLatestFailureThroughSuccesses) {
    const axis_limits limits{1000, -1000, 1000, -1000, 1000, -1000};
    open(&limits);
    EXPECT_STREQ(axis_get_error(handle), "") << "fresh handle";
    EXPECT_EQ(axis_z_move(handle, 5000, 0, 0), KELMIR_ERR_FAILED);
    EXPECT_STREQ(axis_get_error(handle), "Z轴超出限位");
    EXPECT_EQ(axis_x_move(handle, 10, 0, 0), 12);
    // Zero lies within the limits on all axes, so this three-axis move is a success, as the text
    // check after it needs.
    const axis_motion m{0, 0, 0};
    EXPECT_EQ(axis_xyz_abs_move(handle, &m, &m, &m), 24);
    EXPECT_STREQ(axis_get_error(handle), "Z轴超出限位") << "a success does not clear the text";
    EXPECT_EQ(axis_y_move(handle, -5000, 0, 0), KELMIR_ERR_FAILED);
    EXPECT_STREQ(axis_get_error(handle), "Y轴超出限位") << "the text is replaced whole";
}

TEST_F(AxisHandle, NullArgumentsSendNothingAndKeepTheText) {
    const axis_limits limits{1000, -1000, 1000, -1000, 1000, -1000};
    open(&limits);
    // Puts a known text on the handle first, so that a null-argument call that cleared or replaced
    // it with its own message would show.
    ASSERT_EQ(axis_x_move(handle, 5000, 0, 0), KELMIR_ERR_FAILED);
    const axis_motion m{0, 0, 0};
    axis_upload_data record{};
    EXPECT_EQ(axis_x_move(nullptr, 0, 0, 0), KELMIR_ERR_NULL);
    EXPECT_EQ(axis_y_move(nullptr, 0, 0, 0), KELMIR_ERR_NULL);
    EXPECT_EQ(axis_z_move(nullptr, 0, 0, 0), KELMIR_ERR_NULL);
    EXPECT_EQ(axis_xyz_abs_move(nullptr, &m, &m, &m), KELMIR_ERR_NULL);
    EXPECT_EQ(axis_xyz_rel_move(nullptr, &m, &m, &m), KELMIR_ERR_NULL);
    EXPECT_EQ(axis_read_upload(nullptr, &record), KELMIR_ERR_NULL);
    EXPECT_EQ(axis_read_upload(handle, nullptr), KELMIR_ERR_NULL);
    // Leaves out x, y and z in turn while the other two records are valid, so each pointer is
    // shown to be tested on its own.
    for (int missing = 0; missing < 3; ++missing) {
        SCOPED_TRACE(missing);
        const axis_motion* x = missing == 0 ? nullptr : &m;
        const axis_motion* y = missing == 1 ? nullptr : &m;
        const axis_motion* z = missing == 2 ? nullptr : &m;
        EXPECT_EQ(axis_xyz_abs_move(handle, x, y, z), KELMIR_ERR_NULL);
        EXPECT_EQ(axis_xyz_rel_move(handle, x, y, z), KELMIR_ERR_NULL);
    }
    // Even a null record alongside a position beyond the limits: KELMIR_ERR_NULL, text unchanged.
    const axis_motion far{5000, 0, 0};
    // The result shows the order of the checks: all pointers are tested before any limit,
    // otherwise x at 5000 against 1000 would give KELMIR_ERR_FAILED.
    EXPECT_EQ(axis_xyz_abs_move(handle, &far, nullptr, &m), KELMIR_ERR_NULL);
    EXPECT_STREQ(axis_get_error(handle), "X轴超出限位");
    // The first move the platform sees is this one.
    EXPECT_EQ(axis_y_move(handle, 1, 0, 0), 12);
    // Position 1 goes out as 01 00. Bytes sent by any of the calls above would stand ahead of this
    // frame and break the comparison.
    EXPECT_EQ(to_hex(line.wait_received(12)), to_hex(frame_bytes(0x3C, 0x01, 0xA2, hex("01 00 00 00 00 00"))));
}

// Two ways to lose a write must look the same to the host: KELMIR_ERR_FAILED and the send failure
// text. The handle has to survive this, so further calls on it still give their own results.
TEST(AxisSend, FailedWriteIsReportedAndTheHandleStaysUsable) {
    const struct {
        const char* label;
        void (*break_it)(virtual_serial_line&);
    } ways[] = {
        {"device end gone, nothing written", [](virtual_serial_line& l) { l.close_device_end(); }},
        // The write waits out its time-out and succeeds with no byte moved: still not sent.
        {"line held, nothing moves", [](virtual_serial_line& l) { l.hold_line(); }},
    };
    const axis_limits limits{1000, -1000, 1000, -1000, 1000, -1000};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.label);
        // Each way of breaking the line needs a new one, because the damage is not undone.
        virtual_serial_line line;
        axis_handle_t* handle = axis_init(line.port_name().c_str(), 0x3C, &limits);
        ASSERT_NE(handle, nullptr);
        w.break_it(line);
        EXPECT_EQ(axis_x_move(handle, 10, 0, 0), KELMIR_ERR_FAILED);
        EXPECT_STREQ(axis_get_error(handle), "串口发送失败");
        // 2000 is beyond the limit of 1000, so the text changes to the z message although the port
        // cannot send; the move after it is within limits, reaches the write and brings the send
        // text back.
        EXPECT_EQ(axis_z_move(handle, 2000, 0, 0), KELMIR_ERR_FAILED) << "the limit test still runs first";
        EXPECT_STREQ(axis_get_error(handle), "Z轴超出限位");
        const axis_motion m{0, 0, 0};
        EXPECT_EQ(axis_xyz_rel_move(handle, &m, &m, &m), KELMIR_ERR_FAILED);
        EXPECT_STREQ(axis_get_error(handle), "串口发送失败");
        axis_flush(handle);
        EXPECT_STREQ(axis_get_error(handle), "串口发送失败") << "flush reports nothing";
        axis_close(handle);
    }
}

#if !defined(_WIN32)
// The port's queue runs full (the far end never reads): a move that finds room for only
// part of its frame returns the bytes it wrote, and once a move moves nothing within the
// write time-out it is not sent either. What reached the far end is exactly what the moves
// reported. The kernel frees room in the queue in its own time, so how many moves still
// get through after the first short one varies; the sum must not. POSIX only: under Wine
// the line is a socat pair that relays through buffers of its own.
TEST(AxisWrite, ShortWriteReturnsItsCountAndNothingMovedIsNotSent) {
    // O_NONBLOCK keeps the drain below from hanging on an empty queue, and O_NOCTTY keeps the
    // terminal from becoming the controlling one of the test process. grantpt and unlockpt must
    // both succeed before the other end can be opened by its name.
    const int far_end = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(far_end, 0);
    ASSERT_EQ(grantpt(far_end), 0);
    ASSERT_EQ(unlockpt(far_end), 0);
    axis_handle_t* handle = axis_init(ptsname(far_end), 0x3C, nullptr);
    ASSERT_NE(handle, nullptr);

    std::size_t reported = 0;
    std::size_t moves = 0;
    bool short_seen = false;
    // Starts above 0 only so that the loop is entered; the value is replaced by the first move.
    int32_t r = 12;
    // Runs until a move is not sent. The cap of 100000 moves, at most 1.2 million bytes, ends the
    // test if the queue takes everything, and the check for KELMIR_ERR_FAILED then fails.
    while (moves < 100000 && r > 0) {
        r = axis_x_move(handle, 1, 0, 0);
        ++moves;
        if (r > 0) {
            // Short counts are added as they are, because the far end receives exactly those
            // bytes: a move that returns 8 adds 8, not 12.
            reported += static_cast<std::size_t>(r);
            ASSERT_LE(r, 12);
            short_seen = short_seen || r < 12;
        }
    }
    // A frame of 12 bytes does not fill the kernel's 512-byte pieces of the queue evenly,
    // so one move finds room for part of its frame before the queue is full.
    EXPECT_TRUE(short_seen) << "after " << moves << " moves";
    EXPECT_EQ(r, KELMIR_ERR_FAILED);
    EXPECT_STREQ(axis_get_error(handle), "串口发送失败");

    std::size_t arrived = 0;
    std::uint8_t chunk[4096];
    for (;;) {
        pollfd entry{far_end, POLLIN, 0};
        // Waiting 200 ms instead of stopping at the first empty moment gives the kernel time to
        // pass on what it still holds.
        if (::poll(&entry, 1, 200) <= 0) {
            break;  // nothing more for 200 ms: the queue is empty
        }
        const ssize_t n = ::read(far_end, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        arrived += static_cast<std::size_t>(n);
    }
    // Holds however many moves got through, since both sides count bytes and not frames.
    EXPECT_EQ(arrived, reported);
    axis_close(handle);
    ::close(far_end);
}
#endif

TEST(AxisLifecycle, InitCloseAndErrorText) {
    const axis_limits limits{1, -1, 1, -1, 1, -1};
    // A missing port name is refused with and without limits, so the limits record plays no part
    // in that check.
    EXPECT_EQ(axis_init(nullptr, 0x3C, nullptr), nullptr);
    EXPECT_EQ(axis_init(nullptr, 0x3C, &limits), nullptr);
    EXPECT_EQ(axis_init("/dev/zk-no-such-port", 0x3C, nullptr), nullptr);
    // A null handle has no text of its own, yet the caller still gets a printable string and not a
    // null pointer.
    EXPECT_STREQ(axis_get_error(nullptr), "null handle");
    axis_close(nullptr);
    axis_flush(nullptr);

    virtual_serial_line line;
    axis_handle_t* first = axis_init(line.port_name().c_str(), 0x3C, &limits);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(axis_get_error(first), "");
    // GTEST_SKIP returns from the test at once, so the handle has to be closed before it.
    if (zk::test::running_under_wine()) {
        axis_close(first);
        GTEST_SKIP() << "Wine does not enforce share mode 0 on serial ports";
    }
    EXPECT_EQ(axis_init(line.port_name().c_str(), 0x3C, nullptr), nullptr) << "the port is held exclusively";
    axis_close(first);
    // The same call failed two lines earlier while `first` was open, so success here can only come
    // from the close.
    axis_handle_t* again = axis_init(line.port_name().c_str(), 0x3C, nullptr);
    EXPECT_NE(again, nullptr) << "closing released the port";
    axis_close(again);
}

}  // namespace
