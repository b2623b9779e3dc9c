/*
 * Runs the device in turns: wait on the port no longer than the next due write allows, feed in
 * what came, collect the writes and trace events now due, then send and trace them. The device is
 * touched only under mutex_, while port waits, sends and sink calls happen outside it. Each
 * completed turn raises turns_, which settle() counts, and the background server runs this same
 * loop on its own thread.
 */
#include <algorithm>

#include "sim/serve.hpp"

namespace zk::sim {

server::server(line::device_port& port, sim_device& device, trace_sink sink, line_format format)
    : port_(port), device_(device), sink_(std::move(sink)), format_(format) {}

bool server::run(const std::atomic<bool>& stop) {
    std::optional<bool> host_present;
    bytes chunk;
    std::vector<std::string> lines;

    while (!stop.load()) {
        const millis longest{longest_wait_.load()};
        millis wait = longest;
        {
            const std::lock_guard lock(mutex_);
            if (const auto next = device_.next_due()) {
                // Clamped both ways: at 100 ms with a longest wait of 50, a write due at 120 gives
                // 20, one due at 400 gives 50, and an overdue one gives 0.
                wait = std::clamp(*next - now(), millis{0}, longest);
            }
        }
        chunk.clear();
        const auto status = port_.receive(chunk, wait);
        if (status == line::device_port::status::failed) {
            if (sink_) {
                sink_("line failed: the serial port has gone away");
            }
            return false;
        }
        const bool present = status == line::device_port::status::ok;
        // The first turn has no earlier state to compare with, so it announces nothing.
        if (host_present && *host_present != present && sink_) {
            sink_(present ? "host opened the port" : "host closed the port");
        }
        host_present = present;

        std::vector<write_out> due;
        {
            const std::lock_guard lock(mutex_);
            const auto at = now();
            if (!chunk.empty()) {
                device_.feed(chunk, at);
            }
            // Taken even when no host is present, so those writes are dropped and do not pile up
            // for the next host.
            due = device_.take_due(at);
            // Frames received in this turn may have come after a write that was due before:
            // the trace keeps time order.
            auto events = device_.take_trace();
            std::stable_sort(events.begin(), events.end(),
                             [](const trace_event& a, const trace_event& b) { return a.at < b.at; });
            for (const auto& event : events) {
                // With nobody listening, what the device sends is lost unseen: not traced.
                if (sink_ && (present || event.way == travel::to_device)) {
                    lines.push_back(format_(event, device_));
                }
            }
        }
        if (present) {
            for (const auto& w : due) {
                if (!port_.send(w.data)) {
                    break;
                }
            }
        }
        for (const auto& line : lines) {
            sink_(line);
        }
        lines.clear();
        {
            const std::lock_guard lock(mutex_);
            ++turns_;
        }
        turned_.notify_all();
    }
    return true;
}

millis server::now() const { return std::chrono::duration_cast<millis>(std::chrono::steady_clock::now() - start_); }

void server::settle(millis limit) {
    std::unique_lock lock(mutex_);
    // Two, because the turn in progress may have read the port already: called at 7, turn 8 can
    // miss the latest bytes, but turn 9 begins its read after the call.
    const auto target = turns_ + 2;
    turned_.wait_for(lock, limit, [&] { return turns_ >= target; });
}

background_server::background_server(line::device_port& port, sim_device& device, server::trace_sink sink,
                                     millis longest_wait)
    : server_(port, device, std::move(sink)) {
    server_.set_longest_wait(longest_wait);
    thread_ = std::thread([this] { server_.run(stop_); });
}

background_server::~background_server() { stop(); }

void background_server::stop() {
    // Set before wake(), or the loop could wake, find the flag clear and wait again.
    stop_.store(true);
    if (thread_.joinable()) {
        server_.wake();
        thread_.join();
    }
}

}  // namespace zk::sim
