#include "host/catalogue.hpp"

#include "host/calls.hpp"

namespace zk::host {
namespace {

// ---- The libraries' schedules, as their headers give them ----------------------------

// A frame is its payload and six bytes: header, direction, length, command, CRC.
constexpr std::uint32_t frame_of(std::uint32_t payload) { return payload + 6; }

// An acknowledged command polls 30 times, 50 ms apart.
constexpr std::uint32_t ack_wait_ms = 30 * 50;
// A single focus is checked every 20 ms and may run one check beyond its deadline.
constexpr std::uint32_t focus_check_ms = 20;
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

// A command the controller acknowledges, with `payload` bytes.
constexpr call_row acknowledged(const char* call, call_effect kind, std::uint32_t payload, const char* cli,
                                const char* action, const char* help, focus_run run) {
    return {.call = call,
            .device = device::focus,
            .kind = kind,
            .result = call_kind::focus_command,
            .cli = cli,
            .action = action,
            .needs_arming = kind != call_effect::reads && kind != call_effect::switches_off,
            .writes = frame_of(payload),
            .waits_ms = ack_wait_ms,
            .help = help,
            .run_focus = run};
}

constexpr call_row with_args(call_row row, std::array<arg, max_args> args) {
    row.args = args;
    return row;
}

// What the call leaves on, and the call that undoes it.
constexpr call_row switching_on(call_row row, const char* what, const char* off_by) {
    row.switches_on = what;
    row.switched_off_by = off_by;
    return row;
}

// What the call leaves on where no call of the command set undoes it, and why.
constexpr call_row leaving_on(call_row row, const char* what, const char* why) {
    row.switches_on = what;
    row.cannot_undo = why;
    return row;
}

// Laser off ends the emission only; the modes that run by themselves have no stop command
// of their own, and power off (which never needs arming) ends every one of them.
constexpr const char* laser_off = "focus_laser_off";
constexpr const char* power_off = "focus_power_off";

constexpr call_row into_mode(call_row row, const char* mode) {
    row.mode = mode;
    return row;
}

constexpr call_row single_axis(const char* call, char axis, const char* cli, const char* help, axis_run run) {
    return {.call = call,
            .device = device::axis,
            .kind = call_effect::moves,
            .result = call_kind::axis_move,
            .args = single_axis_args,
            .cli = cli,
            .action = "move_axis",
            .picks = {"axis", axis == 'x'   ? "x"
                              : axis == 'y' ? "y"
                                            : "z"},
            .needs_arming = true,
            .writes = frame_of(6),
            .axis = axis,
            .help = help,
            .run_axis = run};
}

constexpr call_row three_axis(const char* call, const char* mode, bool relative, const char* cli, const char* help,
                              axis_run run) {
    return {.call = call,
            .device = device::axis,
            .kind = call_effect::moves,
            .result = call_kind::axis_move,
            .args = three_axis_args,
            .cli = cli,
            .action = "move_xyz",
            .picks = {"mode", mode},
            .needs_arming = true,
            .writes = frame_of(18),
            .relative = relative,
            .help = help,
            .run_axis = run};
}

template <std::int32_t (*fn)(focus_handle_t*)>
std::int32_t plain(focus_handle_t* h, const values&, std::vector<field>&) {
    return fn(h);
}

template <std::int32_t (*fn)(focus_handle_t*, std::uint8_t)>
std::int32_t one_byte(focus_handle_t* h, const values& v, std::vector<field>&) {
    return fn(h, v.u8(0));
}

template <std::int32_t (*fn)(axis_handle_t*, std::int32_t, std::int32_t, std::int32_t)>
std::int32_t move_one(axis_handle_t* h, const values& v, std::vector<field>&) {
    return fn(h, v.i32(0), v.i32(1), v.i32(2));
}

template <std::int32_t (*fn)(axis_handle_t*, const axis_motion*, const axis_motion*, const axis_motion*)>
std::int32_t move_three(axis_handle_t* h, const values& v, std::vector<field>&) {
    return fn(h, &v.motion(0), &v.motion(1), &v.motion(2));
}

using enum call_effect;

// zkctl lists its subcommands in this order.
const call_row rows[] = {
    into_mode(switching_on(acknowledged("focus_continuous_focus", moves, 1, "continuous-focus", "continuous_focus",
                                        "start continuous focus (0xA2)", plain<focus_continuous_focus>),
                           "continuous focus", power_off),
              "continuous focus"),
    into_mode(switching_on(acknowledged("focus_calib_mode", configures, 1, "calib-mode", "calib_mode",
                                        "enter calibration mode (0xA3)", plain<focus_calib_mode>),
                           "calibration mode", power_off),
              "calibration"),
    into_mode(acknowledged("focus_calib_save", configures, 1, "calib-save", "calib_save", "save the calibration (0xA5)",
                           plain<focus_calib_save>),
              "idle"),
    acknowledged("focus_laser_off", switches_off, 1, "laser-off", "laser_off", "switch the laser off (0xA7)",
                 plain<focus_laser_off>),
    into_mode(acknowledged("focus_single_range", emits, 1, "single-range", "single_range", "single ranging (0xA9)",
                           plain<focus_single_range>),
              "idle"),
    into_mode(switching_on(acknowledged("focus_continuous_range", emits, 1, "continuous-range", "continuous_range",
                                        "continuous ranging (0xAA)", plain<focus_continuous_range>),
                           "continuous ranging", power_off),
              "continuous ranging"),
    leaving_on(acknowledged("focus_ext_trigger_set", configures, 1, "ext-trigger-set", "trigger_set",
                            "arm the external trigger (0xAC)", plain<focus_ext_trigger_set>),
               "the armed external trigger",
               "no call disarms the external trigger without firing it: it stays armed until it fires"),
    acknowledged("focus_ext_trigger_fire", moves, 1, "ext-trigger-fire", "trigger_fire",
                 "fire the external trigger (0xAD)", plain<focus_ext_trigger_fire>),
    into_mode(switching_on(acknowledged("focus_auto_descend", moves, 1, "auto-descend", "auto_descend",
                                        "automatic descent (0xC1)", plain<focus_auto_descend>),
                           "automatic descent", power_off),
              "automatic descent"),
    acknowledged("focus_sync_time_get", reads, 1, "sync-time-get", "time_get",
                 "ask for the synchronised time; only the acknowledgement is reported (0xC7)",
                 plain<focus_sync_time_get>),
    into_mode(acknowledged("focus_power_off", switches_off, 1, "power-off", "power_off",
                           "power the controller off (0xD1)", plain<focus_power_off>),
              "off"),
    with_args(switching_on(acknowledged("focus_laser_on", emits, 2, "laser-on", "laser_on",
                                        "switch the laser on at a power value (0xA6)", one_byte<focus_laser_on>),
                           "the laser", laser_off),
              {u8_arg("v", "value", "power")}),
    with_args(acknowledged("focus_laser_power", configures, 2, "laser-power", "laser_power",
                           "set the laser power (0xA8)", one_byte<focus_laser_power>),
              {u8_arg("v", "value", "power")}),
    // Put back with the value it had before the tool first changed it.
    with_args(switching_on(acknowledged("focus_lift_control", moves, 1, "lift-control", "lift", "lift control (0xAB)",
                                        one_byte<focus_lift_control>),
                           "the lift", "focus_lift_control"),
              {u8_arg("v", "value", "value")}),
    with_args(acknowledged("focus_calib_move", moves, 3, "calib-move", "calib_move",
                           "calibration move: an 8-bit and a 16-bit value (0xA4)",
                           [](focus_handle_t* h, const values& v, std::vector<field>&) {
                               return focus_calib_move(h, v.u8(0), v.u16(1));
                           }),
              {u8_arg("a", "a", "a"), u16_arg("b", "b", "b", "16-bit value, 0-65535")}),
    into_mode(switching_on(with_args(acknowledged("focus_fixed_cycle", moves, 5, "fixed-cycle", "fixed_cycle",
                                                  "fixed-cycle operation: two 16-bit values (0xC2)",
                                                  [](focus_handle_t* h, const values& v, std::vector<field>&) {
                                                      return focus_fixed_cycle(h, v.u16(0), v.u16(1));
                                                  }),
                                     {u16_arg("a", "a", "a", "16-bit value, 0-65535"),
                                      u16_arg("b", "b", "b", "16-bit value, 0-65535")}),
                           "the fixed cycle", power_off),
              "fixed cycle"),
    with_args(acknowledged("focus_sync_time_set", configures, 9, "sync-time-set", "time_set",
                           "set the synchronised time: four 16-bit words (0xC6)",
                           [](focus_handle_t* h, const values& v, std::vector<field>&) {
                               const focus_sync_time t{v.u16(0), v.u16(1), v.u16(2), v.u16(3)};
                               return focus_sync_time_set(h, &t);
                           }),
              {u16_arg("word0", "w0", "word0", "word0"), u16_arg("word2", "w2", "word2", "word2"),
               u16_arg("word4", "w4", "word4", "word4"), u16_arg("word6", "w6", "word6", "word6")}),
    {.call = "focus_single_focus",
     .device = device::focus,
     .kind = moves,
     .result = call_kind::single_focus,
     .cli = "single-focus",
     .needs_arming = true,
     .mode = "idle",
     .writes = frame_of(1),
     .waits_ms = single_focus_deadline_ms + focus_check_ms,
     .help = "single focus (0xA1), waiting for its outcome: 5000 ms, or --timeout MS (0: no deadline)",
     .run_focus = plain<focus_single_focus>},
    {.call = "focus_single_focus_timeout",
     .device = device::focus,
     .kind = moves,
     .result = call_kind::single_focus,
     .args = {{{.name = "timeout_ms",
                .type = arg_type::u32,
                .accepts = {0, UINT32_MAX},
                .cli = "--timeout",
                .action = "deadline_ms",
                .help = "deadline in ms after the write; 0 waits until an outcome or Ctrl-C",
                .action_accepts = bounds{1, panel_focus_deadline_ms}}}},
     .cli = "single-focus",
     .action = "single_focus",
     .needs_arming = true,
     .mode = "idle",
     .writes = frame_of(1),
     .waits_ms = focus_check_ms,
     .deadline_arg = 0,
     .help = "single focus (0xA1), waiting for its outcome: 5000 ms, or --timeout MS (0: no deadline)",
     .run_focus = [](focus_handle_t* h, const values& v,
                     std::vector<field>&) { return focus_single_focus_timeout(h, v.u32(0)); }},
    {.call = "focus_query_result",
     .device = device::focus,
     .kind = reads,
     .result = call_kind::query_result,
     .cli = "query-result",
     .action = "query_result",
     .waits_ms = result_wait_ms,
     .help = "collect a result frame (kind 2 or 3) the controller has sent; sends nothing",
     .run_focus =
         [](focus_handle_t* h, const values&, std::vector<field>& record) {
             focus_result out{};
             const auto r = focus_query_result(h, &out);
             if (r == ZORVANE_OK) {
                 record = fields_of(out);
             }
             return r;
         }},
    {.call = "focus_read_sys_info",
     .device = device::focus,
     .kind = reads,
     .result = call_kind::sys_info,
     .cli = "sys-info",
     .action = "sys_info",
     .writes = frame_of(1),
     .waits_ms = sys_info_wait_ms,
     .help = "read the controller's system information (0xF5)",
     .run_focus =
         [](focus_handle_t* h, const values&, std::vector<field>& record) {
             focus_sys_info out{};
             const auto r = focus_read_sys_info(h, &out);
             if (r == ZORVANE_OK) {
                 record = fields_of(out);
             }
             return r;
         }},

    single_axis("axis_x_move", 'x', "move-x", "move the X axis (0xA1)", move_one<axis_x_move>),
    single_axis("axis_y_move", 'y', "move-y", "move the Y axis (0xA2)", move_one<axis_y_move>),
    single_axis("axis_z_move", 'z', "move-z", "move the Z axis (0xA3)", move_one<axis_z_move>),
    three_axis("axis_xyz_abs_move", "abs", false, "move-abs", "three-axis absolute move (0xA5)",
               move_three<axis_xyz_abs_move>),
    three_axis("axis_xyz_rel_move", "rel", true, "move-rel", "three-axis relative move (0xA4)",
               move_three<axis_xyz_rel_move>),
    {.call = "axis_read_upload",
     .device = device::axis,
     .kind = reads,
     .result = call_kind::axis_upload,
     .cli = "read-upload",
     .waits_ms = upload_wait_ms,
     .help = "read the latest upload frame the platform has sent; sends nothing",
     .run_axis =
         [](axis_handle_t* h, const values&, std::vector<field>& record) {
             axis_upload_data out{};
             const auto r = axis_read_upload(h, &out);
             if (r == KELMIR_OK) {
                 record = fields_of(out);
             }
             return r;
         }},
    {.call = "axis_flush",
     .device = device::axis,
     .kind = reads,
     .result = call_kind::flush,
     .cli = "flush",
     .help = "discard what the port has received and not yet read",
     .run_axis =
         [](axis_handle_t* h, const values&, std::vector<field>&) {
             axis_flush(h);
             return std::int32_t{0};  // returns nothing; reported as 0
         }},
};

std::string number_text(const arg& a, const value& v) {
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

std::span<const call_row> catalogue() { return rows; }

std::span<const arg> arguments(const call_row& row) {
    std::size_t n = 0;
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
    return nullptr;
}

const call_row* find_cli(device d, const std::string& cli) {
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
        if (row.action != nullptr && action == row.action &&
            (row.picks.member == nullptr || picked == row.picks.value)) {
            return &row;
        }
    }
    return nullptr;
}

std::optional<std::uint32_t> longest_ms(const call_row& row, const values& v) {
    const std::uint32_t write = row.writes == 0 ? 0 : write_bound_ms(row.writes);
    if (!row.deadline_arg) {
        return write + row.waits_ms;
    }
    const auto deadline = v.u32(*row.deadline_arg);
    if (deadline == 0) {
        return std::nullopt;
    }
    const std::uint64_t total = std::uint64_t{write} + row.waits_ms + deadline;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total);
}

bool may_have_switched_on(const call_row& row, std::int32_t result) {
    static_assert(ZORVANE_ERR_NULL == KELMIR_ERR_NULL && ZORVANE_ERR_NOT_OPEN == KELMIR_ERR_NOT_OPEN);
    return row.switches_on != nullptr && result != ZORVANE_ERR_NULL && result != ZORVANE_ERR_NOT_OPEN;
}

call_report announce(const call_row& row, const values& v) {
    call_report r{row.device, row.call, {}, row.result};
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        r.args.push_back(number_text(args[i], v.at[i]));
    }
    if (row.result == call_kind::axis_move) {
        if (row.axis != 0) {
            r.motions = {motion_arg{row.axis, v.i32(0), v.u32(1), v.u32(2)}};
        } else {
            r.motions = motions_of(v.motion(0), v.motion(1), v.motion(2));
        }
    }
    return r;
}

call_report perform_call(const call_row& row, focus_handle_t* focus, axis_handle_t* axis, const values& v) {
    const auto before = announce(row, v);
    std::vector<field> record;
    call_report r =
        row.device == device::focus
            ? focus_call(focus, before.call, before.args, row.result, [&] { return row.run_focus(focus, v, record); })
            : axis_call(axis, before.call, before.args, row.result, [&] { return row.run_axis(axis, v, record); });
    r.motions = before.motions;
    static_assert(ZORVANE_OK == KELMIR_OK);
    if (r.result == ZORVANE_OK) {
        r.record = std::move(record);
    }
    return r;
}

}  // namespace zk::host
