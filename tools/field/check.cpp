// `zkctl check`: the loop that records a device's answers on the line, then makes the same
// calls through the libraries. The rules are in check_focus_rules.cpp and
// check_axis_rules.cpp, the table and JSON in check_report.cpp.
#include <algorithm>
#include <cstdio>

#include "field/check.hpp"
#include "focus_schedule.hpp"
#include "host/calls.hpp"
#include "line/device_port.hpp"
#include "line/frames.hpp"
#include "link/frame.hpp"

namespace zk::field {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// How long past a window the line is still watched, so that a late answer is timed.
constexpr milliseconds late_allowance{1000};
// How long the line is watched after the answer, for what follows it.
constexpr milliseconds after_answer{60};
// One wait on the line; short, so that an answer's time is taken within it.
constexpr milliseconds read_slice{20};
// The platform is listened to this long per round (at least `axis_listen_min`).
constexpr milliseconds axis_listen_per_round{1000};
constexpr milliseconds axis_listen_min{2000};
// Header byte the axis handle would send with; the check sends nothing through it.
constexpr std::int32_t axis_send_header = 0x3C;

constexpr std::uint8_t request_lead = 0x01;  // the one payload byte of each request

// A request as the library writes it: 5A 01 01 CODE 01 CRC, the code from the line layer's
// table of the controller's commands.
std::vector<std::uint8_t> request_frame(std::uint8_t code) {
    link_frame f;
    f.header = zk::line::focus_header;
    f.direction = link_direction_host;
    f.length = 1;
    f.command = code;
    f.payload = {request_lead};
    return link_build_frame(f);
}

// Reads what is queued and drops it: what came before a request is not its answer, as the
// library's purge before each command makes it.
void discard_queued(zk::line::device_port& port) {
    for (int i = 0; i < 64; ++i) {
        zk::line::bytes junk;
        if (port.receive(junk, 0ms) != zk::line::device_port::status::ok || junk.empty()) {
            return;
        }
    }
}

// Sends `frame` (nothing when empty) and notes every read, each timed from the end of the
// write, for `limit`, or with `wait_for_answer` until a little after the answer has come.
// Before a request what is queued is dropped, as the library's purge drops it; a watch
// without one (the result query's) keeps it, as the library's reader does. False when the
// line failed.
bool watch(zk::line::device_port& port, exchange& e, const std::vector<std::uint8_t>& frame, milliseconds limit,
           bool wait_for_answer) {
    if (!frame.empty()) {
        discard_queued(port);
    }
    if (!frame.empty() && !port.send(frame)) {
        return false;
    }
    const auto start = clock::now();
    auto end = start + limit;
    bool answered = false;
    for (auto now = clock::now(); now < end; now = clock::now()) {
        zk::line::bytes chunk;
        const auto left = std::chrono::ceil<milliseconds>(end - now);
        if (port.receive(chunk, std::min(left, read_slice)) == zk::line::device_port::status::failed) {
            e.watched = std::chrono::duration_cast<micros>(clock::now() - start);
            return false;
        }
        if (chunk.empty()) {
            continue;
        }
        e.reads.push_back({std::chrono::duration_cast<micros>(clock::now() - start), std::move(chunk)});
        if (wait_for_answer && !answered && answer_seen(e)) {
            answered = true;
            end = std::min(end, clock::now() + after_answer);
        }
    }
    e.watched = std::chrono::duration_cast<micros>(clock::now() - start);
    return true;
}

library_call timed(const std::function<host::call_report()>& make) {
    const auto start = clock::now();
    auto report = make();
    return {report.call, report.result, report.error.value_or(""),
            std::chrono::duration_cast<milliseconds>(clock::now() - start)};
}

void say(const check_options& o, const std::string& line) {
    if (o.progress) {
        o.progress(line);
    }
}

std::string round_text(int i, int rounds) { return "round " + std::to_string(i + 1) + " of " + std::to_string(rounds); }

rule_verdict line_failed(const std::string& why) {
    rule_verdict r;
    r.rule = "line";
    r.kept = false;
    r.figures = "the line could not be watched";
    r.departures.push_back(why);
    r.advice = "close any program that took the port meanwhile, check the cable and run the check again";
    return r;
}

// The port could not be taken on the line: the library's init says why, in the tools' words.
std::optional<open_failure> why_not_opened(const std::string& device, const std::string& port) {
    if (device == "focus") {
        focus_handle_t* h = focus_init(port.c_str());
        if (h != nullptr) {
            focus_close(h);
            return std::nullopt;
        }
    } else {
        axis_handle_t* h = axis_init(port.c_str(), axis_send_header, nullptr);
        if (h != nullptr) {
            axis_close(h);
            return std::nullopt;
        }
    }
    const auto code = last_system_error();
    return open_failure{device, device + "_init", port, code, open_failure_reason(port, code)};
}

}  // namespace

// The line first, then the library: the library discards what came before each command,
// so an answer that comes after the line's watch ended cannot be taken for another.
device_check check_focus(const std::string& port, const check_options& options) {
    device_check c;
    c.device = "focus";
    c.port = port;
    const int rounds = std::max(options.rounds, 1);
    focus_session s;

    std::string error;
    auto line = zk::line::open_named_port(port, error);
    if (!line) {
        c.not_opened = why_not_opened("focus", port);
        if (!c.not_opened) {
            c.rules.push_back(line_failed("the port could not be taken to watch the line: " + error));
        }
        return c;
    }
    const auto sys_info = request_frame(zk::line::focus_code::sys_info);
    const auto time_get = request_frame(zk::line::focus_code::sync_time_get);
    const auto single_focus = request_frame(zk::line::focus_code::single_focus);
    const bool with_focus =
        std::find(options.commands.begin(), options.commands.end(), "single-focus") != options.commands.end();
    using zk::focus::ack_schedule;
    using zk::focus::result_schedule;
    using zk::focus::sys_info_schedule;
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        say(options, "check: controller on " + port + ": the line, " + round_text(i, rounds));
        const struct {
            const char* request;
            const std::vector<std::uint8_t>* frame;
            milliseconds limit;
            bool wait_for_answer;
        } steps[] = {
            {"sys-info", &sys_info, milliseconds(sys_info_schedule.pause_ms * sys_info_schedule.polls) + late_allowance,
             true},
            {"time-get", &time_get, milliseconds(ack_schedule.pause_ms * ack_schedule.polls) + late_allowance, true},
            {"query-result", nullptr, milliseconds(result_schedule.pause_ms * result_schedule.polls), false},
            {"single-focus", &single_focus, milliseconds(zk::focus::default_focus_timeout_ms) + late_allowance, true},
        };
        for (const auto& step : steps) {
            if (!ok || (step.frame == &single_focus && !with_focus)) {
                continue;
            }
            exchange e{step.request, {}, {}};
            ok = watch(*line, e, step.frame != nullptr ? *step.frame : std::vector<std::uint8_t>{}, step.limit,
                       step.wait_for_answer);
            s.line.push_back(std::move(e));
        }
    }
    line.reset();

    // Through the library, as a host calls it.
    focus_handle_t* h = focus_init(port.c_str());
    if (h == nullptr) {
        const auto code = last_system_error();
        c.not_opened = open_failure{"focus", "focus_init", port, code, open_failure_reason(port, code)};
        return c;
    }
    for (int i = 0; i < rounds; ++i) {
        say(options, "check: controller on " + port + ": library calls, " + round_text(i, rounds));
        s.calls.push_back(timed([h] { return host::read_sys_info(h); }));
        s.calls.push_back(timed([h] {
            return host::focus_call(h, "focus_sync_time_get", {}, host::call_kind::focus_command,
                                    [h] { return focus_sync_time_get(h); });
        }));
        s.calls.push_back(timed([h] { return host::query_result(h); }));
        if (with_focus) {
            s.calls.push_back(timed([h] {
                return host::focus_call(h, "focus_single_focus", {}, host::call_kind::single_focus,
                                        [h] { return focus_single_focus(h); });
            }));
        }
    }
    focus_close(h);

    auto judged = focus_rules(s);
    c.rules = std::move(judged.rules);
    c.check_faults = std::move(judged.check_faults);
    if (!ok) {
        c.rules.push_back(line_failed("the line failed while it was watched (the port went away)"));
    }
    return c;
}

device_check check_axis(const std::string& port, const check_options& options) {
    device_check c;
    c.device = "axis";
    c.port = port;
    const int rounds = std::max(options.rounds, 1);
    axis_session s;

    std::string error;
    auto line = zk::line::open_named_port(port, error);
    if (!line) {
        c.not_opened = why_not_opened("axis", port);
        if (!c.not_opened) {
            c.rules.push_back(line_failed("the port could not be taken to watch the line: " + error));
        }
        return c;
    }
    const auto listen = std::max(axis_listen_min, axis_listen_per_round * rounds);
    say(options,
        "check: platform on " + port + ": listening to the line for " + std::to_string(listen.count() / 1000) + " s");
    const bool ok = watch(*line, s.listen, {}, listen, false);
    line.reset();

    axis_handle_t* h = axis_init(port.c_str(), axis_send_header, nullptr);
    if (h == nullptr) {
        const auto code = last_system_error();
        c.not_opened = open_failure{"axis", "axis_init", port, code, open_failure_reason(port, code)};
        return c;
    }
    axis_flush(h);
    for (int i = 0; i < rounds; ++i) {
        say(options, "check: platform on " + port + ": library calls, " + round_text(i, rounds));
        s.calls.push_back(timed([h] { return host::read_upload(h); }));
    }
    axis_close(h);

    auto judged = axis_rules(s);
    c.rules = std::move(judged.rules);
    c.check_faults = std::move(judged.check_faults);
    if (!ok) {
        c.rules.push_back(line_failed("the line failed while it was watched (the port went away)"));
    }
    return c;
}

}  // namespace zk::field
