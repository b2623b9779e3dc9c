// The platform-neutral half of the virtual serial line: what the library wrote, and the
// sends waiting for their time. The device end itself is per platform.
#include "virtual_serial_line.hpp"

#include <algorithm>
#include <iterator>

namespace zk::test {

using clock_type = std::chrono::steady_clock;

bytes virtual_serial_line::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

bytes virtual_serial_line::wait_received(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    return received_;
}

void virtual_serial_line::clear_received() {
    const std::lock_guard lock(mutex_);
    received_.clear();
}

void virtual_serial_line::send(const bytes& data) { write_device(data); }

void virtual_serial_line::send_after(std::chrono::milliseconds delay, bytes data) {
    const std::lock_guard lock(mutex_);
    pending_.push_back({clock_type::now() + delay, std::move(data)});
}

void virtual_serial_line::reply_to_next_write(std::vector<timed_bytes> replies) {
    const std::lock_guard lock(mutex_);
    armed_.push_back(std::move(replies));
}

void virtual_serial_line::set_responder(std::function<std::vector<timed_bytes>(const bytes&)> responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::optional<int> virtual_serial_line::next_wait_ms(int cap_ms) {
    const std::lock_guard lock(mutex_);
    if (stop_) {
        return std::nullopt;
    }
    int wait_ms = cap_ms;
    for (const auto& p : pending_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.due - clock_type::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
    }
    return wait_ms;
}

void virtual_serial_line::collect(const std::uint8_t* data, std::size_t size) {
    const auto now = clock_type::now();
    const bytes written(data, data + size);
    std::vector<timed_bytes> replies;
    std::function<std::vector<timed_bytes>(const bytes&)> responder;
    {
        const std::lock_guard lock(mutex_);
        received_.insert(received_.end(), written.begin(), written.end());
        if (!armed_.empty()) {
            replies = std::move(armed_.front());
            armed_.erase(armed_.begin());
        }
        responder = responder_;
    }
    // Outside the lock: a responder may take its time, and may call back into the line.
    if (responder) {
        auto more = responder(written);
        replies.insert(replies.end(), more.begin(), more.end());
    }
    {
        const std::lock_guard lock(mutex_);
        for (auto& r : replies) {
            pending_.push_back({now + r.delay, std::move(r.data)});
        }
    }
    arrived_.notify_all();
}

void virtual_serial_line::send_due() {
    std::vector<pending> due;
    {
        const std::lock_guard lock(mutex_);
        const auto now = clock_type::now();
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const pending& a, const pending& b) { return a.due < b.due; });
        auto split = std::find_if(pending_.begin(), pending_.end(), [&](const pending& p) { return p.due > now; });
        due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(split));
        pending_.erase(pending_.begin(), split);
    }
    for (const auto& p : due) {
        write_device(p.data);
    }
}

bool virtual_serial_line::stop_worker() {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        stop_ = true;
        closed_ = true;
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    return true;
}

}  // namespace zk::test
