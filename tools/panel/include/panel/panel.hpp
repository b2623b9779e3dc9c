// The panel: a control panel in the browser, served on a local port, for the two devices
// on real ports or on the built-in simulators. Shows the platform's position from its
// upload frames, the controller's state as last set, every call with its result and
// texts, and with --sim the frames on the wire; drives both devices from the page.
//
// Safe states: laser off and power off never need arming and never wait behind another call
// (only behind the one under way, which the panel bounds: laser off reaches the controller
// within 5 s); the controls arm only for a page that renews its lease, and disarm within
// 3 s of its last renewal. Whatever the panel switched on (the laser, continuous focus or
// ranging, the fixed cycle, the automatic descent, calibration mode, the lift) it undoes
// with the call the catalogue names when the controls are disarmed, when the last page
// goes, and when the panel ends: Ctrl-C, SIGTERM or SIGHUP, closing the console on Windows,
// or a fatal error of its server.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "kelmir.h"
#include "port_options.hpp"

namespace zk::panel {

struct panel_options : zk::sim_cli::port_options {
    std::string header = "0x3C";
    std::vector<std::string> limits_text;
    std::string listen = "127.0.0.1:0";
    bool open = false;
    CLI::App* app = nullptr;
};

// The software limits the options give: --limits, else with --sim those of the demo, else none.
std::optional<axis_limits> limits_of(const panel_options& o);

// Adds the `panel` subcommand with its options to `app`.
CLI::App* add_command(CLI::App& app, panel_options& o, const std::string& sim_group);
// After parsing: throws a CLI::ParseError for options that do not go together.
void check_options(const panel_options& o, const std::string& sim_group);
// Serves the panel until it is asked to stop; returns the exit status.
int run(const panel_options& o);

}  // namespace zk::panel
