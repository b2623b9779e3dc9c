/*
 * Answers the panel's HTTP requests: fixed page assets, the state as JSON, a live event stream,
 * and posted actions and leases. handle() picks the route by path and then checks the method.
 * Replies are either complete or carry a callback that runs later: the stream writes until the
 * page goes or the server stops, and device calls answer when their outcome arrives. Those
 * callbacks use this object's state_ and devices_, so it must outlive them.
 */
#include "panel/panel_routes.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include "panel_assets.hpp"

namespace zk::panel {
namespace {

using zk::host::json;
using namespace std::chrono_literals;

constexpr auto page_wait = 1000ms;  // how long a page's stream waits before a keep-alive

http_reply not_allowed(const char* allow) {
    auto reply = http_reply{text_response(405, std::string("use ") + allow)};
    reply.head.headers.emplace_back("Allow", allow);
    return reply;
}

http_response json_response(const outcome& o) {
    // The replace handler puts a substitute character where a string is not valid UTF-8; the
    // default would throw.
    return {o.status, "application/json; charset=utf-8", o.body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

http_reply json_reply(const outcome& o) { return {json_response(o)}; }

// dump without indentation gives one line with newlines escaped, so a single data field holds it
// all. The blank line ends the event.
std::string event_text(const char* kind, const json& data) {
    return std::string("event: ") + kind + "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) +
           "\n\n";
}

}  // namespace

const std::set<std::string>& public_paths() {
    // handle() also routes by this set: a path added here without its own branch there is answered
    // with the HTML page.
    static const std::set<std::string> paths{"/",          "/index.html",      "/panel.js",
                                             "/panel.css", "/panel_worker.js", "/api/actions"};
    return paths;
}

http_reply panel_routes::handle(const http_request& r) {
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
            return json_reply({200, state_.snapshot().first});
        }
        if (p == "/api/actions") {
            // Built on the first request and reused after that.
            static const auto actions = describe_actions();
            return json_reply({200, actions});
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
        return {{200, "text/html; charset=utf-8", std::string(assets::panel_html)}};
    }
    if (p == "/api/action" || p == "/api/lease") {
        if (r.method != "POST") {
            return not_allowed("POST");
        }
        // The type is compared after media_type(), and a request without the header is refused as
        // well.
        const auto* type = r.header("content-type");
        if (type == nullptr || media_type(*type) != "application/json") {
            return json_reply(refused(415, "actions are sent as application/json"));
        }
        return p == "/api/lease" ? lease_reply(r.body) : action_reply(r.body);
    }
    return {text_response(404, "not found")};
}

http_reply panel_routes::event_stream() {
    http_reply reply{{200, "text/event-stream; charset=utf-8", {}}};
    reply.stream = [this](const stream_writer& write, const std::atomic<bool>& stopping) {
        // The destructor calls page_left() on every way out of the stream, so each page_joined()
        // is matched.
        struct page_guard {
            panel_state& s;
            explicit page_guard(panel_state& st) : s(st) { s.page_joined(); }
            ~page_guard() { s.page_left(); }
            page_guard(const page_guard&) = delete;
            page_guard& operator=(const page_guard&) = delete;
        } joined(state_);
        // The snapshot comes with its cursor, so the stream goes on from the state the page was
        // just given.
        auto [snap, cursor] = state_.snapshot();
        if (!write("retry: 2000\n\n" + event_text("snapshot", snap))) {
            return;
        }
        while (!stopping.load()) {
            bool lost = false;
            const auto events = state_.events_after(cursor, page_wait, lost);
            // The page can no longer be brought up to date by events alone, so it gets a fresh
            // snapshot and the stream resumes from that snapshot's cursor.
            if (lost) {
                auto again = state_.snapshot();
                cursor = again.second;
                if (!write(event_text("snapshot", again.first))) {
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

// What only stops or switches off is handed to the controller's thread without waiting
// for a place among the busy ones; every other device call is answered by its thread's
// completion, posted back to the I/O thread.
http_reply panel_routes::action_reply(const std::string& body) {
    auto parsed = parse_action(body);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        devices_.notice("refused: " + *why + "; nothing was sent");
        return json_reply(refused(400, *why));
    }
    // A copy, because the callback below runs after this function has returned and its locals are
    // gone.
    const auto a = std::get<action>(parsed);
    if (a.call == nullptr) {
        return json_reply(arm(a));
    }
    const auto device = a.call->device;
    if (!devices_.has(device)) {
        const auto why = std::string(device == zk::host::device::focus ? "no focus controller" : "no motion platform") +
                         " in this panel session";
        devices_.notice("refused " + a.name + ": " + why);
        return json_reply(refused(409, why));
    }
    // Checked before the stop branch, so a stopping action gets through while disarmed only if
    // needs_arming() exempts it.
    if (needs_arming(a) && !state_.armed()) {
        return json_reply(devices_.not_armed(a));
    }
    if (only_stops(a)) {
        // Sent at once when too many already wait for theirs: the call still goes.
        auto reply = json_reply(
            {202,
             json{{"ok", true}, {"called", false}, {"note", a.name + " is on its way; its result shows in the log"}}});
        // The 202 above is the answer when there is no room to wait; otherwise the answer is the
        // outcome from ask_stop(). Only the pointer to the call is kept, so what it points to must
        // still exist then.
        reply.head_when_full = [this, row = a.call](std::function<void(http_response)> answer) {
            devices_.ask_stop(*row, [answer = std::move(answer)](const outcome& o) { answer(json_response(o)); });
        };
        return reply;
    }
    http_reply reply;
    // Unlike a stop, this has no prepared reply, and the device is not called until the callback
    // runs.
    reply.busy_when_full = [this, a](std::function<void(http_response)> answer) {
        devices_.perform(a, [answer = std::move(answer)](const outcome& o) { answer(json_response(o)); });
    };
    return reply;
}

// Disarming is accepted from any page, while arming depends on arm_for() accepting the page. The
// reply reads the state back instead of echoing the request.
outcome panel_routes::arm(const action& a) {
    if (!a.armed) {
        state_.set_armed(false, "disarmed from the page");
    } else if (!state_.arm_for(a.page, "armed from the page")) {
        const std::string why =
            "the controls arm only for a page of the panel that holds a live lease (renewed every second while "
            "it is in view): open the URL the panel printed";
        devices_.notice("refused: " + why);
        return refused(409, why);
    }
    return {200, json{{"ok", true}, {"armed", state_.armed()}}};
}

// A page's renewal of its lease, answered at once on the I/O thread.
http_reply panel_routes::lease_reply(const std::string& body) {
    const auto parsed = parse_lease(body);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        // Unlike a refused action, a malformed lease leaves no notice in the log.
        return json_reply(refused(400, *why));
    }
    const auto& l = std::get<lease_request>(parsed);
    const bool armed = state_.renew_lease(l.page, l.visible);
    // The reply carries the armed state and the lease time in milliseconds, so the page can learn
    // both from each renewal.
    return json_reply(
        {200,
         json{{"ok", true},
              {"armed", armed},
              {"lease_ms", std::chrono::duration_cast<std::chrono::milliseconds>(panel_state::lease_time).count()}}});
}

}  // namespace zk::panel
