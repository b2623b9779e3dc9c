/*
 * Serves a browser panel that turns page requests into calls on a laser focus controller and a
 * motion platform. A request is routed and checked on a server thread, then queued for the one
 * worker thread of its device, so the calls on a handle run one after another. Results go back in
 * the HTTP reply and are also published to the shared panel state, from which each open page is
 * fed over an event stream. Disarming queues a laser off ahead of other work. The device threads
 * must start before the server takes requests and must have ended before the handles are closed.
 */
#include "panel/panel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "panel/panel_actions.hpp"
#include "panel/panel_moves.hpp"
#include "panel/panel_platform.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_state.hpp"
#include "panel_assets.hpp"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"
#include "zorvane.h"

// What the session takes from the host code: the library calls as reports, and the
// simulators on pseudo-terminals.
#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "host/calls.hpp"
#include "host/exit_status.hpp"
#include "host/json.hpp"
#include "host/sim_session.hpp"

namespace zk::panel {
namespace {

// The tools' JSON value: its objects keep their members in the order written, so a record's
// fields reach the page in the order of their bytes.
using zk::host::json;
using namespace std::chrono_literals;
using zk::host::call_kind;
using zk::host::call_report;

constexpr auto idle_pause = 80ms;  // between two upload reads, cut short by a call

// Each byte prints as two hex digits, so a token is 32 characters long.
constexpr std::size_t token_bytes = 16;
constexpr std::size_t queued_jobs_limit = 4;  // per device: more waiting than this is refused as busy
constexpr auto page_wait = 1000ms;            // how long a page's stream waits before a keep-alive
constexpr auto upload_report_every = 1000ms;  // upload counts go to the pages at most this often

// The limits of --sim when none are given: those of the demo.
constexpr axis_limits sim_default_limits{10000, -10000, 10000, -10000, 5000, 0};

// ---- What a call report looks like on the page ---------------------------------------------

// The name of a result as the header defines it (a move's byte count has none).
std::string result_name(const std::string& device, std::int32_t result) {
    // Generic, so that one loop serves both result tables. A code that is not in the table gives
    // an empty name.
    const auto find = [result](const auto& table) -> std::string {
        for (const auto& entry : table) {
            if (entry.code == result) {
                return entry.name;
            }
        }
        return {};
    };
    return device == "axis" ? find(zk::axis::results) : find(zk::focus::results);
}

// The device error code in the text of a failed single focus, or -1.
int device_code_of(const std::optional<std::string>& text) {
    if (!text) {
        return -1;
    }
    const auto digits = zk::host::composed_number(zk::focus::text::focus_failed_format, *text);
    // The cap of three digits keeps the number far from overflow: "120" gives 120, while "1234"
    // counts as no code and gives -1.
    return digits && digits->size() <= 3 ? std::stoi(*digits) : -1;
}

// A call as the page shows it: the tools' one record of a call, with the time it returned,
// the call as text and the result's name.
json call_json(const call_report& r, double at) {
    // The report's own members are written first, so the three added below follow them in the
    // order the page receives.
    json out = r;
    out["at"] = at;
    out["text"] = call_text(r);
    out["result_name"] = result_name(zk::host::device_name(r.device), r.result);
    return out;
}

// ---- One thread per device -----------------------------------------------------------------

// Runs the calls of one handle, one at a time. Three lanes, each in the order asked: what
// only stops or switches off first, then what only reads, then the rest. Between calls it
// runs `idle` (the platform's upload listening), then pauses in a wait that a new call ends.
class device_worker {
public:
    // The thread starts in the body, when all members are built, because loop() uses the mutex and
    // the lanes at once.
    explicit device_worker(std::function<void()> idle = {}) : idle_(std::move(idle)) {
        thread_ = std::thread([this] { loop(); });
    }
    // Does nothing more if stop() was already called, so the `last` given there is kept.
    ~device_worker() { stop(); }
    device_worker(const device_worker&) = delete;
    device_worker& operator=(const device_worker&) = delete;

    // False when the queue is full or the worker stops.
    bool submit(std::function<void()> job) {
        const std::lock_guard lock(mutex_);
        // The job under way has already left the deque, so one can run while four wait; the next
        // one finds 4 >= 4 and is refused. The other two lanes do not count here.
        if (stopping_ || jobs_.size() >= queued_jobs_limit) {
            return false;
        }
        jobs_.push_back(std::move(job));
        wake_.notify_all();
        return true;
    }

    // What only reads goes ahead of the rest and is never refused as busy here.
    bool submit_read(std::function<void()> job) { return push(reads_, std::move(job)); }

    // What only stops or switches off goes ahead of everything.
    bool submit_stop(std::function<void()> job) { return push(stops_, std::move(job)); }

    // Lets the call under way end, drops the queued ones, runs `last` and joins.
    void stop(std::function<void()> last = {}) {
        {
            const std::lock_guard lock(mutex_);
            // The first caller decides what `last` is. A later call returns at once, even if the
            // first is still joining.
            if (stopping_) {
                return;
            }
            stopping_ = true;
            stops_.clear();
            reads_.clear();
            jobs_.clear();
            last_ = std::move(last);
            wake_.notify_all();
        }
        // Joined with the mutex released: the loop needs it to see stopping_ and to fetch last_.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // Each round takes at most one job, from the first lane that has one, and runs it with the
    // mutex released so that others can queue meanwhile. A stop therefore overtakes all waiting
    // work but cannot interrupt the call under way. stopping_ is looked at before the lanes, and
    // `last` runs on this same thread after the loop.
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // Without idle work there is nothing to poll for, so the thread sleeps until a job
                // or the stop arrives. With idle work the waiting is done at the end of the round
                // instead.
                if (!idle_) {
                    wake_.wait(lock, [this] { return stopping_ || any_job(); });
                }
                if (stopping_) {
                    break;
                }
                for (auto* lane : {&stops_, &reads_, &jobs_}) {
                    if (!lane->empty()) {
                        job = std::move(lane->front());
                        lane->pop_front();
                        break;
                    }
                }
            }
            if (job) {
                job();
                // Queued jobs run back to back; idle work gets its turn only when a round finds
                // all three lanes empty.
                continue;
            }
            // Reached only when idle_ is set, since without it the wait above ends with either a
            // job or the stop.
            idle_();
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, idle_pause, [this] { return stopping_ || any_job(); });
        }
        std::function<void()> last;
        {
            const std::lock_guard lock(mutex_);
            // Moved out under the mutex and run without it, because it may make slow device calls.
            last = std::move(last_);
        }
        if (last) {
            last();
        }
    }

    // Has no length limit, so false means just one thing: the worker is stopping.
    bool push(std::deque<std::function<void()>>& lane, std::function<void()> job) {
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        lane.push_back(std::move(job));
        wake_.notify_all();
        return true;
    }

    // The caller must hold mutex_; the wait predicates do, since a condition variable evaluates
    // them with the lock taken.
    [[nodiscard]] bool any_job() const { return !stops_.empty() || !reads_.empty() || !jobs_.empty(); }

    // Set before the thread starts and not changed afterwards, so the loop reads it without the
    // lock.
    std::function<void()> idle_;
    // Guards the three lanes, last_ and stopping_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> stops_;
    std::deque<std::function<void()>> reads_;
    std::deque<std::function<void()>> jobs_;
    std::function<void()> last_;
    bool stopping_ = false;
    std::thread thread_;
};

// ---- The panel -----------------------------------------------------------------------------

struct outcome {
    int status = 200;
    json body;
};

// The member "called" tells the page that no library call was made, as opposed to a call that was
// made and failed.
outcome refused(int status, const std::string& why) {
    return {status, json{{"ok", false}, {"error", why}, {"called", false}}};
}

// The static files of the page: they hold no secret, so a reload of the page after it
// has taken the token out of the address bar still finds them.
const std::set<std::string>& public_paths() {
    // One set for two uses: run() gives it to the server's guard, and handle() uses it to pick the
    // paths it answers with GET.
    static const std::set<std::string> paths{"/", "/index.html", "/panel.js", "/panel.css", "/panel_worker.js"};
    return paths;
}

// Joins the HTTP side to the two devices. Requests are checked on the server's threads;
// run_focus() and the controller's state belong to the controller's worker, run_axis() and
// listen_for_upload() to the platform's. The handles are borrowed: the owner calls start() before
// requests arrive and stop() before it closes them.
class panel_session {
public:
    // A null handle means that this session has no such device: it gets no worker, and its actions
    // are refused with 409.
    panel_session(panel_state& state, focus_handle_t* focus, axis_handle_t* axis, std::optional<axis_limits> limits)
        : state_(state), focus_(focus), axis_(axis), planner_(limits) {}

    void start() {
        // The callback only queues a laser off, so the thread that disarms does not wait for the
        // controller.
        state_.on_disarm([this](const std::string& why) { switch_off(why); });
        if (focus_ != nullptr) {
            focus_worker_ = std::make_unique<device_worker>();
            // The probe: a read of the system information, which moves and emits nothing;
            // its fields are shown from the start.
            focus_worker_->submit([this] {
                // Calls run_focus() directly and so passes by the arming check in act(); the
                // controls are not armed yet at this point.
                action a;
                a.kind = action_kind::sys_info;
                run_focus(a);
            });
        }
        if (axis_ != nullptr) {
            // Having idle work, this worker begins to listen at once, before any page is open.
            // Jogs depend on it: the planner refuses them until a first position has been
            // reported.
            axis_worker_ = std::make_unique<device_worker>([this] { listen_for_upload(); });
        }
    }

    // Ends both device threads; the controller's thread switches off, as its last call,
    // whatever the panel switched on.
    void stop(const std::string& why) {
        // The callback is emptied before the workers end; from here on the laser off is left to
        // last_calls().
        state_.on_disarm({});
        if (focus_worker_) {
            // Returns only after the call under way and last_calls() have both run on the
            // controller's thread, so the controller is switched off before the platform's worker
            // is stopped.
            focus_worker_->stop([this, why] { last_calls(why); });
        }
        if (axis_worker_) {
            axis_worker_->stop();
        }
    }

    // Routes by exact path and then by method: a known path with the wrong method gets 405, an
    // unknown path 404. Some replies carry a function that the server runs later, for an event
    // stream or a device call. The token is not looked at here; run() hands it to the server in
    // the guard.
    http_reply handle(const http_request& r) {
        const auto& p = r.path;
        const bool get = r.method == "GET";
        if (public_paths().count(p) != 0 || p == "/api/events" || p == "/api/state") {
            if (!get) {
                return not_allowed("GET");
            }
            if (p == "/api/events") {
                return event_stream();
            }
            if (p == "/api/state") {
                // The snapshot comes with an event cursor, which only the stream needs.
                return json_reply(200, state_.snapshot().first);
            }
            if (p == "/panel.js") {
                return {{200, "text/javascript; charset=utf-8", std::string(assets::panel_js)}};
            }
            if (p == "/panel_worker.js") {
                return {{200, "text/javascript; charset=utf-8", std::string(assets::panel_worker_js)}};
            }
            if (p == "/panel.css") {
                return {{200, "text/css; charset=utf-8", std::string(assets::panel_css)}};
            }
            // What is left here is "/" or "/index.html"; the other paths of this branch have
            // returned above.
            return {{200, "text/html; charset=utf-8", std::string(assets::panel_html)}};
        }
        if (p == "/api/action") {
            if (r.method != "POST") {
                return not_allowed("POST");
            }
            const auto* type = r.header("content-type");
            // An HTML form cannot send this content type, so a plain form post ends here with 415,
            // as does a request without the header.
            if (type == nullptr || media_type(*type) != "application/json") {
                return json_reply(415, refused(415, "actions are sent as application/json").body);
            }
            return action_reply(r.body);
        }
        return {text_response(404, "not found")};
    }

private:
    static http_reply not_allowed(const char* allow) {
        auto reply = http_reply{text_response(405, std::string("use ") + allow)};
        // HTTP asks for an Allow header with each 405.
        reply.head.headers.emplace_back("Allow", allow);
        return reply;
    }

    static http_reply json_reply(int status, const json& body) {
        // With -1 the text has no indentation or line breaks. The `replace` handler turns bytes
        // that are not valid UTF-8 into the replacement character; the default would throw in the
        // middle of a reply.
        return {{status, "application/json; charset=utf-8", body.dump(-1, ' ', false, json::error_handler_t::replace)}};
    }

    // The reply carries a function that keeps one page supplied for as long as it is connected:
    // first a full snapshot, then the events that follow it. A write that returns false ends the
    // function.
    http_reply event_stream() {
        http_reply reply{{200, "text/event-stream; charset=utf-8", {}}};
        reply.stream = [this](const stream_writer& write, const std::atomic<bool>& stopping) {
            // Counts the page as open from before the first byte until the function returns, by
            // whichever path. Arming depends on this, as arm() is refused while no page is open.
            struct page_guard {
                panel_state& s;
                explicit page_guard(panel_state& st) : s(st) { s.page_joined(); }
                ~page_guard() { s.page_left(); }
                page_guard(const page_guard&) = delete;
                page_guard& operator=(const page_guard&) = delete;
            } joined(state_);
            // Snapshot and cursor are taken in one call, so that the events read after the cursor
            // continue where the snapshot ends.
            auto [snap, cursor] = state_.snapshot();
            // `retry` makes the browser wait 2000 ms before it reconnects. A blank line ends an
            // event and a line break ends its data field, so the JSON has to stay on one line.
            if (!write("retry: 2000\n\nevent: snapshot\ndata: " +
                       snap.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n")) {
                return;
            }
            while (!stopping.load()) {
                bool lost = false;
                // Waits at most page_wait, so on a quiet panel `stopping` is still looked at about
                // once a second.
                const auto events = state_.events_after(cursor, page_wait, lost);
                // The events after the cursor can no longer be given without a gap, so the page
                // starts again from a fresh snapshot. The cursor must move with it, or the next
                // read would start from the old place.
                if (lost) {
                    auto again = state_.snapshot();
                    cursor = again.second;
                    if (!write("event: snapshot\ndata: " +
                               again.first.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n")) {
                        return;
                    }
                    continue;
                }
                std::string text;
                for (const auto& e : events) {
                    text += e;
                }
                // A comment line when nothing happened: finds a page that has gone.
                if (!write(text.empty() ? std::string(":\n\n") : text)) {
                    return;
                }
            }
        };
        return reply;
    }

    void publish_call(const call_report& r) { state_.publish("call", call_json(r, state_.now())); }

    // A line of plain text for the pages, used for refusals and for what the panel did by itself.
    void notice(const std::string& text) { state_.publish("notice", json{{"at", state_.now()}, {"text", text}}); }

    // On the I/O thread, which must not block: the request is checked here (its body is at
    // most 16 KiB), arming and disarming are answered here, and what only stops or switches
    // off is handed to the controller's thread without a thread of its own.
    http_reply action_reply(const std::string& body) {
        // The result holds either the action or, as a string, the reason why the request is not
        // one.
        auto parsed = parse_action(body);
        if (const auto* why = std::get_if<std::string>(&parsed)) {
            notice("refused: " + *why + "; nothing was sent");
            return json_reply(400, refused(400, *why).body);
        }
        const auto a = std::get<action>(parsed);
        // Handled before the device is looked up, because arming belongs to the session and to
        // neither device.
        if (a.kind == action_kind::arm) {
            const auto o = arm(a.armed);
            return json_reply(o.status, o.body);
        }
        const auto device = device_of(a.kind);
        // The variable `device` does not hide the enum in device::focus: a name in front of :: is
        // looked up among types and namespaces only.
        device_worker* worker = device == device::focus ? focus_worker_.get() : axis_worker_.get();
        if (worker == nullptr) {
            const auto why = std::string(device == device::focus ? "no focus controller" : "no motion platform") +
                             " in this panel session";
            notice(std::string("refused ") + action_name(a.kind) + ": " + why);
            return json_reply(409, refused(409, why).body);
        }
        // Refused early, before a thread is spent on waiting. act() repeats the check on the
        // device's thread, since the controls may be disarmed in between.
        if (needs_arming(a.kind) && !state_.armed()) {
            const auto o = not_armed(a);
            return json_reply(o.status, o.body);
        }
        if (only_stops(a.kind)) {
            // Sent at once when too many already wait for theirs: the call still goes.
            auto reply = json_reply(
                202, json{{"ok", true},
                          {"called", false},
                          {"note", std::string(action_name(a.kind)) + " is on its way; its result shows in the log"}});
            // The answer is given from the controller's thread, once run_stop() has its outcome,
            // so no server thread is held meanwhile. The kind is copied because `a` is gone by
            // then.
            reply.later = [this, kind = a.kind](std::function<void(http_response)> answer) {
                ask_stop(kind, {},
                         [answer = std::move(answer)](const outcome& o) { answer(json_reply(o.status, o.body).head); });
            };
            return reply;
        }
        http_reply reply;
        // The action is copied for the same reason; the worker is a plain pointer, owned by the
        // session. This function may block, since act() waits for the device.
        reply.deferred = [this, a, worker] {
            const auto o = act(a, *worker);
            return json_reply(o.status, o.body).head;
        };
        return reply;
    }

    outcome arm(bool on) {
        if (!on) {
            // Disarming has no condition and cannot be refused. The laser off follows through the
            // callback set in start().
            state_.set_armed(false, "disarmed from the page");
        } else if (!state_.arm_with_page("armed from the page")) {
            const std::string why =
                "the controls arm only while a page of the panel is open: open the URL the panel printed";
            notice("refused: " + why);
            return refused(409, why);
        }
        // Reports the state as it is now rather than the value asked for, so a disarm from
        // elsewhere in the meantime shows.
        return {200, json{{"ok", true}, {"armed", state_.armed()}}};
    }

    // On a thread of the server's, waiting for the device's thread to run the call.
    outcome act(const action& a, device_worker& worker) {
        // std::function needs something it can copy and a packaged_task can only be moved, so the
        // task is held through a shared pointer.
        auto task = std::make_shared<std::packaged_task<outcome()>>([this, a] {
            // Looked at again on the device's thread: a disarm that came while this waited counts.
            if (needs_arming(a.kind) && !state_.armed()) {
                return not_armed(a);
            }
            return device_of(a.kind) == device::focus ? run_focus(a) : run_axis(a);
        });
        auto done = task->get_future();
        const auto job = [task] { (*task)(); };
        // What needs arming goes into the limited lane, the rest into the read lane. With four
        // commands waiting, a fifth is refused with 503 while a query is still accepted and runs
        // before them.
        const bool queued = needs_arming(a.kind) ? worker.submit(job) : worker.submit_read(job);
        if (!queued) {
            notice(std::string("refused ") + action_name(a.kind) + ": the device is busy");
            return refused(503, "the device is busy with earlier calls; nothing was sent");
        }
        try {
            return done.get();
        } catch (const std::future_error&) {
            return refused(503, "the panel is stopping; nothing was sent");
        }
    }

    outcome not_armed(const action& a) {
        const std::string why = std::string(action_name(a.kind)) +
                                " moves, emits or changes the controller: the controls are not armed, nothing was sent";
        notice("refused: " + why);
        return refused(409, why);
    }

    // Status 200 and "ok" mean that the library call was made, not that it succeeded; its result
    // is inside "call". The same item goes to the log and into the reply, so both show the same
    // time.
    outcome finished(const call_report& r) {
        auto item = call_json(r, state_.now());
        state_.publish("call", item);
        return {200, json{{"ok", true}, {"called", true}, {"call", item}}};
    }

    // ---- Safe states ----

    // A laser off or power off waiting for its turn, with everyone who asked for it since:
    // the requests that wait for its answer, and the panel's own reasons to switch off.
    struct stop_call {
        // An empty list marks a stop that only the panel itself wanted; run_stop() may then leave
        // the call out.
        std::vector<std::function<void(const outcome&)>> waiters;
        std::vector<std::string> reasons;
    };

    // The panel switches off what it switched on (disarmed, the last page gone).
    void switch_off(const std::string& why) { ask_stop(action_kind::laser_off, why, {}); }

    // Hands a laser off or power off to the controller's thread, ahead of everything else,
    // or joins the one of its kind already waiting. Never blocks and is never refused.
    void ask_stop(action_kind kind, const std::string& why, std::function<void(const outcome&)> waiter) {
        // Only switch_off() can get here without a controller, and it passes no waiter. A request
        // from a page has already been refused in action_reply().
        if (focus_worker_ == nullptr) {
            return;
        }
        // Slot 0 is laser off and slot 1 power off; take_stop() uses the same rule.
        const std::size_t slot = kind == action_kind::power_off ? 1 : 0;
        {
            const std::lock_guard lock(stops_mutex_);
            auto& pending = pending_stops_[slot];
            // A filled slot means that a job of this kind is already queued. Three laser-off
            // requests during one long focus thus lead to a single library call, and all three get
            // its outcome.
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
            // The queued job will collect what was just added; a second job would find the slot
            // empty.
            if (joined) {
                return;
            }
        }
        // When the worker is stopping this is not taken; its last call takes the pending one.
        focus_worker_->submit_stop([this, kind] { run_stop(kind, take_stop(kind)); });
    }

    std::shared_ptr<stop_call> take_stop(action_kind kind) {
        const std::lock_guard lock(stops_mutex_);
        // Moving the pointer out leaves the slot null. This happens as the job begins, so a
        // request that arrives during the call opens a new entry and gets a call of its own.
        return std::move(pending_stops_[kind == action_kind::power_off ? 1 : 0]);
    }

    // On the controller's thread. Laser off for the panel's own reasons only when it
    // switched something on; when asked for, always.
    void run_stop(action_kind kind, const std::shared_ptr<stop_call>& call) {
        // Nothing of this kind is waiting, as when last_calls() finds no power off pending.
        if (!call) {
            return;
        }
        // Kept from before the call, because a successful stop clears switched_on_ and the notices
        // below would then be left out.
        const bool was_on = switched_on_;
        // Example: a page disarms without having switched anything on, so there is no waiter and
        // was_on is false, and nothing is sent.
        if (kind == action_kind::laser_off && call->waiters.empty() && !was_on) {
            return;
        }
        action a;
        a.kind = kind;
        const auto out = run_focus(a);
        // An outcome without a call or result reads as -1 and is reported as a failure.
        const auto result = out.body.value("call", json::object()).value("result", -1);
        for (const auto& why : call->reasons) {
            // A reason is worth telling only if the panel had something on. When a request forced
            // the call anyway, the reasons are dropped silently.
            if (!was_on) {
                break;
            }
            const auto text = result == 0 ? "switched the laser off: " + why
                                          : "could not switch the laser off (" + std::to_string(result) + "): " + why;
            notice(text);
            // May be unset, and calling an empty std::function throws.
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
    void last_calls(const std::string& why) {
        // Stopping the worker dropped its queued jobs but not the entries in pending_stops_, so
        // requests that still wait are answered from here. Laser off goes before power off.
        // Without waiters and with nothing switched on, run_stop() sends nothing.
        auto laser = take_stop(action_kind::laser_off);
        if (!laser) {
            laser = std::make_shared<stop_call>();
        }
        laser->reasons.push_back(why);
        run_stop(action_kind::laser_off, laser);
        run_stop(action_kind::power_off, take_stop(action_kind::power_off));
    }

    void laser_off_done(const call_report& r) {
        // A failed laser off leaves switched_on_ set, so a later disarm or the end of the panel
        // tries again.
        if (r.result == 0) {
            switched_on_ = false;
            // Changes a copy of the entry instead of building a new one, which keeps the last
            // power shown.
            auto laser = controller_.value("laser", json::object());
            laser["on"] = false;
            laser["at"] = state_.now();
            controller_["laser"] = laser;
        }
    }

    // ---- The controller ----

    void controller_changed() { state_.publish("controller", controller_); }

    // Makes the library call for one action, records in controller_ what its result shows, then
    // publishes the call and the new state. It must run on the controller's thread, since
    // controller_ and switched_on_ have no lock.
    outcome run_focus(const action& a) {
        auto* h = focus_;
        // `args` is only the text shown in the report; the call itself and its real arguments are
        // in `fn`.
        const auto command = [&](const char* name, std::vector<std::string> args,
                                 const std::function<std::int32_t()>& fn) {
            return zk::host::focus_call(h, name, std::move(args), call_kind::focus_command, fn);
        };
        // The casts keep just the low bits: 300 would become 44 in v8. The range must therefore be
        // checked before an action gets here.
        const auto v8 = static_cast<std::uint8_t>(a.value);
        const auto v16 = static_cast<std::uint16_t>(a.value);
        const auto b16 = static_cast<std::uint16_t>(a.b);
        // Taken before the call. Entries that ask state_.now() themselves carry the time after it.
        const auto at = state_.now();
        const auto mode = [&](const char* name) { controller_["mode"] = json{{"mode", name}, {"at", at}}; };
        call_report r;
        switch (a.kind) {
            case action_kind::laser_on:
                r = command("focus_laser_on", {std::to_string(a.value)}, [&] { return focus_laser_on(h, v8); });
                // Only -1 and -5 leave the flag as it was. Any other failure sets it, so that a
                // later disarm still sends a laser off.
                if (r.result != -1 && r.result != -5) {
                    switched_on_ = true;  // unacknowledged may still be on
                }
                if (r.result == 0) {
                    controller_["laser"] = json{{"on", true}, {"power", a.value}, {"at", at}};
                }
                break;
            case action_kind::laser_off:
                r = command("focus_laser_off", {}, [&] { return focus_laser_off(h); });
                laser_off_done(r);
                break;
            case action_kind::laser_power:
                r = command("focus_laser_power", {std::to_string(a.value)}, [&] { return focus_laser_power(h, v8); });
                if (r.result == 0) {
                    // Updates the power and leaves "on" as it stands, because setting the power
                    // does not tell whether the laser is on.
                    auto laser = controller_.value("laser", json::object());
                    laser["power"] = a.value;
                    laser["at"] = at;
                    controller_["laser"] = laser;
                }
                break;
            case action_kind::lift:
                r = command("focus_lift_control", {std::to_string(a.value)}, [&] { return focus_lift_control(h, v8); });
                if (r.result == 0) {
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
                r = command("focus_sync_time_set",
                            {std::to_string(t.word0), std::to_string(t.word2), std::to_string(t.word4),
                             std::to_string(t.word6)},
                            [&] { return focus_sync_time_set(h, &t); });
                break;
            }
            case action_kind::power_off:
                r = command("focus_power_off", {}, [&] { return focus_power_off(h); });
                if (r.result == 0) {
                    // Power off also ends whatever mode was running, so nothing is left to switch
                    // off. The laser entry is replaced here, which removes the old power value.
                    switched_on_ = false;
                    controller_["laser"] = json{{"on", false}, {"at", at}};
                    mode("off");
                }
                break;
            case action_kind::single_focus: {
                // a.value is the deadline in milliseconds. No other call reaches the controller
                // while this one waits; a laser off asked for meanwhile is the next to run.
                r = zk::host::focus_call(h, "focus_single_focus_timeout", {std::to_string(a.value)},
                                         call_kind::single_focus,
                                         [&] { return focus_single_focus_timeout(h, a.value); });
                json focus = call_json(r, state_.now());
                focus["deadline_ms"] = a.value;
                const int code = device_code_of(r.error);
                // The page gets null rather than -1 when the error text holds no device code.
                focus["device_code"] = code >= 0 ? json(code) : json(nullptr);
                controller_["focus"] = focus;
                break;
            }
            case action_kind::query_result:
                r = zk::host::query_result(h);
                // Stored whatever the result, so a failed query shows as well.
                controller_["result"] = call_json(r, state_.now());
                break;
            case action_kind::sys_info:
                r = zk::host::read_sys_info(h);
                // A failed read keeps the record of an earlier successful one.
                if (r.result == 0) {
                    controller_["sys_info"] = json{{"at", state_.now()}, {"record", json(r)["record"]}};
                }
                break;
            default:
                // Returns before anything is published; no library call was made.
                return refused(400, "not a controller action");
        }
        // The same rule as for laser_on, applied to the running modes. laser_on is left out
        // because its own case has already applied it.
        if (switches_on(a.kind) && a.kind != action_kind::laser_on && r.result != -1 && r.result != -5) {
            switched_on_ = true;
        }
        // The mode shown changes only after a success. Actions that are not listed leave it alone,
        // while a single focus, a single range or a calibration save sets it to idle.
        if (r.result == 0) {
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
        // Publishes the call first, so the log entry reaches the pages before the state it led to.
        auto out = finished(r);
        controller_changed();
        return out;
    }

    // ---- The platform ----

    // A relative move or jog that the panel refuses before the library sees it.
    outcome refused_move(const char* name, const move_refusal& m) {
        std::string why;
        switch (m.why) {
            case move_refusal::reason::no_position:
                why =
                    std::string(name) + " waits for the first upload frame: no position reported yet, nothing was sent";
                break;
            case move_refusal::reason::beyond_range:
                // Picks the axis letter by index, so m.axis must be 0, 1 or 2.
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
        // Waiting for a position is a matter of time, so the same request may succeed later: 409.
        // A target out of range is the request's own fault: 400.
        return refused(m.why == move_refusal::reason::no_position ? 409 : 400, why);
    }

    outcome run_axis(const action& a) {
        auto* h = axis_;
        call_report r;
        // Sends one axis to an absolute position; move_axis and jog share it. 0 is X, 1 is Y and
        // everything else is Z.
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
        // Read before the library call, so the time the call takes counts towards the planner's
        // arrival time.
        const auto now = move_planner::clock::now();
        std::array<std::int16_t, 3> targets{};
        // Says which entries of `targets` count; the zeros of the other axes are not positions.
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
                // Turns the step into an absolute target. If X counts from 1200, a step of -50
                // gives 1150 and is sent as a move to 1150. The start is the last commanded target
                // or the last reported position, as the planner decides.
                const auto plan = planner_.relative(step, moving);
                if (const auto* no = std::get_if<move_refusal>(&plan)) {
                    // Left before the library call, and the planner is not told of a move.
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
                    // An axis with a zero distance does not take part: 100, 0, -20 moves X and Z
                    // only.
                    moving = {d[0] != 0, d[1] != 0, d[2] != 0};
                    const auto plan = planner_.relative(d, moving);
                    if (const auto* no = std::get_if<move_refusal>(&plan)) {
                        return refused_move("the relative move", *no);
                    }
                    targets = std::get<0>(plan);
                    // The library gets the distances as asked. The absolute targets were worked
                    // out only to test the move and to remember where it ends.
                    r = zk::host::axis_call(h, "axis_xyz_rel_move", shown, call_kind::axis_move,
                                            [&] { return axis_xyz_rel_move(h, &x, &y, &z); });
                } else {
                    targets = {x.position, y.position, z.position};
                    // All three axes count as commanded, even one that is already there. The
                    // planner does not test absolute targets; run() gives the limits to
                    // axis_init() as well.
                    moving = {true, true, true};
                    r = zk::host::axis_call(h, "axis_xyz_abs_move", shown, call_kind::axis_move,
                                            [&] { return axis_xyz_abs_move(h, &x, &y, &z); });
                }
                break;
            }
            default:
                return refused(400, "not a platform action");
        }
        // A move returns its byte count, so a positive result means it was sent. After a failure
        // the planner keeps its earlier targets, and later jogs do not count from a place never
        // commanded.
        if (r.result > 0) {
            planner_.commanded(targets, moving, now);
        }
        return finished(r);
    }

    // Reads what the platform sent; sends nothing. Runs between the platform's calls.
    void listen_for_upload() {
        const auto r = zk::host::read_upload(axis_);
        ++uploads_.reads;
        // A result of 0 brought a frame, -8 counts as a quiet read, and everything else counts as
        // a failure.
        if (r.result == 0) {
            ++uploads_.ok;
            // The simulator's layout: X, Y and Z as signed 16-bit values in words 1, 3 and 5.
            const auto as_signed = [&](std::size_t i) {
                // Reads the low 16 bits as two's complement: 65436 becomes -100.
                return static_cast<std::int16_t>(static_cast<std::uint16_t>(r.record[i].value));
            };
            const std::array<std::int16_t, 3> xyz{as_signed(1), as_signed(2), as_signed(3)};
            // Gives the planner the new position and gets back the axes whose move is overdue,
            // with one notice for each.
            for (const auto& late : planner_.reported(xyz, move_planner::clock::now())) {
                notice(std::string("no upload showed ") + "XYZ"[late.axis] + " at its target " +
                       std::to_string(late.target) + " within " +
                       std::to_string(move_planner::arrival_time.count() / 1000) + " s of the move (last seen at " +
                       std::to_string(late.reported) +
                       "); jogs count from where it was seen, and both places are still tested");
            }
            // Goes out for every frame received, unlike the counts below.
            state_.publish(
                "position",
                json{{"at", state_.now()}, {"x", xyz[0]}, {"y", xyz[1]}, {"z", xyz[2]}, {"status", r.record[0].value}});
        } else if (r.result == -8) {
            ++uploads_.quiet;
        } else {
            ++uploads_.failed;
            uploads_.last_failure = call_json(r, state_.now());
        }
        const auto now = std::chrono::steady_clock::now();
        // A failure is published at once; otherwise the counts wait until upload_report_every has
        // passed since the last event.
        if (r.result != 0 && r.result != -8 ? true : now - uploads_.reported >= upload_report_every) {
            uploads_.reported = now;
            state_.publish("uploads", json{{"reads", uploads_.reads},
                                           {"ok", uploads_.ok},
                                           {"quiet", uploads_.quiet},
                                           {"failed", uploads_.failed},
                                           {"last_failure", uploads_.last_failure}});
        }
        if (r.result == -1 || r.result == -5) {
            // The worker's own pause can be cut short, this sleep cannot: a call queued meanwhile
            // waits until it ends.
            std::this_thread::sleep_for(500ms);  // a handle that cannot read: do not spin
        }
    }

public:
    // Set before start(), since the controller's thread reads it without a lock.
    std::function<void(const std::string&)> tell;  // the operator's console, for the switching off

private:
    // A reference, so the state must outlive the session.
    panel_state& state_;
    focus_handle_t* focus_;
    axis_handle_t* axis_;
    // Guards pending_stops_, which other threads fill and the controller's thread empties.
    std::mutex stops_mutex_;
    std::array<std::shared_ptr<stop_call>, 2> pending_stops_{};  // laser off, power off
    json controller_ = json::object();                           // touched on the controller's thread only
    bool switched_on_ = false;                                   // the same: laser or a running mode started here
    move_planner planner_;                                       // touched on the platform's thread only
    struct {
        std::uint64_t reads = 0, ok = 0, quiet = 0, failed = 0;
        json last_failure = nullptr;
        std::chrono::steady_clock::time_point reported{};
    } uploads_;  // touched on the platform's thread only
    // The workers are declared last and so destroyed first: their threads are joined while the
    // members they use still exist.
    std::unique_ptr<device_worker> focus_worker_;
    std::unique_ptr<device_worker> axis_worker_;
};

// ---- Options -------------------------------------------------------------------------------

listen_address parse_listen(const std::string& text) {
    // Turns a bad address into a command-line error that names the option.
    std::string why;
    const auto a = parse_listen_address(text, why);
    if (!a) {
        throw CLI::ValidationError("--listen", why);
    }
    return *a;
}

std::optional<axis_limits> limits_of(const panel_options& o) {
    if (o.limits_text.empty()) {
        // No value means no software limits at all, and run() then passes a null pointer to
        // axis_init().
        return o.sim ? std::optional<axis_limits>(sim_default_limits) : std::nullopt;
    }
    std::int32_t v[6];
    // The option is declared with expected(6), so six texts are there. They come in the order of
    // axis_limits, each maximum before its minimum.
    for (std::size_t i = 0; i < 6; ++i) {
        v[i] =
            static_cast<std::int32_t>(zk::sim_cli::parse_integer(o.limits_text[i], INT32_MIN, INT32_MAX, "--limits"));
    }
    return axis_limits{v[0], v[1], v[2], v[3], v[4], v[5]};
}

std::string make_token() {
    std::uint8_t bytes[token_bytes];
    if (!sys::random_bytes(bytes, sizeof bytes)) {
        // An empty token is the sign of failure; run() then ends before it opens a port.
        return {};
    }
    std::string out;
    for (const auto b : bytes) {
        // Room for two digits and the terminator. The padding keeps the length fixed: 7 becomes
        // "07".
        char cell[3];
        std::snprintf(cell, sizeof cell, "%02x", b);
        out += cell;
    }
    return out;
}

json limits_json(const std::optional<axis_limits>& l) {
    if (!l) {
        return nullptr;
    }
    // Writes the minimum first, the other way round from the option: the demo's Z limits, given as
    // 5000,0, become [0, 5000].
    return json{{"x", {l->x_min, l->x_max}}, {"y", {l->y_min, l->y_max}}, {"z", {l->z_min, l->z_max}}};
}

// Messages go to stderr, which leaves the URL as the only text run() prints on stdout.
void note(const std::string& text) { std::fprintf(stderr, "zkctl panel: %s\n", text.c_str()); }

// What --open hands to the browser: a page of this user's own that goes on to the panel,
// so the token is never on a command line that other users can read.
std::string launch_page(const std::string& url) {
    // The URL goes into the markup unescaped, so it must hold no quotes or angle brackets; run()
    // builds it from the listen address, the port and a hex token. The link serves a browser that
    // does not follow the refresh.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           url +
           "\">\n"
           "<title>zkctl panel</title></head>\n<body><p><a href=\"" +
           url + "\">Open the zkctl panel</a></p></body></html>\n";
}

}  // namespace

// The options are bound to the members of `o`, which must therefore live until parsing is over.
CLI::App* add_command(CLI::App& app, panel_options& o, const std::string& sim_group) {
    auto* panel = app.add_subcommand(
        "panel",
        "a control panel in the browser for both devices, served on this machine: live position, laser and "
        "focus state, every call with its result, the frames on the wire (--sim); moves and the laser only "
        "while the page's controls are armed");
    // Kept so that check_options() can ask which options were given.
    o.app = panel;
    auto* fp = panel->add_option("--focus-port", o.focus_port, "serial port of the laser autofocus controller");
    auto* ap = panel->add_option("--axis-port", o.axis_port, "serial port of the X/Y/Z motion platform");
    panel->add_flag("--sim", o.sim, "use the built-in simulators of both devices instead of ports")
        ->excludes(fp)
        ->excludes(ap);
    // Stored as text; the parser tests it here and run() converts it.
    panel->add_option("--header", o.header, "frame header byte of the frames sent to the platform")
        ->capture_default_str()
        ->transform(zk::sim_cli::integer())
        ->check(zk::sim_cli::range(0, 255));
    panel
        ->add_option("--limits", o.limits_text,
                     "software limits xmax,xmin,ymax,ymin,zmax,zmin (default: none; with --sim those of the demo, "
                     "10000,-10000,10000,-10000,5000,0)")
        ->delimiter(',')
        ->expected(6);
    panel->add_option("--listen", o.listen, "ADDRESS:PORT to serve on, numeric IPv4 or [IPv6]; port 0 takes a free one")
        ->capture_default_str();
    panel->add_flag("--open", o.open,
                    "open the panel in the default browser, through a launch file only this user can read");
    // The shared group is how check_options() recognises simulator options, so a new one has to be
    // put in it too.
    zk::sim_cli::add_focus_options(*panel, o.focus_sim, "sim-", sim_group);
    zk::sim_cli::add_axis_options(*panel, o.axis_sim, "sim-", sim_group);
    zk::sim_cli::add_fault_options(*panel, o.focus_faults, "sim-focus-", sim_group);
    zk::sim_cli::add_fault_options(*panel, o.axis_faults, "sim-axis-", sim_group);
    return panel;
}

// Tests what the parser alone cannot. It runs the same conversions as run() and drops their
// results, so a bad value is reported as an option error without a port being opened.
void check_options(const panel_options& o, const std::string& sim_group) {
    if (o.focus_port.empty() && o.axis_port.empty() && !o.sim) {
        throw CLI::RequiredError("--focus-port, --axis-port or --sim");
    }
    // count() is above zero only for options that were actually given, so defaults do not trigger
    // the error.
    const auto given =
        o.app->get_options([&](const CLI::Option* opt) { return opt->get_group() == sim_group && opt->count() > 0; });
    if (!o.sim && !given.empty()) {
        throw CLI::ValidationError(given.front()->get_name(), "simulator options need --sim");
    }
    parse_listen(o.listen);
    (void)limits_of(o);
    (void)zk::sim_cli::focus_config_of(o.focus_sim, o.focus_faults);
    (void)zk::sim_cli::axis_config_of(o.axis_sim, o.axis_faults);
}

// Sets up in a fixed order: token, simulators, ports, listening socket, device threads, server. A
// failure on the way closes the handles opened so far and returns an exit code for its cause.
// After that this thread only waits for the stop request and takes things down.
int run(const panel_options& o) {
    const auto where = parse_listen(o.listen);
    const auto limits = limits_of(o);
    const auto header = static_cast<std::int32_t>(zk::sim_cli::parse_integer(o.header, 0, 255, "--header"));
    const auto token = make_token();
    if (token.empty()) {
        note("no random numbers for the session token");
        return zk::host::exit_failed;
    }

    // What a killed or crashed panel left: its launch file, with a token no longer valid.
    sys::remove_stale_private_files("panel.html");

    // Declared before the simulators and the session, so it is destroyed after them; both hold
    // references to it.
    panel_state state(json::object());
    std::unique_ptr<zk::host::sim_session> focus_sim;
    std::unique_ptr<zk::host::sim_session> axis_sim;
    std::string focus_port = o.focus_port;
    std::string axis_port = o.axis_port;
    if (o.sim) {
        // Makes a frame sink for one device. Only the pointer to the name is captured, which works
        // because the names are string literals.
        const auto sink = [&state](const char* device) {
            return [&state, device](const std::string& line) {
                state.publish("frame", json{{"at", state.now()}, {"device", device}, {"line", line}});
            };
        };
        std::string error;
        focus_sim = zk::host::sim_session::start(
            std::make_unique<zk::sim::focus_device>(zk::sim_cli::focus_config_of(o.focus_sim, o.focus_faults)),
            sink("focus"), error);
        // The second simulator starts only if the first did, so `error` still holds the first
        // failure.
        if (focus_sim) {
            axis_sim = zk::host::sim_session::start(
                std::make_unique<zk::sim::axis_device>(zk::sim_cli::axis_config_of(o.axis_sim, o.axis_faults)),
                sink("axis"), error);
        }
        if (!focus_sim || !axis_sim) {
            note("--sim: " + error);
            return zk::host::exit_usage;
        }
        // From here on a simulator is opened by its port name, just like a real device.
        focus_port = focus_sim->port_name();
        axis_port = axis_sim->port_name();
    }

    focus_handle_t* focus = nullptr;
    axis_handle_t* axis = nullptr;
    // Captures the handles by reference, so it closes what they hold when it is called, not when
    // it is defined.
    const auto close_all = [&] {
        focus_close(focus);
        axis_close(axis);
    };
    // An empty port name skips the call and leaves the handle null, which later means that the
    // device is absent. A null after the call is a failure.
    if (!focus_port.empty() && (focus = focus_init(focus_port.c_str())) == nullptr) {
        note("focus_init(\"" + focus_port + "\") returned null: the port could not be opened");
        return zk::host::exit_no_port;
    }
    // Without limits the library gets a null pointer instead of a set of values.
    if (!axis_port.empty() && (axis = axis_init(axis_port.c_str(), header, limits ? &*limits : nullptr)) == nullptr) {
        note("axis_init(\"" + axis_port + "\") returned null: the port could not be opened");
        close_all();
        return zk::host::exit_no_port;
    }

    std::string error;
    auto server = http_server::listen(where, error);
    if (!server) {
        note("--listen " + o.listen + ": " + error);
        close_all();
        return zk::host::exit_usage;
    }
    // Asks the server for the port, because --listen may give port 0 and the real number is known
    // only now.
    const auto authority = where.host + ":" + std::to_string(server->port());
    const auto url = "http://" + authority + "/?token=" + token;

    // A device that is absent is null in the setup. "trace" follows --sim, since the frame lines
    // come only from the simulators' sinks.
    json setup{{"focus", focus != nullptr ? json{{"port", focus_port}} : json(nullptr)},
               {"axis", axis != nullptr ? json{{"port", axis_port}, {"header", header}} : json(nullptr)},
               {"limits", limits_json(limits)},
               {"sim", o.sim},
               {"trace", o.sim}};
    state.set_setup(std::move(setup));

    // Set before the device threads start, so that a Ctrl-C from here on leads to the orderly end
    // below.
    sys::catch_stop_requests();
    panel_session session(state, focus, axis, limits);
    session.tell = note;
    // The device threads first: the server's threads use them from the first request on.
    session.start();
    server->start(
        guard{authority, token, public_paths()}, [&session](const http_request& r) { return session.handle(r); },
        [](const std::string& why) {
            note(why + "; stopping");
            // If the server fails, the panel ends through the same path as with Ctrl-C, including
            // the laser off.
            sys::request_stop();
        });

    std::printf("%s\n", url.c_str());
    // Output to a pipe is buffered; without the flush a program that waits for the URL would not
    // see it.
    std::fflush(stdout);
    if (!where.loopback) {
        note("WARNING: listening on " + authority +
             ", which other machines may reach. Anyone who has the URL with its token can move the platform "
             "and switch the laser. Use the default 127.0.0.1 unless you mean this.");
    }
    note(std::string(focus != nullptr ? "controller on " + focus_port : "no controller") + "; " +
         (axis != nullptr ? "platform on " + axis_port : "no platform") + (o.sim ? " (simulated)" : "") +
         (limits ? "" : "; no software limits"));
    note(
        "open the URL above in a browser; Ctrl-C ends the panel, switches off what it switched on and closes "
        "the ports");
    std::string launch_file;
    if (o.open) {
        std::string why;
        launch_file = sys::write_private_file("panel.html", launch_page(url), why);
        // The browser is tried only if the file was written. Neither failure ends the panel, as
        // the URL has already been printed.
        if (launch_file.empty() || !sys::open_in_browser(launch_file, why)) {
            note(why + "; open the URL by hand");
        }
    }

    // A stop request is noticed within about 50 ms.
    while (!sys::stop_requested()) {
        std::this_thread::sleep_for(50ms);
    }
    note("stopping: finishing the call under way, switching off what the panel switched on, closing the ports");
    session.stop("the panel ended");
    // The device threads have ended: no call uses the handles now. On Windows the closing
    // of the console waits for stop_done only; the server's own stop comes after.
    close_all();
    // The launch file holds the token, so it does not stay behind.
    sys::remove_private_file(launch_file);
    sys::stop_done();
    // A page's stream may be waiting up to page_wait for events; waking it first spares the
    // server's stop that delay.
    state.wake_all();
    server->stop();
    return zk::host::exit_ok;
}

}  // namespace zk::panel
