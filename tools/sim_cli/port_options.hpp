// The devices a command works on, as its options: --focus-port and --axis-port (either or
// both), or --sim, the built-in simulators of both devices with the simulator options
// (listed under a group of their own and taken only with --sim). The panel and the check
// take them alike.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "sim_options.hpp"

namespace zk::sim_cli {

struct port_options {
    std::string focus_port;
    std::string axis_port;
    bool sim = false;
    focus_settings focus_sim;
    axis_settings axis_sim;
    fault_settings focus_faults;
    fault_settings axis_faults;
};

// Adds --focus-port, --axis-port and --sim to `command`; `sim_help` says what --sim does
// for it.
void add_port_options(CLI::App& command, port_options& o, const std::string& sim_help);
// Adds the simulator options, under `sim_group` (after the command's own options, in its
// help).
void add_sim_options(CLI::App& command, port_options& o, const std::string& sim_group);

// After parsing: a port or --sim, and simulator options only with --sim. Throws a
// CLI::ParseError (exit status 2).
void check_port_options(const port_options& o, const CLI::App& command, const std::string& sim_group);

}  // namespace zk::sim_cli
