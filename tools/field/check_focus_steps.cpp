// The controller's exchanges replayed as the library calls that meet them.
#include "check_focus_steps.hpp"

#include <algorithm>
#include <map>

#include "line/frames.hpp"

namespace zk::field::focus_steps {

// Gives the call and poll schedule for a recorded request name. Other names, single-focus among
// them, give nullopt. replay_walk_step dereferences the answer without a test, so it must only be
// handed these three names.
std::optional<walk_call> walk_call_of(const std::string& request) {
    if (request == "sys-info") {
        return walk_call{"focus_read_sys_info", zk::focus::sys_info_schedule};
    }
    if (request == "time-get") {
        return walk_call{"focus_sync_time_get", zk::focus::ack_schedule};
    }
    if (request == "query-result") {
        return walk_call{"focus_query_result", zk::focus::result_schedule};
    }
    return std::nullopt;
}

// Builds the test the walk applies to each frame. The two lambdas decode into a throwaway record
// because the replay needs only the verdict. An unmatched name falls through to the result
// verdict, so a new walk request needs a branch both here and in walk_call_of.
zk::focus::verdict_rule rule_of(const std::string& request) {
    if (request == "time-get") {
        return zk::focus::ack_verdict;
    }
    if (request == "sys-info") {
        return [](const link_frame& f) {
            focus_sys_info out{};
            return zk::focus::sys_info_verdict(f, out);
        };
    }
    return [](const link_frame& f) {
        focus_result out{};
        return zk::focus::result_verdict(f, out);
    };
}

bool is_ack(const link_frame& f) {
    return f.payload.size() >= zk::focus::answer_min_payload && f.payload[0] == zk::focus::kind_ack;
}

// Why a walk call that should have had its answer times out, or is refused.
cause walk_cause(const step& s, const zk::focus::verdict_rule& rule, poll_schedule schedule) {
    const auto frames = replay::frames_anywhere(s.line);
    // Here the walk did decide, on the frame kept in decided_by. Its third payload byte separates
    // a refusal of the time sync itself from one about another command.
    if (s.result == ZORVANE_ERR_FAILED) {
        const bool own = s.walk.decided_by && s.walk.decided_by->payload[2] == zk::line::focus_code::sync_time_get;
        return own ? cause::refused : cause::unasked;
    }
    if (s.line.empty()) {
        return cause::silent;
    }
    // Looks for an intact device frame that the rule would have accepted. The first one settles
    // the cause, so an answer that was merely late is not blamed on damage elsewhere on the line.
    for (const auto& f : frames) {
        if (f.swapped || f.frame.direction == link_direction_host || !rule(f.frame)) {
            continue;
        }
        if (f.last > replay::last_read(schedule)) {
            return cause::late;
        }
        // A read that ends strictly inside the frame splits it, and the walk never joins two
        // reads. With a frame at 4 of size 10, a read ending at 9 cuts it, while one ending at 14
        // does not.
        const bool cut = std::any_of(s.walk.reads.begin(), s.walk.reads.end(), [&](const replay::span_of& r) {
            return r.second > f.at && r.second < f.at + f.size;
        });
        return cut ? cause::cut : cause::stray;
    }
    if (std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.swapped && rule(f.frame); }) ||
        figures_of({s.line}).damaged > 0) {
        return cause::damaged;
    }
    // Intact device frames and swapped ones have returned by now, so a frame that still satisfies
    // the rule can only carry the host's direction byte.
    if (std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return rule(f.frame).has_value(); })) {
        return cause::host_direction;
    }
    const auto sys_info = zk::line::focus_code::sys_info;
    for (const auto& f : frames) {
        if (s.e->request == "sys-info" && is_ack(f.frame) && f.frame.payload[1] != zk::focus::status_accepted) {
            return cause::refused;
        }
        if (s.e->request == "sys-info" && f.frame.command == sys_info && !is_ack(f.frame)) {
            return cause::too_short;
        }
    }
    return cause::no_answer;
}

void replay_walk_step(step& s) {
    const auto call = *walk_call_of(s.e->request);
    const auto rule = rule_of(s.e->request);
    s.call = call.call;
    s.walk = replay::replay_walk(s.line, call.schedule, rule);
    s.result = s.walk.result;
    s.returned = s.walk.returned;
    // The walk is repeated with the line moved within the tolerance, so a real call that returns
    // one of these other results still counts as predicted.
    s.expected = replay::walk_results_near(s.line, call.schedule, rule, timing_tolerance);
    // Searches the whole line, not just what the reads took, so answer_at is also set for an
    // answer that came too late or was cut.
    for (const auto& f : replay::frames_anywhere(s.line)) {
        if (!f.swapped && f.frame.direction != link_direction_host && rule(f.frame)) {
            s.answer_at = f.last;
            break;
        }
    }
    // A time-out is an ordinary reply to this poll, so it gets words but neither a margin nor a
    // cause. It therefore never shows up in count_cause or calls_failing as a failure.
    if (s.e->request == "query-result") {
        s.why_words = s.result == ZORVANE_OK ? "a result was waiting" : "no result was waiting";
        return;
    }
    s.margin = replay::walk_margin(s.line, call.schedule, rule);
    if (s.result != ZORVANE_OK) {
        s.why = walk_cause(s, rule, call.schedule);
    }
}

void replay_focus_step(step& s) {
    s.call = "focus_single_focus";
    const auto deadline = zk::focus::default_focus_timeout_ms;
    const auto w = replay::replay_single_focus(s.line, deadline);
    s.result = w.result;
    s.returned = w.returned;
    s.decision = w.decision;
    for (const auto by : {-timing_tolerance, micros{0}, timing_tolerance}) {
        s.expected.insert(replay::replay_single_focus(replay::shifted(s.line, by), deadline).result);
    }
    if (w.decision) {
        s.answer_at = w.decided_by;
        // Time to spare before the deadline's last pass: with that pass at 5000 ms and the
        // deciding byte at 4200 ms, the margin is 800 ms.
        s.margin = w.last_pass - w.decided_by;
        if (w.decision->outcome == zk::focus::focus_outcome::refused) {
            s.why = cause::refused;
        }
        return;
    }
    // An outcome that came after the deadline: how much sooner it had to come.
    for (const auto& f : replay::frames_anywhere(s.line)) {
        if (!f.swapped && f.frame.payload.size() >= zk::focus::answer_min_payload &&
            f.frame.payload[0] == zk::focus::kind_outcome) {
            s.answer_at = f.last;
            // Negative when the outcome missed the last pass: a byte at 5300 ms against a pass at
            // 5000 ms gives -300 ms.
            s.margin = w.last_pass - f.last;
            s.why = cause::late;
            return;
        }
    }
    s.why = s.line.empty() ? cause::silent : cause::no_answer;
}

// Every exchange as its call meets it, in the order the calls are made.
std::vector<step> replay_session(const focus_session& session) {
    std::vector<step> out;
    timeline carry;
    micros watched{};
    micros returned{};
    for (const auto& e : session.line) {
        step s;
        s.e = &e;
        auto own = replay::timeline_of(e);
        if (e.request == "query-result") {
            // The recording watched on after the previous call would have returned, but the
            // replayed query starts at that return. If 3000 ms were watched and the call returned
            // at 2000 ms, a byte 50 ms into the query moves to 1050 ms, on the same clock as
            // carry.
            own = replay::shifted(own, watched - returned);
        }
        s.line = replay::merged(carry, own);
        if (e.request == "single-focus") {
            replay_focus_step(s);
        } else {
            replay_walk_step(s);
        }
        // Bytes up to the return are dropped even if no read took them; later ones are retimed
        // from it. This must come before s is moved from below.
        carry = replay::after(s.line, s.returned);
        watched = e.watched;
        returned = s.returned;
        out.push_back(std::move(s));
    }
    return out;
}

// The pointers refer to elements of `steps`, so that vector must stay alive and must not grow
// while they are in use.
std::vector<const step*> steps_of(const std::vector<step>& steps, const std::string& request) {
    std::vector<const step*> out;
    for (const auto& s : steps) {
        if (s.e->request == request) {
            out.push_back(&s);
        }
    }
    return out;
}

std::size_t count_cause(const std::vector<step>& steps, cause c) {
    return static_cast<std::size_t>(
        std::count_if(steps.begin(), steps.end(), [&](const step& s) { return s.why == c; }));
}

std::string calls_failing(const std::vector<step>& steps, cause c) {
    // The map groups results by call name, so the text comes out in name order. It is empty when
    // no step failed by this cause.
    std::map<std::string, std::multiset<std::int32_t>> by_call;
    for (const auto& s : steps) {
        if (s.why == c) {
            by_call[s.call].insert(s.result);
        }
    }
    std::string out;
    for (const auto& [call, results] : by_call) {
        out += (out.empty() ? "" : ", ") + call + " returns " + counts_text(results);
    }
    return out;
}

// Leaves the carried bytes out, unlike step::line, so figures summed over these lines count a
// recorded byte once.
std::vector<timeline> own_lines(const focus_session& session) {
    std::vector<timeline> out;
    for (const auto& e : session.line) {
        out.push_back(replay::timeline_of(e));
    }
    return out;
}

}  // namespace zk::field::focus_steps
