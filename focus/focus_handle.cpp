#include "focus_handle.hpp"

#include <array>

#include "link/clock.hpp"
#include "link/frame.hpp"
#include "link/polling_window.hpp"
#include "texts.hpp"

namespace {
constexpr int ack_polls = 30;
constexpr std::uint32_t ack_pause_ms = 50;
}  // namespace

std::int32_t focus_handle::send_command(std::uint8_t code, const std::uint8_t* payload, std::uint64_t size) {
    if (!port.is_open()) {
        last_error = zk::focus::text::port_not_open;
        return -5;
    }
    const auto bytes = zk::build_host_frame(zk::focus::focus_frame_header, code, payload, size);
    // Purged right before the write, so a late answer to an earlier command cannot be
    // taken for this one's.
    port.purge_input();
    const auto written = port.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (written.count == 0) {
        // Nothing went out: waiting could only end in a time-out, and reporting 0 would
        // read as an acceptance.
        last_error = zk::focus::text::send_failed;
        return -6;
    }
    return static_cast<std::int32_t>(written.count);
}

std::int32_t focus_handle::walk_frames(int polls, std::uint32_t pause_ms, const zk::focus::frame_test& test) {
    const zk::polling_window window(port);
    std::array<std::uint8_t, zk::focus::walk_read_capacity> read_array{};
    zk::link_frame scratch;
    for (int poll = 0; poll < polls; ++poll) {
        zk::sleep_ms(pause_ms);
        const auto got = port.read(read_array.data(), static_cast<std::uint32_t>(read_array.size()));
        if (auto verdict = zk::focus::walk_read(std::span(read_array.data(), got.count), scratch, test)) {
            return *verdict;
        }
    }
    return -8;
}

std::int32_t focus_handle::wait_ack() { return walk_frames(ack_polls, ack_pause_ms, zk::focus::ack_test); }

std::int32_t focus_handle::command(std::uint8_t code, std::span<const std::uint8_t> payload) {
    const std::int32_t sent = send_command(code, payload.data(), payload.size());
    if (sent <= 0) {
        return sent;
    }
    return wait_ack();
}
