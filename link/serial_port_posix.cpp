// POSIX backend of serial_port: termios for the line, poll() deadlines for the
// COMMTIMEOUTS behaviour, an exclusive flock() plus TIOCEXCL for share mode 0, and the
// terminal's own settings put back at close.
#include "link/serial_port.hpp"

#include "link/posix_line_calls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <new>

namespace zk {

struct serial_port::backend_state {
    comm_timeouts timeouts{};  // enforced here: the descriptor itself never waits
    termios found{};           // the terminal's settings at open
    bool wrote = false;        // false: no byte of this port's can wait in the output queue
};

namespace {

int system_output_queued(int fd, int& queued) { return ioctl(fd, TIOCOUTQ, &queued); }
int system_set_settings(int fd, int when, const termios& settings) { return tcsetattr(fd, when, &settings); }

}  // namespace

const posix_line_calls system_line_calls{system_output_queued, system_set_settings};
posix_line_calls line_calls = system_line_calls;

namespace {

using clock_type = std::chrono::steady_clock;

// How often close looks at the output queue while it drains.
constexpr int drain_pause_ms = 2;

int fd_of(serial_port::native_handle_type handle) { return static_cast<int>(handle); }

// Raw binary line at 115200 8N1, receiver on, modem-status lines ignored, software flow
// control off; CRTSCTS is left as the port had it. `tio` holds the settings found.
void apply_line_settings(int fd, termios tio) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    line_calls.set_settings(fd, TCSANOW, tio);  // a refused setting does not fail the open
}

// Writes the settings found at open back, at once. Bytes the port wrote may still wait in
// the output queue; they get the standing write bound for what is queued to leave, as a
// write of theirs would have. TCSADRAIN would wait without limit for a device that never
// takes them (a stuck USB adapter, a line held by RTS/CTS).
void restore_line_settings(int fd, const termios& found, bool wrote) {
    int queued = 0;
    if (wrote && line_calls.output_queued(fd, queued) == 0 && queued > 0) {
        const auto bound =
            std::chrono::milliseconds(standing_timeouts.write_total_constant +
                                      static_cast<std::uint64_t>(queued) * standing_timeouts.write_total_multiplier);
        const auto deadline = clock_type::now() + bound;
        while (clock_type::now() < deadline && line_calls.output_queued(fd, queued) == 0 && queued > 0) {
            ::poll(nullptr, 0, drain_pause_ms);
        }
    }
    line_calls.set_settings(fd, TCSANOW, found);
}

// Closes a descriptor that will not become the port, leaving `reason` in errno.
bool refuse(int fd, int reason) {
    ::close(fd);
    errno = reason;
    return false;
}

// Milliseconds left until `deadline`, clamped for poll(); -1 waits without limit.
int poll_wait(const clock_type::time_point* deadline) {
    if (deadline == nullptr) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_type::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits for `events` until `deadline` (null: no limit). False when the deadline passed.
bool wait_ready(int fd, short events, const clock_type::time_point* deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int wait = poll_wait(deadline);
        const int rc = ::poll(&entry, 1, wait);
        if (rc > 0) {
            return true;  // readiness or an error condition: the next read or write tells which
        }
        if (rc < 0 && errno != EINTR) {
            return true;
        }
        if (rc == 0 && wait == 0) {
            return false;
        }
    }
}

std::chrono::milliseconds total_bound(std::uint32_t multiplier, std::uint32_t constant, std::uint32_t count) {
    return std::chrono::milliseconds(static_cast<std::uint64_t>(multiplier) * count + constant);
}

}  // namespace

serial_port::serial_port() noexcept = default;

serial_port::~serial_port() { close(); }

bool serial_port::open(const char* name) noexcept {
    if (name == nullptr || is_open()) {
        errno = name == nullptr ? EINVAL : EBUSY;
        return false;
    }
    // Non-blocking so that a line without carrier never blocks the open; reads and writes
    // wait through poll() instead. A port under another program's TIOCEXCL gives EBUSY.
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    // Settings that cannot be read belong to no terminal (isatty asks the same question).
    termios found{};
    if (tcgetattr(fd, &found) != 0) {
        return refuse(fd, ENOTTY);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by another opener (EWOULDBLOCK): said as EBUSY, as TIOCEXCL says it.
        return refuse(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    }
    std::unique_ptr<backend_state> state(new (std::nothrow) backend_state);
    if (!state) {
        return refuse(fd, ENOMEM);
    }
    ioctl(fd, TIOCEXCL);
    state->found = found;
    apply_line_settings(fd, found);
    handle_ = fd;
    state_ = std::move(state);
    set_timeouts(standing_timeouts);
    return true;
}

void serial_port::close() noexcept {
    if (!is_open()) {
        return;
    }
    const int fd = fd_of(handle_);
    ioctl(fd, TIOCNXCL);  // the flag belongs to the terminal and could outlive this descriptor
    restore_line_settings(fd, state_->found, state_->wrote);
    ::close(fd);
    handle_ = invalid_handle;
    state_.reset();
}

void serial_port::purge_input() noexcept {
    if (is_open()) {
        tcflush(fd_of(handle_), TCIFLUSH);
    }
}

bool serial_port::get_timeouts(comm_timeouts& out) const noexcept {
    if (!is_open()) {
        return false;
    }
    out = state_->timeouts;
    return true;
}

bool serial_port::set_timeouts(const comm_timeouts& timeouts) noexcept {
    if (!is_open()) {
        return false;
    }
    state_->timeouts = timeouts;
    return true;
}

io_result serial_port::write(const std::uint8_t* data, std::uint32_t size) noexcept {
    if (!is_open() || (data == nullptr && size != 0)) {
        return {false, 0};
    }
    const int fd = fd_of(handle_);
    const comm_timeouts& t = state_->timeouts;
    state_->wrote = state_->wrote || size != 0;
    // Both write values zero means no time-out at all, as on Windows.
    const bool bounded = t.write_total_multiplier != 0 || t.write_total_constant != 0;
    const auto deadline = clock_type::now() + total_bound(t.write_total_multiplier, t.write_total_constant, size);

    std::uint32_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return {false, written};
        }
        if (!wait_ready(fd, POLLOUT, bounded ? &deadline : nullptr)) {
            return {true, written};  // the deadline passed: a short, successful write
        }
    }
    return {true, written};
}

io_result serial_port::read(std::uint8_t* buffer, std::uint32_t capacity) noexcept {
    if (!is_open()) {
        return {false, 0, true};
    }
    if (buffer == nullptr) {
        return {false, 0};
    }
    if (capacity == 0) {
        return {true, 0};
    }
    const int fd = fd_of(handle_);
    const comm_timeouts& t = state_->timeouts;

    // Interval MAXDWORD with both totals zero: return at once with what has arrived.
    const bool immediate = t.read_interval == maxdword && t.read_total_multiplier == 0 && t.read_total_constant == 0;
    const bool total_bounded = !immediate && (t.read_total_multiplier != 0 || t.read_total_constant != 0);
    const auto total_deadline =
        clock_type::now() + total_bound(t.read_total_multiplier, t.read_total_constant, capacity);
    const bool interval_bounded = !immediate && t.read_interval != 0 && t.read_interval != maxdword;
    const auto interval = std::chrono::milliseconds(t.read_interval);

    std::uint32_t got = 0;
    clock_type::time_point last_byte{};
    while (got < capacity) {
        const ssize_t n = ::read(fd, buffer + got, capacity - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            last_byte = clock_type::now();
            if (immediate) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file (the line hung up) or an error (EIO, ENXIO: the device went away):
        // the port is gone, and a failed read reports nothing, whatever it had gathered.
        // A live terminal with nothing to give says EAGAIN.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return {false, 0, true};
        }
        if (immediate) {
            break;
        }
        // Wait for more until the nearer of the total and the interval deadline.
        const clock_type::time_point* deadline = total_bounded ? &total_deadline : nullptr;
        clock_type::time_point gap_deadline;
        if (interval_bounded && got > 0) {
            gap_deadline = last_byte + interval;
            if (deadline == nullptr || gap_deadline < *deadline) {
                deadline = &gap_deadline;
            }
        }
        if (!wait_ready(fd, POLLIN, deadline)) {
            break;
        }
    }
    return {true, got};
}

system_error_keeper::system_error_keeper() noexcept : saved_(static_cast<unsigned long>(errno)) {}

system_error_keeper::~system_error_keeper() { errno = static_cast<int>(saved_); }

void report_out_of_memory() noexcept { errno = ENOMEM; }

}  // namespace zk
