/*
 * Adds the panel subcommand to the command line and runs it until a stop is requested. add_command
 * ties the options to a panel_options, check_options tests them together, and run parses them
 * again and builds the session from them. In run, the simulators or named ports give the device
 * handles, and the server hands requests to panel_routes, which works on panel_devices and the
 * shared panel_state. The calling thread then only waits for a stop request. Shutdown order
 * matters: the device threads end before the handles close, and the server stops last.
 */
#include <cstdio>
#include <memory>
#include <thread>

#include "host/exit_status.hpp"
#include "host/json.hpp"
#include "host/limits.hpp"
#include "host/sim_session.hpp"
#include "panel/panel.hpp"
#include "panel/panel_devices.hpp"
#include "panel/panel_platform.hpp"
#include "panel/panel_routes.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_state.hpp"

namespace zk::panel {
namespace {

using zk::host::json;
using namespace std::chrono_literals;

constexpr std::size_t token_bytes = 16;

// The limits of --sim when none are given: those of the demo.
constexpr axis_limits sim_default_limits{10000, -10000, 10000, -10000, 5000, 0};

// ---- Options -------------------------------------------------------------------------------

listen_address parse_listen(const std::string& text) {
    // A bad address leaves as a CLI11 validation error under the name --listen, carrying the
    // parser's reason.
    std::string why;
    const auto a = parse_listen_address(text, why);
    if (!a) {
        throw CLI::ValidationError("--listen", why);
    }
    return *a;
}

// Each byte becomes two hex digits, zero padded, so 0x0a gives "0a" and 16 bytes give 32
// characters. An empty string means the random source failed, and run then refuses to start.
std::string make_token() {
    std::uint8_t bytes[token_bytes];
    if (!sys::random_bytes(bytes, sizeof bytes)) {
        return {};
    }
    std::string out;
    for (const auto b : bytes) {
        char cell[3];
        std::snprintf(cell, sizeof cell, "%02x", b);
        out += cell;
    }
    return out;
}

// Null tells the page that there are no software limits. Otherwise each axis is a [min, max] pair,
// the reverse of the option's max-first order: the --sim defaults give z as [0, 5000].
json limits_json(const std::optional<axis_limits>& l) {
    if (!l) {
        return nullptr;
    }
    return json{{"x", {l->x_min, l->x_max}}, {"y", {l->y_min, l->y_max}}, {"z", {l->z_min, l->z_max}}};
}

void note(const std::string& text) { std::fprintf(stderr, "zkctl panel: %s\n", text.c_str()); }

// What --open hands to the browser: a page of this user's own that goes on to the panel,
// so the token is never on a command line that other users can read.
std::string launch_page(const std::string& url) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           url +
           "\">\n"
           "<title>zkctl panel</title></head>\n<body><p><a href=\"" +
           url + "\">Open the zkctl panel</a></p></body></html>\n";
}

}  // namespace

// The demo limits apply only when --sim is given without a limits text; an explicit text wins even
// with --sim.
std::optional<axis_limits> limits_of(const panel_options& o) {
    if (o.limits_text.empty() && o.sim) {
        return sim_default_limits;
    }
    return zk::host::limits_of(o.limits_text);
}

CLI::App* add_command(CLI::App& app, panel_options& o, const std::string& sim_group) {
    auto* panel = app.add_subcommand(
        "panel",
        "a control panel in the browser for both devices, served on this machine: live position, laser and "
        "focus state, every call with its result, the frames on the wire (--sim); moves and the laser only "
        "while the page's controls are armed");
    // check_options dereferences this pointer, so add_command must have run on the same options
    // first.
    o.app = panel;
    zk::sim_cli::add_port_options(*panel, o, "use the built-in simulators of both devices instead of ports");
    // The transform runs before the range check, so the check sees the converted integer. The
    // option itself stays text, which run parses again.
    panel->add_option("--header", o.header, "frame header byte of the frames sent to the platform")
        ->capture_default_str()
        ->transform(zk::host::integer())
        ->check(zk::host::range(0, 255));
    zk::host::add_limits_option(*panel, o.limits_text,
                                "software limits xmax,xmin,ymax,ymin,zmax,zmin (default: none; with --sim those of "
                                "the demo, 10000,-10000,10000,-10000,5000,0)");
    panel->add_option("--listen", o.listen, "ADDRESS:PORT to serve on, numeric IPv4 or [IPv6]; port 0 takes a free one")
        ->capture_default_str();
    panel->add_flag("--open", o.open,
                    "open the panel in the default browser, through a launch file only this user can read");
    zk::sim_cli::add_sim_options(*panel, o, sim_group);
    return panel;
}

// The parsed values are dropped here; run works them out again from the same options.
void check_options(const panel_options& o, const std::string& sim_group) {
    zk::sim_cli::check_port_options(o, *o.app, sim_group);
    parse_listen(o.listen);
    (void)limits_of(o);
    (void)zk::sim_cli::focus_config_of(o.focus_sim, o.focus_faults);
    (void)zk::sim_cli::axis_config_of(o.axis_sim, o.axis_faults);
}

int run(const panel_options& o) {
    const auto where = parse_listen(o.listen);
    const auto limits = limits_of(o);
    const auto header = static_cast<std::int32_t>(zk::host::parse_integer(o.header, 0, 255, "--header"));
    const auto token = make_token();
    if (token.empty()) {
        note("no random numbers for the session token");
        return zk::host::exit_failed;
    }

    // What a killed or crashed panel left: its launch file, with a token no longer valid.
    sys::remove_stale_private_files("panel.html");

    // Declared before the simulators so that it is destroyed after them: their frame sinks hold a
    // reference to it.
    panel_state state(json::object());
    std::unique_ptr<zk::host::sim_session> focus_sim;
    std::unique_ptr<zk::host::sim_session> axis_sim;
    std::string focus_port = o.focus_port;
    std::string axis_port = o.axis_port;
    if (o.sim) {
        // Called once per simulator with the device's name; the function it returns publishes each
        // line of that simulator as a "frame" event.
        const auto sink = [&state](const char* device) {
            return [&state, device](const std::string& line) {
                state.publish("frame", json{{"at", state.now()}, {"device", device}, {"line", line}});
            };
        };
        std::string error;
        focus_sim = zk::host::sim_session::start(zk::sim_cli::focus_config_of(o.focus_sim, o.focus_faults),
                                                 sink(zk::host::device_name(zk::host::device::focus)), error);
        // The second simulator starts only if the first did, so error still holds the first
        // failure's reason below.
        if (focus_sim) {
            axis_sim = zk::host::sim_session::start(zk::sim_cli::axis_config_of(o.axis_sim, o.axis_faults),
                                                    sink(zk::host::device_name(zk::host::device::axis)), error);
        }
        if (!focus_sim || !axis_sim) {
            note("--sim: " + error);
            return zk::host::exit_usage;
        }
        // From here on the simulators are opened by port name, through the same calls as real
        // devices.
        focus_port = focus_sim->port_name();
        axis_port = axis_sim->port_name();
    }

    focus_handle_t* focus = nullptr;
    axis_handle_t* axis = nullptr;
    const auto close_all = [&] {
        focus_close(focus);
        axis_close(axis);
    };
    // An empty port name skips the open and leaves the handle null, and the panel runs without
    // that device. Nothing is open yet if this fails, so only the later failures need close_all.
    if (!focus_port.empty() && (focus = focus_init(focus_port.c_str())) == nullptr) {
        note("focus_init(\"" + focus_port + "\") returned null: the port could not be opened");
        return zk::host::exit_no_port;
    }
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
    // The port comes from the listening server, not from the option: with port 0 the number is
    // known only now. The guard below gets the same authority.
    const auto authority = where.host + ":" + std::to_string(server->port());
    const auto url = "http://" + authority + "/?token=" + token;

    // A device that is not in use is null here. The trace follows --sim because only the
    // simulators' sinks publish frames.
    json setup{{"focus", focus != nullptr ? json{{"port", focus_port}} : json(nullptr)},
               {"axis", axis != nullptr ? json{{"port", axis_port}, {"header", header}} : json(nullptr)},
               {"limits", limits_json(limits)},
               {"sim", o.sim},
               {"trace", o.sim}};
    state.set_setup(std::move(setup));

    // Done before any device thread starts, so that a stop request during a call ends the loop
    // below and the switching off still happens.
    sys::catch_stop_requests();
    panel_devices devices(state, focus, axis, limits);
    // Set before start, because the controller's thread reads it when it reports what it switched
    // off.
    devices.tell = note;
    panel_routes routes(state, devices);
    // The device threads first: the server's threads use them from the first request on.
    devices.start();
    // The failure callback only requests a stop; the waiting loop below then ends and the normal
    // shutdown runs on this thread.
    server->start(
        guard{authority, token, public_paths()}, [&routes](const http_request& r) { return routes.handle(r); },
        [](const std::string& why) {
            note(why + "; stopping");
            sys::request_stop();
        });

    // The URL alone goes to stdout, while notes go to stderr, so a script can read it. The flush
    // is needed because a piped stdout is buffered and run now stays in its loop.
    std::printf("%s\n", url.c_str());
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
        // If the file could not be written, the browser is not tried and why holds the write
        // error. Either failure leaves the panel running, since the URL is already printed.
        if (launch_file.empty() || !sys::open_in_browser(launch_file, why)) {
            note(why + "; open the URL by hand");
        }
    }

    while (!sys::stop_requested()) {
        std::this_thread::sleep_for(50ms);
    }
    note("stopping: finishing the call under way, switching off what the panel switched on, closing the ports");
    // Must come before close_all: the controller's last calls, which undo what the panel switched
    // on, run inside this stop and need the open handle.
    devices.stop("the panel ended");
    // The device threads have ended: no call uses the handles now. On Windows the closing
    // of the console waits for stop_done only; the server's own stop comes after.
    close_all();
    sys::remove_private_file(launch_file);
    sys::stop_done();
    state.wake_all();
    // The request handler refers to routes, which is destroyed before server when run returns, so
    // the server is stopped explicitly while routes still exists.
    server->stop();
    return zk::host::exit_ok;
}

}  // namespace zk::panel
