/*
 * Talks to a serial device directly through its descriptor: a command goes out after a purge of
 * unread input, then timed non-blocking reads look for the answer. A frame has four bytes before
 * the payload, with the direction at offset 1 and the payload length at offset 2, and a two-byte
 * CRC after it. raw_polls and walk serve the simple exchanges, while the single-focus and upload
 * waits parse their own buffers because they must find frames in a stream. The waits return 0 for
 * success and negative codes otherwise, -8 when the wait runs out.
 */
#include "raw_loops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "device.hpp"
#include "link/frame.hpp"

namespace zk::bench {
namespace {

// The monotonic clock keeps deadlines unaffected by changes to the system time. Fractions are
// dropped: 2 s and 345678901 ns give 2345.
std::uint64_t tick_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000U + static_cast<std::uint64_t>(t.tv_nsec) / 1000000U;
}

// Spins instead of sleeping, so the delay shows up as CPU time as well as wall time.
void busy_ns(std::uint32_t ns) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// An allocation the compiler keeps: the allocation is the point.
void allocate_one() {
    auto block = std::make_unique<std::uint8_t[]>(64);
    // The empty assembly takes the pointer as input and claims to touch memory, so the compiler
    // cannot drop the block as unused.
    asm volatile("" : : "r"(block.get()) : "memory");
}

// A system call that changes nothing.
void extra_call(int fd) { (void)::fcntl(fd, F_GETFL); }

// What a slowed copy adds to poll number `poll` (from 1) on `fd`.
void slow_poll(const slowdown& s, int fd, int poll) {
    for (int i = 0; i < s.allocations_per_poll; ++i) {
        allocate_one();
    }
    // Polls count from 1: a setting of 3 leaves polls 1 and 2 alone and adds a call from the third
    // on.
    if (s.extra_syscall_from_poll > 0 && poll >= s.extra_syscall_from_poll) {
        extra_call(fd);
    }
    if (s.pause_us_per_poll != 0) {
        // The whole pause goes into the nanosecond field, which must stay below one second, so the
        // setting has to be under 1000000 µs.
        timespec pause{0, static_cast<long>(s.pause_us_per_poll) * 1000L};
        nanosleep(&pause, nullptr);
    }
}

void raw_write(int fd, const bytes& data) {
    // The signed comparison catches both a partial write and the -1 of a failed one.
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        fail("raw write cut short");
    }
}

// The library purges the receive queue right before a command's write.
void purge_and_write(int fd, const bytes& command, const slowdown& s) {
    if (s.extra_syscall) {
        extra_call(fd);
    }
    // Drops unread input so that an old answer cannot be taken for this command's. It must come
    // before the write, or it could discard the new answer.
    tcflush(fd, TCIFLUSH);
    raw_write(fd, command);
}

// The CRC covers the four leading bytes and the payload, and is stored low byte first: 0x1234
// appears as 0x34, 0x12. The caller must already have checked that the whole frame is in the
// buffer.
bool crc_ok(const std::uint8_t* f, std::size_t length) {
    const std::uint16_t crc = zk::link_crc16(f, length + 4);
    return f[length + 4] == (crc & 0xFFU) && f[length + 5] == (crc >> 8U);
}

// One poll of the acknowledgement wait and the readers: the frames of one read by their
// length bytes; `accept` gets each device frame with a good CRC (payload, length).
template <class Accept>
std::optional<int> walk(const std::uint8_t* read, std::size_t n, Accept&& accept) {
    // Assumes the read starts on a frame boundary and steps by length, without searching for a
    // header. A frame running past the end stops the walk.
    for (std::size_t at = 0; at + zk::link_frame_overhead <= n;) {
        const std::size_t length = read[at + 2];
        if (at + length + zk::link_frame_overhead > n) {
            break;
        }
        if (read[at + 1] != zk::link_direction_host && crc_ok(read + at, length)) {
            // An empty verdict means the frame was not the awaited one, and the walk goes on to
            // the next.
            if (auto verdict = accept(read + at + 4, length)) {
                return verdict;
            }
        }
        at += length + zk::link_frame_overhead;
    }
    return std::nullopt;
}

// Sleeps before each read and judges each read by itself, carrying no bytes over to the next poll.
// Returns the first verdict from accept, or -8 after the last poll.
template <class Accept>
int raw_polls(int fd, int polls, std::uint32_t pause_ms, const slowdown& s, Accept&& accept) {
    std::array<std::uint8_t, 512> read{};
    for (int poll = 0; poll < polls; ++poll) {
        sleep_ms(pause_ms);
        slow_poll(s, fd, poll + 1);
        const ssize_t n = ::read(fd, read.data(), read.size());
        // The cast keeps the comparison signed: an empty non-blocking read gives -1, which would
        // look huge as an unsigned number.
        if (n < static_cast<ssize_t>(zk::link_frame_overhead)) {
            continue;
        }
        if (auto verdict = walk(read.data(), static_cast<std::size_t>(n), accept)) {
            return *verdict;
        }
    }
    return -8;
}

}  // namespace

int open_raw(const std::string& port) {
    // Non-blocking mode lets the polls read an empty queue without hanging, and O_NOCTTY keeps the
    // port from becoming the controlling terminal.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        fail("cannot open " + port);
    }
    cfmakeraw(&tio);
    // Ignores the modem control lines and enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    // The caller owns the descriptor and must close it.
    return fd;
}

int raw_exchange(int fd, const bytes& command, const slowdown& s) {
    purge_and_write(fd, command, s);
    // 30 polls of 50 ms allow about 1.5 s. Only a payload starting with 1 settles it: a second
    // byte of 1 gives 0, any other -6.
    return raw_polls(fd, 30, 50, s, [](const std::uint8_t* p, std::size_t length) -> std::optional<int> {
        if (length >= 3 && p[0] == 1) {
            return p[1] == 1 ? 0 : -6;
        }
        return std::nullopt;
    });
}

// Sends and purges nothing, so a result already queued is still found. out is overwritten by any
// good device frame of at least three payload bytes, even one whose kind does not end the wait, so
// it may have changed when -8 is returned.
int raw_query_result(int fd, focus_result& out, const slowdown& s) {
    return raw_polls(fd, 5, 100, s, [&out](const std::uint8_t* p, std::size_t length) -> std::optional<int> {
        if (length < 3) {
            return std::nullopt;
        }
        out.kind = p[0];
        out.status = p[1];
        out.code = p[2];
        // Low byte first: 0x34, 0x12 gives 0x1234. Payloads of three or four bytes carry no full
        // value and give 0.
        out.value = length >= 5 ? static_cast<std::uint16_t>(p[3] | (p[4] << 8U)) : std::uint16_t{0};
        return (p[0] == 2 || p[0] == 3) ? std::optional<int>(0) : std::nullopt;
    });
}

int raw_sys_info(int fd, const bytes& command, focus_sys_info& out, const slowdown& s) {
    purge_and_write(fd, command, s);
    return raw_polls(fd, 20, 100, s, [&out](const std::uint8_t* p, std::size_t length) -> std::optional<int> {
        // Takes the first good device frame long enough to fill the structure, whatever its kind;
        // extra payload bytes are ignored.
        if (length < sizeof out) {
            return std::nullopt;
        }
        std::memcpy(&out, p, sizeof out);
        return 0;
    });
}

// The single-focus wait: the deadline looked at, then 20 ms passes over a stream buffer,
// frames found by their header.
int raw_single_focus(int fd, const bytes& command, std::uint32_t timeout_ms, const slowdown& s) {
    purge_and_write(fd, command, s);
    // Sized for the worst case: an unfinished frame leaves at most 255 + 6 - 1 = 260 bytes, and
    // the next read adds up to 256, making 516.
    std::array<std::uint8_t, 516> buffer{};
    std::size_t held = 0;
    const std::uint64_t deadline = tick_ms() + timeout_ms;
    for (int pass = 1;; ++pass) {
        // A timeout of 0 waits without limit.
        if (timeout_ms != 0 && tick_ms() >= deadline) {
            return -8;
        }
        sleep_ms(20);
        slow_poll(s, fd, pass);
        const ssize_t n = ::read(fd, buffer.data() + held, 256);
        held += n > 0 ? static_cast<std::size_t>(n) : 0;
        std::size_t at = 0;
        while (held - at >= zk::link_frame_overhead) {
            // Moves on one byte at a time until a header appears, so stray bytes do not lose the
            // stream.
            if (buffer[at] != focus_header) {
                ++at;
                continue;
            }
            const std::size_t length = buffer[at + 2];
            // An incomplete frame stays in the buffer for the next pass to finish.
            if (held - at < length + zk::link_frame_overhead) {
                break;
            }
            const std::uint8_t* p = buffer.data() + at + 4;
            if (buffer[at + 1] != zk::link_direction_host && crc_ok(buffer.data() + at, length) && length >= 3) {
                if (p[0] == 2) {
                    return p[1] == 1 ? 0 : -6;
                }
                // A first byte of 1 ends the wait only when the second is 0; otherwise the loop
                // keeps waiting for a payload starting with 2.
                if (p[0] == 1 && p[1] == 0) {
                    return -6;
                }
            }
            at += length + zk::link_frame_overhead;
        }
        // Moves the unparsed tail to the front; the ranges can overlap, hence memmove.
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
    }
}

int raw_read_upload(int fd, axis_upload_data& out, const slowdown& s) {
    std::array<std::uint8_t, 4096> read{};
    ssize_t n = 0;
    // Reads before sleeping, so data already queued costs no pause.
    for (int attempt = 0; attempt < 5; ++attempt) {
        slow_poll(s, fd, attempt + 1);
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
        // Only these headers with a length up to 18 are stepped over as frames; anything else
        // advances one byte to search again.
        if ((h == 0x7A || h == 0x7B) && length <= 18) {
            if (at + length + zk::link_frame_overhead > size) {
                break;
            }
            if (read[at + 3] == 0xF5) {
                // Later matches replace earlier ones, so the last complete one in the read is
                // used.
                found = at;
            }
            at += length + zk::link_frame_overhead;
        } else {
            ++at;
        }
    }
    // Only the chosen frame has its CRC checked; if it fails, an earlier match is not tried. -7
    // means bytes came but gave no usable upload, -8 that none came.
    if (!found || !crc_ok(read.data() + *found, read[*found + 2]) || read[*found + 2] < sizeof out) {
        return -7;
    }
    std::memcpy(&out, read.data() + *found + 4, sizeof out);
    return 0;
}

// The added work comes before the write. Returns the number of bytes sent.
int raw_move(int fd, const bytes& frame, const slowdown& s) {
    if (s.busy_ns_per_move != 0) {
        busy_ns(s.busy_ns_per_move);
    }
    for (int i = 0; i < s.allocations_per_move; ++i) {
        allocate_one();
    }
    raw_write(fd, frame);
    return static_cast<int>(frame.size());
}

int raw_init_close(const std::string& port, const slowdown& s) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios found{};
    // The checks run in order and stop at the first failure. LOCK_NB makes a lock held elsewhere
    // fail at once instead of waiting.
    if (fd < 0 || tcgetattr(fd, &found) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        fail("raw init: cannot open " + port);
    }
    ioctl(fd, TIOCEXCL);
    // Changes a copy, keeping the settings as found for restoring before the close.
    termios tio = found;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    // Close: nothing was written, so nothing waits in the output queue.
    ioctl(fd, TIOCNXCL);
    if (s.extra_syscall_in_close) {
        extra_call(fd);
    }
    tcsetattr(fd, TCSANOW, &found);
    ::close(fd);
    return 0;
}

}  // namespace zk::bench
