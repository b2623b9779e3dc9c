// POSIX device ends: a pseudo-terminal made here (the host opens its terminal end by name),
// or an existing terminal device.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "sim/device_port.hpp"

namespace zk::sim {
namespace {

// Patience of a named port's writes with a host that does not read.
constexpr millis named_port_patience{100};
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
    fd_port(int fd, std::string host_name, bool pty, millis patience = named_port_patience)
        : fd_(fd), host_name_(std::move(host_name)), pty_(pty), patience_(patience) {}
    ~fd_port() override {
        if (!pty_) {
            ioctl(fd_, TIOCNXCL);  // the flag belongs to the terminal and would outlive this descriptor
        }
        ::close(fd_);
    }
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
        const std::lock_guard lock(send_mutex_);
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
                if (::poll(&entry, 1, static_cast<int>(patience_.count())) > 0 && (entry.revents & POLLOUT) != 0) {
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
    millis patience_;
    std::mutex send_mutex_;
};

}  // namespace

std::unique_ptr<device_port> open_pty(const pty_options& options, std::string& error) {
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
    if (options.raw_host_end) {
        // Open the terminal end once to put it in raw mode, then close it again: from then
        // on a hang-up tells that no host holds the port.
        const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (terminal < 0) {
            ::close(fd);
            error = "cannot open the terminal end of the pseudo-terminal";
            return nullptr;
        }
        make_raw(terminal, true);
        ::close(terminal);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::make_unique<fd_port>(fd, name, true, options.send_patience);
}

std::unique_ptr<device_port> open_named_port(const std::string& name, std::string& error) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        return nullptr;
    }
    if (isatty(fd) == 0) {
        ::close(fd);
        error = name + " is not a terminal device";
        return nullptr;
    }
    // Exclusive, as the libraries take a port: a port another program holds is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = "cannot open " + name + ": " + std::strerror(errno) + " (another program holds it)";
        ::close(fd);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    make_raw(fd, true);
    return std::make_unique<fd_port>(fd, name, false);
}

std::unique_ptr<host_end> host_end::open(const std::string& name, std::string& error) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the terminal end " + name;
        return nullptr;
    }
    return std::unique_ptr<host_end>(new host_end(fd));
}

host_end::~host_end() { ::close(native_); }

std::size_t host_end::queued() const {
    int queued = 0;
    return ioctl(native_, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

// Output suspended on the terminal holds every writer of it, not only this descriptor.
bool host_end::hold_output(bool hold) { return tcflow(native_, hold ? TCOOFF : TCOON) == 0; }

}  // namespace zk::sim
