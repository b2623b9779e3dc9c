// The call catalogue: one row per library call the tools make, with everything a tool needs
// to offer it: its arguments with their names, types and ranges, its zkctl and panel names,
// what it does to the machine (and so whether it needs arming), what it switches on and
// which call switches that off, the frame it writes (its command code and payload), and how
// long it may take by the library's own schedule. zkctl's subcommands, the panel's parser,
// arming rule, dispatch and page are built from it; the line's command table, the
// simulators and the bindings are tested against it.
//
// The calls go through the libraries' public C interface only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/report.hpp"
#include "kelmir.h"
#include "zorvane.h"

namespace zk::host {

// What a call does to the machine.
enum class call_effect : std::uint8_t {
    reads,         // sends nothing, or only a request for information
    emits,         // makes the laser emit
    moves,         // moves an axis or the focus actuator, or starts something that does
    switches_off,  // only stops or switches off
    configures,    // changes what the controller keeps or how it runs
};

const char* effect_name(call_effect e);

enum class arg_type : std::uint8_t {
    u8,
    u16,
    u32,
    position,  // a signed 16-bit position (the library keeps the low 16 bits of an int32_t)
    motion,    // an axis_motion: a position and two 16-bit values
};

const char* arg_type_name(arg_type t);

struct bounds {
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// The bounds of a motion's members.
inline constexpr bounds position_bounds{INT16_MIN, INT16_MAX};
inline constexpr bounds param_bounds{0, UINT16_MAX};

// The longest single focus the panel offers. It is the panel's longest device call, and a
// laser off asked for meanwhile waits for it to end: with at most 3 s here (and at most
// 2 s for any other call) laser off reaches the controller within 5 s of being asked.
inline constexpr std::uint32_t panel_focus_deadline_ms = 3000;

struct arg {
    const char* name = nullptr;  // the C parameter, "v"; a record's member for a record
    arg_type type = arg_type::u8;
    bounds accepts{};                        // what a tool accepts (a motion: position_bounds, param_bounds)
    std::optional<std::int64_t> fallback{};  // an optional argument's value when not given
    const char* cli = nullptr;               // zkctl's name: a positional name, or an option ("--timeout")
    const char* action = nullptr;            // the panel's member name
    const char* help = nullptr;              // zkctl's help for it
    // Narrower bounds the panel keeps (a single focus's deadline: never none, and at most
    // panel_focus_deadline_ms).
    std::optional<bounds> action_accepts{};
    // Where the panel's field starts when the bottom of the range is no useful start (a laser
    // power of 0, a focus deadline of 1 ms); only a suggestion, in the panel's bounds.
    std::optional<std::int64_t> action_first{};
};

// An argument's value: a number, or for a motion its three members.
struct value {
    std::int64_t number = 0;
    axis_motion motion{};
};

inline constexpr std::size_t max_args = 4;

// The values of a call's arguments, in the order of its row's arguments.
struct values {
    std::array<value, max_args> at{};

    [[nodiscard]] std::uint8_t u8(std::size_t i) const { return static_cast<std::uint8_t>(at[i].number); }
    [[nodiscard]] std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>(at[i].number); }
    [[nodiscard]] std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(at[i].number); }
    [[nodiscard]] std::int32_t i32(std::size_t i) const { return static_cast<std::int32_t>(at[i].number); }
    [[nodiscard]] const axis_motion& motion(std::size_t i) const { return at[i].motion; }
};

struct call_row;

// A call's values read by the names its row gives its arguments ("a", "timeout_ms").
// A name the row does not have is a fault of the catalogue: std::logic_error.
class named_values {
public:
    named_values(const call_row& row, const values& v) : row_(row), v_(v) {}

    [[nodiscard]] std::uint8_t u8(std::string_view name) const { return v_.u8(index(name)); }
    [[nodiscard]] std::uint16_t u16(std::string_view name) const { return v_.u16(index(name)); }
    [[nodiscard]] std::uint32_t u32(std::string_view name) const { return v_.u32(index(name)); }
    [[nodiscard]] std::int32_t i32(std::string_view name) const { return v_.i32(index(name)); }
    [[nodiscard]] const axis_motion& motion(std::string_view name) const { return v_.motion(index(name)); }

private:
    [[nodiscard]] std::size_t index(std::string_view name) const;

    const call_row& row_;
    const values& v_;
};

// A row's call on an open handle. A reader fills `record` when it returns 0.
using focus_run = std::int32_t (*)(focus_handle_t*, const named_values&, std::vector<field>& record);
using axis_run = std::int32_t (*)(axis_handle_t*, const named_values&, std::vector<field>& record);

// For a panel action that stands for several calls: the member that picks this one
// ({"axis", "x"} for axis_x_move under "move_axis").
struct selector {
    const char* member = nullptr;
    const char* value = nullptr;
};

struct call_row {
    const char* call = nullptr;  // the C function, "focus_laser_on"
    host::device device = host::device::focus;
    call_effect effect = call_effect::reads;
    call_kind reads_as = call_kind::focus_command;  // how its returned int reads
    std::array<arg, max_args> args{};               // up to the first without a name
    const char* cli = nullptr;                      // zkctl's subcommand under `zkctl focus` / `zkctl axis`
    const char* action = nullptr;                   // the panel's action name
    selector picks{};                               // when several rows share the action
    bool needs_arming = false;
    // What a call that may have gone through leaves on: "the laser", "continuous focus";
    // null for none. The tool that made it undoes it with `switched_off_by`: a call that only
    // switches off, or the row's own call with the value from before (the lift). When no
    // call of the command set undoes it, `switched_off_by` is null and `cannot_undo` says
    // why, for the tool to say before the call is made.
    const char* switches_on = nullptr;
    const char* switched_off_by = nullptr;
    const char* cannot_undo = nullptr;
    // The controller's mode after the call succeeded ("idle", "continuous focus"); null
    // when the call does not change it.
    const char* mode = nullptr;
    // The frame the call writes: its command code (none for a call that sends nothing)
    // and its payload, which opens with the lead byte 0x01 when `lead` is set and then
    // carries every argument but the deadline, in order, each in its wire form (u8 one
    // byte; u16 and position two, low byte first; motion its three members so).
    std::optional<std::uint8_t> code{};
    bool lead = false;
    // The longest the call waits after its write by the library's schedule, in ms. With
    // `deadline_arg` set, that argument's value (a deadline in ms) is the wait, and 0 there
    // means no bound at all. longest_ms() adds the write's time-out.
    std::uint32_t waits_ms = 0;
    std::optional<std::size_t> deadline_arg{};
    char axis = 0;          // a single-axis move: 'x', 'y' or 'z'
    bool relative = false;  // a move by displacements, not to positions
    // zkctl's help for the subcommand; help_text() puts the command code where it says
    // "{code}".
    const char* help = nullptr;
    focus_run run_focus = nullptr;
    axis_run run_axis = nullptr;
};

// Every row, focus calls first, in zkctl's order of subcommands.
std::span<const call_row> catalogue();

// The row of a C function, of a zkctl subcommand, or of a panel action (with the value of
// its selector's member, for an action that several rows share); null when there is none.
const call_row* find_call(const std::string& call);
const call_row* find_cli(device d, const std::string& cli);
const call_row* find_action(const std::string& action, const std::string& picked = {});

// The row's arguments.
std::span<const arg> arguments(const call_row& row);

// zkctl's help for the row's subcommand, with its command code: "switch the laser off (0xA7)".
std::string help_text(const call_row& row);

// The lead byte that opens most of the controller's payloads.
inline constexpr std::uint8_t payload_lead = 0x01;

// The payload the call writes with these arguments, as the library lays it out (empty for a
// call that sends nothing), and its length.
std::vector<std::uint8_t> payload_of(const call_row& row, const values& v);
std::size_t payload_size(const call_row& row);

// The whole frame the call writes, as its device receives it: its header (the controller's
// 0x5A; for the platform the header the handle was opened with), the host's direction 0x01,
// the length, the code, the payload and the CRC. Empty for a call that sends nothing.
std::vector<std::uint8_t> frame_of(const call_row& row, const values& v, std::uint8_t axis_header);

// Values in every argument's range whose bytes differ from argument to argument and within
// each: what the tests make each call with, so that a byte out of place or a swapped pair
// shows in its frame.
values distinct_values(const call_row& row);

// The bytes the frame of the row's call has: its payload and six; 0 for none.
std::uint32_t frame_size(const call_row& row);

// How long the call may take with these arguments: the write's time-out for its bytes
// (500 ms + 10 ms per byte), then its wait; empty when it may block without bound (a
// single focus with deadline 0).
std::optional<std::uint32_t> longest_ms(const call_row& row, const values& v);

// Whether a call that returned `result` may have switched on what its row switches on: it
// may have been sent, whether or not the device acknowledged it (an unacknowledged laser-on
// may still have reached the controller). Only a null handle or a port that is not open
// certainly sent nothing.
bool may_have_switched_on(const call_row& row, std::int32_t result);

// The report of the call before it is made: its device, name, arguments as text (a motion
// as "{position, param1, param2}") and, for a move, its motions.
call_report announce(const call_row& row, const values& v);

// Makes the call on the open handle of the row's device and reports it, with the handle's
// error text and the record a reader filled. The handle of the other device is ignored.
call_report perform_call(const call_row& row, focus_handle_t* focus, axis_handle_t* axis, const values& v);

}  // namespace zk::host
