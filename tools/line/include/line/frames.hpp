// What crosses the lines the tools play or watch: the bytes and the way they travel, the
// devices' frame facts a reader of the line needs (headers, command names, the shape of a
// move), and the decoded form of a frame in a trace line. Pure: nothing here reads, sleeps
// or looks at a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/frame.hpp"
#include "link/frame_bytes.hpp"

namespace zk::line {

using bytes = std::vector<std::uint8_t>;

// Device time and waits on a line: milliseconds.
using millis = std::chrono::milliseconds;

enum class travel : std::uint8_t { to_device, to_host };

// Direction byte of every frame a device sends (the host's is 0x01).
inline constexpr std::uint8_t device_direction = 0x00;

// The controller's header, both ways.
inline constexpr std::uint8_t focus_header = 0x5A;

// The controller's command codes: the one table the tools take them from (the call
// catalogue, the simulator, the check). An acknowledgement names the code it answers.
namespace focus_code {
inline constexpr std::uint8_t single_focus = 0xA1;
inline constexpr std::uint8_t continuous_focus = 0xA2;
inline constexpr std::uint8_t calib_mode = 0xA3;
inline constexpr std::uint8_t calib_move = 0xA4;
inline constexpr std::uint8_t calib_save = 0xA5;
inline constexpr std::uint8_t laser_on = 0xA6;
inline constexpr std::uint8_t laser_off = 0xA7;
inline constexpr std::uint8_t laser_power = 0xA8;
inline constexpr std::uint8_t single_range = 0xA9;
inline constexpr std::uint8_t continuous_range = 0xAA;
inline constexpr std::uint8_t lift_control = 0xAB;
inline constexpr std::uint8_t ext_trigger_set = 0xAC;
inline constexpr std::uint8_t ext_trigger_fire = 0xAD;
inline constexpr std::uint8_t auto_descend = 0xC1;
inline constexpr std::uint8_t fixed_cycle = 0xC2;
inline constexpr std::uint8_t sync_time_set = 0xC6;
inline constexpr std::uint8_t sync_time_get = 0xC7;
inline constexpr std::uint8_t power_off = 0xD1;
inline constexpr std::uint8_t sys_info = 0xF5;
}  // namespace focus_code

inline constexpr std::uint8_t focus_sys_info_code = focus_code::sys_info;
// Payload bytes of the controller's system-information answer.
inline constexpr std::size_t focus_sys_info_size = 15;
// The command byte of the result frames (kind 3) the controller sends unasked.
inline constexpr std::uint8_t focus_result_command = focus_code::continuous_range;

// The platform's upload frames: header 0x7A or 0x7B, command 0xF5.
inline constexpr std::uint8_t upload_header_a = 0x7A;
inline constexpr std::uint8_t upload_header_b = 0x7B;
inline constexpr std::uint8_t axis_upload_command = 0xF5;

// The platform's move commands and their payloads: one 6-byte axis field for a single-axis
// move, three for a move of all three axes.
inline constexpr std::uint8_t axis_move_x = 0xA1;
inline constexpr std::uint8_t axis_move_y = 0xA2;
inline constexpr std::uint8_t axis_move_z = 0xA3;
inline constexpr std::uint8_t axis_move_rel = 0xA4;
inline constexpr std::uint8_t axis_move_abs = 0xA5;
inline constexpr std::size_t axis_single_payload = 6;
inline constexpr std::size_t axis_triple_payload = 18;

// Payload length of a move command, or 0 when the code is not one.
constexpr std::size_t axis_move_payload(std::uint8_t code) {
    return code >= axis_move_x && code <= axis_move_z       ? axis_single_payload
           : code == axis_move_rel || code == axis_move_abs ? axis_triple_payload
                                                            : 0;
}

// A command of the controller's command set, with its name ("laser-on", zkctl's
// subcommand) and the payload length it carries.
struct focus_command {
    std::uint8_t code;
    const char* name;
    std::size_t payload;
};

// Every command of the controller's command set, in the order of their codes.
std::span<const focus_command> focus_commands();

// The command with this code, or null when there is none.
const focus_command* find_focus_command(std::uint8_t code);

// Name of a focus controller command code ("laser-on"), or empty when it is not one.
std::string focus_command_name(std::uint8_t code);

// Name of a move command code ("move-abs"), or empty when it is not one.
std::string axis_command_name(std::uint8_t code);

// A move as the axis library sends it: a move command with its payload length. Its header
// is the host's choice, 0x5A included, and no focus command has these lengths.
bool axis_move_shaped(std::uint8_t command, std::size_t length);

// The fields of a frame for a trace line, after `name`:
// "laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok".
std::string describe_frame(std::span<const std::uint8_t> frame, const std::string& name);

// The decoded form of a frame of the controller ("ack laser-on status 1  hdr 5A ...") and
// of the platform ("upload x=1 y=2 z=3  hdr 7A ...", "move-abs (1, 2, 3)  hdr ..."), from
// the way it went and its bytes alone.
std::string describe_focus_frame(travel way, std::span<const std::uint8_t> frame);
std::string describe_axis_frame(travel way, std::span<const std::uint8_t> frame);

}  // namespace zk::line
