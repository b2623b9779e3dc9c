// A simulated device playing the device end of a virtual serial line, for end-to-end tests
// that need a device which behaves as a whole rather than a scripted reply:
//
//     zk::test::virtual_serial_line line;
//     zk::sim::focus_device device;
//     zk::test::sim_on_line sim(line, device);
//     focus_handle_t* h = focus_init(line.port_name().c_str());
//     EXPECT_EQ(focus_single_focus(h), 0);
//
// What the library writes is fed to the model as it arrives; the model's writes, its
// periodic frames included, go out on the line at their times. Scripted replies armed on
// the same line still go out as well.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.hpp"
#include "virtual_serial_line.hpp"

namespace zk::test {

class sim_on_line {
public:
    sim_on_line(virtual_serial_line& line, zk::sim::sim_device& device);
    ~sim_on_line();
    sim_on_line(const sim_on_line&) = delete;
    sim_on_line& operator=(const sim_on_line&) = delete;

    // Changes the device between two of its steps (configuration, fault modes).
    template <class Change>
    void with_device(Change&& change) {
        const std::lock_guard lock(state_->mutex);
        change(*state_->device);
    }

    // The trace lines so far, as zkdev --trace prints them.
    std::vector<std::string> trace();

private:
    // Shared with the line's responder, which may still be running a call when this
    // object goes: it then finds no device and does nothing.
    struct state {
        std::mutex mutex;
        std::condition_variable fed;
        zk::sim::sim_device* device = nullptr;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        std::vector<std::string> trace;
        bool stop = false;

        [[nodiscard]] zk::sim::millis now() const;
    };
    void run();

    virtual_serial_line& line_;
    std::shared_ptr<state> state_ = std::make_shared<state>();
    std::thread sender_;
};

}  // namespace zk::test
