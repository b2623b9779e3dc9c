/*
 * Declares the check subcommand's options, then runs the protocol check on a focus device, an axis
 * device or both, and turns the verdicts into a report and an exit status. CLI11 fills one
 * check_settings object while parsing; the settings are then validated as a whole, and the run
 * reads them without changing them. With --sim, the run starts its own simulators and checks them
 * through their port names, just as it would real ports. The report goes to standard output as
 * text or JSON, progress to standard error.
 */
#include "check_command.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "field/check.hpp"
#include "host/exit_status.hpp"
#include "host/json.hpp"
#include "host/sim_session.hpp"
#include "port_options.hpp"

namespace zk::ctl {
namespace {

// A simulator that cannot start is thrown as a CLI11 validation error on --sim, so it leaves
// run_check as an exception rather than as an exit status.
std::unique_ptr<host::sim_session> start(std::unique_ptr<zk::sim::sim_device> device) {
    std::string error;
    auto sim = host::sim_session::start(std::move(device), zk::sim::server::trace_sink{}, error);
    if (!sim) {
        throw CLI::ValidationError("--sim", error);
    }
    return sim;
}

}  // namespace

void check_check_settings(const check_settings& s, const CLI::App& check, const std::string& sim_group) {
    zk::sim_cli::check_port_options(s, check, sim_group);
}

int run_check(const check_settings& s, bool json) {
    // Held at function scope because the checks below talk to these simulators by port name;
    // inside the if block they would be destroyed before the first check.
    std::unique_ptr<host::sim_session> focus_sim;
    std::unique_ptr<host::sim_session> axis_sim;
    field::check_options options;
    options.rounds = s.rounds;
    options.commands = s.commands;
    if (s.sim) {
        focus_sim =
            start(std::make_unique<zk::sim::focus_device>(zk::sim_cli::focus_config_of(s.focus_sim, s.focus_faults)));
        axis_sim =
            start(std::make_unique<zk::sim::axis_device>(zk::sim_cli::axis_config_of(s.axis_sim, s.axis_faults)));
        options.focus_port = focus_sim->port_name();
        options.axis_port = axis_sim->port_name();
    } else {
        // An empty name leaves the option unset, and that device is then skipped. With neither
        // set, no check runs and the status stays exit_ok, so check_check_settings must come
        // first.
        if (!s.focus_port.empty()) {
            options.focus_port = s.focus_port;
        }
        if (!s.axis_port.empty()) {
            options.axis_port = s.axis_port;
        }
    }
    if (!s.quiet) {
        options.progress = [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        };
    }

    std::vector<field::device_check> checks;
    if (options.focus_port) {
        checks.push_back(field::check_focus(*options.focus_port, options));
    }
    if (options.axis_port) {
        checks.push_back(field::check_axis(*options.axis_port, options));
    }
    if (json) {
        std::printf("%s\n", host::dump(field::check_json(checks)).c_str());
    } else {
        std::fputs(field::check_text(checks).c_str(), stdout);
    }
    // A port that could not be opened first, then the check's own fault (its verdicts cannot
    // be trusted), then a departure.
    int status = host::exit_ok;
    // The numbers are not a ranking: a departure (1) followed by a check fault (5) gives 5, and a
    // port not opened (3) replaces either, whichever device comes first.
    for (const auto& c : checks) {
        if (c.not_opened) {
            status = host::exit_no_port;
        } else if (!c.check_faults.empty() && status != host::exit_no_port) {
            status = host::exit_check_fault;
        } else if (!c.kept() && status == host::exit_ok) {
            status = host::exit_departure;
        }
    }
    std::fflush(stdout);
    return status;
}

// The options keep references into s, so it must outlive the parsing of app.
CLI::App* add_check_command(CLI::App& app, check_settings& s, const std::string& sim_group) {
    auto* check = app.add_subcommand(
        "check",
        "check that a controller or platform keeps to the protocol the libraries rely on, with the margins: the "
        "recorded line is replayed through the libraries' own code at the times they read, and a rule departs where "
        "a call would fail. "
        "Sends only the system-information request and the time query to a controller (and what --commands names), "
        "nothing to a platform. "
        "Exit status 0 every rule kept, 1 a departure, 3 a port that could not be opened, 5 the check's own fault (a "
        "library call returned what its replay did not predict)");
    zk::sim_cli::add_port_options(*check, s, "check the built-in simulators of both devices instead of ports");
    check->add_option("--rounds", s.rounds, "how many times each request is made (the platform: seconds listened)")
        ->check(zk::host::range(1, 1000))
        ->transform(zk::host::integer())
        ->capture_default_str();
    check
        ->add_option("--commands", s.commands,
                     "also send these commands, which act on the device (comma-separated): single-focus (the "
                     "controller focuses once a round; its outcome is checked against the 5 s deadline)")
        ->delimiter(',')
        ->check(CLI::IsMember({"single-focus"}));
    check->add_flag("--quiet", s.quiet, "no progress lines on standard error");
    zk::sim_cli::add_sim_options(*check, s, sim_group);
    return check;
}

}  // namespace zk::ctl
