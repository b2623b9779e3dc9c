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
    state_.on_disarm([this](const std::string& why) { ask_stop(action_kind::laser_off, why, {}); });
    if (focus_ != nullptr) {
        focus_worker_ = std::make_unique<device_worker>();
        // The probe: a read of the system information, which moves and emits nothing;
        // its fields are shown from the start.
        focus_worker_->submit([this] {
            action a;
            a.kind = action_kind::sys_info;
            run_focus(a);
        });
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
    return d == device::focus ? focus_worker_ != nullptr : d == device::axis && axis_worker_ != nullptr;
}

void panel_devices::notice(const std::string& text) {
    state_.publish("notice", json{{"at", state_.now()}, {"text", text}});
}

void panel_devices::perform(const action& a, answer_fn answer) {
    auto& worker = device_of(a.kind) == device::focus ? *focus_worker_ : *axis_worker_;
    auto owed = std::make_shared<owed_answer>(std::move(answer));
    const auto job = [this, a, owed] {
        // Looked at again on the device's thread: a disarm that came while this waited counts.
        if (needs_arming(a.kind) && !state_.armed()) {
            (*owed)(not_armed(a));
            return;
        }
        (*owed)(device_of(a.kind) == device::focus ? run_focus(a) : run_axis(a));
    };
    const bool queued = needs_arming(a.kind) ? worker.submit(job) : worker.submit_read(job);
    if (!queued) {
        notice(std::string("refused ") + action_name(a.kind) + ": the device is busy");
        (*owed)(refused(503, "the device is busy with earlier calls; nothing was sent"));
    }
}

outcome panel_devices::not_armed(const action& a) {
    const std::string why = std::string(action_name(a.kind)) +
                            " moves, emits or changes the controller: the controls are not armed, nothing was sent";
    notice("refused: " + why);
    return refused(409, why);
}

outcome panel_devices::finished(const call_report& r) {
    auto item = call_json(r, state_.now());
    state_.publish("call", item);
    return {200, json{{"ok", true}, {"called", true}, {"call", item}}};
}

// ---- Safe states ----

void panel_devices::ask_stop(action_kind kind, const std::string& why, answer_fn waiter) {
    if (focus_worker_ == nullptr) {
        return;
    }
    const std::size_t slot = kind == action_kind::power_off ? 1 : 0;
    {
        const std::lock_guard lock(stops_mutex_);
        auto& pending = pending_stops_[slot];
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
    focus_worker_->submit_stop([this, kind] { run_stop(kind, take_stop(kind)); });
}

std::shared_ptr<panel_devices::stop_call> panel_devices::take_stop(action_kind kind) {
    const std::lock_guard lock(stops_mutex_);
    return std::move(pending_stops_[kind == action_kind::power_off ? 1 : 0]);
}

// On the controller's thread. Laser off for the panel's own reasons only when it
// switched something on; when asked for, always.
void panel_devices::run_stop(action_kind kind, const std::shared_ptr<stop_call>& call) {
    if (!call) {
        return;
    }
    const bool was_on = switched_on_;
    if (kind == action_kind::laser_off && call->waiters.empty() && !was_on) {
        return;
    }
    action a;
    a.kind = kind;
    const auto out = run_focus(a);
    const auto result = out.body.value("call", json::object()).value("result", -1);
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

// The controller's last call when the panel ends: what was asked for and still waits,
// and laser off if the panel switched something on.
void panel_devices::last_calls(const std::string& why) {
    auto laser = take_stop(action_kind::laser_off);
    if (!laser) {
        laser = std::make_shared<stop_call>();
    }
    laser->reasons.push_back(why);
    run_stop(action_kind::laser_off, laser);
    run_stop(action_kind::power_off, take_stop(action_kind::power_off));
}

void panel_devices::laser_off_done(const call_report& r) {
    if (r.result == ZORVANE_OK) {
        switched_on_ = false;
        auto laser = controller_.value("laser", json::object());
        laser["on"] = false;
        laser["at"] = state_.now();
        controller_["laser"] = laser;
    }
}

// ---- The controller ----

outcome panel_devices::run_focus(const action& a) {
    auto* h = focus_;
    const auto command = [&](const char* name, std::vector<std::string> args, const std::function<std::int32_t()>& fn) {
        return zk::host::focus_call(h, name, std::move(args), call_kind::focus_command, fn);
    };
    const auto v8 = static_cast<std::uint8_t>(a.value);
    const auto v16 = static_cast<std::uint16_t>(a.value);
    const auto b16 = static_cast<std::uint16_t>(a.b);
    const auto at = state_.now();
    const auto mode = [&](const char* name) { controller_["mode"] = json{{"mode", name}, {"at", at}}; };
    call_report r;
    switch (a.kind) {
        case action_kind::laser_on:
            r = command("focus_laser_on", {std::to_string(a.value)}, [&] { return focus_laser_on(h, v8); });
            if (r.result != ZORVANE_ERR_NULL && r.result != ZORVANE_ERR_NOT_OPEN) {
                switched_on_ = true;  // unacknowledged may still be on
            }
            if (r.result == ZORVANE_OK) {
                controller_["laser"] = json{{"on", true}, {"power", a.value}, {"at", at}};
            }
            break;
        case action_kind::laser_off:
            r = command("focus_laser_off", {}, [&] { return focus_laser_off(h); });
            laser_off_done(r);
            break;
        case action_kind::laser_power:
            r = command("focus_laser_power", {std::to_string(a.value)}, [&] { return focus_laser_power(h, v8); });
            if (r.result == ZORVANE_OK) {
                auto laser = controller_.value("laser", json::object());
                laser["power"] = a.value;
                laser["at"] = at;
                controller_["laser"] = laser;
            }
            break;
        case action_kind::lift:
            r = command("focus_lift_control", {std::to_string(a.value)}, [&] { return focus_lift_control(h, v8); });
            if (r.result == ZORVANE_OK) {
                controller_["lift"] = json{{"value", a.value}, {"at", at}};
            }
            break;
        case action_kind::trigger_set:
            r = command("focus_ext_trigger_set", {}, [&] { return focus_ext_trigger_set(h); });
            break;
        case action_kind::trigger_fire:
            r = command("focus_ext_trigger_fire", {}, [&] { return focus_ext_trigger_fire(h); });
            break;
        case action_kind::continuous_focus:
            r = command("focus_continuous_focus", {}, [&] { return focus_continuous_focus(h); });
            break;
        case action_kind::single_range:
            r = command("focus_single_range", {}, [&] { return focus_single_range(h); });
            break;
        case action_kind::continuous_range:
            r = command("focus_continuous_range", {}, [&] { return focus_continuous_range(h); });
            break;
        case action_kind::calib_mode:
            r = command("focus_calib_mode", {}, [&] { return focus_calib_mode(h); });
            break;
        case action_kind::calib_move:
            r = command("focus_calib_move", {std::to_string(a.value), std::to_string(a.b)},
                        [&] { return focus_calib_move(h, v8, b16); });
            break;
        case action_kind::calib_save:
            r = command("focus_calib_save", {}, [&] { return focus_calib_save(h); });
            break;
        case action_kind::fixed_cycle:
            r = command("focus_fixed_cycle", {std::to_string(a.value), std::to_string(a.b)},
                        [&] { return focus_fixed_cycle(h, v16, b16); });
            break;
        case action_kind::auto_descend:
            r = command("focus_auto_descend", {}, [&] { return focus_auto_descend(h); });
            break;
        case action_kind::time_get:
            r = command("focus_sync_time_get", {}, [&] { return focus_sync_time_get(h); });
            break;
        case action_kind::time_set: {
            const focus_sync_time t{a.words[0], a.words[1], a.words[2], a.words[3]};
            r = command(
                "focus_sync_time_set",
                {std::to_string(t.word0), std::to_string(t.word2), std::to_string(t.word4), std::to_string(t.word6)},
                [&] { return focus_sync_time_set(h, &t); });
            break;
        }
        case action_kind::power_off:
            r = command("focus_power_off", {}, [&] { return focus_power_off(h); });
            if (r.result == ZORVANE_OK) {
                switched_on_ = false;
                controller_["laser"] = json{{"on", false}, {"at", at}};
                mode("off");
            }
            break;
        case action_kind::single_focus: {
            r = zk::host::focus_call(h, "focus_single_focus_timeout", {std::to_string(a.value)},
                                     call_kind::single_focus, [&] { return focus_single_focus_timeout(h, a.value); });
            json focus = call_json(r, state_.now());
            focus["deadline_ms"] = a.value;
            const int code = device_code_of(r.error);
            focus["device_code"] = code >= 0 ? json(code) : json(nullptr);
            controller_["focus"] = focus;
            break;
        }
        case action_kind::query_result:
            r = zk::host::query_result(h);
            controller_["result"] = call_json(r, state_.now());
            break;
        case action_kind::sys_info:
            r = zk::host::read_sys_info(h);
            if (r.result == ZORVANE_OK) {
                controller_["sys_info"] = json{{"at", state_.now()}, {"record", json(r)["record"]}};
            }
            break;
        default:
            return refused(400, "not a controller action");
    }
    if (switches_on(a.kind) && a.kind != action_kind::laser_on && r.result != ZORVANE_ERR_NULL &&
        r.result != ZORVANE_ERR_NOT_OPEN) {
        switched_on_ = true;
    }
    if (r.result == ZORVANE_OK) {
        switch (a.kind) {
            case action_kind::continuous_focus:
                mode("continuous focus");
                break;
            case action_kind::continuous_range:
                mode("continuous ranging");
                break;
            case action_kind::calib_mode:
                mode("calibration");
                break;
            case action_kind::fixed_cycle:
                mode("fixed cycle");
                break;
            case action_kind::auto_descend:
                mode("automatic descent");
                break;
            case action_kind::single_focus:
            case action_kind::single_range:
            case action_kind::calib_save:
                mode("idle");
                break;
            default:
                break;
        }
    }
    controller_["switched_on"] = switched_on_;
    auto out = finished(r);
    state_.publish("controller", controller_);
    return out;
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

outcome panel_devices::run_axis(const action& a) {
    auto* h = axis_;
    call_report r;
    const auto single = [&](int axis, const motion& m) {
        const std::vector<std::string> args{std::to_string(m.position), std::to_string(m.param1),
                                            std::to_string(m.param2)};
        switch (axis) {
            case 0:
                return zk::host::axis_call(h, "axis_x_move", args, call_kind::axis_move,
                                           [&] { return axis_x_move(h, m.position, m.param1, m.param2); });
            case 1:
                return zk::host::axis_call(h, "axis_y_move", args, call_kind::axis_move,
                                           [&] { return axis_y_move(h, m.position, m.param1, m.param2); });
            default:
                return zk::host::axis_call(h, "axis_z_move", args, call_kind::axis_move,
                                           [&] { return axis_z_move(h, m.position, m.param1, m.param2); });
        }
    };
    const auto now = move_planner::clock::now();
    std::array<std::int16_t, 3> targets{};
    std::array<bool, 3> moving{};
    switch (a.kind) {
        case action_kind::move_axis: {
            const auto i = static_cast<std::size_t>(a.axis);
            r = single(a.axis, a.xyz[i]);
            targets[i] = a.xyz[i].position;
            moving[i] = true;
            break;
        }
        case action_kind::jog: {
            const auto i = static_cast<std::size_t>(a.axis);
            std::array<std::int32_t, 3> step{};
            step[i] = a.step;
            moving[i] = true;
            const auto plan = planner_.relative(step, moving);
            if (const auto* no = std::get_if<move_refusal>(&plan)) {
                return refused_move("the jog", *no);
            }
            targets = std::get<0>(plan);
            r = single(a.axis, motion{targets[i], 0, 0});
            break;
        }
        case action_kind::move_xyz: {
            const axis_motion x{a.xyz[0].position, a.xyz[0].param1, a.xyz[0].param2};
            const axis_motion y{a.xyz[1].position, a.xyz[1].param1, a.xyz[1].param2};
            const axis_motion z{a.xyz[2].position, a.xyz[2].param1, a.xyz[2].param2};
            const std::vector<std::string> shown{std::to_string(x.position), std::to_string(y.position),
                                                 std::to_string(z.position)};
            if (a.relative) {
                const std::array<std::int32_t, 3> d{x.position, y.position, z.position};
                moving = {d[0] != 0, d[1] != 0, d[2] != 0};
                const auto plan = planner_.relative(d, moving);
                if (const auto* no = std::get_if<move_refusal>(&plan)) {
                    return refused_move("the relative move", *no);
                }
                targets = std::get<0>(plan);
                r = zk::host::axis_call(h, "axis_xyz_rel_move", shown, call_kind::axis_move,
                                        [&] { return axis_xyz_rel_move(h, &x, &y, &z); });
            } else {
                targets = {x.position, y.position, z.position};
                moving = {true, true, true};
                r = zk::host::axis_call(h, "axis_xyz_abs_move", shown, call_kind::axis_move,
                                        [&] { return axis_xyz_abs_move(h, &x, &y, &z); });
            }
            break;
        }
        default:
            return refused(400, "not a platform action");
    }
    if (r.result > 0) {
        planner_.commanded(targets, moving, now);
    }
    return finished(r);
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
