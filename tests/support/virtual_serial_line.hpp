// A virtual serial line for end-to-end tests: a pseudo-terminal whose terminal end the
// library opens by name, while the test plays the device on the other end (under Wine a
// socat pair of pseudo-terminals; see zk::line::open_pty).
//
// The device end is the tools' own (zk::line::device_port, served by zk::sim::server)
// with scripted replies: it collects everything the library writes, and sends bytes now,
// after a delay, or a chosen time after the library's next write arrives:
//
//     line.reply_to_next_write({{50ms, ack}, {300ms, outcome}});
//     EXPECT_EQ(focus_single_focus(handle), 0);
//     EXPECT_EQ(line.wait_received(7), hex("5A 01 01 A1 01 94 61"));
//
// A simulated device can play the device end as well (attach), its writes going out beside
// the scripted ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace zk::sim {
class sim_device;
}

namespace zk::test {

using namespace std::chrono_literals;

struct timed_bytes {
    std::chrono::milliseconds delay;
    bytes data;
};

class virtual_serial_line {
public:
    // Makes the line. The terminal end keeps the system's default settings (canonical,
    // echo, XON/XOFF on) until the library under test configures it.
    virtual_serial_line();
    ~virtual_serial_line();
    virtual_serial_line(const virtual_serial_line&) = delete;
    virtual_serial_line& operator=(const virtual_serial_line&) = delete;

    // The name the library opens.
    [[nodiscard]] const std::string& port_name() const { return port_name_; }

    // Everything the library has written so far.
    [[nodiscard]] bytes received() const;
    // Waits until at least `count` bytes have been collected, then returns all of them
    // (or what came within `timeout`).
    bytes wait_received(std::size_t count, std::chrono::milliseconds timeout = 3000ms);
    void clear_received();

    // Device-side writes. send() returns once the bytes are written.
    void send(const bytes& data);
    void send_after(std::chrono::milliseconds delay, bytes data);
    // Arms replies that go out at their delays after the library's next write arrives
    // (its first bytes). Each call arms one more write.
    void reply_to_next_write(std::vector<timed_bytes> replies);
    // Answers every write with what the responder returns for the bytes of that write.
    // It runs on the line's thread and may call back into the line.
    void set_responder(std::function<std::vector<timed_bytes>(const bytes& written)> responder);

    // Holds the line, as a device does with flow control: nothing the library writes moves,
    // so its writes wait out their time-outs, until release_line() or, when given, until
    // `release_after` has passed.
    void hold_line(std::optional<std::chrono::milliseconds> release_after = std::nullopt);
    void release_line();

    // Closes the device end for good: the library's writes and reads then fail.
    void close_device_end();

    // A descriptor (under Wine a HANDLE value) of the terminal end held by the fixture, for
    // tests that inspect or preset its settings. Stays open for the fixture's life.
    [[nodiscard]] int terminal_fd() const;

    // Bytes that have reached the library's end of the line and wait there unread.
    [[nodiscard]] std::size_t queued_at_terminal() const;

    // Lets `model` play the device as well: what the library writes is fed to it as it
    // arrives, and its writes, unasked frames included, go out at their times. Null
    // detaches it; a model stays attached until then or until the line closes.
    void attach(zk::sim::sim_device* model);
    // Runs `change` on the attached model between two of its steps.
    void with_model(const std::function<void(zk::sim::sim_device&)>& change);
    // The attached model's trace lines so far, as zkdev --trace prints them.
    [[nodiscard]] std::vector<std::string> trace() const;

private:
    struct device_end;
    std::unique_ptr<device_end> end_;
    std::string port_name_;
};

}  // namespace zk::test
