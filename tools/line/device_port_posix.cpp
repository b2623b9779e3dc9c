// POSIX device ends: a pseudo-terminal made here (the host opens its terminal end by name),
// or an existing terminal device.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "line/device_port.hpp"

namespace zk::line {
namespace {

// Patience of a named port's writes with a host that does not read.
constexpr millis named_port_patience{100};
// Where the terminal end cannot be watched: how often to look for a host while none holds it.
constexpr millis no_watch_pause{20};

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

// A pseudo-terminal tells that nobody holds its terminal end by a hang-up, which poll
// reports at once and until a host opens it; openings and closings themselves, however
// quickly they follow, are seen by watching the terminal end's node (inotify).
class fd_port final : public device_port {
public:
    fd_port(int fd, std::string host_name, bool pty, millis patience = named_port_patience)
        : fd_(fd), host_name_(std::move(host_name)), pty_(pty), patience_(patience) {
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (pty_) {
            watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // Openings and closings in the order they came, so that the holders can be
            // counted. The kernel merges an event with an identical one still unread: two
            // openings with nothing read in between count as one, which a hang-up corrects.
            if (watch_fd_ >= 0 && inotify_add_watch(watch_fd_, host_name_.c_str(), IN_OPEN | IN_CLOSE) < 0) {
                ::close(watch_fd_);
                watch_fd_ = -1;
            }
        }
    }
    ~fd_port() override {
        if (!pty_) {
            ioctl(fd_, TIOCNXCL);  // the flag belongs to the terminal and would outlive this descriptor
        }
        for (const int fd : {watch_fd_, wake_fd_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::close(fd_);
    }
    fd_port(const fd_port&) = delete;
    fd_port& operator=(const fd_port&) = delete;

    status receive(bytes& into, millis timeout) override {
        // The watch and the wake are read only when poll says they hold something: a busy
        // line's turn costs one poll and one read.
        pollfd entries[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
        const int rc = ::poll(entries, 3, static_cast<int>(timeout.count()));
        if (rc < 0) {
            return errno == EINTR ? status::ok : status::failed;
        }
        const bool watched_now = (entries[2].revents & POLLIN) != 0 && count_openings();
        const bool hung_up = pty_ && (entries[0].revents & POLLHUP) != 0;
        if (hung_up && !watched_now) {
            holders_ = 0;  // nobody holds the terminal end, whatever the watch made of it
        }
        // A host opened the terminal end just now, after the hang-up was reported.
        const bool held = hung_up && watch_fd_ >= 0 && holders_ > 0;
        if ((entries[1].revents & POLLIN) != 0 && woken()) {
            return hung_up && !held ? status::no_host : status::ok;
        }
        if (rc == 0 || entries[0].revents == 0) {
            return status::ok;
        }
        if ((entries[0].revents & POLLIN) != 0) {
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
        if (!pty_) {
            return status::failed;
        }
        if (held) {
            return status::ok;
        }
        // Wait for a host to open it (or a wake), not longer than the caller would; without
        // a watch, look again after a short pause.
        const bool watched = watch_fd_ >= 0;
        const auto wait = watched ? timeout : std::min(timeout, no_watch_pause);
        if (::poll(entries + 1, watched ? 2 : 1, static_cast<int>(wait.count())) > 0) {
            if ((entries[2].revents & POLLIN) != 0) {
                count_openings();
            }
            if ((entries[1].revents & POLLIN) != 0) {
                woken();
            }
        }
        return watched && holders_ > 0 ? status::ok : status::no_host;
    }

    host_activity hosts() const override { return {sessions_.load(), other_openings_.load()}; }

    void wake() override {
        const std::uint64_t one = 1;
        // A full counter is already a wake-up: what the write returns does not matter.
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    }

    std::optional<std::size_t> send_within(std::span<const std::uint8_t> data, millis timeout) override {
        // One wait for room; what the line has not taken after it stays the caller's.
        return write_waiting(data, timeout, true);
    }

    bool send(std::span<const std::uint8_t> data) override {
        // A host that is not reading loses the rest; the device goes on.
        return write_waiting(data, patience_, false).has_value();
    }

    const std::string& host_name() const override { return host_name_; }

private:
    // Writes `data`, waiting up to `wait` for room whenever the line takes nothing: once
    // only, or each time. The bytes written, or nothing when the line failed.
    std::optional<std::size_t> write_waiting(std::span<const std::uint8_t> data, millis wait, bool once) {
        const std::lock_guard lock(send_mutex_);
        std::size_t done = 0;
        bool waited = false;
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
                if (once && waited) {
                    break;
                }
                waited = true;
                pollfd entry{fd_, POLLOUT, 0};
                if (::poll(&entry, 1, static_cast<int>(wait.count())) > 0 && (entry.revents & POLLOUT) != 0) {
                    continue;
                }
                break;
            }
            return std::nullopt;
        }
        return done;
    }

    // Reads what the watch has seen so far, in order; true when it had seen something.
    bool count_openings() {
        if (watch_fd_ < 0) {
            return false;
        }
        bool any = false;
        alignas(inotify_event) char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(watch_fd_, buffer, sizeof buffer);
            if (n <= 0) {
                return any;
            }
            any = true;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0) {
                    (holders_ == 0 ? sessions_ : other_openings_).fetch_add(1);
                    ++holders_;
                }
                if ((event->mask & IN_CLOSE) != 0 && holders_ > 0) {
                    --holders_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    // Takes a pending wake; true when there was one.
    bool woken() {
        std::uint64_t count = 0;
        return ::read(wake_fd_, &count, sizeof count) > 0;
    }

    int fd_;
    std::string host_name_;
    bool pty_;
    millis patience_;
    int wake_fd_ = -1;
    int watch_fd_ = -1;
    std::uint64_t holders_ = 0;  // by the watch; the receiving thread's own
    std::atomic<std::uint64_t> sessions_{0};
    std::atomic<std::uint64_t> other_openings_{0};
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

}  // namespace zk::line
