/*
 * Turns the JSON body of a page's request into a checked action or lease request, or into one
 * sentence saying why it is refused, and answers questions about actions from the host's catalogue
 * of calls. A body is read twice: a structural pass looks for repeated members and NULs, then a
 * second pass builds the values that the checks below read. Those checks throw a refusal at the
 * first problem, and the outer parse functions catch it and hand back its text. Names, arguments
 * and ranges come from the catalogue rows, so the description given to the page and the checks on
 * its requests follow the same data.
 */
#include "panel/panel_actions.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace zk::panel {
namespace {

using nlohmann::json;
using zk::host::arg_type;
using zk::host::call_row;

// A body's structure before it is read as values: nlohmann-json keeps the last of two
// members of the same name and passes a NUL in a string on, so both are looked for here.
class strict_json : public nlohmann::json_sax<json> {
public:
    // Set by the handler that stops the pass, so it gives the first problem in the order of the
    // text; strict_object puts it into the refusal.
    std::string why;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    // Returning false from a handler makes sax_parse stop and report failure, so a NUL ends the
    // pass at once.
    bool string(string_t& s) override { return no_nul(s); }
    bool binary(binary_t&) override { return true; }
    // Each open object gets its own set of names: {"x":{"position":1},"y":{"position":2}} repeats
    // nothing, since the two "position" members live in different sets.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!no_nul(k)) {
            return false;
        }
        // insert reports false in its second member when the name is already there, which is how
        // {"step":1,"step":2} is caught at the second "step".
        if (!keys_.back().insert(k).second) {
            why = "the member \"" + shorten(k) + "\" appears twice";
            return false;
        }
        return true;
    }
    bool end_object() override {
        // Must match the push in start_object, so that back() is the enclosing object's set again
        // when its next member arrives.
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        why = "the request is not valid JSON";
        return false;
    }

    // A text of up to 24 characters stays whole; one of 25 becomes its first 21 plus three dots,
    // 24 again.
    static std::string shorten(const std::string& s) { return s.size() > 24 ? s.substr(0, 21) + "..." : s; }

private:
    bool no_nul(const std::string& s) {
        if (s.find('\0') != std::string::npos) {
            why = "the request holds a NUL character";
            return false;
        }
        return true;
    }
    // A stack of the names seen so far, one set per object still open, the innermost last.
    std::vector<std::set<std::string>> keys_;
};

// Failures travel as this exception inside the parser only.
struct refusal {
    std::string why;
};

// A short rendering of what was given, for the message.
std::string shown(const json& v) {
    // dump writes the value as JSON, so a given "5" keeps its quotes in the message and can be
    // told from the number 5. Beyond 40 characters it is cut to 37 plus the dots.
    auto text = v.dump();
    if (text.size() > 40) {
        text = text.substr(0, 37) + "...";
    }
    return text;
}

// Throws for the first member not in `allowed`; nlohmann-json walks an object sorted by name, so
// that is the first in the alphabet, not in the body. `where` is put before the message, such as
// "x." for a member inside a motion.
void only_members(const json& object, const std::vector<std::string>& allowed, const std::string& where) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto& name : allowed) {
            known = known || key == name;
        }
        if (!known) {
            // As much of the name as says which one it is; the rest of a long one is noise.
            throw refusal{where + "unknown member \"" + strict_json::shorten(key) + "\""};
        }
    }
}

// Only a missing member takes the fallback, and the fallback is not tested against the range. A
// member given as null is present, so it is refused as not being a number.
long long integer(const json& object, const std::string& name, long long min, long long max,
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
    // True for signed and unsigned integers alike but not for floating point, so 5.0 and 1e3 are
    // refused even though their values are whole.
    if (!it->is_number_integer()) {
        throw refusal{label + " must be a number" + range + ", not " + shown(*it)};
    }
    long long v = 0;
    // The parser stores numbers without a minus sign as unsigned. They are compared before the
    // cast, since 18446744073709551615 would turn into -1 as a long long and could slip into a
    // range that includes -1. The comparison relies on `max` not being negative, as the cast of a
    // negative one would give a huge limit.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) {
            throw refusal{label + " " + std::to_string(u) + " is out of range" + range};
        }
        v = static_cast<long long>(u);
    } else {
        v = it->get<long long>();
    }
    // Covers what the unsigned branch leaves open: negative numbers on both sides, and small
    // unsigned ones below `min`, such as 0 where the range starts at 1.
    if (v < min || v > max) {
        throw refusal{label + " " + std::to_string(v) + " is out of range" + range};
    }
    return v;
}

// Matches exactly, case included, and returns one of `allowed`, so a caller may use the result as
// a key without testing it again. The list of choices is built first because both messages quote
// it.
std::string text(const json& object, const std::string& name, const std::vector<std::string>& allowed) {
    const auto it = object.find(name);
    std::string choices;
    for (const auto& a : allowed) {
        choices += choices.empty() ? "" : ", ";
        choices += "\"" + a + "\"";
    }
    if (it == object.end()) {
        throw refusal{name + " is missing (one of " + choices + ")"};
    }
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        for (const auto& a : allowed) {
            if (s == a) {
                return s;
            }
        }
    }
    // Reached both by a string that is no choice and by a value that is no string.
    throw refusal{name + " must be one of " + choices + ", not " + shown(*it)};
}

// A motion's three members; only its position is required.
axis_motion motion_of(const json& object, const std::string& name) {
    const auto it = object.find(name);
    if (it == object.end()) {
        throw refusal{name + " is missing"};
    }
    if (!it->is_object()) {
        throw refusal{name + " must be an object {\"position\": ..., \"param1\": ..., \"param2\": ...}"};
    }
    const std::string where = name + ".";
    only_members(*it, {"position", "param1", "param2"}, where);
    const auto& p = zk::host::position_bounds;
    const auto& q = zk::host::param_bounds;
    axis_motion m{};
    // The casts to 16 bits keep the value only because integer() has already held it to the
    // bounds; bounds wider than the field would let a number wrap here.
    m.position = static_cast<std::int16_t>(integer(*it, "position", p.min, p.max, std::nullopt, where));
    m.param1 = static_cast<std::uint16_t>(integer(*it, "param1", q.min, q.max, 0, where));
    m.param2 = static_cast<std::uint16_t>(integer(*it, "param2", q.min, q.max, 0, where));
    return m;
}

// A page's id for its lease: what the page made up, 8 to 64 characters of A-Z, a-z, 0-9,
// '_' and '-'.
std::string page_id(const json& request) {
    const auto it = request.find("page");
    constexpr const char* form = " (the id of the page's lease: 8 to 64 letters, digits, '_' or '-')";
    if (it == request.end()) {
        throw refusal{std::string("page is missing") + form};
    }
    const auto ok = [](const std::string& s) {
        // The characters are compared with plain ranges, so the result does not hang on the
        // locale, and the length is tested first.
        return s.size() >= 8 && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
               });
    };
    // The type is tested before ok() runs: get_ref on another type throws nlohmann's own
    // exception, which the handlers for refusal would not catch.
    if (!it->is_string() || !ok(it->get_ref<const std::string&>())) {
        throw refusal{"page must be a text" + std::string(form) + ", not " + shown(*it)};
    }
    return it->get<std::string>();
}

// The rows that share an action name, in the catalogue's order.
std::vector<const call_row*> rows_of(const std::string& name) {
    // Empty for a name without a row, which callers use to recognise an unknown action. The
    // pointers are used after the loop, so the catalogue's rows must outlive the call.
    std::vector<const call_row*> out;
    for (const auto& row : zk::host::catalogue()) {
        if (row.action != nullptr && name == row.action) {
            out.push_back(&row);
        }
    }
    return out;
}

// A jog is a single-axis move, picked as the move's own action picks it ("axis": "x").
constexpr const char* single_move = "move_axis";

// The result of the lookup is not tested for null, so `axis` must be one of the move rows'
// choices; parse makes sure of that by passing it through text() first.
const call_row& move_of(const std::string& axis) { return *zk::host::find_action(single_move, axis); }

// Only for rows that pick by a member: each value is made into a string, which a null pointer
// cannot be.
std::vector<std::string> choices_of(const std::vector<const call_row*>& rows) {
    std::vector<std::string> out;
    for (const auto* r : rows) {
        out.emplace_back(r->picks.value);
    }
    return out;
}

// `rows` must not be empty. Its first row speaks for the others until the pick is read: it gives
// the picking member and the argument names that are allowed, so rows sharing an action name need
// the same argument names.
action parse_call(const json& request, const std::string& name, const std::vector<const call_row*>& rows) {
    const char* member = rows.front()->picks.member;
    std::vector<std::string> allowed{"action"};
    if (member != nullptr) {
        allowed.emplace_back(member);
    }
    for (const auto& a : zk::host::arguments(*rows.front())) {
        allowed.emplace_back(a.action);
    }
    only_members(request, allowed, {});
    const call_row* row = rows.front();
    if (member != nullptr) {
        // text() lets only a value of one of these rows through, so the lookup by name and value
        // has a row to find.
        const auto picked = text(request, member, choices_of(rows));
        row = zk::host::find_action(name, picked);
    }
    action a{name, row};
    // Taken again from the picked row, whose ranges and fallbacks may differ from the first row's.
    // Slot i of the values belongs to argument i of this row, the order argument() relies on when
    // reading them back.
    const auto args = zk::host::arguments(*row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg.type == arg_type::motion) {
            a.args.at[i].motion = motion_of(request, arg.action);
            // The position is stored as the plain number too, so argument() gives a motion's
            // position without knowing its type.
            a.args.at[i].number = a.args.at[i].motion.position;
        } else {
            // A range set for actions takes the place of the call's own range; describe_actions
            // chooses the same way, so the page is told the limits enforced here.
            const auto b = arg.action_accepts.value_or(arg.accepts);
            a.args.at[i].number = integer(request, arg.action, b.min, b.max, arg.fallback);
        }
    }
    return a;
}

// The name is read before the members are checked, because it decides which members are allowed.
action parse(const json& request) {
    if (!request.is_object()) {
        throw refusal{"the request must be a JSON object"};
    }
    const auto name_it = request.find("action");
    if (name_it == request.end() || !name_it->is_string()) {
        throw refusal{"the request names no action"};
    }
    const auto& name = name_it->get_ref<const std::string&>();
    if (name == arm_action) {
        only_members(request, {"action", "armed", "page"}, {});
        const auto it = request.find("armed");
        if (it == request.end() || !it->is_boolean()) {
            throw refusal{"armed must be true or false"};
        }
        action a{name};
        a.armed = it->get<bool>();
        // Arming must name the page whose lease it rests on; disarming works without one, so
        // {"armed":false} passes while {"armed":true} is refused. A page given with a disarm must
        // still be well formed.
        if (request.contains("page") || a.armed) {
            a.page = page_id(request);
        }
        return a;
    }
    // The jog borrows the row of the single-axis move it stands for, so its device and its need
    // for arming are those of that move. Only the step is checked here, not where it leads.
    if (name == jog_action) {
        const auto moves = rows_of(single_move);
        const std::string member = moves.front()->picks.member;
        only_members(request, {"action", member, "step"}, {});
        action a{name, &move_of(text(request, member, choices_of(moves)))};
        // Any signed 16-bit step but 0 is taken, in either direction: -32768 to 32767.
        a.step = static_cast<std::int32_t>(integer(request, "step", INT16_MIN, INT16_MAX));
        if (a.step == 0) {
            throw refusal{"step must not be 0"};
        }
        return a;
    }
    const auto rows = rows_of(name);
    if (rows.empty()) {
        throw refusal{"unknown action " + shown(*name_it)};
    }
    return parse_call(request, name, rows);
}

// An action of this name, for the rules: the first row of its name.
action by_name(const std::string& name) {
    // Any of the move rows would do only as far as they agree on the rules; the first is taken
    // because no axis is known here.
    if (name == jog_action) {
        return {name, rows_of(single_move).front()};
    }
    // A name without rows, the arm action included, gets a null call, and the questions below then
    // answer with no device or with false.
    const auto rows = rows_of(name);
    return {name, rows.empty() ? nullptr : rows.front()};
}

}  // namespace

// Catches only refusal; any other exception goes on to the caller.
std::variant<action, std::string> parse_action(const nlohmann::json& request) {
    try {
        return parse(request);
    } catch (const refusal& r) {
        return r.why;
    }
}

namespace {

// One JSON object without repeated members or NULs, or why not.
std::variant<json, std::string> strict_object(const std::string& body) {
    // Whether the top level is an object is not tested: a body of [1] passes, and parse and
    // parse_lease refuse it themselves.
    strict_json strict;
    if (!json::sax_parse(body, &strict)) {
        return strict.why.empty() ? std::string("the request is not valid JSON") : strict.why;
    }
    // The false asks for a discarded value in place of an exception, so a failure here ends in an
    // ordinary refusal text.
    auto request = json::parse(body, nullptr, false);
    if (request.is_discarded()) {
        return std::string("the request is not valid JSON");
    }
    return request;
}

}  // namespace

std::variant<action, std::string> parse_action(const std::string& body) {
    auto request = strict_object(body);
    if (auto* why = std::get_if<std::string>(&request)) {
        return std::move(*why);
    }
    return parse_action(std::get<json>(request));
}

// Both members are required: a missing "visible" is refused rather than guessed, since true renews
// the lease and false ends it.
std::variant<lease_request, std::string> parse_lease(const std::string& body) {
    auto parsed = strict_object(body);
    if (auto* why = std::get_if<std::string>(&parsed)) {
        return std::move(*why);
    }
    const auto& request = std::get<json>(parsed);
    try {
        if (!request.is_object()) {
            throw refusal{"the request must be a JSON object"};
        }
        only_members(request, {"page", "visible"}, {});
        lease_request l;
        l.page = page_id(request);
        const auto it = request.find("visible");
        if (it == request.end() || !it->is_boolean()) {
            throw refusal{"visible must be true or false"};
        }
        l.visible = it->get<bool>();
        return l;
    } catch (const refusal& r) {
        return r.why;
    }
}

namespace {

using change = controller_change;

// What each call that changes the controller's state as shown means for it.
const call_meaning meanings[] = {
    {"focus_laser_on", change{.laser = true, .power = "power"}},
    {"focus_laser_off", change{.laser = false}},
    {"focus_power_off", change{.laser = false, .power_unknown = true}},
    {"focus_laser_power", change{.power = "power"}},
    {"focus_lift_control", change{.lift = "value"}},
    {"focus_ext_trigger_set", change{.trigger = true}},
    {"focus_ext_trigger_fire", change{.trigger = false}},
    {"focus_single_focus", {}, "focus"},
    {"focus_single_focus_timeout", {}, "focus"},
    {"focus_query_result", {}, "result"},
    {"focus_read_sys_info", {}, "sys_info"},
};

}  // namespace

// The view is of a constant array that lives as long as the program, so it may be kept.
std::span<const call_meaning> call_meanings() { return meanings; }

// Null for a call without an entry in the table, which is no error. The string_view makes the
// comparison one of text, not of addresses.
const call_meaning* meaning_of(const call_row& row) {
    for (const auto& m : meanings) {
        if (std::string_view(m.call) == row.call) {
            return &m;
        }
    }
    return nullptr;
}

// `v` must have been filled for this same row, since values are found by position. A member the
// row does not have gives 0, which cannot be told from a given 0.
std::int64_t argument(const call_row& row, const zk::host::values& v, const char* member) {
    const auto args = zk::host::arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (std::string_view(args[i].action) == member) {
            return v.at[i].number;
        }
    }
    return 0;
}

// Built once, on the first call, which C++ makes safe between threads, and then shared by
// reference. The order is the arm action, the catalogue's names as they first appear, then the
// jog; `seen` drops the repeats of rows that share a name.
const std::vector<std::string>& action_names() {
    static const auto names = [] {
        std::vector<std::string> out{arm_action};
        std::set<std::string> seen;
        for (const auto& row : zk::host::catalogue()) {
            if (row.action != nullptr && seen.insert(row.action).second) {
                out.emplace_back(row.action);
            }
        }
        out.emplace_back(jog_action);
        return out;
    }();
    return names;
}

// Empty for the arm action, which has no call and so belongs to no device.
std::optional<zk::host::device> device_of(const action& a) {
    return a.call == nullptr ? std::nullopt : std::optional(a.call->device);
}

// False for the arm action, as it has no call; asking for it to be armed first would leave no way
// to arm.
bool needs_arming(const action& a) { return a.call != nullptr && a.call->needs_arming; }

// Read from the row's effect, while switches_on below reads a separate field, so the two are not
// each other's opposite.
bool only_stops(const action& a) { return a.call != nullptr && a.call->effect == zk::host::call_effect::switches_off; }

bool switches_on(const action& a) { return a.call != nullptr && a.call->switches_on != nullptr; }

// Gives one entry per action name, not per call: rows that differ only in their pick are folded
// into one, with the choices under "pick" and every call under "calls". The rest is read from the
// first row.
zk::host::json describe_actions() {
    using zk::host::json;
    json out = json::array();
    for (const auto& name : action_names()) {
        const auto rows = rows_of(name);
        if (rows.empty()) {
            continue;  // arm and jog: the page's own controls
        }
        const auto& row = *rows.front();
        json pick = nullptr;
        if (row.picks.member != nullptr) {
            pick = json{{"member", row.picks.member}, {"choices", choices_of(rows)}};
        }
        json args = json::array();
        for (const auto& a : zk::host::arguments(row)) {
            const auto b = a.action_accepts.value_or(a.accepts);
            args.push_back(json{{"member", a.action},
                                {"type", zk::host::arg_type_name(a.type)},
                                {"min", b.min},
                                {"max", b.max},
                                {"fallback", a.fallback ? json(*a.fallback) : json(nullptr)},
                                {"first", a.action_first ? json(*a.action_first) : json(nullptr)}});
        }
        json calls = json::array();
        for (const auto* r : rows) {
            calls.push_back(r->call);
        }
        // Made only so that the flags below come from the same functions that judge a real
        // request.
        const action first{name, &row};
        const auto text_or_null = [](const char* t) { return t != nullptr ? json(t) : json(nullptr); };
        const auto flag_or_null = [](const std::optional<bool>& b) { return b ? json(*b) : json(nullptr); };
        // The row names the call that switches it off, but a page can only send actions, so the
        // name is translated through that call's row; it stays null if either step finds nothing.
        const auto* off = row.switched_off_by != nullptr ? zk::host::find_call(row.switched_off_by) : nullptr;
        const auto* meaning = meaning_of(row);
        // Stands for a call without an entry in the table, so the page finds the same members
        // under "on_success" for every action.
        static const controller_change unchanged{};
        const auto& c = meaning != nullptr ? meaning->on_success : unchanged;
        // Under "on_success", the mode comes from the row itself; its neighbours come from the
        // table of meanings.
        out.push_back(json{{"name", name},
                           {"device", zk::host::device_name(row.device)},
                           {"effect", zk::host::effect_name(row.effect)},
                           {"needs_arming", needs_arming(first)},
                           {"only_stops", only_stops(first)},
                           {"switches_on", switches_on(first)},
                           {"switched_off_by", text_or_null(off != nullptr ? off->action : nullptr)},
                           {"cannot_undo", text_or_null(row.cannot_undo)},
                           {"on_success", json{{"laser", flag_or_null(c.laser)},
                                               {"power", text_or_null(c.power)},
                                               {"power_unknown", c.power_unknown},
                                               {"lift", text_or_null(c.lift)},
                                               {"mode", text_or_null(row.mode)},
                                               {"trigger", flag_or_null(c.trigger)}}},
                           {"outcome", text_or_null(meaning != nullptr ? meaning->outcome : nullptr)},
                           {"calls", calls},
                           {"pick", pick},
                           {"args", args}});
    }
    return out;
}

// These go by name alone, before or without a parsed request. An unknown name raises no error but
// gives an empty device or false, so a false here does not show that the action exists.
std::optional<zk::host::device> device_of(const std::string& name) { return device_of(by_name(name)); }
bool needs_arming(const std::string& name) { return needs_arming(by_name(name)); }
bool only_stops(const std::string& name) { return only_stops(by_name(name)); }
bool switches_on(const std::string& name) { return switches_on(by_name(name)); }

}  // namespace zk::panel
