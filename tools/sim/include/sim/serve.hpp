// Serving a simulated device on a line: the loop that feeds the device what arrives at its
// port and writes what falls due. zkdev, zkctl --sim and the test suite's virtual serial
// line all run their device on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "line/device_port.hpp"
#include "sim/device.hpp"

namespace zk::sim {

// Runs one device on one port until told to stop. The device is only touched under the
// server's lock, so another thread may reconfigure it between steps with with_device().
class server {
public:
    using trace_sink = std::function<void(const std::string& line)>;
    using line_format = std::string (*)(const trace_event& event, const sim_device& device);

    // `sink` gets one line per traced frame, made by `format`, and a line when a host opens
    // or closes the port; null for no trace.
    server(line::device_port& port, sim_device& device, trace_sink sink = {}, line_format format = trace_line);

    // Serves until `stop` is set (noticed within the longest wait). False when the port
    // failed.
    bool run(const std::atomic<bool>& stop);

    // Device time: since the server was made.
    [[nodiscard]] millis now() const;

    // The longest the loop waits on the port between two looks at the device (50 ms
    // unless set). A device changed from another thread (with_device) is looked at again
    // within this time, so a caller that plans writes from outside sets it short.
    void set_longest_wait(millis wait) { longest_wait_.store(wait.count()); }

    template <class Change>
    void with_device(Change&& change) {
        const std::lock_guard lock(mutex_);
        change(device_);
    }

    // Ends the loop's wait on the port now, so that a stop is seen at once.
    void wake() { port_.wake(); }

    // Waits until the loop has gone round twice more (at most `limit`): whatever the host
    // wrote before the call has then been read, answered when due, and traced.
    void settle(millis limit = millis{500});

private:
    line::device_port& port_;
    sim_device& device_;
    trace_sink sink_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<millis::rep> longest_wait_{50};
    line_format format_;
    std::mutex mutex_;
    std::condition_variable turned_;
    std::uint64_t turns_ = 0;
};

// A server on its own thread, for hosts that run in the same process (tests, zkctl --sim).
class background_server {
public:
    background_server(line::device_port& port, sim_device& device, server::trace_sink sink = {},
                      millis longest_wait = millis{50});
    ~background_server();
    background_server(const background_server&) = delete;
    background_server& operator=(const background_server&) = delete;

    template <class Change>
    void with_device(Change&& change) {
        server_.with_device(std::forward<Change>(change));
    }
    void settle() { server_.settle(); }
    [[nodiscard]] millis now() const { return server_.now(); }
    void stop();

private:
    server server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zk::sim
