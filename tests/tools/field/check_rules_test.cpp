// The rules of zkctl check on recorded lines made here: which rule keeps and which departs,
// and what the departure says the library would return, for timings and bytes a simulator
// cannot always play (an upload of 12 or 19 payload bytes, a stray 0x7A, a read boundary
// inside a frame).
#include <gtest/gtest.h>

#include <algorithm>

#include "field/check.hpp"
#include "link/frame.hpp"

namespace {

using namespace std::chrono_literals;
using zk::field::exchange;
using zk::field::line_read;
using zk::field::micros;
using zk::field::rule_verdict;
using bytes = std::vector<std::uint8_t>;

// Builds the raw bytes of a frame, CRC included, for the helpers and cases below. With `damage`,
// header, length and payload stay as they were and just the last CRC byte is wrong, so the frame
// can still be located but fails its check.
bytes frame(std::uint8_t header, std::uint8_t direction, std::uint8_t command, bytes payload, bool damage = false) {
    zk::link_frame f;
    f.header = header;
    f.direction = direction;
    // Taken before the payload is moved from two lines down; after that move the size could no
    // longer be relied on. The field is one byte, so a payload here must stay within 255 bytes.
    f.length = static_cast<std::uint8_t>(payload.size());
    f.command = command;
    f.payload = std::move(payload);
    auto raw = zk::link_build_frame(f);
    if (damage) {
        // XOR with 0xFF flips all eight bits, so the byte differs from the right one whatever it
        // was and the CRC cannot match by chance.
        raw.back() ^= 0xFFU;
    }
    return raw;
}

// Fifteen payload bytes is the least the library takes as a system information: the 10-byte case
// below departs with "fewer than 15 payload bytes". The fill value 0x04 keeps the first byte apart
// from 0x01, which leads an acknowledgement.
bytes sys_info_answer() { return frame(0x5A, 0x00, 0xF5, bytes(15, 0x04)); }
// The payload is 0x01, the status, then the code of the command being answered. Status 1 accepts;
// the cases below expect 0 and 2 alike to come back from the library as -6.
bytes ack(std::uint8_t status = 1) { return frame(0x5A, 0x00, 0xC7, {0x01, status, 0xC7}); }
// `length` counts payload bytes, not the whole frame. The cases below show the limits: 13 and 18
// are accepted, 12 is too short and 19 is never found.
bytes upload(std::size_t length, std::uint8_t header = 0x7A, bool damage = false) {
    return frame(header, 0x00, 0xF5, bytes(length, 0x01), damage);
}
// `a` is a copy, so a caller can join the same frame repeatedly without changing it. The result
// stands for bytes that reach the host in a single read, which matters where stray bytes hide the
// frame behind them.
bytes join(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 3 s is how long the line was watched after the request. It outlasts the 2.00 s and 1.50 s
// library windows, so late answers are still on the record. Tests that need another span overwrite
// `watched` afterwards.
exchange reads_of(std::string request, std::vector<line_read> reads) {
    return {std::move(request), std::move(reads), micros(3s)};
}

// Returns a reference into `rules`, so the vector must outlive it; the tests keep the result in a
// named variable before holding on to a rule.
const rule_verdict& rule(const std::vector<rule_verdict>& rules, const std::string& name) {
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const rule_verdict& r) { return r.rule == name; });
    if (it == rules.end()) {
        // Throwing makes a misspelt or dropped rule fail the test by name, where returning some
        // default verdict could let an expectation pass.
        throw std::runtime_error("no rule " + name);
    }
    return *it;
}

// Names come out in the order of `rules`, and callers compare the whole list, so order and extra
// entries both count. A rule that could not be measured is listed too unless its `kept` is true,
// as the "nothing at all" case relies on for the frame rules.
std::vector<std::string> departed(const std::vector<rule_verdict>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) {
        if (!r.kept) {
            out.push_back(r.rule);
        }
    }
    return out;
}

// Departures of several rules are run together, one per line, so a test can search for a phrase
// without saying which rule it came from, and can print the lot when it fails.
std::string all_departures(const std::vector<rule_verdict>& rules) {
    std::string out;
    for (const auto& r : rules) {
        for (const auto& d : r.departures) {
            out += d + "\n";
        }
    }
    return out;
}

// A controller session of two rounds: the system information and the acknowledgement each
// as the case lays them on the line, the result query's window after them.
struct focus_case {
    const char* label;
    // Times are counted from the sending of that request, not from the start of the session. An
    // empty list means nothing came while the line was watched.
    std::vector<line_read> sys_info;
    std::vector<line_read> time_get;
    std::vector<line_read> listen;
    // The full list of departing rules, in the order the rules are reported. A case with one name
    // therefore also proves that the neighbouring rules kept.
    std::vector<std::string> departs;
    const char* says;  // in a departure, or in a note when nothing departs; may be empty
};

// Each round appends system information, time query and result query in that order, with the same
// reads every time. The order matters: a frame that arrives too late for one call can be taken by
// the next. Two rounds is why the texts below speak of "2 of 2", while `rounds = 1` gives counts
// of x1.
zk::field::focus_session session_of(const std::vector<line_read>& sys_info, const std::vector<line_read>& time_get,
                                    const std::vector<line_read>& listen, int rounds = 2) {
    zk::field::focus_session s;
    for (int round = 0; round < rounds; ++round) {
        s.line.push_back(reads_of("sys-info", sys_info));
        s.line.push_back(reads_of("time-get", time_get));
        // Written out instead of going through `reads_of`, because the result query's window is
        // 500 ms and not 3 s.
        s.line.push_back({"query-result", listen, micros(500ms)});
    }
    return s;
}

std::string all_notes(const std::vector<rule_verdict>& rules) {
    std::string out;
    for (const auto& r : rules) {
        for (const auto& n : r.notes) {
            out += n + "\n";
        }
    }
    return out;
}

// A frame with its two CRC bytes in the other order, as firmware that sends it high byte
// first does.
bytes swapped_crc(bytes raw) {
    // The swap damages the frame only if the two CRC bytes differ. The frames used here do: the
    // advice test counts all four of them as swapped.
    std::swap(raw[raw.size() - 2], raw[raw.size() - 1]);
    return raw;
}

// Each row lays bytes on the line at chosen times and expects the rules to reach the result the
// library's own reads would. For example, an acknowledgement at 1450 ms keeps the 1.50 s window,
// while one at 1510 ms misses it and the call returns -8.
TEST(CheckRules, ControllerLinesAreJudgedByTheLibrarysOwnWalk) {
    const auto info = sys_info_answer();
    const auto a = ack();
    // Two pieces of one acknowledgement, neither of them a whole frame. At 40 and 60 ms a library
    // read ends between them and the answer is lost; at 10 and 40 ms both fall in the same read,
    // so the pause is merely noted.
    const bytes half(a.begin(), a.begin() + 4);
    const bytes rest(a.begin() + 4, a.end());
    // Long enough to be a record but beginning like an acknowledgement. It shows that the first
    // byte alone must not decide which of the two a frame is.
    bytes record_led_by_one(15, 0x04);
    record_led_by_one[0] = 0x01;
    // Columns are the label, the reads after the system-information request, those after the time
    // query, those in the result query's window, the departing rules and a phrase to look for. In
    // the last row the refusal comes at 2050 ms, 50 ms after its own call gave up, so the time
    // query takes it and returns -6; hence two rules depart.
    const focus_case cases[] = {
        {"prompt answers keep every rule", {{2ms, info}}, {{1ms, a}}, {}, {}, ""},
        {"an answer near the end of its window keeps it", {{1900ms, info}}, {{1450ms, a}}, {}, {}, ""},
        {"a late acknowledgement departs with the window it missed",
         {{3ms, info}},
         {{1700ms, a}},
         {},
         {"acknowledgement window"},
         "focus_sync_time_get returns -8 after its 1.50 s window"},
        {"an acknowledgement just past the window's last read departs",
         {{3ms, info}},
         {{1510ms, a}},
         {},
         {"acknowledgement window"},
         "arrive up to 1.51 s"},
        {"a late system information departs",
         {{2300ms, info}},
         {{1ms, a}},
         {},
         {"system-information window"},
         "focus_read_sys_info returns -8 after its 2.00 s window"},
        {"a refused time query", {{2ms, info}}, {{1ms, ack(0)}}, {}, {"acknowledgement window"}, "returns -6"},
        {"any status but 1 is a refusal", {{2ms, info}}, {{1ms, ack(2)}}, {}, {"acknowledgement window"}, "-6"},
        {"a refused system-information request looks like silence to the library",
         {{2ms, frame(0x5A, 0x00, 0xF5, {0x01, 0x00, 0xF5})}},
         {{1ms, a}},
         {},
         {"system-information window"},
         "focus_read_sys_info returns -8 after 2 s, as if nothing were there"},
        {"a record whose first byte is 0x01 is a record, not a refusal",
         {{2ms, frame(0x5A, 0x00, 0xF5, record_led_by_one)}},
         {{1ms, a}},
         {},
         {},
         ""},
        {"an acceptance before the record is stepped over",
         {{2ms, join(frame(0x5A, 0x00, 0xF5, {0x01, 0x01, 0xF5}), info)}},
         {{1ms, a}},
         {},
         {},
         "acknowledgements came that no request asked for"},
        {"answers under header 0xA5 are taken",
         {{2ms, frame(0xA5, 0x00, 0xF5, bytes(15, 0x04))}},
         {{1ms, frame(0xA5, 0x00, 0xC7, {0x01, 0x01, 0xC7})}},
         {},
         {},
         "answers carry header 0xA5: the libraries accept any header"},
        {"each answer twice at once: the copy goes with the read",
         {{2ms, join(info, info)}},
         {{1ms, join(a, a)}},
         {},
         {},
         ""},
        {"a system information of 10 bytes is too short to be taken",
         {{2ms, frame(0x5A, 0x00, 0xF5, bytes(10, 0x04))}},
         {{1ms, a}},
         {},
         {"system-information window"},
         "fewer than 15 payload bytes (2 of 2 rounds)"},
        {"nothing at all",
         {},
         {},
         {},
         {"system-information window", "acknowledgement window"},
         "nothing came in 2 of 2"},
        {"a damaged acknowledgement is the frames' departure, not the window's",
         {{2ms, info}},
         {{1ms, frame(0x5A, 0x00, 0xC7, {0x01, 0x01, 0xC7}, true)}},
         {},
         {"frames and CRC"},
         "answers fail their CRC-16/MODBUS"},
        {"a damaged frame beside an intact answer is a note",
         {{2ms, join(frame(0x5A, 0x00, 0xAA, {0x03, 0x01, 0x00}, true), info)}},
         {{1ms, a}},
         {},
         {},
         "stepped over by the library without costing a call its answer"},
        {"stray bytes at the start of the read that holds the answer hide it",
         {{2ms, join({0x11, 0x22, 0x33}, info)}},
         {{1ms, join({0x44}, a)}},
         {},
         {"stray bytes before frames"},
         "although the controller answered"},
        {"stray bytes in a read of their own hide nothing",
         {{2ms, {0x11, 0x22, 0x33}}, {150ms, info}},
         {{10ms, {0x44}}, {60ms, a}},
         {},
         {},
         ""},
        {"a frame cut by the library's read departs",
         {{2ms, info}},
         {{40ms, half}, {60ms, rest}},
         {},
         {"whole frames"},
         "focus_sync_time_get returns -8"},
        {"a pause inside a frame within one read is a note",
         {{2ms, info}},
         {{10ms, half}, {40ms, rest}},
         {},
         {},
         "no read of the library fell between two pieces"},
        {"the host's direction byte on the controller's frames",
         {{2ms, info}},
         {{1ms, frame(0x5A, 0x01, 0xC7, {0x01, 0x01, 0xC7})}},
         {},
         {"frames and CRC"},
         "carry the host's direction byte 0x01"},
        {"unasked results keep",
         {{2ms, info}},
         {{1ms, a}},
         {{100ms, frame(0x5A, 0x00, 0xAA, {0x03, 0x01, 0x00, 0x01, 0x00})}},
         {},
         ""},
        {"an unasked acknowledgement while nothing waits is a note",
         {{2ms, info}},
         {{1ms, a}},
         {{100ms, ack()}},
         {},
         "would be taken as its answer"},
        {"a late refusal of the system information is taken by the time query",
         {{2050ms, frame(0x5A, 0x00, 0xF5, {0x01, 0x00, 0xF5})}},
         {{100ms, a}},
         {},
         {"system-information window", "unasked frames"},
         "focus_sync_time_get returns -6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto j = zk::field::focus_rules(session_of(c.sys_info, c.time_get, c.listen));
        // Compared as a whole list, so a cause that is blamed on a second rule as well fails the
        // case.
        EXPECT_EQ(departed(j.rules), c.departs) << all_departures(j.rules);
        // Departures and notes are searched together because a row that keeps every rule can still
        // expect a remark. A row with no phrase is checked by its departures alone, since
        // searching for an empty text always succeeds.
        EXPECT_NE((all_departures(j.rules) + all_notes(j.rules)).find(c.says), std::string::npos)
            << all_departures(j.rules) << all_notes(j.rules);
    }
}

// The advice follows the cause: the CRC's byte order, the line only with damaged frames,
// the wiring only when nothing came.
TEST(CheckRules, AdviceFollowsTheCause) {
    // Joins the advice of every rule, so the negative checks below prove that no rule at all
    // mentions the cable or the wiring.
    const auto advice = [](const std::vector<rule_verdict>& rules) {
        std::string out;
        for (const auto& r : rules) {
            out += r.advice + "\n";
        }
        return out;
    };
    // Both answers are intact except for the order of their CRC bytes. That is a firmware matter,
    // so the advice must name the byte order and not send the reader to the cable.
    const auto swapped =
        zk::field::focus_rules(session_of({{2ms, swapped_crc(sys_info_answer())}}, {{1ms, swapped_crc(ack())}}, {}));
    EXPECT_EQ(departed(swapped.rules), (std::vector<std::string>{"frames and CRC"}));
    EXPECT_NE(advice(swapped.rules).find("the firmware's byte order"), std::string::npos) << advice(swapped.rules);
    EXPECT_EQ(advice(swapped.rules).find("cable,"), std::string::npos) << advice(swapped.rules);
    // Two rounds with two swapped answers each make 4.
    EXPECT_EQ(rule(swapped.rules, "frames and CRC").detail["crc_bytes_swapped"], 4);

    // Here a CRC byte is truly wrong and not merely out of place, which is the case where advice
    // about the cable belongs.
    const auto damaged =
        zk::field::focus_rules(session_of({{2ms, frame(0x5A, 0x00, 0xF5, bytes(15, 0x04), true)}}, {{1ms, ack()}}, {}));
    EXPECT_NE(advice(damaged.rules).find("a shorter or shielded cable"), std::string::npos) << advice(damaged.rules);

    // The frame behind the 0x11 is intact, so neither a damaged line nor a dead one explains the
    // failure, and both kinds of advice must stay away.
    const auto stray = zk::field::focus_rules(session_of({{2ms, join({0x11}, sys_info_answer())}}, {{1ms, ack()}}, {}));
    EXPECT_EQ(departed(stray.rules), (std::vector<std::string>{"stray bytes before frames"}));
    EXPECT_EQ(advice(stray.rules).find("cable"), std::string::npos) << advice(stray.rules);
    EXPECT_EQ(advice(stray.rules).find("wiring"), std::string::npos) << advice(stray.rules);

    // Two bytes that form no frame still prove that something is connected and talking. This sets
    // the case apart from `silent`, where no read holds anything and the wiring is the first thing
    // to look at.
    const auto noise = zk::field::focus_rules(session_of({{2ms, {0x01, 0x02}}}, {{1ms, ack()}}, {}));
    EXPECT_EQ(advice(noise.rules).find("wiring"), std::string::npos) << advice(noise.rules);
    const auto silent = zk::field::focus_rules(session_of({}, {}, {}));
    EXPECT_NE(advice(silent.rules).find("wiring"), std::string::npos) << advice(silent.rules);
    // Nothing came: the rules about frames cannot be judged.
    EXPECT_TRUE(rule(silent.rules, "frames and CRC").unmeasured.has_value());
    // Unmeasured is distinct from departed: with no frame received there is nothing to hold
    // against the rule.
    EXPECT_TRUE(rule(silent.rules, "whole frames").unmeasured.has_value());
}

TEST(CheckRules, MarginsComeFromTheReplay) {
    zk::field::focus_session s;
    // Three rounds with unequal times, so that median, maximum and margin all differ. The
    // acknowledgements come 50.7 ms after `t`, at 60.7, 80.7 and 1450.7 ms, to put a fraction into
    // the figures.
    for (const auto t : {10ms, 30ms, 1400ms}) {
        s.line.push_back(reads_of("sys-info", {{t, sys_info_answer()}}));
        s.line.push_back(reads_of("time-get", {{t + 50700us, ack()}}));
    }
    const auto rules = zk::field::focus_rules(s).rules;
    // The median of 10, 30 and 1400 is 30. The margin follows the slowest answer, 2000 - 1400 =
    // 600, so one slow round is not hidden by the quick ones.
    const auto& info = rule(rules, "system-information window");
    EXPECT_TRUE(info.kept);
    EXPECT_EQ(info.detail["median_ms"], 30.0);
    EXPECT_EQ(info.detail["margin_ms"], 600.0);
    const auto& acks = rule(rules, "acknowledgement window");
    EXPECT_TRUE(acks.kept);
    // Rounded as in the text: 1500 - 1450.7 without float noise.
    EXPECT_EQ(acks.detail["max_ms"], 1450.7);
    EXPECT_EQ(acks.detail["margin_ms"], 49.3);

    // A frame split across a read boundary keeps its result only until the next boundary
    // falls inside it: the margin is the replay's, not the window less the answer's time.
    const auto a = ack();
    zk::field::focus_session split;
    // The acknowledgement is complete only at 30 ms, when its second piece arrives.
    split.line.push_back(
        reads_of("time-get", {{10ms, bytes(a.begin(), a.begin() + 4)}, {30ms, bytes(a.begin() + 4, a.end())}}));
    const auto split_rules = zk::field::focus_rules(split).rules;
    const auto& cut = rule(split_rules, "acknowledgement window");
    // Delaying the answer by 20 ms brings its second piece to the read boundary at 50 ms, which
    // would then cut the frame. Subtracting from the window would give 1500 - 30 = 1470 and hide
    // how close that is.
    EXPECT_EQ(cut.detail["margin_ms"], 20.0) << cut.detail.dump();
}

// What the replay predicts for each call is held against the call's result; a result it did
// not predict is the check's fault, not the device's.
TEST(CheckRules, TheCallsAreHeldAgainstTheReplay) {
    // One round, so the line holds exactly the three requests that the three calls below answer
    // to.
    auto s = session_of({{2ms, sys_info_answer()}}, {{1ms, ack()}}, {}, 1);
    // The results are listed in the order the requests were sent. The -8 of the result query is no
    // failure here: its window is empty, so the replay expects that very result.
    s.calls = {{"focus_read_sys_info", 0, "", 2ms},
               {"focus_sync_time_get", 0, "", 1ms},
               {"focus_query_result", -8, "", 500ms}};
    auto j = zk::field::focus_rules(s);
    EXPECT_TRUE(j.check_faults.empty());
    EXPECT_NE(
        rule(j.rules, "library calls").figures.find("focus_query_result -8 x1 (expected -8: no result was waiting)"),
        std::string::npos)
        << rule(j.rules, "library calls").figures;

    // Only the call's result changes; the recorded line still shows a good answer at 2 ms. The
    // replay therefore predicts success, and the disagreement appears both as a departure of
    // "library calls" and as a fault of the check itself.
    s.calls[0].result = -8;
    j = zk::field::focus_rules(s);
    EXPECT_EQ(departed(j.rules), std::vector<std::string>{"library calls"});
    ASSERT_EQ(j.check_faults.size(), 1U);
    EXPECT_NE(j.check_faults[0].find("focus_read_sys_info returned -8 x1 where the replay"), std::string::npos)
        << j.check_faults[0];

    // Near the end of a window either result may come.
    auto late = session_of({{2ms, sys_info_answer()}}, {{1490ms, ack()}}, {}, 1);
    late.calls = {{"focus_read_sys_info", 0, "", 2ms},
                  {"focus_sync_time_get", -8, "", 1500ms},
                  {"focus_query_result", -8, "", 500ms}};
    EXPECT_TRUE(zk::field::focus_rules(late).check_faults.empty());
}

// The single focus is judged on its outcome frame, against a 5.00 s deadline: 4960 ms leaves a
// margin of 40 ms and 5040 ms gives -40. A focus that failed in time still keeps the rule, because
// the device did answer.
TEST(CheckRules, TheSingleFocusIsJudgedOnlyWhenItWasSent) {
    const auto accepted = frame(0x5A, 0x00, 0xA1, {0x01, 0x01, 0xA1});
    // The leading 0x02 tells an outcome from an acceptance, which leads with 0x01 under the same
    // command code. `code` is the device code that the figures quote when the status is not 1.
    const auto outcome = [](std::uint8_t status, std::uint8_t code) {
        return frame(0x5A, 0x00, 0xA1, {0x02, status, code, 0xD2, 0x04});
    };
    const auto success = outcome(1, 0);
    const struct {
        const char* label;
        std::vector<line_read> reads;
        bool kept;
        const char* figures;
        const char* says;
    } cases[] = {
        {"an outcome well inside the deadline", {{1ms, accepted}, {300ms, outcome(1, 0)}}, true, "1 succeeded", ""},
        {"an outcome just inside the deadline", {{1ms, accepted}, {4960ms, success}}, true, "margin 40.0 ms", ""},
        {"a failed focus is the device's answer, in time",
         {{1ms, accepted}, {300ms, outcome(0, 7)}},
         true,
         "0 succeeded, 1 failed (device codes 7)",
         ""},
        {"any status but 1 is a failure",
         {{1ms, accepted}, {300ms, outcome(2, 9)}},
         true,
         "1 failed (device codes 9)",
         ""},
        {"an outcome just past the deadline",
         {{1ms, accepted}, {5040ms, success}},
         false,
         "margin -40.0 ms",
         "focus_single_focus returns -8 (单次对焦等待超时"},
        {"an outcome well past the deadline", {{1ms, accepted}, {5300ms, success}}, false, "margin -300.0 ms", "-8"},
        {"a refusal", {{1ms, frame(0x5A, 0x00, 0xA1, {0x01, 0x00, 0xA1})}}, false, "no outcome", "returns -6"},
        {"stray bytes and a split outcome do not matter to the scanner",
         {{1ms, join({0x01, 0x02}, accepted)},
          {300ms, bytes(success.begin(), success.begin() + 5)},
          {340ms, bytes(success.begin() + 5, success.end())}},
         true,
         "max 340.0 ms",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::field::focus_session s;
        s.line.push_back(reads_of("single-focus", c.reads));
        // The 3 s set by `reads_of` would end before the outcomes at 4960, 5040 and 5300 ms, so
        // the span is widened to reach past the deadline.
        s.line.back().watched = micros(6s);
        const auto rules = zk::field::focus_rules(s).rules;
        // Looks at this one rule, since the session holds no other request and the rest of the
        // verdicts are not the point here.
        const auto& focus = rule(rules, "single-focus deadline");
        EXPECT_EQ(focus.kept, c.kept) << all_departures(rules);
        EXPECT_NE(focus.figures.find(c.figures), std::string::npos) << focus.figures;
        EXPECT_NE(all_departures(rules).find(c.says), std::string::npos) << all_departures(rules);
        // Holds for the refusal and the late outcomes too: an answer being seen is a separate
        // question from the rule being kept.
        EXPECT_TRUE(zk::field::answer_seen(s.line.front()));
    }
    const auto rules = zk::field::focus_rules(zk::field::focus_session{}).rules;
    // The rule must be absent, not just unmeasured. `rule()` would throw here, so the list is
    // searched directly.
    EXPECT_TRUE(std::none_of(rules.begin(), rules.end(),
                             [](const rule_verdict& r) { return r.rule == "single-focus deadline"; }));
}

// A platform heard for two seconds.
struct axis_case {
    const char* label;
    std::vector<line_read> heard;
    std::vector<std::string> departs;
    const char* says;
};

// The first read is at 5 ms and the rest follow at whole periods: 20 at 100 ms end at 1905 ms, and
// 3 at 700 ms fall at 5, 705 and 1405 ms.
std::vector<line_read> every(std::chrono::milliseconds period, const bytes& data, int count) {
    std::vector<line_read> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({micros(period * i + 5ms), data});
    }
    return out;
}

TEST(CheckRules, PlatformUploadsAreJudgedByTheLibrarysScan) {
    // The three stray bytes read as a header, a direction and a length of 2. A scan that believes
    // them takes the start of the real upload as the rest of that short frame and so passes over
    // it.
    const auto stray_header = join({0x7A, 0x00, 0x02}, upload(13));
    auto cut = every(100ms, upload(13), 19);
    const auto u = upload(13);
    // The last upload is laid down in two pieces 15 ms apart, so a read can end between them.
    // Appended after the regular ones, it keeps the reads in time order.
    cut.push_back({1995ms, bytes(u.begin(), u.begin() + 8)});
    cut.push_back({2010ms, bytes(u.begin() + 8, u.end())});
    // A read that starts in a cut upload whose tail holds 0x7A and a small length: what it
    // hides is the cut's doing, not stray bytes.
    auto tail_like_header = every(100ms, upload(13), 20);
    bytes payload(13, 0x01);
    // These three bytes imitate a header, a direction and a length of 16, but they lie inside the
    // payload of a frame whose own CRC is right.
    payload[0] = 0x7A;
    payload[1] = 0x00;
    payload[2] = 0x10;
    const auto special = frame(0x7A, 0x00, 0xF5, payload);
    // Cutting after four bytes, just behind the command code, makes the second read begin with the
    // imitation header. The pieces at 95 and 101 ms go in between the uploads at 5 and 105 ms,
    // because the reads must stay in order of time.
    tail_like_header.insert(tail_like_header.begin() + 1, {{micros(95ms), bytes(special.begin(), special.begin() + 4)},
                                                           {micros(101ms), bytes(special.begin() + 4, special.end())}});
    // Rows pair an accepted form with its nearest rejected one: 13 and 18 payload bytes keep while
    // 12 and 19 depart, and stray bytes without a header byte are harmless while a stray 0x7A is
    // not.
    const axis_case cases[] = {
        {"uploads of 13 bytes every 100 ms keep every rule", every(100ms, upload(13), 20), {}, ""},
        {"18 bytes and header 0x7B keep", every(100ms, upload(18, 0x7B), 20), {}, ""},
        {"12 bytes are too few", every(100ms, upload(12), 20), {"upload frames"}, "载荷不足"},
        {"19 bytes are never found", every(100ms, upload(19), 20), {"upload frames"}, "never finds them"},
        {"damaged uploads", every(100ms, upload(13, 0x7A, true), 20), {"frames and CRC"}, "CRC校验失败"},
        {"silence", {}, {"upload frames"}, "axis_read_upload returns -8 (nothing arrived)"},
        {"bytes but no upload", every(100ms, {0x01, 0x02, 0x03}, 20), {"upload frames"}, "未找到上传帧"},
        {"an upload every 700 ms", every(700ms, upload(13), 3), {"upload rate"}, "silent for up to 700.0 ms"},
        {"stray bytes without a header byte keep", every(100ms, join({0x01, 0x02}, upload(13)), 20), {}, ""},
        {"a stray 0x7A before an upload hides it",
         every(100ms, stray_header, 20),
         {"stray bytes before frames"},
         "is taken for a frame"},
        {"an upload cut by a read", cut, {"whole frames"}, "loses a frame cut at the end of its read"},
        {"a cut upload's tail that looks like a header is the cut's doing",
         tail_like_header,
         {"whole frames"},
         "loses a frame cut at the end of its read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::field::axis_session s;
        s.listen = reads_of("", c.heard);
        // The last read of any row is at 2010 ms, so 2050 ms covers them all without leaving the
        // long silence that the 3 s of `reads_of` would add.
        s.listen.watched = micros(2050ms);
        const auto rules = zk::field::axis_rules(s).rules;
        EXPECT_EQ(departed(rules), c.departs) << all_departures(rules);
        EXPECT_NE(all_departures(rules).find(c.says), std::string::npos) << all_departures(rules);
    }
}

// The rate is judged by the longest gap against the reads at 0 to 400 ms, whatever the
// median says.
TEST(CheckRules, TheUploadRateIsJudgedByTheLongestGap) {
    // The reads reach 400 ms past the start of a call, so the margin is 400 less the longest gap:
    // 300 for a gap of 100 and 20 for a gap of 380, while 420 departs. In the second row nearly
    // all gaps are 100 ms, yet the single one from 300 to 750 ms decides.
    const struct {
        const char* label;
        std::vector<std::chrono::milliseconds> at;
        bool kept;
        const char* says;
    } cases[] = {
        {"every 100 ms",
         {0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 600ms, 700ms, 800ms, 900ms, 1000ms},
         true,
         "margin 300"},
        {"one gap of 450 ms among 100s",
         {0ms, 100ms, 200ms, 300ms, 750ms, 850ms, 950ms, 1050ms, 1150ms, 1250ms, 1350ms},
         false,
         "silent for up to 450.0 ms"},
        {"every 420 ms", {0ms, 420ms, 840ms, 1260ms, 1680ms}, false, "returns -8 (nothing arrived) in "},
        {"every 380 ms", {0ms, 380ms, 760ms, 1140ms, 1520ms}, true, "margin 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::field::axis_session s;
        for (const auto t : c.at) {
            s.listen.reads.push_back({micros(t + 5ms), upload(13)});
        }
        s.listen.watched = micros(2000ms);
        const auto rules = zk::field::axis_rules(s).rules;
        const auto& rate = rule(rules, "upload rate");
        EXPECT_EQ(rate.kept, c.kept) << all_departures(rules);
        // The margin is looked for in the rule's figures and the silence in its departures, so
        // both texts are searched at once.
        EXPECT_NE((rate.figures + all_departures(rules)).find(c.says), std::string::npos) << rate.figures << "\n"
                                                                                          << all_departures(rules);
    }
    // A single upload has no interval to measure. The rule must then say why it was not judged and
    // give a null median, not a zero that would read as a very fast rate.
    zk::field::axis_session once;
    once.listen.reads.push_back({micros(5ms), upload(13)});
    once.listen.watched = micros(2000ms);
    const auto rules = zk::field::axis_rules(once).rules;
    EXPECT_EQ(rule(rules, "upload rate").unmeasured, "fewer than two uploads");
    EXPECT_EQ(rule(rules, "upload rate").detail["median_ms"], nullptr);
}

}  // namespace
