// `zkctl check`: whether the devices on the given ports keep to the protocol the libraries
// rely on (tools/field/check.hpp), as a table or one JSON document.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zk::ctl {

// Adds the subcommand to `app`; it runs once the whole command line is parsed and ends the
// process with its exit status: 0 every rule kept, 1 a departure, 3 a port that could not
// be opened. A command line it cannot use throws as any other (exit status 2). Simulator
// options are listed under `sim_group`.
void add_check_command(CLI::App& app, const std::string& sim_group);

}  // namespace zk::ctl
