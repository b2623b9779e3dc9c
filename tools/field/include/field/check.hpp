// `zkctl check`: whether a controller or a platform on a port keeps to the rules the
// libraries rely on, and with what margin.
//
// Two parts. The rules (check_rules.cpp) are pure: they take what was recorded on the line
// (each read with its time after the request) and what the library calls returned, and
// decide per rule whether it was kept, with the figures. The loop (check.cpp) records that:
// it talks to the device over the tools' line layer and notes every read, then makes the
// same requests through the libraries' C interface.
//
// What is sent, and nothing else: to a controller the system-information request (0xF5,
// payload 01) and the time query (0xC7, payload 01), `rounds` times each, once through the
// library and once on the line; the result query sends nothing. To a platform nothing at
// all: its uploads are listened to and read with axis_read_upload. Only a command the user
// names is sent besides (check_options::commands): the single focus.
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

// The libraries' windows, as their headers give them.
inline constexpr int ack_polls = 30;
inline constexpr std::chrono::milliseconds ack_pause{50};
inline constexpr int sys_info_polls = 20;
inline constexpr std::chrono::milliseconds sys_info_pause{100};
inline constexpr int result_polls = 5;
inline constexpr std::chrono::milliseconds result_pause{100};
inline constexpr std::chrono::milliseconds single_focus_deadline{5000};
inline constexpr int upload_reads = 5;
inline constexpr std::chrono::milliseconds upload_pause{100};
inline constexpr std::size_t upload_min_payload = 13;
inline constexpr std::size_t upload_max_payload = 18;
// A pause inside a frame longer than this is the device's, not the line's: at 115200 baud
// the longest frame the libraries read takes about 2 ms to arrive.
inline constexpr micros split_gap_limit{5000};

// One read from the port: when it returned (since the request was written, or since the
// listening began) and what it brought.
struct line_read {
    micros at{};
    std::vector<std::uint8_t> data;
};

// One request and what the line brought until the watch ended.
struct exchange {
    std::string request;  // "sys-info", "time-get"; empty while only listening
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
    std::vector<library_call> calls;
    std::vector<exchange> sys_info;  // one per round
    std::vector<exchange> time_get;
    std::vector<exchange> listens;       // the result query's window, nothing sent
    std::vector<exchange> single_focus;  // only when --commands names it
};

struct axis_session {
    std::vector<library_call> calls;
    exchange listen;
};

// One rule, kept or not, with its figures and, when not, each departure in words with
// what the library call returns because of it, and what to do about it.
struct rule_verdict {
    std::string rule;     // "acknowledgement window"
    bool kept = true;     // false: at least one departure
    std::string figures;  // one line for the table
    std::vector<std::string> departures;
    std::string advice;  // set with the departures
    host::json detail = host::json::object();
};

std::vector<rule_verdict> focus_rules(const focus_session& s);
// Whether the reads so far hold an answer to the exchange's request: for "time-get" an
// acknowledgement, for "sys-info" the system information or a refusal, for "single-focus"
// the outcome or a refusal.
bool answer_seen(const exchange& e);
std::vector<rule_verdict> axis_rules(const axis_session& s);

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
    [[nodiscard]] bool kept() const;
};

device_check check_focus(const std::string& port, const check_options& options);
device_check check_axis(const std::string& port, const check_options& options);

// A table per device for a person, its departures below it.
std::string check_text(const std::vector<device_check>& checks);
// {"kept":true,"devices":[{"device":"focus","port":...,"kept":true,"open_failure":null,
//  "rules":[{"rule":...,"kept":true,"figures":"...","detail":{...},"departures":[],"advice":null}]}]}
host::json check_json(const std::vector<device_check>& checks);

}  // namespace zk::field
