// What the panel's server answers: the page's static files, the state, the event stream
// each page follows, the pages' leases (POST /api/lease) and the actions. Runs on the server's I/O thread and never
// blocks: a request is checked there (its body is at most 16 KiB), arming and disarming are answered there, and the
// device calls are answered when their thread has run them.
#pragma once

#include <set>
#include <string>

#include "panel/panel_devices.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_state.hpp"

namespace zk::panel {

// The static files of the page and the description of its controls: they hold no secret,
// so a reload of the page after it has taken the token out of the address bar still finds
// them.
const std::set<std::string>& public_paths();

class panel_routes {
public:
    panel_routes(panel_state& state, panel_devices& devices) : state_(state), devices_(devices) {}

    http_reply handle(const http_request& r);

private:
    http_reply event_stream();
    http_reply action_reply(const std::string& body);
    http_reply lease_reply(const std::string& body);
    outcome arm(const action& a);

    panel_state& state_;
    panel_devices& devices_;
};

}  // namespace zk::panel
