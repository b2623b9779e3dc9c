// The subcommands of `zkctl focus` and `zkctl axis`: one per row of the call catalogue.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "host/calls.hpp"
#include "host/catalogue.hpp"
#include "host/exit_status.hpp"
#include "host/output.hpp"

namespace zk::ctl {

// The host side the commands are wired to.
using host::call_kind;
using host::call_report;
using host::device;
using host::output;

// Exit statuses.
using host::exit_failed;
using host::exit_interrupted;
using host::exit_negative;
using host::exit_no_port;
using host::exit_not_found;
using host::exit_ok;
using host::exit_usage;

// What the chosen subcommand does with the open handle of its device (the other is null);
// returns the exit status.
using call_job = std::function<int(focus_handle_t*, axis_handle_t*, const output&)>;

// Prints the call line, makes the call, prints its result.
call_report perform(const output& out, const call_report& before, const std::function<call_report()>& make);
int status_of(const call_report& r);

// One subcommand per catalogue row of device `d` (the two single-focus calls share
// `single-focus`), and for the platform `watch`. The parsed one leaves its work in `chosen`.
void add_call_commands(CLI::App& parent, device d, call_job& chosen);

}  // namespace zk::ctl
