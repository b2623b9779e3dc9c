// The host side's reports: how a composed text is read back, the English of the libraries'
// texts, and the one JSON shape of a call report.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/report.hpp"

namespace {

using zk::host::call_kind;
using zk::host::call_report;
using zk::host::device;

// The last member marks the text as a format. In the English, N holds the place of the number: a
// device text ending in 7 is glossed "device error code 7".
constexpr zk::text_entry failed{"focus_failed_format", "单次对焦失败，设备错误码:%u",
                                "single focus failed, device error code N", true};
// Unlike the entry above, this format has text after its number, so a match must check both ends.
constexpr zk::text_entry framed{"framed", "<%u>", "number N in brackets", true};

TEST(ComposedNumber, IsWhatStandsForTheFormatsNumber) {
    struct number_case {
        const char* label;
        // The plain entry in the last row is a temporary. Brace initialisation of the array keeps
        // it alive as long as the array; a constructor on this struct would end that.
        const zk::text_entry& entry;
        std::string text;
        std::optional<std::string> number;
    };
    // The fixed text on both sides of %u must match and what is left must be digits alone: "<12>"
    // leaves "12", while "<12" lacks the closing bracket and gives nothing. The number stays text,
    // so 99999999999, too large for 32 bits, comes back whole.
    const number_case cases[] = {
        {"device code", failed, "单次对焦失败，设备错误码:7", "7"},
        {"largest code", failed, "单次对焦失败，设备错误码:255", "255"},
        {"a number beyond 32 bits is still digits", failed, "单次对焦失败，设备错误码:99999999999", "99999999999"},
        {"no number", failed, "单次对焦失败，设备错误码:", std::nullopt},
        {"a sign", failed, "单次对焦失败，设备错误码:-7", std::nullopt},
        {"not digits", failed, "单次对焦失败，设备错误码:7x", std::nullopt},
        {"another text", failed, "单次对焦被设备拒绝", std::nullopt},
        {"text after the number", framed, "<12>", "12"},
        {"text after the number missing", framed, "<12", std::nullopt},
        {"an entry that is no format", {"plain", "<%u>", "plain", false}, "<12>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(zk::host::composed_number(c.entry, c.text), c.number);
    }
}

TEST(EnglishFor, GlossesEveryTextOfBothLibraries) {
    // An empty gloss means no translation was found, as for a format whose number is missing.
    const std::pair<std::string, std::string> cases[] = {
        {"单次对焦失败，设备错误码:7", "single focus failed, device error code 7"},
        {"单次对焦被设备拒绝", "single focus refused by the device"},
        {"串口未打开", "serial port not open or gone"},
        {"X轴超出限位", "X axis beyond its limit"},
        {"CRC校验失败", "CRC check failed"},
        {"单次对焦失败，设备错误码:", ""},
        {"something else", ""},
    };
    for (const auto& [text, english] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zk::host::english_for(text), english);
    }
}

call_report failed_focus() {
    call_report r{device::focus, "focus_single_focus", {}, call_kind::single_focus, -6, "单次对焦失败，设备错误码:7"};
    return r;
}

TEST(CallReportJson, IsOneShapeInOrder) {
    // Compared as text, not as parsed values, because the order of the members is part of what is
    // checked.
    EXPECT_EQ(zk::host::dump(zk::host::json(failed_focus())),
              R"({"device":"focus","call":"focus_single_focus","args":[],"result":-6,"ok":false,)"
              R"("meaning":"focus failed or refused, or not sent","error":"单次对焦失败，设备错误码:7",)"
              R"("error_en":"single focus failed, device error code 7"})");

    call_report read{device::focus, "focus_query_result", {}, call_kind::query_result, 0};
    // Of each field's two numbers only the second is written as the value: kind gives 2, and
    // 0xFFFE gives 65534.
    read.record = {{"kind", 1, 2, {}}, {"value", 2, 0xFFFE, {}}};
    EXPECT_EQ(zk::host::dump(zk::host::json(read)),
              R"({"device":"focus","call":"focus_query_result","args":[],"result":0,"ok":true,)"
              R"("meaning":"result frame read","error":null,"error_en":null,"record":{"kind":2,"value":65534}})");

    call_report upload{device::axis, "axis_read_upload", {}, call_kind::axis_upload, 0};
    // A field that holds bytes is written as an array of them, in place of its number.
    upload.record = {{"bytes7", 0, 0, {1, 2, 255}}};
    EXPECT_NE(zk::host::dump(zk::host::json(upload)).find(R"("record":{"bytes7":[1,2,255]})"), std::string::npos);

    call_report move{device::axis, "axis_xyz_abs_move", {"1", "2", "3"}, call_kind::axis_move, 24};
    // Once motions are set, they stand in args instead of the argument texts "1", "2" and "3".
    move.motions = {{'x', -5, 1, 2}};
    EXPECT_EQ(
        zk::host::dump(zk::host::json(move)),
        R"({"device":"axis","call":"axis_xyz_abs_move","args":[{"axis":"x","position":-5,"param1":1,)"
        R"("param2":2}],"result":24,"ok":true,"meaning":"frame written, 24 bytes","error":null,"error_en":null})");

    call_report stopped{device::focus, "focus_single_focus_timeout", {"0"}, call_kind::single_focus};
    // An interrupted call has no result to report, so result, ok, meaning and both error members
    // are left out, not written as null.
    stopped.interrupted = true;
    EXPECT_EQ(zk::host::dump(zk::host::json(stopped)),
              R"({"device":"focus","call":"focus_single_focus_timeout","args":["0"],"interrupted":true})");
}

// The panel's value type (keys sorted) takes the same to_json: the same members and values.
TEST(CallReportJson, TheSameForEitherValueType) {
    const nlohmann::json sorted = failed_focus();
    // Parsing into the sorted type drops the order, so only members and values are compared.
    EXPECT_EQ(sorted, nlohmann::json::parse(zk::host::dump(zk::host::json(failed_focus()))));
    EXPECT_EQ(sorted["error_en"], "single focus failed, device error code 7");
}

TEST(Dump, ReplacesEachByteThatIsNotUtf8) {
    zk::host::json j = zk::host::json::object();
    // Keys are repaired as well as values. Replacement goes byte by byte: the four bytes after x,
    // an overlong pair and a character cut short, become four replacement characters, not two.
    j["a\xFF"] = std::string("x\xC0\xAF\xE4\xB8");
    // An encoded surrogate is no valid UTF-8, so its three bytes become three replacements. The
    // control byte 0x01 is valid, and is escaped instead of replaced.
    j["list"] = zk::host::json::array({"\xED\xA0\x80", "中\x01"});
    const auto text = zk::host::dump(j);
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    EXPECT_EQ(text,
              "{\"a\xEF\xBF\xBD\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
              "\"list\":[\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"中\\u0001\"]}");
}

}  // namespace
