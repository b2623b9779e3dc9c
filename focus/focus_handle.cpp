#include "focus_handle.hpp"

#include <array>
#include <optional>

#include "focus_scanner.hpp"
#include "focus_schedule.hpp"
#include "focus_texts.hpp"
#include "link/clock.hpp"
#include "link/error_text.hpp"
#include "link/frame.hpp"
#include "link/polling_window.hpp"

namespace {

using zk::focus::focus_decision;
using zk::focus::focus_outcome;
namespace text = zk::focus::text;

constexpr std::uint8_t single_focus_code = 0xA1;
constexpr std::array<std::uint8_t, 1> single_focus_payload{0x01};
constexpr std::uint8_t sys_info_code = 0xF5;
constexpr std::array<std::uint8_t, 1> sys_info_request{0x01};

// How the wait for the outcome ended: the scanner's decision, the deadline (neither), or
// the port gone.
struct outcome_wait {
    std::optional<focus_decision> decision;
    bool port_gone = false;
};

// Polls until the scanner decides, the deadline passes (none when `timeout_ms` is 0) or a
// read finds the port gone. The deadline counts from after the write and the window's
// opening. The window, and with it the polling time-outs, ends when this returns. The
// decisions are the scanner's; this loop only keeps time and moves bytes.
outcome_wait await_outcome(zk::serial_port& port, std::uint32_t timeout_ms) {
    const zk::polling_window window(port);
    zk::focus::focus_stream_scanner scanner;
    std::array<std::uint8_t, zk::focus::focus_read_chunk> chunk{};
    const std::uint64_t deadline = zk::tick_ms() + timeout_ms;
    for (;;) {
        if (timeout_ms != 0 && zk::tick_ms() >= deadline) {
            return {};
        }
        zk::sleep_ms(zk::focus::focus_pass_pause_ms);
        const auto got = port.read(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        if (got.gone) {
            return {std::nullopt, true};
        }
        const std::size_t count = got.ok ? got.count : 0;  // a failed read brings nothing
        if (auto decision = scanner.feed(std::span(chunk.data(), count))) {
            return {decision};
        }
    }
}

}  // namespace

std::int32_t focus_handle::send_command(std::uint8_t code, const std::uint8_t* payload, std::uint64_t size) {
    if (!port.is_open()) {
        last_error = text::port_not_open.text;
        return ZORVANE_ERR_NOT_OPEN;
    }
    zk::link_frame frame;
    frame.header = zk::focus::focus_frame_header;
    frame.direction = zk::link_direction_host;
    frame.length = static_cast<std::uint8_t>(size & 0xFFU);
    frame.command = code;
    if (payload != nullptr && size != 0) {
        frame.payload.assign(payload, payload + size);
    }
    const auto bytes = zk::link_build_frame(frame);
    // Purged right before the write, so a late answer to an earlier command cannot be
    // taken for this one's.
    port.purge_input();
    const auto written = port.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (written.count == 0) {
        // Nothing went out: waiting could only end in a time-out, and reporting 0 would
        // read as an acceptance.
        last_error = text::send_failed.text;
        return ZORVANE_ERR_FAILED;
    }
    return static_cast<std::int32_t>(written.count);
}

std::int32_t focus_handle::walk_frames(int polls, std::uint32_t pause_ms, const zk::focus::verdict_rule& rule) {
    bool port_gone = false;
    {
        const zk::polling_window window(port);
        std::array<std::uint8_t, zk::focus::poll_read_capacity> read_array{};
        zk::link_frame scratch;
        for (int poll = 0; poll < polls && !port_gone; ++poll) {
            zk::sleep_ms(pause_ms);
            const auto got = port.read(read_array.data(), static_cast<std::uint32_t>(read_array.size()));
            port_gone = got.gone;
            if (auto verdict = zk::focus::frame_walk(std::span(read_array.data(), got.count), scratch, rule)) {
                return *verdict;
            }
        }
    }
    if (port_gone) {
        // Every later read would fail too: the wait ends now, and the text is stored once
        // the port's time-outs are back.
        last_error = text::port_not_open.text;
        return ZORVANE_ERR_NOT_OPEN;
    }
    return ZORVANE_ERR_TIMEOUT;
}

std::int32_t focus_handle::wait_ack() {
    using zk::focus::ack_schedule;
    return walk_frames(ack_schedule.polls, ack_schedule.pause_ms, zk::focus::ack_verdict);
}

std::int32_t focus_handle::command(std::uint8_t code, std::span<const std::uint8_t> payload) {
    const std::int32_t sent = send_command(code, payload.data(), payload.size());
    if (sent <= 0) {
        return sent;
    }
    return wait_ack();
}

std::int32_t focus_handle::single_focus(std::uint32_t timeout_ms) {
    const std::int32_t sent = send_command(single_focus_code, single_focus_payload.data(), single_focus_payload.size());
    if (sent <= 0) {
        return sent;
    }
    // The texts are stored only once the port's time-outs are back.
    const auto [decision, port_gone] = await_outcome(port, timeout_ms);
    if (port_gone) {
        last_error = text::port_not_open.text;
        return ZORVANE_ERR_NOT_OPEN;
    }
    if (!decision) {
        last_error = text::focus_timed_out.text;
        return ZORVANE_ERR_TIMEOUT;
    }
    switch (decision->outcome) {
        case focus_outcome::succeeded:
            return ZORVANE_OK;
        case focus_outcome::refused:
            last_error = text::focus_refused.text;
            return ZORVANE_ERR_FAILED;
        case focus_outcome::failed:
            break;
    }
    zk::compose_text(last_error, text::focus_failed_format.text, static_cast<unsigned>(decision->code));
    return ZORVANE_ERR_FAILED;
}

// Neither reader stores an error text of its own.
std::int32_t focus_handle::query_result(focus_result& out) {
    // Sends and purges nothing: what the controller sent after an earlier call stopped
    // reading is still queued, and may be the very result the host is after.
    using zk::focus::result_schedule;
    return walk_frames(result_schedule.polls, result_schedule.pause_ms,
                       [&out](const zk::link_frame& frame) { return zk::focus::result_verdict(frame, out); });
}

std::int32_t focus_handle::read_sys_info(focus_sys_info& out) {
    const std::int32_t sent = send_command(sys_info_code, sys_info_request.data(), sys_info_request.size());
    if (sent <= 0) {
        return sent;
    }
    using zk::focus::sys_info_schedule;
    return walk_frames(sys_info_schedule.polls, sys_info_schedule.pause_ms,
                       [&out](const zk::link_frame& frame) { return zk::focus::sys_info_verdict(frame, out); });
}
