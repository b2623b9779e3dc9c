// The line tap: relays every byte between a device's port and the port a host opens in its
// place, both ways at once, and tells an observer what crossed.
//
// Each direction has a thread of its own that reads one end and writes what it read to the
// other, unchanged and in order. While the far end does not take bytes, that thread waits
// and reads nothing more, so that the writer on the near end feels the line's own flow
// control, as on a direct line: nothing is dropped while both ends are there. What is read
// is handed to the observer before the write, so that the trace knows of it however long
// the write waits; bytes that never went (a far end gone, the tap stopped) are told too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "line/device_port.hpp"

namespace zk::tap {

using zk::line::bytes;
using zk::line::travel;

// Time since the tap started, from the monotonic clock.
using micros = std::chrono::microseconds;

struct line_event {
    enum class kind : std::uint8_t {
        data,          // read at `at` and passed on (`delivered`)
        host_opened,   // a host opened the port: a session begins
        host_closed,   // the session's host closed the port
        other_opened,  // another program opened the port while a host held it: nothing ends
        lost,          // `data`'s size of the bytes read before were not passed on, because `why`
    };
    kind what = kind::data;
    micros at{};
    travel way = travel::to_device;
    bytes data{};
    bool delivered = true;  // false: no host held the port, so the device's bytes went nowhere
    const char* why = "";
    // data from the host: more than 1 when one read took these bytes as the host closed and
    // opened the port again, so that any of that many sessions may have sent them (they go
    // with the one that held the port as they were read)
    std::size_t sessions = 0;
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
    // Told with `waiting` before each wait on a port or on the far end: everything that
    // direction read before `at` has been handed to the observer, and what it reads next is
    // stamped after it is told again, without `waiting`, when the wait is over.
    using reading_watch = std::function<void(travel way, micros at, bool waiting)>;
    using clock = std::chrono::steady_clock;

    // `device` is the real port, `host` the port the host uses. A host end that is a
    // pseudo-terminal tells when a host holds it and counts its sessions, so that a close
    // and reopen between two reads is seen as two sessions and a second program opening it
    // ends none; with `end_on_host_close` the relay ends when the host's session ends.
    // Times are since `start`.
    relay(zk::line::device_port& device, zk::line::device_port& host, observer watch, bool end_on_host_close = true,
          reading_watch reading = {}, clock::time_point start = clock::now());

    // Relays until the end; `stop` is noticed within 50 ms.
    end_reason run(const std::atomic<bool>& stop);

    [[nodiscard]] micros elapsed() const;

private:
    void device_to_host();
    void host_to_device();
    // Writes `chunk` to `to`, waiting while it takes nothing; false when the bytes could not
    // all go (told to the observer as lost).
    bool pass(travel way, zk::line::device_port& to, const bytes& chunk);
    void tell(line_event::kind what, travel way = travel::to_device, bytes data = {}, const char* why = "");
    void end(end_reason reason);

    zk::line::device_port& device_;
    zk::line::device_port& host_;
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
