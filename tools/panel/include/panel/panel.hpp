// The panel: a control panel in the browser, served on a local port, for the two devices
// on real ports or on the built-in simulators. Shows the platform's position from its
// upload frames, the controller's state as last set, every call with its result and
// texts, and with --sim the frames on the wire; drives both devices from the page.
//
// Safe states: laser off and power off never need arming and never wait behind another call
// (only behind the one under way, which the panel bounds: laser off reaches the controller
// within 5 s); the controls arm only while a page is open. Whatever the panel switched on
// (the laser, and with it continuous focus or ranging, fixed cycle, automatic descent) it
// switches off with laser off when the controls are disarmed, when the last page goes,
// and when the panel ends: Ctrl-C, SIGTERM or SIGHUP, closing the console on Windows, or a
// fatal error of its server.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "kelmir.h"
#include "sim_options.hpp"

namespace zk::panel {

struct panel_options {
    std::string focus_port;
    std::string axis_port;
    bool sim = false;
    std::string header = "0x3C";
    std::vector<std::string> limits_text;
    std::string listen = "127.0.0.1:0";
    bool open = false;
    zk::sim_cli::focus_settings focus_sim;
    zk::sim_cli::axis_settings axis_sim;
    zk::sim_cli::fault_settings focus_faults;
    zk::sim_cli::fault_settings axis_faults;
    CLI::App* app = nullptr;
};

// Adds the `panel` subcommand with its options to `app`.
CLI::App* add_command(CLI::App& app, panel_options& o, const std::string& sim_group);
// After parsing: throws a CLI::ParseError for options that do not go together.
void check_options(const panel_options& o, const std::string& sim_group);
// Serves the panel until it is asked to stop; returns the exit status.
int run(const panel_options& o);

}  // namespace zk::panel
