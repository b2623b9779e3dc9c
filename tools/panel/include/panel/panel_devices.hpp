// The devices of a panel session and what the panel knows of them: one thread per device
// (panel_worker.hpp), the controller's state as last set, the platform's planner and
// upload counts, and the safe states: what the panel switched on it undoes with the call
// the catalogue names for it (laser off, power off for the modes, the lift put back), and
// laser off and power off each have one place ahead of every other call that every ask of
// its kind joins.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/json.hpp"
#include "host/report.hpp"
#include "kelmir.h"
#include "panel/panel_actions.hpp"
#include "panel/panel_moves.hpp"
#include "panel/panel_state.hpp"
#include "panel/panel_worker.hpp"
#include "zorvane.h"

namespace zk::panel {

// An answer to an action: its HTTP status and JSON body.
struct outcome {
    int status = 200;
    zk::host::json body;
};

// {"ok": false, "error": why, "called": false}
outcome refused(int status, const std::string& why);

// How an action's answer reaches its request: called once, from any thread.
using answer_fn = std::function<void(const outcome&)>;

// A call as the page shows it: the tools' one record of a call, with the time it returned,
// the call as text and the result's name.
zk::host::json call_json(const zk::host::call_report& r, double at);

class panel_devices {
public:
    // Either handle may be null: the session then has no such device.
    panel_devices(panel_state& state, focus_handle_t* focus, axis_handle_t* axis, std::optional<axis_limits> limits);
    ~panel_devices();
    panel_devices(const panel_devices&) = delete;
    panel_devices& operator=(const panel_devices&) = delete;

    // Starts the device threads and the watch over the pages' leases; the controller's
    // first call reads its system information.
    void start();
    // Ends the watch and both device threads; the controller's thread undoes, as its last
    // calls, whatever the panel switched on.
    void stop(const std::string& why);

    [[nodiscard]] bool has(zk::host::device d) const;

    // Hands the action to its device's thread, in its lane, and answers when it has run.
    // Refused at once (and answered so) when the device is busy; a call dropped unrun
    // because the panel stops is answered 503. Never blocks.
    void perform(const action& a, answer_fn answer);

    // Hands a call that only stops or switches off, asked for by a request, to the
    // controller's thread, ahead of everything else, or joins the one of its row already
    // waiting. Never blocks, never refused.
    void ask_stop(const zk::host::call_row& row, answer_fn waiter);

    // Undoes, on the controller's thread ahead of everything else, whatever the panel
    // switched on and has not switched off yet (what failed to go off before is tried
    // again), for the panel's reason `why`; joins such a switching off already waiting.
    void switch_off(const std::string& why);

    // The refusal of an action that needs arming while the controls are not armed.
    outcome not_armed(const action& a);

    // A notice for the pages.
    void notice(const std::string& text);

    std::function<void(const std::string&)> tell;  // the operator's console, for the switching off

private:
    // A laser off or power off waiting for its turn, with everyone who asked for it since.
    struct stop_call {
        std::vector<answer_fn> waiters;
        std::vector<std::string> reasons;
    };

    // What the panel switched on and has not switched off yet, by the part of the
    // controller it is; a map in the order of undoing: the laser first (the 5 s bound),
    // the lift, the mode (power off ends it), what nothing undoes.
    enum class part : std::uint8_t { laser, lift, mode, trigger };
    struct left_on {
        const zk::host::call_row* row = nullptr;  // the call that switched it on
        const zk::host::call_row* off = nullptr;  // the call that undoes it; null: none can
        zk::host::values args{};                  // off's arguments
        std::string why_not{};                    // off null: why it stays
    };

    std::shared_ptr<stop_call> take_stop(const zk::host::call_row& row);
    std::vector<std::string> take_switch_off();
    void run_stop(const zk::host::call_row& row, const std::shared_ptr<stop_call>& call);
    void undo_all(const std::vector<std::string>& reasons);
    void last_calls(const std::string& why);
    outcome finished(const zk::host::call_report& r);
    outcome run_call(const action& a);
    std::optional<std::string> lease_too_old(const action& a);
    void remember(const zk::host::call_row& row, const zk::host::values& v, const zk::host::call_report& r);
    void switched_on(const zk::host::call_row& row, const zk::host::values& v);
    void publish_controller();
    outcome refused_move(const char* name, const move_refusal& m);
    outcome run_move(const action& a);
    void listen_for_upload();

    panel_state& state_;
    focus_handle_t* focus_;
    axis_handle_t* axis_;
    std::mutex stops_mutex_;
    std::map<const zk::host::call_row*, std::shared_ptr<stop_call>> pending_stops_;  // one per row that stops
    std::optional<std::vector<std::string>> pending_switch_off_;                     // its reasons, while one waits
    // Touched on the controller's thread only.
    zk::host::json controller_ = zk::host::json::object();
    std::map<part, left_on> left_on_;
    std::optional<std::int64_t> lift_found_;  // the lift before the panel changed it, as last read
    move_planner planner_;                    // touched on the platform's thread only
    struct {
        std::uint64_t reads = 0, ok = 0, quiet = 0, failed = 0;
        zk::host::json last_failure = nullptr;
        std::chrono::steady_clock::time_point reported{};
    } uploads_;  // touched on the platform's thread only
    std::unique_ptr<device_worker> focus_worker_;
    std::unique_ptr<device_worker> axis_worker_;
    // The watch over the pages' leases.
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watch_stopping_ = false;
    std::thread lease_watch_;
};

}  // namespace zk::panel
