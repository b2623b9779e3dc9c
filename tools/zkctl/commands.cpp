#include "commands.hpp"

#include <array>
#include <cctype>
#include <memory>

#include "host/interrupt.hpp"
#include "host/options.hpp"

namespace zk::ctl {

using namespace zk::host;

call_report perform(const output& out, const call_report& before, const std::function<call_report()>& make) {
    out.calling(before);
    auto r = make();
    out.settle();
    out.result(r);
    return r;
}

int status_of(const call_report& r) { return r.result < 0 ? exit_negative : exit_ok; }

namespace {

// The text of each argument as given, alive as long as the command line.
using arg_texts = std::array<std::string, max_args>;

// "1000" or "1000:200:50" (position[:param1:param2]).
axis_motion motion_of(const std::string& text, const std::string& axis) {
    const std::string what = axis + " motion";
    std::vector<std::string> parts;
    std::size_t start = 0;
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
    axis_motion m{};
    m.position = static_cast<std::int16_t>(parse_integer(parts[0], position_bounds.min, position_bounds.max, what));
    if (parts.size() == 3) {
        m.param1 = static_cast<std::uint16_t>(parse_integer(parts[1], param_bounds.min, param_bounds.max, what));
        m.param2 = static_cast<std::uint16_t>(parse_integer(parts[2], param_bounds.min, param_bounds.max, what));
    }
    return m;
}

// The argument as an option or positional of `sub`: a positional without a fallback must be
// given. A number is checked and normalised to decimal as it is parsed; a motion when the
// subcommand runs.
void add_arg(CLI::App& sub, const arg& a, std::string& into) {
    auto* option = sub.add_option(a.cli, into, a.help);
    const bool positional = a.cli[0] != '-';
    if (positional && !a.fallback) {
        option->required();
    }
    if (a.type == arg_type::motion) {
        return;
    }
    option->transform(integer())->check(range(a.accepts.min, a.accepts.max));
    if (a.type != arg_type::u32) {
        option->type_name("INT");
    }
}

values values_of(const call_row& row, const arg_texts& texts) {
    values v;
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a.type == arg_type::motion) {
            std::string axis = a.name;
            axis[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(axis[0])));
            v.at[i].motion = motion_of(texts[i], axis);
        } else if (texts[i].empty()) {
            // Nothing stands in for an argument without a fallback (a laser at power 0).
            if (!a.fallback) {
                throw CLI::RequiredError(a.cli);
            }
            v.at[i].number = *a.fallback;
        } else {
            v.at[i].number = std::stoll(texts[i]);  // already normalised and in range
        }
    }
    return v;
}

void add_row(CLI::App& parent, const call_row& row, call_job& chosen) {
    auto* sub = parent.add_subcommand(row.cli, help_text(row));
    auto texts = std::make_shared<arg_texts>();
    const auto args = arguments(row);
    for (std::size_t i = 0; i < args.size(); ++i) {
        add_arg(*sub, args[i], (*texts)[i]);
    }
    sub->callback([&chosen, &row, texts] {
        const values v = values_of(row, *texts);
        chosen = [&row, v](focus_handle_t* focus, axis_handle_t* axis, const output& out) {
            return status_of(perform(out, announce(row, v), [&] { return perform_call(row, focus, axis, v); }));
        };
    });
}

// `single-focus` with or without --timeout: the call without a deadline argument, or the
// one with it; a wait without a deadline can be stopped with Ctrl-C.
void add_single_focus(CLI::App& parent, const call_row& plain, const call_row& timed, call_job& chosen) {
    auto* sub = parent.add_subcommand(plain.cli, help_text(plain));
    auto texts = std::make_shared<arg_texts>();
    add_arg(*sub, arguments(timed)[0], (*texts)[0]);
    sub->callback([&chosen, &plain, &timed, texts] {
        const bool given = !(*texts)[0].empty();
        const values v = given ? values_of(timed, *texts) : values{};
        const auto& row = given ? timed : plain;
        chosen = [&row, given, v](focus_handle_t* focus, axis_handle_t*, const output& out) {
            const std::optional<std::uint32_t> timeout = given ? std::optional(v.u32(0)) : std::nullopt;
            const auto r = perform(out, announce(row, v), [&] { return single_focus(focus, timeout, out); });
            return r.interrupted ? exit_interrupted : status_of(r);
        };
    });
}

void add_watch(CLI::App& parent, const call_row& read, call_job& chosen) {
    auto* watch = parent.add_subcommand("watch", "read upload frames in a loop until Ctrl-C (or --count reads)");
    auto count = std::make_shared<int>(0);
    watch->add_option("--count", *count, "stop after this many frames read (default: until Ctrl-C)")
        ->transform(integer())
        ->check(range(1, 1000000));
    watch->callback([&chosen, &read, count] {
        const int limit = *count;
        chosen = [&read, limit](focus_handle_t*, axis_handle_t* h, const output& out) {
            out.note("watching upload frames; Ctrl-C stops");
            int frames = 0;
            // Each read is bounded (about 500 ms at most), so Ctrl-C is noticed soon after.
            while (!interrupted() && (limit == 0 || frames < limit)) {
                const auto r = perform(out, announce(read, {}), [&] { return perform_call(read, nullptr, h, {}); });
                frames += r.result == KELMIR_OK ? 1 : 0;
                if (r.result == KELMIR_ERR_NOT_OPEN) {
                    return exit_negative;  // the port has gone: every further read would end at once
                }
            }
            return exit_ok;
        };
    });
}

}  // namespace

void add_call_commands(CLI::App& parent, device d, call_job& chosen) {
    for (const auto& row : catalogue()) {
        if (row.device != d || row.cli == nullptr) {
            continue;
        }
        if (row.reads_as != call_kind::single_focus) {
            add_row(parent, row, chosen);
        } else if (row.deadline_arg) {
            add_single_focus(parent, *find_call("focus_single_focus"), row, chosen);
        }
    }
    if (d == device::axis) {
        add_watch(parent, *find_call("axis_read_upload"), chosen);
    }
}

}  // namespace zk::ctl
