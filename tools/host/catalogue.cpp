/*
 * Describes the library calls as rows of one table and answers questions about them: their names
 * on the command line and in the panel, the bytes they send, how long they may take, what they
 * leave on and how to run them. Small builders fill the rows, and the functions wrapped around
 * them each return a changed copy. Values belong to a row's arguments by position, and
 * named_values finds them by name. Frames and time limits are worked out from the row while
 * perform_call goes through the library, so the code, lead byte and arguments of a row must agree
 * with what its library function sends.
 */
#include "host/catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "host/calls.hpp"
#include "line/frames.hpp"
#include "link/frame_bytes.hpp"

namespace zk::host {
namespace {

// ---- The libraries' schedules, as their headers give them ----------------------------

// An acknowledged command polls 30 times, 50 ms apart.
constexpr std::uint32_t ack_wait_ms = 30 * 50;
// A single focus is checked every 20 ms and may run one check beyond its deadline.
constexpr std::uint32_t focus_check_ms = 20;
// The deadline inside focus_single_focus. With one check beyond it, that row waits up to 5020 ms.
constexpr std::uint32_t single_focus_deadline_ms = 5000;
// The result query polls 5 times, 100 ms apart; the system information 20 times.
constexpr std::uint32_t result_wait_ms = 5 * 100;
constexpr std::uint32_t sys_info_wait_ms = 20 * 100;
// An upload read makes up to five reads, 100 ms apart.
constexpr std::uint32_t upload_wait_ms = 5 * 100;

// The standing write time-out: 500 ms and 10 ms per byte.
constexpr std::uint32_t write_bound_ms(std::uint32_t bytes) { return 500 + 10 * bytes; }

// ---- Arguments -----------------------------------------------------------------------

constexpr bounds u8_bounds{0, UINT8_MAX};
constexpr bounds u16_bounds{0, UINT16_MAX};

// One argument can go by three names: the laser power is "v" to the adapters, "value" on the
// command line and "power" in the panel's action.
constexpr arg u8_arg(const char* name, const char* cli, const char* action) {
    return {.name = name,
            .type = arg_type::u8,
            .accepts = u8_bounds,
            .cli = cli,
            .action = action,
            .help = "8-bit value, 0-255"};
}

constexpr arg u16_arg(const char* name, const char* cli, const char* action, const char* help) {
    return {.name = name, .type = arg_type::u16, .accepts = u16_bounds, .cli = cli, .action = action, .help = help};
}

// The argument with the value the panel's field starts at.
constexpr arg starting_at(arg a, std::int64_t first) {
    // Changes only the copy passed in; the range the argument accepts stays as it was.
    a.action_first = first;
    return a;
}

// param1 and param2 have a fallback and may be left out; the position has none and must be given.
constexpr std::array<arg, max_args> single_axis_args{{
    {.name = "position",
     .type = arg_type::position,
     .accepts = position_bounds,
     .cli = "position",
     .action = "position",
     .help = "target position, -32768 to 32767"},
    {.name = "param1",
     .type = arg_type::u16,
     .accepts = param_bounds,
     .fallback = 0,
     .cli = "param1",
     .action = "param1",
     .help = "second value of the motion, 0-65535 (default 0)"},
    {.name = "param2",
     .type = arg_type::u16,
     .accepts = param_bounds,
     .fallback = 0,
     .cli = "param2",
     .action = "param2",
     .help = "third value of the motion, 0-65535 (default 0)"},
}};

// The bounds are those of the position. The two parameters travel inside the same argument, so a
// row has three arguments but nine numbers.
constexpr std::array<arg, max_args> three_axis_args{{
    {.name = "x",
     .type = arg_type::motion,
     .accepts = position_bounds,
     .cli = "x",
     .action = "x",
     .help = "X: POSITION or POSITION:PARAM1:PARAM2"},
    {.name = "y",
     .type = arg_type::motion,
     .accepts = position_bounds,
     .cli = "y",
     .action = "y",
     .help = "Y: POSITION or POSITION:PARAM1:PARAM2"},
    {.name = "z",
     .type = arg_type::motion,
     .accepts = position_bounds,
     .cli = "z",
     .action = "z",
     .help = "Z: POSITION or POSITION:PARAM1:PARAM2"},
}};

// ---- Rows ----------------------------------------------------------------------------

namespace code = line::focus_code;

// A command the controller acknowledges; its payload opens with the lead byte.
constexpr call_row acknowledged(const char* call, call_effect effect, std::uint8_t command, const char* cli,
                                const char* action, const char* help, focus_run run) {
    // Arming follows from the effect. Commands that move, emit or configure need it, so saving the
    // calibration does; laser off, power off and asking for the time do not.
    return {.call = call,
            .device = device::focus,
            .effect = effect,
            .reads_as = call_kind::focus_command,
            .cli = cli,
            .action = action,
            .needs_arming = effect != call_effect::reads && effect != call_effect::switches_off,
            .code = command,
            .lead = true,
            .waits_ms = ack_wait_ms,
            .help = help,
            .run_focus = run};
}

constexpr call_row with_args(call_row row, std::array<arg, max_args> args) {
    // Array slots beyond the given arguments stay without a name, which is how arguments() finds
    // the end of the list.
    row.args = args;
    return row;
}

// A payload of the arguments alone.
constexpr call_row without_lead(call_row row) {
    // payload_size and payload_of both go by this flag. For lift control it makes the payload one
    // byte, the value, instead of two.
    row.lead = false;
    return row;
}

// What the call leaves on, and the call that undoes it.
constexpr call_row switching_on(call_row row, const char* what, const char* off_by) {
    // off_by is the name of a call in this table. The lift names its own call, as it is put back
    // by sending another value.
    row.switches_on = what;
    row.switched_off_by = off_by;
    return row;
}

// What the call leaves on where no call of the command set undoes it, and why.
constexpr call_row leaving_on(call_row row, const char* what, const char* why) {
    // switched_off_by is left alone here; the reason in cannot_undo takes its place.
    row.switches_on = what;
    row.cannot_undo = why;
    return row;
}

// Laser off ends the emission only; the modes that run by themselves have no stop command
// of their own, and power off (which never needs arming) ends every one of them.
constexpr const char* laser_off = "focus_laser_off";
constexpr const char* power_off = "focus_power_off";

constexpr call_row into_mode(call_row row, const char* mode) {
    // The mode the controller is in after the call. Saving the calibration, single ranging and
    // single focus all lead to "idle".
    row.mode = mode;
    return row;
}

constexpr call_row single_axis(const char* call, char axis, std::uint8_t command, const char* cli, const char* help,
                               axis_run run) {
    // The three single-axis rows share the action move_axis, and picks tells them apart: with "y"
    // picked, find_action returns axis_y_move. Any axis other than x and y is taken as z.
    return {.call = call,
            .device = device::axis,
            .effect = call_effect::moves,
            .reads_as = call_kind::axis_move,
            .args = single_axis_args,
            .cli = cli,
            .action = "move_axis",
            .picks = {"axis", axis == 'x'   ? "x"
                              : axis == 'y' ? "y"
                                            : "z"},
            .needs_arming = true,
            .code = command,
            .axis = axis,
            .help = help,
            .run_axis = run};
}

constexpr call_row three_axis(const char* call, const char* mode, bool relative, std::uint8_t command, const char* cli,
                              const char* help, axis_run run) {
    // The axis member is not set, and announce recognises a three-axis row by that. Absolute and
    // relative moves share the action move_xyz and differ in the picked mode.
    return {.call = call,
            .device = device::axis,
            .effect = call_effect::moves,
            .reads_as = call_kind::axis_move,
            .args = three_axis_args,
            .cli = cli,
            .action = "move_xyz",
            .picks = {"mode", mode},
            .needs_arming = true,
            .code = command,
            .relative = relative,
            .help = help,
            .run_axis = run};
}

// The library function is a template argument, so each call gets an adapter of its own with the
// signature a row expects, and nothing has to be captured.
template <std::int32_t (*fn)(focus_handle_t*)>
std::int32_t plain(focus_handle_t* h, const named_values&, std::vector<field>&) {
    return fn(h);
}

template <std::int32_t (*fn)(axis_handle_t*, std::int32_t, std::int32_t, std::int32_t)>
std::int32_t move_one(axis_handle_t* h, const named_values& v, std::vector<field>&) {
    // The names must be those in single_axis_args. The library takes 32-bit values here, although
    // each one fills only two bytes of the frame.
    return fn(h, v.i32("position"), v.i32("param1"), v.i32("param2"));
}

template <std::int32_t (*fn)(axis_handle_t*, const axis_motion*, const axis_motion*, const axis_motion*)>
std::int32_t move_three(axis_handle_t* h, const named_values& v, std::vector<field>&) {
    return fn(h, &v.motion("x"), &v.motion("y"), &v.motion("z"));
}

// A reader's call that fills `record` from its record when it succeeds.
template <typename record_type, typename handle, std::int32_t (*fn)(handle*, record_type*)>
std::int32_t read_into(handle* h, const named_values&, std::vector<field>& record) {
    // Starts zeroed, and its fields are passed on only when the call returned 0. The type of the
    // record selects the fields_of overload, so a new reader needs one as well.
    record_type out{};
    const auto r = fn(h, &out);
    if (r == 0) {
        record = fields_of(out);
    }
    return r;
}

using enum call_effect;

// zkctl lists its subcommands in this order.
const call_row rows[] = {
    into_mode(
        switching_on(acknowledged("focus_continuous_focus", moves, code::continuous_focus, "continuous-focus",
                                  "continuous_focus", "start continuous focus {code}", plain<focus_continuous_focus>),
                     "continuous focus", power_off),
        "continuous focus"),
    into_mode(switching_on(acknowledged("focus_calib_mode", configures, code::calib_mode, "calib-mode", "calib_mode",
                                        "enter calibration mode {code}", plain<focus_calib_mode>),
                           "calibration mode", power_off),
              "calibration"),
    into_mode(acknowledged("focus_calib_save", configures, code::calib_save, "calib-save", "calib_save",
                           "save the calibration {code}", plain<focus_calib_save>),
              "idle"),
    acknowledged("focus_laser_off", switches_off, code::laser_off, "laser-off", "laser_off",
                 "switch the laser off {code}", plain<focus_laser_off>),
    into_mode(acknowledged("focus_single_range", emits, code::single_range, "single-range", "single_range",
                           "single ranging {code}", plain<focus_single_range>),
              "idle"),
    into_mode(switching_on(acknowledged("focus_continuous_range", emits, code::continuous_range, "continuous-range",
                                        "continuous_range", "continuous ranging {code}", plain<focus_continuous_range>),
                           "continuous ranging", power_off),
              "continuous ranging"),
    leaving_on(acknowledged("focus_ext_trigger_set", configures, code::ext_trigger_set, "ext-trigger-set",
                            "trigger_set", "arm the external trigger {code}", plain<focus_ext_trigger_set>),
               "the armed external trigger",
               "no call disarms the external trigger without firing it: it stays armed until it fires"),
    acknowledged("focus_ext_trigger_fire", moves, code::ext_trigger_fire, "ext-trigger-fire", "trigger_fire",
                 "fire the external trigger {code}", plain<focus_ext_trigger_fire>),
    into_mode(switching_on(acknowledged("focus_auto_descend", moves, code::auto_descend, "auto-descend", "auto_descend",
                                        "automatic descent {code}", plain<focus_auto_descend>),
                           "automatic descent", power_off),
              "automatic descent"),
    acknowledged("focus_sync_time_get", reads, code::sync_time_get, "sync-time-get", "time_get",
                 "ask for the synchronised time; only the acknowledgement is reported {code}",
                 plain<focus_sync_time_get>),
    into_mode(acknowledged("focus_power_off", switches_off, code::power_off, "power-off", "power_off",
                           "power the controller off {code}", plain<focus_power_off>),
              "off"),
    with_args(switching_on(acknowledged("focus_laser_on", emits, code::laser_on, "laser-on", "laser_on",
                                        "switch the laser on at a power value {code}",
                                        [](focus_handle_t* h, const named_values& v, std::vector<field>&) {
                                            // A lambda, because plain cannot pass an argument on.
                                            // The name "v" has to be the one given to u8_arg
                                            // below, since values are looked up by that name when
                                            // the call runs.
                                            return focus_laser_on(h, v.u8("v"));
                                        }),
                           "the laser", laser_off),
              {starting_at(u8_arg("v", "value", "power"), 50)}),
    with_args(acknowledged("focus_laser_power", configures, code::laser_power, "laser-power", "laser_power",
                           "set the laser power {code}",
                           [](focus_handle_t* h, const named_values& v, std::vector<field>&) {
                               return focus_laser_power(h, v.u8("v"));
                           }),
              {starting_at(u8_arg("v", "value", "power"), 50)}),
    // Put back with the value it had before the tool first changed it.
    with_args(switching_on(without_lead(acknowledged("focus_lift_control", moves, code::lift_control, "lift-control",
                                                     "lift", "lift control {code}",
                                                     [](focus_handle_t* h, const named_values& v, std::vector<field>&) {
                                                         return focus_lift_control(h, v.u8("v"));
                                                     })),
                           "the lift", "focus_lift_control"),
              {starting_at(u8_arg("v", "value", "value"), 1)}),
    with_args(
        without_lead(acknowledged("focus_calib_move", moves, code::calib_move, "calib-move", "calib_move",
                                  "calibration move: an 8-bit and a 16-bit value {code}",
                                  [](focus_handle_t* h, const named_values& v, std::vector<field>&) {
                                      // With the starting values a = 1 and b = 100 the payload is
                                      // 01 64 00: no lead byte, and the 16-bit value low byte
                                      // first.
                                      return focus_calib_move(h, v.u8("a"), v.u16("b"));
                                  })),
        {starting_at(u8_arg("a", "a", "a"), 1), starting_at(u16_arg("b", "b", "b", "16-bit value, 0-65535"), 100)}),
    into_mode(switching_on(with_args(acknowledged("focus_fixed_cycle", moves, code::fixed_cycle, "fixed-cycle",
                                                  "fixed_cycle", "fixed-cycle operation: two 16-bit values {code}",
                                                  [](focus_handle_t* h, const named_values& v, std::vector<field>&) {
                                                      // With a = 100 and b = 10 the payload is the lead
                                                      // byte and then 64 00 0A 00, five bytes, which makes
                                                      // a frame of 11.
                                                      return focus_fixed_cycle(h, v.u16("a"), v.u16("b"));
                                                  }),
                                     {starting_at(u16_arg("a", "a", "a", "16-bit value, 0-65535"), 100),
                                      starting_at(u16_arg("b", "b", "b", "16-bit value, 0-65535"), 10)}),
                           "the fixed cycle", power_off),
              "fixed cycle"),
    with_args(acknowledged("focus_sync_time_set", configures, code::sync_time_set, "sync-time-set", "time_set",
                           "set the synchronised time: four 16-bit words {code}",
                           [](focus_handle_t* h, const named_values& v, std::vector<field>&) {
                               // Eight bytes of time follow the lead byte, so the payload has 9
                               // bytes and the frame 15. The call may therefore take 650 ms to
                               // write and 1500 ms to be acknowledged, 2150 ms in all.
                               const focus_sync_time t{v.u16("word0"), v.u16("word2"), v.u16("word4"), v.u16("word6")};
                               return focus_sync_time_set(h, &t);
                           }),
              {u16_arg("word0", "w0", "word0", "word0"), u16_arg("word2", "w2", "word2", "word2"),
               u16_arg("word4", "w4", "word4", "word4"), u16_arg("word6", "w6", "word6", "word6")}),
    {.call = "focus_single_focus",
     .device = device::focus,
     .effect = moves,
     .reads_as = call_kind::single_focus,
     .cli = "single-focus",
     .needs_arming = true,
     .mode = "idle",
     .code = code::single_focus,
     .lead = true,
     .waits_ms = single_focus_deadline_ms + focus_check_ms,
     .help = "single focus {code}, waiting for its outcome: 5000 ms, or --timeout MS (0: no deadline)",
     .run_focus = plain<focus_single_focus>},
    {.call = "focus_single_focus_timeout",
     .device = device::focus,
     .effect = moves,
     .reads_as = call_kind::single_focus,
     .args = {{{.name = "timeout_ms",
                .type = arg_type::u32,
                .accepts = {0, UINT32_MAX},
                .cli = "--timeout",
                .action = "deadline_ms",
                .help = "deadline in ms after the write; 0 waits until an outcome or Ctrl-C",
                .action_accepts = bounds{1, panel_focus_deadline_ms},
                .action_first = panel_focus_deadline_ms}}},
     .cli = "single-focus",
     .action = "single_focus",
     .needs_arming = true,
     .mode = "idle",
     .code = code::single_focus,
     .lead = true,
     .waits_ms = focus_check_ms,
     .deadline_arg = 0,
     .help = "single focus {code}, waiting for its outcome: 5000 ms, or --timeout MS (0: no deadline)",
     .run_focus = [](focus_handle_t* h, const named_values& v,
                     std::vector<field>&) { return focus_single_focus_timeout(h, v.u32("timeout_ms")); }},
    {.call = "focus_query_result",
     .device = device::focus,
     .effect = reads,
     .reads_as = call_kind::query_result,
     .cli = "query-result",
     .action = "query_result",
     .waits_ms = result_wait_ms,
     .help = "collect a result frame (kind 2 or 3) the controller has sent; sends nothing",
     .run_focus = read_into<focus_result, focus_handle_t, focus_query_result>},
    {.call = "focus_read_sys_info",
     .device = device::focus,
     .effect = reads,
     .reads_as = call_kind::sys_info,
     .cli = "sys-info",
     .action = "sys_info",
     .code = code::sys_info,
     .lead = true,
     .waits_ms = sys_info_wait_ms,
     .help = "read the controller's system information {code}",
     .run_focus = read_into<focus_sys_info, focus_handle_t, focus_read_sys_info>},

    single_axis("axis_x_move", 'x', line::axis_move_x, "move-x", "move the X axis {code}", move_one<axis_x_move>),
    single_axis("axis_y_move", 'y', line::axis_move_y, "move-y", "move the Y axis {code}", move_one<axis_y_move>),
    single_axis("axis_z_move", 'z', line::axis_move_z, "move-z", "move the Z axis {code}", move_one<axis_z_move>),
    three_axis("axis_xyz_abs_move", "abs", false, line::axis_move_abs, "move-abs", "three-axis absolute move {code}",
               move_three<axis_xyz_abs_move>),
    three_axis("axis_xyz_rel_move", "rel", true, line::axis_move_rel, "move-rel", "three-axis relative move {code}",
               move_three<axis_xyz_rel_move>),
    {.call = "axis_read_upload",
     .device = device::axis,
     .effect = reads,
     .reads_as = call_kind::axis_upload,
     .cli = "read-upload",
     .waits_ms = upload_wait_ms,
     .help = "read the latest upload frame the platform has sent; sends nothing",
     .run_axis = read_into<axis_upload_data, axis_handle_t, axis_read_upload>},
    {.call = "axis_flush",
     .device = device::axis,
     .effect = reads,
     .reads_as = call_kind::flush,
     .cli = "flush",
     .help = "discard what the port has received and not yet read",
     .run_axis =
         [](axis_handle_t* h, const named_values&, std::vector<field>&) {
             axis_flush(h);
             return std::int32_t{0};  // returns nothing; reported as 0
         }},
};

// The bytes of an argument on the wire.
std::size_t wire_size(arg_type t) {
    switch (t) {
        case arg_type::u8:
            return 1;
        case arg_type::u16:
        case arg_type::position:
            return 2;
        case arg_type::u32:
            // The single-focus deadline is the one argument of this type in the table, and
            // deadline_arg keeps it out of the frame.
            return 4;
        case arg_type::motion:
            // Position, param1 and param2, two bytes each; payload_of writes them in that order.
            return 6;
    }
    return 0;
}

void put_low_first(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        // Takes the lowest byte first: 0x1234 in two bytes gives 34 12. A negative number arrives
        // sign-extended, so its low bytes are its two's complement, and -2 gives FE FF.
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFU));
    }
}

std::string number_text(const arg& a, const value& v) {
    // A motion is shown with all three of its values, such as {100, 0, 0}; any other type is a
    // single number.
    if (a.type != arg_type::motion) {
        return std::to_string(v.number);
    }
    // Appended piece by piece: GCC 12 warns falsely about "{" + std::to_string(...).
    std::string text = "{";
    text += std::to_string(v.motion.position);
    text += ", ";
    text += std::to_string(v.motion.param1);
    text += ", ";
    text += std::to_string(v.motion.param2);
    text += "}";
    return text;
}

}  // namespace

const char* effect_name(call_effect e) {
    // Without a default case a compiler can warn when a new effect is not handled here; the "?"
    // below is for a value outside the enumeration.
    switch (e) {
        case call_effect::reads:
            return "reads";
        case call_effect::emits:
            return "emits";
        case call_effect::moves:
            return "moves";
        case call_effect::switches_off:
            return "switches off";
        case call_effect::configures:
            return "configures";
    }
    return "?";
}

const char* arg_type_name(arg_type t) {
    switch (t) {
        case arg_type::u8:
            return "u8";
        case arg_type::u16:
            return "u16";
        case arg_type::u32:
            return "u32";
        case arg_type::position:
            return "position";
        case arg_type::motion:
            return "motion";
    }
    return "?";
}

// The rows are static, so this span and the pointers from the find functions stay valid for the
// whole run of the program.
std::span<const call_row> catalogue() { return rows; }

std::span<const arg> arguments(const call_row& row) {
    std::size_t n = 0;
    // The size is tested before the name, so a row that uses all max_args slots ends there without
    // a read past the array. The span returned looks into the row itself, which has to outlive it.
    while (n < row.args.size() && row.args[n].name != nullptr) {
        ++n;
    }
    return {row.args.data(), n};
}

const call_row* find_call(const std::string& call) {
    for (const auto& row : rows) {
        if (call == row.call) {
            return &row;
        }
    }
    // An unknown name is an ordinary outcome, not an error, so the caller has to test for null.
    return nullptr;
}

const call_row* find_cli(device d, const std::string& cli) {
    // Relies on the order of the table: focus_single_focus stands before
    // focus_single_focus_timeout, so "single-focus" gives the row without arguments. The device is
    // part of the search, and a subcommand asked of the wrong one is not found.
    for (const auto& row : rows) {
        // The first of two rows that share a subcommand (single-focus) stands for it.
        if (row.device == d && row.cli != nullptr && cli == row.cli) {
            return &row;
        }
    }
    return nullptr;
}

const call_row* find_action(const std::string& action, const std::string& picked) {
    for (const auto& row : rows) {
        // Rows without an action are passed over, which is why "single_focus" leads to the variant
        // with a deadline. The picked value counts only where the row has a picks member;
        // elsewhere any text will do.
        if (row.action != nullptr && action == row.action &&
            (row.picks.member == nullptr || picked == row.picks.value)) {
            return &row;
        }
    }
    return nullptr;
}

std::size_t named_values::index(std::string_view name) const {
    const auto args = arguments(row_);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (name == args[i].name) {
            return i;
        }
    }
    // Thrown when an adapter and its row disagree on a name, which is a mistake in the table and
    // not in what a user typed.
    throw std::logic_error(std::string(row_.call) + " has no argument " + std::string(name));
}

std::string help_text(const call_row& row) {
    std::string text = row.help;
    const auto at = text.find("{code}");
    if (at != std::string::npos && row.code) {
        char code[8];
        // The buffer holds the six characters of a text such as (0x0C) and the closing zero. The
        // replaced length, 6, is that of "{code}". A row without a code keeps its help as written.
        std::snprintf(code, sizeof code, "(0x%02X)", *row.code);
        text.replace(at, 6, code);
    }
    return text;
}

std::size_t payload_size(const call_row& row) {
    if (!row.code) {
        return 0;
    }
    // Has to count exactly what payload_of writes, because frame_size and, through it, the time
    // limit of a call rest on this number.
    std::size_t n = row.lead ? 1 : 0;
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Where deadline_arg is empty, comparing it with an index gives unequal every time, so all
        // the arguments are counted.
        if (row.deadline_arg != i) {
            n += wire_size(args[i].type);
        }
    }
    return n;
}

std::vector<std::uint8_t> payload_of(const call_row& row, const values& v) {
    std::vector<std::uint8_t> out;
    if (!row.code) {
        return out;
    }
    if (row.lead) {
        out.push_back(payload_lead);
    }
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (row.deadline_arg == i) {
            // The deadline only tells the host how long to wait, so no byte of it goes into the
            // frame.
            continue;
        }
        const auto& m = v.at[i].motion;
        if (args[i].type == arg_type::motion) {
            for (const auto member :
                 {static_cast<std::int64_t>(m.position), std::int64_t{m.param1}, std::int64_t{m.param2}}) {
                // Each member is cut to its low two bytes: {-2, 1, 0} gives FE FF 01 00 00 00.
                put_low_first(out, static_cast<std::uint64_t>(member), 2);
            }
        } else {
            put_low_first(out, static_cast<std::uint64_t>(v.at[i].number), wire_size(args[i].type));
        }
    }
    return out;
}

std::vector<std::uint8_t> frame_of(const call_row& row, const values& v, std::uint8_t axis_header) {
    if (!row.code) {
        // A call without a code sends nothing, so the result is empty and not a frame of six bytes
        // without payload. frame_size gives 0 for the same rows.
        return {};
    }
    constexpr std::uint8_t host_direction = 0x01;
    // axis_header is used for axis rows only; a focus frame has the fixed header of its protocol
    // whatever is passed in.
    return frame_bytes(row.device == device::focus ? line::focus_header : axis_header, host_direction, *row.code,
                       payload_of(row, v));
}

values distinct_values(const call_row& row) {
    values v;
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The panel's range goes before the general one. For the single-focus deadline it starts
        // at 1, so the value chosen here is not the 0 that means waiting without end.
        const auto b = args[i].action_accepts.value_or(args[i].accepts);
        const auto k = static_cast<std::int64_t>(i);
        // Arguments differ from each other and in their own two bytes, so swapped arguments or
        // swapped bytes show up in a frame. Wider ones run 0x1234, 0x1436, 0x1638, 0x183A, 8-bit
        // ones 0xA5, 0xA4 and so on, unless the range clamps them.
        v.at[i].number = std::clamp(args[i].type == arg_type::u8 ? 0xA5 - k : 0x1234 + 0x0202 * k, b.min, b.max);
        // Filled in whatever the type is; payload_of reads either the number or the motion, by the
        // type. The first motion goes out as 2E FB 0B 0A 0D 0C.
        v.at[i].motion = axis_motion{static_cast<std::int16_t>(-1234 - k), static_cast<std::uint16_t>(0x0A0B + k),
                                     static_cast<std::uint16_t>(0x0C0D + k)};
    }
    return v;
}

std::uint32_t frame_size(const call_row& row) {
    // A frame is its payload and six bytes: header, direction, length, command, CRC.
    return row.code ? static_cast<std::uint32_t>(payload_size(row) + 6) : 0;
}

std::optional<std::uint32_t> longest_ms(const call_row& row, const values& v) {
    const auto bytes = frame_size(row);
    // Write time counts only for a call that sends something. An upload read comes to its 500 ms
    // of waiting, while the system information, a frame of 7 bytes, comes to 570 + 2000 = 2570 ms.
    const std::uint32_t write = bytes == 0 ? 0 : write_bound_ms(bytes);
    if (!row.deadline_arg) {
        return write + row.waits_ms;
    }
    const auto deadline = v.u32(*row.deadline_arg);
    if (deadline == 0) {
        // No value stands for no upper limit, so a caller cannot mistake it for a time of 0 ms.
        return std::nullopt;
    }
    // Added in 64 bits and then capped. A deadline of 1000 gives 570 + 20 + 1000 = 1590 ms; one
    // close to UINT32_MAX would wrap round to a few hundred milliseconds in 32 bits.
    const std::uint64_t total = std::uint64_t{write} + row.waits_ms + deadline;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
}

bool may_have_switched_on(const call_row& row, std::int32_t result) {
    static_assert(ZORVANE_ERR_NULL == KELMIR_ERR_NULL && ZORVANE_ERR_NOT_OPEN == KELMIR_ERR_NOT_OPEN);
    // Only a null handle and a port that is not open count as proof that nothing was switched on.
    // After any other failure, such as a missing acknowledgement, the device may have acted all
    // the same, so the answer is yes.
    return row.switches_on != nullptr && result != ZORVANE_ERR_NULL && result != ZORVANE_ERR_NOT_OPEN;
}

// Builds the report from the row and the values alone, without running anything. perform_call
// takes its arguments and motions from here, so the announced call and the reported one agree.
call_report announce(const call_row& row, const values& v) {
    call_report r{row.device, row.call, {}, row.reads_as};
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        r.args.push_back(number_text(args[i], v.at[i]));
    }
    if (row.reads_as == call_kind::axis_move) {
        const named_values named(row, v);
        // A single-axis row gives one motion under its own letter, a three-axis row gives x, y and
        // z in that order.
        if (row.axis != 0) {
            r.motions = {motion_arg{row.axis, named.i32("position"), named.u32("param1"), named.u32("param2")}};
        } else {
            r.motions = motions_of(named.motion("x"), named.motion("y"), named.motion("z"));
        }
    }
    return r;
}

call_report perform_call(const call_row& row, focus_handle_t* focus, axis_handle_t* axis, const values& v) {
    const auto before = announce(row, v);
    const named_values named(row, v);
    // The lambdas fill this by reference while the call runs, so it has to be declared before
    // them; it moves into the report only on success.
    std::vector<field> record;
    // Only the handle of the row's own device is passed on, so the other one may be null.
    call_report r = row.device == device::focus ? focus_call(focus, before.call, before.args, row.reads_as,
                                                             [&] { return row.run_focus(focus, named, record); })
                                                : axis_call(axis, before.call, before.args, row.reads_as,
                                                            [&] { return row.run_axis(axis, named, record); });
    r.motions = before.motions;
    static_assert(ZORVANE_OK == KELMIR_OK);
    if (r.result == ZORVANE_OK) {
        r.record = std::move(record);
    }
    return r;
}

}  // namespace zk::host
