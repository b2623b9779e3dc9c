#include "panel/panel_actions.hpp"

#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

namespace zk::panel {
namespace {

using nlohmann::json;

struct action_entry {
    const char* name;
    action_kind kind;
};

constexpr action_entry actions[] = {
    {"arm", action_kind::arm},
    {"laser_on", action_kind::laser_on},
    {"laser_off", action_kind::laser_off},
    {"laser_power", action_kind::laser_power},
    {"lift", action_kind::lift},
    {"single_focus", action_kind::single_focus},
    {"query_result", action_kind::query_result},
    {"sys_info", action_kind::sys_info},
    {"trigger_set", action_kind::trigger_set},
    {"trigger_fire", action_kind::trigger_fire},
    {"move_axis", action_kind::move_axis},
    {"move_xyz", action_kind::move_xyz},
    {"jog", action_kind::jog},
    {"continuous_focus", action_kind::continuous_focus},
    {"single_range", action_kind::single_range},
    {"continuous_range", action_kind::continuous_range},
    {"calib_mode", action_kind::calib_mode},
    {"calib_move", action_kind::calib_move},
    {"calib_save", action_kind::calib_save},
    {"fixed_cycle", action_kind::fixed_cycle},
    {"auto_descend", action_kind::auto_descend},
    {"time_get", action_kind::time_get},
    {"time_set", action_kind::time_set},
    {"power_off", action_kind::power_off},
};

constexpr std::size_t kind_count = sizeof actions / sizeof actions[0];

// A body's structure before it is read as values: nlohmann-json keeps the last of two
// members of the same name and passes a NUL in a string on, so both are looked for here.
class strict_json : public nlohmann::json_sax<json> {
public:
    std::string why;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& s) override { return no_nul(s); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!no_nul(k)) {
            return false;
        }
        if (!keys_.back().insert(k).second) {
            why = "the member \"" + shorten(k) + "\" appears twice";
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        why = "the request is not valid JSON";
        return false;
    }

    static std::string shorten(const std::string& s) { return s.size() > 24 ? s.substr(0, 21) + "..." : s; }

private:
    bool no_nul(const std::string& s) {
        if (s.find('\0') != std::string::npos) {
            why = "the request holds a NUL character";
            return false;
        }
        return true;
    }
    std::vector<std::set<std::string>> keys_;
};

// Failures travel as this exception inside the parser only.
struct refusal {
    std::string why;
};

// A short rendering of what was given, for the message.
std::string shown(const json& v) {
    auto text = v.dump();
    if (text.size() > 40) {
        text = text.substr(0, 37) + "...";
    }
    return text;
}

void only_members(const json& object, std::initializer_list<const char*> allowed, const std::string& where) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* name : allowed) {
            known = known || key == name;
        }
        if (!known) {
            // As much of the name as says which one it is; the rest of a long one is noise.
            throw refusal{where + "unknown member \"" + strict_json::shorten(key) + "\""};
        }
    }
}

long long integer(const json& object, const char* name, long long min, long long max,
                  const std::optional<long long>& fallback = std::nullopt, const std::string& where = {}) {
    const auto it = object.find(name);
    const std::string label = where + name;
    if (it == object.end()) {
        if (fallback) {
            return *fallback;
        }
        throw refusal{label + " is missing"};
    }
    const auto range = " (an integer from " + std::to_string(min) + " to " + std::to_string(max) + ")";
    if (!it->is_number_integer()) {
        throw refusal{label + " must be a number" + range + ", not " + shown(*it)};
    }
    long long v = 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) {
            throw refusal{label + " " + std::to_string(u) + " is out of range" + range};
        }
        v = static_cast<long long>(u);
    } else {
        v = it->get<long long>();
    }
    if (v < min || v > max) {
        throw refusal{label + " " + std::to_string(v) + " is out of range" + range};
    }
    return v;
}

std::string text(const json& object, const char* name, std::initializer_list<const char*> allowed) {
    const auto it = object.find(name);
    std::string choices;
    for (const char* a : allowed) {
        choices += choices.empty() ? "" : ", ";
        choices += std::string("\"") + a + "\"";
    }
    if (it == object.end()) {
        throw refusal{std::string(name) + " is missing (one of " + choices + ")"};
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        for (const char* a : allowed) {
            if (s == a) {
                return s;
            }
        }
    }
    throw refusal{std::string(name) + " must be one of " + choices + ", not " + shown(*it)};
}

int axis_of(const json& object) {
    const auto a = text(object, "axis", {"x", "y", "z"});
    return a == "x" ? 0 : a == "y" ? 1 : 2;
}

motion motion_of(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw refusal{std::string(name) + " is missing"};
    }
    if (!it->is_object()) {
        throw refusal{std::string(name) + " must be an object {\"position\": ..., \"param1\": ..., \"param2\": ...}"};
    }
    const std::string where = std::string(name) + ".";
    only_members(*it, {"position", "param1", "param2"}, where);
    motion m;
    m.position = static_cast<std::int16_t>(integer(*it, "position", INT16_MIN, INT16_MAX, std::nullopt, where));
    m.param1 = static_cast<std::uint16_t>(integer(*it, "param1", 0, UINT16_MAX, 0, where));
    m.param2 = static_cast<std::uint16_t>(integer(*it, "param2", 0, UINT16_MAX, 0, where));
    return m;
}

action parse(const json& request) {
    if (!request.is_object()) {
        throw refusal{"the request must be a JSON object"};
    }
    const auto name_it = request.find("action");
    if (name_it == request.end() || !name_it->is_string()) {
        throw refusal{"the request names no action"};
    }
    const auto& name = name_it->get_ref<const std::string&>();
    const action_entry* entry = nullptr;
    for (const auto& e : actions) {
        if (name == e.name) {
            entry = &e;
        }
    }
    if (entry == nullptr) {
        throw refusal{"unknown action " + shown(*name_it)};
    }
    action a;
    a.kind = entry->kind;
    switch (a.kind) {
        case action_kind::arm: {
            only_members(request, {"action", "armed"}, {});
            const auto it = request.find("armed");
            if (it == request.end() || !it->is_boolean()) {
                throw refusal{"armed must be true or false"};
            }
            a.armed = it->get<bool>();
            break;
        }
        case action_kind::laser_on:
        case action_kind::laser_power:
            only_members(request, {"action", "power"}, {});
            a.value = static_cast<std::uint32_t>(integer(request, "power", 0, 255));
            break;
        case action_kind::lift:
            only_members(request, {"action", "value"}, {});
            a.value = static_cast<std::uint32_t>(integer(request, "value", 0, 255));
            break;
        case action_kind::single_focus:
            only_members(request, {"action", "deadline_ms"}, {});
            a.value = static_cast<std::uint32_t>(integer(request, "deadline_ms", 1, longest_focus_deadline_ms));
            break;
        case action_kind::laser_off:
        case action_kind::query_result:
        case action_kind::sys_info:
        case action_kind::trigger_set:
        case action_kind::trigger_fire:
        case action_kind::continuous_focus:
        case action_kind::single_range:
        case action_kind::continuous_range:
        case action_kind::calib_mode:
        case action_kind::calib_save:
        case action_kind::auto_descend:
        case action_kind::time_get:
        case action_kind::power_off:
            only_members(request, {"action"}, {});
            break;
        case action_kind::calib_move:
            only_members(request, {"action", "a", "b"}, {});
            a.value = static_cast<std::uint32_t>(integer(request, "a", 0, 255));
            a.b = static_cast<std::uint32_t>(integer(request, "b", 0, UINT16_MAX));
            break;
        case action_kind::fixed_cycle:
            only_members(request, {"action", "a", "b"}, {});
            a.value = static_cast<std::uint32_t>(integer(request, "a", 0, UINT16_MAX));
            a.b = static_cast<std::uint32_t>(integer(request, "b", 0, UINT16_MAX));
            break;
        case action_kind::time_set:
            only_members(request, {"action", "word0", "word2", "word4", "word6"}, {});
            a.words = {static_cast<std::uint16_t>(integer(request, "word0", 0, UINT16_MAX)),
                       static_cast<std::uint16_t>(integer(request, "word2", 0, UINT16_MAX)),
                       static_cast<std::uint16_t>(integer(request, "word4", 0, UINT16_MAX)),
                       static_cast<std::uint16_t>(integer(request, "word6", 0, UINT16_MAX))};
            break;
        case action_kind::move_axis: {
            only_members(request, {"action", "axis", "position", "param1", "param2"}, {});
            a.axis = axis_of(request);
            auto& m = a.xyz[static_cast<std::size_t>(a.axis)];
            m.position = static_cast<std::int16_t>(integer(request, "position", INT16_MIN, INT16_MAX));
            m.param1 = static_cast<std::uint16_t>(integer(request, "param1", 0, UINT16_MAX, 0));
            m.param2 = static_cast<std::uint16_t>(integer(request, "param2", 0, UINT16_MAX, 0));
            break;
        }
        case action_kind::move_xyz:
            only_members(request, {"action", "mode", "x", "y", "z"}, {});
            a.relative = text(request, "mode", {"abs", "rel"}) == "rel";
            a.xyz = {motion_of(request, "x"), motion_of(request, "y"), motion_of(request, "z")};
            break;
        case action_kind::jog:
            only_members(request, {"action", "axis", "step"}, {});
            a.axis = axis_of(request);
            a.step = static_cast<std::int32_t>(integer(request, "step", INT16_MIN, INT16_MAX));
            if (a.step == 0) {
                throw refusal{"step must not be 0"};
            }
            break;
    }
    return a;
}

}  // namespace

std::variant<action, std::string> parse_action(const nlohmann::json& request) {
    try {
        return parse(request);
    } catch (const refusal& r) {
        return r.why;
    }
}

std::variant<action, std::string> parse_action(const std::string& body) {
    strict_json strict;
    if (!json::sax_parse(body, &strict)) {
        return strict.why.empty() ? std::string("the request is not valid JSON") : strict.why;
    }
    const auto request = json::parse(body, nullptr, false);
    if (request.is_discarded()) {
        return std::string("the request is not valid JSON");
    }
    return parse_action(request);
}

device device_of(action_kind kind) {
    switch (kind) {
        case action_kind::arm:
            return device::none;
        case action_kind::move_axis:
        case action_kind::move_xyz:
        case action_kind::jog:
            return device::axis;
        default:
            return device::focus;
    }
}

bool needs_arming(action_kind kind) {
    switch (kind) {
        case action_kind::arm:
        case action_kind::query_result:
        case action_kind::sys_info:
        case action_kind::time_get:
        case action_kind::laser_off:
        case action_kind::power_off:
            return false;
        default:
            return true;
    }
}

bool only_stops(action_kind kind) { return kind == action_kind::laser_off || kind == action_kind::power_off; }

bool switches_on(action_kind kind) {
    switch (kind) {
        case action_kind::laser_on:
        case action_kind::continuous_focus:
        case action_kind::continuous_range:
        case action_kind::fixed_cycle:
        case action_kind::auto_descend:
            return true;
        default:
            return false;
    }
}

const std::array<action_kind, 24>& all_action_kinds() {
    static_assert(kind_count == 24, "all_action_kinds lists every entry of the table");
    static const auto all = [] {
        std::array<action_kind, 24> out{};
        for (std::size_t i = 0; i < kind_count; ++i) {
            out[i] = actions[i].kind;
        }
        return out;
    }();
    return all;
}

const char* action_name(action_kind kind) {
    for (const auto& e : actions) {
        if (e.kind == kind) {
            return e.name;
        }
    }
    return "?";
}

}  // namespace zk::panel
