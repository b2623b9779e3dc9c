#include "tap/relay.hpp"

#include <thread>

namespace zk::tap {
namespace {

// The longest a relay thread waits on its port before it looks at the stop flag again.
constexpr zk::line::millis max_wait{50};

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

relay::relay(zk::line::device_port& device, zk::line::device_port& host, observer watch, bool end_on_host_close,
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

void relay::tell(line_event::kind what, travel way, bytes data, const char* why) {
    if (watch_) {
        line_event e{what, elapsed(), way, std::move(data)};
        e.why = why;
        watch_(std::move(e));
    }
}

bool relay::pass(travel way, zk::line::device_port& to, const bytes& chunk) {
    std::size_t done = 0;
    for (;;) {
        const auto n = to.send_within(std::span(chunk).subspan(done), max_wait);
        const bool gone = !n;
        done += n.value_or(0);
        if (done == chunk.size()) {
            return true;
        }
        // Nothing more is read this way until the far end takes these: the near end's writer
        // waits on its own line as it would on a direct one.
        if (reading_) {
            reading_(way, elapsed(), true);
        }
        const char* why = nullptr;
        if (gone) {
            why = way == travel::to_host ? "the host's port has gone away" : "the device's port has gone away";
            end(way == travel::to_host ? end_reason::host_gone : end_reason::device_gone);
        } else if (stop_->load() || ended_.load()) {
            why = "the tap ended before the far end took them";
        } else if (way == travel::to_host && !host_present_.load()) {
            why = "the host closed the port before taking them";
        }
        if (why != nullptr) {
            tell(line_event::kind::lost, way, bytes(chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.end()),
                 why);
            return false;
        }
    }
}

void relay::device_to_host() {
    bytes chunk;
    while (!ended_.load() && !stop_->load()) {
        chunk.clear();
        if (reading_) {
            reading_(travel::to_host, elapsed(), true);
        }
        const auto status = device_.receive(chunk, max_wait);
        if (reading_) {
            reading_(travel::to_host, elapsed(), false);
        }
        if (status == zk::line::device_port::status::failed) {
            end(end_reason::device_gone);
            break;
        }
        if (chunk.empty()) {
            continue;
        }
        const auto at = elapsed();
        const bool delivered = host_present_.load();
        if (watch_) {
            watch_({line_event::kind::data, at, travel::to_host, chunk, delivered});
        }
        if (delivered) {
            pass(travel::to_host, host_, chunk);
        }
    }
}

void relay::host_to_device() {
    bytes chunk;
    bool ending = false;
    const auto close = [&] {
        host_present_.store(false);
        tell(line_event::kind::host_closed);
        if (end_on_host_close_) {
            end(end_reason::host_closed);
            ending = true;
        }
    };
    const auto open = [&] {
        tell(line_event::kind::host_opened);
        host_present_.store(true);
    };
    // Relays the bytes of this turn's read from `done` up to `to`, in order with the host's
    // coming and going; once the relay ends with a session, what is left was read and not
    // relayed.
    std::size_t done = 0;
    std::size_t mixed_end = 0;  // bytes before it that one read took from several sessions
    std::size_t mixed_sessions = 0;
    const auto relay_part = [&](std::size_t to, std::size_t sessions) {
        if (to <= done) {
            return;
        }
        bytes part(chunk.begin() + static_cast<std::ptrdiff_t>(done), chunk.begin() + static_cast<std::ptrdiff_t>(to));
        done = to;
        if (ending) {
            tell(line_event::kind::lost, travel::to_device, std::move(part), "the tap ended with the host's session");
            return;
        }
        if (watch_) {
            line_event e{line_event::kind::data, elapsed(), travel::to_device, part, true};
            e.sessions = sessions;
            watch_(std::move(e));
        }
        pass(travel::to_device, device_, part);
    };
    const auto relay_up_to = [&](std::size_t to) {
        if (done < mixed_end) {
            relay_part(std::min(to, mixed_end), mixed_sessions);
        }
        relay_part(to, 0);
    };
    using mark_kind = zk::line::device_port::host_mark::kind;
    while (!ended_.load() && !stop_->load() && !ending) {
        chunk.clear();
        done = 0;
        mixed_end = 0;
        if (reading_) {
            reading_(travel::to_device, elapsed(), true);
        }
        const auto status = host_.receive(chunk, max_wait);
        if (reading_) {
            reading_(travel::to_device, elapsed(), false);
        }
        if (status == zk::line::device_port::status::failed) {
            end(end_reason::host_gone);
            break;
        }
        if (!host_.tells_sessions()) {
            // A port that cannot tell sessions: a host is there while it says so.
            const bool present = status == zk::line::device_port::status::ok;
            if (present != host_present_.load()) {
                present ? open() : close();
            }
        }
        // The host's sessions as the port marks them, each with its own bytes.
        for (const auto& mark : host_.marks()) {
            relay_up_to(mark.at);
            if (mark.what == mark_kind::mixed) {
                mixed_end = mark.at + mark.size;
                mixed_sessions = mark.sessions;
            } else if (mark.what == mark_kind::other_opened) {
                tell(line_event::kind::other_opened);
            } else if (!ending) {
                mark.what == mark_kind::opened ? open() : close();
            }
        }
        relay_up_to(chunk.size());
    }
    if (stop_->load()) {
        end(end_reason::stopped);
    }
}

}  // namespace zk::tap
