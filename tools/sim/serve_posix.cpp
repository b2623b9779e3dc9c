// POSIX device ends: a pseudo-terminal the simulator creates (the host opens its terminal
// end by name), or an existing terminal device.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

#include "sim/serve.hpp"

namespace zk::sim {
namespace {

// How long a write waits for a host that does not read before the rest is dropped.
constexpr int send_patience_ms = 100;
// Pause while nobody has the terminal end open: poll reports the hang-up at once.
constexpr millis no_host_pause{20};

void make_raw(int fd, bool set_speed) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (set_speed) {
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
    }
    tcsetattr(fd, TCSANOW, &tio);
}

class fd_port final : public device_port {
public:
    fd_port(int fd, std::string host_name, bool pty) : fd_(fd), host_name_(std::move(host_name)), pty_(pty) {}
    ~fd_port() override { ::close(fd_); }
    fd_port(const fd_port&) = delete;
    fd_port& operator=(const fd_port&) = delete;

    status receive(bytes& into, millis timeout) override {
        pollfd entry{fd_, POLLIN, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (rc < 0) {
            return errno == EINTR ? status::ok : status::failed;
        }
        if (rc == 0) {
            return status::ok;
        }
        if ((entry.revents & POLLIN) != 0) {
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                into.insert(into.end(), chunk, chunk + n);
                return status::ok;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return status::ok;
            }
        }
        // A pseudo-terminal whose terminal end nobody holds reports a hang-up (and reads
        // fail with EIO) until a host opens it again; a real port that hangs up is gone.
        if (pty_) {
            std::this_thread::sleep_for(std::min(timeout, no_host_pause));
            return status::no_host;
        }
        return status::failed;
    }

    bool send(std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                pollfd entry{fd_, POLLOUT, 0};
                if (::poll(&entry, 1, send_patience_ms) > 0 && (entry.revents & POLLOUT) != 0) {
                    continue;
                }
                return true;  // the host is not reading: the rest is lost, the device goes on
            }
            return false;
        }
        return true;
    }

    const std::string& host_name() const override { return host_name_; }

private:
    int fd_;
    std::string host_name_;
    bool pty_;
};

}  // namespace

std::unique_ptr<device_port> open_pty(std::string& error) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        error = "cannot create a pseudo-terminal";
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        error = "cannot name the pseudo-terminal";
        return nullptr;
    }
    // Open the terminal end once to put it in raw mode, so that nothing the device sends
    // is translated before a host sets the line up, then close it again: from then on a
    // hang-up tells that no host holds the port.
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal < 0) {
        ::close(fd);
        error = "cannot open the terminal end of the pseudo-terminal";
        return nullptr;
    }
    make_raw(terminal, true);
    ::close(terminal);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<fd_port>(fd, name, true);
}

std::unique_ptr<device_port> open_named_port(const std::string& name, std::string& error) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + name;
        return nullptr;
    }
    if (isatty(fd) == 0) {
        ::close(fd);
        error = name + " is not a terminal device";
        return nullptr;
    }
    make_raw(fd, true);
    return std::make_unique<fd_port>(fd, name, false);
}

}  // namespace zk::sim
