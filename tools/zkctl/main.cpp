// zkctl: a command-line host for the two libraries, built on their public C interface.
//
//   zkctl focus --port /dev/ttyUSB0 laser-on 50
//   zkctl focus --sim --trace single-focus --timeout 3000
//   zkctl axis --port COM4 --header 0x3C --limits 10000,-10000,10000,-10000,5000,0 move-abs 100 200 300
//   zkctl axis --sim watch
//   zkctl demo --trace
//   zkctl panel --sim --open
//   zkctl ports --json
//   zkctl probe --port /dev/ttyUSB0 --port /dev/ttyUSB1
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.hpp"
#include "demo.hpp"
#include "field/open_reason.hpp"
#include "field_commands.hpp"
#include "host/console.hpp"
#include "host/interrupt.hpp"
#include "host/json.hpp"
#include "host/sim_session.hpp"
#include "host/text_listing.hpp"
#include "man/man_page.hpp"
#include "panel/panel.hpp"
#include "sim_options.hpp"

namespace {

using namespace zk::ctl;
using namespace zk::field;
using namespace zk::host;

constexpr const char* sim_group = "Simulator (with --sim)";

constexpr const char* footer_text =
    "Results: 0 success (axis moves: the number of bytes written, 12 or 24); -1 null handle or record;\n"
    "-5 port not open or gone; -6 refused, failed, beyond a limit or not sent; -7 no usable upload\n"
    "frame; -8 no answer in time. Each result is printed with its meaning and, when negative, the\n"
    "library's error text with an English gloss; `zkctl texts` lists the result names and the texts.\n"
    "Exit status: 0 result 0 or more; 1 negative result; 2 usage error; 3 the port could not be opened;\n"
    "4 the tool itself failed (no memory, no thread); 130 a wait stopped by Ctrl-C.";

struct device_options {
    std::string port;
    bool sim = false;
    CLI::App* app = nullptr;
};

void add_device_options(CLI::App& sub, device_options& d) {
    d.app = &sub;
    auto* port = sub.add_option("--port", d.port, "serial port name (/dev/ttyUSB0, COM3, \\\\.\\COM10)");
    sub.add_flag("--sim", d.sim, "use the built-in simulator on a pseudo-terminal instead of a port")->excludes(port);
}

// --port or --sim, and simulator options only with --sim.
void check_device_options(const device_options& d) {
    if (d.port.empty() && !d.sim) {
        throw CLI::RequiredError("--port or --sim");
    }
    const auto given =
        d.app->get_options([](const CLI::Option* o) { return o->get_group() == sim_group && o->count() > 0; });
    if (!d.sim && !given.empty()) {
        throw CLI::ValidationError(given.front()->get_name(), "simulator options need --sim");
    }
}

// `code`: the system's error code, read right after the init returned null.
void report_no_port(const output& out, const char* device, const char* call, const std::string& port,
                    unsigned long code) {
    const std::string reason = open_failure_reason(port, code);
    if (out.json()) {
        std::printf("%s\n", dump(zk::host::json(open_failure{device, call, port, code, reason})).c_str());
    } else {
        std::fprintf(stderr, "zkctl: %s(\"%s\") returned null: the port could not be opened: %s\n", call, port.c_str(),
                     reason.c_str());
    }
}

// --json anywhere on the command line: also read before (and without) a successful parse,
// so that a usage error can be reported in the form the caller asked for.
bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            return true;
        }
    }
    return false;
}

// A problem that ends zkctl before any call, on standard error; with --json also as one
// JSON object on standard output, where a script reads.
void report_problem(bool json, const char* kind, const std::string& message, int status) {
    if (json) {
        std::printf("%s\n", dump(problem_json(kind, message, status)).c_str());
        std::fflush(stdout);
    }
}

template <class Device, class Config>
std::unique_ptr<sim_session> start_sim(const Config& config, const output& out, bool trace) {
    std::string error;
    auto sim = sim_session::start(std::make_unique<Device>(config), trace ? &out : nullptr, error);
    if (!sim) {
        std::fprintf(stderr, "zkctl: --sim: %s\n", error.c_str());
        report_problem(out.json(), "simulator", "--sim: " + error, exit_usage);
    }
    return sim;
}

// After a wait stopped by Ctrl-C the library call is still running on its thread and owns
// the handle: end the process without closing it (the system releases the port).
[[noreturn]] void end_interrupted() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_interrupted);
}

int run(int argc, char** argv) {
    prepare_console();
    CLI::App app{
        "zkctl: a command-line host for the laser autofocus controller (Zorvane) and the X/Y/Z motion\n"
        "platform (Kelmir), on a serial port or against the built-in simulators."};
    app.set_version_flag("--version", "zkctl " ZK_VERSION_STRING);
    app.fallthrough();  // --json and --trace may come after the subcommands
    app.require_subcommand(1);

    bool json = false;
    bool trace = false;
    app.add_flag("--json", json, "print one JSON object per call instead of text");
    app.add_flag("--trace", trace, "with --sim or demo: print the frames on the wire (to standard error)");

    device_options focus_device;
    zk::sim_cli::focus_settings focus_sim;
    zk::sim_cli::fault_settings focus_faults;
    auto* focus = app.add_subcommand("focus", "call the laser autofocus controller library (Zorvane)");
    add_device_options(*focus, focus_device);
    zk::sim_cli::add_focus_options(*focus, focus_sim, "sim-", sim_group);
    zk::sim_cli::add_fault_options(*focus, focus_faults, "sim-", sim_group);
    focus->require_subcommand(1);
    focus_job focus_job_chosen;
    add_focus_commands(*focus, focus_job_chosen);

    device_options axis_device;
    std::string header = "0x3C";
    std::vector<std::string> limits_text;
    zk::sim_cli::axis_settings axis_sim;
    zk::sim_cli::fault_settings axis_faults;
    auto* axis = app.add_subcommand("axis", "call the X/Y/Z motion platform library (Kelmir)");
    add_device_options(*axis, axis_device);
    axis->add_option("--header", header, "frame header byte of the frames sent")
        ->capture_default_str()
        ->transform(zk::sim_cli::integer())
        ->check(zk::sim_cli::range(0, 255));
    axis->add_option("--limits", limits_text, "software limits xmax,xmin,ymax,ymin,zmax,zmin (default: none)")
        ->delimiter(',')
        ->expected(6);
    zk::sim_cli::add_axis_options(*axis, axis_sim, "sim-", sim_group);
    zk::sim_cli::add_fault_options(*axis, axis_faults, "sim-", sim_group);
    axis->require_subcommand(1);
    axis_job axis_job_chosen;
    add_axis_commands(*axis, axis_job_chosen);

    auto* demo = app.add_subcommand(
        "demo",
        "a short host session against both simulators: laser on, single focus that succeeds and one that "
        "fails, system information, a move inside the limits and one beyond them, an upload read");

    auto* texts = app.add_subcommand(
        "texts",
        "print both libraries' result codes and error texts with their English glosses (with --json: "
        "one JSON object)");

    zk::panel::panel_options panel_opts;
    auto* panel = zk::panel::add_command(app, panel_opts, sim_group);

    field_commands field(app);

    // Set last: a subcommand takes its parent's footer when it is added, and the results
    // belong under the top-level help only.
    app.footer(footer_text);

    const zk::man::page_info man_info{
        "zkctl",
        "command-line host of the Zorvane and Kelmir libraries",
        ZK_VERSION_STRING,
        "RESULTS AND EXIT STATUS",
        {"zkdev(1)", "the docs in /usr/share/doc/zorvane-kelmir-tools: tools.md, field.md, troubleshooting.md"}};
    if (const auto rc = zk::man::write_if_asked(app, man_info, argc, argv)) {
        return *rc;
    }

    std::optional<axis_limits> limits;
    zk::sim::focus_config focus_config;
    zk::sim::axis_config axis_config;
    try {
        app.parse(argc, argv);
        if (field.chosen()) {
            return field.run(json);
        }
        if (panel->parsed()) {
            zk::panel::check_options(panel_opts, sim_group);
        }
        if (focus->parsed()) {
            check_device_options(focus_device);
            focus_config = zk::sim_cli::focus_config_of(focus_sim, focus_faults);
        }
        if (axis->parsed()) {
            check_device_options(axis_device);
            axis_config = zk::sim_cli::axis_config_of(axis_sim, axis_faults);
            if (!limits_text.empty()) {
                std::int32_t v[6];
                for (std::size_t i = 0; i < 6; ++i) {
                    v[i] = static_cast<std::int32_t>(
                        zk::sim_cli::parse_integer(limits_text[i], INT32_MIN, INT32_MAX, "--limits"));
                }
                limits = axis_limits{v[0], v[1], v[2], v[3], v[4], v[5]};
            }
        }
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        if (rc != 0) {
            report_problem(asks_for_json(argc, argv), "usage", e.what(), exit_usage);
        }
        return rc == 0 ? exit_ok : exit_usage;
    }

    if (texts->parsed()) {
        std::fputs(json ? (dump(texts_json()) + "\n").c_str() : texts_human().c_str(), stdout);
        return exit_ok;
    }

    output out(json);
    catch_interrupt();

    if (demo->parsed()) {
        return run_demo(out, trace);
    }
    if (panel->parsed()) {
        return zk::panel::run(panel_opts);
    }
    if (trace && !(focus->parsed() ? focus_device.sim : axis_device.sim)) {
        out.note(
            "--trace shows frames only with --sim; for a real port, put zkdev tap --port PORT in front of it "
            "and give zkctl the tap's host end: the tap prints the frames on the line");
    }

    if (focus->parsed()) {
        std::unique_ptr<sim_session> sim;
        std::string port = focus_device.port;
        if (focus_device.sim) {
            sim = start_sim<zk::sim::focus_device>(focus_config, out, trace);
            if (!sim) {
                return exit_usage;
            }
            port = sim->port_name();
            if (trace) {
                out.set_settle([&sim] { sim->settle(); });
            }
        }
        focus_handle_t* h = focus_init(port.c_str());
        if (h == nullptr) {
            report_no_port(out, "focus", "focus_init", port, last_system_error());
            return exit_no_port;
        }
        const int rc = focus_job_chosen(h, out);
        if (rc == exit_interrupted) {
            end_interrupted();
        }
        focus_close(h);
        return rc;
    }

    std::unique_ptr<sim_session> sim;
    std::string port = axis_device.port;
    if (axis_device.sim) {
        sim = start_sim<zk::sim::axis_device>(axis_config, out, trace);
        if (!sim) {
            return exit_usage;
        }
        port = sim->port_name();
        if (trace) {
            out.set_settle([&sim] { sim->settle(); });
        }
    }
    const auto header_value = static_cast<std::int32_t>(zk::sim_cli::parse_integer(header, 0, 255, "--header"));
    axis_handle_t* h = axis_init(port.c_str(), header_value, limits ? &*limits : nullptr);
    if (h == nullptr) {
        report_no_port(out, "axis", "axis_init", port, last_system_error());
        return exit_no_port;
    }
    const int rc = axis_job_chosen(h, out);
    axis_close(h);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zkctl: %s\n", e.what());
        report_problem(asks_for_json(argc, argv), "failed", e.what(), exit_failed);
        return exit_failed;
    }
}
