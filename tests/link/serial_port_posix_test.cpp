// The POSIX serial backend on a real pseudo-terminal pair: termios, exclusivity and the
// emulated time-outs. What either backend must do is in serial_port_io_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "link/serial_port.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::comm_timeouts;
using zk::serial_port;
using zk::test::bytes;
using zk::test::virtual_serial_line;

using clock_type = std::chrono::steady_clock;
using zk::test::ms_since;

TEST(SerialPortOpen, AppliesRawLineAndKeepsHardwareFlowControl) {
    for (const bool rtscts : {false, true}) {
        SCOPED_TRACE(rtscts ? "RTS/CTS on before open" : "RTS/CTS off before open");
        virtual_serial_line line;
        termios before{};
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &before), 0);
        // A fresh terminal: canonical, echoing, with XON/XOFF on.
        ASSERT_NE(before.c_lflag & ICANON, 0U);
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
        EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB), 0U);
        EXPECT_NE(after.c_cflag & CREAD, 0U);
        EXPECT_NE(after.c_cflag & CLOCAL, 0U);
        EXPECT_EQ(after.c_cflag & CRTSCTS, rtscts ? static_cast<tcflag_t>(CRTSCTS) : 0U);
        EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0U);
        EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0U);
        EXPECT_EQ(after.c_oflag & OPOST, 0U);
    }
}

TEST(SerialPortOpen, RefusesWhatIsNotATerminalOrMissing) {
    char file_name[] = "/tmp/zk_serial_port_test_XXXXXX";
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
    ASSERT_EQ(ioctl(line.terminal_fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0) << "other programs are kept out";

    serial_port second;
    EXPECT_FALSE(second.open(line.port_name().c_str())) << "a second open fails, root included";

    first.close();
    EXPECT_FALSE(first.is_open());
    ASSERT_EQ(ioctl(line.terminal_fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_TRUE(second.open(line.port_name().c_str()));
}

TEST(SerialPortPosix, StandingReadEndsAtTheIntervalAfterItsLastByte) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    std::uint8_t buffer[100];

    // Three bytes, then silence: the 100 ms interval ends it long before 10 * 100 + 500 ms.
    line.send_after(100ms, {1, 2, 3});
    const auto start = clock_type::now();
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 3U);
    EXPECT_GE(ms_since(start), 190);
    EXPECT_LT(ms_since(start), 1200);
}

TEST(SerialPortPosix, WriteEndsShortAtItsDeadline) {
    // A bare pair whose device end never reads, so the terminal's queue fills up.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    serial_port port;
    ASSERT_TRUE(port.open(ptsname(master)));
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

// A hung-up terminal reads as end of file, which the port reports as a failed read.
TEST(SerialPortPosix, ReadAfterHangUpFails) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.close_device_end();

    std::uint8_t buffer[16];
    ASSERT_TRUE(port.set_timeouts(zk::polling_timeouts));
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.count, 0U);
}

}  // namespace
