// `zkctl check`: whether the devices on the given ports keep to the protocol the libraries
// rely on (tools/field/check.hpp), as a table or one JSON document.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "port_options.hpp"

namespace zk::ctl {

struct check_settings : zk::sim_cli::port_options {
    int rounds = 5;
    std::vector<std::string> commands;
    bool quiet = false;
};

// Adds the subcommand to `app`, its settings kept in `s`; simulator options are listed
// under `sim_group`.
CLI::App* add_check_command(CLI::App& app, check_settings& s, const std::string& sim_group);

// What CLI11 cannot check of the settings: a port or --sim, simulator options only with
// --sim. Throws CLI::ParseError (exit status 2).
void check_check_settings(const check_settings& s, const CLI::App& check, const std::string& sim_group);

// Runs the check; the exit status: 0 every rule kept, 1 a departure, 3 a port that could
// not be opened.
int run_check(const check_settings& s, bool json);

}  // namespace zk::ctl
