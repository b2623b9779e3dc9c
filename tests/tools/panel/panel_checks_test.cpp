// What the panel's server checks before anything reaches a device: the actions the page
// may send and which of them need arming, the request as parsed, the guard (Host, token,
// origin), the listen address, where relative moves and jogs go, and the server's limits
// on connections that do not send their request.
#include <gtest/gtest.h>

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "panel/panel_actions.hpp"
#include "panel/panel_moves.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_worker.hpp"

namespace zk::panel {
namespace {

using namespace std::chrono_literals;

// One row of the table below. `refusal` is looked for anywhere in the reason, so a row may give
// just the telling part, such as "out of range".
struct action_case {
    const char* label;
    std::string body;
    const char* refusal;  // a piece of the reason, or null when the action is accepted
};

TEST(PanelActions, AcceptsWhatIsInRangeAndRefusesTheRestWithAReason) {
    const std::string long_name(300, 'q');
    const action_case cases[] = {
        {"laser on", R"({"action":"laser_on","power":255})", nullptr},
        {"power one past the top", R"({"action":"laser_on","power":256})",
         "power 256 is out of range (an integer from 0 to 255)"},
        {"power one below 0", R"({"action":"laser_power","power":-1})", "power -1 is out of range"},
        {"power as text", R"({"action":"laser_on","power":"50"})", "power must be a number"},
        {"power fractional", R"({"action":"laser_on","power":50.5})", "power must be a number"},
        {"power huge", R"({"action":"laser_on","power":18446744073709551615})", "out of range"},
        {"power missing", R"({"action":"laser_on"})", "power is missing"},
        {"lift at its top", R"({"action":"lift","value":255})", nullptr},
        {"lift one past the top", R"({"action":"lift","value":256})",
         "value 256 is out of range (an integer from 0 to 255)"},
        {"lift one below 0", R"({"action":"lift","value":-1})", "value -1 is out of range"},
        {"extra member", R"({"action":"laser_off","power":1})", "unknown member \"power\""},
        {"deadline 0 would wait for good", R"({"action":"single_focus","deadline_ms":0})", "out of range"},
        {"deadline at its longest", R"({"action":"single_focus","deadline_ms":3000})", nullptr},
        {"deadline one past the longest, which laser off would wait behind",
         R"({"action":"single_focus","deadline_ms":3001})",
         "deadline_ms 3001 is out of range (an integer from 1 to 3000)"},
        {"position one past the top", R"({"action":"move_axis","axis":"x","position":32768})",
         "position 32768 is out of range"},
        {"position one below the bottom", R"({"action":"move_axis","axis":"y","position":-32769})",
         "position -32769 is out of range"},
        {"position at both ends",
         R"({"action":"move_xyz","mode":"abs","x":{"position":-32768},"y":{"position":32767},"z":{"position":0}})",
         nullptr},
        {"param1 one past the top", R"({"action":"move_axis","axis":"z","position":1,"param1":65536})",
         "param1 65536 is out of range"},
        {"param2 one below 0", R"({"action":"move_axis","axis":"z","position":1,"param2":-1})",
         "param2 -1 is out of range"},
        {"unknown axis", R"({"action":"move_axis","axis":"w","position":1})",
         "axis must be one of \"x\", \"y\", \"z\""},
        {"three axes",
         R"({"action":"move_xyz","mode":"rel","x":{"position":-5},"y":{"position":0,"param1":65535},"z":{"position":1,"param2":2}})",
         nullptr},
        {"three axes, one missing", R"({"action":"move_xyz","mode":"abs","x":{"position":1},"y":{"position":1}})",
         "z is missing"},
        {"three axes, param one past the top",
         R"({"action":"move_xyz","mode":"abs","x":{"position":1},"y":{"position":1},"z":{"position":1,"param1":65536}})",
         "z.param1 65536 is out of range"},
        {"three axes, bad mode",
         R"({"action":"move_xyz","mode":"sideways","x":{"position":1},"y":{"position":1},"z":{"position":1}})",
         "mode must be one of"},
        {"jog of 0", R"({"action":"jog","axis":"z","step":0})", "step must not be 0"},
        {"jog one past the top", R"({"action":"jog","axis":"z","step":32768})", "step 32768 is out of range"},
        {"jog one below the bottom", R"({"action":"jog","axis":"x","step":-32769})", "step -32769 is out of range"},
        {"calibration move at its ends", R"({"action":"calib_move","a":255,"b":65535})", nullptr},
        {"calibration a one past the top", R"({"action":"calib_move","a":256,"b":0})", "a 256 is out of range"},
        {"calibration b one past the top", R"({"action":"calib_move","a":0,"b":65536})", "b 65536 is out of range"},
        {"fixed cycle a one past the top", R"({"action":"fixed_cycle","a":65536,"b":1})", "a 65536 is out of range"},
        {"fixed cycle b one below 0", R"({"action":"fixed_cycle","a":1,"b":-1})", "b -1 is out of range"},
        {"time set", R"({"action":"time_set","word0":1,"word2":65535,"word4":0,"word6":7})", nullptr},
        {"time set word one past the top", R"({"action":"time_set","word0":1,"word2":65536,"word4":0,"word6":7})",
         "word2 65536 is out of range"},
        {"time set word missing", R"({"action":"time_set","word0":1,"word2":2,"word4":3})", "word6 is missing"},
        {"arm with a number", R"({"action":"arm","armed":1,"page":"tab-0001"})", "armed must be true or false"},
        {"arm for a page", R"({"action":"arm","armed":true,"page":"tab_0001-Xy"})", nullptr},
        {"arm with an unknown member", R"({"action":"arm","armed":false,"x":1})", "unknown member \"x\""},
        {"arm without the page whose lease arms it", R"({"action":"arm","armed":true})", "page is missing"},
        {"disarm without a page", R"({"action":"arm","armed":false})", nullptr},
        {"a page id one short", R"({"action":"arm","armed":true,"page":"abcdefg"})", "page must be a text"},
        {"a page id at its longest", R"({"action":"arm","armed":true,"page":")" + std::string(64, 'p') + R"("})",
         nullptr},
        {"a page id one long", R"({"action":"arm","armed":true,"page":")" + std::string(65, 'p') + R"("})",
         "page must be a text"},
        {"a page id with a dot", R"({"action":"arm","armed":true,"page":"tab.0001"})", "page must be a text"},
        {"a page id as a number", R"({"action":"arm","armed":true,"page":12345678})", "page must be a text"},
        {"unknown action", R"({"action":"self_destruct"})", "unknown action \"self_destruct\""},
        {"no action", R"({"power":1})", "names no action"},
        {"not an object", R"([1,2])", "must be a JSON object"},
        {"not JSON", R"({"action":)", "not valid JSON"},
        {"a repeated member, last one harmless", R"({"action":"laser_on","power":255,"power":1})",
         "\"power\" appears twice"},
        {"a repeated action", R"({"action":"sys_info","action":"laser_on","power":1})", "\"action\" appears twice"},
        {"a repeated member inside a record",
         R"({"action":"move_xyz","mode":"abs","x":{"position":1,"position":2},"y":{"position":1},"z":{"position":1}})",
         "appears twice"},
        {"a member repeated after a nested object",
         R"({"action":"move_xyz","mode":"abs","x":{"position":1},"mode":"rel","y":{"position":1},"z":{"position":1}})",
         "\"mode\" appears twice"},
        {"the action repeated after a nested object",
         R"({"action":"move_xyz","mode":"abs","x":{"position":1},"y":{"position":1},"z":{"position":1},"action":"jog"})",
         "\"action\" appears twice"},
        {"a NUL in a value", R"({"action":"move_axis","axis":"x\u0000","position":1})", "NUL"},
        {"a NUL in a name", R"({"action":"laser_off","a\u0000b":1})", "NUL"},
        {"a long unknown name is shortened", R"({"action":"laser_off",")" + long_name + R"(":1})",
         "unknown member \"qqqqqqqqqqqqqqqqqqqqq...\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = parse_action(c.body);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(std::holds_alternative<action>(r)) << std::get<std::string>(r);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_NE(std::get<std::string>(r).find(c.refusal), std::string::npos) << std::get<std::string>(r);
            EXPECT_LT(std::get<std::string>(r).size(), 200U) << "a refusal says what is wrong, briefly";
        }
    }
}

TEST(PanelActions, CarriesTheValues) {
    const auto r = parse_action(std::string(
        R"({"action":"move_xyz","mode":"rel","x":{"position":-32768},"y":{"position":32767,"param1":7},"z":{"position":0,"param2":9}})"));
    ASSERT_TRUE(std::holds_alternative<action>(r));
    const auto& a = std::get<action>(r);
    ASSERT_NE(a.call, nullptr);
    EXPECT_TRUE(a.call->relative);
    EXPECT_EQ(a.args.motion(0).position, -32768);
    EXPECT_EQ(a.args.motion(1).position, 32767);
    EXPECT_EQ(a.args.motion(1).param1, 7);
    EXPECT_EQ(a.args.motion(2).param2, 9);

    const auto arm = parse_action(std::string(R"({"action":"arm","armed":true,"page":"tab-0001"})"));
    ASSERT_TRUE(std::holds_alternative<action>(arm));
    EXPECT_TRUE(std::get<action>(arm).armed);
    EXPECT_EQ(std::get<action>(arm).page, "tab-0001");

    const auto t = parse_action(std::string(R"({"action":"time_set","word0":1,"word2":2,"word4":3,"word6":65535})"));
    ASSERT_TRUE(std::holds_alternative<action>(t));
    const auto& words = std::get<action>(t).args;
    EXPECT_EQ((std::array<std::uint16_t, 4>{words.u16(0), words.u16(1), words.u16(2), words.u16(3)}),
              (std::array<std::uint16_t, 4>{1, 2, 3, 65535}));
}

// A page's renewal of its lease: its id and whether it is in view, nothing else.
TEST(PanelActions, TakesALeaseRenewalOnlyWithAPageIdAndItsVisibility) {
    const action_case cases[] = {
        {"in view", R"({"page":"tab-0001","visible":true})", nullptr},
        {"hidden", R"({"page":"tab-0001","visible":false})", nullptr},
        {"no page", R"({"visible":true})", "page is missing"},
        {"no visibility", R"({"page":"tab-0001"})", "visible must be true or false"},
        {"visibility as a number", R"({"page":"tab-0001","visible":1})", "visible must be true or false"},
        {"a short id", R"({"page":"tab","visible":true})", "page must be a text"},
        {"another member", R"({"page":"tab-0001","visible":true,"armed":true})", "unknown member \"armed\""},
        {"a repeated member", R"({"page":"tab-0001","visible":true,"visible":false})", "appears twice"},
        {"not an object", R"(["tab-0001"])", "must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = parse_lease(c.body);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(std::holds_alternative<lease_request>(r)) << std::get<std::string>(r);
            EXPECT_EQ(std::get<lease_request>(r).page, "tab-0001");
            EXPECT_EQ(std::get<lease_request>(r).visible, c.body.find("true") != std::string::npos);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_NE(std::get<std::string>(r).find(c.refusal), std::string::npos) << std::get<std::string>(r);
        }
    }
}

// Every action kind: whether it needs arming, whether it switches something on that the
// panel must switch off again, and whether it only stops (its own place at the front).
TEST(PanelActions, ArmingIsNeededExactlyForWhatMovesEmitsOrChanges) {
    struct kind_row {
        bool gated, on, stop;
    };
    const std::map<std::string, kind_row> table{
        {"arm", {false, false, false}},          {"laser_on", {true, true, false}},
        {"laser_off", {false, false, true}},     {"laser_power", {true, false, false}},
        {"lift", {true, true, false}},           {"single_focus", {true, false, false}},
        {"query_result", {false, false, false}}, {"sys_info", {false, false, false}},
        {"trigger_set", {true, true, false}},    {"trigger_fire", {true, false, false}},
        {"move_axis", {true, false, false}},     {"move_xyz", {true, false, false}},
        {"jog", {true, false, false}},           {"continuous_focus", {true, true, false}},
        {"single_range", {true, false, false}},  {"continuous_range", {true, true, false}},
        {"calib_mode", {true, true, false}},     {"calib_move", {true, false, false}},
        {"calib_save", {true, false, false}},    {"fixed_cycle", {true, true, false}},
        {"auto_descend", {true, true, false}},   {"time_get", {false, false, false}},
        {"time_set", {true, false, false}},      {"power_off", {false, false, true}},
    };
    for (const auto& name : action_names()) {
        SCOPED_TRACE(name);
        ASSERT_EQ(table.count(name), 1U) << "a kind this table does not know";
        const auto& row = table.at(name);
        EXPECT_EQ(needs_arming(name), row.gated);
        EXPECT_EQ(switches_on(name), row.on);
        EXPECT_EQ(only_stops(name), row.stop);
    }
    EXPECT_EQ(table.size(), action_names().size());
}

// The page's controls are made from the panel's description of its actions: every action
// but arm and jog is described, with the rules the server keeps, and what the description
// offers is exactly what the parser takes, at each end of every range and for each choice.
TEST(PanelActions, TheDescriptionForThePageIsWhatTheParserTakes) {
    const auto described = describe_actions();
    std::set<std::string> names;
    for (const auto& d : described) {
        const auto name = d.at("name").get<std::string>();
        SCOPED_TRACE(name);
        names.insert(name);
        EXPECT_EQ(d.at("needs_arming").get<bool>(), needs_arming(name));
        EXPECT_EQ(d.at("only_stops").get<bool>(), only_stops(name));
        EXPECT_EQ(d.at("switches_on").get<bool>(), switches_on(name));
        EXPECT_EQ(d.at("device").get<std::string>(), zk::host::device_name(*device_of(name)));
        // What it switches on is undone by a stop or by itself (put back), or the page is told
        // why nothing undoes it.
        const auto& off = d.at("switched_off_by");
        EXPECT_EQ(switches_on(name), !off.is_null() || !d.at("cannot_undo").is_null());
        EXPECT_FALSE(!off.is_null() && !d.at("cannot_undo").is_null());
        if (!off.is_null()) {
            EXPECT_TRUE(only_stops(off.get<std::string>()) || off == name) << off;
        }
        // What a success means names the action's own members.
        std::set<std::string> members;
        for (const auto& a : d.at("args")) {
            members.insert(a.at("member").get<std::string>());
        }
        for (const char* m : {"power", "lift"}) {
            const auto& named = d.at("on_success").at(m);
            EXPECT_TRUE(named.is_null() || members.count(named.get<std::string>()) == 1) << m << ": " << named;
        }
        std::vector<std::string> choices{""};
        if (!d.at("pick").is_null()) {
            choices = d.at("pick").at("choices").get<std::vector<std::string>>();
        }
        for (const auto& choice : choices) {
            for (const char* end : {"min", "max"}) {
                nlohmann::json request{{"action", name}};
                if (!choice.empty()) {
                    request[d.at("pick").at("member").get<std::string>()] = choice;
                }
                for (const auto& a : d.at("args")) {
                    const auto member = a.at("member").get<std::string>();
                    if (a.at("type") == "motion") {
                        request[member] = {{"position", a.at(end)}, {"param1", 65535}, {"param2", 0}};
                    } else {
                        request[member] = a.at(end);
                    }
                }
                SCOPED_TRACE(request.dump());
                const auto parsed = parse_action(request.dump());
                ASSERT_TRUE(std::holds_alternative<action>(parsed)) << std::get<std::string>(parsed);
                EXPECT_EQ(std::get<action>(parsed).name, name);
                for (const auto& a : d.at("args")) {
                    auto beyond = request;
                    const auto member = a.at("member").get<std::string>();
                    const auto past = std::string(end) == "max" ? a.at("max").get<std::int64_t>() + 1
                                                                : a.at("min").get<std::int64_t>() - 1;
                    if (a.at("type") == "motion") {
                        beyond[member]["position"] = past;
                    } else {
                        beyond[member] = past;
                    }
                    EXPECT_TRUE(std::holds_alternative<std::string>(parse_action(beyond.dump()))) << beyond.dump();
                }
            }
        }
    }
    names.insert({"arm", "jog"});
    EXPECT_EQ(names, std::set<std::string>(action_names().begin(), action_names().end()));
}

// What a successful call means for the page is the panel's table by call: each entry names
// a row, and a row the panel offers that leaves something on outside a mode, or whose
// report the page shows, has its entry; without one its success would change nothing shown
// and what it leaves on would be taken for a mode.
TEST(PanelActions, EveryCallThatChangesThePagesStateHasItsMeaning) {
    std::set<std::string> seen;
    for (const auto& m : call_meanings()) {
        SCOPED_TRACE(m.call);
        EXPECT_TRUE(seen.insert(m.call).second) << "twice";
        const auto* row = zk::host::find_call(m.call);
        ASSERT_NE(row, nullptr) << "no such call";
        EXPECT_EQ(meaning_of(*row), &m);
        EXPECT_EQ(row->device, zk::host::device::focus);
        // What it leaves on is what it switches on: a laser on is undone, a lift put back.
        if (m.on_success.laser == true || m.on_success.lift != nullptr || m.on_success.trigger == true) {
            EXPECT_NE(row->switches_on, nullptr);
        }
        for (const char* member : {m.on_success.power, m.on_success.lift}) {
            if (member != nullptr) {
                const auto args = zk::host::arguments(*row);
                EXPECT_TRUE(std::any_of(args.begin(), args.end(), [&](const zk::host::arg& a) {
                    return std::string(a.action) == member;
                })) << member;
            }
        }
    }
    const std::map<zk::host::call_kind, std::string> shown{{zk::host::call_kind::single_focus, "focus"},
                                                           {zk::host::call_kind::query_result, "result"},
                                                           {zk::host::call_kind::sys_info, "sys_info"}};
    for (const auto& row : zk::host::catalogue()) {
        if (row.action == nullptr || row.device != zk::host::device::focus) {
            continue;
        }
        SCOPED_TRACE(row.call);
        const auto* m = meaning_of(row);
        if (row.switches_on != nullptr && row.mode == nullptr) {
            EXPECT_NE(m, nullptr) << "leaves " << row.switches_on << " on, and no mode";
        }
        if (shown.count(row.reads_as) != 0) {
            ASSERT_NE(m, nullptr);
            ASSERT_NE(m->outcome, nullptr);
            EXPECT_EQ(m->outcome, shown.at(row.reads_as));
        }
    }
    // The page finds a call event's action by its call, and reads what it means from there.
    std::map<std::string, std::string> action_of_call;
    for (const auto& d : describe_actions()) {
        for (const auto& call : d.at("calls")) {
            EXPECT_TRUE(action_of_call.emplace(call.get<std::string>(), d.at("name").get<std::string>()).second)
                << call;
            const auto* row = zk::host::find_call(call.get<std::string>());
            ASSERT_NE(row, nullptr) << call;
            EXPECT_EQ(d.at("name"), row->action);
            // Rows of one action mean the same: the description gives one meaning for them all.
            EXPECT_EQ(meaning_of(*row), meaning_of(*zk::host::find_call(d.at("calls").at(0).get<std::string>())));
            EXPECT_EQ(d.at("on_success").at("mode").is_null(), row->mode == nullptr);
        }
    }
    for (const auto& row : zk::host::catalogue()) {
        EXPECT_EQ(action_of_call.count(row.call), row.action != nullptr ? 1U : 0U) << row.call;
    }
}

// Parses text that is meant to be well formed and records a failure if it is refused. EXPECT is
// used because ASSERT returns without a value and so cannot stand in a function that returns one;
// the caller gets `r` even after a failure.
http_request request(const std::string& text) {
    http_request r;
    const auto bad = parse_request(text, r);
    EXPECT_FALSE(bad.has_value()) << bad->why;
    return r;
}

TEST(PanelHttp, ParsesTheRequestAndRefusesMalformedOnes) {
    const auto r = request(
        "POST /api/action?token=ab&x=1 HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Panel-Token:  t0k \r\n"
        "Accept: a\r\naccept: b\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/action");
    EXPECT_EQ(query_value(r.query, "token"), "ab");
    EXPECT_EQ(query_value(r.query, "tok"), "");
    EXPECT_EQ(*r.header("x-panel-token"), "t0k");
    EXPECT_EQ(*r.header("accept"), "a, b");
    EXPECT_EQ(r.body, "body");

    std::string many_lines = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 1; i < max_head_lines; ++i) {
        // Short lines, far below the byte limit.
        many_lines += 'a';
        many_lines += std::to_string(i);
        many_lines += ": b\r\n";
    }
    const std::string at_line_limit = many_lines + "\r\n";
    const std::string past_line_limit = many_lines + "z: 1\r\n\r\n";
    request(at_line_limit);

    struct bad_case {
        const char* label;
        std::string text;
        int status;
    };
    const bad_case cases[] = {
        {"a line too many", past_line_limit, 431},
        {"a head too large", "GET / HTTP/1.1\r\nX: " + std::string(max_head, 'a') + "\r\n\r\n", 431},
        {"a body too large", "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(max_body + 1) + "\r\n\r\n", 413},
        {"extra word in the request line", "GET / HTTP/1.1 extra\r\n\r\n", 400},
        {"absolute target", "GET http://elsewhere/ HTTP/1.1\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", 400},
        {"two tokens", "GET / HTTP/1.1\r\nX-Panel-Token: a\r\nX-Panel-Token: b\r\n\r\n", 400},
        {"two content types", "POST / HTTP/1.1\r\nContent-Type: a\r\nContent-Type: b\r\n\r\n", 400},
        {"two origins", "GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n", 400},
        {"two Sec-Fetch-Site", "GET / HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nsec-fetch-site: cross-site\r\n\r\n",
         400},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 501},
        // Its size line whole but not the end of the body: the parser, offered those bytes
        // again with nothing new, would assert.
        {"the last chunk cut short", "POST / HTTP/1.1\r\nHost: ab\r\nTransfer-Encoding: chunked\r\n\r\n00\r\n", 400},
        {"no colon", "GET / HTTP/1.1\r\nno colon\r\n\r\n", 400},
        {"control character in the target", "GET /\x01 HTTP/1.1\r\n\r\n", 400},
        {"control character in a value", "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n", 400},
        {"cut short", "GET / HTTP/1.1\r\nHost: a", 400},
        {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        http_request ignored;
        const auto bad = parse_request(c.text, ignored);
        ASSERT_TRUE(bad.has_value());
        EXPECT_EQ(bad->status, c.status) << bad->why;
    }
}

// The type ends at the first ";", spaces around it are dropped and letters become lower case. The
// comparison must be with the whole type: "application/jsonp" and "application/json-patch+json"
// begin with the JSON type but are others, and a JSON type standing in the parameters of
// "text/plain" does not count.
TEST(PanelHttp, MediaTypeIsTheTypeWithoutItsParameters) {
    EXPECT_EQ(media_type("application/json"), "application/json");
    EXPECT_EQ(media_type(" Application/JSON ; charset=utf-8"), "application/json");
    EXPECT_EQ(media_type("application/jsonp"), "application/jsonp");
    EXPECT_EQ(media_type("application/json-patch+json"), "application/json-patch+json");
    EXPECT_EQ(media_type("text/plain;application/json"), "text/plain");
}

TEST(PanelHttp, GuardLetsOnlyTheSessionsOwnRequestsPass) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    const guard g{"127.0.0.1:8123", token, {"/", "/panel.js"}};
    const std::string host = "\r\nHost: 127.0.0.1:8123";
    const std::string with_token = host + "\r\nX-Panel-Token: " + token;
    struct guard_case {
        const char* label;
        std::string head;
        const char* refusal;  // null: passes
    };
    const guard_case cases[] = {
        {"the page, which holds no secret", "GET / HTTP/1.1" + host, nullptr},
        {"the script", "GET /panel.js HTTP/1.1" + host, nullptr},
        {"the page by POST", "POST / HTTP/1.1" + host, "token"},
        {"the page, rebound name", "GET / HTTP/1.1\r\nHost: attacker.example:8123", "Host"},
        // Every other route without the token.
        {"the state", "GET /api/state HTTP/1.1" + host, "token"},
        {"the state, a query that is not the token", "GET /api/state?tokenx=" + token + " HTTP/1.1" + host, "token"},
        {"the events", "GET /api/events HTTP/1.1" + host, "token"},
        {"an action", "POST /api/action HTTP/1.1" + host, "token"},
        {"a path the panel does not have", "GET /anything HTTP/1.1" + host, "token"},
        {"a public path with a query is still that path", "GET /?x=1 HTTP/1.1" + host, nullptr},
        // With the token.
        {"the state with the token", "GET /api/state HTTP/1.1" + with_token, nullptr},
        {"the events, token in the query", "GET /api/events?token=" + token + " HTTP/1.1" + host, nullptr},
        {"an action, same origin",
         "POST /api/action HTTP/1.1" + with_token + "\r\nOrigin: http://127.0.0.1:8123\r\nSec-Fetch-Site: same-origin",
         nullptr},
        {"token one short", "GET /api/state?token=" + token.substr(1) + " HTTP/1.1" + host, "token"},
        {"token one long", "GET /api/state?token=" + token + "0 HTTP/1.1" + host, "token"},
        {"no Host", "GET /api/state?token=" + token + " HTTP/1.1", "Host"},
        {"rebound name", "GET /api/state HTTP/1.1\r\nHost: attacker.example:8123\r\nX-Panel-Token: " + token, "Host"},
        {"other port", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:8124\r\nX-Panel-Token: " + token, "Host"},
        {"other origin", "GET /api/events?token=" + token + " HTTP/1.1" + host + "\r\nOrigin: http://attacker.example",
         "origins"},
        {"cross-site post", "POST /api/action HTTP/1.1" + with_token + "\r\nSec-Fetch-Site: cross-site", "sites"},
        {"the page, reached from a file or another site", "GET / HTTP/1.1" + host + "\r\nSec-Fetch-Site: cross-site",
         nullptr},
        {"the state from another site", "GET /api/state HTTP/1.1" + with_token + "\r\nSec-Fetch-Site: same-site",
         "sites"},
        {"the events, opened from the address bar",
         "GET /api/events?token=" + token + " HTTP/1.1" + host + "\r\nSec-Fetch-Site: none", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto why = g.refuse(request(c.head + "\r\n\r\n"));
        if (c.refusal == nullptr) {
            EXPECT_FALSE(why.has_value()) << *why;
        } else {
            ASSERT_TRUE(why.has_value());
            EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
        }
    }
    EXPECT_FALSE(same_token("", ""));  // a session always has a token; an empty one matches nothing
}

TEST(PanelListen, TakesOneNumericAddressAndNoUnspecifiedOne) {
    struct listen_case {
        const char* text;
        const char* host;  // null: refused
        std::uint16_t port;
        bool loopback;
    };
    const listen_case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", 0, true},
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"[::1]:9000", "[::1]", 9000, true},
        {"192.168.1.5:80", "192.168.1.5", 80, false},
        {"0.0.0.0:0", nullptr, 0, false},
        {"000.000.000.000:0", nullptr, 0, false},
        {"0.0.0.00:0", nullptr, 0, false},
        {"0:0", nullptr, 0, false},
        {"[::]:0", nullptr, 0, false},
        {"[0:0:0:0:0:0:0:0]:0", nullptr, 0, false},
        {"[::ffff:0.0.0.0]:0", nullptr, 0, false},
        {"::1:80", nullptr, 0, false},
        {"localhost:80", nullptr, 0, false},
        {"127.1:80", nullptr, 0, false},
        {"0x7f.0.0.1:80", nullptr, 0, false},
        {"127.0.0.1:65536", nullptr, 0, false},
        {"127.0.0.1:", nullptr, 0, false},
        {"127.0.0.1", nullptr, 0, false},
        {"224.0.0.1:80", nullptr, 0, false},
        {"255.255.255.255:0", nullptr, 0, false},
        {"[ff02::1]:80", nullptr, 0, false},
        {"[::ffff:224.0.0.1]:80", nullptr, 0, false},
        {"[::ffff:255.255.255.255]:80", nullptr, 0, false},
        {"127.0.0.1:00080", nullptr, 0, false},
        {"127.0.0.1:00", nullptr, 0, false},
        {"[::ffff:127.0.0.1]:8080", "[::ffff:127.0.0.1]", 8080, true},
        {"[::ffff:192.168.1.5]:80", "[::ffff:192.168.1.5]", 80, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto a = parse_listen_address(c.text, why);
        if (c.host == nullptr) {
            EXPECT_FALSE(a.has_value()) << a->host;
            EXPECT_FALSE(why.empty());
        } else {
            ASSERT_TRUE(a.has_value()) << why;
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
            EXPECT_EQ(a->loopback, c.loopback);
        }
    }
}

// ---- Relative moves and jogs --------------------------------------------------------------

// Y has bounds of its own, so that a test of Y against X's bounds shows.
constexpr axis_limits test_limits{10000, -10000, 8000, -6000, 5000, 0};

std::optional<move_refusal> refusal_of(const std::variant<std::array<std::int16_t, 3>, move_refusal>& r) {
    return std::holds_alternative<move_refusal>(r) ? std::optional(std::get<move_refusal>(r)) : std::nullopt;
}

TEST(PanelMoves, RelativeTargetsCountFromTheLastTargetAndStayInsideTheLimits) {
    move_planner p(test_limits);
    const auto t0 = move_planner::clock::time_point{} + 1h;
    const auto targets = [&](std::array<std::int32_t, 3> d, std::array<bool, 3> m) {
        const auto r = p.relative(d, m);
        EXPECT_FALSE(refusal_of(r)) << "refused " << refusal_of(r)->target;
        return std::holds_alternative<move_refusal>(r) ? std::array<std::int16_t, 3>{} : std::get<0>(r);
    };

    const auto none = refusal_of(p.relative({100, 0, 0}, {true, false, false}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->why, move_refusal::reason::no_position) << "no upload yet";

    p.reported({100, 0, 0}, t0);
    // Three relative moves of +9000 from X 100: the second would reach 18100.
    EXPECT_EQ(targets({9000, 0, 0}, {true, false, false}), (std::array<std::int16_t, 3>{9100, 0, 0}));
    p.commanded({9100, 0, 0}, {true, false, false}, t0);
    const auto beyond = refusal_of(p.relative({9000, 0, 0}, {true, false, false}));
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->why, move_refusal::reason::beyond_limit);
    EXPECT_EQ(beyond->axis, 0);
    EXPECT_EQ(beyond->target, 18100);
    EXPECT_EQ(beyond->from, move_refusal::base::commanded);

    // Quick jogs add up from the target in flight, not from the position last reported.
    move_planner j(test_limits);
    j.reported({0, 0, 0}, t0);
    for (const int expected : {100, 200, 300}) {
        const auto r = j.relative({0, 100, 0}, {false, true, false});
        ASSERT_FALSE(refusal_of(r));
        EXPECT_EQ(std::get<0>(r)[1], expected);
        j.commanded(std::get<0>(r), {false, true, false}, t0);
        EXPECT_TRUE(j.reported({0, 0, 0}, t0 + 10ms).empty());  // the platform has not moved yet
    }
    // Once it arrives, the reported position is the base again.
    EXPECT_TRUE(j.reported({0, 300, 0}, t0 + 1s).empty());
    j.reported({0, 250, 0}, t0 + 2s);
    EXPECT_EQ(std::get<0>(j.relative({0, 1, 0}, {false, true, false}))[1], 251);
}

// Uploads two seconds late show the platform where it was before the move, standing still:
// that is no sign that the move has ended, and however long they go on saying so, the
// target sent is still tested.
TEST(PanelMoves, LateUploadsDoNotEndAMoveAndBothPlacesAreTested) {
    const auto t0 = move_planner::clock::time_point{} + 1h;
    move_planner p(test_limits);
    p.reported({100, 0, 0}, t0);
    const auto first = p.relative({9000, 0, 0}, {true, false, false});
    ASSERT_FALSE(refusal_of(first));
    p.commanded(std::get<0>(first), {true, false, false}, t0);
    for (int i = 1; i <= 20; ++i) {  // uploads built before the move, for two seconds
        EXPECT_TRUE(p.reported({100, 0, 0}, t0 + std::chrono::milliseconds(100 * i)).empty());
    }
    const auto second = refusal_of(p.relative({9000, 0, 0}, {true, false, false}));
    ASSERT_TRUE(second) << "counted from the stale position 100";
    EXPECT_EQ(second->target, 18100);

    // No upload shows X at 9100 in time: the move stops counting as in flight, and says so.
    const auto overdue = p.reported({100, 0, 0}, t0 + move_planner::arrival_time);
    ASSERT_EQ(overdue.size(), 1U);
    EXPECT_EQ(overdue[0].axis, 0);
    EXPECT_EQ(overdue[0].target, 9100);
    EXPECT_EQ(overdue[0].reported, 100);
    EXPECT_EQ((*p.base())[0], 100) << "a jog now counts from where X was seen";
    // Yet where it was sent still counts: +9000 is beyond the limit from there.
    const auto still = refusal_of(p.relative({9000, 0, 0}, {true, false, false}));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->from, move_refusal::base::commanded);
    EXPECT_EQ(still->start, 9100);
    // And where it was seen counts too: -10200 is inside the limits from 9100, not from 100.
    EXPECT_FALSE(refusal_of(p.relative({-9000, 0, 0}, {true, false, false})));
    const auto low = refusal_of(p.relative({-10200, 0, 0}, {true, false, false}));
    ASSERT_TRUE(low);
    EXPECT_EQ(low->from, move_refusal::base::reported);
    EXPECT_EQ(low->target, -10100);
}

TEST(PanelMoves, RefusesPerAxisInOrderAndOutsideTheSixteenBitRange) {
    const auto t0 = move_planner::clock::time_point{} + 1h;
    struct move_case {
        const char* label;
        std::array<std::int16_t, 3> at;
        std::array<std::int32_t, 3> by;
        std::optional<move_refusal::reason> why;
        int axis;
    };
    const move_case cases[] = {
        {"inside", {0, 0, 0}, {10000, -6000, 5000}, std::nullopt, 0},
        {"X one past its top", {1, 0, 0}, {10000, 0, 0}, move_refusal::reason::beyond_limit, 0},
        {"Y one below its own bottom", {0, -1, 0}, {0, -6000, 0}, move_refusal::reason::beyond_limit, 1},
        {"Y one past its own top, inside X's", {0, 1, 0}, {0, 8000, 0}, move_refusal::reason::beyond_limit, 1},
        {"Z below 0", {0, 0, 0}, {0, 0, -1}, move_refusal::reason::beyond_limit, 2},
        {"X is tested before Z", {0, 0, 0}, {20000, 0, 9000}, move_refusal::reason::beyond_limit, 0},
        {"an axis that does not move is not tested", {0, 9000, 0}, {100, 0, 0}, std::nullopt, 0},
        {"nor is Z outside its limits when X jogs", {0, 0, -50}, {-100, 0, 0}, std::nullopt, 0},
        {"beyond 16 bits", {32000, 0, 0}, {1000, 0, 0}, move_refusal::reason::beyond_range, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const bool unlimited = c.why == move_refusal::reason::beyond_range;
        move_planner p(unlimited ? std::nullopt : std::optional<axis_limits>(test_limits));
        p.reported(c.at, t0);
        const std::array<bool, 3> moving{c.by[0] != 0, c.by[1] != 0, c.by[2] != 0};
        const auto r = p.relative(c.by, moving);
        if (!c.why) {
            EXPECT_FALSE(refusal_of(r)) << "refused on "
                                        << "XYZ"[refusal_of(r)->axis];
        } else {
            ASSERT_TRUE(refusal_of(r));
            EXPECT_EQ(refusal_of(r)->why, *c.why);
            EXPECT_EQ(refusal_of(r)->axis, c.axis);
        }
    }
}

// ---- The device thread -----------------------------------------------------------------

// A gate the worker's first job waits at, so that the test can queue behind it.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;
    void wait() {
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void until_reached() {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return reached; });
    }
    void release() {
        const std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// Behind the call under way: what only stops first, then what only reads, then the rest,
// each in the order asked; only the last lane is bounded.
TEST(PanelWorker, RunsStopsThenReadsThenTheRestAndBoundsOnlyTheRest) {
    gate g;
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](const char* what) {
        return [&, what] {
            const std::lock_guard lock(m);
            order.emplace_back(what);
        };
    };
    device_worker w;
    ASSERT_TRUE(w.submit([&] { g.wait(); }));
    g.until_reached();
    for (const char* job : {"job1", "job2", "job3", "job4"}) {
        EXPECT_TRUE(w.submit(note(job)));
    }
    EXPECT_FALSE(w.submit(note("job5"))) << "the fifth waiting call is refused as busy";
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(w.submit_read(note(i == 0 ? "read1" : "read")));
    }
    EXPECT_TRUE(w.submit_stop(note("stop1")));
    EXPECT_TRUE(w.submit_stop(note("stop2")));
    g.release();
    const std::vector<std::string> lanes{"stop1", "stop2", "read1", "read", "read", "read", "read",
                                         "read",  "read",  "read",  "job1", "job2", "job3", "job4"};
    for (int i = 0; i < 500; ++i) {
        {
            const std::lock_guard lock(m);
            if (order.size() >= lanes.size()) {
                break;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    w.stop();
    const std::lock_guard lock(m);
    EXPECT_EQ(order, lanes);
}

// The stop lets the call under way end, drops what waits (destroying it unrun, which is
// how a dropped call's request gets its answer) and then runs the last call.
TEST(PanelWorker, StopEndsTheCallUnderWayDropsTheQueueAndRunsTheLastCall) {
    gate g;
    std::atomic<bool> queued_ran{false};
    std::atomic<bool> under_way_ended{false};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::vector<std::string> seen;
    device_worker w;
    ASSERT_TRUE(w.submit([&] {
        g.wait();
        under_way_ended = true;
    }));
    g.until_reached();
    ASSERT_TRUE(w.submit([&queued_ran, token] { queued_ran = true; }));
    ASSERT_TRUE(w.submit_read([&queued_ran, token] { queued_ran = true; }));
    token.reset();
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        g.release();
    });
    w.stop([&] { seen.emplace_back(under_way_ended ? "last after the call" : "last before the call ended"); });
    opener.join();
    EXPECT_FALSE(queued_ran.load());
    EXPECT_TRUE(watch.expired()) << "the dropped calls are destroyed";
    EXPECT_EQ(seen, std::vector<std::string>{"last after the call"});
    EXPECT_FALSE(w.submit_stop([] {})) << "nothing is taken after the stop";
}

// ---- The server's limits, over real sockets ----------------------------------------------

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A server on 127.0.0.1 whose handler answers every request with "done".
struct served {
    explicit served(server_limits limits) {
        std::string why;
        const auto where = parse_listen_address("127.0.0.1:0", why);
        server = http_server::listen(*where, why, limits);
        EXPECT_TRUE(server) << why;
        authority = "127.0.0.1:" + std::to_string(server->port());
        server->start(guard{authority, token, {}}, [](const http_request&) {
            http_reply r;
            r.busy_when_full = [](const auto& answer) { answer(text_response(200, "done")); };
            return r;
        });
    }
    ~served() { server->stop(); }
    served(const served&) = delete;
    served& operator=(const served&) = delete;

    tcp::socket connect() {
        tcp::socket s(io);
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
        return s;
    }
    // Sends a whole request with the token that asks for its connection to be closed, and
    // returns the whole answer.
    std::string ask(tcp::socket& s) {
        net::write(s, net::buffer(request("Connection: close\r\n")));
        return read_all(s);
    }
    std::string request(const std::string& more = {}, bool with_token = true) const {
        return "GET /x HTTP/1.1\r\nHost: " + authority + "\r\n" +
               (with_token ? "X-Panel-Token: " + token + "\r\n" : std::string()) + more + "\r\n";
    }
    // One answer, read by its length, the connection left as the server leaves it.
    static boost::beast::http::response<boost::beast::http::string_body> answer(tcp::socket& s) {
        boost::beast::flat_buffer buffer;
        boost::beast::http::response<boost::beast::http::string_body> r;
        boost::system::error_code ec;
        boost::beast::http::read(s, buffer, r, ec);
        return r;
    }
    // Whether the server has sent anything on `s` (or closed it) within `wait`.
    static bool hears_within(tcp::socket& s, std::chrono::milliseconds wait) {
        s.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            char c = 0;
            boost::system::error_code ec;
            const auto n = s.receive(net::buffer(&c, 1), tcp::socket::message_peek, ec);
            if (ec != net::error::would_block || n > 0) {
                s.non_blocking(false);
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                s.non_blocking(false);
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    static std::string read_all(tcp::socket& s) {
        std::string out;
        boost::system::error_code ec;
        char buffer[4096];
        for (;;) {
            const auto n = s.read_some(net::buffer(buffer), ec);
            if (ec) {
                return out;
            }
            out.append(buffer, n);
        }
    }

    // Never run: the sockets are used with blocking calls only, and the context is there because
    // each socket needs one.
    net::io_context io;
    std::string token = "0123456789abcdef0123456789abcdef";
    std::string authority;
    std::unique_ptr<http_server> server;
};

// The head is left unfinished inside its Host line and then fed one byte every 100 ms. The four
// bytes take about 400 ms, longer than the 300 ms allowed for the request.
TEST(PanelServer, ClosesAConnectionThatDoesNotSendItsRequestInTime) {
    server_limits limits;
    limits.request_deadline = 300ms;
    served s(limits);
    auto slow = s.connect();
    net::write(slow, net::buffer(std::string("GET /x HTTP/1.1\r\nHost: ")));
    // The deadline covers the whole request: a byte now and then does not extend it.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        boost::system::error_code ec;
        // By the last rounds the server may have closed the connection. The overload with an error
        // code lets such a write fail quietly, where the other would throw and end the test.
        net::write(slow, net::buffer(std::string("1")), ec);
    }
    const auto answer = served::read_all(slow);  // returns once the server has closed it
    EXPECT_EQ(answer.find("done"), std::string::npos) << answer;
}

// Connections made together are closed over a while, never before the deadline: a crowd of
// slow clients does not come back in one burst that an authenticated request queues behind.
TEST(PanelServer, SpreadsTheDeadlinesOfConnectionsMadeTogether) {
    server_limits limits;
    limits.request_deadline = 400ms;
    served s(limits);
    constexpr int crowd = 16;
    std::vector<tcp::socket> sockets;
    std::vector<std::chrono::steady_clock::time_point> connected;
    for (int i = 0; i < crowd; ++i) {
        connected.push_back(std::chrono::steady_clock::now());
        sockets.push_back(s.connect());
    }
    std::vector<double> closed_after(crowd);
    std::vector<std::thread> readers;
    for (int i = 0; i < crowd; ++i) {
        readers.emplace_back([&, i] {
            served::read_all(sockets[i]);
            closed_after[i] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - connected[i]).count();
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    const auto [first, last] = std::minmax_element(closed_after.begin(), closed_after.end());
    EXPECT_GE(*first, 395.0) << "closed before its deadline";
    // Deadlines from 400 to 600 ms: a spread of under 100 ms means they came as one.
    EXPECT_GE(*last - *first, 100.0) << "first " << *first << " ms, last " << *last << " ms";
}

// Every waiting place taken, the server accepts no more: the next connection waits in the
// system's queue until a place frees, and nobody who waits is dropped to make room.
TEST(PanelServer, StopsAcceptingWhileEveryWaitingPlaceIsTaken) {
    server_limits limits;
    limits.waiting = 3;
    limits.request_deadline = 60s;  // only a client that goes can free a place here
    served s(limits);
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(s.connect());
    }
    std::this_thread::sleep_for(300ms);
    auto third = s.connect();
    EXPECT_NE(s.ask(third).find("done"), std::string::npos) << "the third of three places";

    idle.push_back(s.connect());
    std::this_thread::sleep_for(300ms);  // accepted: every place is taken
    auto fourth = s.connect();
    net::write(fourth, net::buffer(s.request("Connection: close\r\n")));
    EXPECT_FALSE(served::hears_within(fourth, 500ms)) << "accepted beyond the places";
    EXPECT_FALSE(served::hears_within(idle.front(), 10ms)) << "a waiting connection was dropped to make room";

    idle.front().close();  // a place frees
    EXPECT_NE(served::read_all(fourth).find("done"), std::string::npos);
}

// A request with the token keeps its connection open, and the next request on it is
// answered however many wait for places; without the token, or beyond the kept places, the
// answer closes its connection.
TEST(PanelServer, KeepsTheConnectionOfARequestWithTheTokenOpenForTheNext) {
    server_limits limits;
    limits.waiting = 2;
    limits.kept = 1;
    limits.request_deadline = 60s;
    served s(limits);
    auto page = s.connect();
    net::write(page, net::buffer(s.request()));
    auto first = served::answer(page);
    EXPECT_EQ(first.body(), "done\n");
    EXPECT_EQ(first[boost::beast::http::field::connection], "keep-alive");

    auto other = s.connect();
    net::write(other, net::buffer(s.request()));
    EXPECT_EQ(served::answer(other)[boost::beast::http::field::connection], "close") << "beyond the kept places";
    EXPECT_EQ(served::read_all(other), "") << "and closed";
    auto stranger = s.connect();
    net::write(stranger, net::buffer(s.request({}, false)));
    EXPECT_EQ(served::answer(stranger)[boost::beast::http::field::connection], "close") << "without the token";

    std::vector<tcp::socket> crowd;
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(s.connect());  // two places, four in the system's queue
    }
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
        net::write(page, net::buffer(s.request()));
        EXPECT_EQ(served::answer(page).body(), "done\n") << "request " << i + 2 << " on the kept connection";
    }
}

TEST(PanelServer, AnswersBusyBeyondTheLimitOfAnswersAtWork) {
    server_limits limits;
    limits.at_work = 0;
    served s(limits);
    auto c = s.connect();
    const auto answer = s.ask(c);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0U) << answer;
}

// A server whose handler streams on /stream (pieces of 64 KiB, at most `pieces` of them),
// hands /later answers to the test and answers the rest deferred.
struct streaming_server {
    explicit streaming_server(server_limits limits, std::size_t pieces = 1) {
        std::string why;
        server = http_server::listen(*parse_listen_address("127.0.0.1:0", why), why, limits);
        EXPECT_TRUE(server) << why;
        authority = "127.0.0.1:" + std::to_string(server->port());
        server->start(guard{authority, token, {}}, [this, pieces](const http_request& r) {
            http_reply reply;
            if (r.path == "/stream") {
                reply.head = {200, "text/event-stream", {}};
                reply.stream = [this, pieces](const stream_writer& write, const std::atomic<bool>& stopping) {
                    const std::string piece(65536, 'x');
                    for (std::size_t i = 0; i < pieces && !stopping.load(); ++i) {
                        if (!write(piece)) {
                            closed = true;
                            return;
                        }
                        streamed += piece.size();
                    }
                    while (!stopping.load() && write(":\n\n")) {
                        std::this_thread::sleep_for(50ms);
                    }
                    closed = true;
                };
            } else if (r.path == "/slow-start") {
                reply.head = {200, "text/event-stream", {}};
                reply.stream = [this](const stream_writer& write, const std::atomic<bool>&) {
                    std::this_thread::sleep_for(300ms);
                    started = true;
                    (void)write(":\n\n");
                };
            } else if (r.path == "/later") {
                reply.head = text_response(202, "on its way");
                reply.head_when_full = [this](std::function<void(http_response)> answer) {
                    const std::lock_guard lock(mutex);
                    answers.push_back(std::move(answer));
                };
            } else {
                reply.busy_when_full = [](const auto& answer) { answer(text_response(200, "done")); };
            }
            return reply;
        });
    }
    ~streaming_server() { server->stop(); }
    streaming_server(const streaming_server&) = delete;
    streaming_server& operator=(const streaming_server&) = delete;

    std::unique_ptr<tcp::socket> ask(const std::string& path) {
        auto s = std::make_unique<tcp::socket>(io);
        s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nX-Panel-Token: " + token +
                                "\r\nConnection: close\r\n\r\n";
        net::write(*s, net::buffer(req));
        return s;
    }
    static std::string first_line(tcp::socket& s) {
        std::string out;
        char c = 0;
        boost::system::error_code ec;
        while (out.find("\r\n") == std::string::npos && s.read_some(net::buffer(&c, 1), ec) == 1 && !ec) {
            out += c;
        }
        return out;
    }
    // The answers handed to the test, once there are `n` or after 2 s.
    std::size_t answers_waiting(std::size_t n = 2) {
        for (int i = 0; i < 100; ++i) {
            {
                const std::lock_guard lock(mutex);
                if (answers.size() >= n) {
                    break;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        const std::lock_guard lock(mutex);
        return answers.size();
    }

    net::io_context io;
    std::string token = "0123456789abcdef0123456789abcdef";
    std::string authority;
    std::unique_ptr<http_server> server;
    std::mutex mutex;
    std::vector<std::function<void(http_response)>> answers;
    std::atomic<bool> closed{false};
    std::atomic<bool> started{false};
    std::atomic<std::size_t> streamed{0};
};

// A stream's head goes out with its first piece: what the stream does before that piece
// (the panel counts a page that follows the events) has happened once the client holds the
// 200, so a page that has its answer can arm at once.
TEST(PanelServer, SendsAStreamsHeadWithItsFirstPiece) {
    streaming_server s(server_limits{});
    auto page = s.ask("/slow-start");
    EXPECT_EQ(streaming_server::first_line(*page).rfind("HTTP/1.1 200", 0), 0U);
    EXPECT_TRUE(s.started.load()) << "the head went out before the stream had begun";
}

// Event streams are counted against their own limit; answers that wait on a device without
// a thread (what only stops or switches off) take no place of the busy ones, and beyond
// their own bound get their head at once.
TEST(PanelServer, CountsStreamsAndAnswersStopsApartFromTheBusyPlaces) {
    server_limits limits;
    limits.streams = 1;
    limits.at_work = 0;  // every answer that waits is busy
    limits.handed_on = 1;
    streaming_server s(limits);

    auto first = s.ask("/stream");
    EXPECT_EQ(streaming_server::first_line(*first).rfind("HTTP/1.1 200", 0), 0U);
    auto second = s.ask("/stream");
    EXPECT_EQ(served::read_all(*second).rfind("HTTP/1.1 503", 0), 0U) << "the stream limit counts";

    auto busy = s.ask("/x");
    EXPECT_EQ(served::read_all(*busy).rfind("HTTP/1.1 503", 0), 0U);
    auto stop = s.ask("/later");
    auto stop_again = s.ask("/later");
    EXPECT_EQ(served::read_all(*stop_again).rfind("HTTP/1.1 202", 0), 0U) << "beyond its bound: at once";
    ASSERT_EQ(s.answers_waiting(), 2U) << "the work is handed on either way";
    {
        const std::lock_guard lock(s.mutex);
        s.answers[0](text_response(200, "switched off"));
        s.answers[0](text_response(500, "a second answer is dropped"));
    }
    const auto answered = served::read_all(*stop);
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0U) << answered;
    EXPECT_NE(answered.find("switched off"), std::string::npos);
}

// Answers that wait are counted while they wait, and no longer once sent: with one place,
// each of several stops asked one after the other gets its own answer, not the head.
TEST(PanelServer, FreesThePlaceOfAnAnswerThatWaitedOnceItIsSent) {
    server_limits limits;
    limits.handed_on = 1;
    streaming_server s(limits);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto stop = s.ask("/later");
        s.answers_waiting(static_cast<std::size_t>(i) + 1);
        {
            const std::lock_guard lock(s.mutex);
            ASSERT_EQ(s.answers.size(), static_cast<std::size_t>(i) + 1);
            s.answers.back()(text_response(200, "switched off"));
        }
        EXPECT_EQ(served::read_all(*stop).rfind("HTTP/1.1 200", 0), 0U);
    }
}

// An answer under way is no waiting connection: a crowd that takes every waiting place
// meanwhile does not drop it, and it arrives.
TEST(PanelServer, DeliversAnAnswerUnderWayWhateverCrowdComesMeanwhile) {
    server_limits limits;
    limits.waiting = 2;
    limits.request_deadline = 60s;
    streaming_server s(limits);
    auto stop = s.ask("/later");
    ASSERT_EQ(s.answers_waiting(1), 1U);
    std::vector<tcp::socket> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.emplace_back(s.io);
        crowd.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.server->port()));
    }
    std::this_thread::sleep_for(300ms);
    {
        const std::lock_guard lock(s.mutex);
        ASSERT_EQ(s.answers.size(), 1U);
        s.answers[0](text_response(200, "switched off"));
    }
    const auto answered = served::read_all(*stop);
    EXPECT_NE(answered.find("switched off"), std::string::npos) << answered;
}

// A page that stops reading its stream: what the server takes for it is bounded by the
// stream's small send buffer, and the stream is closed once it makes no progress.
TEST(PanelServer, ClosesAStreamThatIsNotRead) {
    server_limits limits;
    limits.stream_stall = 300ms;
    limits.stream_send_buffer = 16384;
    streaming_server s(limits, 512);  // 32 MiB at most
    auto unread = s.ask("/stream");
    for (int i = 0; i < 500 && !s.closed.load(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(s.closed.load());
    EXPECT_LT(s.streamed.load(), std::size_t{4} << 20) << "bytes the server took for a reader that reads nothing";
}

}  // namespace
}  // namespace zk::panel
