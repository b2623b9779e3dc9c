#include "panel/panel_devices.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "host/calls.hpp"
#include "host/catalogue.hpp"

namespace zk::panel {

using zk::host::json;
using namespace std::chrono_literals;
using zk::host::call_kind;
using zk::host::call_report;
using zk::host::device;

namespace {

constexpr auto upload_report_every = 1000ms;  // upload counts go to the pages at most this often
constexpr auto unreadable_pause = 500ms;      // after a read on a handle that cannot read: do not spin
constexpr auto lease_check_every = 100ms;     // how soon a lease that ran out is seen
// Laser off reaches the controller within this of the pages' last renewal: the lease runs
// out, and then laser off waits for the call under way. So a call that needs arming starts
// only if it ends, by its longest time, this long after the last renewal, less the lease
// watch's period and a margin for laser off's own write.
constexpr auto stop_bound = 5000ms;
constexpr auto stop_margin = 200ms;
// A call that would not fit waits this long for a renewal that makes it fit.
constexpr auto renewal_wait = 1500ms;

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
    state_.on_disarm([this](const std::string& why) { switch_off(why); });
    lease_watch_ = std::thread([this] {
        std::unique_lock lock(watch_mutex_);
        while (!watch_wake_.wait_for(lock, lease_check_every, [this] { return watch_stopping_; })) {
            lock.unlock();
            state_.expire_leases();
            lock.lock();
        }
    });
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
    {
        const std::lock_guard lock(watch_mutex_);
        watch_stopping_ = true;
        watch_wake_.notify_all();
    }
    if (lease_watch_.joinable()) {
        lease_watch_.join();
    }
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
        if (const auto why = lease_too_old(a)) {
            notice("refused " + a.name + ": " + *why);
            (*owed)(refused(409, *why));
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

// A controller call that needs arming while the pages' leases are too old for it to end
// before laser off is due, should the pages be gone: why it is refused, or empty. It waits
// a little for a renewal first.
std::optional<std::string> panel_devices::lease_too_old(const action& a) {
    if (!needs_arming(a) || a.call->device != device::focus) {
        return std::nullopt;  // the platform's calls never hold laser off up
    }
    const auto longest = zk::host::longest_ms(*a.call, a.args);
    const auto takes = std::chrono::milliseconds(longest.value_or(UINT32_MAX));
    const auto deadline = std::chrono::steady_clock::now() + renewal_wait;
    for (;;) {
        const auto renewed = state_.last_renewal();
        if (!renewed) {
            return std::nullopt;  // no lease: the arming rule has the say (a disarm is on its way)
        }
        if (std::chrono::steady_clock::now() + takes + stop_margin <= *renewed + stop_bound) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline || !state_.wait_for_renewal(*renewed, renewal_wait)) {
            const auto age =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *renewed);
            return "the page last renewed its lease " + std::to_string(age.count()) + " ms ago: a call of up to " +
                   std::to_string(takes.count()) + " ms could hold laser off up beyond " +
                   std::to_string(stop_bound.count() / 1000) + " s should the page be gone; nothing was sent";
        }
    }
}

// ---- Safe states ----

void panel_devices::ask_stop(const zk::host::call_row& row, answer_fn waiter) {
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

void panel_devices::switch_off(const std::string& why) {
    if (focus_worker_ == nullptr) {
        return;
    }
    {
        const std::lock_guard lock(stops_mutex_);
        const bool joined = pending_switch_off_.has_value();
        if (!joined) {
            pending_switch_off_.emplace();
        }
        pending_switch_off_->push_back(why);
        if (joined) {
            return;
        }
    }
    focus_worker_->submit_stop([this] { undo_all(take_switch_off()); });
}

std::vector<std::string> panel_devices::take_switch_off() {
    const std::lock_guard lock(stops_mutex_);
    auto reasons = std::move(pending_switch_off_).value_or(std::vector<std::string>{});
    pending_switch_off_.reset();
    return reasons;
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

// On the controller's thread: a stop a request asked for, answered to everyone who asked.
void panel_devices::run_stop(const zk::host::call_row& row, const std::shared_ptr<stop_call>& call) {
    if (!call) {
        return;
    }
    const auto out = run_call(action::of(row));
    for (const auto& answer : call->waiters) {
        answer(out);
    }
}

// On the controller's thread: undoes what the panel switched on, in the order of left_on_,
// and says so for each of the panel's reasons. What fails stays, to be tried again at the
// next occasion; what nothing undoes is said once and forgotten.
void panel_devices::undo_all(const std::vector<std::string>& reasons) {
    const auto say = [this](const std::string& text) {
        notice(text);
        if (tell) {
            tell(text);
        }
    };
    for (const auto p : {part::laser, part::lift, part::mode, part::trigger}) {
        const auto it = left_on_.find(p);
        if (it == left_on_.end()) {
            continue;
        }
        const auto entry = it->second;  // run_call changes left_on_
        const std::string what = entry.row->switches_on;
        if (entry.off == nullptr) {
            left_on_.erase(it);
            for (const auto& why : reasons) {
                say("left on: " + what + " (" + entry.why_not + "): " + why);
            }
            continue;
        }
        const auto out = run_call({entry.off->action, entry.off, entry.args});
        const auto result = out.body.value("call", json::object()).value("result", ZORVANE_ERR_NULL);
        // The laser's words as they always were; for the rest also the call that undid it.
        const bool laser = p == part::laser;
        const bool back = entry.off == entry.row;
        const auto done = back ? "put " + what + " back to " + std::to_string(entry.args.at[0].number)
                               : "switched " + what + " off" + (laser ? "" : std::string(" with ") + entry.off->call);
        const auto failed =
            back ? "could not put " + what + " back to " + std::to_string(entry.args.at[0].number) + " ("
                 : "could not switch " + what + " off" + (laser ? "" : std::string(" with ") + entry.off->call) + " (";
        for (const auto& why : reasons) {
            say(result == ZORVANE_OK ? done + ": " + why : failed + std::to_string(result) + "): " + why);
        }
    }
    publish_controller();
}

// The controller's last calls when the panel ends: a laser off that was asked for, the
// undoing of whatever the panel switched on, then every other stop that still waits.
void panel_devices::last_calls(const std::string& why) {
    const auto& laser_off = *zk::host::find_call("focus_laser_off");
    run_stop(laser_off, take_stop(laser_off));
    auto reasons = take_switch_off();
    reasons.push_back(why);
    undo_all(reasons);
    for (const auto& row : zk::host::catalogue()) {
        if (row.effect == zk::host::call_effect::switches_off) {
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

// What a call that may have gone through leaves on, with the call that undoes it.
void panel_devices::switched_on(const zk::host::call_row& row, const zk::host::values& v) {
    const auto* meaning = meaning_of(row);
    static const controller_change unchanged{};
    const auto& change = meaning != nullptr ? meaning->on_success : unchanged;
    const auto p = change.laser == true ? part::laser
                   : change.lift        ? part::lift
                   : change.trigger     ? part::trigger
                                        : part::mode;
    left_on entry{&row};
    if (row.switched_off_by == nullptr) {
        entry.why_not = row.cannot_undo;
    } else if (p == part::lift) {
        if (left_on_.count(p) != 0) {
            return;  // it goes back to where it was before the first change, not the last
        }
        if (lift_found_) {
            entry.off = &row;
            entry.args.at[0].number = *lift_found_;
        } else {
            entry.why_not = "no system information was read before it changed, so where it was is not known";
        }
    } else {
        entry.off = zk::host::find_call(row.switched_off_by);
    }
    (void)v;
    left_on_[p] = entry;
}

// What the page shows of the controller after a call: the catalogue's mode and the panel's
// table of what each call means (panel_actions.hpp), and what is left on.
void panel_devices::remember(const zk::host::call_row& row, const zk::host::values& v, const call_report& r) {
    const auto at = state_.now();
    const bool ok = r.result == ZORVANE_OK;
    if (zk::host::may_have_switched_on(row, r.result)) {
        switched_on(row, v);  // unacknowledged may still be on
    }
    const auto* meaning = meaning_of(row);
    if (ok && meaning != nullptr) {
        const auto& c = meaning->on_success;
        if (c.laser || c.power != nullptr) {
            auto laser = controller_.value("laser", json::object());
            if (c.laser) {
                laser["on"] = *c.laser;
            }
            if (c.power != nullptr) {
                laser["power"] = argument(row, v, c.power);
            }
            if (c.power_unknown) {
                laser.erase("power");
            }
            laser["at"] = at;
            controller_["laser"] = laser;
        }
        if (c.laser == false) {
            left_on_.erase(part::laser);
        }
        if (c.lift != nullptr) {
            const auto value = argument(row, v, c.lift);
            controller_["lift"] = json{{"value", value}, {"at", at}};
            const auto it = left_on_.find(part::lift);
            if (it != left_on_.end() && it->second.off != nullptr && it->second.args.at[0].number == value) {
                left_on_.erase(it);  // back where it was
            }
        }
        if (c.trigger) {
            controller_["trigger"] = json{{"armed", *c.trigger}, {"at", at}};
            if (!*c.trigger) {
                left_on_.erase(part::trigger);
            }
        }
    }
    if (meaning != nullptr && meaning->outcome != nullptr) {
        const std::string outcome = meaning->outcome;
        if (outcome == "focus") {
            json focus = call_json(r, at);
            if (row.deadline_arg) {
                focus["deadline_ms"] = v.u32(*row.deadline_arg);
            }
            const int code = device_code_of(r.error);
            focus["device_code"] = code >= 0 ? json(code) : json(nullptr);
            controller_["focus"] = focus;
        } else if (outcome == "result") {
            controller_["result"] = call_json(r, at);
        } else if (ok) {
            const auto record = json(r)["record"];
            controller_["sys_info"] = json{{"at", at}, {"record", record}};
            // Where the lift is, as long as the panel has not changed it (the simulator's
            // layout: byte 6).
            if (left_on_.count(part::lift) == 0 && record.is_object() && record.contains("byte6")) {
                lift_found_ = record["byte6"].get<std::int64_t>();
            }
        }
    }
    if (ok && row.mode != nullptr) {
        controller_["mode"] = json{{"mode", row.mode}, {"at", at}};
        if (row.switches_on == nullptr) {
            left_on_.erase(part::mode);  // idle or off: no mode runs
        }
    }
    publish_controller();
}

void panel_devices::publish_controller() {
    json left = json::array();
    for (const auto& [p, entry] : left_on_) {
        left.push_back(entry.row->switches_on);
    }
    controller_["switched_on"] = !left_on_.empty();
    controller_["left_on"] = left;
    // The laser, or a mode that runs by itself and may drive it: the page's "may be on".
    controller_["may_emit"] = left_on_.count(part::laser) + left_on_.count(part::mode) != 0;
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
