// `zkctl check`: whether a controller or a platform on a port keeps to the rules the
// libraries rely on, and with what margin.
//
// Two parts. The rules (check_*_rules.cpp) are pure: they take what was recorded on the line
// (each read with its time after the request) and replay it through the libraries' own pure
// code (the frame walk and its verdicts, the single-focus scanner, the upload scan) at the
// times the libraries read (their schedules); a rule departs only where that replay says a
// call would fail. The same replay predicts every library call the check makes, and a call
// that returns something else is the check's own fault, reported apart. The loop
// (check.cpp) records the line: it talks to the device over the tools' line layer and notes
// every read, then makes the same requests through the libraries' C interface.
//
// What is sent, and nothing else: to a controller the system-information request and the
// time query (payload 01 each), `rounds` times each, once through the library and once on
// the line; the result query sends nothing. To a platform nothing at all: its uploads are
// listened to and read with axis_read_upload. Only a command the user names is sent besides
// (check_options::commands): the single focus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "field/open_reason.hpp"
#include "host/json.hpp"

namespace zk::field {

using micros = std::chrono::microseconds;

// One read from the port: when it returned (since the request was written, or since the
// listening began) and what it brought.
struct line_read {
    micros at{};
    std::vector<std::uint8_t> data;
};

// One request and what the line brought until the watch ended.
struct exchange {
    // "sys-info", "time-get", "single-focus"; "query-result" for the result query's window,
    // which sends nothing and follows the exchange before it without dropping what is
    // queued; empty for the platform's listening.
    std::string request;
    std::vector<line_read> reads;
    micros watched{};  // how long the line was read
};

// One library call of the check, with its result.
struct library_call {
    std::string call;  // "focus_read_sys_info"
    std::int32_t result = 0;
    std::string error;  // the handle's text after a negative result; may be empty
    std::chrono::milliseconds took{};
};

struct focus_session {
    // What the line brought, in the order the requests were made: each round sys-info,
    // time-get, query-result and, when --commands names it, single-focus.
    std::vector<exchange> line;
    // The library calls in the same order.
    std::vector<library_call> calls;
};

struct axis_session {
    std::vector<library_call> calls;  // axis_read_upload, back to back after axis_flush
    exchange listen;
};

// One rule: kept, departed (at least one departure, each naming what a library call returns
// because of it, with what to do), or not measured (nothing on the line to judge it by).
struct rule_verdict {
    std::string rule;  // "acknowledgement window"
    bool kept = true;
    std::optional<std::string> unmeasured;  // why the rule could not be judged; kept is then moot
    std::string figures;                    // one line for the table
    std::vector<std::string> departures;
    std::vector<std::string> notes;  // what the libraries step over, said once
    std::string advice;              // set with the departures
    host::json detail = host::json::object();
};

// The rules, and where a library call of the check returned what the replay did not predict:
// the check's own fault, a line each.
struct judgement {
    std::vector<rule_verdict> rules;
    std::vector<std::string> check_faults;
};

judgement focus_rules(const focus_session& s);
judgement axis_rules(const axis_session& s);
// Whether the reads so far hold an answer to the exchange's request, as the library's
// verdicts take it: for "time-get" an acknowledgement, for "sys-info" the system information
// or a refusal, for "single-focus" the outcome or a refusal.
bool answer_seen(const exchange& e);

// The checks on the line ----------------------------------------------------------------

struct check_options {
    std::optional<std::string> focus_port;
    std::optional<std::string> axis_port;
    int rounds = 5;
    // Commands beyond the harmless requests that the user allowed: "single-focus".
    std::vector<std::string> commands;
    // A line per step of a long check, for a person (zkctl writes them to standard error).
    std::function<void(const std::string&)> progress;
};

struct device_check {
    std::string device;  // "focus" or "axis"
    std::string port;
    std::optional<open_failure> not_opened;  // the init returned null; no rule was checked
    std::string line_error;                  // the line layer could not take the port; rules from the calls only
    std::vector<rule_verdict> rules;
    std::vector<std::string> check_faults;  // a library call that the replay mispredicted
    [[nodiscard]] bool kept() const;
};

device_check check_focus(const std::string& port, const check_options& options);
device_check check_axis(const std::string& port, const check_options& options);

// A table per device for a person, its departures below it.
std::string check_text(const std::vector<device_check>& checks);
// {"kept":true,"check_fault":false,"devices":[{"device":"focus","port":...,"kept":true,
//  "open_failure":null,"check_faults":[],"rules":[{"rule":...,"kept":true,
//  "reason":null,"figures":"...","detail":{...},"departures":[],"notes":[],"advice":null}]}]}
// "kept" of a rule is null when it could not be measured, with "reason" saying why.
host::json check_json(const std::vector<device_check>& checks);

}  // namespace zk::field
