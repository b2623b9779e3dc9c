// The simulator settings as command-line options, shared by zkdev and zkctl --sim.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/options.hpp"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"

namespace zk::sim_cli {

// Options are named `prefix` + name ("--sim-fail" with prefix "sim-") and listed under
// `group` in the help.
struct focus_settings {
    std::vector<std::string> status;  // CODE=STATUS
    int focus_ms = 300;
    int fail_code = -1;
    int position = 1234;
    int results_ms = 0;
};

struct axis_settings {
    std::string header;  // empty: any
    std::string upload_header = "0x7A";
    int upload_ms = 100;
    bool no_upload_on_move = false;
    int upload_length = 13;
};

struct fault_settings {
    bool silent = false;
    bool refuse = false;
    double corrupt = 0.0;
    std::uint64_t seed = 1;
    bool split = false;
    int split_gap_ms = 30;
    int noise = 0;
    int delay_ms = 0;
};

void add_focus_options(CLI::App& app, focus_settings& s, const std::string& prefix, const std::string& group);
void add_axis_options(CLI::App& app, axis_settings& s, const std::string& prefix, const std::string& group);
void add_fault_options(CLI::App& app, fault_settings& s, const std::string& prefix, const std::string& group);

// After parsing: the device configurations. Throw CLI::ValidationError on bad values.
zk::sim::focus_config focus_config_of(const focus_settings& s, const fault_settings& f);
zk::sim::axis_config axis_config_of(const axis_settings& s, const fault_settings& f);

}  // namespace zk::sim_cli
