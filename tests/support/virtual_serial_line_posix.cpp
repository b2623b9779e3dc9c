/*
 * Plays the device side of a serial line over a pseudo-terminal, so that a test can hand
 * port_name_ to the library as if it were a port. The constructor makes the pair and then starts
 * the worker, which loops in run(): what arrives goes to collect(), and send_due() follows on each
 * pass. Writers and close_device_end() share write_mutex_, and a device_fd_ of -1 tells a writer
 * that the device end is gone.
 */
#include "virtual_serial_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace zk::test {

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
    // Without this, a write to a full line would block in write_device() with write_mutex_ held.
    fcntl(device_fd_, F_SETFL, fcntl(device_fd_, F_GETFL) | O_NONBLOCK);
    worker_ = std::thread([this] { run(); });
}

virtual_serial_line::~virtual_serial_line() {
    close_device_end();
    if (terminal_fd_ >= 0) {
        ::close(terminal_fd_);
    }
}

std::size_t virtual_serial_line::queued_at_terminal() const {
    int queued = 0;
    return ioctl(terminal_fd_, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

void virtual_serial_line::close_device_end() {
    if (!stop_worker()) {
        return;
    }
    // run() uses device_fd_ without this lock, so the worker is stopped first; the lock keeps out
    // writers on other threads.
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
            // A write may take only part of the data, so the next one starts at `done`.
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{device_fd_, POLLOUT, 0};
            ::poll(&entry, 1, 10);
        } else {
            // Any other failure drops the rest without telling the caller.
            return;
        }
    }
}

// One thread collects what the library writes and sends what is due.
void virtual_serial_line::run() {
    std::uint8_t chunk[4096];
    while (const auto wait_ms = next_wait_ms(10)) {
        pollfd entry{device_fd_, POLLIN, 0};
        if (::poll(&entry, 1, *wait_ms) > 0 && (entry.revents & POLLIN) != 0) {
            const ssize_t n = ::read(device_fd_, chunk, sizeof chunk);
            if (n > 0) {
                collect(chunk, static_cast<std::size_t>(n));
            }
        } else if ((entry.revents & (POLLHUP | POLLERR)) != 0) {
            // poll() returns at once on a hang-up, whatever its time-out, so without this pause
            // the loop would spin.
            std::this_thread::sleep_for(5ms);  // no terminal end open right now
        }
        send_due();
    }
}

}  // namespace zk::test
