// What the panel's page may ask for, checked before anything reaches a device: one JSON
// object per request, {"action": NAME, ...arguments}. The actions are the call catalogue's
// (host/catalogue.hpp: each row's panel name, its arguments' member names and ranges, its
// arming rule) and two of the panel's own: "arm" (armed: true|false; page: the id of the
// page's lease, needed to arm) and "jog" (axis "x"|"y"|"z", step -32768..32767 but not 0:
// that axis to its last target plus step).
// Every argument is required unless its row gives a fallback, must be a JSON integer in
// its range, and no other member is allowed, so a typing error in the page or a forged
// request is refused with a reason and nothing sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/catalogue.hpp"
#include "host/json.hpp"

namespace zk::panel {

inline constexpr const char* arm_action = "arm";
inline constexpr const char* jog_action = "jog";

struct action {
    std::string name;                          // "laser_on", "arm", "jog"
    const zk::host::call_row* call = nullptr;  // the library call; for a jog, its axis's move; null for arm
    zk::host::values args{};                   // the call's arguments in its row's order (a jog: none yet)
    bool armed = false;                        // arm
    std::string page{};                        // arm: the page whose lease arms it (may be empty to disarm)
    std::int32_t step = 0;                     // jog: the displacement from the axis's last target

    // The action of a call without arguments (laser off, the probe's system information).
    static action of(const zk::host::call_row& row) { return {row.action, &row}; }
};

// The longest single focus the panel offers (see host/catalogue.hpp).
inline constexpr std::uint32_t longest_focus_deadline_ms = zk::host::panel_focus_deadline_ms;

// The action, or a sentence saying what is wrong with the request.
std::variant<action, std::string> parse_action(const nlohmann::json& request);
// The same from the request body; a body that is not one JSON object is refused, and so
// is one with a repeated member name or a NUL character anywhere in a string.
std::variant<action, std::string> parse_action(const std::string& body);

// A page's renewal of its lease (POST /api/lease): {"page": ID, "visible": true|false}, the
// id 8 to 64 letters, digits, '_' or '-', no other member.
struct lease_request {
    std::string page;
    bool visible = true;
};
std::variant<lease_request, std::string> parse_lease(const std::string& body);

// What a call that succeeded means for the controller's state as the page shows it, by the
// catalogue's row (the mode it leaves is the row's own column); a member names the
// argument whose value it takes.
struct controller_change {
    std::optional<bool> laser{};    // on or off afterwards
    const char* power = nullptr;    // the laser's power becomes this argument's value
    bool power_unknown = false;     // the power set before no longer holds (power off)
    const char* lift = nullptr;     // the lift becomes this argument's value
    std::optional<bool> trigger{};  // the external trigger armed afterwards
};
// The record a call's report is kept as, whatever its result: the last single focus
// ("focus"), result query ("result") or system information ("sys_info", on success).
struct call_meaning {
    const char* call = nullptr;
    controller_change on_success{};
    const char* outcome = nullptr;
};
// The meaning of a row's call; null for a call that changes none of it.
const call_meaning* meaning_of(const zk::host::call_row& row);
// Every meaning, one per call.
std::span<const call_meaning> call_meanings();
// The value of the row's argument whose panel member is `member`.
std::int64_t argument(const zk::host::call_row& row, const zk::host::values& v, const char* member);

// Every action's name: arm, the catalogue's in its order, jog.
const std::vector<std::string>& action_names();

// Which device the action talks to (none for arm).
std::optional<zk::host::device> device_of(const action& a);
// Commands that move something, make the laser emit or change what the controller keeps:
// refused while the controls are not armed (the catalogue's rule; a jog moves). What only
// reads or only stops and switches off never needs arming: making the machine safer is
// always allowed.
bool needs_arming(const action& a);
// What only stops or switches off (laser off, power off): each has a place of its own ahead
// of every other call, is never refused as busy, and one waiting takes in the same asks
// that come after it.
bool only_stops(const action& a);
// What switches the laser on or starts a mode that runs by itself: the panel switches it
// off again (with the row's switched_off_by) when the controls are disarmed, the last page
// goes or the panel ends.
bool switches_on(const action& a);

// The catalogue's actions as the page renders its controls from them (GET /api/actions),
// in the catalogue's order: [{"name", "device", "effect", "needs_arming",
// "only_stops", "switches_on", "switched_off_by": the action that undoes it or null,
// "cannot_undo": why nothing undoes it or null, "on_success": {"laser": bool or null,
// "power": member or null, "power_unknown": bool, "lift": member or null, "mode": text or
// null, "trigger": bool or null}, "outcome": "focus", "result", "sys_info" or null,
// "calls": the library calls it stands for (a call event names its call), "pick": null or
// {"member", "choices"}, "args": [{"member", "type", "min", "max", "fallback", "first": where
// the page's field starts, or null}]}]. A motion's min and max are its position's; its
// param1 and param2 take 0 to 65535 and default to 0.
zk::host::json describe_actions();

// The same by an action's name, for any of action_names().
std::optional<zk::host::device> device_of(const std::string& name);
bool needs_arming(const std::string& name);
bool only_stops(const std::string& name);
bool switches_on(const std::string& name);

}  // namespace zk::panel
