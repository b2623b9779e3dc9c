// The POSIX serial backend on a real pseudo-terminal pair: termios, exclusivity and the
// emulated time-outs. What either backend must do is in serial_port_io_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "link/posix_line_calls.hpp"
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

// A hung-up terminal reads as end of file or EIO, which the port reports as gone, under
// the polling time-outs and under the standing ones, whose wait it ends at once.
TEST(SerialPortPosix, ReadAfterHangUpReportsThePortGone) {
    for (const bool polling : {true, false}) {
        SCOPED_TRACE(polling ? "polling time-outs" : "standing time-outs");
        virtual_serial_line line;
        serial_port port;
        ASSERT_TRUE(port.open(line.port_name().c_str()));
        ASSERT_TRUE(port.set_timeouts(polling ? zk::polling_timeouts : zk::standing_timeouts));
        line.close_device_end();

        std::uint8_t buffer[16];
        const auto start = clock_type::now();
        const auto got = port.read(buffer, sizeof buffer);
        EXPECT_FALSE(got.ok);
        EXPECT_TRUE(got.gone);
        EXPECT_EQ(got.count, 0U);
        EXPECT_LT(ms_since(start), 400) << "the standing bound would be 660 ms";
    }
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Whatever the terminal was set to before open, close puts it back, after the library's
// raw line was in force, and also when the library wrote a frame just before closing.
TEST(SerialPortClose, PutsTheTerminalSettingsBack) {
    struct row {
        const char* label;
        void (*preset)(termios&);
        bool write_before_close;
    };
    const row rows[] = {
        {"a fresh terminal: canonical, echo, XON/XOFF", [](termios&) {}, false},
        {"9600 baud, 7 bits, even parity, 2 stop bits, RTS/CTS",
         [](termios& t) {
             cfsetispeed(&t, B9600);
             cfsetospeed(&t, B9600);
             t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB | CRTSCTS;
         },
         true},
        {"raw already, with VMIN 5 and VTIME 3, output CR-LF mapping",
         [](termios& t) {
             cfmakeraw(&t);
             t.c_oflag |= OPOST | ONLCR;
             t.c_cc[VMIN] = 5;
             t.c_cc[VTIME] = 3;
         },
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        termios before{};
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &before), 0);
        r.preset(before);
        ASSERT_EQ(tcsetattr(line.terminal_fd(), TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &before), 0);

        serial_port port;
        ASSERT_TRUE(port.open(line.port_name().c_str()));
        termios during{};
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &during), 0);
        EXPECT_FALSE(same_settings(during, before)) << "open changed nothing to put back";
        if (r.write_before_close) {
            const bytes frame = zk::test::hex("5A 01 01 A7 01 97 C1");
            ASSERT_EQ(port.write(frame.data(), static_cast<std::uint32_t>(frame.size())).count, frame.size());
        }
        port.close();

        termios after{};
        ASSERT_EQ(tcgetattr(line.terminal_fd(), &after), 0);
        EXPECT_TRUE(same_settings(after, before));
        int exclusive = 1;
        ASSERT_EQ(ioctl(line.terminal_fd(), TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
        if (r.write_before_close) {
            EXPECT_EQ(line.wait_received(7), zk::test::hex("5A 01 01 A7 01 97 C1")) << "sent as written";
        }
    }
}

// A device that never takes its output: the queue is full and nobody reads it. Close still
// ends within the standing write bound for what the queue holds (500 ms + 10 ms a byte;
// a pseudo-terminal reports its queue as empty, which leaves 500 ms), with the settings
// found at open back, with or without RTS/CTS.
TEST(SerialPortClose, EndsInBoundedTimeWhenTheOutputNeverLeaves) {
    for (const bool rtscts : {false, true}) {
        SCOPED_TRACE(rtscts ? "RTS/CTS on" : "no flow control");
        // A bare pair whose device end never reads.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const int watcher = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(watcher, 0);
        termios before{};
        ASSERT_EQ(tcgetattr(watcher, &before), 0);
        cfsetispeed(&before, B9600);
        cfsetospeed(&before, B9600);
        before.c_cflag = rtscts ? (before.c_cflag | CRTSCTS) : (before.c_cflag & ~static_cast<tcflag_t>(CRTSCTS));
        ASSERT_EQ(tcsetattr(watcher, TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(watcher, &before), 0);

        serial_port port;
        ASSERT_TRUE(port.open(ptsname(master)));
        ASSERT_TRUE(port.set_timeouts(comm_timeouts{0, 0, 0, 0, 200}));
        const bytes block(1 << 20, 0x55);
        const auto sent = port.write(block.data(), static_cast<std::uint32_t>(block.size()));
        ASSERT_LT(sent.count, block.size()) << "the queue filled up";
        int queued = 0;
        ASSERT_EQ(ioctl(watcher, TIOCOUTQ, &queued), 0);

        const auto start = clock_type::now();
        port.close();
        EXPECT_LT(ms_since(start), 500 + 10LL * queued + 1500) << queued << " bytes queued";
        EXPECT_FALSE(port.is_open());
        termios after{};
        ASSERT_EQ(tcgetattr(watcher, &after), 0);
        EXPECT_TRUE(same_settings(after, before));
        ::close(watcher);
        ::close(master);
    }
}

// A line that holds what the port wrote, as a serial line does until its device takes it
// and a pseudo-terminal never does: the port's output-queue calls see `bytes` queued until
// `frees_at`, then none; a settings call made while they wait blocks as the system's
// TCSADRAIN would, and what close wrote back is kept with the queue at that moment.
struct held_output {
    static inline int bytes = 0;
    static inline clock_type::time_point frees_at{};
    static inline int queued_at_settings = -1;
    static inline clock_type::time_point settings_at{};

    static int queued_now() { return clock_type::now() < frees_at ? bytes : 0; }
    static int output_queued(int, int& queued) {
        queued = queued_now();
        return 0;
    }
    static int set_settings(int fd, int when, const termios& settings) {
        if (when == TCSADRAIN) {
            std::this_thread::sleep_until(frees_at);
        }
        queued_at_settings = queued_now();
        settings_at = clock_type::now();
        return zk::system_line_calls.set_settings(fd, TCSANOW, settings);
    }

    held_output() { zk::line_calls = {output_queued, set_settings}; }
    ~held_output() { zk::line_calls = zk::system_line_calls; }
    held_output(const held_output&) = delete;
    held_output& operator=(const held_output&) = delete;
};

// Close waits for what the port wrote to leave before it writes the settings back, but no
// longer than the standing write bound for what was queued (500 ms + 10 ms a byte): a
// device that never takes its output cannot hold close. What the port did not write is
// not waited for.
TEST(SerialPortClose, WaitsForItsOutputToLeaveWithinTheWriteBound) {
    const struct {
        const char* label;
        bool port_wrote;
        std::chrono::milliseconds frees_after;
        long long at_least_ms;
        long long below_ms;
        int queued_when_written_back;
    } rows[] = {
        {"taken in 300 ms: waits until it has left", true, 300ms, 300, 300 + 1500, 0},
        {"never taken: gives up at 500 ms + 10 ms x 100 bytes", true, 8000ms, 1500, 1500 + 1500, 100},
        {"another writer's bytes: not waited for", false, 8000ms, 0, 400, 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        serial_port port;
        ASSERT_TRUE(port.open(line.port_name().c_str()));
        if (r.port_wrote) {
            const bytes frame = zk::test::hex("5A 01 01 A7 01 97 C1");
            ASSERT_EQ(port.write(frame.data(), static_cast<std::uint32_t>(frame.size())).count, frame.size());
        }
        const held_output held;
        held_output::bytes = 100;
        held_output::queued_at_settings = -1;
        const auto start = clock_type::now();
        held_output::frees_at = start + r.frees_after;
        port.close();
        const auto took = ms_since(start);
        EXPECT_GE(took, r.at_least_ms);
        EXPECT_LT(took, r.below_ms);
        EXPECT_EQ(held_output::queued_at_settings, r.queued_when_written_back) << "the settings were written back";
        EXPECT_FALSE(port.is_open());
    }
}

// A terminal whose far end has gone refuses the settings; close still ends at once.
TEST(SerialPortClose, EndsAtOnceOnAHungUpLine) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.close_device_end();
    const auto start = clock_type::now();
    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_LT(ms_since(start), 400);
}

}  // namespace
