// `zkctl check`: the loop that records a device's answers, and the table and JSON of the
// verdicts. The rules themselves are in check_rules.cpp.
#include <algorithm>
#include <cstdio>

#include "field/check.hpp"
#include "host/calls.hpp"
#include "line/device_port.hpp"
#include "line/stream.hpp"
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

using zk::line::focus_header;
constexpr std::uint8_t sys_info_code = zk::line::focus_sys_info_code;
constexpr std::uint8_t time_get_code = 0xC7;
constexpr std::uint8_t single_focus_code = 0xA1;
constexpr std::uint8_t request_lead = 0x01;  // the one payload byte of each request

// The requests as the library writes them: 5A 01 01 CODE 01 CRC (the single focus too).
std::vector<std::uint8_t> request_frame(std::uint8_t code) {
    link_frame f;
    f.header = focus_header;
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
// False when the line failed.
bool watch(zk::line::device_port& port, exchange& e, const std::vector<std::uint8_t>& frame, milliseconds limit,
           bool wait_for_answer) {
    discard_queued(port);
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

bool device_check::kept() const {
    return !not_opened && std::all_of(rules.begin(), rules.end(), [](const rule_verdict& r) { return r.kept; });
}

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
    const auto sys_info = request_frame(sys_info_code);
    const auto time_get = request_frame(time_get_code);
    const auto single_focus = request_frame(single_focus_code);
    const bool with_focus =
        std::find(options.commands.begin(), options.commands.end(), "single-focus") != options.commands.end();
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        say(options, "check: controller on " + port + ": the line, " + round_text(i, rounds));
        exchange a{"sys-info", {}, {}};
        ok = watch(*line, a, sys_info, sys_info_pause * sys_info_polls + late_allowance, true);
        s.sys_info.push_back(std::move(a));
        exchange b{"time-get", {}, {}};
        ok = ok && watch(*line, b, time_get, ack_pause * ack_polls + late_allowance, true);
        s.time_get.push_back(std::move(b));
        exchange quiet{"", {}, {}};
        ok = ok && watch(*line, quiet, {}, result_pause * result_polls, false);
        s.listens.push_back(std::move(quiet));
        if (with_focus && ok) {
            exchange f{"single-focus", {}, {}};
            ok = watch(*line, f, single_focus, single_focus_deadline + late_allowance, true);
            s.single_focus.push_back(std::move(f));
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

    c.rules = focus_rules(s);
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

    c.rules = axis_rules(s);
    if (!ok) {
        c.rules.push_back(line_failed("the line failed while it was watched (the port went away)"));
    }
    return c;
}

std::string check_text(const std::vector<device_check>& checks) {
    std::string out;
    for (const auto& c : checks) {
        const std::string who = c.device == "focus" ? "controller" : "platform";
        if (!out.empty()) {
            out += "\n";
        }
        if (c.not_opened) {
            out += who + " on " + c.port + ": " + c.not_opened->call + "(\"" + c.port +
                   "\") returned null: the port could not be opened: " + c.not_opened->reason + "\n";
            continue;
        }
        std::size_t departures = 0;
        for (const auto& r : c.rules) {
            departures += r.departures.size();
        }
        out += who + " on " + c.port + ": " +
               (departures == 0 ? std::string("every rule kept")
                                : std::to_string(departures) + (departures == 1 ? " departure" : " departures")) +
               "\n";
        char line[64];
        std::snprintf(line, sizeof line, "  %-28s %-8s ", "rule", "verdict");
        out += std::string(line) + "figures\n";
        for (const auto& r : c.rules) {
            std::snprintf(line, sizeof line, "  %-28s %-8s ", r.rule.c_str(), r.kept ? "kept" : "DEPARTS");
            out += std::string(line) + r.figures + "\n";
        }
        for (const auto& r : c.rules) {
            for (const auto& d : r.departures) {
                out += "  departure, " + r.rule + ": " + d + "\n";
            }
            if (!r.kept && !r.advice.empty()) {
                out += "    what to do: " + r.advice + "\n";
            }
        }
    }
    return out;
}

host::json check_json(const std::vector<device_check>& checks) {
    host::json doc = host::json::object();
    host::json devices = host::json::array();
    bool kept = true;
    for (const auto& c : checks) {
        host::json d = host::json::object();
        d["device"] = c.device;
        d["port"] = c.port;
        d["kept"] = c.kept();
        d["open_failure"] = c.not_opened ? host::json(*c.not_opened) : host::json(nullptr);
        host::json rules = host::json::array();
        for (const auto& r : c.rules) {
            host::json j = host::json::object();
            j["rule"] = r.rule;
            j["kept"] = r.kept;
            j["figures"] = r.figures;
            j["detail"] = r.detail;
            j["departures"] = r.departures;
            j["advice"] = r.kept || r.advice.empty() ? host::json(nullptr) : host::json(r.advice);
            rules.push_back(std::move(j));
        }
        d["rules"] = std::move(rules);
        kept = kept && c.kept();
        devices.push_back(std::move(d));
    }
    doc["kept"] = kept;
    doc["devices"] = std::move(devices);
    return doc;
}

}  // namespace zk::field
