// A model laser autofocus controller, as the focus library expects to find it on the line.
//
// It answers every command of the command set with an acknowledgement frame, payload
// 01 status code (kind 1, the status configured for that code, the code acknowledged).
// Single focus (0xA1) is acknowledged at once and, when accepted, followed after
// `focus_time` by an outcome frame 02 status code value-lo value-hi: status 1 and code 0
// on success, status 0 and the configured device error code on failure; the value is the
// model focus position. System information (0xF5) is answered with one frame of 15
// payload bytes (layout in focus_sys_info_layout below). With `result_period` set, kind-3
// result frames 03 01 00 seq-lo seq-hi go out at that period, unasked.
//
// A command whose payload does not have its command's length is refused (status 0).
// Unknown command codes and frames with a bad CRC are traced and otherwise ignored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/device.hpp"

namespace zk::sim {

using zk::line::focus_header;
using zk::line::focus_result_command;  // the command byte of the unasked kind-3 frames
using zk::line::focus_sys_info_code;

// Model values of the system-information answer. Stable: they change only with the
// commands the model has accepted.
//   byte0   0x04      kind: system information
//   word1   0x0103    firmware version 1.3
//   byte3   laser: 1 on, 0 off
//   byte4   laser power: the last laser-on or laser-power value (0 at start)
//   byte5   mode: 0 idle, 1 continuous focus, 2 continuous ranging, 3 calibration, 4 fixed cycle
//   byte6   lift: the last lift-control value
//   word7   focus position (the value the focus outcome carries)
//   byte9   device error code of the last failed single focus (0: none)
//   byte10  external trigger armed: 1 yes, 0 no
//   word11  0x2A17    serial number
//   word13  commands accepted so far, modulo 65536, this request included
namespace focus_sys_info_layout {
inline constexpr std::uint8_t kind = 0x04;
inline constexpr std::uint16_t firmware = 0x0103;
inline constexpr std::uint16_t serial_number = 0x2A17;
inline constexpr std::size_t size = zk::line::focus_sys_info_size;
}  // namespace focus_sys_info_layout

struct focus_config {
    std::map<std::uint8_t, std::uint8_t> status;  // acknowledgement status by command code; 1 when absent
    millis focus_time{300};                       // from the acknowledgement to the outcome
    std::optional<std::uint8_t> fail_code;        // single focus fails with this device error code
    std::uint16_t focus_position = 1234;
    millis result_period{0};  // 0: no unasked kind-3 frames
    fault_config faults;
};

// The commands' names are the line's (line/frames.hpp).
using zk::line::focus_command_name;

class focus_device final : public sim_device {
public:
    explicit focus_device(focus_config config = {});

    focus_config& config() noexcept { return config_; }

    void feed(std::span<const std::uint8_t> chunk, millis now) override;
    std::vector<write_out> take_due(millis now) override;
    [[nodiscard]] std::optional<millis> next_due() const override;
    std::vector<trace_event> take_trace() override;
    [[nodiscard]] std::string describe(const trace_event& event) const override;

    // The model state the system information reports.
    struct state {
        bool laser_on = false;
        std::uint8_t laser_power = 0;
        std::uint8_t mode = 0;
        std::uint8_t lift = 0;
        std::uint8_t last_error_code = 0;
        bool trigger_armed = false;
        std::array<std::uint16_t, 4> sync_time{};
        std::uint16_t accepted = 0;
    };
    [[nodiscard]] const state& model() const noexcept { return state_; }
    [[nodiscard]] bytes sys_info_payload() const;

private:
    void on_frame(const link_frame& frame, millis now);
    void apply(std::uint8_t code, const bytes& payload);
    std::uint8_t status_for(std::uint8_t code) const;
    void send(std::uint8_t command, const bytes& payload, millis due, std::string note, int tag = 0);

    focus_config config_;
    state state_;
    host_frame_scanner scanner_{focus_header};
    outbox outbox_;
    periodic_schedule results_;
    std::uint16_t result_sequence_ = 0;
};

}  // namespace zk::sim
