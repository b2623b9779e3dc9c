// Single focus: the command, then a wait for its outcome up to a deadline. The decisions
// are the scanner's; this loop only keeps time and moves bytes.
#include <array>
#include <optional>

#include "focus_handle.hpp"
#include "focus_scanner.hpp"
#include "link/clock.hpp"
#include "link/polling_window.hpp"
#include "texts.hpp"

namespace {

constexpr std::uint8_t single_focus_code = 0xA1;
constexpr std::array<std::uint8_t, 1> single_focus_payload{0x01};
constexpr std::uint32_t pass_pause_ms = 20;

// Polls until the scanner decides or the deadline passes (none when `timeout_ms` is 0).
// The deadline counts from after the write and the window's opening. The window, and with
// it the polling time-outs, ends when this returns.
std::optional<zk::focus::focus_decision> await_outcome(zk::serial_port& port, std::uint32_t timeout_ms) {
    const zk::polling_window window(port);
    zk::focus::focus_stream_scanner scanner;
    std::array<std::uint8_t, zk::focus::focus_read_chunk> chunk{};
    const std::uint64_t deadline = zk::tick_ms() + timeout_ms;
    for (;;) {
        if (timeout_ms != 0 && zk::tick_ms() >= deadline) {
            return std::nullopt;
        }
        zk::sleep_ms(pass_pause_ms);
        const auto got = port.read(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        const std::size_t count = got.ok ? got.count : 0;  // a failed read brings nothing
        if (auto decision = scanner.feed(std::span(chunk.data(), count))) {
            return decision;
        }
    }
}

}  // namespace

std::int32_t focus_handle::single_focus(std::uint32_t timeout_ms) {
    const std::int32_t sent = send_command(single_focus_code, single_focus_payload.data(), single_focus_payload.size());
    if (sent <= 0) {
        return sent;
    }
    // The texts are stored only once the port's time-outs are back.
    const auto decision = await_outcome(port, timeout_ms);
    if (!decision) {
        last_error = zk::focus::text::focus_timed_out;
        return -8;
    }
    switch (decision->outcome) {
        case zk::focus::focus_outcome::succeeded:
            return 0;
        case zk::focus::focus_outcome::refused:
            last_error = zk::focus::text::focus_refused;
            return -6;
        case zk::focus::focus_outcome::failed:
            break;
    }
    zk::compose_text(last_error, zk::focus::text::focus_failed_format, static_cast<unsigned>(decision->code));
    return -6;
}
