/*
 * Serves a browser page that shows and drives both devices. run() opens the handles and the
 * server; panel_session::handle() answers the requests, and act() passes an action to the worker
 * thread of its device, which makes the library call while the request waits for the result.
 * Calls, positions, notices and simulator frames are published to the shared panel_state, from
 * which the event streams of the pages read. At the end the workers have to stop before the
 * handles are closed, because they use them.
 */
#include "panel.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "axis/axis_texts.hpp"
#include "commands.hpp"
#include "focus/focus_texts.hpp"
#include "host/calls.hpp"
#include "host/interrupt.hpp"
#include "host/sim_session.hpp"
#include "panel_actions.hpp"
#include "panel_assets.hpp"
#include "panel_http.hpp"
#include "panel_platform.hpp"
#include "panel_state.hpp"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"
#include "zorvane.h"

namespace zkctl::panel {

using namespace zk::ctl;
using namespace zk::host;

namespace {

// In this namespace `json` is the JSON value, not zkctl's printer of a call report.
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t token_bytes = 16;
constexpr std::size_t queued_jobs_limit = 4;  // per device: more waiting than this is refused as busy
constexpr auto page_wait = 1000ms;            // how long a page's stream waits before a keep-alive
constexpr auto upload_report_every = 1000ms;  // upload counts go to the pages at most this often

// The limits of --sim when none are given: those of the demo.
constexpr axis_limits sim_default_limits{10000, -10000, 10000, -10000, 5000, 0};

// ---- What a call report looks like on the page ---------------------------------------------

// The name of a result as the header defines it (a move's byte count has none).
std::string result_name(const std::string& device, std::int32_t result) {
    // Takes the table as a parameter, since the two libraries have tables of their own. A device
    // other than "axis" is looked up in the controller's, and a code without an entry, such as the
    // 24 of a move, gives an empty string.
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
    // The text in front of %u is the prefix to look for, so the wording is taken from the
    // library's own format and is not repeated here.
    const std::string format = zk::focus::text::focus_failed_format.text;
    const auto failed = format.substr(0, format.find("%u"));
    if (!text || text->rfind(failed, 0) != 0) {
        return -1;
    }
    // After the prefix there must be one to three digits and nothing else: "7" gives 7, while an
    // empty rest, "7x" and "1234" give -1. The length test also keeps std::stoi within range.
    const auto digits = text->substr(failed.size());
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoi(digits);
}

// Width 0 marks a field of raw bytes; other widths carry a number. A two-byte field goes out in
// both readings, since the record does not say which one is meant: 63536 is sent as value 63536
// and as signed -2000.
json record_json(const std::vector<field>& record) {
    json out = json::array();
    for (const auto& f : record) {
        json item{{"name", f.name}, {"width", f.width}};
        if (f.width == 0) {
            item["bytes"] = f.bytes;
        } else {
            item["value"] = f.value;
            if (f.width == 2) {
                item["signed"] = static_cast<std::int16_t>(static_cast<std::uint16_t>(f.value));
            }
        }
        out.push_back(std::move(item));
    }
    return out;
}

// "ok" is true for zero and above, so a move that returns 24 counts as good. The error keys are
// present with null when there is no error, whereas "record" is left out when it is empty; a
// reader of this JSON has to allow for both.
json call_json(const call_report& r, double at) {
    json out{{"at", at},
             {"device", r.device},
             {"call", r.call},
             {"text", call_text(r)},
             {"args", r.args},
             {"result", r.result},
             {"ok", r.result >= 0},
             {"result_name", result_name(r.device, r.result)},
             {"meaning", meaning(r.kind, r.result)},
             {"error", nullptr},
             {"error_en", nullptr}};
    if (r.error) {
        out["error"] = *r.error;
        const auto english = english_for(*r.error);
        if (!english.empty()) {
            // Stays null when the text has no English gloss, so that an empty string does not pass
            // for a translation.
            out["error_en"] = english;
        }
    }
    if (!r.record.empty()) {
        out["record"] = record_json(r.record);
    }
    return out;
}

// ---- One thread per device -----------------------------------------------------------------

// Runs the calls of one handle, one at a time, in the order asked. Between them it runs
// `idle` (the platform's upload listening), which must return within a second or so.
class device_worker {
public:
    explicit device_worker(std::function<void()> idle = {}) : idle_(std::move(idle)) {
        // Started in the constructor's body, when the other members are ready, because loop() uses
        // them at once.
        thread_ = std::thread([this] { loop(); });
    }
    ~device_worker() { stop(); }
    device_worker(const device_worker&) = delete;
    device_worker& operator=(const device_worker&) = delete;

    // False when the queue is full or the worker stops.
    bool submit(std::function<void()> job) {
        const std::lock_guard lock(mutex_);
        // The call under way has already left the queue and does not count. With a limit of 4, one
        // call can run while four wait, and the next is refused.
        if (stopping_ || jobs_.size() >= queued_jobs_limit) {
            return false;
        }
        jobs_.push_back(std::move(job));
        wake_.notify_all();
        return true;
    }

    // Lets the call under way end, drops the queued ones, and joins.
    void stop() {
        {
            // The lock ends with this block, before the join: loop() needs the mutex to see
            // stopping_, so joining while holding it would hang.
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            wake_.notify_all();
        }
        // Allows a second stop(): panel_session::stop() calls it first and the destructor calls it
        // again.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // With an idle function there is no wait here, so idle_ itself has to take up time
                // or the loop would spin. A job that arrives meanwhile starts when idle_ returns.
                if (!idle_) {
                    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                }
                // Looked at before the queue, so that once stop() has been called no further job
                // is started.
                if (stopping_) {
                    return;
                }
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
            }
            // The mutex is free by now, so submit() is not held up for the length of a call. No
            // job at this point means that the queue was empty, which gets past the wait above
            // only when there is an idle function; a submitted job must therefore hold a function.
            if (job) {
                job();
            } else {
                idle_();
            }
        }
    }

    std::function<void()> idle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// ---- The panel -----------------------------------------------------------------------------

struct outcome {
    int status = 200;
    json body;
};

outcome refused(int status, const std::string& why) {
    // "called" is false so that the page can tell a refusal by the panel from a library call that
    // failed.
    return {status, json{{"ok", false}, {"error", why}, {"called", false}}};
}

class panel_session {
public:
    panel_session(panel_state& state, focus_handle_t* focus, axis_handle_t* axis, std::string token)
        : state_(state), focus_(focus), axis_(axis), token_(std::move(token)) {}

    void start() {
        if (focus_ != nullptr) {
            // No idle function: between actions this thread sleeps, while the platform's thread
            // below spends its free time reading uploads.
            focus_worker_ = std::make_unique<device_worker>();
            // The probe: a read of the system information, which moves and emits nothing.
            focus_worker_->submit([this] { publish_call(read_sys_info(focus_)); });
        }
        if (axis_ != nullptr) {
            axis_worker_ = std::make_unique<device_worker>([this] { listen_for_upload(); });
        }
    }

    // Waits for the calls under way. The handles are used on the two worker threads alone, so
    // after this returns the caller may close them.
    void stop() {
        if (focus_worker_) {
            focus_worker_->stop();
        }
        if (axis_worker_) {
            axis_worker_->stop();
        }
    }

    // Called from the server's threads. State shared with the device threads is reached through
    // state_ or through the workers' queues; controller_ and uploads_ must not be read here, as
    // they have no lock.
    http_reply handle(const http_request& r) {
        const auto& p = r.path;
        const bool get = r.method == "GET";
        // The known paths are matched before the method, so a wrong method on one of them is
        // answered 405 with an Allow header, and an unknown path 404.
        if (p == "/" || p == "/index.html" || p == "/panel.js" || p == "/panel.css" || p == "/api/events" ||
            p == "/api/state") {
            if (!get) {
                return not_allowed("GET");
            }
            if (p == "/api/events") {
                return event_stream();
            }
            if (p == "/api/state") {
                // The cursor that comes with the snapshot is dropped, since no events follow this
                // reply.
                return json_reply(200, state_.snapshot().first);
            }
            if (p == "/panel.js") {
                return {{200, "text/javascript; charset=utf-8", std::string(assets::panel_js)}};
            }
            if (p == "/panel.css") {
                return {{200, "text/css; charset=utf-8", std::string(assets::panel_css)}};
            }
            return {{200, "text/html; charset=utf-8", page()}};
        }
        if (p == "/api/action") {
            if (r.method != "POST") {
                return not_allowed("POST");
            }
            const auto* type = r.header("content-type");
            // A test of the prefix, so that "application/json; charset=utf-8" is accepted as well.
            if (type == nullptr || type->rfind("application/json", 0) != 0) {
                return json_reply(415, refused(415, "actions are sent as application/json").body);
            }
            auto result = act(r.body);
            return json_reply(result.status, result.body);
        }
        return {text_response(404, "not found")};
    }

private:
    static http_reply not_allowed(const char* allow) {
        auto reply = http_reply{text_response(405, std::string("use ") + allow)};
        reply.head.headers.emplace_back("Allow", allow);
        return reply;
    }

    // The replace handler matters for texts from the library or from a request: by default dump()
    // throws on bytes that are not valid UTF-8, while this puts a replacement character in their
    // place.
    static http_reply json_reply(int status, const json& body) {
        return {{status, "application/json; charset=utf-8",
                 body.dump(-1, ' ', false, json::error_handler_t::replace)}};
    }

    std::string page() const {
        std::string html(assets::panel_html);
        static const std::string mark = "{{token}}";
        // The search goes on from the place just filled. It comes to an end because the token
        // consists of hex digits and cannot contain the mark.
        for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at)) {
            html.replace(at, mark.size(), token_);
        }
        return html;
    }

    http_reply event_stream() {
        http_reply reply{{200, "text/event-stream; charset=utf-8", {}}};
        // Runs after event_stream() has returned, for as long as the page stays connected. It
        // therefore captures just `this`, and the session has to outlive the server's streams.
        reply.stream = [this](const stream_writer& write, const std::atomic<bool>& stopping) {
            // Pairs page_joined() with page_left() on each way out of the stream, including the
            // returns after a failed write.
            struct page_guard {
                panel_state& s;
                explicit page_guard(panel_state& st) : s(st) { s.page_joined(); }
                ~page_guard() { s.page_left(); }
                page_guard(const page_guard&) = delete;
                page_guard& operator=(const page_guard&) = delete;
            } joined(state_);
            // State and cursor are taken in one call, so the events read later continue from this
            // state and a change in between is not missed.
            auto [snap, cursor] = state_.snapshot();
            // "retry" sets the browser's pause before it reconnects, 2000 ms. In this format an
            // empty line ends an event, hence the double line breaks. A false return from write
            // means that the page cannot be reached any more.
            if (!write("retry: 2000\n\nevent: snapshot\ndata: " +
                       snap.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n")) {
                return;
            }
            while (!stopping.load()) {
                bool lost = false;
                const auto events = state_.events_after(cursor, page_wait, lost);
                if (lost) {
                    // Some events after the cursor can no longer be had, so the page cannot be
                    // brought up to date step by step. It gets the whole state anew, and the
                    // cursor jumps to the point that state belongs to.
                    auto again = state_.snapshot();
                    cursor = again.second;
                    if (!write("event: snapshot\ndata: " +
                               again.first.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n")) {
                        return;
                    }
                    continue;
                }
                std::string text;
                // The events are appended as they are, so they must already be in the stream's
                // format with their closing empty line. Several that came together go out in one
                // write.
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

    void notice(const std::string& text) {
        state_.publish("notice", json{{"at", state_.now()}, {"text", text}});
    }

    // Blocks the server's thread until the device's thread has finished the call, so the reply
    // carries the real result. The tests before that run from cheap to costly: the body parses,
    // the device is there, the controls are armed, the queue has room. A refusal at any of them
    // leaves the library uncalled.
    outcome act(const std::string& body) {
        auto parsed = parse_action(body);
        if (const auto* why = std::get_if<std::string>(&parsed)) {
            notice("refused: " + *why + "; nothing was sent");
            return refused(400, *why);
        }
        const auto a = std::get<action>(parsed);
        // Handled right here and not queued, so a disarm takes effect even while the device is
        // busy with a long call; jobs still waiting will see it.
        if (a.kind == action_kind::arm) {
            state_.set_armed(a.armed, a.armed ? "armed from the page" : "disarmed from the page");
            return {200, json{{"ok", true}, {"armed", state_.armed()}}};
        }
        const auto device = device_of(a.kind);
        // Null when the panel was started without this device; that is refused as 409, since the
        // request itself is well formed.
        device_worker* worker = device == device::focus ? focus_worker_.get() : axis_worker_.get();
        if (worker == nullptr) {
            const auto why = std::string(device == device::focus ? "no focus controller"
                                                                        : "no motion platform") +
                             " in this panel session";
            notice(std::string("refused ") + action_name(a.kind) + ": " + why);
            return refused(409, why);
        }
        // An early test, so that a move with the controls disarmed is turned down at once and
        // takes no place in the queue.
        if (needs_arming(a.kind) && !state_.armed()) {
            return not_armed(a);
        }
        // std::function needs a callable that can be copied, which a packaged_task is not, so the
        // queue gets a lambda with a shared pointer to it. An exception in the call is stored in
        // the future and comes out at get() on the server's thread.
        auto task = std::make_shared<std::packaged_task<outcome()>>([this, a] {
            // Looked at again on the device's thread: a disarm that came while this waited counts.
            if (needs_arming(a.kind) && !state_.armed()) {
                return not_armed(a);
            }
            return device_of(a.kind) == device::focus ? run_focus(a) : run_axis(a);
        });
        auto done = task->get_future();
        if (!worker->submit([task] { (*task)(); })) {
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
                                " moves or emits: the controls are not armed, nothing was sent";
        notice("refused: " + why);
        return refused(409, why);
    }

    // Status 200 and the outer "ok" say that the call was made, not that it succeeded: a library
    // result of -6 appears inside "call" with its own "ok" false. The page that asked and the
    // event stream get the same item, so time and text agree.
    outcome finished(const call_report& r) {
        auto item = call_json(r, state_.now());
        state_.publish("call", item);
        return {200, json{{"ok", true}, {"called", true}, {"call", item}}};
    }

    // ---- The controller ----

    void controller_changed() { state_.publish("controller", controller_); }

    // Runs on the controller's thread. controller_ gathers what the pages show of the device:
    // laser, lift and system information change only when the call returned 0, so a failed call
    // leaves the last acknowledged value. The outcomes of a focus and of a result query are stored
    // whatever they were.
    outcome run_focus(const action& a) {
        auto* h = focus_;
        const auto command = [&](const char* name, std::vector<std::string> args,
                                 const std::function<std::int32_t()>& fn) {
            return focus_call(h, name, std::move(args), call_kind::focus_command, fn);
        };
        // Has meaning only for the laser and lift actions, whose values are 8 bits wide. For a
        // single focus a.value is the deadline in ms and must be used whole: 3000 would shrink to
        // 184.
        const auto v8 = static_cast<std::uint8_t>(a.value);
        // Taken before the call, so laser and lift are stamped with the time of asking; the focus
        // and result entries below take the time after the call.
        const auto at = state_.now();
        call_report r;
        switch (a.kind) {
            case action_kind::laser_on:
                r = command("focus_laser_on", {std::to_string(a.value)}, [&] { return focus_laser_on(h, v8); });
                if (r.result == 0) {
                    controller_["laser"] = json{{"on", true}, {"power", a.value}, {"at", at}};
                }
                break;
            case action_kind::laser_off:
                r = command("focus_laser_off", {}, [&] { return focus_laser_off(h); });
                if (r.result == 0) {
                    // Starts from the stored entry, so the power set earlier survives: on with
                    // power 50 becomes off with power 50. Without an earlier entry it starts from
                    // an empty object.
                    auto laser = controller_.value("laser", json::object());
                    laser["on"] = false;
                    laser["at"] = at;
                    controller_["laser"] = laser;
                }
                break;
            case action_kind::laser_power:
                r = command("focus_laser_power", {std::to_string(a.value)}, [&] { return focus_laser_power(h, v8); });
                if (r.result == 0) {
                    // "on" is not touched, as a power value says nothing about it. When neither
                    // laser-on nor laser-off has succeeded yet, the entry has no "on" at all, and
                    // a reader has to cope with that.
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
            case action_kind::single_focus: {
                r = focus_call(h, "focus_single_focus_timeout", {std::to_string(a.value)}, call_kind::single_focus,
                               [&] { return focus_single_focus_timeout(h, a.value); });
                json focus = call_json(r, state_.now());
                focus["deadline_ms"] = a.value;
                const int code = device_code_of(r.error);
                // 0 is a possible device code, so absence is tested as a negative number and sent
                // as null.
                focus["device_code"] = code >= 0 ? json(code) : json(nullptr);
                controller_["focus"] = focus;
                break;
            }
            case action_kind::query_result:
                r = query_result(h);
                controller_["result"] = call_json(r, state_.now());
                break;
            case action_kind::sys_info:
                r = read_sys_info(h);
                if (r.result == 0) {
                    controller_["sys_info"] = json{{"at", state_.now()}, {"record", record_json(r.record)}};
                }
                break;
            default:
                return refused(400, "not a controller action");
        }
        // The call is published before the state that results from it, so a page sees the cause
        // first.
        auto out = finished(r);
        controller_changed();
        return out;
    }

    // ---- The platform ----

    outcome run_axis(const action& a) {
        auto* h = axis_;
        call_report r;
        const auto single = [&](int axis, const motion& m) {
            const std::vector<std::string> args{std::to_string(m.position), std::to_string(m.param1),
                                                std::to_string(m.param2)};
            // Axis 0 is X and 1 is Y; the remaining case is Z.
            switch (axis) {
                case 0:
                    return axis_call(h, "axis_x_move", args, call_kind::axis_move,
                                     [&] { return axis_x_move(h, m.position, m.param1, m.param2); });
                case 1:
                    return axis_call(h, "axis_y_move", args, call_kind::axis_move,
                                     [&] { return axis_y_move(h, m.position, m.param1, m.param2); });
                default:
                    return axis_call(h, "axis_z_move", args, call_kind::axis_move,
                                     [&] { return axis_z_move(h, m.position, m.param1, m.param2); });
            }
        };
        switch (a.kind) {
            case action_kind::move_axis:
                // The axis number does double duty: it picks the library function and also the
                // entry of xyz that holds the motion.
                r = single(a.axis, a.xyz[static_cast<std::size_t>(a.axis)]);
                break;
            case action_kind::jog: {
                // A jog is turned into an absolute move from the last reported position. Uploads
                // are read on this same thread, so the position cannot change between here and the
                // move.
                const auto now = state_.position();
                if (!now) {
                    const std::string why = "no position reported yet: jogging waits for the first upload frame";
                    notice("refused jog: " + why);
                    return refused(409, why);
                }
                const auto i = static_cast<std::size_t>(a.axis);
                // Added in 32 bits so that the sum can be tested before it is narrowed: 32760 plus
                // a step of 10 is 32770, above 32767, and is refused, where a 16-bit value would
                // have wrapped to a negative position.
                const std::int32_t target = (*now)[i] + a.step;
                if (target < INT16_MIN || target > INT16_MAX) {
                    const std::string why = "the jog would go to " + std::to_string(target) +
                                            ", outside the 16-bit range of positions; nothing was sent";
                    notice("refused jog: " + why);
                    return refused(400, why);
                }
                r = single(a.axis, motion{static_cast<std::int16_t>(target), 0, 0});
                break;
            }
            case action_kind::move_xyz: {
                const axis_motion x{a.xyz[0].position, a.xyz[0].param1, a.xyz[0].param2};
                const axis_motion y{a.xyz[1].position, a.xyz[1].param1, a.xyz[1].param2};
                const axis_motion z{a.xyz[2].position, a.xyz[2].param1, a.xyz[2].param2};
                const std::vector<std::string> shown{std::to_string(x.position), std::to_string(y.position),
                                                     std::to_string(z.position)};
                // The same three motions are targets for the absolute call and distances for the
                // relative one. The printed arguments are the positions alone, without the two
                // parameters.
                r = a.relative ? axis_call(h, "axis_xyz_rel_move", shown, call_kind::axis_move,
                                           [&] { return axis_xyz_rel_move(h, &x, &y, &z); })
                               : axis_call(h, "axis_xyz_abs_move", shown, call_kind::axis_move,
                                           [&] { return axis_xyz_abs_move(h, &x, &y, &z); });
                break;
            }
            default:
                return refused(400, "not a platform action");
        }
        return finished(r);
    }

    // Reads what the platform sent; sends nothing. Runs between the platform's calls.
    void listen_for_upload() {
        // The wait for a frame happens inside this read and paces the thread's loop, as the worker
        // does not sleep of its own accord when it has idle work.
        const auto r = read_upload(axis_);
        ++uploads_.reads;
        if (r.result == 0) {
            ++uploads_.ok;
            // The simulator's layout: X, Y and Z as signed 16-bit values in words 1, 3 and 5.
            const auto as_signed = [&](std::size_t i) {
                return static_cast<std::int16_t>(static_cast<std::uint16_t>(r.record[i].value));
            };
            const std::array<std::int16_t, 3> xyz{as_signed(1), as_signed(2), as_signed(3)};
            state_.set_position(xyz);
            state_.publish("position", json{{"at", state_.now()},
                                            {"x", xyz[0]},
                                            {"y", xyz[1]},
                                            {"z", xyz[2]},
                                            {"status", r.record[0].value}});
        } else if (r.result == -8) {
            ++uploads_.quiet;
        } else {
            ++uploads_.failed;
            uploads_.last_failure = call_json(r, state_.now());
        }
        const auto now = std::chrono::steady_clock::now();
        // A real failure is published at once. Successes and quiet reads are held to one report
        // per second: after a report at 0 ms, reads that end at 400 and 800 ms are just counted,
        // and one at 1000 ms sends the totals.
        if (r.result != 0 && r.result != -8 ? true : now - uploads_.reported >= upload_report_every) {
            uploads_.reported = now;
            state_.publish("uploads", json{{"reads", uploads_.reads},
                                           {"ok", uploads_.ok},
                                           {"quiet", uploads_.quiet},
                                           {"failed", uploads_.failed},
                                           {"last_failure", uploads_.last_failure}});
        }
        if (r.result == -1 || r.result == -5) {
            std::this_thread::sleep_for(500ms);  // a handle that cannot read: do not spin
        }
    }

    panel_state& state_;
    // Both handles are borrowed: run() opens and closes them, and either may be null when that
    // device is not used.
    focus_handle_t* focus_;
    axis_handle_t* axis_;
    std::string token_;
    json controller_ = json::object();  // touched on the controller's thread only
    struct {
        std::uint64_t reads = 0, ok = 0, quiet = 0, failed = 0;
        // Kept after later reads succeed, so a page can still show what went wrong last.
        json last_failure = nullptr;
        std::chrono::steady_clock::time_point reported{};
    } uploads_;  // touched on the platform's thread only
    // Set in start() for a device that has a handle. act() takes a null worker as the sign that
    // the device is missing.
    std::unique_ptr<device_worker> focus_worker_;
    std::unique_ptr<device_worker> axis_worker_;
};

// ---- Options -------------------------------------------------------------------------------

struct listen_address {
    std::string host;
    std::uint16_t port = 0;
};

listen_address parse_listen(const std::string& text) {
    // Split at the last colon: what stands before it is the host, what follows it has to be the
    // port.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        throw CLI::ValidationError("--listen", "give HOST:PORT, for example 127.0.0.1:8080 (port 0: a free one)");
    }
    listen_address a;
    a.host = text.substr(0, colon);
    // The parser admits 0 to 65535, so the cast to 16 bits keeps the number.
    a.port = static_cast<std::uint16_t>(zk::sim_cli::parse_integer(text.substr(colon + 1), 0, 65535, "--listen"));
    if (a.host == "0.0.0.0") {
        throw CLI::ValidationError("--listen",
                                   "name the one address the panel is reached at, not 0.0.0.0: requests must "
                                   "carry it in their Host header");
    }
    return a;
}

std::optional<axis_limits> limits_of(const panel_options& o) {
    if (o.limits_text.empty()) {
        // Defaults exist only for the simulator. Real ports without --limits get none, and run()
        // says so in its opening note.
        return o.sim ? std::optional<axis_limits>(sim_default_limits) : std::nullopt;
    }
    std::int32_t v[6];
    for (std::size_t i = 0; i < 6; ++i) {
        v[i] = static_cast<std::int32_t>(zk::sim_cli::parse_integer(o.limits_text[i], INT32_MIN, INT32_MAX, "--limits"));
    }
    return axis_limits{v[0], v[1], v[2], v[3], v[4], v[5]};
}

std::string make_token() {
    std::uint8_t bytes[token_bytes];
    // An empty string tells run() that there are no random numbers, and the panel then does not
    // start; a token made some other way is not tried.
    if (!sys::random_bytes(bytes, sizeof bytes)) {
        return {};
    }
    std::string out;
    for (const auto b : bytes) {
        // Two hex digits and the terminating zero. The 16 bytes give a token of 32 characters.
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
    // The pairs go out with the minimum first, the reverse of the command line: 5000,0 for Z
    // becomes [0, 5000].
    return json{{"x", {l->x_min, l->x_max}}, {"y", {l->y_min, l->y_max}}, {"z", {l->z_min, l->z_max}}};
}

void note(const std::string& text) { std::fprintf(stderr, "zkctl panel: %s\n", text.c_str()); }

}  // namespace

// CLI11 keeps references to the members of `o`, so the options object has to stay in place until
// the parse is done.
CLI::App* add_command(CLI::App& app, panel_options& o, const std::string& sim_group) {
    auto* panel = app.add_subcommand(
        "panel",
        "a control panel in the browser for both devices, served on this machine: live position, laser and "
        "focus state, every call with its result, the frames on the wire (--sim); moves and the laser only "
        "while the page's controls are armed");
    // Remembered for check_options(), which asks this subcommand which of its options were given.
    o.app = panel;
    auto* fp = panel->add_option("--focus-port", o.focus_port, "serial port of the laser autofocus controller");
    auto* ap = panel->add_option("--axis-port", o.axis_port, "serial port of the X/Y/Z motion platform");
    panel->add_flag("--sim", o.sim, "use the built-in simulators of both devices instead of ports")
        ->excludes(fp)
        ->excludes(ap);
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
    panel->add_option("--listen", o.listen, "IPV4-ADDRESS:PORT to serve on; port 0 takes a free one")->capture_default_str();
    panel->add_flag("--open", o.open, "open the panel in the default browser");
    zk::sim_cli::add_focus_options(*panel, o.focus_sim, "sim-", sim_group);
    zk::sim_cli::add_axis_options(*panel, o.axis_sim, "sim-", sim_group);
    // Both devices take the same set of fault options in one subcommand, so their prefixes must
    // differ or the names would collide.
    zk::sim_cli::add_fault_options(*panel, o.focus_faults, "sim-focus-", sim_group);
    zk::sim_cli::add_fault_options(*panel, o.axis_faults, "sim-axis-", sim_group);
    return panel;
}

void check_options(const panel_options& o, const std::string& sim_group) {
    if (o.focus_port.empty() && o.axis_port.empty() && !o.sim) {
        throw CLI::RequiredError("--focus-port, --axis-port or --sim");
    }
    const auto given =
        o.app->get_options([&](const CLI::Option* opt) { return opt->get_group() == sim_group && opt->count() > 0; });
    if (!o.sim && !given.empty()) {
        throw CLI::ValidationError(given.front()->get_name(), "simulator options need --sim");
    }
    // Run for their errors alone: bad text throws here, while nothing has been opened yet. The
    // values are dropped, and run() works them out again.
    parse_listen(o.listen);
    (void)limits_of(o);
    (void)zk::sim_cli::focus_config_of(o.focus_sim, o.focus_faults);
    (void)zk::sim_cli::axis_config_of(o.axis_sim, o.axis_faults);
}

int run(const panel_options& o) {
    const auto where = parse_listen(o.listen);
    const auto limits = limits_of(o);
    const auto header = static_cast<std::int32_t>(zk::sim_cli::parse_integer(o.header, 0, 255, "--header"));
    const auto token = make_token();
    if (token.empty()) {
        note("no random numbers for the session token");
        return exit_failed;
    }

    // Declared ahead of the simulators because their sinks publish into it; locals are destroyed
    // in reverse order, so it outlives them.
    panel_state state(json::object());
    std::unique_ptr<sim_session> focus_sim;
    std::unique_ptr<sim_session> axis_sim;
    std::string focus_port = o.focus_port;
    std::string axis_port = o.axis_port;
    if (o.sim) {
        const auto sink = [&state](const char* device) {
            // Captures the state by reference and the device name as a pointer, which holds
            // because both callers pass string literals.
            return [&state, device](const std::string& line) {
                state.publish("frame", json{{"at", state.now()}, {"device", device}, {"line", line}});
            };
        };
        std::string error;
        focus_sim = sim_session::start(
            std::make_unique<zk::sim::focus_device>(zk::sim_cli::focus_config_of(o.focus_sim, o.focus_faults)),
            sink("focus"), error);
        // The second simulator is started only after the first succeeded, so `error` still holds
        // the first one's reason when that failed.
        if (focus_sim) {
            axis_sim = sim_session::start(
                std::make_unique<zk::sim::axis_device>(zk::sim_cli::axis_config_of(o.axis_sim, o.axis_faults)),
                sink("axis"), error);
        }
        if (!focus_sim || !axis_sim) {
            note("--sim: " + error);
            return exit_usage;
        }
        focus_port = focus_sim->port_name();
        axis_port = axis_sim->port_name();
    }

    focus_handle_t* focus = nullptr;
    axis_handle_t* axis = nullptr;
    // Captures the two pointers by reference, so it closes what is open at the time it is called;
    // either may still be null then.
    const auto close_all = [&] {
        focus_close(focus);
        axis_close(axis);
    };
    // An empty name means that the device is not wanted and leaves the handle null, which is no
    // error. check_options() has asked for at least one port or --sim.
    if (!focus_port.empty() && (focus = focus_init(focus_port.c_str())) == nullptr) {
        note("focus_init(\"" + focus_port + "\") returned null: the port could not be opened");
        return exit_no_port;
    }
    // Opened second, so a failure here has to close the controller's handle as well before
    // returning.
    if (!axis_port.empty() && (axis = axis_init(axis_port.c_str(), header, limits ? &*limits : nullptr)) == nullptr) {
        note("axis_init(\"" + axis_port + "\") returned null: the port could not be opened");
        close_all();
        return exit_no_port;
    }

    std::string error;
    auto server = http_server::listen(where.host, where.port, error);
    if (!server) {
        note("--listen " + o.listen + ": " + error);
        close_all();
        return exit_usage;
    }
    // Uses the port the server really has: with port 0 the system picks one, and the number given
    // would be of no use in the URL.
    const auto authority = where.host + ":" + std::to_string(server->port());
    const auto url = "http://" + authority + "/?token=" + token;

    json setup{{"focus", focus != nullptr ? json{{"port", focus_port}} : json(nullptr)},
               {"axis", axis != nullptr ? json{{"port", axis_port}, {"header", header}} : json(nullptr)},
               {"limits", limits_json(limits)},
               {"sim", o.sim},
               {"trace", o.sim}};
    state.set_setup(std::move(setup));

    catch_interrupt();
    panel_session session(state, focus, axis, token);
    // The device threads first: the server's threads use them from the first request on.
    session.start();
    server->start(guard{authority, token}, [&session](const http_request& r) { return session.handle(r); });

    // The URL is the one thing printed to standard output; notes go to standard error. The flush
    // lets a script that reads through a pipe have it at once, while the panel keeps running.
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    // Addresses that begin with 127. are loopback, reached from this machine alone, so the warning
    // is for the others.
    if (where.host.rfind("127.", 0) != 0) {
        note("WARNING: listening on " + authority +
             ", which other machines may reach. Anyone who has the URL with its token can move the platform "
             "and switch the laser. Use the default 127.0.0.1 unless you mean this.");
    }
    note(std::string(focus != nullptr ? "controller on " + focus_port : "no controller") + "; " +
         (axis != nullptr ? "platform on " + axis_port : "no platform") + (o.sim ? " (simulated)" : "") +
         (limits ? "" : "; no software limits"));
    note("open the URL above in a browser; Ctrl-C ends the panel and closes the ports");
    if (o.open) {
        std::string why;
        // A browser that does not start is no reason to stop, since the URL has been printed
        // already.
        if (!sys::open_browser(url, why)) {
            note(why + "; open the URL by hand");
        }
    }

    // This thread has nothing else to do, as the work is done on the device threads and the
    // server's. Ctrl-C is noticed within about 100 ms.
    while (!interrupted()) {
        std::this_thread::sleep_for(100ms);
    }
    note("stopping: finishing the call under way, then closing the ports");
    // The workers come first, so that no library call is running when close_all() closes the
    // handles. The server is stopped while the session still exists, because its handler refers to
    // it.
    session.stop();
    state.wake_all();
    server->stop();
    close_all();
    return exit_ok;
}

}  // namespace zkctl::panel

namespace zk::ctl {

// These three functions forward to the ones above, so that the rest of zkctl can use the panel
// from its own namespace.
CLI::App* add_panel_command(CLI::App& app, panel_options& o, const std::string& sim_group) {
    return zkctl::panel::add_command(app, o, sim_group);
}

void check_panel_options(const panel_options& o, const std::string& sim_group) {
    zkctl::panel::check_options(o, sim_group);
}

int run_panel(const panel_options& o) { return zkctl::panel::run(o); }

}  // namespace zk::ctl
