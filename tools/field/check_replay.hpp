// The check's replay: a recorded line put through the libraries' own pure code at the times
// the libraries read. The walk waits read once per pause of their schedule and walk each
// read by itself (zk::focus::frame_walk with the library's verdict); the single focus feeds
// each pass to the library's scanner; axis_read_upload reads at once and after each empty
// pause, and decodes the first read that brought anything (zk::axis::decode_upload). What
// the replay returns is what the call would return on that line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "field/check.hpp"
#include "focus_scanner.hpp"
#include "focus_schedule.hpp"
#include "frame_walk.hpp"
#include "line/frames.hpp"
#include "link/frame.hpp"
#include "upload_scan.hpp"
#include "upload_schedule.hpp"

namespace zk::field::replay {

using bytes = std::vector<std::uint8_t>;

// Every byte a line brought, in order, with when it came.
struct timeline {
    bytes data;
    std::vector<micros> times;
    [[nodiscard]] bool empty() const { return data.empty(); }
};

timeline timeline_of(const exchange& e);
// What came after `t`, timed from `t`.
timeline after(const timeline& line, micros t);
// Both lines timed from the same moment, merged by time; `a`'s byte first at equal times.
timeline merged(const timeline& a, const timeline& b);
// Every byte `by` later (a byte cannot come before 0).
timeline shifted(const timeline& line, micros by);

micros of_ms(std::uint32_t ms);
// The moment of a schedule's last read.
micros last_read(zk::focus::poll_schedule schedule);

// [from, to) of the line's bytes.
using span_of = std::pair<std::size_t, std::size_t>;

// One walk wait of the controller library (focus_handle::walk_frames) over a line.
struct walk_result {
    std::int32_t result = ZORVANE_ERR_TIMEOUT;
    micros returned{};  // the read that decided, or the last one
    int poll = 0;       // the read that decided, from 1; 0 when none did
    std::optional<link_frame> decided_by;
    std::vector<span_of> reads;  // the bytes each read took, in order
};
walk_result replay_walk(const timeline& line, zk::focus::poll_schedule schedule, const zk::focus::verdict_rule& rule);

// How much later every byte of the line could have come with the same result. When the
// result is the time-out: how much sooner (negative) it would have had to come for another
// result. Nothing when no such shift exists (no answer to be had).
std::optional<micros> walk_margin(const timeline& line, zk::focus::poll_schedule schedule,
                                  const zk::focus::verdict_rule& rule);
// The results of the walk when the line comes up to `tolerance` sooner or later: what a
// real call may return on this line, its timing a little off the recorded one.
std::set<std::int32_t> walk_results_near(const timeline& line, zk::focus::poll_schedule schedule,
                                         const zk::focus::verdict_rule& rule, micros tolerance);

// The single focus's wait (its passes until the deadline) over a line.
struct focus_wait {
    std::int32_t result = ZORVANE_ERR_TIMEOUT;
    micros returned{};
    std::optional<zk::focus::focus_decision> decision;
    micros decided_by{};  // when the last byte of what the deciding pass read came
    micros last_pass{};   // the deadline's last read
};
focus_wait replay_single_focus(const timeline& line, std::uint32_t deadline_ms);

// One axis_read_upload over a line, from `start`, taking what came after `taken_until`.
struct upload_call {
    std::int32_t result = KELMIR_ERR_TIMEOUT;
    micros start{};
    micros returned{};
    std::optional<zk::axis::upload_outcome> outcome;  // nothing: no read brought a byte
    span_of read{};                                   // the bytes its deciding read took
    micros slack{};  // how much later the first byte it took could have come, still read by its reads
};
// Back-to-back calls from `start` (right after axis_flush) until one would read past the
// line's `end`.
std::vector<upload_call> replay_uploads(const timeline& line, micros start, micros end);

// A frame at any place of the line, under any header, whose CRC matches as sent or with its
// two CRC bytes swapped (the firmware's byte order).
struct found_frame {
    std::size_t at = 0;
    std::size_t size = 0;
    bool swapped = false;
    link_frame frame;
    micros last{};  // when its last byte came
};
std::vector<found_frame> frames_anywhere(const timeline& line);
// Whether a frame's CRC matches once its two CRC bytes are swapped.
bool crc_swapped(std::span<const std::uint8_t> frame);

}  // namespace zk::field::replay

namespace zk::field {

// What the line layer's splitter finds on the line, over every exchange: the figures of
// the rules, never a verdict by themselves.
struct line_figures {
    std::size_t frames = 0;
    std::size_t damaged = 0;
    std::size_t swapped = 0;  // of the damaged, those whose CRC matches with its bytes swapped
    std::size_t host_direction = 0;
    std::size_t outside = 0;               // bytes outside any frame the splitter or the libraries' walk knows
    std::size_t split = 0;                 // frames whose bytes came in more than one read
    micros max_gap{};                      // the longest pause inside a frame
    std::set<std::uint8_t> other_headers;  // of intact frames under a header the splitter does not know
    std::size_t other_header_frames = 0;
};
line_figures figures_of(const std::vector<replay::timeline>& lines);

// The words and numbers of the report.
double rounded(double value);  // to 0.1
double ms_of(micros t);        // in ms, to 0.1
std::string ms_text(double ms);
std::string hex_byte(std::uint8_t b);
std::string of(std::size_t n, std::size_t total);
host::json ms_or_null(std::optional<micros> t);
struct spread {
    double min = 0, median = 0, max = 0;
};
spread spread_of(std::vector<double> v);
std::string spread_text(const spread& s);
void depart(rule_verdict& r, std::string words);
void note(rule_verdict& r, std::string words);
// "-8 x5, 0 x1": each result with its count.
std::string counts_text(const std::multiset<std::int32_t>& results);

}  // namespace zk::field

namespace zk::field {

// What the replay says a library call returns on the recorded line: each result it may
// return, with why (for a person: "no result was waiting").
struct prediction {
    std::string call;
    std::map<std::int32_t, std::string> results;
};

// The calls made through the library against what the replay predicted for them: a call
// named in `must_succeed` that failed departs (what a host gets); a result the replay did
// not predict is the check's own fault, a line in `faults`.
rule_verdict calls_rule(const std::vector<library_call>& calls, const std::vector<prediction>& predicted,
                        const std::set<std::string>& must_succeed, std::vector<std::string>& faults);

}  // namespace zk::field

namespace zk::field {

// Frames whose CRC matches once its two bytes are swapped, over the lines.
std::size_t swapped_frames(const std::vector<replay::timeline>& lines);
std::string headers_text(const std::set<std::uint8_t>& headers);

// Frames and CRC, for either device: the splitter's figures; a departure for the answers the
// replay lost to a damaged CRC or to the host's direction byte (`failing` says which calls
// returned what), with the advice by cause.
rule_verdict frames_rule(const line_figures& f, std::size_t swapped, std::size_t damaged_failures,
                         std::size_t direction_failures, const std::string& failing);

}  // namespace zk::field
