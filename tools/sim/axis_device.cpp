/*
 * Simulates a three-axis device that takes move frames and reports its position in uploads. Bytes
 * given to feed pass through the scanner to on_frame, which updates the state and may queue an
 * upload in the outbox. Calling take_due adds a periodic upload when one is due and returns the
 * writes whose time has come, with next_due giving the time for the next call. Faults from the
 * configuration can refuse moves or disturb the uploads.
 */
#include "sim/axis_device.hpp"

#include <algorithm>
#include <cstdio>

namespace zk::sim {
namespace {

// Low byte first: 0x38 0xFF gives 0xFF38, which is -200. The caller must make sure that i + 1 is
// inside the payload.
std::int16_t signed_at(const bytes& p, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8U)));
}

// Stops at the end of the range instead of wrapping: 32000 + 1000 gives 32767, not -32536.
std::int16_t saturated_sum(std::int16_t a, std::int16_t b) {
    const int sum = std::clamp(int{a} + int{b}, -32768, 32767);
    return static_cast<std::int16_t>(sum);
}

std::uint8_t low(std::int16_t v) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFFU); }
std::uint8_t high(std::int16_t v) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8U); }

}  // namespace

axis_device::axis_device(axis_config config)
    : config_(config), scanner_(config_.header, config_.header ? nullptr : axis_move_shaped) {}

void axis_device::feed(std::span<const std::uint8_t> chunk, millis now) {
    for (auto& item : scanner_.feed(chunk, now)) {
        std::string note;
        if (!item.crc_ok) {
            // A damaged frame does not reach on_frame, so it moves nothing and triggers no upload,
            // but it is counted and traced.
            note = "ignored: bad crc";
        } else {
            note = on_frame(item.frame, now);
        }
        if (!note.empty()) {
            // A refused move is not counted as ignored: on_frame returns an empty note for it and
            // clears last_applied.
            ++state_.ignored;
        } else if (!state_.last_applied) {
            note = "refused";
        }
        // The move is traced before the upload it causes (uploads are traced when sent).
        outbox_.trace({now, travel::to_device, item.raw, note});
    }
}

// Returns an empty string for a well-formed move, even a refused one, and otherwise the reason for
// ignoring it. The checks come before any change, so an ignored frame leaves the last command and
// position as they were.
std::string axis_device::on_frame(const link_frame& frame, millis now) {
    const std::uint8_t code = frame.command;
    const auto& p = frame.payload;
    const std::size_t payload = line::axis_move_payload(code);
    if (payload == 0) {
        return "ignored: unknown command";
    }
    if (p.size() != payload) {
        return "ignored: payload length";
    }
    const bool single = payload == line::axis_single_payload;
    state_.last_command = code;
    state_.last_applied = !config_.faults.refuse;
    if (state_.last_applied) {
        auto& pos = state_.position;
        if (single) {
            // The command's distance from axis_move_x is the axis index, so the single-axis codes
            // must be consecutive and in the order of pos.
            pos[code - line::axis_move_x] = signed_at(p, 0);
        } else {
            for (std::size_t axis = 0; axis < pos.size(); ++axis) {
                // The values for the three axes start at bytes 0, 6 and 12; the four bytes after
                // each value are not read here.
                const std::int16_t value = signed_at(p, 6 * axis);
                pos[axis] = code == line::axis_move_abs ? value : saturated_sum(pos[axis], value);
            }
        }
        ++state_.moves;
    }
    if (config_.upload_on_move) {
        // A refused move is answered as well, with 0 in the first byte and the position unchanged.
        send_upload(now);
    }
    return {};
}

// Builds the record from the current state, with positions low byte first. The configured length
// is clamped, so a value of 5 still gives the full 13 bytes.
bytes axis_device::upload_payload() const {
    const auto& pos = state_.position;
    const std::uint8_t head[axis_upload_min] = {static_cast<std::uint8_t>(state_.last_applied ? 1 : 0),
                                                low(pos[0]),
                                                high(pos[0]),
                                                low(pos[1]),
                                                high(pos[1]),
                                                low(pos[2]),
                                                high(pos[2]),
                                                state_.last_command,
                                                state_.moves,
                                                state_.ignored,
                                                state_.sequence,
                                                0,
                                                0};
    // The record's 13 bytes first, zeros after; one allocation at the final size.
    bytes p(std::clamp(config_.upload_length, axis_upload_min, axis_upload_max), 0);
    for (std::size_t i = 0; i < axis_upload_min; ++i) {
        p[i] = head[i];
    }
    return p;
}

void axis_device::send_upload(millis now) {
    // Counted before the payload is built, so an upload carries its own number. The number also
    // advances when the silent fault drops the frame, which leaves a visible gap.
    ++state_.sequence;
    outbox_.send(config_.faults,
                 frame_bytes(config_.upload_header, device_direction, axis_upload_command, upload_payload()), now);
}

std::vector<write_out> axis_device::take_due(millis now) {
    // Queued before the outbox is read, so an upload without delay can leave in this same call.
    if (uploads_.due(config_.upload_period, now)) {
        send_upload(now);
    }
    return outbox_.take_due(now);
}

std::optional<millis> axis_device::next_due() const {
    return uploads_.earliest(config_.upload_period, outbox_.next_due());
}

std::vector<trace_event> axis_device::take_trace() { return outbox_.take_trace(); }

std::string axis_device::describe(const trace_event& event) const {
    return line::describe_axis_frame(event.way, event.frame);
}

}  // namespace zk::sim
