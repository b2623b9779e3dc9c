/*
 * Plays a simulated device on the device end of a virtual serial line. The line's responder feeds
 * the host's bytes to the model, and a sender thread takes out what is due, records its trace and
 * sends it. Both use the model under the mutex of one shared state. The destructor removes the
 * responder, sets `stop` and clears the device under that mutex, then wakes and joins the thread.
 */
#include "sim_on_line.hpp"

#include <algorithm>

namespace zk::test {
namespace {

// The sender wakes at least this often, so that periodic frames keep their rate.
constexpr zk::sim::millis longest_sleep{20};

}  // namespace

zk::sim::millis sim_on_line::state::now() const {
    return std::chrono::duration_cast<zk::sim::millis>(std::chrono::steady_clock::now() - start);
}

sim_on_line::sim_on_line(virtual_serial_line& line, zk::sim::sim_device& device) : line_(line) {
    state_->device = &device;
    line_.set_responder([s = state_](const bytes& written) {
        {
            const std::lock_guard lock(s->mutex);
            if (s->device != nullptr) {
                s->device->feed(written, s->now());
            }
        }
        s->fed.notify_all();
        return std::vector<timed_bytes>{};  // the model's writes go out from the sender thread
    });
    sender_ = std::thread([this] { run(); });
}

sim_on_line::~sim_on_line() {
    line_.set_responder({});
    {
        const std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->device = nullptr;
    }
    state_->fed.notify_all();
    sender_.join();
}

std::vector<std::string> sim_on_line::trace() {
    const std::lock_guard lock(state_->mutex);
    return state_->trace;
}

void sim_on_line::run() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    while (!s.stop) {
        const auto t = s.now();
        const auto due = s.device->take_due(t);
        for (const auto& event : s.device->take_trace()) {
            s.trace.push_back(zk::sim::trace_line(event, *s.device));
        }
        if (!due.empty()) {
            // Sending without the mutex lets the responder feed the model meanwhile. `continue`
            // then tests `stop` again, since the device may be gone by now.
            lock.unlock();
            for (const auto& w : due) {
                line_.send(w.data);
            }
            lock.lock();
            continue;
        }
        auto sleep = longest_sleep;
        if (const auto next = s.device->next_due()) {
            // An overdue frame gives a negative difference, which becomes no sleep at all.
            sleep = std::clamp(*next - t, zk::sim::millis{0}, longest_sleep);
        }
        s.fed.wait_for(lock, sleep);
    }
}

}  // namespace zk::test
