/*
 * Plays the device end of a pseudo-terminal on a thread of its own, which cuts the host's bytes
 * into frames, keeps the last one and counts what it took. On a focus line that thread also sends
 * the answers, after delays the benchmark sets through atomics. Frames sent unasked come from the
 * caller's thread or from a second, timed one.
 */
#include "device.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "link/frame.hpp"
#include "link/frame_bytes.hpp"

namespace zk::bench {

namespace {

// The platform's pace of bulk reads; the controller's wait for a command.
constexpr zk::line::millis axis_read_pause{20};
constexpr zk::line::millis focus_wait{20};

}  // namespace

void fail(const std::string& what) {
    // The device thread may end the program here too: std::exit does not unwind main's stack, so
    // no destructor there tries to join the calling thread.
    std::fprintf(stderr, "zk_floor_bench: %s\n", what.c_str());
    std::exit(1);
}

void sleep_ms(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000U), static_cast<long>(ms % 1000U) * 1000000L};
    // A signal cuts nanosleep short and leaves the remaining time in left, so the loop sleeps only
    // the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bytes sys_info_frame() {
    bytes p(15);
    for (std::size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    return zk::frame_bytes(focus_header, device_direction, code_sys_info, p);
}

bytes result_frame() { return zk::frame_bytes(focus_header, device_direction, 0xA1, {0x03, 0x01, 0x00, 0x34, 0x12}); }

bytes upload_frame() {
    return zk::frame_bytes(0x7A, device_direction, 0xF5,
                           {0x05, 0x10, 0x27, 0xF0, 0xD8, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
}

bench_device::bench_device(kind k) : kind_(k) {
    std::string error;
    port_ = zk::line::open_pty(error);
    if (!port_) {
        fail("no pseudo-terminal: " + error);
    }
    keeper_ = zk::line::host_end::open(port_->host_name(), error);
    if (!keeper_) {
        fail("cannot hold " + port_->host_name() + ": " + error);
    }
    // Started last, since run() uses the port at once.
    thread_ = std::thread([this] { run(); });
}

bench_device::~bench_device() {
    stop_ = true;
    thread_.join();
    // Both threads use the port and must end before it is destroyed; a timed send still pending is
    // waited for.
    if (timed_.joinable()) {
        timed_.join();
    }
}

bytes bench_device::last_frame() const {
    const std::lock_guard lock(mutex_);
    return last_frame_;
}

void bench_device::send_and_settle(const bytes& data) {
    port_->send(data);
    sleep_ms(2);
}

void bench_device::send_after(const bytes& data, std::chrono::milliseconds delay) {
    if (timed_.joinable()) {
        // Assigning to a thread that is still joinable would end the program, so an earlier send
        // finishes first and the new delay counts from then.
        timed_.join();
    }
    const auto due = std::chrono::steady_clock::now() + delay;
    timed_ = std::thread([this, data, due] {
        std::this_thread::sleep_until(due);
        port_->send(data);
    });
}

// Runs on the reading thread, so its sleeps hold back later commands until this one is fully
// answered.
void bench_device::answer(std::uint8_t command) {
    if (command == code_sys_info) {
        sleep_ms(static_cast<std::uint32_t>(sys_info_delay_ms_.load()));
        port_->send(sys_info_frame());
        return;
    }
    sleep_ms(static_cast<std::uint32_t>(ack_delay_ms_.load()));
    port_->send(zk::frame_bytes(focus_header, device_direction, command, {0x01, 0x01, 0x00}));
    if (command == code_single_focus) {
        sleep_ms(static_cast<std::uint32_t>(outcome_delay_ms_.load()));
        port_->send(zk::frame_bytes(focus_header, device_direction, command, {0x02, 0x01, 0x00}));
    }
}

void bench_device::run() {
    bytes pending;
    while (!stop_) {
        const std::size_t before = pending.size();
        zk::line::device_port::status status = zk::line::device_port::status::ok;
        if (kind_ == kind::axis) {
            std::this_thread::sleep_for(axis_read_pause);
            status = port_->receive(pending, zk::line::millis{0});
        } else {
            status = port_->receive(pending, focus_wait);
        }
        if (status == zk::line::device_port::status::failed) {
            fail("the device end of " + port_->host_name() + " failed");
        }
        if (pending.size() == before) {
            continue;
        }
        std::size_t taken = 0;
        while (pending.size() - taken >= zk::link_frame_overhead) {
            // The third byte is the payload length: 18 gives a frame of 24. With 30 bytes pending,
            // one such frame is taken and the other 6 stay for the next read. Nothing searches for
            // a header, so the host must write whole frames back to back.
            const std::size_t size = pending[taken + 2] + zk::link_frame_overhead;
            if (pending.size() - taken < size) {
                break;
            }
            {
                // Released before the answer, whose sleeps would otherwise block last_frame().
                const std::lock_guard lock(mutex_);
                last_frame_.assign(pending.begin() + static_cast<std::ptrdiff_t>(taken),
                                   pending.begin() + static_cast<std::ptrdiff_t>(taken + size));
            }
            if (kind_ == kind::focus) {
                answer(pending[taken + 3]);
            }
            taken += size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
        // Raised after the frame is stored, so whoever sees the count finds that frame in
        // last_frame().
        received_ += taken;
    }
}

}  // namespace zk::bench
