// The floor benchmark: each wait and exchange of the libraries, through their C interface,
// side by side with a raw loop of the same schedule (the same pauses, reads and frame
// checks, written straight on the file descriptor) on a pseudo-terminal whose other end
// plays the device. Calls alternate, library then raw, raw then library, and every figure
// is the median over the pairs:
//   wall and CPU time (the calling thread's), as library / raw;
//   system calls per call, counted exactly: the calls run in a child process that this
//     program traces (ptrace), counting from a marker system call before the call to
//     one after it, the child's device thread untraced;
//   heap allocations per call on the calling thread: malloc, calloc and realloc are
//     interposed here, which also catches what the shared libraries allocate, through
//     operator new or not.
// The targets below are reported, never asserted: the figures depend on the machine.
//
//   zk_floor_bench [--pairs N]     N pairs per call (default 15)
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelmir.h"
#include "link/frame.hpp"
#include "link/frame_bytes.hpp"
#include "zorvane.h"

// --- heap allocations, counted on the measuring thread only --------------------------

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);

namespace {

// Atomic, though per thread, so that the compiler keeps every access in place: it may take
// an allocation for a call that touches nothing else and move plain accesses across it.
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<bool> counting_allocations{false};
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<std::size_t> allocations{0};

void count_allocation() {
    if (counting_allocations.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

// Exported whatever the default visibility, or the libraries would not see them.
#define ZK_INTERPOSED __attribute__((visibility("default")))

extern "C" ZK_INTERPOSED void* malloc(std::size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}
extern "C" ZK_INTERPOSED void* calloc(std::size_t count, std::size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}
extern "C" ZK_INTERPOSED void* realloc(void* block, std::size_t size) noexcept {
    count_allocation();
    return __libc_realloc(block, size);
}

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

using zk::frame_bytes;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "zk_floor_bench: %s\n", what.c_str());
    std::exit(1);
}

constexpr std::uint8_t focus_header = 0x5A;
constexpr std::uint8_t axis_header = 0x3C;
constexpr std::uint8_t device_direction = 0x00;
constexpr std::uint8_t code_single_focus = 0xA1;
constexpr std::uint8_t code_sys_info = 0xF5;

bytes sys_info_payload() {
    bytes p(15);
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    return p;
}

const bytes result_frame = frame_bytes(focus_header, device_direction, 0xA1, {0x03, 0x01, 0x00, 0x34, 0x12});
const bytes upload_frame = frame_bytes(0x7A, device_direction, 0xF5,
                                       {0x05, 0x10, 0x27, 0xF0, 0xD8, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});

void sleep_ms(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000U), static_cast<long>(ms % 1000U) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// --- the device end --------------------------------------------------------------------

// A pseudo-terminal whose master end plays a device: the focus controller acknowledges
// every command at once, answers 0xF5 with its system information and 0xA1 with the
// outcome after `outcome_delay`; the platform only takes in what it gets.
class pty_device {
public:
    enum class kind { focus, axis };

    explicit pty_device(kind k) : kind_(k) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
            fail("no pseudo-terminal");
        }
        port_ = ptsname(master_);
        // Held open, never read, so that the line never hangs up between openers.
        keeper_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~pty_device() {
        stop_ = true;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(keeper_);
        ::close(master_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    pty_device(const pty_device&) = delete;
    pty_device& operator=(const pty_device&) = delete;

    [[nodiscard]] const std::string& port() const { return port_; }
    [[nodiscard]] std::size_t received() const { return received_; }
    void set_outcome_delay(std::chrono::milliseconds delay) { outcome_delay_ms_ = static_cast<int>(delay.count()); }

    // Bytes towards the host, now, and a little time for the line to carry them.
    void send_and_settle(const bytes& data) {
        send(data);
        sleep_ms(2);
    }

    // Bytes towards the host `delay` from now, sent by the device's thread.
    void send_after(const bytes& data, std::chrono::milliseconds delay) {
        {
            const std::lock_guard lock(mutex_);
            timed_ = data;
            due_ = clock_type::now() + delay;
        }
        (void)!::write(wake_[1], "t", 1);
    }

    // The last whole frame the host wrote.
    bytes last_frame() {
        const std::lock_guard lock(mutex_);
        return last_frame_;
    }

private:
    void send(const bytes& data) {
        const std::lock_guard lock(write_mutex_);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(master_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return;
            }
        }
    }

    void answer(std::uint8_t command) {
        const bytes ack = frame_bytes(focus_header, device_direction, command, {0x01, 0x01, 0x00});
        if (command == code_sys_info) {
            send(frame_bytes(focus_header, device_direction, command, sys_info_payload()));
            return;
        }
        send(ack);
        if (command == code_single_focus) {
            sleep_ms(static_cast<std::uint32_t>(outcome_delay_ms_.load()));
            send(frame_bytes(focus_header, device_direction, command, {0x02, 0x01, 0x00}));
        }
    }

    // Milliseconds until the timed send, -1 when there is none; sends it when it is due.
    int timed_send() {
        bytes data;
        {
            const std::lock_guard lock(mutex_);
            if (!due_) {
                return -1;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - clock_type::now()).count();
            if (left > 0) {
                return static_cast<int>(left);
            }
            data.swap(timed_);
            due_.reset();
        }
        send(data);
        return -1;
    }

    void run() {
        bytes pending;
        std::array<std::uint8_t, 4096> chunk{};
        while (!stop_) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int rc = ::poll(fds, 2, timed_send());
            if (rc <= 0) {
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                char drained[16];
                (void)!::read(wake_[0], drained, sizeof drained);
                continue;
            }
            const ssize_t n = ::read(master_, chunk.data(), chunk.size());
            if (n <= 0) {
                sleep_ms(1);
                continue;
            }
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
            while (pending.size() >= zk::link_frame_overhead) {
                const std::size_t size = pending[2] + zk::link_frame_overhead;
                if (pending.size() < size) {
                    break;
                }
                {
                    const std::lock_guard lock(mutex_);
                    last_frame_.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
                }
                if (kind_ == kind::focus) {
                    answer(pending[3]);
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            }
            received_ += static_cast<std::size_t>(n);  // counted once its frames are taken in
        }
    }

    kind kind_;
    int master_ = -1;
    int keeper_ = -1;
    int wake_[2] = {-1, -1};
    std::string port_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::atomic<int> outcome_delay_ms_{50};
    std::mutex mutex_;
    std::mutex write_mutex_;
    bytes last_frame_;
    bytes timed_;
    std::optional<clock_type::time_point> due_;
    std::thread thread_;
};

// --- the raw loops: the same schedule straight on the descriptor ---------------------

int open_raw(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        fail("cannot open " + port);
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

void raw_write(int fd, const bytes& data) {
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        fail("raw write cut short");
    }
}

bool crc_ok(const std::uint8_t* f, std::size_t length) {
    const std::uint16_t crc = zk::link_crc16(f, length + 4);
    return f[length + 4] == (crc & 0xFFU) && f[length + 5] == (crc >> 8U);
}

// One poll of the acknowledgement wait and the readers: the frames of one read by their
// length bytes; `accept` gets each device frame with a good CRC (payload, length).
template <class Accept>
std::optional<int> walk(const std::uint8_t* read, std::size_t n, Accept&& accept) {
    for (std::size_t at = 0; at + zk::link_frame_overhead <= n;) {
        const std::size_t length = read[at + 2];
        if (at + length + zk::link_frame_overhead > n) {
            break;
        }
        if (read[at + 1] != zk::link_direction_host && crc_ok(read + at, length)) {
            if (auto verdict = accept(read + at + 4, length)) {
                return verdict;
            }
        }
        at += length + zk::link_frame_overhead;
    }
    return std::nullopt;
}

template <class Accept>
int raw_polls(int fd, int polls, std::uint32_t pause_ms, Accept&& accept) {
    std::array<std::uint8_t, 512> read{};
    for (int poll = 0; poll < polls; ++poll) {
        sleep_ms(pause_ms);
        const ssize_t n = ::read(fd, read.data(), read.size());
        if (n < static_cast<ssize_t>(zk::link_frame_overhead)) {
            continue;
        }
        if (auto verdict = walk(read.data(), static_cast<std::size_t>(n), accept)) {
            return *verdict;
        }
    }
    return -8;
}

int raw_exchange(int fd, const bytes& command) {
    raw_write(fd, command);
    return raw_polls(fd, 30, 50, [](const std::uint8_t* p, std::size_t length) -> std::optional<int> {
        if (length >= 3 && p[0] == 1) {
            return p[1] == 1 ? 0 : -6;
        }
        return std::nullopt;
    });
}

int raw_query_result(int fd, focus_result& out) {
    return raw_polls(fd, 5, 100, [&out](const std::uint8_t* p, std::size_t length) -> std::optional<int> {
        if (length < 3) {
            return std::nullopt;
        }
        out.kind = p[0];
        out.status = p[1];
        out.code = p[2];
        out.value = length >= 5 ? static_cast<std::uint16_t>(p[3] | (p[4] << 8U)) : std::uint16_t{0};
        return (p[0] == 2 || p[0] == 3) ? std::optional<int>(0) : std::nullopt;
    });
}

int raw_sys_info(int fd, const bytes& command, focus_sys_info& out) {
    raw_write(fd, command);
    return raw_polls(fd, 20, 100, [&out](const std::uint8_t* p, std::size_t length) -> std::optional<int> {
        if (length < sizeof out) {
            return std::nullopt;
        }
        std::memcpy(&out, p, sizeof out);
        return 0;
    });
}

// The single-focus wait: 20 ms passes over a stream buffer, frames found by their header.
int raw_single_focus(int fd, const bytes& command) {
    raw_write(fd, command);
    std::array<std::uint8_t, 516> buffer{};
    std::size_t held = 0;
    for (;;) {
        sleep_ms(20);
        const ssize_t n = ::read(fd, buffer.data() + held, 256);
        held += n > 0 ? static_cast<std::size_t>(n) : 0;
        std::size_t at = 0;
        while (held - at >= zk::link_frame_overhead) {
            if (buffer[at] != focus_header) {
                ++at;
                continue;
            }
            const std::size_t length = buffer[at + 2];
            if (held - at < length + zk::link_frame_overhead) {
                break;
            }
            const std::uint8_t* p = buffer.data() + at + 4;
            if (buffer[at + 1] != zk::link_direction_host && crc_ok(buffer.data() + at, length) && length >= 3) {
                if (p[0] == 2) {
                    return p[1] == 1 ? 0 : -6;
                }
                if (p[0] == 1 && p[1] == 0) {
                    return -6;
                }
            }
            at += length + zk::link_frame_overhead;
        }
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
    }
}

int raw_read_upload(int fd, axis_upload_data& out) {
    std::array<std::uint8_t, 4096> read{};
    ssize_t n = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        n = ::read(fd, read.data(), read.size());
        if (n > 0) {
            break;
        }
        sleep_ms(100);
    }
    if (n <= 0) {
        return -8;
    }
    const auto size = static_cast<std::size_t>(n);
    std::optional<std::size_t> found;
    for (std::size_t at = 0; at + zk::link_frame_overhead <= size;) {
        const std::uint8_t h = read[at];
        const std::size_t length = read[at + 2];
        if ((h == 0x7A || h == 0x7B) && length <= 18) {
            if (at + length + zk::link_frame_overhead > size) {
                break;
            }
            if (read[at + 3] == 0xF5) {
                found = at;
            }
            at += length + zk::link_frame_overhead;
        } else {
            ++at;
        }
    }
    if (!found || !crc_ok(read.data() + *found, read[*found + 2]) || read[*found + 2] < sizeof out) {
        return -7;
    }
    std::memcpy(&out, read.data() + *found + 4, sizeof out);
    return 0;
}

// --- the calls compared --------------------------------------------------------------

// Both ends of the comparison: the devices, the libraries' handles and the raw descriptors.
struct rig {
    pty_device focus_line{pty_device::kind::focus};
    pty_device focus_raw_line{pty_device::kind::focus};
    pty_device axis_line{pty_device::kind::axis};
    pty_device axis_raw_line{pty_device::kind::axis};
    focus_handle_t* focus = focus_init(focus_line.port().c_str());
    axis_handle_t* axis = axis_init(axis_line.port().c_str(), axis_header, nullptr);
    int focus_fd = open_raw(focus_raw_line.port());
    int axis_fd = open_raw(axis_raw_line.port());
    std::size_t axis_written = 0;  // bytes the moves wrote, library and raw
    std::size_t axis_raw_written = 0;

    // Until each platform has taken in everything the moves wrote to it.
    void drain_axis_lines() const {
        while (axis_line.received() < axis_written || axis_raw_line.received() < axis_raw_written) {
            std::this_thread::yield();
        }
    }

    rig() {
        if (focus == nullptr || axis == nullptr) {
            fail("the libraries cannot open the pseudo-terminals");
        }
    }
    ~rig() {
        focus_close(focus);
        axis_close(axis);
        ::close(focus_fd);
        ::close(axis_fd);
    }
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;
};

const axis_motion move_x{1000, 1, 2};
const axis_motion move_y{-2000, 3, 4};
const axis_motion move_z{1500, 5, 6};

bytes move_frame() {
    bytes payload(3 * sizeof(axis_motion));
    std::memcpy(payload.data(), &move_x, sizeof move_x);
    std::memcpy(payload.data() + sizeof move_x, &move_y, sizeof move_y);
    std::memcpy(payload.data() + 2 * sizeof move_x, &move_z, sizeof move_z);
    return frame_bytes(axis_header, zk::link_direction_host, 0xA5, payload);
}

// One call compared: its preparation (not measured), the library's call and the raw one.
struct comparison {
    const char* name;
    std::function<void(rig&, bool library)> prepare;  // before each call
    std::function<std::int32_t(rig&)> library;
    std::function<std::int32_t(rig&)> raw;
    std::int32_t expected;
    bool paced = true;  // paced by the schedule's pauses: a wait or exchange of the wall target
};

std::vector<comparison> comparisons() {
    static const bytes laser_on = frame_bytes(focus_header, zk::link_direction_host, 0xA6, {0x01, 0x32});
    static const bytes sys_info = frame_bytes(focus_header, zk::link_direction_host, code_sys_info, {0x01});
    static const bytes single_focus = frame_bytes(focus_header, zk::link_direction_host, code_single_focus, {0x01});
    static const bytes move = move_frame();
    const auto nothing = [](rig&, bool) {};
    // Both upload comparisons time these two, with the frame sent at different times.
    const auto read_upload = [](rig& r) {
        axis_upload_data out{};
        return axis_read_upload(r.axis, &out);
    };
    const auto raw_upload = [](rig& r) {
        axis_upload_data out{};
        return raw_read_upload(r.axis_fd, out);
    };
    return {
        {"exchange: focus_laser_on, answered at once (1 poll of 50 ms)", nothing,
         [](rig& r) { return focus_laser_on(r.focus, 50); }, [](rig& r) { return raw_exchange(r.focus_fd, laser_on); },
         0},
        {"single focus, outcome after 50 ms (3 passes of 20 ms)", nothing,
         [](rig& r) { return focus_single_focus(r.focus); },
         [](rig& r) { return raw_single_focus(r.focus_fd, single_focus); }, 0},
        {"system information (1 poll of 100 ms)", nothing,
         [](rig& r) {
             focus_sys_info out{};
             return focus_read_sys_info(r.focus, &out);
         },
         [](rig& r) {
             focus_sys_info out{};
             return raw_sys_info(r.focus_fd, sys_info, out);
         },
         0},
        {"result query, a result queued (1 poll of 100 ms)",
         [](rig& r, bool library) { (library ? r.focus_line : r.focus_raw_line).send_and_settle(result_frame); },
         [](rig& r) {
             focus_result out{};
             return focus_query_result(r.focus, &out);
         },
         [](rig& r) {
             focus_result out{};
             return raw_query_result(r.focus_fd, out);
         },
         0},
        {"upload read, a frame after 150 ms (2 pauses of 100 ms)",
         [](rig& r, bool library) { (library ? r.axis_line : r.axis_raw_line).send_after(upload_frame, 150ms); },
         read_upload, raw_upload, 0},
        {"upload read, a frame queued (no pause: the call's own cost)",
         [](rig& r, bool library) { (library ? r.axis_line : r.axis_raw_line).send_and_settle(upload_frame); },
         read_upload, raw_upload, 0, false},
        {"axis move: axis_xyz_abs_move against write(2) of its 24 bytes", [](rig& r, bool) { r.drain_axis_lines(); },
         [](rig& r) {
             r.axis_written += move.size();
             return axis_xyz_abs_move(r.axis, &move_x, &move_y, &move_z);
         },
         [](rig& r) {
             r.axis_raw_written += move.size();
             raw_write(r.axis_fd, move);
             return static_cast<std::int32_t>(move.size());
         },
         static_cast<std::int32_t>(move.size()), false},
    };
}

// --- measuring -----------------------------------------------------------------------

struct sample {
    double wall_us = 0;
    double cpu_us = 0;
    std::size_t allocations = 0;
};

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

sample measure(const std::function<std::int32_t(rig&)>& call, rig& r, std::int32_t expected, const char* name) {
    sample s;
    allocations = 0;
    counting_allocations = true;
    const auto start = clock_type::now();
    const double cpu_start = thread_cpu_us();
    const std::int32_t rc = call(r);
    const double cpu_end = thread_cpu_us();
    const auto end = clock_type::now();
    counting_allocations = false;
    s.allocations = allocations.load();
    s.wall_us = std::chrono::duration<double, std::micro>(end - start).count();
    s.cpu_us = cpu_end - cpu_start;
    if (rc != expected) {
        fail(std::string(name) + ": result " + std::to_string(rc) + ", expected " + std::to_string(expected));
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct figures {
    double wall_lib_us = 0;
    double wall_raw_us = 0;
    double wall_ratio = 0;
    double cpu_lib_us = 0;
    double cpu_raw_us = 0;
    double cpu_ratio = 0;
    double allocations_lib = 0;
    double allocations_raw = 0;
};

// Calls of a few microseconds get this many times the pairs: their spread is wider.
constexpr int unpaced_pair_factor = 20;

figures compare(const comparison& c, rig& r, int pairs) {
    pairs *= c.paced ? 1 : unpaced_pair_factor;
    std::vector<double> wall_lib;
    std::vector<double> wall_raw;
    std::vector<double> wall_ratio;
    std::vector<double> cpu_lib;
    std::vector<double> cpu_raw;
    std::vector<double> cpu_ratio;
    std::vector<double> alloc_lib;
    std::vector<double> alloc_raw;
    const auto library = [&] {
        c.prepare(r, true);
        return measure(c.library, r, c.expected, c.name);
    };
    const auto raw_loop = [&] {
        c.prepare(r, false);
        return measure(c.raw, r, c.expected, c.name);
    };
    // One unmeasured round first: lazy binding, first touches.
    (void)library();
    (void)raw_loop();
    for (int pair = 0; pair < pairs; ++pair) {
        sample lib;
        sample raw;
        if (pair % 2 == 0) {
            lib = library();
            raw = raw_loop();
        } else {
            raw = raw_loop();
            lib = library();
        }
        wall_lib.push_back(lib.wall_us);
        wall_raw.push_back(raw.wall_us);
        wall_ratio.push_back(lib.wall_us / raw.wall_us);
        cpu_lib.push_back(lib.cpu_us);
        cpu_raw.push_back(raw.cpu_us);
        cpu_ratio.push_back(raw.cpu_us > 0 ? lib.cpu_us / raw.cpu_us : 0);
        alloc_lib.push_back(static_cast<double>(lib.allocations));
        alloc_raw.push_back(static_cast<double>(raw.allocations));
    }
    return {median(wall_lib), median(wall_raw),  median(wall_ratio), median(cpu_lib),
            median(cpu_raw),  median(cpu_ratio), median(alloc_lib),  median(alloc_raw)};
}

// --- system calls, counted in a traced child --------------------------------------------

// The marker around each counted call: a system call that nothing on these paths makes.
void marker() { (void)syscall(SYS_getppid); }

struct syscall_counts {
    std::vector<long> per_call;      // one entry per counted call
    std::map<long, long> last_call;  // system call number -> calls, for the last one
};

// Runs `setup` and then `calls` times the call `index` of comparisons() (library or raw)
// in a child process traced from here, and counts the system calls of each call.
std::optional<syscall_counts> count_syscalls(std::size_t index, bool library, int calls) {
    const pid_t child = fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        raise(SIGSTOP);
        {
            rig r;
            const auto c = comparisons()[index];
            for (int i = 0; i < calls; ++i) {
                c.prepare(r, library);
                marker();
                (void)(library ? c.library(r) : c.raw(r));
                marker();
            }
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        return std::nullopt;
    }
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(static_cast<std::intptr_t>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
    syscall_counts counts;
    bool inside = false;
    long count = 0;
    std::map<long, long> by_number;
    int pass_signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(pass_signal))) !=
            0) {
            break;
        }
        pass_signal = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_signal = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY) {
            continue;
        }
        const auto number = static_cast<long>(info.entry.nr);
        if (number == SYS_getppid) {
            if (inside) {
                counts.per_call.push_back(count);
                counts.last_call = by_number;
            }
            inside = !inside;
            count = 0;
            by_number.clear();
        } else if (inside) {
            ++count;
            ++by_number[number];
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || counts.per_call.size() != static_cast<std::size_t>(calls)) {
        return std::nullopt;
    }
    return counts;
}

std::string syscall_name(long number) {
    static const std::map<long, const char*> names = {
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_ioctl, "ioctl"},
        {SYS_poll, "poll"},
        {SYS_ppoll, "ppoll"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_clock_gettime, "clock_gettime"},
        {SYS_futex, "futex"},
        {SYS_mmap, "mmap"},
        {SYS_munmap, "munmap"},
        {SYS_brk, "brk"},
    };
    const auto found = names.find(number);
    if (found != names.end()) {
        return found->second;
    }
    std::string name = "#";
    name += std::to_string(number);
    return name;
}

std::string breakdown(const std::map<long, long>& by_number) {
    std::string out;
    for (const auto& [number, calls] : by_number) {
        if (!out.empty()) {
            out += ' ';
        }
        out += syscall_name(number);
        if (calls > 1) {
            out += "×";
            out += std::to_string(calls);
        }
    }
    return out;
}

// System calls per call, as "n" when every counted call made the same number.
std::string per_call_text(const syscall_counts& c) {
    const auto [low, high] = std::minmax_element(c.per_call.begin(), c.per_call.end());
    return *low == *high ? std::to_string(*low) : std::to_string(*low) + ".." + std::to_string(*high);
}

// --- the report ------------------------------------------------------------------------

std::string fixed(double v, int places) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", places, v);
    return text;
}

std::string duration_text(double us) { return us >= 1000 ? fixed(us / 1000, 2) + " ms" : fixed(us, 1) + " µs"; }

const char* held(bool ok) { return ok ? "holds" : "DOES NOT HOLD"; }

}  // namespace

int main(int argc, char** argv) {
    int pairs = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: zk_floor_bench [--pairs N]\n");
            return 2;
        }
    }
    const auto all = comparisons();

    // System calls first, while this process has no thread of its own to fork away from.
    std::vector<std::optional<syscall_counts>> lib_calls;
    std::vector<std::optional<syscall_counts>> raw_calls;
    for (std::size_t i = 0; i < all.size(); ++i) {
        lib_calls.push_back(count_syscalls(i, true, 3));
        raw_calls.push_back(count_syscalls(i, false, 3));
    }

    rig r;
    {
        // The counter sees what is allocated on this thread, through operator new as well.
        counting_allocations = true;
        allocations = 0;
        void* volatile block = ::operator new(16);  // volatile: not optimised away
        ::operator delete(block);
        counting_allocations = false;
        if (allocations.load() != 1) {
            fail("the allocation counter does not see operator new");
        }
        // And the raw move writes exactly what the library writes.
        if (axis_xyz_abs_move(r.axis, &move_x, &move_y, &move_z) != 24) {
            fail("axis_xyz_abs_move failed");
        }
        r.axis_written += 24;
        r.drain_axis_lines();
        if (r.axis_line.last_frame() != move_frame()) {
            fail("the raw move's bytes differ from the library's");
        }
    }

    std::printf("Floor benchmark: library call / raw loop of the same schedule on a pty, median of %d pairs\n\n",
                pairs);
    std::printf("%-62s %10s %10s %8s %10s %10s %7s %9s %7s\n", "call", "wall lib", "wall raw", "wall ×", "cpu lib",
                "cpu raw", "cpu ×", "syscalls", "allocs");
    std::vector<figures> results;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        const figures f = compare(c, r, pairs);
        results.push_back(f);
        std::string calls = "n/a";
        if (lib_calls[i] && raw_calls[i]) {
            calls = per_call_text(*lib_calls[i]) + "/" + per_call_text(*raw_calls[i]);
        }
        std::printf("%-62s %10s %10s %8s %10s %10s %7s %9s %7s\n", c.name, duration_text(f.wall_lib_us).c_str(),
                    duration_text(f.wall_raw_us).c_str(), fixed(f.wall_ratio, 4).c_str(),
                    duration_text(f.cpu_lib_us).c_str(), duration_text(f.cpu_raw_us).c_str(),
                    fixed(f.cpu_ratio, 2).c_str(), calls.c_str(),
                    (fixed(f.allocations_lib, 0) + "/" + fixed(f.allocations_raw, 0)).c_str());
    }
    std::printf("\nsystem calls of one call (library | raw):\n");
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (lib_calls[i] && raw_calls[i]) {
            std::printf("  %-60s %s | %s\n", all[i].name, breakdown(lib_calls[i]->last_call).c_str(),
                        breakdown(raw_calls[i]->last_call).c_str());
        }
    }

    // Allocations against the length of a wait: a single focus decided in the first pass
    // and one decided after about 100 passes.
    std::size_t short_wait = 0;
    std::size_t long_wait = 0;
    for (const auto& [delay, out] : {std::pair{0, &short_wait}, std::pair{1990, &long_wait}}) {
        r.focus_line.set_outcome_delay(std::chrono::milliseconds(delay));
        const sample s = measure([](rig& rr) { return focus_single_focus(rr.focus); }, r, 0, "single focus");
        *out = s.allocations;
    }
    r.focus_line.set_outcome_delay(50ms);
    std::printf("\nallocations of a single focus: decided in pass 1: %zu, after about 100 passes: %zu\n", short_wait,
                long_wait);

    // The targets.
    double worst_wall = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        worst_wall = all[i].paced ? std::max(worst_wall, results[i].wall_ratio) : worst_wall;
    }
    std::printf("\ntargets:\n");
    std::printf("  wall of every paced wait and exchange <= 1.001 x the raw loop: worst %s, %s\n",
                fixed(worst_wall, 4).c_str(), held(worst_wall <= 1.001));
    const bool exchange_counted = lib_calls[0] && raw_calls[0];
    const bool plus_one = exchange_counted &&
                          lib_calls[0]->per_call == std::vector<long>(3, raw_calls[0]->per_call[0] + 1) &&
                          raw_calls[0]->per_call == std::vector<long>(3, raw_calls[0]->per_call[0]);
    std::printf("  system calls per exchange = the raw loop's + 1 (the purge): %s\n",
                exchange_counted ? held(plus_one) : "not counted (ptrace refused)");
    std::printf("  no allocation per poll (100 polls allocate no more than 1): %s\n", held(long_wait <= short_wait));
    const double move_ratio = results.back().wall_ratio;
    std::printf("  axis move latency <= 1.25 x a raw write(2) of the same bytes: %s, %s\n",
                fixed(move_ratio, 3).c_str(), held(move_ratio <= 1.25));
    return 0;
}
