// The controller's rules, over the replay of its recorded line: pure, no clock and no port.
//
// Each exchange is put through the library's own wait for its call (the system-information
// reader, the acknowledgement wait, the result reader, the single focus), on the line as
// that call would meet it: what came late to the call before it (a command purges only what
// is queued when it writes) and its own bytes. Where the replay's result is a failure, the
// line says why (nothing came, the answer came late, was damaged, hidden by stray bytes or
// cut by a read), and that cause's rule departs; everything else is a figure or a note.
#include <algorithm>
#include <map>

#include "check_focus_steps.hpp"
#include "host/calls.hpp"
#include "line/frames.hpp"

namespace zk::field {
namespace {

using namespace focus_steps;

// The system-information or acknowledgement window over the replayed rounds.
rule_verdict window_rule(const std::vector<step>& all, const std::string& request) {
    // This flag picks the schedule, the command code and the wording. Whatever is not time-get is
    // treated as the system-information request, so a third request would need its own branch
    // throughout.
    const bool ack = request == "time-get";
    const auto steps = steps_of(all, request);
    const auto schedule = ack ? zk::focus::ack_schedule : zk::focus::sys_info_schedule;
    // The result is dereferenced at once, so request must be one that walk_call_of knows.
    const auto call = walk_call_of(request)->call;
    const double window_ms = ms_of(replay::last_read(schedule));
    rule_verdict r;
    r.rule = ack ? "acknowledgement window" : "system-information window";
    std::vector<double> times;
    std::optional<micros> margin;
    std::map<cause, std::size_t> causes;
    std::size_t echo_differs = 0;
    for (const auto* s : steps) {
        // Takes the time of an answer whatever the cause of its step, so one recorded for a late
        // step counts as well. That lets the late departure below quote the spread's maximum, and
        // it can exceed the window.
        if (s->answer_at) {
            times.push_back(ms_of(*s->answer_at));
        }
        if (s->margin) {
            margin = margin ? std::min(*margin, *s->margin) : *s->margin;
        }
        ++causes[s->why];
        // The conditional binds looser than &&, so the whole chain decides between 1 and 0. Its
        // order protects the access: decided_by is tested before it is followed, and a step that
        // succeeded is assumed to have been decided by an acknowledgement of at least three
        // payload bytes, whose third names the command.
        echo_differs += ack && s->result == ZORVANE_OK && s->walk.decided_by &&
                                s->walk.decided_by->payload[2] != zk::line::focus_code::sync_time_get
                            ? 1
                            : 0;
    }
    const auto sp = spread_of(times);
    const auto n = steps.size();
    const auto code = ack ? zk::line::focus_code::sync_time_get : zk::line::focus_code::sys_info;
    // Reading causes with [] adds an absent cause with a count of zero, so the detail can name
    // them without a lookup first. Silent and no_answer are added together here, yet depart
    // separately below because they call for different advice.
    r.detail = {{"request", request + " (" + hex_byte(code) + ")"},
                {"window_ms", window_ms},
                {"polls", schedule.polls},
                {"pause_ms", schedule.pause_ms},
                {"rounds", n},
                {"answered", times.size()},
                {"min_ms", times.empty() ? host::json(nullptr) : host::json(sp.min)},
                {"median_ms", times.empty() ? host::json(nullptr) : host::json(sp.median)},
                {"max_ms", times.empty() ? host::json(nullptr) : host::json(sp.max)},
                {"margin_ms", ms_or_null(margin)},
                {"late", causes[cause::late]},
                {"refused", causes[cause::refused]},
                {"too_short", causes[cause::too_short]},
                {"unanswered", causes[cause::silent] + causes[cause::no_answer]},
                {"command_echo_differs", echo_differs}};
    const std::string window = ms_text(window_ms) + " (" + std::to_string(schedule.polls) + " polls of " +
                               std::to_string(schedule.pause_ms) + " ms)";
    // Without a single answer time there is no spread to print. Of 10 rounds with 4 refused the
    // text names the 4 refusals; with none refused it says that 10 of 10 brought no answer.
    if (times.empty()) {
        r.figures = (causes[cause::refused] > 0 ? "refused in " + of(causes[cause::refused], n)
                                                : "no answer in " + of(n - causes[cause::refused], n)) +
                    " rounds; window " + window;
    } else {
        r.figures = "answers after " + spread_text(sp) + " of " + window +
                    (margin ? ", margin " + ms_text(ms_of(*margin)) : std::string());
    }
    if (echo_differs > 0) {
        note(r, of(echo_differs, n) + " acknowledgements name another command: the library takes them all the same");
    }
    const std::string what = ack ? "acknowledgements" : "system-information answers";
    // The first block to write advice, so it may assign. The blocks after it append and put "; "
    // in front only when something is already there, so late and refused rounds together give both
    // pieces of advice in that order.
    if (causes[cause::late] > 0) {
        depart(r, what + " arrive up to " + ms_text(sp.max) + " after the request (" + of(causes[cause::late], n) +
                      " rounds): " + call + " returns -8 after its " + ms_text(window_ms) + " window" +
                      (ack ? ", and so would every command (focus_laser_on, ...)" : ""));
        r.advice =
            "a slow answer is often the adapter's: lower the USB serial adapter's latency timer (FTDI: 1 ms in the "
            "port's advanced settings, or /sys/bus/usb-serial/devices/*/latency_timer), use another adapter or "
            "cable; otherwise ask for firmware that answers sooner";
    }
    // The same refusal surfaces differently in the two calls: the acknowledgement wait reports it
    // as -6, while the system-information reader waits on and ends with -8, which is why the two
    // texts differ in more than the request's name.
    if (causes[cause::refused] > 0) {
        depart(r, ack ? "the controller refuses the time query (" + of(causes[cause::refused], n) +
                            " rounds): focus_sync_time_get returns -6, as every command the controller refuses "
                            "this way would"
                      : "the controller refuses the system-information request (a short acknowledgement, " +
                            of(causes[cause::refused], n) +
                            " rounds): focus_read_sys_info returns -8 after 2 s, as if nothing were there");
        r.advice += std::string(r.advice.empty() ? "" : "; ") +
                    "a refusal is the controller's own decision: check its mode and settings, or ask for firmware "
                    "that accepts the request";
    }
    if (causes[cause::too_short] > 0) {
        depart(r, "system-information answers carry fewer than 15 payload bytes (" + of(causes[cause::too_short], n) +
                      " rounds): focus_read_sys_info returns -8 after 2 s");
        r.advice += std::string(r.advice.empty() ? "" : "; ") + "the record's length needs the device's firmware";
    }
    // Silent rounds point to wiring, speed or power, and the block after this one, where bytes
    // came that were no answer, to protocol or firmware. Merging the two would lose that
    // distinction.
    if (causes[cause::silent] > 0) {
        depart(r, "nothing came in " + of(causes[cause::silent], n) + " rounds: " + call + " returns -8 after " +
                      ms_text(window_ms));
        r.advice += std::string(r.advice.empty() ? "" : "; ") +
                    "nothing at all came: check the wiring (TX/RX crossed, ground), the baud rate (115200 8N1) "
                    "and that the controller is powered and not busy";
    }
    if (causes[cause::no_answer] > 0) {
        depart(r, "bytes came but no answer the library takes, in " + of(causes[cause::no_answer], n) +
                      " rounds: " + call + " returns -8 after " + ms_text(window_ms));
        r.advice += std::string(r.advice.empty() ? "" : "; ") +
                    "what came is not an answer the library takes (see the figures above): the device's protocol "
                    "or firmware";
    }
    return r;
}

// Library reads that begin with a byte outside any frame, and answers hidden by them.
rule_verdict stray_rule(const std::vector<step>& steps, const line_figures& f) {
    rule_verdict r;
    r.rule = "stray bytes before frames";
    std::size_t reads = 0;
    std::size_t starting_stray = 0;
    for (const auto& s : steps) {
        // The single focus is judged through the stream scanner, not through the walk of separate
        // reads that this rule measures, so its reads stay out of the share.
        if (s.e->request == "single-focus") {
            continue;
        }
        const auto frames = replay::frames_anywhere(s.line);
        for (const auto& [from, to] : s.walk.reads) {
            // A poll that found nothing has equal offsets. Counting it would lower the share of
            // reads that start with stray bytes without saying anything about them.
            if (to == from) {
                continue;
            }
            ++reads;
            // The read must start exactly at a frame's offset: one from 14 to 30 with its first
            // frame at 16 adds one to the stray starts. The capture is written as from = from
            // because a structured binding cannot be captured by name in a lambda before C++20.
            const bool at_frame =
                std::any_of(frames.begin(), frames.end(), [from = from](const auto& fr) { return fr.at == from; });
            starting_stray += at_frame ? 0 : 1;
        }
    }
    // Comes from the cause the replay gave each step, not from the reads counted above. A read may
    // start with stray bytes and its step still succeed, so the departure depends on this number
    // alone.
    const auto hidden = count_cause(steps, cause::stray);
    r.detail = {{"bytes_outside_frames", f.outside},
                {"reads", reads},
                {"reads_starting_with_stray_bytes", starting_stray},
                {"answers_hidden", hidden}};
    if (reads == 0) {
        r.unmeasured = "no read of the library brought a byte";
    }
    r.figures = std::to_string(f.outside) + " stray bytes; " + of(starting_stray, reads) +
                " library reads would begin with them; " + std::to_string(hidden) + " answers hidden";
    if (hidden > 0) {
        depart(r, "stray bytes at the start of a read hide the answer from the library's walk in " +
                      std::to_string(hidden) + " requests: " + calls_failing(steps, cause::stray) +
                      " although the controller answered");
        // The ternary yields plain character pointers, so it is wrapped in a string before the
        // rest is joined on. Damaged frames alongside shift the suspicion to the line, and the
        // remark about the device follows in either case.
        r.advice = std::string(f.damaged > 0 ? "with damaged frames beside them, stray bytes point at the line "
                                               "(cable, ground, a port left open by another program); "
                                             : "") +
                   "a device that sends bytes between its frames (a preamble, an echo, padding) needs firmware "
                   "that sends nothing but frames; repeating a command after -8 is safe";
    }
    return r;
}

// Frames that came in pieces, and answers a read of the library cut.
rule_verdict split_rule(const std::vector<step>& steps, const line_figures& f, const std::string& what) {
    rule_verdict r;
    r.rule = "whole frames";
    // Steps whose answer a read cut in two. The caller supplies in what the calls that fail for
    // this cause, and it is used only when this count is above zero.
    const auto cut = count_cause(steps, cause::cut);
    r.detail = {{"frames", f.frames + f.other_header_frames},
                {"split", f.split},
                {"max_gap_ms", ms_of(f.max_gap)},
                {"cut_by_the_library_reads", cut}};
    r.figures = of(f.split, f.frames + f.other_header_frames) +
                " frames came in more than one read, longest pause inside a frame " + ms_text(ms_of(f.max_gap)) + "; " +
                std::to_string(cut) + " cut by the library's reads";
    // Frames under another header are added to the total here as in the figures, so a line
    // carrying nothing but those still counts as measured.
    if (f.frames + f.other_header_frames == 0) {
        r.unmeasured = "no frame came";
    }
    if (cut > 0) {
        depart(r, "a read of the library ended inside " + std::to_string(cut) +
                      " answers: it looks at each read by itself and sees neither piece as a frame: " + what);
        r.advice =
            "a device should write each frame at once: ask for firmware that does; a USB adapter that hands over "
            "bytes late (latency timer, a hub) can cut frames as well";
    } else if (f.split > 0) {
        note(r, "frames came in pieces up to " + ms_text(ms_of(f.max_gap)) +
                    " apart, but no read of the library fell between two pieces here");
    }
    return r;
}

// Goes through what each exchange recorded and sets aside the frames that were expected: results
// while listening, the first answer of a request that succeeded, and the traffic of the single
// focus. What remains was sent unasked.
rule_verdict unasked_rule(const std::vector<step>& steps) {
    rule_verdict r;
    r.rule = "unasked frames";
    std::size_t frames = 0;
    std::size_t acks = 0;
    std::size_t results = 0;
    std::map<std::string, std::size_t> kinds;
    for (const auto& s : steps) {
        const bool listening = s.e->request == "query-result";
        const auto rule = rule_of(s.e->request);
        // Starts out true where there is no answer to set aside: while listening for results, and
        // after a step that failed. Each frame not set aside as a result is then counted from the
        // first one on.
        bool answer_passed = listening || s.result != ZORVANE_OK;
        // Uses the exchange's own recording and not the step's line, which can also hold bytes
        // that came late to the call before. A late frame would otherwise be counted under both
        // exchanges.
        for (const auto& f : replay::frames_anywhere(replay::timeline_of(*s.e))) {
            if (f.frame.direction == link_direction_host || f.swapped) {
                continue;
            }
            const auto& p = f.frame.payload;
            // The size test comes first because an empty payload has no first byte to compare.
            // Results that arrive while the query listens are what it waits for, so they get their
            // own count.
            if (listening && p.size() >= zk::focus::answer_min_payload &&
                (p[0] == zk::focus::kind_outcome || p[0] == zk::focus::kind_further_result)) {
                ++results;
                continue;
            }
            // Only the first frame the request's rule accepts is taken as the answer. If a
            // successful request drew three acceptable frames, the first is skipped here and the
            // other two are counted as unasked.
            if (!answer_passed && s.e->request != "single-focus" && rule(f.frame)) {
                answer_passed = true;  // the answer itself
                continue;
            }
            if (s.e->request == "single-focus") {
                continue;  // the acceptance and the outcome
            }
            ++frames;
            acks += is_ack(f.frame) ? 1 : 0;
            // The key is the text shown to the reader, so frames with the same command and first
            // payload byte share one count; an empty payload leaves the kind out. The map keeps
            // the keys sorted, so the order of arrival does not change the list.
            ++kinds["command " + hex_byte(f.frame.command) + (p.empty() ? "" : " kind " + std::to_string(p[0]))];
        }
    }
    host::json kinds_json = host::json::object();
    std::string kinds_text;
    for (const auto& [k, n] : kinds) {
        kinds_json[k] = n;
        kinds_text += (kinds_text.empty() ? "" : ", ") + k + " x" + std::to_string(n);
    }
    const auto taken = count_cause(steps, cause::unasked);
    r.detail = {{"frames", frames},
                {"acknowledgements", acks},
                {"results_while_listening", results},
                {"taken_as_an_answer", taken},
                {"kinds", std::move(kinds_json)}};
    r.figures = std::to_string(frames) + " frames nobody asked for" +
                (kinds_text.empty() ? std::string() : " (" + kinds_text + ")") + "; " + std::to_string(results) +
                " results while the result query listened";
    // Taking a foreign acknowledgement as an answer made a call go wrong, so it departs. Extra
    // acknowledgements that did no such harm are noted, and only when none was taken.
    if (taken > 0) {
        depart(r,
               "an acknowledgement of another command came while a command waited and was taken as its "
               "answer (" +
                   std::to_string(taken) + " calls): " + calls_failing(steps, cause::unasked));
        r.advice = "a controller should acknowledge each command once, and in time";
    } else if (acks > 0) {
        note(r, std::to_string(acks) +
                    " acknowledgements came that no request asked for (copies or late ones): the library drops "
                    "them with the read or at the next command's purge; one that arrives while a command waits "
                    "would be taken as its answer");
    }
    return r;
}

// The single focus: its outcome within the deadline, as the library's scanner takes it.
rule_verdict single_focus_rule(const std::vector<step>& all) {
    const auto steps = steps_of(all, "single-focus");
    rule_verdict r;
    r.rule = "single-focus deadline";
    std::vector<double> times;
    std::optional<micros> margin;
    std::size_t failed = 0;
    std::set<int> codes;
    std::map<cause, std::size_t> causes;
    for (const auto* s : steps) {
        ++causes[s->why];
        if (s->margin) {
            margin = margin ? std::min(*margin, *s->margin) : *s->margin;
        }
        // A refusal is a decision but no outcome of the focus, so it stays out of the times. A
        // decision of another kind must come with an answer time, since that is dereferenced
        // without a test.
        if (s->decision && s->decision->outcome != zk::focus::focus_outcome::refused) {
            times.push_back(ms_of(*s->answer_at));
            // A failed focus still answered within the wait, so it stays among the outcomes. Of 3
            // outcomes with 1 failed, the figures say 2 succeeded and 1 failed; failed grows only
            // after a time was added, so that subtraction cannot wrap.
            if (s->decision->outcome == zk::focus::focus_outcome::failed) {
                ++failed;
                codes.insert(s->decision->code);
            }
        }
    }
    const auto n = steps.size();
    const double deadline = zk::focus::default_focus_timeout_ms;
    const auto sp = spread_of(times);
    r.detail = {{"deadline_ms", deadline},
                {"rounds", n},
                {"outcomes", times.size()},
                {"failed", failed},
                {"refused", causes[cause::refused]},
                {"late", causes[cause::late]},
                {"unanswered", causes[cause::silent] + causes[cause::no_answer]},
                {"max_ms", times.empty() ? host::json(nullptr) : host::json(sp.max)},
                {"margin_ms", ms_or_null(margin)}};
    std::string code_text;
    for (const auto c : codes) {
        code_text += (code_text.empty() ? "" : ", ") + std::to_string(c);
    }
    r.figures = (times.empty() ? "no outcome in time in " + of(n, n) + " rounds"
                               : "outcomes after " + spread_text(sp) + " of " + ms_text(deadline)) +
                (margin ? ", margin " + ms_text(ms_of(*margin)) : std::string()) + "; " +
                std::to_string(times.size() - failed) + " succeeded, " + std::to_string(failed) + " failed" +
                (code_text.empty() ? std::string() : " (device codes " + code_text + ")");
    // A late outcome has a negative margin, so the sign is turned for the text. With margins of
    // 800 and -120 ms the minimum is -120 and the text says 120 ms, the worst of the rounds. A
    // late step must therefore have set a margin.
    if (causes[cause::late] > 0) {
        depart(r, "single-focus outcomes arrive " + ms_text(-ms_of(*margin)) + " after the deadline's last read (" +
                      of(causes[cause::late], n) +
                      " rounds): focus_single_focus returns -8 (单次对焦等待超时, single focus timed out) after "
                      "its 5 s deadline; focus_single_focus_timeout with a longer deadline waits for them");
    }
    if (causes[cause::refused] > 0) {
        depart(r,
               "the controller refuses the single focus (" + of(causes[cause::refused], n) +
                   " rounds): focus_single_focus returns -6 (单次对焦被设备拒绝, single focus refused by the device)");
    }
    // Unlike window_rule, silence and bytes without an answer depart together here, since the call
    // ends the same way for both.
    const auto unanswered = causes[cause::silent] + causes[cause::no_answer];
    if (unanswered > 0) {
        depart(r, "no outcome of the single focus came in " + of(unanswered, n) +
                      " rounds: focus_single_focus returns -8 (单次对焦等待超时) after 5 s");
    }
    // Read after the departures above have been made, so it has to stay behind them. One piece of
    // advice serves the three causes, where window_rule builds its advice cause by cause.
    if (!r.kept) {
        r.advice =
            "a focus that needs longer than 5 s needs focus_single_focus_timeout in the host; a refusal is the "
            "controller's (its mode, a focus already running)";
    }
    return r;
}

std::vector<prediction> predictions_of(const std::vector<step>& steps) {
    std::vector<prediction> out;
    for (const auto& s : steps) {
        // Predictions stand in the order in which their calls first appear among the steps, found
        // by a linear search. Steps of the same call are merged into one entry.
        auto it = std::find_if(out.begin(), out.end(), [&](const prediction& p) { return p.call == s.call; });
        if (it == out.end()) {
            out.push_back({s.call, {}});
            // Adding an element can move the vector's storage and invalidates the end iterator, so
            // it is set anew to the element just added.
            it = out.end() - 1;
        }
        for (const auto result : s.expected) {
            // Looking the result up creates its entry, so an expected result is listed even if no
            // reason is known for it. With -8 replayed and both 0 and -8 expected, -8 receives the
            // step's words and 0 stays empty. The first words for a result are kept, and later
            // steps do not replace them.
            auto& why = it->results[result];
            if (why.empty() && result == s.result) {
                why = s.why_words;
            }
        }
    }
    return out;
}

}  // namespace

// Tells whether the recording holds something that ends the request's wait, regardless of when it
// came. Timing against the library's window is left to the replay, so an answer that came late
// counts as seen.
bool answer_seen(const exchange& e) {
    const auto line = replay::timeline_of(e);
    // The whole recording goes to a fresh scanner in one piece, so pauses between the bytes play
    // no part, and nothing left from an earlier exchange can influence the result.
    if (e.request == "single-focus") {
        zk::focus::focus_stream_scanner scanner;
        return scanner.feed(line.data).has_value();
    }
    const auto rule = rule_of(e.request);
    for (const auto& f : replay::frames_anywhere(line)) {
        // The same filter as in unasked_rule: frames sent in the host's direction and swapped ones
        // cannot be the device's answer.
        if (f.swapped || f.frame.direction == link_direction_host) {
            continue;
        }
        // A refusal of the system-information request ends its wait too.
        const bool refusal =
            e.request == "sys-info" && is_ack(f.frame) && f.frame.payload[1] != zk::focus::status_accepted;
        if (rule(f.frame) || refusal) {
            return true;
        }
    }
    return false;
}

// Replays the session once and lets the rules share the steps, so their counts rest on the same
// causes. The line figures come from the exchanges' own recordings, since the replayed lines can
// repeat bytes that were carried over from the call before.
judgement focus_rules(const focus_session& s) {
    const auto steps = replay_session(s);
    const auto lines = own_lines(s);
    const auto figures = figures_of(lines);
    judgement j;
    // Damaged answers and those with the host's direction are both faults of the frame itself, so
    // this rule takes both counts and the joined text of the calls they cost.
    j.rules.push_back(frames_rule(figures, swapped_frames(lines), count_cause(steps, cause::damaged),
                                  count_cause(steps, cause::host_direction),
                                  calls_failing(steps, cause::damaged) + calls_failing(steps, cause::host_direction)));
    j.rules.push_back(window_rule(steps, "sys-info"));
    j.rules.push_back(window_rule(steps, "time-get"));
    j.rules.push_back(stray_rule(steps, figures));
    // The steps hold the calls that a cut made fail, so their text is built here and handed over
    // ready for the departure.
    j.rules.push_back(split_rule(steps, figures, calls_failing(steps, cause::cut)));
    j.rules.push_back(unasked_rule(steps));
    // A session without a single focus leaves the rule out, so the report has no deadline entry
    // with zero rounds.
    if (!steps_of(steps, "single-focus").empty()) {
        j.rules.push_back(single_focus_rule(steps));
    }
    // The two calls named here are those behind the window rules, which are added to each
    // judgement; the single focus is optional and so is not in the list.
    j.rules.push_back(
        calls_rule(s.calls, predictions_of(steps), {"focus_read_sys_info", "focus_sync_time_get"}, j.check_faults));
    return j;
}

}  // namespace zk::field
