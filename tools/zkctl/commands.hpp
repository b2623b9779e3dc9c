// The subcommands of `zkctl focus` and `zkctl axis`: one per library export.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "host/calls.hpp"
#include "host/output.hpp"

namespace zk::ctl {

// The host side the commands are wired to.
using host::call_kind;
using host::call_report;
using host::output;

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_negative = 1;   // the library returned a negative result
inline constexpr int exit_not_found = 1;  // probe: no port carries a device
inline constexpr int exit_usage = 2;
inline constexpr int exit_no_port = 3;  // init returned null
inline constexpr int exit_failed = 4;   // the tool itself failed (no memory, no thread)
inline constexpr int exit_interrupted = 130;

// What the chosen subcommand does with the open handle; returns the exit status.
using focus_job = std::function<int(focus_handle_t*, const output&)>;
using axis_job = std::function<int(axis_handle_t*, const output&)>;

// Prints the call line, makes the call, prints its result.
call_report perform(const output& out, const call_report& before, const std::function<call_report()>& make);
int status_of(const call_report& r);

void add_focus_commands(CLI::App& focus, focus_job& chosen);
void add_axis_commands(CLI::App& axis, axis_job& chosen);

}  // namespace zk::ctl
