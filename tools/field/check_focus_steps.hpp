// The controller's exchanges replayed as the library calls that meet them, for the rules in
// check_focus_rules.cpp: each step's line as its call meets it, the replay's result, the
// results a real call may return, the margin and, for a failure, its cause.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "check_replay.hpp"

namespace zk::field::focus_steps {

using replay::timeline;
using zk::focus::poll_schedule;

// How far a real call's timing may lie from the recorded one: a scheduler's tick or two and
// an adapter's latency timer.
inline constexpr micros timing_tolerance{25000};

enum class cause : std::uint8_t {
    none,
    silent,
    late,
    refused,
    too_short,
    damaged,
    host_direction,
    stray,
    cut,
    unasked,
    no_answer
};

// One exchange replayed as its library call.
struct step {
    const exchange* e = nullptr;
    std::string call;
    timeline line;  // as the call would meet it
    std::int32_t result = ZORVANE_ERR_TIMEOUT;
    micros returned{};
    replay::walk_result walk;                           // the walk calls
    std::optional<zk::focus::focus_decision> decision;  // the single focus
    std::set<std::int32_t> expected;                    // what a real call may return on this line
    std::optional<micros> margin;
    std::optional<micros> answer_at;  // the last byte of the answer, whatever the reads
    cause why = cause::none;
    std::string why_words;  // for the prediction: why the replay returns this
};

// The library call of a walk exchange, and the verdict it walks with.
struct walk_call {
    const char* call;
    zk::focus::poll_schedule schedule;
};
std::optional<walk_call> walk_call_of(const std::string& request);
zk::focus::verdict_rule rule_of(const std::string& request);
bool is_ack(const link_frame& f);

// Every exchange as its call meets it, in the order the calls are made.
std::vector<step> replay_session(const focus_session& session);
std::vector<const step*> steps_of(const std::vector<step>& steps, const std::string& request);
std::size_t count_cause(const std::vector<step>& steps, cause c);
// "focus_read_sys_info returns -8 x2": the calls that failed by `c`.
std::string calls_failing(const std::vector<step>& steps, cause c);
std::vector<timeline> own_lines(const focus_session& session);

}  // namespace zk::field::focus_steps
