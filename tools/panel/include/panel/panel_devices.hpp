// The devices of a panel session and what the panel knows of them: one thread per device
// (panel_worker.hpp), the controller's state as last set, the platform's planner and
// upload counts, and the safe states: what the panel switched on it switches off with
// laser off, and laser off and power off each have one place ahead of every other call
// that every ask of its kind joins.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    // Starts the device threads; the controller's first call reads its system information.
    void start();
    // Ends both device threads; the controller's thread switches off, as its last call,
    // whatever the panel switched on.
    void stop(const std::string& why);

    [[nodiscard]] bool has(zk::host::device d) const;

    // Hands the action to its device's thread, in its lane, and answers when it has run.
    // Refused at once (and answered so) when the device is busy; a call dropped unrun
    // because the panel stops is answered 503. Never blocks.
    void perform(const action& a, answer_fn answer);

    // Hands a call that only stops or switches off to the controller's thread, ahead of
    // everything else, or joins the one of its row already waiting; `why` (may be empty)
    // is the panel's own reason, `waiter` (may be empty) a request's answer. Never blocks,
    // never refused.
    void ask_stop(const zk::host::call_row& row, const std::string& why, answer_fn waiter);

    // The call that switches off what the calls that switch something on leave on (laser off).
    static const zk::host::call_row& switch_off_row();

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

    std::shared_ptr<stop_call> take_stop(const zk::host::call_row& row);
    void run_stop(const zk::host::call_row& row, const std::shared_ptr<stop_call>& call);
    void last_calls(const std::string& why);
    outcome finished(const zk::host::call_report& r);
    outcome run_call(const action& a);
    void remember(const zk::host::call_row& row, const zk::host::values& v, const zk::host::call_report& r);
    outcome refused_move(const char* name, const move_refusal& m);
    outcome run_move(const action& a);
    void listen_for_upload();

    panel_state& state_;
    focus_handle_t* focus_;
    axis_handle_t* axis_;
    std::mutex stops_mutex_;
    std::map<const zk::host::call_row*, std::shared_ptr<stop_call>> pending_stops_;  // one per row that stops
    zk::host::json controller_ = zk::host::json::object();  // touched on the controller's thread only
    bool switched_on_ = false;                              // the same: laser or a running mode started here
    move_planner planner_;                                  // touched on the platform's thread only
    struct {
        std::uint64_t reads = 0, ok = 0, quiet = 0, failed = 0;
        zk::host::json last_failure = nullptr;
        std::chrono::steady_clock::time_point reported{};
    } uploads_;  // touched on the platform's thread only
    std::unique_ptr<device_worker> focus_worker_;
    std::unique_ptr<device_worker> axis_worker_;
};

}  // namespace zk::panel
