// The programs end to end: zkctl against its built-in simulators, zkdev on a pseudo-terminal,
// and the C and Python examples against zkdev.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tool_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using zk::test::contains;
using zk::test::count_of;
using zk::test::describe;
using zk::test::finished;
using zk::test::run;
using zk::test::temp_folder;
using zk::test::zkctl;
using zk::test::zkdev;
using zk::test::zkdev_process;

finished zkctl_run(std::vector<std::string> args) {
    args.insert(args.begin(), zkctl);
    return run(args);
}

struct cli_case {
    const char* label;
    std::vector<std::string> args;
    int status;
    // Texts looked for in standard output, in no particular order. JsonIsOneObjectPerCall uses the
    // same struct more strictly: it takes exactly one text and wants the output to begin with it.
    std::vector<std::string> out_has;
};

// Runs zkctl on each case: its exit status, and each text its output must hold.
template <std::size_t n>
void expect_cli_cases(const cli_case (&cases)[n]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = zkctl_run(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        for (const auto& part : c.out_has) {
            EXPECT_TRUE(contains(r.out, part)) << "missing: " << part << "\n" << describe(r);
        }
    }
}

// The exit status follows the sign of the result: 0 for 0 or more, so the move that returns 24,
// the bytes written, counts as success, and 1 for a negative result such as -6, -7 or -8. Record
// lines show a value in hexadecimal and in decimal: 0x0103 is 1 * 256 + 3 = 259.
TEST(Zkctl, PrintsResultMeaningAndErrorText) {
    const cli_case cases[] = {
        {"acknowledged command",
         {"focus", "--sim", "laser-on", "50"},
         0,
         {"focus_laser_on(50)\n  -> 0  acknowledged\n"}},
        {"hexadecimal argument", {"focus", "--sim", "laser-power", "0x32"}, 0, {"focus_laser_power(50)\n"}},
        {"refused command, no text of its own",
         {"focus", "--sim", "--sim-status", "0xA7=0", "laser-off"},
         1,
         {"  -> -6  refused by the controller, or not sent\n"}},
        {"failed focus with its device code",
         {"focus", "--sim", "--sim-fail", "7", "single-focus"},
         1,
         {"  -> -6  focus failed or refused, or not sent\n",
          "  error: 单次对焦失败，设备错误码:7 (single focus failed, device error code 7)\n"}},
        {"focus with a deadline",
         {"focus", "--sim", "single-focus", "--timeout", "3000"},
         0,
         {"focus_single_focus_timeout(3000)\n  -> 0  focus succeeded\n"}},
        {"system information record",
         {"focus", "--sim", "sys-info"},
         0,
         {"  -> 0  system information read\n", "  word1    0x0103  259\n", "  word11   0x2A17  10775\n"}},
        {"result query",
         {"focus", "--sim", "--sim-results-every", "100", "query-result"},
         0,
         {"  kind     0x03    3\n"}},
        {"three-axis move",
         {"axis", "--sim", "move-abs", "1:2:3", "-4", "5"},
         0,
         {"axis_xyz_abs_move({1, 2, 3}, {-4, 0, 0}, {5, 0, 0})\n  -> 24  frame written, 24 bytes\n"}},
        {"move beyond a limit",
         {"axis", "--sim", "--limits", "10,-10,10,-10,10,-10", "move-y", "11"},
         1,
         {"  -> -6  position beyond a limit, or not sent\n", "  error: Y轴超出限位 (Y axis beyond its limit)\n"}},
        {"upload read", {"axis", "--sim", "read-upload"}, 0, {"  -> 0  upload frame read\n", "  byte0    0x01    1\n"}},
        {"damaged uploads",
         {"axis", "--sim", "--sim-corrupt", "1", "read-upload"},
         1,
         {"  -> -7  no usable upload frame", "  error: CRC校验失败 (CRC check failed)\n"}},
        {"silent platform", {"axis", "--sim", "--sim-silent", "read-upload"}, 1, {"  -> -8  nothing arrived\n"}},
        {"flush", {"axis", "--sim", "flush"}, 0, {"axis_flush()\n  -> 0  received bytes discarded\n"}},
        {"watch a number of frames", {"axis", "--sim", "watch", "--count", "2"}, 0, {"axis_read_upload()\n"}},
    };
    expect_cli_cases(cases);
}

// The --json flag stands at three places in these cases, before the device, before the command and
// after it, and must work at each. Plain numbers appear in args as strings, a move as an object.
// The error text and its English gloss are separate fields, both null when the call succeeded.
TEST(Zkctl, JsonIsOneObjectPerCall) {
    const cli_case cases[] = {
        {"acknowledged",
         {"focus", "--sim", "--json", "laser-on", "50"},
         0,
         {R"({"device":"focus","call":"focus_laser_on","args":["50"],"result":0,"ok":true,"meaning":"acknowledged",)"
          R"("error":null,"error_en":null})"
          "\n"}},
        {"failed, with text and gloss",
         {"focus", "--sim", "--sim-fail", "7", "single-focus", "--json"},
         1,
         {R"({"device":"focus","call":"focus_single_focus","args":[],"result":-6,"ok":false,)"
          R"("meaning":"focus failed or refused, or not sent","error":"单次对焦失败，设备错误码:7",)"
          R"("error_en":"single focus failed, device error code 7"})"
          "\n"}},
        {"record",
         {"--json", "focus", "--sim", "sys-info"},
         0,
         {R"({"device":"focus","call":"focus_read_sys_info","args":[],"result":0,"ok":true,)"
          R"("meaning":"system information read","error":null,"error_en":null,"record":{"byte0":4,"word1":259,)"
          R"("byte3":0,"byte4":0,"byte5":0,"byte6":0,"word7":1234,"byte9":0,"byte10":0,"word11":10775,"word13":1}})"
          "\n"}},
        {"move",
         {"axis", "--sim", "--json", "move-x", "40"},
         0,
         {R"({"device":"axis","call":"axis_x_move","args":[{"axis":"x","position":40,"param1":0,"param2":0}],)"
          R"("result":12,"ok":true,)"
          R"("meaning":"frame written, 12 bytes","error":null,"error_en":null})"
          "\n"}},
        {"upload record",
         {"axis", "--sim", "--json", "read-upload"},
         0,
         {R"({"device":"axis","call":"axis_read_upload","args":[],"result":0,"ok":true,"meaning":"upload frame read",)"
          R"("error":null,"error_en":null,"record":{"byte0":1,"word1":0,"word3":0,"word5":0,"bytes7":[0,0,0,)"}},
        {"port that cannot be opened",
         {"focus", "--port", "/nonexistent/port", "--json", "laser-off"},
         3,
         {R"({"device":"focus","call":"focus_init","args":["/nonexistent/port"],"result":null,"ok":false,)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = zkctl_run(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        // The next check reads out_has[0], so a case without a text must stop here, and a second
        // text would go unchecked.
        ASSERT_EQ(c.out_has.size(), 1U);
        // A prefix is compared because two cases give just the beginning of their object. Where
        // the text runs to the closing brace and newline, the prefix together with the validity
        // check below covers the whole object, since JSON allows nothing more after it.
        EXPECT_EQ(r.out.substr(0, c.out_has[0].size()), c.out_has[0]) << describe(r);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << describe(r);
        EXPECT_TRUE(nlohmann::json::accept(r.out)) << describe(r);
    }
}

// The tables bindings are checked against: every result and text of both libraries, each
// exactly once, as the libraries give them.
TEST(Zkctl, TextsListEveryResultAndTextOfBothLibraries) {
    // Each library's first fragment includes the opening of its list and its last one the closing
    // bracket, so a result added before the first or after the last breaks a match. One added in
    // between is caught by the count of names below.
    const std::string results[] = {
        R"("zorvane":{"results":[{"name":"ZORVANE_OK","code":0,"gloss":"success"},)",
        R"({"name":"ZORVANE_ERR_NULL","code":-1,"gloss":"null handle or record"},)",
        R"({"name":"ZORVANE_ERR_NOT_OPEN","code":-5,"gloss":"port not open or gone"},)",
        R"({"name":"ZORVANE_ERR_FAILED","code":-6,"gloss":"refused, failed or not sent"},)",
        R"({"name":"ZORVANE_ERR_TIMEOUT","code":-8,"gloss":"no answer in time"}],)",
        R"("kelmir":{"results":[{"name":"KELMIR_OK","code":0,"gloss":"success"},)",
        R"({"name":"KELMIR_ERR_NULL","code":-1,"gloss":"null handle or record"},)",
        R"({"name":"KELMIR_ERR_NOT_OPEN","code":-5,"gloss":"port not open or gone"},)",
        R"({"name":"KELMIR_ERR_FAILED","code":-6,"gloss":"position beyond a limit, or not sent"},)",
        R"({"name":"KELMIR_ERR_NO_FRAME","code":-7,"gloss":"no usable upload frame"},)",
        R"({"name":"KELMIR_ERR_TIMEOUT","code":-8,"gloss":"nothing arrived"}],)",
    };
    // The order matters: the check below takes the first three entries as those both libraries
    // share. A text that belongs to one library goes after them, and a new shared text needs the
    // two uses of 3 below changed along with it.
    const std::string texts[] = {
        R"({"id":"null_handle","text":"null handle","gloss":"null handle","format":false})",
        R"({"id":"port_not_open","text":"串口未打开","gloss":"serial port not open or gone","format":false})",
        R"({"id":"send_failed","text":"串口发送失败","gloss":"serial send failed","format":false})",
        R"({"id":"focus_failed_format","text":"单次对焦失败，设备错误码:%u",)"
        R"("gloss":"single focus failed, device error code N",)"
        R"("format":true})",
        R"({"id":"focus_refused","text":"单次对焦被设备拒绝","gloss":"single focus refused by the device","format":false})",
        R"({"id":"focus_timed_out","text":"单次对焦等待超时","gloss":"single focus timed out","format":false})",
        R"({"id":"x_beyond_limit","text":"X轴超出限位","gloss":"X axis beyond its limit","format":false})",
        R"({"id":"y_beyond_limit","text":"Y轴超出限位","gloss":"Y axis beyond its limit","format":false})",
        R"({"id":"z_beyond_limit","text":"Z轴超出限位","gloss":"Z axis beyond its limit","format":false})",
        R"({"id":"no_upload_frame","text":"未找到上传帧","gloss":"no upload frame found","format":false})",
        R"({"id":"crc_failed","text":"CRC校验失败","gloss":"CRC check failed","format":false})",
        R"({"id":"payload_too_short","text":"载荷不足","gloss":"payload too short","format":false})",
    };
    const auto json = zkctl_run({"texts", "--json"});
    ASSERT_EQ(json.status, 0) << describe(json);
    EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << describe(json);
    // Counting instead of searching makes a duplicate fail as well as a missing entry.
    const auto count = [&](const std::string& part) { return count_of(json.out, part); };
    for (const auto& part : results) {
        EXPECT_EQ(count(part), 1U) << part << "\n" << json.out;
    }
    // The table holds 5 results of one library and 6 of the other, so 11 names: an entry it does
    // not know raises the count and fails here.
    EXPECT_EQ(count(R"("name":)"), std::size(results));
    // The three texts both libraries share are listed by each; the others by their own.
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(count(texts[i]), i < 3 ? 2U : 1U) << texts[i] << "\n" << json.out;
    }
    // The 12 texts, plus the 3 shared ones a second time, give 15 entries.
    EXPECT_EQ(count(R"("id":)"), std::size(texts) + 3);

    const auto human = zkctl_run({"texts"});
    EXPECT_EQ(human.status, 0) << describe(human);
    for (const auto* line : {"     -7  KELMIR_ERR_NO_FRAME    no usable upload frame\n",
                             "    crc_failed           CRC校验失败  (CRC check failed)\n"}) {
        EXPECT_TRUE(contains(human.out, line)) << "missing: " << line << "\n" << describe(human);
    }
}

// Whatever bytes the arguments hold, --json gives one valid JSON object: what is not UTF-8
// becomes U+FFFD, well-formed UTF-8 passes unchanged, usage errors are objects too.
TEST(Zkctl, JsonIsValidForAnyArgumentBytes) {
    // U+FFFD takes these three bytes in UTF-8, so replacements(2) is six bytes long.
    const std::string replacement = "\xEF\xBF\xBD";
    const auto replacements = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += replacement;
        }
        return out;
    };
    struct json_case {
        const char* label;
        std::vector<std::string> args;
        int status;
        const char* field;  // a string field of the object and what it must hold
        std::string value;
    };
    // The cases with status 3 name a port that does not exist, so the open fails and the object
    // repeats the name in args, which shows how raw bytes come out. The 7 replacements of the
    // second case are 2 bytes of the overlong form, 3 of the surrogate and 2 of the cut-off
    // sequence.
    const json_case cases[] = {
        {"bytes that start no sequence",
         {"focus", "--port", "/nonexistent/\xFF\xFE\x80", "--json", "laser-off"},
         3,
         "args",
         "/nonexistent/" + replacements(3)},
        // Each byte is one replacement: none of them is part of a character.
        {"overlong form, surrogate and a cut-off sequence",
         {"focus", "--port", "/nonexistent/\xC0\xAF\xED\xA0\x80\xE4\xB8", "--json", "laser-off"},
         3,
         "args",
         "/nonexistent/" + replacements(7)},
        {"well-formed UTF-8 and control bytes",
         {"axis", "--port", "/nonexistent/中\x01\"\\\xF0\x9F\x98\x80", "--json", "flush"},
         3,
         "args",
         "/nonexistent/中\x01\"\\\xF0\x9F\x98\x80"},
        {"usage error naming a bad byte", {"focus", "--sim", "--json", "laser-on", "5\xFF"}, 2, "kind", "usage"},
        {"usage error before the subcommand", {"--json", "focus", "--sim", "laser-on", "256"}, 2, "kind", "usage"},
        {"unknown command", {"axis", "--sim", "no-such-command", "--json"}, 2, "kind", "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = zkctl_run(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        ASSERT_TRUE(nlohmann::json::accept(r.out)) << describe(r);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << describe(r);
        const auto j = nlohmann::json::parse(r.out);
        ASSERT_TRUE(j.is_object()) << describe(r);
        EXPECT_EQ(j["ok"], false) << describe(r);
        const auto& field = j[c.field];
        // args is an array whose first entry is the port name, while kind is a plain string;
        // taking either lets one table hold both sorts of case.
        const std::string got = field.is_array() ? field[0].get<std::string>() : field.get<std::string>();
        EXPECT_EQ(got, c.value) << describe(r);
        // A usage error is also checked for its exit status and for having some message; the
        // wording is left open here.
        if (c.status == 2) {
            EXPECT_EQ(j["exit_status"], 2);
            EXPECT_FALSE(j["message"].get<std::string>().empty());
        }
    }
}

// A motion is a position alone or position:param1:param2, and parameters left out count as 0:
// 1:2:3 becomes position 1 with 2 and 3, -4 becomes position -4 with 0 and 0. The limits allow x
// at 1 and y at -4 but not z at 11, so the call gives -6 with the Z text, while args still shows
// all three motions.
TEST(Zkctl, JsonGivesMovesAsObjects) {
    const auto r =
        zkctl_run({"axis", "--sim", "--json", "--limits", "10,-10,10,-10,10,-10", "move-rel", "1:2:3", "-4", "11"});
    EXPECT_EQ(r.status, 1) << describe(r);
    ASSERT_TRUE(nlohmann::json::accept(r.out)) << describe(r);
    const auto j = nlohmann::json::parse(r.out);
    const auto expected = nlohmann::json::parse(
        R"([{"axis":"x","position":1,"param1":2,"param2":3},{"axis":"y","position":-4,"param1":0,"param2":0},)"
        R"({"axis":"z","position":11,"param1":0,"param2":0}])");
    // Both sides are parsed values, so the order of members and the spacing do not count here, in
    // contrast to the text compared in JsonIsOneObjectPerCall.
    EXPECT_EQ(j["args"], expected) << describe(r);
    EXPECT_EQ(j["result"], -6);
    EXPECT_EQ(j["error"], "Z轴超出限位");
}

// Status 2 tells a usage error from a failed call, 1, and from a port that could not be opened, 3.
// Some numbers sit just past their range: 256 for 8 bits, where 255 is the highest, and 65536 for
// 16 bits, where 65535 is. 40000 would fit 16 bits without a sign but is above 32767, the highest
// signed value.
TEST(Zkctl, RefusesBadUsageBeforeTouchingAPort) {
    const std::vector<std::string> cases[] = {
        {"focus", "laser-on", "50"},                                       // neither --port nor --sim
        {"focus", "--sim", "laser-on", "256"},                             // beyond 8 bits
        {"focus", "--sim", "calib-move", "1", "65536"},                    // beyond 16 bits
        {"focus", "--port", "/dev/null", "--sim", "laser-off"},            // both
        {"focus", "--port", "/dev/null", "--sim-fail", "3", "laser-off"},  // simulator option without --sim
        {"focus", "--sim", "laser-on", "050x"},                            // not a number
        {"axis", "--sim", "move-x", "40000"},                              // not a 16-bit position
        {"axis", "--sim", "move-abs", "1:2", "3", "4"},                    // half a motion
        {"axis", "--sim", "--limits", "1,2,3", "read-upload"},             // three limits of six
        {"focus", "--sim", "no-such-command"},
        {"demo", "extra"},
        // A required argument left out: nothing stands in for it (a laser at power 0).
        {"focus", "--sim", "laser-on"},
        {"focus", "--sim", "calib-move", "1"},
        {"focus", "--sim", "sync-time-set", "1", "2", "3"},
        {"axis", "--sim", "move-x"},
        {"axis", "--sim", "move-abs", "1", "2"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const auto r = zkctl_run(args);
        EXPECT_EQ(r.status, 2) << describe(r);
        // The usage text may appear on standard output, but a call line or a result there without
        // it would mean that the command had run.
        EXPECT_TRUE(r.out.empty() || contains(r.out, "Usage")) << describe(r);
    }
}

// A word that names no command: the usage error names it, the nearest command when one is
// near, and the choices at that place on the command line; exit status 2.
struct unknown_word_case {
    const char* label;
    // Holds the program itself first, unlike the args of cli_case, because the tests of zkctl and
    // zkdev share this struct.
    std::vector<std::string> args;
    // Need not be the whole message: it is searched for, so a case may stop partway through the
    // list of choices.
    std::string message;
};

void expect_unknown_words(const std::vector<unknown_word_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = run(c.args, 10s);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, c.message)) << describe(r);
        EXPECT_FALSE(contains(r.err, "A subcommand is required")) << describe(r);
        // The object is looked at when --json directly follows the program name, so args needs at
        // least two entries. The message must then be in the object as well as on standard error,
        // which was checked above for both forms.
        if (c.args[1] == "--json") {
            ASSERT_TRUE(nlohmann::json::accept(r.out)) << describe(r);
            EXPECT_TRUE(contains(nlohmann::json::parse(r.out)["message"].get<std::string>(), c.message)) << r.out;
        }
    }
}

TEST(Zkctl, NamesAnUnknownCommandTheNearestAndTheChoices) {
    // A word that begins exactly one command gets that command as the suggestion: sys begins
    // sys-info alone. The word s begins single-range, sync-time-set, sys-info and others, so its
    // message goes straight from the word to the choices with no suggestion between.
    const std::vector<unknown_word_case> cases = {
        {"a letter changed",
         {zkctl, "fokus"},
         "unknown command 'fokus'; did you mean 'focus'? (choices: focus, axis, demo, texts, panel, ports, probe, "
         "check)"},
        {"as JSON too", {zkctl, "--json", "fokus"}, "unknown command 'fokus'; did you mean 'focus'?"},
        {"under a device",
         {zkctl, "focus", "--sim", "lazer-on", "50"},
         "unknown command 'lazer-on'; did you mean 'laser-on'? (choices: continuous-focus, "},
        {"a letter dropped",
         {zkctl, "axis", "--sim", "mve-x", "4"},
         "did you mean 'move-x'? (choices: move-x, move-y, move-z, move-abs, move-rel, read-upload, flush, watch)"},
        {"the only command it begins", {zkctl, "focus", "--sim", "sys"}, "did you mean 'sys-info'?"},
        {"the beginning of several", {zkctl, "focus", "--sim", "s"}, "unknown command 's' (choices: "},
    };
    expect_unknown_words(cases);

    // Other usage errors keep their own words.
    const auto missing = zkctl_run({"focus", "--sim"});
    EXPECT_EQ(missing.status, 2) << describe(missing);
    EXPECT_TRUE(contains(missing.err, "A subcommand is required")) << describe(missing);
    // 300 does not fit 8 bits, but laser-on is a known command, so the error must not blame the
    // command.
    const auto bad_value = zkctl_run({"focus", "--sim", "laser-on", "300"});
    EXPECT_EQ(bad_value.status, 2) << describe(bad_value);
    EXPECT_FALSE(contains(bad_value.err, "unknown command")) << describe(bad_value);
}

TEST(Zkdev, NamesAnUnknownCommandTheNearestAndTheChoices) {
    const std::vector<unknown_word_case> cases = {
        {"two letters swapped",
         {zkdev, "fcous"},
         "unknown command 'fcous'; did you mean 'focus'? (choices: focus, axis, tap, replay)"},
        {"nothing near", {zkdev, "sim"}, "unknown command 'sim' (choices: focus, axis, tap, replay)"},
    };
    expect_unknown_words(cases);
}

// A port that cannot be opened: exit status 3 and the system's reason in words.
TEST(Zkctl, SaysWhyThePortCouldNotBeOpened) {
    // The cases tell apart a name that does not exist and one that exists but is no terminal,
    // /dev/null. In the plain form the reason is looked for on standard error, with --json in the
    // object on standard output; 25 is the number of ENOTTY on Linux.
    const struct {
        std::vector<std::string> args;
        std::string err;
        std::string out;
    } cases[] = {
        {{"focus", "--port", "/nonexistent/port", "laser-off"},
         "zkctl: focus_init(\"/nonexistent/port\") returned null: the port could not be opened: no such port (ENOENT)",
         ""},
        {{"axis", "--port", "/dev/null", "read-upload"}, "not a serial port (ENOTTY)", ""},
        {{"focus", "--json", "--port", "/dev/null", "laser-off"},
         "",
         R"("result":null,"ok":false,"meaning":"the port could not be opened","system_error":25,)"
         R"("reason":"not a serial port (ENOTTY): the name is not a terminal device")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = zkctl_run(c.args);
        EXPECT_EQ(r.status, 3) << describe(r);
        EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
        EXPECT_TRUE(contains(r.out, c.out)) << describe(r);
    }
}

TEST(Zkctl, HelpListsEveryCommand) {
    struct help_case {
        std::vector<std::string> args;
        std::vector<std::string> names;
        // Defaults to empty so that the top-level case, the one that must show the footer, can
        // leave it out.
        std::vector<std::string> absent{};
    };
    // The results footer belongs to the top-level help; no subcommand repeats it.
    const std::vector<std::string> footer = {"Results: 0 success", "Exit status: 0 result 0 or more"};
    // Names are searched for anywhere in the help text, so a match shows that a command is
    // mentioned, not that it stands in the right place. A new command goes unnoticed until it is
    // added to this table.
    const help_case cases[] = {
        {{"--help"}, {"focus", "axis", "demo", "--json", "--trace", footer[0], footer[1]}},
        {{"focus", "--help"},
         {"continuous-focus", "calib-mode",   "calib-move",      "calib-save",
          "laser-on",         "laser-off",    "laser-power",     "single-range",
          "continuous-range", "lift-control", "ext-trigger-set", "ext-trigger-fire",
          "auto-descend",     "fixed-cycle",  "sync-time-set",   "sync-time-get",
          "power-off",        "single-focus", "query-result",    "sys-info",
          "--port",           "--sim",        "--sim-fail",      "--sim-noise"},
         footer},
        {{"axis", "--help"},
         {"move-x", "move-y", "move-z", "move-abs", "move-rel", "read-upload", "flush", "watch", "--header", "--limits",
          "--sim-upload-every"},
         footer},
        {{"focus", "single-focus", "--help"}, {"--timeout"}, footer},
        {{"probe", "--help"}, {"--port", "--listen", "Exit status 1 when no device was found"}, footer},
        {{"ports", "--help"}, {"ports"}, footer},
        {{"panel", "--help"}, {"--sim"}, footer},
        {{"texts", "--help"}, {"texts"}, footer},
    };
    for (const auto& c : cases) {
        // Joins the first two words, since the first alone would not tell the help of focus from
        // that of its single-focus command.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        const auto r = zkctl_run(c.args);
        EXPECT_EQ(r.status, 0) << describe(r);
        for (const auto& name : c.names) {
            EXPECT_TRUE(contains(r.out, name)) << "missing: " << name << "\n" << r.out;
        }
        for (const auto& text : c.absent) {
            EXPECT_FALSE(contains(r.out, text)) << "repeated: " << text << "\n" << r.out;
        }
    }
}

// As grep: 0 when a device was found, 1 when none was, in either form of the output.
TEST(Zkctl, ProbeExitsOneWhenNoDeviceWasFound) {
    // Two reasons for finding nothing are covered: a name that is missing and one that exists but
    // is no terminal. Giving --port twice reports on both ports in one run, and the exit status
    // then stands for the run as a whole.
    const cli_case cases[] = {
        {"a port that does not exist", {"probe", "--port", "/nonexistent/port"}, 1, {"/nonexistent/port  missing"}},
        {"not a terminal, as JSON",
         {"probe", "--json", "--port", "/dev/null", "--port", "/nonexistent/port"},
         1,
         {R"({"port":"/dev/null","found":"not a terminal")", R"({"port":"/nonexistent/port","found":"missing")"}},
        {"only ports that are missing",
         {"probe", "--json", "--port", "/nonexistent/a", "--port", "/nonexistent/b"},
         1,
         {R"("found":"missing")"}},
    };
    expect_cli_cases(cases);
}

// --trace cannot show a real port's frames; the hint names the tool that can.
TEST(Zkctl, TraceOnARealPortPointsToTheTap) {
    // The port does not exist, so the status is 3 for the failed open, and the hint must appear
    // even though no frame could have been sent. The last check rejects the wording zkdev --trace;
    // the tests below give zkdev that flag after the device name.
    const auto r = zkctl_run({"focus", "--port", "/nonexistent/port", "--trace", "laser-off"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(contains(r.err, "--trace shows frames only with --sim")) << describe(r);
    EXPECT_TRUE(contains(r.err, "zkdev tap --port PORT")) << describe(r);
    EXPECT_FALSE(contains(r.err, "zkdev --trace")) << describe(r);
}

TEST(Zkctl, CtrlCEndsAWaitWithoutADeadline) {
    // The silent simulator gives no answer and --timeout 0 sets no deadline, so the signal is what
    // has to end the call.
    zk::test::child c({zkctl, "focus", "--sim", "--sim-silent", "single-focus", "--timeout", "0"});
    // zkctl prints the call before it waits, so this line shows that the program is running. The
    // pause that follows gives it time to get into the wait, since a signal that came earlier
    // would test something else.
    ASSERT_EQ(c.read_line(10s).value_or(""), "focus_single_focus_timeout(0)");
    std::this_thread::sleep_for(300ms);
    c.signal(SIGINT);
    const auto r = c.wait(10s);
    // 130 is 128 + 2, the number of SIGINT. child reports the same figure for a program killed by
    // that signal, so it is the text checked below that shows zkctl caught it and ended by itself.
    EXPECT_EQ(r.status, 130) << describe(r);
    EXPECT_TRUE(contains(r.out, "interrupted: stopped waiting")) << describe(r);
}

TEST(Zkctl, CtrlCEndsAWatch) {
    zk::test::child c({zkctl, "axis", "--sim", "watch"});
    ASSERT_EQ(c.read_line(10s).value_or(""), "axis_read_upload()");
    std::this_thread::sleep_for(300ms);
    c.signal(SIGINT);
    const auto r = c.wait(10s);
    // Without --count a watch goes on until it is stopped, so interrupting it is a normal end and
    // gives 0, not the 130 of a single call broken off.
    EXPECT_EQ(r.status, 0) << describe(r);
    // The line taken by read_line above is no longer in r.out, as wait returns what has not been
    // read yet; this result line comes after it.
    EXPECT_TRUE(contains(r.out, "  -> 0  upload frame read\n")) << describe(r);
}

TEST(Zkctl, DemoRunsTheWholeSession) {
    const auto r = zkctl_run({"demo", "--trace"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // The session contains failures it expects, a focus with error code 7 and a move to z 6000
    // beyond the limit, so they do not count as unexpected and the status stays 0. A move to z
    // 1500 does go out as a frame, and the position line shows the same three coordinates coming
    // back.
    for (const char* part : {"focus_laser_on(50)\n", "dev>host  focus outcome: success", "单次对焦失败，设备错误码:7",
                             "focus_read_sys_info()\n", "axis_xyz_abs_move(1000, -2000, 6000)\n",
                             "Z轴超出限位 (Z axis beyond its limit)", "host>dev  move-abs (1000, -2000, 1500)",
                             "position x=1000 y=-2000 z=1500", "demo passed: 7 calls, 0 with an unexpected result"}) {
        EXPECT_TRUE(contains(r.out, part)) << "missing: " << part << "\n" << describe(r);
    }
}

// record.sh (the golden traces' recorder) writes the pair where it is told, and never over a
// pair that is there: a golden trace is replaced on purpose only.
TEST(Zkctl, CheckRecorderWritesWhereItIsToldAndKeepsWhatIsThere) {
    const temp_folder folder;
    const auto out = folder.path() / "noisy";
    const std::string script = std::string(ZK_CHECK_TRACES) + "/record.sh";
    // After the two programs come the output path without its ending, the number of rounds and the
    // device; the rest, --noise 5, goes to zkdev, as the header of the verdicts file shows.
    const std::vector<std::string> record = {"sh", script, zkdev, zkctl, out.string(), "1", "axis", "--noise", "5"};
    // Reads a whole file as bytes. A file that cannot be opened gives an empty string, so the
    // check below that the trace is not empty also covers a trace that was not written.
    const auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto first = run(record, 60s);
    ASSERT_EQ(first.status, 0) << describe(first);
    const auto trace = slurp(out.string() + ".trace");
    const auto verdicts = slurp(out.string() + ".verdicts");
    EXPECT_TRUE(contains(verdicts,
                         "# zkctl check --axis-port PORT --rounds 1, recorded against: zkdev axis --noise 5\n"
                         "device axis\nrounds 1\nexit 0\n"))
        << verdicts;
    EXPECT_TRUE(contains(verdicts, "kept upload frames\n")) << verdicts;
    EXPECT_FALSE(trace.empty());
    std::vector<std::string> names;
    // Listing the folder shows that the recorder leaves nothing else behind, such as a temporary
    // file. The sort is needed because a directory gives its entries in no set order.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"noisy.trace", "noisy.verdicts"}));

    // The same command must now fail because the pair exists. The status alone would not do: a
    // recorder that noticed the files after writing could give it too, so the bytes are compared
    // as well.
    const auto again = run(record, 60s);
    EXPECT_EQ(again.status, 2) << describe(again);
    EXPECT_TRUE(contains(again.err, "noisy.trace is there already")) << describe(again);
    EXPECT_EQ(slurp(out.string() + ".trace"), trace);
    EXPECT_EQ(slurp(out.string() + ".verdicts"), verdicts);
}

// The manual page's EXAMPLES give each command with its sentence, and SEE ALSO names the
// docs as they are installed: gzipped when the packaging gzips docs of that size.
TEST(Zkctl, ManPageExamplesHaveSentencesAndSeeAlsoNamesTheInstalledDocs) {
    const temp_folder folder;
    // The stream is a temporary, so the file is written and closed at the end of that statement,
    // before zkctl opens it.
    const auto put = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder.path() / name, std::ios::binary) << text;
        return (folder.path() / name).string();
    };
    // The 5000 dots carry this doc over the limit of 4096 given below, so the page names it
    // tools.md.gz; field.md and troubleshooting.md are far shorter and keep their plain names.
    const auto tools =
        put("tools.md", "# Tools\n\n    zkctl demo --trace     # the whole session\n" + std::string(5000, '.') + "\n");
    const auto field = put("field.md", "    zkctl texts        # both libraries' texts\n");
    const auto trouble = put("troubleshooting.md", "Nothing to run.\n");
    // Has a command but no # comment after it, which the page needs as the example's sentence.
    const auto bare = put("bare.md", "    zkctl axis --sim flush\n");
    const auto page = (folder.path() / "zkctl.1").string();
    const auto slurp = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto gzipped = zkctl_run({"--write-man-page", page, "--doc-folder", "/usr/share/doc/zk-tools",
                                    "--docs-gzipped-over", "4096", tools, field, trouble});
    ASSERT_EQ(gzipped.status, 0) << describe(gzipped);
    const auto text = slurp(page);
    // The words after # become the sentence above the example, with a capital letter and a colon
    // added. Hyphens are expected with a backslash, as roff may otherwise print them as a
    // typographic hyphen, which a shell does not accept when the command is pasted.
    EXPECT_TRUE(contains(text, ".SH EXAMPLES\n.PP\nThe whole session:\n.RS 4\n.nf\nzkctl demo \\-\\-trace\n")) << text;
    EXPECT_TRUE(contains(text, ".PP\nBoth libraries' texts:\n.RS 4\n.nf\nzkctl texts\n")) << text;
    EXPECT_TRUE(contains(text,
                         ".SH \"SEE ALSO\"\n\\fBzkdev\\fR(1),\n/usr/share/doc/zk\\-tools/tools.md.gz,\n"
                         "/usr/share/doc/zk\\-tools/field.md,\n/usr/share/doc/zk\\-tools/troubleshooting.md\n"))
        << text;

    // Without --docs-gzipped-over the long doc keeps its plain name too, whatever its size. The
    // page goes to the same path as before, so writing it again replaces the earlier one.
    const auto plain = zkctl_run({"--write-man-page", page, "--doc-folder", "/opt/zk/doc", tools, field, trouble});
    ASSERT_EQ(plain.status, 0) << describe(plain);
    EXPECT_TRUE(contains(slurp(page), "\n/opt/zk/doc/tools.md,\n")) << slurp(page);

    // Either gap must stop the run with status 2: a command that no sentence explains, or a doc
    // that SEE ALSO lists and the command line does not supply.
    const struct {
        const char* label;
        std::vector<std::string> docs;
        std::string error;
    } refused[] = {
        {"an example without its sentence",
         {tools, field, trouble, bare},
         "the example \"zkctl axis --sim flush\" has no"},
        {"a doc SEE ALSO names, not given", {tools, field}, "the doc troubleshooting.md named in SEE ALSO"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> args = {"--write-man-page", page};
        args.insert(args.end(), r.docs.begin(), r.docs.end());
        const auto run_result = zkctl_run(args);
        EXPECT_EQ(run_result.status, 2) << describe(run_result);
        EXPECT_TRUE(contains(run_result.err, r.error)) << describe(run_result);
    }
}

TEST(Zkdev, ServesAPseudoTerminalUnderAStableLink) {
    const temp_folder folder;
    const auto link = folder.path() / "focus";
    std::filesystem::path port;
    {
        // The inner block ends the life of dev before the link is looked for. stop is still called
        // by hand, so that the exit status of zkdev itself can be checked.
        zkdev_process dev({"focus", "--link", link.string()});
        ASSERT_FALSE(dev.port().empty());
        port = dev.port();
        EXPECT_EQ(std::filesystem::read_symlink(link), port);
        const auto r = zkctl_run({"focus", "--port", link.string(), "laser-on", "50"});
        EXPECT_EQ(r.status, 0) << describe(r);
        const auto stopped = dev.stop();
        EXPECT_EQ(stopped.status, 0) << describe(stopped);
    }
    // symlink_status looks at the link itself. Following it would report nothing there once the
    // terminal is gone, even with a dangling link left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "the link goes with zkdev";
}

TEST(Zkdev, NeverReplacesAFileThatIsNotALink) {
    const temp_folder folder;
    const auto file = folder.path() / "precious";
    std::ofstream(file) << "keep me";
    const auto r = run({zkdev, "axis", "--link", file.string()}, 10s);
    EXPECT_EQ(r.status, 2) << describe(r);
    // Looks at the name itself, so a link put in the file's place would not pass for the file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST(Zkdev, TracesFramesDecodedWithTimestamps) {
    zkdev_process dev({"focus", "--trace"});
    ASSERT_FALSE(dev.port().empty());
    const auto r = zkctl_run({"focus", "--port", dev.port(), "laser-on", "50"});
    EXPECT_EQ(r.status, 0) << describe(r);
    const auto trace = dev.stop();
    // The match starts partway into the line, so the value of the timestamp is left open. len
    // counts the payload alone: 2 bytes in a frame of 8 here, 3 in a frame of 9 in the answer
    // below. The 32 in the payload is hexadecimal for the argument 50.
    EXPECT_TRUE(contains(
        trace.out, "  host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 50 FF\n"))
        << trace.out;
    EXPECT_TRUE(contains(trace.out,
                         "  dev>host  ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ok  "
                         "| 9: 5A 00 03 A6 01 01 A6 57 A7\n"))
        << trace.out;
    EXPECT_TRUE(contains(trace.out, "host closed the port")) << trace.out;
}

// The simulator goes away in the middle of a single focus without deadline: zkctl's call
// ends with the not-open result instead of waiting for good.
TEST(Zkctl, ShowsAPortThatWentAwayMidWait) {
    zkdev_process dev({"focus", "--silent", "--trace"});
    ASSERT_FALSE(dev.port().empty());
    zk::test::child host({zkctl, "focus", "--port", dev.port(), "single-focus", "--timeout", "0"});
    // This looks for the command in what zkdev prints, which is why it was started with --trace.
    // The pause that follows lets zkctl get from sending into waiting before the port goes.
    ASSERT_TRUE(dev.wait_for_line("host>dev  single-focus", 10s)) << "the command reached the simulator";
    std::this_thread::sleep_for(200ms);
    dev.stop();
    const auto r = host.wait(10s);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, "  -> -5  port not open or gone")) << describe(r);
    EXPECT_TRUE(contains(r.out, "串口未打开")) << describe(r);
}

// watch stops when the port goes away instead of reading a dead port in a tight loop.
TEST(Zkctl, WatchEndsWhenThePortGoesAway) {
    zkdev_process dev({"axis"});
    ASSERT_FALSE(dev.port().empty());
    zk::test::child host({zkctl, "axis", "--port", dev.port(), "watch"});
    ASSERT_TRUE(host.read_line(10s).has_value()) << "the first read is over, so the port was open";
    dev.stop();
    // A watch that kept on after the port was gone would run into the 10 s limit, be killed by
    // wait and show the status -1 in place of 1.
    const auto r = host.wait(10s);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, "  -> -5  port not open or gone")) << describe(r);
}

// Both example hosts are held to this one list, so they must print the same text and change
// together. The simulators keep state between calls: after focus_laser_on(50), byte3 is 1 and
// byte4 is 50, where JsonIsOneObjectPerCall gets 0 and 0 without that call, and the upload repeats
// the position of the move.
const char* const expected_host_lines[] = {
    "focus_laser_on(50) = 0\n",
    "focus_single_focus() = 0\n",
    "focus_read_sys_info() = 0\n",
    "  byte0 4 word1 0x0103 byte3 1 byte4 50 word7 1234 word11 0x2A17\n",
    "axis_xyz_abs_move(1000, -2000, 1500) = 24\n",
    "axis_read_upload() = 0\n",
    "  byte0 1 x 1000 y -2000 z 1500\n",
};

TEST(Examples, CHostAgainstTheSimulators) {
    // Simulators started for this test alone, so no earlier command has changed the state the
    // expected lines show. The example takes the focus port first and the axis port second.
    zkdev_process focus({"focus"});
    zkdev_process axis({"axis"});
    const auto r = run({ZK_EXAMPLE_HOST, focus.port(), axis.port()});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char* line : expected_host_lines) {
        EXPECT_TRUE(contains(r.out, line)) << "missing: " << line << "\n" << describe(r);
    }
}

TEST(Examples, PythonHostAgainstTheSimulators) {
    zkdev_process focus({"focus"});
    zkdev_process axis({"axis"});
    // The package as the build stages it, with its generated tables.
    std::vector<std::string> env{"ZK_LIB_DIR=" ZK_LIB_DIRS, "PYTHONPATH=" ZK_PYTHON_PACKAGE};
    // An empty string means there is nothing to preload, the word unusable means that preloading
    // cannot work and the test is skipped, and anything else goes into LD_PRELOAD as it stands.
    const std::string runtime = ZK_SANITIZER_RUNTIME;
    if (runtime == "unusable") {
        GTEST_SKIP() << "this sanitizer's runtime cannot be preloaded into the Python interpreter";
    }
    if (!runtime.empty()) {
        // A sanitized build: the libraries need their sanitizer's runtime in the interpreter,
        // whose own leaks at exit are none of this test's business.
        env.push_back("LD_PRELOAD=" + runtime);
        env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    }
    // The entries of env are added to the environment the child inherits and replace a variable of
    // the same name there. The 60 s has to be spelled out, since env comes after it among the
    // parameters.
    const auto r = run({ZK_PYTHON, ZK_PYTHON_HOST, focus.port(), axis.port()}, 60s, env);
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char* line : expected_host_lines) {
        EXPECT_TRUE(contains(r.out, line)) << "missing: " << line << "\n" << describe(r);
    }
}

}  // namespace
