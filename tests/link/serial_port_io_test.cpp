// What the libraries rely on from a serial port, on either backend, over the virtual
// serial line: byte transparency, polling and standing reads, purge, failure reports and
// the polling window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "line_presets.hpp"
#include "link/frame_bytes.hpp"
#include "link/polling_window.hpp"
#include "link/serial_port.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::comm_timeouts;
using zk::serial_port;
using zk::test::bytes;
using zk::test::ms_since;
using zk::test::virtual_serial_line;
using clock_type = std::chrono::steady_clock;

// "At once" with room for a busy machine and for Wine, where a non-blocking ReadFile can
// take 10-20 ms; the standing time-outs would hold these reads for seconds.
constexpr long long at_once_ms = 400;

// Byte i holds the value i, from 0x00 to 0xFF, so the position of the first mismatch in a failed
// comparison tells which value was changed or lost.
bytes all_byte_values() {
    bytes b(256);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

// Reads with the port's current time-outs until `count` bytes have come or `limit` passed.
bytes read_until(serial_port& port, std::size_t count, std::chrono::milliseconds limit = 5s) {
    bytes got;
    std::uint8_t buffer[512];
    const auto deadline = clock_type::now() + limit;
    // The limit is checked between reads only, so a read already waiting can run past it. Running
    // out of time is not reported: the caller compares what came.
    while (got.size() < count && clock_type::now() < deadline) {
        // Asks for no more than is still missing, so bytes beyond `count` are not taken: with 200
        // of 256 in hand, it asks for 56.
        const auto want = static_cast<std::uint32_t>(std::min(sizeof buffer, count - got.size()));
        const auto r = port.read(buffer, want);
        got.insert(got.end(), buffer, buffer + r.count);
        // Without the pause, reads that return at once with nothing, as polling or failed ones do,
        // would spin until the deadline.
        if (r.count == 0) {
            std::this_thread::sleep_for(5ms);
        }
    }
    return got;
}

// Gives each test its own line with the port already open. A failed open ends the test before its
// body runs.
class SerialPortIo : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port.open(line.port_name().c_str())); }

    // Order matters: members are destroyed in reverse, so the port goes first, while the line it
    // is open on still exists.
    virtual_serial_line line;
    serial_port port;
};

TEST_F(SerialPortIo, EveryByteValuePassesBothWays) {
    // 0x11 and 0x13 among them: XON and XOFF are data here.
    const bytes all = all_byte_values();
    const auto sent = port.write(all.data(), static_cast<std::uint32_t>(all.size()));
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.count, all.size());
    EXPECT_EQ(line.wait_received(all.size()), all);

    line.send(all);
    EXPECT_EQ(read_until(port, all.size()), all);  // standing time-outs
}

// Whatever another program left on the line, a frame whose command, payload and CRC hold
// XON (0x11) and XOFF (0x13) passes whole both ways once the port is open. A row whose
// preset the line does not hold is skipped, saying so: it would pass whatever open did.
struct line_preset {
    const char* name;
    std::string (*preset)(const virtual_serial_line&);  // empty, or what did not take
};

const line_preset line_presets[] = {
    {"as_the_line_starts", [](const virtual_serial_line&) { return std::string(); }},
    {"xon_xoff_left_on_by_another_program", zk::test::leave_xon_xoff_on},
};

void PrintTo(const line_preset& p, std::ostream* os) { *os << p.name; }

class SerialPortLine : public ::testing::TestWithParam<line_preset> {};

TEST_P(SerialPortLine, IsBinarySafeWhateverWasLeftOn) {
    const bytes frame = zk::frame_bytes(0x5A, 0x00, 0x11, {0x13, 0x11, 0x13, 0x00, 0x11, 0x13, 0x13});
    ASSERT_GE(std::count(frame.begin(), frame.end(), std::uint8_t{0x11}), 3);
    virtual_serial_line line;
    if (const std::string not_held = GetParam().preset(line); !not_held.empty()) {
        GTEST_SKIP() << "the preset did not take: " << not_held;
    }
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));

    line.send(frame);
    EXPECT_EQ(zk::to_hex(read_until(port, frame.size(), 2s)), zk::to_hex(frame)) << "arrived";
    const auto sent = port.write(frame.data(), static_cast<std::uint32_t>(frame.size()));
    EXPECT_EQ(sent.count, frame.size());
    EXPECT_EQ(zk::to_hex(line.wait_received(frame.size())), zk::to_hex(frame)) << "sent";
}

INSTANTIATE_TEST_SUITE_P(Presets, SerialPortLine, ::testing::ValuesIn(line_presets),
                         [](const ::testing::TestParamInfo<line_preset>& preset_info) {
                             return std::string(preset_info.param.name);
                         });

TEST_F(SerialPortIo, PollingReadReturnsAtOnceWithWhatHasArrived) {
    ASSERT_TRUE(port.set_timeouts(zk::polling_timeouts));
    std::uint8_t buffer[512];

    // Under the standing time-outs this read would last 10 * 512 + 500 ms.
    auto start = clock_type::now();
    auto got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_FALSE(got.gone) << "nothing has arrived, and the port is there";
    EXPECT_EQ(got.count, 0U);
    EXPECT_LT(ms_since(start), at_once_ms);

    line.send({0x5A, 0x11, 0x13});
    // A polling read does not wait, so the bytes need time to cross the line first; without the
    // pause it could report fewer than three.
    std::this_thread::sleep_for(200ms);
    start = clock_type::now();
    got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, 3U);
    EXPECT_EQ(bytes(buffer, buffer + 3), (bytes{0x5A, 0x11, 0x13}));
    EXPECT_LT(ms_since(start), at_once_ms);
}

TEST_F(SerialPortIo, StandingReadIsBoundedByItsTotalTimeout) {
    std::uint8_t buffer[10];
    // Nothing arrives: the total bound 10 * 10 + 500 ms ends the read.
    const auto start = clock_type::now();
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0U);
    // The bound is 600 ms; 50 ms of slack below it allows for coarse timers, while the upper limit
    // only shows that the wait ends.
    EXPECT_GE(ms_since(start), 550);
    EXPECT_LT(ms_since(start), 3000);
}

TEST_F(SerialPortIo, PurgeDiscardsOnlyWhatArrivedBefore) {
    line.send({0xAA, 0xBB, 0xCC});
    // The old bytes must be in the input queue before the purge, or they would come in after it
    // and be read as new.
    std::this_thread::sleep_for(200ms);
    port.purge_input();
    line.send({0x01, 0x02});
    std::this_thread::sleep_for(200ms);

    ASSERT_TRUE(port.set_timeouts(zk::polling_timeouts));
    std::uint8_t buffer[16];
    const auto got = port.read(buffer, sizeof buffer);
    // The buffer has room for all five bytes, so a purge that did nothing would give 5 here, and
    // one that also hit the new bytes fewer than 2.
    ASSERT_EQ(got.count, 2U);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x02);
}

TEST_F(SerialPortIo, PurgeLeavesOutgoingBytesAlone) {
    const bytes frame = zk::test::hex("5A 01 01 A7 01 97 C1");
    ASSERT_EQ(port.write(frame.data(), static_cast<std::uint32_t>(frame.size())).count, frame.size());
    // Follows the write directly, while part of the frame may still be on its way out; a purge of
    // both directions could cut it.
    port.purge_input();
    EXPECT_EQ(line.wait_received(frame.size()), frame);
}

TEST_F(SerialPortIo, FailuresWhenTheDeviceEndIsGone) {
    line.close_device_end();

    const bytes frame = zk::test::hex("5A 01 01 A7 01 97 C1");
    const auto sent = port.write(frame.data(), static_cast<std::uint32_t>(frame.size()));
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.count, 0U);

    std::uint8_t buffer[16];
    // Changing the time-outs still succeeds with the far end gone; the loss shows in the read, as
    // `gone`, which an empty poll leaves false.
    ASSERT_TRUE(port.set_timeouts(zk::polling_timeouts));
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(got.gone);
    EXPECT_EQ(got.count, 0U);
}

TEST_F(SerialPortIo, CloseReleasesThePortForTheNextOpen) {
    EXPECT_FALSE(port.open(line.port_name().c_str())) << "an open port is not opened again";
    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), serial_port::invalid_handle);
    port.close();

    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.send({0x5A, 0x00});
    EXPECT_EQ(read_until(port, 2), (bytes{0x5A, 0x00}));
}

TEST(SerialPortClosed, RefusesEverything) {
    serial_port port;
    std::uint8_t buffer[4] = {};
    EXPECT_FALSE(port.write(buffer, sizeof buffer).ok);
    EXPECT_FALSE(port.read(buffer, sizeof buffer).ok);
    EXPECT_TRUE(port.read(buffer, sizeof buffer).gone) << "a port that is not open can never be read";
    comm_timeouts t;
    EXPECT_FALSE(port.get_timeouts(t));
    EXPECT_FALSE(port.set_timeouts(zk::polling_timeouts));
    port.purge_input();
    port.close();
    EXPECT_FALSE(port.is_open());
}

TEST_F(SerialPortIo, PollingWindowSetsPollingAndRestoresOnEveryWayOut) {
    comm_timeouts now;
    ASSERT_TRUE(port.get_timeouts(now));
    EXPECT_EQ(now, zk::standing_timeouts) << "standing time-outs after open";

    // Five different numbers, so a restore that mixed up fields or fell back to the standing
    // time-outs would show.
    const comm_timeouts custom{7, 8, 9, 10, 11};
    ASSERT_TRUE(port.set_timeouts(custom));
    {
        const zk::polling_window window(port);
        ASSERT_TRUE(port.get_timeouts(now));
        EXPECT_EQ(now, zk::polling_timeouts);
    }
    ASSERT_TRUE(port.get_timeouts(now));
    EXPECT_EQ(now, custom);

    // Unwinding destroys the window before the handler is entered, so the time-outs are already
    // back when the test goes on.
    try {
        const zk::polling_window window(port);
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(port.get_timeouts(now));
    EXPECT_EQ(now, custom);
}

}  // namespace
