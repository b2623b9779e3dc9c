/*
 * Adds the axis subcommands to a command-line parser: moves, upload reads, a flush and a watch
 * loop. Parsing runs nothing on the device: the callback of the subcommand given stores a job in
 * chosen, to be called later with an open handle. Values are checked while parsing, so a bad one
 * is refused before its job exists. Moves and reads go through perform, which prints the call and
 * its result.
 */
#include <memory>

#include "commands.hpp"
#include "host/interrupt.hpp"
#include "sim_options.hpp"

namespace zk::ctl {

using namespace zk::host;
namespace {

// Positions are signed 16-bit on the wire; the tool refuses what would not survive that
// (the library would keep the low 16 bits: 40000 would travel as -25536).
constexpr long long position_min = -32768;
constexpr long long position_max = 32767;
constexpr long long param_max = 65535;

struct axis_args {
    int position = 0;
    int param1 = 0;
    int param2 = 0;
    std::string motions[3];
    int count = 0;
};

// "1000" or "1000:200:50" (position[:param1:param2]).
axis_motion motion_of(const std::string& text, const char* axis) {
    const std::string what = std::string(axis) + " motion";
    std::vector<std::string> parts;
    std::size_t start = 0;
    // "1000:200:50" is cut at starts 0, 5 and 9. For the last part colon is npos, and the huge
    // length that gives makes substr take the rest. An empty part counts, so "1000:" has two parts
    // and is refused below.
    for (;;) {
        const auto colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (parts.size() != 1 && parts.size() != 3) {
        throw CLI::ValidationError(what, "expected POSITION or POSITION:PARAM1:PARAM2, got " + text);
    }
    // Zeroed first, so a bare position travels with both parameters 0.
    axis_motion m{};
    // The limits are those of the 16-bit field, and parse_integer gets them before the cast
    // narrows the value.
    m.position = static_cast<std::int16_t>(zk::sim_cli::parse_integer(parts[0], position_min, position_max, what));
    if (parts.size() == 3) {
        m.param1 = static_cast<std::uint16_t>(zk::sim_cli::parse_integer(parts[1], 0, param_max, what));
        m.param2 = static_cast<std::uint16_t>(zk::sim_cli::parse_integer(parts[2], 0, param_max, what));
    }
    return m;
}

std::string motion_text(const axis_motion& m) {
    return "{" + std::to_string(m.position) + ", " + std::to_string(m.param1) + ", " + std::to_string(m.param2) + "}";
}

using single_move = std::int32_t (*)(axis_handle_t*, std::int32_t, std::int32_t, std::int32_t);
using triple_move = std::int32_t (*)(axis_handle_t*, const axis_motion*, const axis_motion*, const axis_motion*);

}  // namespace

void add_axis_commands(CLI::App& axis, axis_job& chosen) {
    // Shared because the options write into it and the callbacks read it after this function has
    // returned; the copies in the callbacks keep it alive. chosen is held by reference and must
    // still exist when the parser runs.
    auto args = std::make_shared<axis_args>();

    const auto single = [&](const char* name, char axis_name, const char* call, single_move fn, const char* help) {
        auto* sub = axis.add_subcommand(name, help);
        // The transform is applied ahead of the check, so the range is tested on the text that
        // integer() leaves.
        sub->add_option("position", args->position, "target position, -32768 to 32767")
            ->required()
            ->transform(zk::sim_cli::integer())
            ->check(zk::sim_cli::range(position_min, position_max));
        sub->add_option("param1", args->param1, "second value of the motion, 0-65535 (default 0)")
            ->transform(zk::sim_cli::integer())
            ->check(zk::sim_cli::range(0LL, param_max));
        sub->add_option("param2", args->param2, "third value of the motion, 0-65535 (default 0)")
            ->transform(zk::sim_cli::integer())
            ->check(zk::sim_cli::range(0LL, param_max));
        // Captures by value what belongs to this call of single, since name, call and fn are gone
        // when the callback runs.
        sub->callback([&chosen, args, axis_name, call, fn] {
            const int p = args->position;
            const int a = args->param1;
            const int b = args->param2;
            // The job takes copies of the numbers, so it no longer depends on args.
            chosen = [axis_name, call, fn, p, a, b](axis_handle_t* h, const output& out) {
                std::vector<std::string> shown{std::to_string(p), std::to_string(a), std::to_string(b)};
                return status_of(perform(out, {"axis", call, shown, call_kind::axis_move}, [&] {
                    auto r = axis_call(h, call, shown, call_kind::axis_move, [&] { return fn(h, p, a, b); });
                    // Added once the call has returned, so the line printed before the call does
                    // not have them. The casts keep the values, as param1 and param2 were limited
                    // to 0-65535.
                    r.motions = {
                        motion_arg{axis_name, p, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)}};
                    return r;
                }));
            };
        });
    };
    single("move-x", 'x', "axis_x_move", axis_x_move, "move the X axis (0xA1)");
    single("move-y", 'y', "axis_y_move", axis_y_move, "move the Y axis (0xA2)");
    single("move-z", 'z', "axis_z_move", axis_z_move, "move the Z axis (0xA3)");

    const auto triple = [&](const char* name, const char* call, triple_move fn, const char* help) {
        auto* sub = axis.add_subcommand(name, help);
        sub->add_option("x", args->motions[0], "X: POSITION or POSITION:PARAM1:PARAM2")->required();
        sub->add_option("y", args->motions[1], "Y: POSITION or POSITION:PARAM1:PARAM2")->required();
        sub->add_option("z", args->motions[2], "Z: POSITION or POSITION:PARAM1:PARAM2")->required();
        sub->callback([&chosen, args, call, fn] {
            // Parsed in the callback, not in the job, so a ValidationError leaves through the
            // parser like any other bad argument.
            const axis_motion x = motion_of(args->motions[0], "X");
            const axis_motion y = motion_of(args->motions[1], "Y");
            const axis_motion z = motion_of(args->motions[2], "Z");
            chosen = [call, fn, x, y, z](axis_handle_t* h, const output& out) {
                std::vector<std::string> shown{motion_text(x), motion_text(y), motion_text(z)};
                return status_of(perform(out, {"axis", call, shown, call_kind::axis_move}, [&] {
                    // The pointers refer to the job's own copies, which last for the length of the
                    // call.
                    auto r = axis_call(h, call, shown, call_kind::axis_move, [&] { return fn(h, &x, &y, &z); });
                    r.motions = motions_of(x, y, z);
                    return r;
                }));
            };
        });
    };
    triple("move-abs", "axis_xyz_abs_move", axis_xyz_abs_move, "three-axis absolute move (0xA5)");
    triple("move-rel", "axis_xyz_rel_move", axis_xyz_rel_move, "three-axis relative move (0xA4)");

    axis.add_subcommand("read-upload", "read the latest upload frame the platform has sent; sends nothing")
        ->callback([&chosen] {
            chosen = [](axis_handle_t* h, const output& out) {
                return status_of(perform(out, {"axis", "axis_read_upload", {}, call_kind::axis_upload},
                                         [&] { return read_upload(h); }));
            };
        });

    // Fills in the report by hand, because nothing is taken back from axis_flush: the result is
    // set to 0 and the exit status is exit_ok.
    axis.add_subcommand("flush", "discard what the port has received and not yet read")->callback([&chosen] {
        chosen = [](axis_handle_t* h, const output& out) {
            call_report r{"axis", "axis_flush", {}, call_kind::flush};
            out.calling(r);
            axis_flush(h);
            r.result = 0;
            out.result(r);
            return exit_ok;
        };
    });

    auto* watch = axis.add_subcommand("watch", "read upload frames in a loop until Ctrl-C (or --count reads)");
    watch->add_option("--count", args->count, "stop after this many frames read (default: until Ctrl-C)")
        ->transform(zk::sim_cli::integer())
        ->check(zk::sim_cli::range(1, 1000000));
    watch->callback([&chosen, args] {
        // Zero, the default, means no limit. It cannot be typed, because the accepted range starts
        // at 1.
        const int count = args->count;
        chosen = [count](axis_handle_t* h, const output& out) {
            out.note("watching upload frames; Ctrl-C stops");
            int frames = 0;
            // Each read is bounded (about 500 ms at most), so Ctrl-C is noticed soon after.
            while (!interrupted() && (count == 0 || frames < count)) {
                const auto r = perform(out, {"axis", "axis_read_upload", {}, call_kind::axis_upload},
                                       [&] { return read_upload(h); });
                // A read that brings no frame does not count: with --count 3, one empty read among
                // three good ones makes four reads.
                frames += r.result == KELMIR_OK ? 1 : 0;
                if (r.result == KELMIR_ERR_NOT_OPEN) {
                    return exit_negative;  // the port has gone: every further read would end at once
                }
            }
            // Ctrl-C and a reached count end alike, with success, even if some reads failed on the
            // way.
            return exit_ok;
        };
    });
}

}  // namespace zk::ctl
