// What the panel's server checks before anything reaches a device: the actions the page
// may send, the request head, and the guard (Host, token, origin).
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "panel/panel_actions.hpp"
#include "panel/panel_server.hpp"

namespace zk::panel {
namespace {

struct action_case {
    const char* label;
    const char* body;
    const char* refusal;  // a piece of the reason, or null when the action is accepted
};

TEST(PanelActions, AcceptsWhatIsInRangeAndRefusesTheRestWithAReason) {
    const action_case cases[] = {
        {"laser on", R"({"action":"laser_on","power":255})", nullptr},
        {"power too high", R"({"action":"laser_on","power":256})", "power 256 is out of range (an integer from 0 to 255)"},
        {"power negative", R"({"action":"laser_power","power":-1})", "power -1 is out of range"},
        {"power as text", R"({"action":"laser_on","power":"50"})", "power must be a number"},
        {"power fractional", R"({"action":"laser_on","power":50.5})", "power must be a number"},
        {"power huge", R"({"action":"laser_on","power":18446744073709551615})", "out of range"},
        {"power missing", R"({"action":"laser_on"})", "power is missing"},
        {"extra member", R"({"action":"laser_off","power":1})", "unknown member \"power\""},
        {"deadline 0 would wait for good", R"({"action":"single_focus","deadline_ms":0})", "out of range"},
        {"deadline at its longest", R"({"action":"single_focus","deadline_ms":30000})", nullptr},
        {"position beyond 16 bits", R"({"action":"move_axis","axis":"x","position":40000})", "position 40000 is out of range"},
        {"unknown axis", R"({"action":"move_axis","axis":"w","position":1})", "axis must be one of \"x\", \"y\", \"z\""},
        {"three axes", R"({"action":"move_xyz","mode":"rel","x":{"position":-5},"y":{"position":0,"param1":65535},"z":{"position":1,"param2":2}})", nullptr},
        {"three axes, one missing", R"({"action":"move_xyz","mode":"abs","x":{"position":1},"y":{"position":1}})", "z is missing"},
        {"three axes, param out of range", R"({"action":"move_xyz","mode":"abs","x":{"position":1},"y":{"position":1},"z":{"position":1,"param1":65536}})", "z.param1 65536 is out of range"},
        {"three axes, bad mode", R"({"action":"move_xyz","mode":"sideways","x":{"position":1},"y":{"position":1},"z":{"position":1}})", "mode must be one of"},
        {"jog of 0", R"({"action":"jog","axis":"z","step":0})", "step must not be 0"},
        {"arm with a number", R"({"action":"arm","armed":1})", "armed must be true or false"},
        {"unknown action", R"({"action":"power_off"})", "unknown action \"power_off\""},
        {"no action", R"({"power":1})", "names no action"},
        {"not an object", R"([1,2])", "must be a JSON object"},
        {"not JSON", R"({"action":)", "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = parse_action(std::string(c.body));
        if (c.refusal == nullptr) {
            EXPECT_TRUE(std::holds_alternative<action>(r)) << std::get<std::string>(r);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_NE(std::get<std::string>(r).find(c.refusal), std::string::npos) << std::get<std::string>(r);
        }
    }
}

TEST(PanelActions, CarriesTheValuesAndGatesWhatMovesOrEmits) {
    const auto r = parse_action(std::string(
        R"({"action":"move_xyz","mode":"rel","x":{"position":-32768},"y":{"position":32767,"param1":7},"z":{"position":0,"param2":9}})"));
    ASSERT_TRUE(std::holds_alternative<action>(r));
    const auto& a = std::get<action>(r);
    EXPECT_TRUE(a.relative);
    EXPECT_EQ(a.xyz[0].position, -32768);
    EXPECT_EQ(a.xyz[1].position, 32767);
    EXPECT_EQ(a.xyz[1].param1, 7);
    EXPECT_EQ(a.xyz[2].param2, 9);

    for (const auto kind : {action_kind::laser_on, action_kind::laser_off, action_kind::laser_power, action_kind::lift,
                            action_kind::single_focus, action_kind::trigger_set, action_kind::trigger_fire,
                            action_kind::move_axis, action_kind::move_xyz, action_kind::jog}) {
        EXPECT_TRUE(needs_arming(kind)) << action_name(kind);
    }
    for (const auto kind : {action_kind::arm, action_kind::query_result, action_kind::sys_info}) {
        EXPECT_FALSE(needs_arming(kind)) << action_name(kind);
    }
}

http_request head(const std::string& text) {
    http_request r;
    const auto bad = parse_head(text, r);
    EXPECT_FALSE(bad.has_value()) << *bad;
    return r;
}

TEST(PanelHttp, ParsesTheHeadAndRefusesMalformedOnes) {
    const auto r = head("POST /api/action?token=ab&x=1 HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Panel-Token:  t0k \r\n"
                        "Accept: a\r\naccept: b");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/action");
    EXPECT_EQ(query_value(r.query, "token"), "ab");
    EXPECT_EQ(query_value(r.query, "tok"), "");
    EXPECT_EQ(*r.header("x-panel-token"), "t0k");
    EXPECT_EQ(*r.header("accept"), "a, b");

    const char* malformed[] = {
        "GET / HTTP/1.1 extra",
        "GET http://elsewhere/ HTTP/1.1",
        "GET / HTTP/2",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b",
        "GET / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2",
        "GET / HTTP/1.1\r\nX-Panel-Token: a\r\nX-Panel-Token: b",
        "GET / HTTP/1.1\r\n folded: line",
        "GET / HTTP/1.1\r\nno colon",
        "GET /\x01 HTTP/1.1",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        http_request ignored;
        EXPECT_TRUE(parse_head(text, ignored).has_value());
    }
}

TEST(PanelHttp, GuardLetsOnlyTheSessionsOwnRequestsPass) {
    const guard g{"127.0.0.1:8123", "0123456789abcdef0123456789abcdef"};
    struct guard_case {
        const char* label;
        const char* head;
        const char* refusal;  // null: passes
    };
    const guard_case cases[] = {
        {"token in the query", "GET /?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1:8123", nullptr},
        {"token in the header, same origin",
         "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Panel-Token: 0123456789abcdef0123456789abcdef\r\n"
         "Origin: http://127.0.0.1:8123\r\nSec-Fetch-Site: same-origin",
         nullptr},
        {"no token", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8123", "token"},
        {"token one short", "GET /?token=0123456789abcdef0123456789abcde HTTP/1.1\r\nHost: 127.0.0.1:8123", "token"},
        {"token one long", "GET /?token=0123456789abcdef0123456789abcdef0 HTTP/1.1\r\nHost: 127.0.0.1:8123", "token"},
        {"no Host", "GET /?token=0123456789abcdef0123456789abcdef HTTP/1.1", "Host"},
        {"rebound name", "GET /?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: attacker.example:8123", "Host"},
        {"other port", "GET /?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1:8124", "Host"},
        {"other origin",
         "GET /api/events?token=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n"
         "Origin: http://attacker.example",
         "origins"},
        {"cross-site post",
         "POST /api/action HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Panel-Token: 0123456789abcdef0123456789abcdef\r\n"
         "Sec-Fetch-Site: cross-site",
         "sites"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto why = g.refuse(head(c.head));
        if (c.refusal == nullptr) {
            EXPECT_FALSE(why.has_value()) << *why;
        } else {
            ASSERT_TRUE(why.has_value());
            EXPECT_NE(why->find(c.refusal), std::string::npos) << *why;
        }
    }
    EXPECT_FALSE(same_token("", ""));  // a session always has a token; an empty one matches nothing
}

}  // namespace
}  // namespace zk::panel
