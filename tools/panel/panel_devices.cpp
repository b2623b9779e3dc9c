#include "panel/panel_devices.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "host/calls.hpp"

namespace zk::panel {

using zk::host::json;
using namespace std::chrono_literals;
using zk::host::call_kind;
using zk::host::call_report;
using zk::host::device;

namespace {

constexpr auto upload_report_every = 1000ms;  // upload counts go to the pages at most this often
constexpr auto unreadable_pause = 500ms;      // after a read on a handle that cannot read: do not spin

// ---- What a call report looks like on the page ---------------------------------------------

// The name of a result as the header defines it (a move's byte count has none).
std::string result_name(zk::host::device device, std::int32_t result) {
    const auto find = [result](const auto& table) -> std::string {
        for (const auto& entry : table) {
            if (entry.code == result) {
                return entry.name;
            }
        }
        return {};
    };
    return device == zk::host::device::axis ? find(zk::axis::results) : find(zk::focus::results);
}

// The device error code in the text of a failed single focus, or -1.
int device_code_of(const std::optional<std::string>& text) {
    if (!text) {
        return -1;
    }
    const auto digits = zk::host::composed_number(zk::focus::text::focus_failed_format, *text);
    return digits && digits->size() <= 3 ? std::stoi(*digits) : -1;
}

// A call as the page shows it: the tools' one record of a call, with the time it returned,
// the call as text and the result's name.
}  // namespace

json call_json(const call_report& r, double at) {
    json out = r;
    out["at"] = at;
    out["text"] = call_text(r);
    out["result_name"] = result_name(r.device, r.result);
    return out;
}

outcome refused(int status, const std::string& why) {
    return {status, json{{"ok", false}, {"error", why}, {"called", false}}};
}

namespace {

// An answer owed to a request, given once. A call dropped unrun (the panel stopping) is
// destroyed with its answer not given: that answers that nothing was sent.
class owed_answer {
public:
    explicit owed_answer(answer_fn f) : f_(std::move(f)) {}
    ~owed_answer() {
        if (f_) {
            f_(refused(503, "the panel is stopping; nothing was sent"));
        }
    }
    owed_answer(const owed_answer&) = delete;
    owed_answer& operator=(const owed_answer&) = delete;

    void operator()(const outcome& o) {
        if (f_) {
            const auto f = std::move(f_);
            f_ = nullptr;
            f(o);
        }
    }

private:
    answer_fn f_;
};

}  // namespace

panel_devices::panel_devices(panel_state& state, focus_handle_t* focus, axis_handle_t* axis,
                             std::optional<axis_limits> limits)
    : state_(state), focus_(focus), axis_(axis), planner_(limits) {}

panel_devices::~panel_devices() { stop("the panel ended"); }

void panel_devices::start() {
    // The panel switches off what it switched on when the controls are disarmed or the
    // last page goes.
    state_.on_disarm([this](const std::string& why) { ask_stop(switch_off_row(), why, {}); });
    if (focus_ != nullptr) {
        focus_worker_ = std::make_unique<device_worker>();
        // The probe: a read of the system information, which moves and emits nothing;
        // its fields are shown from the start.
        focus_worker_->submit([this] { run_call(action::of(*zk::host::find_call("focus_read_sys_info"))); });
    }
    if (axis_ != nullptr) {
        axis_worker_ = std::make_unique<device_worker>([this] { listen_for_upload(); });
    }
}

void panel_devices::stop(const std::string& why) {
    state_.on_disarm({});
    if (focus_worker_) {
        focus_worker_->stop([this, why] { last_calls(why); });
    }
    if (axis_worker_) {
        axis_worker_->stop();
    }
}

bool panel_devices::has(device d) const {
    return d == device::focus ? focus_worker_ != nullptr : axis_worker_ != nullptr;
}

void panel_devices::notice(const std::string& text) {
    state_.publish("notice", json{{"at", state_.now()}, {"text", text}});
}

void panel_devices::perform(const action& a, answer_fn answer) {
    auto& worker = a.call->device == device::focus ? *focus_worker_ : *axis_worker_;
    auto owed = std::make_shared<owed_answer>(std::move(answer));
    const auto job = [this, a, owed] {
        // Looked at again on the device's thread: a disarm that came while this waited counts.
        if (needs_arming(a) && !state_.armed()) {
            (*owed)(not_armed(a));
            return;
        }
        (*owed)(a.call->device == device::focus ? run_call(a) : run_move(a));
    };
    const bool queued = needs_arming(a) ? worker.submit(job) : worker.submit_read(job);
    if (!queued) {
        notice("refused " + a.name + ": the device is busy");
        (*owed)(refused(503, "the device is busy with earlier calls; nothing was sent"));
    }
}

outcome panel_devices::not_armed(const action& a) {
    const std::string why =
        a.name + " moves, emits or changes the controller: the controls are not armed, nothing was sent";
    notice("refused: " + why);
    return refused(409, why);
}

outcome panel_devices::finished(const call_report& r) {
    auto item = call_json(r, state_.now());
    state_.publish("call", item);
    return {200, json{{"ok", true}, {"called", true}, {"call", item}}};
}

// ---- Safe states ----

const zk::host::call_row& panel_devices::switch_off_row() {
    // What every row that switches something on names as its switch.
    static const auto* row = [] {
        for (const auto& r : zk::host::catalogue()) {
            if (r.switches_on != nullptr) {
                return zk::host::find_call(r.switched_off_by);
            }
        }
        return static_cast<const zk::host::call_row*>(nullptr);
    }();
    return *row;
}

void panel_devices::ask_stop(const zk::host::call_row& row, const std::string& why, answer_fn waiter) {
    if (focus_worker_ == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(stops_mutex_);
        auto& pending = pending_stops_[&row];
        const bool joined = pending != nullptr;
        if (!joined) {
            pending = std::make_shared<stop_call>();
        }
        if (!why.empty()) {
            pending->reasons.push_back(why);
        }
        if (waiter) {
            pending->waiters.push_back(std::move(waiter));
        }
        if (joined) {
            return;
        }
    }
    // When the worker is stopping this is not taken; its last call takes the pending one.
    focus_worker_->submit_stop([this, &row] { run_stop(row, take_stop(row)); });
}

std::shared_ptr<panel_devices::stop_call> panel_devices::take_stop(const zk::host::call_row& row) {
    const std::lock_guard lock(stops_mutex_);
    const auto it = pending_stops_.find(&row);
    if (it == pending_stops_.end()) {
        return nullptr;
    }
    auto call = std::move(it->second);
    pending_stops_.erase(it);
    return call;
}

// On the controller's thread. The switch-off for the panel's own reasons only when it
// switched something on; when asked for, always.
void panel_devices::run_stop(const zk::host::call_row& row, const std::shared_ptr<stop_call>& call) {
    if (!call) {
        return;
    }
    const bool was_on = switched_on_;
    if (&row == &switch_off_row() && call->waiters.empty() && !was_on) {
        return;
    }
    const auto out = run_call(action::of(row));
    const auto result = out.body.value("call", json::object()).value("result", ZORVANE_ERR_NULL);
    for (const auto& why : call->reasons) {
        if (!was_on) {
            break;
        }
        const auto text = result == ZORVANE_OK
                              ? "switched the laser off: " + why
                              : "could not switch the laser off (" + std::to_string(result) + "): " + why;
        notice(text);
        if (tell) {
            tell(text);
        }
    }
    for (const auto& answer : call->waiters) {
        answer(out);
    }
}

// The controller's last call when the panel ends: the switch-off, if the panel switched
// something on or it was asked for, then every other stop that still waits.
void panel_devices::last_calls(const std::string& why) {
    auto laser = take_stop(switch_off_row());
    if (!laser) {
        laser = std::make_shared<stop_call>();
    }
    laser->reasons.push_back(why);
    run_stop(switch_off_row(), laser);
    for (const auto& row : zk::host::catalogue()) {
        if (&row != &switch_off_row() && row.effect == zk::host::call_effect::switches_off) {
            run_stop(row, take_stop(row));
        }
    }
}

// ---- The controller ----

// The library call of an action, on the device's thread, with what the page shows of the
// controller after it.
outcome panel_devices::run_call(const action& a) {
    const auto& row = *a.call;
    auto r = zk::host::perform_call(row, focus_, axis_, a.args);
    // The log shows a move's arguments as their positions.
    r.args.clear();
    for (std::size_t i = 0; i < zk::host::arguments(row).size(); ++i) {
        r.args.push_back(std::to_string(a.args.at[i].number));
    }
    r.motions.clear();
    if (row.device == device::focus) {
        remember(row, a.args, r);
    }
    return finished(r);
}

void panel_devices::remember(const zk::host::call_row& row, const zk::host::values& v, const call_report& r) {
    const auto at = state_.now();
    const std::string call = row.call;
    const bool ok = r.result == ZORVANE_OK;
    if (zk::host::may_have_switched_on(row, r.result)) {
        switched_on_ = true;  // unacknowledged may still be on
    }
    if (ok && row.effect == zk::host::call_effect::switches_off) {
        switched_on_ = false;
    }
    if (call == "focus_laser_on" && ok) {
        controller_["laser"] = json{{"on", true}, {"power", v.u8(0)}, {"at", at}};
    } else if (call == "focus_laser_off" && ok) {
        auto laser = controller_.value("laser", json::object());
        laser["on"] = false;
        laser["at"] = at;
        controller_["laser"] = laser;
    } else if (call == "focus_power_off" && ok) {
        controller_["laser"] = json{{"on", false}, {"at", at}};
    } else if (call == "focus_laser_power" && ok) {
        auto laser = controller_.value("laser", json::object());
        laser["power"] = v.u8(0);
        laser["at"] = at;
        controller_["laser"] = laser;
    } else if (call == "focus_lift_control" && ok) {
        controller_["lift"] = json{{"value", v.u8(0)}, {"at", at}};
    } else if (call == "focus_single_focus_timeout") {
        json focus = call_json(r, at);
        focus["deadline_ms"] = v.u32(0);
        const int code = device_code_of(r.error);
        focus["device_code"] = code >= 0 ? json(code) : json(nullptr);
        controller_["focus"] = focus;
    } else if (call == "focus_query_result") {
        controller_["result"] = call_json(r, at);
    } else if (call == "focus_read_sys_info" && ok) {
        controller_["sys_info"] = json{{"at", at}, {"record", json(r)["record"]}};
    }
    if (ok && row.mode != nullptr) {
        controller_["mode"] = json{{"mode", row.mode}, {"at", at}};
    }
    controller_["switched_on"] = switched_on_;
    state_.publish("controller", controller_);
}

// ---- The platform ----

// A relative move or jog that the panel refuses before the library sees it.
outcome panel_devices::refused_move(const char* name, const move_refusal& m) {
    std::string why;
    switch (m.why) {
        case move_refusal::reason::no_position:
            why = std::string(name) + " waits for the first upload frame: no position reported yet, nothing was sent";
            break;
        case move_refusal::reason::beyond_range:
            why = std::string(name) + " would take " + "XYZ"[m.axis] + " to " + std::to_string(m.target) +
                  ", outside the 16-bit range of positions; nothing was sent";
            break;
        case move_refusal::reason::beyond_limit: {
            const auto& entry = m.axis == 0   ? zk::axis::text::x_beyond_limit
                                : m.axis == 1 ? zk::axis::text::y_beyond_limit
                                              : zk::axis::text::z_beyond_limit;
            why = std::string(entry.text) + " (" + entry.gloss + "): " + name + " would take " + "XYZ"[m.axis] +
                  " to " + std::to_string(m.target) + " from its " +
                  (m.from == move_refusal::base::commanded ? "last commanded target " : "last reported position ") +
                  std::to_string(m.start) + "; nothing was sent";
            break;
        }
    }
    notice("refused: " + why);
    return refused(m.why == move_refusal::reason::no_position ? 409 : 400, why);
}

// A move on the platform's thread. A jog and a relative move are tested against the
// software limits from both the last target and the last reported position first.
outcome panel_devices::run_move(const action& a) {
    const auto& row = *a.call;
    auto v = a.args;
    const auto now = move_planner::clock::now();
    std::array<std::int16_t, 3> targets{};
    std::array<bool, 3> moving{};
    if (row.axis != 0) {
        const auto i = static_cast<std::size_t>(row.axis - 'x');
        moving[i] = true;
        if (a.name == jog_action) {
            std::array<std::int32_t, 3> step{};
            step[i] = a.step;
            const auto plan = planner_.relative(step, moving);
            if (const auto* no = std::get_if<move_refusal>(&plan)) {
                return refused_move("the jog", *no);
            }
            targets = std::get<0>(plan);
            v = {};
            v.at[0].number = targets[i];
        } else {
            targets[i] = static_cast<std::int16_t>(v.i32(0));
        }
    } else if (row.relative) {
        const std::array<std::int32_t, 3> d{v.motion(0).position, v.motion(1).position, v.motion(2).position};
        moving = {d[0] != 0, d[1] != 0, d[2] != 0};
        const auto plan = planner_.relative(d, moving);
        if (const auto* no = std::get_if<move_refusal>(&plan)) {
            return refused_move("the relative move", *no);
        }
        targets = std::get<0>(plan);
    } else {
        targets = {v.motion(0).position, v.motion(1).position, v.motion(2).position};
        moving = {true, true, true};
    }
    auto out = run_call({a.name, &row, v});
    // A move's result is the count of bytes sent: the platform was told to go.
    if (out.body["call"].value("result", KELMIR_ERR_NULL) > 0) {
        planner_.commanded(targets, moving, now);
    }
    return out;
}

// Reads what the platform sent; sends nothing. Runs between the platform's calls.
void panel_devices::listen_for_upload() {
    const auto r = zk::host::read_upload(axis_);
    ++uploads_.reads;
    if (r.result == KELMIR_OK) {
        ++uploads_.ok;
        // The simulator's layout: X, Y and Z as signed 16-bit values in words 1, 3 and 5.
        const auto as_signed = [&](std::size_t i) {
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(r.record[i].value));
        };
        const std::array<std::int16_t, 3> xyz{as_signed(1), as_signed(2), as_signed(3)};
        for (const auto& late : planner_.reported(xyz, move_planner::clock::now())) {
            notice(std::string("no upload showed ") + "XYZ"[late.axis] + " at its target " +
                   std::to_string(late.target) + " within " +
                   std::to_string(move_planner::arrival_time.count() / 1000) + " s of the move (last seen at " +
                   std::to_string(late.reported) +
                   "); jogs count from where it was seen, and both places are still tested");
        }
        state_.publish(
            "position",
            json{{"at", state_.now()}, {"x", xyz[0]}, {"y", xyz[1]}, {"z", xyz[2]}, {"status", r.record[0].value}});
    } else if (r.result == KELMIR_ERR_TIMEOUT) {
        ++uploads_.quiet;
    } else {
        ++uploads_.failed;
        uploads_.last_failure = call_json(r, state_.now());
    }
    const auto now = std::chrono::steady_clock::now();
    if (r.result != KELMIR_OK && r.result != KELMIR_ERR_TIMEOUT ? true
                                                                : now - uploads_.reported >= upload_report_every) {
        uploads_.reported = now;
        state_.publish("uploads", json{{"reads", uploads_.reads},
                                       {"ok", uploads_.ok},
                                       {"quiet", uploads_.quiet},
                                       {"failed", uploads_.failed},
                                       {"last_failure", uploads_.last_failure}});
    }
    if (r.result == KELMIR_ERR_NULL || r.result == KELMIR_ERR_NOT_OPEN) {
        std::this_thread::sleep_for(unreadable_pause);
    }
}

}  // namespace zk::panel
