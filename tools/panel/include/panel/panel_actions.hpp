// What the panel's page may ask for, checked before anything reaches a device: one JSON
// object per request, {"action": NAME, ...arguments}. Every argument is required unless
// said otherwise, must be a JSON integer in its range, and no other member is allowed, so
// a typing error in the page or a forged request is refused with a reason and nothing sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace zk::panel {

enum class device : std::uint8_t { focus, axis, none };

enum class action_kind : std::uint8_t {
    arm,               // armed: true|false
    laser_on,          // power 0..255
    laser_off,         //
    laser_power,       // power 0..255
    lift,              // value 0..255
    single_focus,      // deadline_ms 1..longest_focus_deadline_ms
    query_result,      //
    sys_info,          //
    trigger_set,       //
    trigger_fire,      //
    move_axis,         // axis "x"|"y"|"z", position -32768..32767, param1/param2 0..65535 (optional, 0)
    move_xyz,          // mode "abs"|"rel", x/y/z: {position, param1?, param2?}
    jog,               // axis, step -32768..32767 but not 0: that axis to its last target plus step
    continuous_focus,  //
    single_range,      //
    continuous_range,  //
    calib_mode,        //
    calib_move,        // a 0..255, b 0..65535
    calib_save,        //
    fixed_cycle,       // a, b 0..65535
    auto_descend,      //
    time_get,          //
    time_set,          // word0, word2, word4, word6 0..65535
    power_off,         //
};

struct motion {
    std::int16_t position = 0;
    std::uint16_t param1 = 0;
    std::uint16_t param2 = 0;
};

struct action {
    action_kind kind = action_kind::arm;
    bool armed = false;                    // arm
    std::uint32_t value = 0;               // power, lift value, deadline
    int axis = 0;                          // 0 X, 1 Y, 2 Z: move_axis, jog
    bool relative = false;                 // move_xyz
    std::array<motion, 3> xyz{};           // move_xyz; move_axis uses xyz[axis]
    std::int32_t step = 0;                 // jog
    std::uint32_t b = 0;                   // calib_move b, fixed_cycle b (a in value)
    std::array<std::uint16_t, 4> words{};  // time_set
};

// The longest single focus the panel offers. It is the panel's longest device call, and a
// laser off asked for meanwhile waits for it to end: with at most 3 s here (and at most
// 2 s for any other call) laser off reaches the controller within 5 s of being asked.
inline constexpr std::uint32_t longest_focus_deadline_ms = 3000;

// The action, or a sentence saying what is wrong with the request.
std::variant<action, std::string> parse_action(const nlohmann::json& request);
// The same from the request body; a body that is not one JSON object is refused, and so
// is one with a repeated member name or a NUL character anywhere in a string.
std::variant<action, std::string> parse_action(const std::string& body);

// Which device the action talks to (none for arm).
device device_of(action_kind kind);
// Commands that move something, make the laser emit or change what the controller keeps:
// refused while the controls are not armed. Single focus drives the focus actuator and the
// triggers start one, so they count too. What only reads (the result, the system
// information, the time) or only stops and switches off (laser off, power off) never
// needs arming: making the machine safer is always allowed.
bool needs_arming(action_kind kind);
// What only stops or switches off (laser off, power off): each has a place of its own ahead
// of every other call, is never refused as busy, and one waiting takes in the same asks
// that come after it.
bool only_stops(action_kind kind);
// What switches the laser on or starts a mode that runs by itself (continuous focus or
// ranging, fixed cycle, automatic descent): the panel switches the laser off again when
// the controls are disarmed, the last page goes or the panel ends.
bool switches_on(action_kind kind);

// Every action kind, in the order of the table above.
const std::array<action_kind, 24>& all_action_kinds();

const char* action_name(action_kind kind);

}  // namespace zk::panel
