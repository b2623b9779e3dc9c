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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "line/device_port.hpp"
#include "line/port_calls.hpp"

namespace zk::line {
namespace {

// Patience of a named port's writes with a host that does not read.
constexpr millis named_port_patience{100};
// Where the terminal end cannot be watched: how often to look for a host while none holds it.
constexpr millis no_watch_pause{20};
// At a host's close, the most reads of what it sent (64 KiB): the rest waits for the next turn.
constexpr std::size_t drain_reads = 16;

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
// quickly they follow, are seen by watching the terminal end's node (inotify). The kernel
// tells an opening before the opener can write and a closing before the hang-up, and a
// read of the device end takes everything written before it: so what a closing host sent
// is all there once its close is seen, and read before the close is told.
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
        marks_.clear();
        base_ = into.size();
        drained_ = false;
        // The watch and the wake are read only when poll says they hold something: a busy
        // line's turn costs one poll and one read.
        pollfd entries[3] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
        const int rc = ::poll(entries, 3, static_cast<int>(timeout.count()));
        if (rc < 0) {
            return errno != EINTR ? status::failed : !pty_ || present_ ? status::ok : status::no_host;
        }
        const bool woke = (entries[1].revents & POLLIN) != 0 && woken();
        if (!pty_) {
            return receive_named(entries[0].revents, into);
        }
        const bool watch_ready = (entries[2].revents & POLLIN) != 0;
        if (watch_ready) {
            follow_watch(into);
        }
        // A hang-up: nobody held the terminal end at the poll. Without a watch that ends
        // the session; with one read up to then, a holder still counted is one whose close
        // the kernel merged away.
        const bool hung_up = (entries[0].revents & POLLHUP) != 0;
        if (hung_up && (watch_fd_ < 0 || (!watch_ready && holders_ > 0))) {
            holders_ = 0;
            if (present_) {
                drain(into);
                end_session(appended(into));
            }
        } else if (watch_fd_ < 0 && !hung_up && !present_) {
            begin_session(appended(into));
        }
        if ((entries[0].revents & POLLIN) != 0 && !drained_) {
            read_once(into);
        }
        if (hung_up && !present_ && appended(into) == 0 && marks_.empty() && !woke) {
            // Wait for a host to open it (or a wake), not longer than the caller would;
            // without a watch, look again after a short pause.
            const bool watching = watch_fd_ >= 0;
            const auto wait = watching ? timeout : std::min(timeout, no_watch_pause);
            if (::poll(entries + 1, watching ? 2 : 1, static_cast<int>(wait.count())) > 0) {
                if ((entries[2].revents & POLLIN) != 0) {
                    follow_watch(into);
                }
                if ((entries[1].revents & POLLIN) != 0) {
                    woken();
                }
            }
            return present_ ? status::ok : status::no_host;
        }
        // Somebody holds the port while no session is on only for a moment: a host whose
        // opening the watch tells next.
        return present_ || (!hung_up && watch_fd_ >= 0) ? status::ok : status::no_host;
    }

    host_activity hosts() const override { return {sessions_.load(), other_openings_.load()}; }
    bool tells_sessions() const override { return pty_; }
    std::span<const host_mark> marks() const override { return marks_; }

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
    // A real port: what came, or nothing; a hang-up or an error is the line gone.
    static constexpr short gone_events = POLLHUP | POLLERR | POLLNVAL;
    status receive_named(short revents, bytes& into) {
        if ((revents & POLLIN) != 0) {
            return read_once(into) >= 0 ? status::ok : status::failed;
        }
        return (revents & gone_events) != 0 ? status::failed : status::ok;
    }

    // One read of what has come: the bytes read, 0 for nothing now, -1 when the read
    // failed otherwise (on a pseudo-terminal: nobody holds the terminal end).
    ssize_t read_once(bytes& into) {
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                into.insert(into.end(), chunk, chunk + n);
                return n;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n < 0 && errno == EAGAIN ? 0 : -1;
        }
    }
    // Reads everything the terminal end's holders wrote so far (a read first takes what the
    // kernel still passes on). True when nobody held it at the end: every byte read came
    // from hosts that had closed.
    bool drain(bytes& into) {
        drained_ = true;
        for (std::size_t reads = 0; reads < drain_reads; ++reads) {
            const auto n = read_once(into);
            if (n <= 0) {
                return n < 0;
            }
        }
        return false;
    }

    // Reads the watch and marks what it saw; where a session ended, reads what its host
    // sent before the end and places those bytes before the close. True when it saw anything.
    bool follow_watch(bytes& into) {
        const bool held_before = present_;
        const std::size_t at = appended(into);
        std::size_t begun = 0;
        std::optional<std::size_t> last_close;  // the index of the last session's end among the marks
        const bool any = take_events(at, begun, last_close);
        if (!last_close) {
            return any;
        }
        const bool held_after = present_;
        const bool nobody = drain(into);
        const std::size_t read = appended(into) - at;
        // What happened while they were read comes after them.
        const std::size_t settled = marks_.size();
        std::size_t later = 0;
        std::optional<std::size_t> later_close;
        take_events(at + read, later, later_close);
        if (read == 0) {
            return true;
        }
        // They belong to the session that held the port as they were read; failing one, to
        // the last that closed before: the marks from that close on follow them.
        const std::size_t split = held_after ? settled : *last_close;
        for (std::size_t i = split; i < settled; ++i) {
            marks_[i].at = at + read;
        }
        // Who may have sent them: the session held when this turn began, those begun since,
        // and those begun while they were read (unless still held when the reading found
        // nobody holding the port: such a one began after).
        std::size_t senders = (held_before ? 1 : 0) + begun;
        for (std::size_t i = settled; i < marks_.size(); ++i) {
            const bool ended = std::any_of(marks_.begin() + static_cast<std::ptrdiff_t>(i), marks_.end(),
                                           [](const host_mark& m) { return m.what == host_mark::kind::closed; });
            if (marks_[i].what == host_mark::kind::opened && (!nobody || ended)) {
                ++senders;
            }
        }
        if (senders > 1) {
            marks_.insert(marks_.begin() + static_cast<std::ptrdiff_t>(split),
                          {host_mark::kind::mixed, at, read, senders});
        }
        return true;
    }

    // Reads what the watch has seen so far, in order, and marks it at `at`: `begun` counts
    // the sessions begun, `last_close` is the index of the last session's end.
    bool take_events(std::size_t at, std::size_t& begun, std::optional<std::size_t>& last_close) {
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
            for (ssize_t next = 0; next < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + next);
                if ((event->mask & IN_OPEN) != 0) {
                    if (holders_ == 0) {
                        begin_session(at);
                        ++begun;
                    } else {
                        other_openings_.fetch_add(1);
                        marks_.push_back({host_mark::kind::other_opened, at});
                    }
                    ++holders_;
                }
                if ((event->mask & IN_CLOSE) != 0 && holders_ > 0 && --holders_ == 0) {
                    last_close = marks_.size();
                    end_session(at);
                }
                next += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    void begin_session(std::size_t at) {
        sessions_.fetch_add(1);
        present_ = true;
        marks_.push_back({host_mark::kind::opened, at});
    }
    void end_session(std::size_t at) {
        present_ = false;
        marks_.push_back({host_mark::kind::closed, at});
    }
    // Bytes this receive() has appended so far.
    [[nodiscard]] std::size_t appended(const bytes& into) const { return into.size() - base_; }

    // Writes `data`, waiting up to `wait` for room whenever the line takes nothing: once
    // only, or each time. The bytes written, or nothing when the line failed (any error but
    // a full line: the line is gone, and waiting on it would wait for nothing).
    std::optional<std::size_t> write_waiting(std::span<const std::uint8_t> data, millis wait, bool once) {
        const std::lock_guard lock(send_mutex_);
        std::size_t done = 0;
        bool waited = false;
        while (done < data.size()) {
            std::size_t n = 0;
            const int error = device_port_calls.write(fd_, data.data() + done, data.size() - done, n);
            if (error == 0 && n > 0) {
                done += n;
                continue;
            }
            if (error == EINTR) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                return std::nullopt;
            }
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
        return done;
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
    // The receiving thread's own: holders by the watch, whether a session is on, and the
    // marks of the last receive().
    std::uint64_t holders_ = 0;
    bool present_ = false;
    bool drained_ = false;  // this turn has read everything there was
    std::size_t base_ = 0;
    std::vector<host_mark> marks_;
    std::atomic<std::uint64_t> sessions_{0};
    std::atomic<std::uint64_t> other_openings_{0};
    std::mutex send_mutex_;
};

int system_write(std::intptr_t native, const std::uint8_t* data, std::size_t size, std::size_t& written) {
    written = 0;
    const ssize_t n = ::write(static_cast<int>(native), data, size);
    if (n < 0) {
        return errno;
    }
    written = static_cast<std::size_t>(n);
    return 0;
}

}  // namespace

const port_calls system_port_calls{system_write};
port_calls device_port_calls = system_port_calls;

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
