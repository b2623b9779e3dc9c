// The line tap: relays every byte between a device's port and the port a host opens in its
// place, both ways at once, and tells an observer what crossed.
//
// Each direction has a thread of its own that reads one end and writes what it read to the
// other at once, unchanged and in order; what crossed is handed to the observer after the
// write, so that tracing adds nothing to the relay's delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/device_port.hpp"

namespace zk::tap {

using zk::sim::bytes;
using zk::sim::travel;

// Time since the tap started, from the monotonic clock.
using micros = std::chrono::microseconds;

struct line_event {
    enum class kind : std::uint8_t { data, host_opened, host_closed };
    kind what = kind::data;
    micros at{};
    travel way = travel::to_device;
    bytes data{};
    bool delivered = true;  // false: no host held the port, so the device's bytes went nowhere
};

enum class end_reason : std::uint8_t {
    stopped,      // told to stop (Ctrl-C)
    host_closed,  // the host closed its side
    device_gone,  // the device's port failed: unplugged, or the device end closed
    host_gone,    // the host's port failed
};

const char* end_text(end_reason reason);

class relay {
public:
    using observer = std::function<void(line_event)>;
    // Told before each wait on a port: everything that direction read before `at` has
    // been handed to the observer.
    using reading_watch = std::function<void(travel way, micros at)>;
    using clock = std::chrono::steady_clock;

    // `device` is the real port, `host` the port the host uses. A host end that is a
    // pseudo-terminal tells when a host holds it, and how often one has opened it, so that a
    // close and reopen between two reads is seen as two sessions; with `end_on_host_close`
    // the relay ends when the host closes it after having opened it. Times are since `start`.
    relay(zk::sim::device_port& device, zk::sim::device_port& host, observer watch, bool end_on_host_close = true,
          reading_watch reading = {}, clock::time_point start = clock::now());

    // Relays until the end; `stop` is noticed within 50 ms.
    end_reason run(const std::atomic<bool>& stop);

    [[nodiscard]] micros elapsed() const;

private:
    void device_to_host();
    void host_to_device();
    void end(end_reason reason);

    zk::sim::device_port& device_;
    zk::sim::device_port& host_;
    observer watch_;
    bool end_on_host_close_;
    reading_watch reading_;
    clock::time_point start_;
    std::atomic<bool> host_present_{false};
    std::atomic<bool> ended_{false};
    std::atomic<end_reason> reason_{end_reason::stopped};
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace zk::tap
