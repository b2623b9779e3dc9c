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

#include "check_command.hpp"
#include "commands.hpp"
#include "demo.hpp"
#include "field/open_reason.hpp"
#include "field_commands.hpp"
#include "host/console.hpp"
#include "host/interrupt.hpp"
#include "host/json.hpp"
#include "host/limits.hpp"
#include "host/options.hpp"
#include "host/sim_session.hpp"
#include "host/text_listing.hpp"
#include "host/usage.hpp"
#include "man/man_page.hpp"
#include "panel/panel.hpp"
#include "sim_options.hpp"

namespace {

using namespace zk::ctl;
using namespace zk::field;
using namespace zk::host;

// More than a help heading: device_command::check recognises simulator options by comparing their
// group with this text, so each such option has to be registered under it.
constexpr const char* sim_group = "Simulator (with --sim)";

constexpr const char* footer_text =
    "Results: 0 success (axis moves: the number of bytes written, 12 or 24); -1 null handle or record;\n"
    "-5 port not open or gone; -6 refused, failed, beyond a limit or not sent; -7 no usable upload\n"
    "frame; -8 no answer in time. Each result is printed with its meaning and, when negative, the\n"
    "library's error text with an English gloss; `zkctl texts` lists the result names and the texts.\n"
    "Exit status: 0 result 0 or more; 1 negative result; 2 usage error; 3 the port could not be opened;\n"
    "4 the tool itself failed (no memory, no thread); 130 a wait stopped by Ctrl-C.";

// `code`: the system's error code, read right after the init returned null.
void report_no_port(const output& out, const char* device, const char* call, const std::string& port,
                    unsigned long code) {
    const std::string reason = open_failure_reason(port, code);
    // The JSON form goes to standard output, where a script reads, and replaces the text line on
    // standard error.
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
    // Starts at 1 to skip the program name. Only the exact word counts, and its position does not
    // matter.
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
    // Without --json there is nothing to do here, because the callers have already put the message
    // on standard error.
    if (json) {
        std::printf("%s\n", dump(problem_json(kind, message, status)).c_str());
        std::fflush(stdout);
    }
}

// Starts the simulator of one device type, built from its config. On failure it has already
// reported the reason when it returns null, so the caller only has to choose the exit status. The
// output is handed over only for tracing.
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
    // _Exit neither flushes the C streams nor runs destructors, so whatever was printed so far has
    // to be pushed out by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_interrupted);
}

// The options every subcommand sees.
struct common_options {
    bool json = false;
    bool trace = false;
};

// A subcommand of zkctl: it adds itself to the command line; when it is the one given, it
// checks what CLI11 cannot (throwing CLI::ParseError), then runs and gives the exit status.
class command {
public:
    // The commands are owned and destroyed through std::unique_ptr<command>, which needs a virtual
    // destructor.
    virtual ~command() = default;
    [[nodiscard]] virtual bool chosen() const = 0;
    // Called inside the try block of run(), so a CLI::ParseError thrown here is reported like any
    // other usage error. Commands with nothing to add keep this empty body.
    virtual void check() {}
    virtual int run(const common_options& common) = 0;
};

// The port, or the built-in simulator, of one device: opened, the chosen call run on the
// handle, closed.
template <class Traits>
class device_command final : public command {
public:
    // Binds the options to members of this object, which CLI11 fills during the parse; the object
    // must therefore keep its address, as it does on the heap behind a unique_ptr. The device's
    // own subcommands are added last, and the one that is parsed leaves its work in job_. Since
    // exactly one is required, `zkctl focus --sim` alone is a usage error.
    explicit device_command(CLI::App& app) {
        app_ = app.add_subcommand(Traits::name, Traits::help);
        auto* port = app_->add_option("--port", port_, "serial port name (/dev/ttyUSB0, COM3, \\\\.\\COM10)");
        app_->add_flag("--sim", sim_on_, "use the built-in simulator on a pseudo-terminal instead of a port")
            ->excludes(port);
        Traits::add_options(*app_, options_);
        Traits::add_sim_options(*app_, sim_, "sim-", sim_group);
        zk::sim_cli::add_fault_options(*app_, faults_, "sim-", sim_group);
        app_->require_subcommand(1);
        add_call_commands(*app_, Traits::which, job_);
    }

    [[nodiscard]] bool chosen() const override { return app_->parsed(); }

    // --port or --sim, and simulator options only with --sim.
    void check() override {
        // Giving both is already ruled out by excludes() in the constructor; this catches giving
        // neither.
        if (port_.empty() && !sim_on_) {
            throw CLI::RequiredError("--port or --sim");
        }
        // Collects the simulator options that were really typed, as count() is 0 for those left at
        // their defaults. --sim itself is registered without this group, so it is not among them.
        const auto given =
            app_->get_options([](const CLI::Option* o) { return o->get_group() == sim_group && o->count() > 0; });
        if (!sim_on_ && !given.empty()) {
            throw CLI::ValidationError(given.front()->get_name(), "simulator options need --sim");
        }
        // run() relies on config_ and on the checked options_, so check() has to come before it.
        config_ = Traits::config_of(sim_, faults_);
        Traits::check_options(options_);
    }

    // Opens the port or a fresh simulator, runs the chosen job on the handle and closes it. Each
    // failure before the job has its own status: exit_usage when the simulator does not start,
    // exit_no_port when the library returns no handle.
    int run(const common_options& common) override {
        // Declared before the simulator, which is given a pointer to it for tracing: locals are
        // destroyed in reverse order, so the output outlives the simulator.
        output out(common.json);
        catch_interrupt();
        if (common.trace && !sim_on_) {
            out.note(
                "--trace shows frames only with --sim; for a real port, put zkdev tap --port PORT in front of it "
                "and give zkctl the tap's host end: the tap prints the frames on the line");
        }
        std::unique_ptr<sim_session> sim;
        std::string port = port_;
        if (sim_on_) {
            sim = start_sim<typename Traits::sim_device>(config_, out, common.trace);
            if (!sim) {
                return exit_usage;
            }
            // From here on both cases are the same: the library opens the simulator by port name,
            // just as it would a real device.
            port = sim->port_name();
            if (common.trace) {
                // Lets the traced frames of a call come out before its result is printed. The hook
                // refers to the local `sim`, which lives as long as any call made below.
                out.set_settle([&sim] { sim->settle(); });
            }
        }
        auto* h = Traits::open(port, options_);
        if (h == nullptr) {
            // The system error is read as an argument, straight after the failed open and before
            // report_no_port runs. Any system call put in between could overwrite it.
            report_no_port(out, Traits::name, Traits::init_call, port, last_system_error());
            return exit_no_port;
        }
        const int rc = Traits::run(job_, h, out);
        // This has to be tested before the close below: the interrupted library call still uses
        // the handle, and closing it would pull it away from under that thread. end_interrupted
        // does not return.
        if (rc == exit_interrupted) {
            end_interrupted();
        }
        // Closed while the simulator still exists; `sim` is destroyed only when the function
        // returns.
        Traits::close(h);
        return rc;
    }

private:
    CLI::App* app_ = nullptr;
    std::string port_;
    bool sim_on_ = false;
    typename Traits::options options_;
    typename Traits::sim_settings sim_;
    zk::sim_cli::fault_settings faults_;
    typename Traits::sim_config config_;
    call_job job_;
};

// What device_command needs to know about the focus library: its names, its simulator types, and
// how to open, run and close. axis_traits offers the same members, and a further device would have
// to do so too.
struct focus_traits {
    static constexpr const char* name = "focus";
    static constexpr const char* help = "call the laser autofocus controller library (Zorvane)";
    static constexpr const char* init_call = "focus_init";
    static constexpr device which = device::focus;
    using sim_device = zk::sim::focus_device;
    using sim_settings = zk::sim_cli::focus_settings;
    using sim_config = zk::sim::focus_config;
    // The focus library takes nothing but the port, so this is empty and the two functions below
    // do nothing; they exist because device_command calls them for either device.
    struct options {};

    static void add_options(CLI::App&, options&) {}
    static void check_options(options&) {}
    static void add_sim_options(CLI::App& app, sim_settings& s, const char* prefix, const char* group) {
        zk::sim_cli::add_focus_options(app, s, prefix, group);
    }
    static sim_config config_of(const sim_settings& s, const zk::sim_cli::fault_settings& f) {
        return zk::sim_cli::focus_config_of(s, f);
    }
    static focus_handle_t* open(const std::string& port, const options&) { return focus_init(port.c_str()); }
    // The job takes both handle types, so the one for the other device is passed as null;
    // axis_traits does the reverse.
    static int run(const call_job& job, focus_handle_t* h, const output& out) { return job(h, nullptr, out); }
    static void close(focus_handle_t* h) { focus_close(h); }
};

struct axis_traits {
    static constexpr const char* name = "axis";
    static constexpr const char* help = "call the X/Y/Z motion platform library (Kelmir)";
    static constexpr const char* init_call = "axis_init";
    static constexpr device which = device::axis;
    using sim_device = zk::sim::axis_device;
    using sim_settings = zk::sim_cli::axis_settings;
    using sim_config = zk::sim::axis_config;
    // The header and the limits arrive as text. check_options turns the limits into `limits`,
    // while the header stays text until open.
    struct options {
        std::string header = "0x3C";
        std::vector<std::string> limits_text;
        std::optional<axis_limits> limits;
    };

    static void add_options(CLI::App& app, options& o) {
        app.add_option("--header", o.header, "frame header byte of the frames sent")
            ->capture_default_str()
            ->transform(zk::host::integer())
            ->check(zk::host::range(0, 255));
        add_limits_option(app, o.limits_text);
    }
    // Done at check time and not in open, so that a CLI::ParseError about the limits ends as a
    // usage error before any port or simulator is opened.
    static void check_options(options& o) { o.limits = limits_of(o.limits_text); }
    static void add_sim_options(CLI::App& app, sim_settings& s, const char* prefix, const char* group) {
        zk::sim_cli::add_axis_options(app, s, prefix, group);
    }
    static sim_config config_of(const sim_settings& s, const zk::sim_cli::fault_settings& f) {
        return zk::sim_cli::axis_config_of(s, f);
    }
    static axis_handle_t* open(const std::string& port, const options& o) {
        // CLI11 does not run its validators on a default that nobody typed, so the text may still
        // be "0x3C" here; parsing it gives 60.
        const auto header = static_cast<std::int32_t>(zk::host::parse_integer(o.header, 0, 255, "--header"));
        // Without limits the library gets a null pointer. Otherwise the pointer leads into the
        // options of the command object, which outlives the handle.
        return axis_init(port.c_str(), header, o.limits ? &*o.limits : nullptr);
    }
    static int run(const call_job& job, axis_handle_t* h, const output& out) { return job(nullptr, h, out); }
    static void close(axis_handle_t* h) { axis_close(h); }
};

// Needs no port option, since run_demo starts its own simulators; its status is the one the demo
// session gives.
class demo_command final : public command {
public:
    explicit demo_command(CLI::App& app)
        : app_(app.add_subcommand(
              "demo",
              "a short host session against both simulators: laser on, single focus that succeeds and one that "
              "fails, system information, a move inside the limits and one beyond them, an upload read")) {}
    [[nodiscard]] bool chosen() const override { return app_->parsed(); }
    int run(const common_options& common) override {
        output out(common.json);
        catch_interrupt();
        return run_demo(out, common.trace);
    }

private:
    CLI::App* app_;
};

class texts_command final : public command {
public:
    explicit texts_command(CLI::App& app)
        : app_(app.add_subcommand("texts",
                                  "print both libraries' result codes and error texts with their English glosses "
                                  "(with --json: one JSON object)")) {}
    [[nodiscard]] bool chosen() const override { return app_->parsed(); }
    int run(const common_options& common) override {
        // Both strings are temporaries, which live until the end of this full expression, so the
        // pointers stay valid for the whole fputs call.
        std::fputs(common.json ? (dump(texts_json()) + "\n").c_str() : texts_human().c_str(), stdout);
        return exit_ok;
    }

private:
    CLI::App* app_;
};

class panel_command final : public command {
public:
    // add_command is given options_ while app_ is being initialised, so options_ must stay
    // declared before app_: members are initialised in declaration order.
    explicit panel_command(CLI::App& app) : app_(zk::panel::add_command(app, options_, sim_group)) {}
    [[nodiscard]] bool chosen() const override { return app_->parsed(); }
    void check() override { zk::panel::check_options(options_, sim_group); }
    // The common options are not passed on, so --json and --trace have no effect on how the panel
    // runs.
    int run(const common_options&) override {
        catch_interrupt();
        return zk::panel::run(options_);
    }

private:
    zk::panel::panel_options options_;
    CLI::App* app_;
};

// One command object for two subcommands: it counts as chosen when either was parsed, and
// field_commands::run tells them apart.
class ports_and_probe final : public command {
public:
    explicit ports_and_probe(CLI::App& app) : field_(app) {}
    [[nodiscard]] bool chosen() const override { return field_.chosen(); }
    int run(const common_options& common) override { return field_.run(common.json); }

private:
    field_commands field_;
};

class check_command final : public command {
public:
    // As in panel_command, settings_ has to be declared before app_, because it is handed over
    // during the initialisation of app_.
    explicit check_command(CLI::App& app) : app_(add_check_command(app, settings_, sim_group)) {}
    [[nodiscard]] bool chosen() const override { return app_->parsed(); }
    void check() override { check_check_settings(settings_, *app_, sim_group); }
    int run(const common_options& common) override { return run_check(settings_, common.json); }

private:
    check_settings settings_;
    CLI::App* app_;
};

// Gives every command class a factory of the same function type, so that they fit in one table. A
// new subcommand needs only a class and a row there.
template <class Command>
std::unique_ptr<command> make(CLI::App& app) {
    return std::make_unique<Command>(app);
}

// zkctl's subcommands, in the order of its help.
constexpr std::unique_ptr<command> (*subcommands[])(CLI::App&) = {
    make<device_command<focus_traits>>,
    make<device_command<axis_traits>>,
    make<demo_command>,
    make<texts_command>,
    make<panel_command>,
    make<ports_and_probe>,
    make<check_command>,
};

// Builds the whole command line, parses it, lets the chosen command check itself and then runs it.
// The order matters: every command must be registered before the parse.
int run(int argc, char** argv) {
    prepare_console();
    CLI::App app{
        "zkctl: a command-line host for the laser autofocus controller (Zorvane) and the X/Y/Z motion\n"
        "platform (Kelmir), on a serial port or against the built-in simulators."};
    app.set_version_flag("--version", "zkctl " ZK_VERSION_STRING);
    app.fallthrough();  // --json and --trace may come after the subcommands
    // Exactly one subcommand must be given, which is why `chosen` is set once the parse below has
    // succeeded.
    app.require_subcommand(1);

    common_options common;
    app.add_flag("--json", common.json, "print one JSON object per call instead of text");
    app.add_flag("--trace", common.trace, "with --sim or demo: print the frames on the wire (to standard error)");

    // Owns the commands until run() returns; the parse writes into them and `chosen` points at one
    // of them.
    std::vector<std::unique_ptr<command>> commands;
    for (const auto make_command : subcommands) {
        commands.push_back(make_command(app));
    }

    // Set last: a subcommand takes its parent's footer when it is added, and the results
    // belong under the top-level help only.
    app.footer(footer_text);

    const zk::man::page_info man_info{"zkctl",           "command-line host of the Zorvane and Kelmir libraries",
                                      ZK_VERSION_STRING, "RESULTS AND EXIT STATUS",
                                      {"zkdev(1)"},      {"tools.md", "field.md", "troubleshooting.md"}};
    // Placed after the flags, the subcommands and the footer, so that the page can be made from
    // the complete app. A value means the request was handled and is the exit status; otherwise
    // normal parsing goes on.
    if (const auto rc = zk::man::write_if_asked(app, man_info, argc, argv)) {
        return *rc;
    }

    command* chosen = nullptr;
    try {
        app.parse(argc, argv);
        for (const auto& c : commands) {
            if (c->chosen()) {
                chosen = c.get();
            }
        }
        chosen->check();
    } catch (const CLI::ParseError& given) {
        const auto unknown = unknown_command(app, given);
        const CLI::ParseError& e = unknown ? *unknown : given;
        // exit() prints the help, the version or the error. CLI11 also reports --help and
        // --version as a ParseError, but with code 0, so they end as exit_ok; its various other
        // codes, such as 106 for a missing required option, all become exit_usage.
        const int rc = app.exit(e);
        if (rc != 0) {
            report_problem(asks_for_json(argc, argv), "usage", e.what(), exit_usage);
        }
        return rc == 0 ? exit_ok : exit_usage;
    }
    // Outside the try block on purpose: an exception thrown while the command runs is no usage
    // error and goes on to main.
    return chosen->run(common);
}

}  // namespace

// The last stop for exceptions derived from std::exception, such as std::bad_alloc or a
// std::system_error from starting a thread. They end as exit_failed, apart from the statuses for
// library results and usage errors.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zkctl: %s\n", e.what());
        report_problem(asks_for_json(argc, argv), "failed", e.what(), exit_failed);
        return exit_failed;
    }
}
