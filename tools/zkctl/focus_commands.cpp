/*
 * Builds the subcommands for the focus controller, one for each library call on offer. The work is
 * split in two: while the command line is parsed, a subcommand's callback converts its arguments
 * and stores a job in `chosen`; later main opens the port and runs that job with the handle. A job
 * makes its call through perform(), which prints it, and returns the exit status. Plain commands
 * share run_ack(), while the focus with a wait, the result query and the system information have
 * helpers of their own.
 */
#include <memory>

#include "commands.hpp"
#include "sim_options.hpp"

namespace zk::ctl {

using namespace zk::host;
namespace {

// A call that takes nothing but the handle. `name` is the word typed on the command line, `call`
// the function name that is printed.
struct simple_command {
    const char* name;
    const char* call;
    std::int32_t (*fn)(focus_handle_t*);
    const char* help;
};

// A further call without arguments needs only a row here; add_focus_commands() makes a subcommand
// from each row.
constexpr simple_command simple_commands[] = {
    {"continuous-focus", "focus_continuous_focus", focus_continuous_focus, "start continuous focus (0xA2)"},
    {"calib-mode", "focus_calib_mode", focus_calib_mode, "enter calibration mode (0xA3)"},
    {"calib-save", "focus_calib_save", focus_calib_save, "save the calibration (0xA5)"},
    {"laser-off", "focus_laser_off", focus_laser_off, "switch the laser off (0xA7)"},
    {"single-range", "focus_single_range", focus_single_range, "single ranging (0xA9)"},
    {"continuous-range", "focus_continuous_range", focus_continuous_range, "continuous ranging (0xAA)"},
    {"ext-trigger-set", "focus_ext_trigger_set", focus_ext_trigger_set, "arm the external trigger (0xAC)"},
    {"ext-trigger-fire", "focus_ext_trigger_fire", focus_ext_trigger_fire, "fire the external trigger (0xAD)"},
    {"auto-descend", "focus_auto_descend", focus_auto_descend, "automatic descent (0xC1)"},
    {"sync-time-get", "focus_sync_time_get", focus_sync_time_get,
     "ask for the synchronised time; only the acknowledgement is reported (0xC7)"},
    {"power-off", "focus_power_off", focus_power_off, "power the controller off (0xD1)"},
};

// Argument storage for the subcommands, alive as long as the CLI.
struct focus_args {
    // a and b serve both calib-move and fixed-cycle, and v the three 8-bit commands. They can
    // share because main requires exactly one focus subcommand, and the callbacks copy the values
    // out.
    int a = 0;
    int b = 0;
    int v = 0;
    int words[4] = {};
    // Kept as text so that an option left out, which stays empty, differs from a given 0, which
    // means no deadline.
    std::string timeout;
};

// `max` has to be the top of the type the value is narrowed to later, 255 or 65535, so that the
// casts in the callbacks lose nothing.
CLI::Option* number(CLI::App& sub, const char* name, int& into, int max, const char* help) {
    return sub.add_option(name, into, help)
        ->required()
        ->transform(zk::sim_cli::integer())
        ->check(zk::sim_cli::range(0, max));
}

// The description is needed twice: `before` is what perform() gets ahead of the call, and
// focus_call() gets the same name and arguments for the report it returns. Building both from one
// set keeps them in agreement.
int run_ack(focus_handle_t* h, const output& out, const std::string& call, std::vector<std::string> args,
            const std::function<std::int32_t()>& fn) {
    call_report before{"focus", call, args, call_kind::focus_command};
    return status_of(perform(out, before, [&] { return focus_call(h, call, args, call_kind::focus_command, fn); }));
}

}  // namespace

void add_focus_commands(CLI::App& focus, focus_job& chosen) {
    // The callbacks that read arguments hold copies of this pointer, so the storage outlives this
    // function and is there when parsing fills it.
    auto args = std::make_shared<focus_args>();

    for (const auto& c : simple_commands) {
        auto* sub = focus.add_subcommand(c.name, c.help);
        // CLI11 runs the callback during parsing, before there is a handle, so it can do no more
        // than store the job. `chosen` is held by reference and must outlive the parse.
        sub->callback([&chosen, c] {
            chosen = [c](focus_handle_t* h, const output& out) {
                return run_ack(h, out, c.call, {}, [&] { return c.fn(h); });
            };
        });
    }

    const auto u8_command = [&](const char* name, const char* call, std::int32_t (*fn)(focus_handle_t*, std::uint8_t),
                                const char* help) {
        auto* sub = focus.add_subcommand(name, help);
        number(*sub, "value", args->v, 255, "8-bit value, 0-255");
        sub->callback([&chosen, args, call, fn] {
            // Narrowed and copied now, so the stored job carries its own value and no longer looks
            // at args.
            const auto v = static_cast<std::uint8_t>(args->v);
            chosen = [call, fn, v](focus_handle_t* h, const output& out) {
                return run_ack(h, out, call, {std::to_string(v)}, [&] { return fn(h, v); });
            };
        });
    };
    u8_command("laser-on", "focus_laser_on", focus_laser_on, "switch the laser on at a power value (0xA6)");
    u8_command("laser-power", "focus_laser_power", focus_laser_power, "set the laser power (0xA8)");
    u8_command("lift-control", "focus_lift_control", focus_lift_control, "lift control (0xAB)");

    auto* calib_move = focus.add_subcommand("calib-move", "calibration move: an 8-bit and a 16-bit value (0xA4)");
    number(*calib_move, "a", args->a, 255, "8-bit value, 0-255");
    number(*calib_move, "b", args->b, 65535, "16-bit value, 0-65535");
    calib_move->callback([&chosen, args] {
        const auto a = static_cast<std::uint8_t>(args->a);
        const auto b = static_cast<std::uint16_t>(args->b);
        chosen = [a, b](focus_handle_t* h, const output& out) {
            return run_ack(h, out, "focus_calib_move", {std::to_string(a), std::to_string(b)},
                           [&] { return focus_calib_move(h, a, b); });
        };
    });

    auto* fixed_cycle = focus.add_subcommand("fixed-cycle", "fixed-cycle operation: two 16-bit values (0xC2)");
    number(*fixed_cycle, "a", args->a, 65535, "16-bit value, 0-65535");
    number(*fixed_cycle, "b", args->b, 65535, "16-bit value, 0-65535");
    fixed_cycle->callback([&chosen, args] {
        const auto a = static_cast<std::uint16_t>(args->a);
        const auto b = static_cast<std::uint16_t>(args->b);
        chosen = [a, b](focus_handle_t* h, const output& out) {
            return run_ack(h, out, "focus_fixed_cycle", {std::to_string(a), std::to_string(b)},
                           [&] { return focus_fixed_cycle(h, a, b); });
        };
    });

    auto* sync_set = focus.add_subcommand("sync-time-set", "set the synchronised time: four 16-bit words (0xC6)");
    number(*sync_set, "w0", args->words[0], 65535, "word0");
    number(*sync_set, "w2", args->words[1], 65535, "word2");
    number(*sync_set, "w4", args->words[2], 65535, "word4");
    number(*sync_set, "w6", args->words[3], 65535, "word6");
    sync_set->callback([&chosen, args] {
        // The field names count in twos while the array counts in ones: words[1] fills word2 and
        // words[3] fills word6.
        const focus_sync_time t{static_cast<std::uint16_t>(args->words[0]), static_cast<std::uint16_t>(args->words[1]),
                                static_cast<std::uint16_t>(args->words[2]), static_cast<std::uint16_t>(args->words[3])};
        // The job owns its copy of t, so the address passed to the library is valid for the whole
        // call.
        chosen = [t](focus_handle_t* h, const output& out) {
            return run_ack(
                h, out, "focus_sync_time_set",
                {std::to_string(t.word0), std::to_string(t.word2), std::to_string(t.word4), std::to_string(t.word6)},
                [&] { return focus_sync_time_set(h, &t); });
        };
    });

    auto* single = focus.add_subcommand(
        "single-focus", "single focus (0xA1), waiting for its outcome: 5000 ms, or --timeout MS (0: no deadline)");
    single->add_option("--timeout", args->timeout, "deadline in ms after the write; 0 waits until an outcome or Ctrl-C")
        ->transform(zk::sim_cli::integer())
        ->check(zk::sim_cli::range(0LL, 4294967295LL));
    single->callback([&chosen, args] {
        std::optional<std::uint32_t> timeout;
        if (!args->timeout.empty()) {
            // The range check stops at 4294967295, the largest 32-bit value, so the cast keeps the
            // number whole.
            timeout = static_cast<std::uint32_t>(std::stoull(args->timeout));
        }
        chosen = [timeout](focus_handle_t* h, const output& out) {
            // The printed name follows the variant used: with a deadline the call is shown as
            // focus_single_focus_timeout and the number is added as its argument.
            call_report before{
                "focus", timeout ? "focus_single_focus_timeout" : "focus_single_focus", {}, call_kind::single_focus};
            if (timeout) {
                before.args.push_back(std::to_string(*timeout));
            }
            const auto r = perform(out, before, [&] { return single_focus(h, timeout, out); });
            // After Ctrl-C the library call may still be using the handle. This separate status
            // tells main to end the process and not to close the handle.
            return r.interrupted ? exit_interrupted : status_of(r);
        };
    });

    focus.add_subcommand("query-result", "collect a result frame (kind 2 or 3) the controller has sent; sends nothing")
        ->callback([&chosen] {
            chosen = [](focus_handle_t* h, const output& out) {
                return status_of(perform(out, {"focus", "focus_query_result", {}, call_kind::query_result},
                                         [&] { return query_result(h); }));
            };
        });
    focus.add_subcommand("sys-info", "read the controller's system information (0xF5)")->callback([&chosen] {
        chosen = [](focus_handle_t* h, const output& out) {
            return status_of(perform(out, {"focus", "focus_read_sys_info", {}, call_kind::sys_info},
                                     [&] { return read_sys_info(h); }));
        };
    });
}

}  // namespace zk::ctl
