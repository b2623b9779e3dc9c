// The check's report: the words and numbers of the rules, the rules both devices share
// (frames and CRC, the library calls against the replay's predictions), and the table and
// JSON document.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "check_replay.hpp"
#include "host/calls.hpp"

namespace zk::field {

// Keeps one decimal by rounding the value times ten; std::round takes halves away from zero, so
// 12.25 becomes 12.3 and -12.25 becomes -12.3.
double rounded(double value) { return std::round(value * 10.0) / 10.0; }

// Divides as a double so the part below a millisecond survives until the rounding: 1234
// microseconds give 1.234 and then 1.2.
double ms_of(micros t) { return rounded(static_cast<double>(t.count()) / 1000.0); }

// Switches to seconds at 1000 ms by magnitude, so a negative value changes unit at the same size:
// 1500 prints as 1.50 s, -1500 as -1.50 s and 12.34 as 12.3 ms.
std::string ms_text(double ms) {
    char text[32];
    if (std::fabs(ms) >= 1000.0) {
        std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    }
    return text;
}

// The byte is promoted to int when passed to snprintf, which is what %X reads. Two digits are kept
// for small values, so 10 gives 0x0A.
std::string hex_byte(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

std::string of(std::size_t n, std::size_t total) { return std::to_string(n) + " of " + std::to_string(total); }

// A time that was not measured becomes JSON null, so a reader can tell it from a measured zero.
host::json ms_or_null(std::optional<micros> t) { return t ? host::json(ms_of(*t)) : host::json(nullptr); }

// Takes the vector by value because it sorts it, which leaves the caller's order alone. The empty
// check has to come before front() and back(), which need an element.
spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        return {};
    }
    const std::size_t n = v.size();
    // An even count has no middle element, so the two around the middle are averaged: 1, 2, 4, 9
    // gives (2 + 4) / 2 = 3. Rounding comes after the averaging, so it is applied once to the
    // result.
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    return {rounded(v.front()), rounded(median), rounded(v.back())};
}

std::string spread_text(const spread& s) {
    return "min " + ms_text(s.min) + " / median " + ms_text(s.median) + " / max " + ms_text(s.max);
}

// Clears the verdict and records the reason together, so a rule in this file that is not kept has
// at least one departure to print. Repeated calls add reasons and replace none.
void depart(rule_verdict& r, std::string words) {
    r.kept = false;
    r.departures.push_back(std::move(words));
}

// A note is printed with the rule but leaves its verdict as it was, unlike depart.
void note(rule_verdict& r, std::string words) { r.notes.push_back(std::move(words)); }

// The multiset is sorted, so equal results lie together and upper_bound jumps from one distinct
// value to the next. Results 0, -8, 0 come out as "-8 x1, 0 x2"; an empty set gives an empty text.
std::string counts_text(const std::multiset<std::int32_t>& results) {
    std::string out;
    for (auto it = results.begin(); it != results.end(); it = results.upper_bound(*it)) {
        out += (out.empty() ? "" : ", ") + std::to_string(*it) + " x" + std::to_string(results.count(*it));
    }
    return out;
}

// Sums over the given timelines the frames that the replay marked as having swapped CRC bytes. The
// total is handed to frames_rule, where anything above zero changes the advice.
std::size_t swapped_frames(const std::vector<replay::timeline>& lines) {
    std::size_t n = 0;
    for (const auto& line : lines) {
        for (const auto& f : replay::frames_anywhere(line)) {
            n += f.swapped ? 1 : 0;
        }
    }
    return n;
}

std::string headers_text(const std::set<std::uint8_t>& headers) {
    std::string out;
    for (const auto h : headers) {
        out += (out.empty() ? "" : " and ") + hex_byte(h);
    }
    return out;
}

namespace {

const char* const line_advice =
    "damaged frames point at the line: a shorter or shielded cable, a common ground, another adapter, nothing "
    "else on the port";
// Used in place of the cable advice once a swapped frame was seen. For a CRC of 0x1234 the low
// byte first order is 34 12, and a device with the swapped order sends 12 34.
const char* const byte_order_advice =
    "the damaged frames match once their two CRC bytes are swapped: the device sends its CRC high byte first, "
    "the libraries take it low byte first (CRC-16/MODBUS); the firmware's byte order needs changing, not the "
    "cable";

}  // namespace

// Judges by the answers that were lost, not by how many bad frames were seen: damaged frames that
// cost no call its answer become a note, while lost answers become departures.
rule_verdict frames_rule(const line_figures& f, std::size_t swapped, std::size_t damaged_failures,
                         std::size_t direction_failures, const std::string& failing) {
    rule_verdict r;
    r.rule = "frames and CRC";
    host::json headers = host::json::array();
    for (const auto h : f.other_headers) {
        headers.push_back(hex_byte(h));
    }
    // The detail is filled before the check for an empty line, so the JSON document carries the
    // zero counts even when the rule ends as unmeasured.
    r.detail = {{"frames", f.frames + f.other_header_frames},
                {"damaged", f.damaged},
                {"crc_bytes_swapped", swapped},
                {"host_direction", f.host_direction},
                {"bytes_outside_frames", f.outside},
                {"other_headers", std::move(headers)},
                {"answers_lost", damaged_failures + direction_failures}};
    // With no frame under the usual or another header there is nothing to judge. The reason set
    // here makes the table print "unknown" and the JSON verdict null, whatever the kept flag
    // holds.
    if (f.frames + f.other_header_frames == 0) {
        r.unmeasured = "no frame came";
    }
    r.figures = std::to_string(f.frames + f.other_header_frames) + " frames, " + std::to_string(f.damaged) +
                " damaged (" + std::to_string(swapped) + " with their CRC bytes swapped), " +
                std::to_string(f.host_direction) + " with the host's direction byte, " + std::to_string(f.outside) +
                " bytes outside frames";
    // Frames under another header are already part of the total above; this only says how many of
    // them there were. It is a note because the header alone loses no answer.
    if (!f.other_headers.empty()) {
        r.figures += "; " + std::to_string(f.other_header_frames) + " under header " + headers_text(f.other_headers);
        note(r, "answers carry header " + headers_text(f.other_headers) + ": the libraries accept any header");
    }
    if (damaged_failures > 0) {
        depart(r, std::to_string(damaged_failures) +
                      " answers fail their CRC-16/MODBUS and the library steps over them: " + failing);
        // A single swapped frame is enough to choose the byte order advice, since changing the
        // cable cannot reorder bytes.
        r.advice = swapped > 0 ? byte_order_advice : line_advice;
    } else if (f.damaged + swapped > 0) {
        note(r, std::to_string(f.damaged + swapped) +
                    " damaged frames, stepped over by the library without costing a call its answer");
    }
    if (direction_failures > 0) {
        depart(r, std::to_string(direction_failures) +
                      " answers carry the host's direction byte 0x01: the library steps over them as its own, "
                      "so the call times out");
        // Appends instead of assigning, because lost damaged answers may already have set an
        // advice; the separator is left out when this is the first one.
        r.advice += std::string(r.advice.empty() ? "" : "; ") + "the direction byte needs the device's firmware";
    }
    return r;
}

namespace {

// Joins the predicted results with "or" and puts a reason after its number only where there is
// one, as in "0 or -8: reason".
std::string expected_text(const prediction& p) {
    std::string out;
    for (const auto& [result, why] : p.results) {
        out += (out.empty() ? "" : " or ") + std::to_string(result) + (why.empty() ? "" : ": " + why);
    }
    return out;
}

}  // namespace

// Compares what the calls returned with two separate things. A result that the replay did not
// predict is added to faults and leaves the verdict alone; a failed call named in must_succeed is
// a departure of the device.
rule_verdict calls_rule(const std::vector<library_call>& calls, const std::vector<prediction>& predicted,
                        const std::set<std::string>& must_succeed, std::vector<std::string>& faults) {
    static_assert(ZORVANE_OK == KELMIR_OK);  // the calls are of either library
    rule_verdict r;
    r.rule = "library calls";
    // The maps below sort by name, so the order in which the calls first appeared is kept here and
    // drives the report.
    std::vector<std::string> order;
    std::map<std::string, std::multiset<std::int32_t>> results;
    std::map<std::string, std::string> errors;
    std::map<std::string, double> longest;
    for (const auto& c : calls) {
        // This test has to run before results[c.call] is touched, because operator[] creates the
        // entry and the name would then never be added to the order.
        if (results.find(c.call) == results.end()) {
            order.push_back(c.call);
        }
        results[c.call].insert(c.result);
        // A missing entry starts at 0.0, so the first call needs no special case.
        longest[c.call] = std::max(longest[c.call], static_cast<double>(c.took.count()));
        // Only the text of a negative result is kept, and a later one replaces an earlier one, so
        // the report shows the last error of that call.
        if (!c.error.empty() && c.result < 0) {
            errors[c.call] = c.error;
        }
    }
    host::json detail = host::json::array();
    for (const auto& name : order) {
        const auto& got = results[name];
        const auto p = std::find_if(predicted.begin(), predicted.end(), [&](const auto& q) { return q.call == name; });
        host::json per = host::json::object();
        for (auto it = got.begin(); it != got.end(); it = got.upper_bound(*it)) {
            per[std::to_string(*it)] = got.count(*it);
        }
        host::json expected = host::json::array();
        std::size_t unpredicted = 0;
        if (p != predicted.end()) {
            for (const auto& [result, why] : p->results) {
                expected.push_back(result);
            }
            for (const auto result : got) {
                // Counts calls, not distinct values: with 0 predicted and the results 0, -8, -8
                // this gives 2.
                unpredicted += p->results.count(result) == 0 ? 1 : 0;
            }
        }
        r.figures += (r.figures.empty() ? "" : "; ") + name + " " + counts_text(got) +
                     (p != predicted.end() ? " (expected " + expected_text(*p) + ")" : std::string());
        if (unpredicted > 0) {
            faults.push_back(name + " returned " + counts_text(got) + " where the replay of the recorded line gave " +
                             expected_text(*p) + ": the check mispredicted " + std::to_string(unpredicted) +
                             " of its calls; this is the check's own fault, not the device's");
        }
        // A call without a prediction gets null as its expected results, which differs from an
        // empty list, meaning a prediction that allows none.
        detail.push_back({{"call", name},
                          {"results", std::move(per)},
                          {"expected", p != predicted.end() ? std::move(expected) : host::json(nullptr)},
                          {"unpredicted", unpredicted},
                          {"max_ms", longest[name]},
                          {"error", errors.count(name) ? host::json(errors[name]) : host::json(nullptr)}});
        // Anything other than the OK code counts as failed here, positive results included,
        // although error texts are collected for negative results only.
        const auto failed = static_cast<std::size_t>(
            std::count_if(got.begin(), got.end(), [](std::int32_t v) { return v != ZORVANE_OK; }));
        if (must_succeed.count(name) && failed > 0) {
            std::string words = name + " returned " + counts_text(got) + " in " + std::to_string(got.size()) + " calls";
            if (errors.count(name)) {
                const auto english = host::english_for(errors[name]);
                words += " (" + errors[name] + (english.empty() ? "" : ", " + english) + ")";
            }
            depart(r, words + ": what a host gets from this device; the rules above say why");
        }
    }
    r.detail["calls"] = std::move(detail);
    return r;
}

// A port that did not open is never a kept device, even though its list of rules may be empty and
// all_of is true for an empty list. Faults of the check itself are not looked at here.
bool device_check::kept() const {
    return !not_opened && std::all_of(rules.begin(), rules.end(), [](const rule_verdict& r) { return r.kept; });
}

// Writes a block per device: a headline, the table of rules, then the notes, departures and
// advice, and last the check's own faults. The table comes first so that its columns are not
// broken up by long sentences.
std::string check_text(const std::vector<device_check>& checks) {
    std::string out;
    for (const auto& c : checks) {
        const std::string who = c.device == "focus" ? "controller" : "platform";
        if (!out.empty()) {
            // The block before already ends in a newline, so this one makes the blank line between
            // two devices.
            out += "\n";
        }
        if (c.not_opened) {
            out += who + " on " + c.port + ": " + c.not_opened->call + "(\"" + c.port +
                   "\") returned null: the port could not be opened: " + c.not_opened->reason + "\n";
            // Without an open port there are no verdicts to print, so the table is skipped for
            // this device.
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
        // The padded columns take 40 characters, which fits the buffer. The figures can be much
        // longer and are appended as a string, so snprintf cannot cut them off.
        std::snprintf(line, sizeof line, "  %-28s %-8s ", "rule", "verdict");
        out += std::string(line) + "figures\n";
        for (const auto& r : c.rules) {
            // The missing measurement is tested first, because otherwise a rule that measured
            // nothing would be shown with the plain value of its kept flag.
            const char* verdict = r.unmeasured ? "unknown" : r.kept ? "kept" : "DEPARTS";
            std::snprintf(line, sizeof line, "  %-28s %-8s ", r.rule.c_str(), verdict);
            out += std::string(line) + (r.unmeasured ? "not measured: " + *r.unmeasured + "; " : "") + r.figures + "\n";
        }
        for (const auto& r : c.rules) {
            for (const auto& n : r.notes) {
                out += "  note, " + r.rule + ": " + n + "\n";
            }
            for (const auto& d : r.departures) {
                out += "  departure, " + r.rule + ": " + d + "\n";
            }
            if (!r.kept && !r.advice.empty()) {
                out += "    what to do: " + r.advice + "\n";
            }
        }
        for (const auto& f : c.check_faults) {
            out += "  CHECK FAULT: " + f + "\n";
        }
    }
    return out;
}

// Mirrors the text report for programs. The overall verdict starts as true and is only ever
// cleared, so an empty list of devices gives kept as true and no fault.
host::json check_json(const std::vector<device_check>& checks) {
    host::json devices = host::json::array();
    bool kept = true;
    bool fault = false;
    for (const auto& c : checks) {
        host::json rules = host::json::array();
        for (const auto& r : c.rules) {
            // An unmeasured rule has null for its verdict and the cause under "reason"; a measured
            // one has the reverse.
            rules.push_back({{"rule", r.rule},
                             {"kept", r.unmeasured ? host::json(nullptr) : host::json(r.kept)},
                             {"reason", r.unmeasured ? host::json(*r.unmeasured) : host::json(nullptr)},
                             {"figures", r.figures},
                             {"detail", r.detail},
                             {"departures", r.departures},
                             {"notes", r.notes},
                             {"advice", r.kept || r.advice.empty() ? host::json(nullptr) : host::json(r.advice)}});
        }
        devices.push_back({{"device", c.device},
                           {"port", c.port},
                           {"kept", c.kept()},
                           {"open_failure", c.not_opened ? host::json(*c.not_opened) : host::json(nullptr)},
                           {"check_faults", c.check_faults},
                           {"rules", std::move(rules)}});
        kept = kept && c.kept();
        // Kept apart from the overall verdict, so a reader can tell a misprediction of the check
        // from a departure of the device.
        fault = fault || !c.check_faults.empty();
    }
    return {{"kept", kept}, {"check_fault", fault}, {"devices", std::move(devices)}};
}

}  // namespace zk::field
