// A virtual serial line for end-to-end tests: a pseudo-terminal pair whose terminal end
// the library opens by name, while the test plays the device on the other end.
//
// The device end collects everything the library writes, and sends bytes now, after a
// delay, or a chosen time after the library's next write arrives:
//
//     line.reply_to_next_write({{50ms, ack}, {300ms, outcome}});
//     EXPECT_EQ(focus_single_focus(handle), 0);
//     EXPECT_EQ(line.wait_received(7), hex("5A 01 01 A1 01 94 61"));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_bytes.hpp"

namespace zk::test {

using namespace std::chrono_literals;

struct timed_bytes {
    std::chrono::milliseconds delay;
    bytes data;
};

class virtual_serial_line {
public:
    // Makes a pty pair. The terminal end keeps the system's default settings (canonical,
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

    // Device-side writes.
    void send(const bytes& data);
    void send_after(std::chrono::milliseconds delay, bytes data);
    // Arms replies that go out at their delays after the library's next write arrives
    // (its first bytes). Each call arms one more write.
    void reply_to_next_write(std::vector<timed_bytes> replies);
    // Answers every write with what the responder returns for the bytes of that write.
    void set_responder(std::function<std::vector<timed_bytes>(const bytes& written)> responder);

    // Closes the device end for good: the library's writes and reads then fail.
    void close_device_end();

    // A descriptor of the terminal end held by the fixture, for tests that inspect or
    // preset its settings. Stays open for the fixture's life.
    [[nodiscard]] int terminal_fd() const { return terminal_fd_; }

    // Bytes that have reached the library's end of the line and wait there unread.
    [[nodiscard]] std::size_t queued_at_terminal() const;

private:
    // Per platform: the worker loop and the device-end write.
    void run();
    void write_device(const bytes& data);

    // Shared by both platforms' worker loops.
    // How long the worker may wait for the device end, at most `cap_ms`: less when a send
    // falls due sooner. Nothing once the line is being closed.
    std::optional<int> next_wait_ms(int cap_ms);
    // Records bytes the library wrote and schedules the replies they trigger.
    void collect(const std::uint8_t* data, std::size_t size);
    // Writes every pending send that is due, in order.
    void send_due();
    // Stops the worker once; false when the line was closed before.
    bool stop_worker();

    int device_fd_ = -1;
    int terminal_fd_ = -1;
    std::string port_name_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    bytes received_;
    struct pending {
        std::chrono::steady_clock::time_point due;
        bytes data;
    };
    std::vector<pending> pending_;
    std::vector<std::vector<timed_bytes>> armed_;
    std::function<std::vector<timed_bytes>(const bytes&)> responder_;
    std::mutex write_mutex_;
    bool stop_ = false;
    bool closed_ = false;
    std::thread worker_;
};

}  // namespace zk::test
