/*
 * Carries bytes between a device's port and a host's port, one thread for each direction: run
 * keeps the host-to-device loop on the calling thread and starts another for the way back. The
 * loops share the stop flag, ended_ and host_present_, which the host loop writes and the device
 * loop reads. The first loop to call end settles the reason that run returns, and the other leaves
 * when it next tests ended_.
 */
#include "tap/relay.hpp"

#include <thread>

namespace zk::tap {
namespace {

// The longest a relay thread waits on its port before it looks at the stop flag again.
constexpr zk::sim::millis max_wait{50};

}  // namespace

const char* end_text(end_reason reason) {
    switch (reason) {
        case end_reason::stopped:
            return "stopped";
        case end_reason::host_closed:
            return "the host closed the port";
        case end_reason::device_gone:
            return "the device's port has gone away";
        case end_reason::host_gone:
            return "the host's port has gone away";
    }
    return "?";
}

relay::relay(zk::sim::device_port& device, zk::sim::device_port& host, observer watch, bool end_on_host_close,
             reading_watch reading, clock::time_point start)
    : device_(device),
      host_(host),
      watch_(std::move(watch)),
      end_on_host_close_(end_on_host_close),
      reading_(std::move(reading)),
      start_(start) {}

micros relay::elapsed() const { return std::chrono::duration_cast<micros>(std::chrono::steady_clock::now() - start_); }

void relay::end(end_reason reason) {
    bool expected = false;
    // The exchange succeeds once, so a later call cannot replace the reason: if the device fails
    // and a stop follows, device_gone stays.
    if (ended_.compare_exchange_strong(expected, true)) {
        reason_.store(reason);
    }
}

end_reason relay::run(const std::atomic<bool>& stop) {
    // Set before the thread starts, because its loop reads stop_ in its first condition.
    stop_ = &stop;
    std::thread to_host([this] { device_to_host(); });
    host_to_device();
    // The reason is read after the join, so a call to end still under way on the other thread has
    // stored it by then.
    to_host.join();
    return reason_.load();
}

void relay::device_to_host() {
    bytes chunk;
    while (!ended_.load() && !stop_->load()) {
        chunk.clear();
        if (reading_) {
            reading_(travel::to_host, elapsed());
        }
        const auto status = device_.receive(chunk, max_wait);
        if (status == zk::sim::device_port::status::failed) {
            end(end_reason::device_gone);
            break;
        }
        if (chunk.empty()) {
            continue;
        }
        const auto at = elapsed();
        // Read once, so the send and the event agree. With no host present the bytes are dropped
        // but still reported, with delivered false.
        const bool delivered = host_present_.load();
        if (delivered && !host_.send(chunk)) {
            end(end_reason::host_gone);
        }
        // Both threads call watch_ and no lock is held here, so the observer must bear overlapping
        // calls.
        if (watch_) {
            watch_({line_event::kind::data, at, travel::to_host, chunk, delivered});
        }
    }
}

void relay::host_to_device() {
    bytes chunk;
    std::uint64_t openings = host_.host_openings();
    const auto tell = [this](line_event::kind what) {
        if (watch_) {
            watch_({what, elapsed()});
        }
    };
    while (!ended_.load() && !stop_->load()) {
        chunk.clear();
        if (reading_) {
            reading_(travel::to_device, elapsed());
        }
        const auto status = host_.receive(chunk, max_wait);
        if (status == zk::sim::device_port::status::failed) {
            end(end_reason::host_gone);
            break;
        }
        const bool present = status == zk::sim::device_port::status::ok;
        const bool was_present = host_present_.load();
        // With 3 openings at the last turn and 4 now, a host present both times is reported as
        // closed and then opened.
        const auto opened = host_.host_openings();
        // Held before and now, but opened again in between: the host closed and reopened.
        const bool reopened = present && was_present && opened != openings;
        openings = opened;
        if (present != was_present || reopened) {
            if (!present || reopened) {
                host_present_.store(false);
                tell(line_event::kind::host_closed);
                if (end_on_host_close_) {
                    end(end_reason::host_closed);
                    break;
                }
            }
            if (present) {
                tell(line_event::kind::host_opened);
                // Set after the opening has been told, so a chunk that finds the host present
                // because of this opening is reported after it.
                host_present_.store(true);
            }
        }
        if (chunk.empty()) {
            continue;
        }
        const auto at = elapsed();
        if (!device_.send(chunk)) {
            end(end_reason::device_gone);
        }
        if (watch_) {
            watch_({line_event::kind::data, at, travel::to_device, chunk, true});
        }
    }
    // The device loop gives no reason when it sees the stop flag, so it is recorded here; an
    // earlier reason stands.
    if (stop_->load()) {
        end(end_reason::stopped);
    }
}

}  // namespace zk::tap
