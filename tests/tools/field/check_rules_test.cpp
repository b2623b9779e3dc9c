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

bytes frame(std::uint8_t header, std::uint8_t direction, std::uint8_t command, bytes payload, bool damage = false) {
    zk::link_frame f;
    f.header = header;
    f.direction = direction;
    f.length = static_cast<std::uint8_t>(payload.size());
    f.command = command;
    f.payload = std::move(payload);
    auto raw = zk::link_build_frame(f);
    if (damage) {
        raw.back() ^= 0xFFU;
    }
    return raw;
}

bytes sys_info_answer() { return frame(0x5A, 0x00, 0xF5, bytes(15, 0x04)); }
bytes ack(std::uint8_t status = 1) { return frame(0x5A, 0x00, 0xC7, {0x01, status, 0xC7}); }
bytes upload(std::size_t length, std::uint8_t header = 0x7A, bool damage = false) {
    return frame(header, 0x00, 0xF5, bytes(length, 0x01), damage);
}
bytes join(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

exchange reads_of(std::string request, std::vector<line_read> reads) {
    return {std::move(request), std::move(reads), micros(3s)};
}

const rule_verdict& rule(const std::vector<rule_verdict>& rules, const std::string& name) {
    const auto it = std::find_if(rules.begin(), rules.end(), [&](const rule_verdict& r) { return r.rule == name; });
    if (it == rules.end()) {
        throw std::runtime_error("no rule " + name);
    }
    return *it;
}

std::vector<std::string> departed(const std::vector<rule_verdict>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) {
        if (!r.kept) {
            out.push_back(r.rule);
        }
    }
    return out;
}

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
// as the case lays them on the line, the library calls as a keeping device gives them.
struct focus_case {
    const char* label;
    std::vector<line_read> sys_info;
    std::vector<line_read> time_get;
    std::vector<line_read> listen;
    std::vector<std::string> departs;
    const char* says;  // in a departure; may be empty
};

TEST(CheckRules, ControllerLinesAreJudgedByTheLibrarysWindowsAndWalk) {
    const auto info = sys_info_answer();
    const auto a = ack();
    const bytes half(a.begin(), a.begin() + 4);
    const bytes rest(a.begin() + 4, a.end());
    const focus_case cases[] = {
        {"prompt answers keep every rule", {{2ms, info}}, {{1ms, a}}, {}, {}, ""},
        {"an answer near the end of its window keeps it", {{1900ms, info}}, {{1450ms, a}}, {}, {}, ""},
        {"a late acknowledgement departs with the window it missed",
         {{3ms, info}},
         {{1700ms, a}},
         {},
         {"acknowledgement window"},
         "focus_sync_time_get would return -8 after its 1.50 s window"},
        {"a late system information departs",
         {{2300ms, info}},
         {{1ms, a}},
         {},
         {"system-information window"},
         "focus_read_sys_info would return -8 after its 2.00 s window"},
        {"a refused time query", {{2ms, info}}, {{1ms, ack(0)}}, {}, {"acknowledgement window"}, "returns -6"},
        {"a refused system-information request looks like silence to the library",
         {{2ms, frame(0x5A, 0x00, 0xF5, {0x01, 0x00, 0xF5})}},
         {{1ms, a}},
         {},
         {"system-information window"},
         "focus_read_sys_info returns -8 after about 2 s, as if nothing were there"},
        {"a system information of 10 bytes is too short to be taken",
         {{2ms, frame(0x5A, 0x00, 0xF5, bytes(10, 0x04))}},
         {{1ms, a}},
         {},
         {"system-information window"},
         "carry 10 payload bytes (2 of 2 rounds), fewer than the 15 focus_read_sys_info takes"},
        {"nothing at all",
         {},
         {},
         {},
         {"system-information window", "acknowledgement window"},
         "focus_sync_time_get returns -8 after its 1.5 s window"},
        {"a damaged acknowledgement",
         {{2ms, info}},
         {{1ms, frame(0x5A, 0x00, 0xC7, {0x01, 0x01, 0xC7}, true)}},
         {},
         {"frames and CRC", "acknowledgement window"},
         "fail their CRC-16/MODBUS"},
        {"stray bytes at the start of the read that holds the answer hide it",
         {{2ms, join({0x11, 0x22, 0x33}, info)}},
         {{1ms, join({0x44}, a)}},
         {},
         {"stray bytes before frames"},
         "would return -8 although the controller answered"},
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
         "would have been missed"},
        {"a pause of 2 ms inside a frame within one read keeps",
         {{2ms, info}},
         {{10ms, half}, {12ms, rest}},
         {},
         {},
         ""},
        {"the host's direction byte on the controller's frames",
         {{2ms, info}},
         {{1ms, frame(0x5A, 0x01, 0xC7, {0x01, 0x01, 0xC7})}},
         {},
         {"frames and CRC", "acknowledgement window"},
         "carry the host's direction byte 0x01"},
        {"unasked results keep",
         {{2ms, info}},
         {{1ms, a}},
         {{100ms, frame(0x5A, 0x00, 0xAA, {0x03, 0x01, 0x00, 0x01, 0x00})}},
         {},
         ""},
        {"an unasked acknowledgement departs",
         {{2ms, info}},
         {{1ms, a}},
         {{100ms, ack()}},
         {"unasked frames"},
         "is taken as that command's answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::field::focus_session s;
        for (int round = 0; round < 2; ++round) {
            s.sys_info.push_back(reads_of("sys-info", c.sys_info));
            s.time_get.push_back(reads_of("time-get", c.time_get));
            s.listens.push_back(reads_of("", c.listen));
        }
        const auto rules = zk::field::focus_rules(s);
        EXPECT_EQ(departed(rules), c.departs) << all_departures(rules);
        EXPECT_NE(all_departures(rules).find(c.says), std::string::npos) << all_departures(rules);
    }
}

TEST(CheckRules, MarginsAreTheWindowLessTheSlowestAnswer) {
    zk::field::focus_session s;
    for (const auto t : {10ms, 30ms, 1400ms}) {
        s.sys_info.push_back(reads_of("sys-info", {{t, sys_info_answer()}}));
        s.time_get.push_back(reads_of("time-get", {{t, ack()}}));
    }
    const auto rules = zk::field::focus_rules(s);
    const auto& info = rule(rules, "system-information window");
    EXPECT_TRUE(info.kept);
    EXPECT_EQ(info.detail["median_ms"], 30.0);
    EXPECT_EQ(info.detail["margin_ms"], 600.0);
    const auto& acks = rule(rules, "acknowledgement window");
    EXPECT_TRUE(acks.kept);
    EXPECT_EQ(acks.detail["max_ms"], 1400.0);
    EXPECT_EQ(acks.detail["margin_ms"], 100.0);
}

TEST(CheckRules, LibraryCallsThatFailDepartEvenOnAQuietLine) {
    zk::field::focus_session s;
    s.sys_info.push_back(reads_of("sys-info", {{2ms, sys_info_answer()}}));
    s.time_get.push_back(reads_of("time-get", {{1ms, ack()}}));
    s.calls = {{"focus_read_sys_info", -8, "", 2000ms},
               {"focus_sync_time_get", 0, "", 1ms},
               {"focus_query_result", -8, "", 500ms}};
    const auto rules = zk::field::focus_rules(s);
    EXPECT_EQ(departed(rules), std::vector<std::string>{"library calls"});
    EXPECT_NE(all_departures(rules).find("focus_read_sys_info returned -8 x1 in 1 calls"), std::string::npos);
}

TEST(CheckRules, TheSingleFocusIsJudgedOnlyWhenItWasSent) {
    const auto accepted = frame(0x5A, 0x00, 0xA1, {0x01, 0x01, 0xA1});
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
        {"a failed focus is the device's answer, in time",
         {{1ms, accepted}, {300ms, outcome(0, 7)}},
         true,
         "0 succeeded, 1 failed (device codes 7)",
         ""},
        {"an outcome past the deadline",
         {{1ms, accepted}, {5300ms, outcome(1, 0)}},
         false,
         "margin -300.0 ms",
         "focus_single_focus would return -8 (单次对焦等待超时"},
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
        s.single_focus.push_back(reads_of("single-focus", c.reads));
        const auto rules = zk::field::focus_rules(s);
        const auto& focus = rule(rules, "single-focus deadline");
        EXPECT_EQ(focus.kept, c.kept) << all_departures(rules);
        EXPECT_NE(focus.figures.find(c.figures), std::string::npos) << focus.figures;
        EXPECT_NE(all_departures(rules).find(c.says), std::string::npos) << all_departures(rules);
        EXPECT_TRUE(zk::field::answer_seen(s.single_focus.front()));
    }
    zk::field::focus_session without;
    const auto rules = zk::field::focus_rules(without);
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

std::vector<line_read> every(std::chrono::milliseconds period, const bytes& data, int count) {
    std::vector<line_read> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({micros(period * i + 5ms), data});
    }
    return out;
}

TEST(CheckRules, PlatformUploadsAreJudgedByTheLibrarysScan) {
    const auto stray_header = join({0x7A, 0x00, 0x02}, upload(13));
    auto cut = every(100ms, upload(13), 19);
    const auto u = upload(13);
    cut.push_back({1995ms, bytes(u.begin(), u.begin() + 8)});
    cut.push_back({2010ms, bytes(u.begin() + 8, u.end())});
    // A read that starts in a cut upload whose tail holds 0x7A and a small length: what it
    // hides is the cut's doing, not stray bytes.
    auto tail_like_header = every(100ms, upload(13), 20);
    bytes payload(13, 0x01);
    payload[0] = 0x7A;
    payload[1] = 0x00;
    payload[2] = 0x10;
    const auto special = frame(0x7A, 0x00, 0xF5, payload);
    tail_like_header.insert(tail_like_header.begin() + 1, {{micros(95ms), bytes(special.begin(), special.begin() + 4)},
                                                           {micros(101ms), bytes(special.begin() + 4, special.end())}});
    const axis_case cases[] = {
        {"uploads of 13 bytes every 100 ms keep every rule", every(100ms, upload(13), 20), {}, ""},
        {"18 bytes and header 0x7B keep", every(100ms, upload(18, 0x7B), 20), {}, ""},
        {"12 bytes are too few", every(100ms, upload(12), 20), {"upload frames"}, "载荷不足"},
        {"19 bytes are never found", every(100ms, upload(19), 20), {"upload frames"}, "never finds them"},
        {"damaged uploads",
         every(100ms, upload(13, 0x7A, true), 20),
         {"frames and CRC", "upload frames"},
         "CRC校验失败"},
        {"silence", {}, {"upload frames"}, "axis_read_upload returns -8 (nothing arrived)"},
        {"bytes but no upload", every(100ms, {0x01, 0x02, 0x03}, 20), {"upload frames"}, "未找到上传帧"},
        {"an upload every 700 ms", every(700ms, upload(13), 3), {"upload rate"}, "silent for up to 700.0 ms"},
        {"stray bytes without a header byte keep", every(100ms, join({0x01, 0x02}, upload(13)), 20), {}, ""},
        {"a stray 0x7A before an upload hides it",
         every(100ms, stray_header, 20),
         {"stray bytes before frames"},
         "is taken for a frame"},
        {"an upload cut by a read", cut, {"whole frames"}, "would have been missed"},
        {"a cut upload's tail that looks like a header is the cut's doing",
         tail_like_header,
         {"whole frames"},
         "would have been missed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::field::axis_session s;
        s.listen = reads_of("", c.heard);
        s.listen.watched = micros(2050ms);
        const auto rules = zk::field::axis_rules(s);
        EXPECT_EQ(departed(rules), c.departs) << all_departures(rules);
        EXPECT_NE(all_departures(rules).find(c.says), std::string::npos) << all_departures(rules);
    }
}

TEST(CheckRules, TheUploadRateHasItsMedianAndJitter) {
    zk::field::axis_session s;
    for (const auto t : {0ms, 100ms, 190ms, 310ms}) {
        s.listen.reads.push_back({micros(t), upload(13)});
    }
    s.listen.watched = micros(400ms);
    const auto rules = zk::field::axis_rules(s);
    const auto& rate = rule(rules, "upload rate");
    EXPECT_TRUE(rate.kept);
    EXPECT_EQ(rate.detail["median_ms"], 100.0);
    EXPECT_EQ(rate.detail["jitter_ms"], 30.0);
    EXPECT_EQ(rate.detail["per_second"], 10.0);
}

}  // namespace
