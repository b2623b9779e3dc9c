/*
 * Ties a command's port and simulator options to one port_options, then checks after parsing the
 * combinations that CLI11 was not told about.
 */
#include "port_options.hpp"

namespace zk::sim_cli {

void add_port_options(CLI::App& command, port_options& o, const std::string& sim_help) {
    auto* fp = command.add_option("--focus-port", o.focus_port, "serial port of the laser autofocus controller");
    auto* ap = command.add_option("--axis-port", o.axis_port, "serial port of the X/Y/Z motion platform");
    command.add_flag("--sim", o.sim, sim_help)->excludes(fp)->excludes(ap);
}

void add_sim_options(CLI::App& command, port_options& o, const std::string& sim_group) {
    add_focus_options(command, o.focus_sim, "sim-", sim_group);
    add_axis_options(command, o.axis_sim, "sim-", sim_group);
    // Both devices register the same fault names, so each needs its own prefix (--sim-focus-delay,
    // --sim-axis-delay); CLI11 refuses a duplicate option.
    add_fault_options(command, o.focus_faults, "sim-focus-", sim_group);
    add_fault_options(command, o.axis_faults, "sim-axis-", sim_group);
}

void check_port_options(const port_options& o, const CLI::App& command, const std::string& sim_group) {
    if (o.focus_port.empty() && o.axis_port.empty() && !o.sim) {
        throw CLI::RequiredError("--focus-port, --axis-port or --sim");
    }
    // Picks options by group and by count, so defaults do not count as given; sim_group must match
    // the one passed to add_sim_options().
    const auto given =
        command.get_options([&](const CLI::Option* opt) { return opt->get_group() == sim_group && opt->count() > 0; });
    if (!o.sim && !given.empty()) {
        throw CLI::ValidationError(given.front()->get_name(), "simulator options need --sim");
    }
}

}  // namespace zk::sim_cli
