// The device end's writes, on a line whose write calls the test plays: a write that fails
// for any reason but a full line is a line gone, and a wait for room happens once within
// send_within() and each time within send().
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "virtual_serial_line.hpp"
#endif

#include "line/device_port.hpp"
#include "line/port_calls.hpp"

namespace {

using zk::line::millis;

#ifdef _WIN32
constexpr int line_gone = ERROR_OPERATION_ABORTED;
#else
constexpr int line_gone = EIO;
#endif

// The writes the port makes, answered from a script: each step takes that many bytes and
// gives that error (0 for none); past its end every write takes all.
struct write_step {
    std::size_t took = 0;
    int error = 0;
};
struct played_writes {
    static inline std::vector<write_step> script;
    static inline std::size_t calls = 0;
    static int write(std::intptr_t, const std::uint8_t*, std::size_t size, std::size_t& written) {
        const write_step step = calls < script.size() ? script[calls] : write_step{size, 0};
        ++calls;
        written = std::min(step.took, size);
        return step.error;
    }
    explicit played_writes(std::vector<write_step> steps) {
        script = std::move(steps);
        calls = 0;
        zk::line::device_port_calls = {&played_writes::write};
    }
    ~played_writes() { zk::line::device_port_calls = zk::line::system_port_calls; }
    played_writes(const played_writes&) = delete;
    played_writes& operator=(const played_writes&) = delete;
};

// A device end of each kind the platform has (on Windows the host's end of a line, opened
// by name, as the tap opens a real port).
class some_port {
public:
    some_port() {
        std::string error;
#ifdef _WIN32
        port_ = zk::line::open_named_port(line_.port_name(), error);
#else
        port_ = zk::line::open_pty(error);
#endif
        if (!port_) {
            throw std::runtime_error(error);
        }
    }
    zk::line::device_port& operator*() const { return *port_; }

private:
#ifdef _WIN32
    zk::test::virtual_serial_line line_;
#endif
    std::unique_ptr<zk::line::device_port> port_;
};

TEST(DevicePort, AWriteThatFailsOtherwiseThanForRoomIsTheLineGone) {
    const std::vector<std::uint8_t> data(10, 0x11);
    struct write_case {
        const char* label;
        std::vector<write_step> script;
        std::optional<std::size_t> within;  // what send_within() says
        bool sent;                          // what send() says
    };
    const write_case cases[] = {
        {"the line takes everything", {}, 10, true},
        {"the line fails at once", {{0, line_gone}}, std::nullopt, false},
#ifdef _WIN32
        {"the write times out after taking part", {{3, ERROR_TIMEOUT}}, 3, true},
#else
        {"the line fails after taking part", {{4, 0}, {0, line_gone}}, std::nullopt, false},
        {"interrupted, then taken", {{0, EINTR}}, 10, true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        some_port port;
        {
            const played_writes writes(c.script);
            EXPECT_EQ((*port).send_within(data, millis{50}), c.within);
        }
        const played_writes writes(c.script);
        EXPECT_EQ((*port).send(data), c.sent);
    }
}

#ifndef _WIN32
// A line that has room again at once but takes a byte at a time: send_within() gives back
// what it has not taken after its one wait; send() waits as often as it must.
TEST(DevicePort, SendWithinWaitsForRoomOnceAndSendEachTime) {
    const std::vector<std::uint8_t> data(10, 0x11);
    std::vector<write_step> byte_at_a_time;
    for (int i = 0; i < 10; ++i) {
        byte_at_a_time.push_back({0, EAGAIN});
        byte_at_a_time.push_back({1, 0});
    }
    some_port port;
    {
        const played_writes writes(byte_at_a_time);
        EXPECT_EQ((*port).send_within(data, millis{50}), 1U);
        EXPECT_EQ(played_writes::calls, 3U) << "full, a byte after the wait, full again: no second wait";
    }
    const played_writes writes(byte_at_a_time);
    EXPECT_TRUE((*port).send(data));
    EXPECT_EQ(played_writes::calls, 20U);
}
#endif

}  // namespace
