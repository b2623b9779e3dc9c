// zkdev: a simulated focus controller or motion platform on a serial line.
//
//   zkdev focus [--link /tmp/zk-focus] [--trace] [device and fault options]
//   zkdev axis --port /dev/ttyUSB1 --trace
//   zkdev tap --port /dev/ttyUSB0 --link /tmp/zk-focus --trace-file field.trace
//   zkdev replay field.trace --link /tmp/zk-focus
//
// Without --port it creates a pseudo-terminal and prints the name a host opens, alone on
// the first line of standard output. Ctrl-C stops it.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "field_commands.hpp"
#include "host/usage.hpp"
#include "line/stream.hpp"
#include "line/trace.hpp"
#include "man/man_page.hpp"
#include "sim/serve.hpp"
#include "sim_options.hpp"
#include "stable_link.hpp"

namespace zk::dev {
namespace {

constexpr int exit_usage = 2;  // as zkctl: a bad command line, a port that cannot be opened

// Set by the signal handler and read by whichever loop is running, which gets it by reference.
std::atomic<bool> stop_requested{false};

// Does nothing but store to the atomic, as little else is allowed in a signal handler; the ports
// and the link are released on the normal way out of run.
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// Shared by focus and axis. Only one subcommand is parsed per run, so their options can write to
// the same fields.
struct common_options {
    std::string port;
    std::string link;
    bool trace = false;
};

void add_common(CLI::App& sub, common_options& c) {
    auto* port = sub.add_option("--port", c.port, "serve this existing serial port instead of a new pseudo-terminal");
    sub.add_option("--link", c.link, "keep a symbolic link with this path to the pseudo-terminal")->excludes(port);
    sub.add_flag("--trace", c.trace, "print every frame received and sent, decoded, with timestamps");
}

// Declares all commands, parses, then either hands over to the field commands or builds a
// simulated device and serves it on a port. Returns 0 for a good end, 2 for a bad command line or
// a port or link that cannot be had, and 1 when serving fails.
int run(int argc, char** argv) {
    CLI::App app{
        "zkdev: a simulated laser autofocus controller or X/Y/Z motion platform on a serial line.\n"
        "Without --port it creates a pseudo-terminal and prints its name on the first line."};
    app.set_version_flag("--version", "zkdev " ZK_VERSION_STRING);
    // Exactly one subcommand must be given, which is why the last branch after parsing can take
    // axis for granted.
    app.require_subcommand(1);

    // These four must outlive the parsing, as the options added below write straight into them.
    common_options common;
    zk::sim_cli::focus_settings focus;
    zk::sim_cli::axis_settings axis;
    zk::sim_cli::fault_settings faults;

    auto* focus_cmd = app.add_subcommand("focus", "simulate the laser autofocus controller");
    add_common(*focus_cmd, common);
    zk::sim_cli::add_focus_options(*focus_cmd, focus, "", "Controller");
    zk::sim_cli::add_fault_options(*focus_cmd, faults, "", "Faults");

    auto* axis_cmd = app.add_subcommand("axis", "simulate the X/Y/Z motion platform");
    add_common(*axis_cmd, common);
    zk::sim_cli::add_axis_options(*axis_cmd, axis, "", "Platform");
    zk::sim_cli::add_fault_options(*axis_cmd, faults, "", "Faults");

    field_commands field(app);

    const zk::man::page_info man_info{
        "zkdev",           "device simulators, line tap and trace replay for Zorvane and Kelmir",
        ZK_VERSION_STRING, "",
        {"zkctl(1)"},      {"tools.md", "field.md", "troubleshooting.md"}};
    // Comes after every subcommand is added, so that the page can cover them, and before parsing,
    // which would reject a command line without a subcommand.
    if (const auto rc = zk::man::write_if_asked(app, man_info, argc, argv)) {
        return *rc;
    }

    std::unique_ptr<zk::sim::sim_device> device;
    try {
        app.parse(argc, argv);
        // The field commands open their own ports, so they leave here before any simulated device
        // or port is made. The handlers are set first, so Ctrl-C reaches their loops as a flag.
        if (field.chosen()) {
            std::signal(SIGINT, on_stop_signal);
            std::signal(SIGTERM, on_stop_signal);
            return field.run(stop_requested);
        }
        if (focus_cmd->parsed()) {
            device = std::make_unique<zk::sim::focus_device>(zk::sim_cli::focus_config_of(focus, faults));
        } else {
            device = std::make_unique<zk::sim::axis_device>(zk::sim_cli::axis_config_of(axis, faults));
        }
    } catch (const CLI::ParseError& given) {
        // --help and --version also arrive as a ParseError, for which app.exit prints the text and
        // returns 0. Its other codes all become 2: a missing required option, 106 in CLI11, exits
        // with 2.
        const auto unknown = zk::host::unknown_command(app, given);
        return app.exit(unknown ? *unknown : given) == 0 ? 0 : exit_usage;
    }

    std::string error;
    auto port = common.port.empty() ? zk::line::open_pty(error) : zk::line::open_named_port(common.port, error);
    if (!port) {
        std::cerr << "zkdev: " << error << "\n";
        return exit_usage;
    }
    // Declared after the port and so destroyed before it, which removes the link while its port is
    // still open.
    std::unique_ptr<stable_link> link;
    if (!common.link.empty()) {
        try {
            link = std::make_unique<stable_link>(common.link, port->host_name());
        } catch (const std::exception& e) {
            std::cerr << "zkdev: " << e.what() << "\n";
            return exit_usage;
        }
    }

    // Set before the name is printed, so a script that reads the name and then sends SIGTERM gets
    // an orderly stop.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    std::cout << port->host_name() << std::endl;
    std::cerr << "zkdev: " << (focus_cmd->parsed() ? "focus controller" : "motion platform") << " on "
              << port->host_name() << (link ? " (link " + common.link + ")" : std::string()) << "; Ctrl-C stops\n";

    // Left empty without --trace. The lines go to standard output after the port name, while the
    // notice above uses standard error to keep that first line alone.
    zk::sim::server::trace_sink sink;
    if (common.trace) {
        sink = [](const std::string& line) { std::cout << line << std::endl; };
    }
    zk::sim::server serving(*port, *device, sink, zk::sim::record_event_line);
    return serving.run(stop_requested) ? 0 : 1;
}

}  // namespace
}  // namespace zk::dev

int main(int argc, char** argv) {
    // Catching here makes sure the stack is unwound, so ports close and the link is removed; with
    // an uncaught exception the destructors might not run.
    try {
        return zk::dev::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zkdev: " << e.what() << "\n";
        return 1;
    }
}
