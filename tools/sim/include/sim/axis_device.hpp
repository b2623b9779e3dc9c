// A model X/Y/Z motion platform, as the axis library expects to find it on the line.
//
// It accepts the five move commands (single-axis X 0xA1, Y 0xA2, Z 0xA3 with 6 payload
// bytes; relative 0xA4 and absolute 0xA5 with 18), each a sequence of 16-bit values low
// byte first: position, param1, param2 per axis. Absolute and single-axis moves set the
// model position of their axes; relative moves add to it, stopping at the ends of the
// signed 16-bit range. Frames with a bad CRC, unknown commands and wrong lengths are
// traced, counted and ignored; without an expected header, only frames with a move's
// command code and length count as frames, anything else is noise. No move is answered.
//
// Upload frames (header 0x7A by default, command 0xF5) go out every `upload_period`, and
// at once after every move when `upload_on_move` is set. Their payload (13 bytes, or up
// to 18 with zero padding):
//   0      status: 1 the last move was applied (or none came yet), 0 it was refused
//   1-2    X position, signed 16-bit, low byte first
//   3-4    Y position
//   5-6    Z position
//   7      command code of the last move received (0: none yet)
//   8      moves applied, modulo 256
//   9      frames ignored (bad CRC, unknown command, wrong length), modulo 256
//   10     upload sequence number, modulo 256
//   11-12  0
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/device.hpp"

namespace zk::sim {

using zk::line::axis_upload_command;
inline constexpr std::size_t axis_upload_min = 13;
inline constexpr std::size_t axis_upload_max = 18;

struct axis_config {
    std::optional<std::uint8_t> header;  // accept only frames with this header; any when empty
    std::uint8_t upload_header = 0x7A;   // 0x7A or 0x7B
    millis upload_period{100};           // 0: uploads only after moves (with upload_on_move)
    bool upload_on_move = true;
    std::size_t upload_length = axis_upload_min;  // 13 to 18
    fault_config faults;
};

// The moves' names and shape are the line's (line/frames.hpp).
using zk::line::axis_command_name;
using zk::line::axis_move_shaped;

class axis_device final : public sim_device {
public:
    explicit axis_device(axis_config config = {});

    axis_config& config() noexcept { return config_; }

    void feed(std::span<const std::uint8_t> chunk, millis now) override;
    std::vector<write_out> take_due(millis now) override;
    [[nodiscard]] std::optional<millis> next_due() const override;
    std::vector<trace_event> take_trace() override;
    [[nodiscard]] std::string describe(const trace_event& event) const override;

    struct state {
        std::array<std::int16_t, 3> position{};  // X, Y, Z
        bool last_applied = true;
        std::uint8_t last_command = 0;
        std::uint8_t moves = 0;
        std::uint8_t ignored = 0;
        std::uint8_t sequence = 0;
    };
    [[nodiscard]] const state& model() const noexcept { return state_; }
    [[nodiscard]] bytes upload_payload() const;

private:
    // Empty when the frame is a move and was handled; otherwise why it was ignored.
    std::string on_frame(const link_frame& frame, millis now);
    void send_upload(millis now);

    axis_config config_;
    state state_;
    host_frame_scanner scanner_;
    outbox outbox_;
    periodic_schedule uploads_;
};

}  // namespace zk::sim
