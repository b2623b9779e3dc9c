#include "virtual_serial_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "serial_link/frame.hpp"

namespace zk_test {

virtual_serial_line::virtual_serial_line() {
    device_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (device_fd_ < 0 || grantpt(device_fd_) != 0 || unlockpt(device_fd_) != 0) {
        throw std::runtime_error("virtual_serial_line: cannot make a pty pair");
    }
    char name[128];
    if (ptsname_r(device_fd_, name, sizeof name) != 0) {
        throw std::runtime_error("virtual_serial_line: no terminal name");
    }
    port_name_ = name;
    // Held open so that the terminal end never hangs up between the library's opens.
    terminal_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal_fd_ < 0) {
        throw std::runtime_error("virtual_serial_line: cannot open the terminal end");
    }
    fcntl(device_fd_, F_SETFL, fcntl(device_fd_, F_GETFL) | O_NONBLOCK);
    worker_ = std::thread([this] { run(); });
}

virtual_serial_line::~virtual_serial_line() {
    close_device_end();
    if (terminal_fd_ >= 0) {
        ::close(terminal_fd_);
    }
}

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

std::size_t virtual_serial_line::queued_at_terminal() const {
    int queued = 0;
    return ioctl(terminal_fd_, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

void virtual_serial_line::send(const bytes& data) { write_device(data); }

void virtual_serial_line::send_after(std::chrono::milliseconds delay, bytes data) {
    const std::lock_guard lock(mutex_);
    pending_.push_back({std::chrono::steady_clock::now() + delay, std::move(data)});
}

void virtual_serial_line::reply_to_next_write(std::vector<timed_bytes> replies) {
    const std::lock_guard lock(mutex_);
    armed_.push_back(std::move(replies));
}

void virtual_serial_line::set_responder(std::function<std::vector<timed_bytes>(const bytes&)> responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void virtual_serial_line::close_device_end() {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        stop_ = true;
        closed_ = true;
    }
    if (worker_.joinable()) {
        worker_.join();
    }
    const std::lock_guard lock(write_mutex_);
    ::close(device_fd_);
    device_fd_ = -1;
}

void virtual_serial_line::write_device(const bytes& data) {
    const std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (device_fd_ >= 0 && done < data.size()) {
        const ssize_t n = ::write(device_fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{device_fd_, POLLOUT, 0};
            ::poll(&entry, 1, 10);
        } else {
            return;
        }
    }
}

// One thread collects what the library writes and sends what is due.
void virtual_serial_line::run() {
    using clock = std::chrono::steady_clock;
    std::uint8_t chunk[4096];
    for (;;) {
        int wait_ms = 10;
        {
            const std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            for (const auto& p : pending_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.due - clock::now()).count();
                wait_ms = std::clamp(static_cast<int>(left), 0, wait_ms);
            }
        }
        pollfd entry{device_fd_, POLLIN, 0};
        if (::poll(&entry, 1, wait_ms) > 0 && (entry.revents & POLLIN) != 0) {
            const ssize_t n = ::read(device_fd_, chunk, sizeof chunk);
            if (n > 0) {
                const auto now = clock::now();
                const bytes written(chunk, chunk + n);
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
        } else if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
            std::this_thread::sleep_for(5ms);  // no terminal end open right now
        }
        std::vector<pending> due;
        {
            const std::lock_guard lock(mutex_);
            const auto now = clock::now();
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
}

}  // namespace zk_test
