// The POSIX serial backend on a real pseudo-terminal pair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <numeric>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "serial_link/polling_window.hpp"
#include "serial_link/serial_port.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using serial_link::comm_timeouts;
using serial_link::serial_port;
using zk_test::bytes;
using zk_test::virtual_serial_line;

using clock_type = std::chrono::steady_clock;
using zk_test::ms_since;


bytes all_byte_values() {
    bytes b(256);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

// The settings are written and read back through the fixture's descriptor: termios belongs to the
// terminal, not to one descriptor, so this shows what open did through its own.
TEST(SerialPortOpen, AppliesRawLineAndKeepsHardwareFlowControl) {
    for (const bool rtscts : {false, true}) {
        SCOPED_TRACE(rtscts ? "RTS/CTS on before open" : "RTS/CTS off before open");
        virtual_serial_line line;
        termios before{};
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &before), 0);
        // A fresh terminal: canonical, echoing, with XON/XOFF on.
        ASSERT_NE(before.c_lflag & ICANON, 0U);
        // A precondition: had the terminal started raw, the checks after open could pass even if
        // open changed nothing.
        ASSERT_NE(before.c_iflag & IXON, 0U);
        if (rtscts) {
            before.c_cflag |= CRTSCTS;
        } else {
            before.c_cflag &= ~CRTSCTS;
        }
        before.c_iflag |= IXOFF | IXANY;
        ASSERT_EQ(tcsetattr(line.terminal_fd(), TCSANOW, &before), 0);

        serial_port port;
        ASSERT_TRUE(port.open(line.port_name().c_str()));
        termios after{};
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &after), 0);
        EXPECT_EQ(cfgetospeed(&after), B115200);
        EXPECT_EQ(cfgetispeed(&after), B115200);
        // CSIZE is a field of several bits, so it is compared whole with CS8; testing for a
        // non-zero result would also accept CS7.
        EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0U);
        EXPECT_NE(after.c_cflag & CREAD, 0U);
        EXPECT_NE(after.c_cflag & CLOCAL, 0U);
        // This bit is expected just as it was found: off stays off and on stays on, which is why
        // the loop runs twice.
        EXPECT_EQ(after.c_cflag & CRTSCTS, rtscts ? static_cast<tcflag_t>(CRTSCTS) : 0U);
        EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0U);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
        EXPECT_EQ(after.c_oflag & OPOST, 0U);
    }
}

TEST(SerialPortOpen, RefusesWhatIsNotATerminalOrMissing) {
    char file_name[] = "/tmp/zk_serial_port_test_XXXXXX";
    // mkstemp writes the real name over the X's in place, so the row below that points at
    // file_name sees the created file.
    const int fd = mkstemp(file_name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        const char* label;
        const char* name;
    } rows[] = {
        {"missing", "/dev/zk-no-such-port"},
        {"character device that is not a terminal", "/dev/null"},
        {"regular file", file_name},
        {"null name", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        serial_port port;
        EXPECT_FALSE(port.open(r.name));
        EXPECT_FALSE(port.is_open());
    }
    ::unlink(file_name);
}

TEST(SerialPortOpen, IsExclusiveUntilClosed) {
    virtual_serial_line line;
    serial_port first;
    ASSERT_TRUE(first.open(line.port_name().c_str()));
    int exclusive = 0;
    // The exclusive flag stops later opens, not descriptors already in use, so the fixture can
    // still ask about it.
    ASSERT_EQ(ioctl(line.terminal_fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0) << "other programs are kept out";

    serial_port second;
    // TIOCEXCL does not hold back a privileged process, so for root to fail here open must refuse
    // in some further way.
    EXPECT_FALSE(second.open(line.port_name().c_str())) << "a second open fails, root included";

    first.close();
    EXPECT_FALSE(first.is_open());
    ASSERT_EQ(ioctl(line.terminal_fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    // The object whose open failed before is used again, so a failed open must leave it fit for
    // another try.
    EXPECT_TRUE(second.open(line.port_name().c_str()));
}

TEST(SerialPortIo, FlowControlBytesPassBothWays) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    const bytes all = all_byte_values();

    const auto sent = port.write(all.data(), static_cast<std::uint32_t>(all.size()));
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.count, all.size());
    EXPECT_EQ(line.wait_received(all.size()), all);

    line.send(all);
    bytes got(all.size());
    // One read has to collect all 256 bytes, however they are split on the way. It ends as soon as
    // the buffer is full; the total bound would be 10 * 256 + 500 = 3060 ms.
    const auto read = port.read(got.data(), static_cast<std::uint32_t>(got.size()));  // standing time-outs
    EXPECT_TRUE(read.ok);
    ASSERT_EQ(read.count, all.size());
    EXPECT_EQ(got, all);
}

TEST(SerialPortIo, PollingReadReturnsAtOnceWithWhatHasArrived) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    ASSERT_TRUE(port.set_timeouts(serial_link::polling_timeouts));
    std::uint8_t buffer[512];

    auto start = clock_type::now();
    auto got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0U);
    // Under the standing time-outs an empty read of 512 bytes would last 10 * 512 + 500 = 5620 ms,
    // so 100 ms tells the two apart.
    EXPECT_LT(ms_since(start), 100);

    line.send({0x5A, 0x11, 0x13});
    std::this_thread::sleep_for(100ms);
    start = clock_type::now();
    got = port.read(buffer, sizeof buffer);
    EXPECT_EQ(got.count, 3U);
    EXPECT_LT(ms_since(start), 100);
}

TEST(SerialPortIo, StandingReadIsBoundedByItsTimeouts) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    std::uint8_t buffer[100];

    // Nothing arrives: the total bound 10 * 10 + 500 ms ends the read.
    auto start = clock_type::now();
    // Asks for 10 bytes, not the whole buffer, which keeps the bound at 600 ms instead of 10 * 100
    // + 500 = 1500 ms.
    auto got = port.read(buffer, 10);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0U);
    EXPECT_GE(ms_since(start), 590);
    EXPECT_LT(ms_since(start), 3000);

    // Three bytes, then silence: the 100 ms interval ends it long before 10 * 100 + 500 ms.
    line.send_after(100ms, {1, 2, 3});
    start = clock_type::now();
    got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 3U);
    // Bytes at about 100 ms plus the 100 ms interval make about 200 ms, less a little because the
    // clock starts after the send is scheduled. An end before 1200 ms cannot come from the 1500 ms
    // total bound.
    EXPECT_GE(ms_since(start), 190);
    EXPECT_LT(ms_since(start), 1200);
}

TEST(SerialPortIo, WriteEndsShortAtItsDeadline) {
    // A bare pair whose device end never reads, so the terminal's queue fills up.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal end stays locked until unlockpt, so both calls come before the open; ptsname's
    // result is used at once, as a later call may overwrite it.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    serial_port port;
    ASSERT_TRUE(port.open(ptsname(master)));
    // Only the fixed part of the write bound is set, so the deadline is 300 ms whatever the size
    // of the block.
    ASSERT_TRUE(port.set_timeouts(comm_timeouts{0, 0, 0, 0, 300}));

    const bytes block(1 << 20, 0x55);
    const auto start = clock_type::now();
    const auto sent = port.write(block.data(), static_cast<std::uint32_t>(block.size()));
    const auto elapsed = ms_since(start);
    EXPECT_TRUE(sent.ok) << "a write cut short by its deadline still succeeds";
    EXPECT_GT(sent.count, 0U);
    EXPECT_LT(sent.count, block.size());
    EXPECT_GE(elapsed, 290);
    EXPECT_LT(elapsed, 3000);
    port.close();
    ::close(master);
}

TEST(SerialPortIo, PurgeDiscardsOnlyWhatArrivedBefore) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.send({0xAA, 0xBB, 0xCC});
    // Lets the old bytes reach the input queue; any still under way at the purge would survive it
    // and be counted below.
    std::this_thread::sleep_for(150ms);
    port.purge_input();
    line.send({0x01, 0x02});
    std::this_thread::sleep_for(150ms);

    ASSERT_TRUE(port.set_timeouts(serial_link::polling_timeouts));
    std::uint8_t buffer[16];
    const auto got = port.read(buffer, sizeof buffer);
    ASSERT_EQ(got.count, 2U);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x02);
}

TEST(SerialPortIo, FailuresWhenTheDeviceEndIsGone) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    // The port stays open while its far end goes, so the calls below meet a hung-up line, not a
    // closed port.
    line.close_device_end();

    const bytes frame = zk_test::hex("5A 01 01 A7 01 97 C1");
    const auto sent = port.write(frame.data(), static_cast<std::uint32_t>(frame.size()));
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.count, 0U);

    std::uint8_t buffer[16];
    ASSERT_TRUE(port.set_timeouts(serial_link::polling_timeouts));
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.count, 0U);
}

TEST(SerialPortIo, ClosedPortRefusesEverything) {
    serial_port port;
    std::uint8_t buffer[4] = {};
    EXPECT_FALSE(port.write(buffer, sizeof buffer).ok);
    EXPECT_FALSE(port.read(buffer, sizeof buffer).ok);
    comm_timeouts t;
    EXPECT_FALSE(port.get_timeouts(t));
    port.purge_input();
    port.close();
    EXPECT_FALSE(port.is_open());
}

TEST(PollingWindow, SetsPollingAndRestoresOnEveryWayOut) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    comm_timeouts now;
    ASSERT_TRUE(port.get_timeouts(now));
    EXPECT_EQ(now, serial_link::standing_timeouts) << "standing time-outs after open";

    // None of the five values repeats, so a field put back in the wrong place would break the
    // comparison.
    const comm_timeouts custom{7, 8, 9, 10, 11};
    ASSERT_TRUE(port.set_timeouts(custom));
    {
        const serial_link::polling_window window(port);
        ASSERT_TRUE(port.get_timeouts(now));
        EXPECT_EQ(now, serial_link::polling_timeouts);
    }
    ASSERT_TRUE(port.get_timeouts(now));
    EXPECT_EQ(now, custom);

    try {
        // The window is still alive at the throw; unwinding destroys it before the handler runs,
        // so an exception restores the time-outs just as a normal exit does.
        const serial_link::polling_window window(port);
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(port.get_timeouts(now));
    EXPECT_EQ(now, custom);
}

}  // namespace
