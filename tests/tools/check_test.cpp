// zkctl check end to end: against zkdev on pseudo-terminals, in every fault mode the
// simulators play, and against recorded traces that zkdev replay plays as the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zk::test::contains;
using zk::test::count_of;
using zk::test::describe;
using zk::test::run;
using zk::test::zkctl;
using zk::test::zkdev_process;

using json = nlohmann::json;

// The rules a check found departed, per device, in its JSON document (a rule that could not
// be measured has "kept": null).
std::vector<std::string> departed(const json& device) {
    std::vector<std::string> out;
    for (const auto& r : device.at("rules")) {
        // This compares JSON values, and null is not equal to false, so an unmeasured rule stays
        // off the list without a separate test. Converting with get<bool>() would throw on that
        // null.
        if (r.at("kept") == false) {
            out.push_back(r.at("rule").get<std::string>());
        }
    }
    return out;
}

// Joins the departure texts of all rules, one to a line, without looking at "kept". The tests
// search the result for a phrase and print it when an expectation fails.
std::string departures(const json& device) {
    std::string out;
    for (const auto& r : device.at("rules")) {
        for (const auto& d : r.at("departures")) {
            out += d.get<std::string>() + "\n";
        }
    }
    return out;
}

// The result refers into `device`, so the parsed document must outlive it. A misspelt rule name
// throws, and GoogleTest reports that as a failure carrying the name.
const json& rule(const json& device, const std::string& name) {
    for (const auto& r : device.at("rules")) {
        if (r.at("rule") == name) {
            return r;
        }
    }
    throw std::runtime_error("no rule " + name);
}

// One simulator fault mode: the device zkdev plays, and what the check must say.
struct fault_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* label;
    // The first argument must be the kind of device, "focus" or "axis": the test picks the zkctl
    // port option and the expected traffic from it.
    std::vector<std::string> device;  // zkdev's arguments
    // Kept as text because it goes onto the command line as it is; the test turns it into a number
    // only to work out the request counts.
    const char* rounds;
    std::vector<std::string> departs;  // a rule with a "?" after it may depart or not, by the timing
    const char* says;                  // in a departure; empty when every rule keeps
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// fault_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.label; }

// The rules that must depart, and what departed less the rules that may.
std::pair<std::vector<std::string>, std::vector<std::string>> compared(const std::vector<std::string>& expected,
                                                                       std::vector<std::string> got) {
    // For example, expected {"whole frames", "library calls?"} gives must = {"whole frames"}, and
    // "library calls" is struck from `got` if it is there. Both lists then compare equal whether
    // or not the optional rule departed.
    std::vector<std::string> must;
    for (const auto& e : expected) {
        if (!e.empty() && e.back() == '?') {
            const auto name = e.substr(0, e.size() - 1);
            // `got` was taken by value, so the caller's list is untouched. When the optional rule
            // did not depart, there is nothing to remove and the erase does nothing.
            got.erase(std::remove(got.begin(), got.end(), name), got.end());
        } else {
            must.push_back(e);
        }
    }
    return {must, got};
}

class ZkctlCheck : public testing::TestWithParam<fault_case> {};

TEST_P(ZkctlCheck, FindsAndNamesTheDeparture) {
    const auto& c = GetParam();
    auto args = c.device;
    // Makes zkdev log the frames it sees; the request counts at the end of the test are taken from
    // that log.
    args.emplace_back("--trace");
    zkdev_process device(args);
    ASSERT_FALSE(device.port().empty());
    const bool focus = c.device.front() == "focus";
    const auto r = run({zkctl, "check", focus ? "--focus-port" : "--axis-port", device.port(), "--rounds", c.rounds,
                        "--json", "--quiet"},
                       120s);
    // Throws when the output is not one JSON document, which fails the test here, before the exit
    // status is looked at.
    const auto doc = json::parse(r.out);
    // The check checks itself: every library call returned what its replay predicted.
    EXPECT_EQ(doc.at("check_fault"), false) << r.out;
    ASSERT_EQ(doc.at("devices").size(), 1U);
    const auto& d = doc.at("devices").at(0);
    const auto [must, got] = compared(c.departs, departed(d));
    // When a case lists only optional rules, as controller_split_frames does, the exit status and
    // the "kept" flags may go either way, so they are not checked. A case with at least one firm
    // rule, or with an empty list, has a definite result.
    if (!must.empty() || c.departs.empty()) {
        ASSERT_EQ(r.status, must.empty() ? 0 : 1) << describe(r);
        EXPECT_EQ(d.at("kept"), must.empty());
        // The document's own verdict must equal the device's, since the assertion above made sure
        // that there is just one device.
        EXPECT_EQ(doc.at("kept"), must.empty());
    }
    // This compares vectors, so order counts: a table row must name its rules in the order in
    // which the JSON document lists them.
    EXPECT_EQ(got, must) << departures(d);
    EXPECT_TRUE(contains(departures(d), c.says)) << departures(d);

    // Only the harmless requests reached the device: to a controller the system-information
    // request and the time query, each once through the library and once on the line per
    // round; to a platform nothing.
    const auto trace = device.stop().out;
    const auto rounds = static_cast<std::size_t>(std::stoi(c.rounds));
    if (focus) {
        // Two kinds of request, each sent in two ways, make four a round: with "2" rounds that is
        // 8 in all, 4 of them sys-info and 4 sync-time-get. Checking the total beside the two
        // kinds shows that no other request was sent.
        EXPECT_EQ(count_of(trace, "host>dev"), 4 * rounds) << trace;
        EXPECT_EQ(count_of(trace, "host>dev  sys-info  hdr 5A dir 01 len 1  payload 01  crc ok"), 2 * rounds) << trace;
        EXPECT_EQ(count_of(trace, "host>dev  sync-time-get  hdr 5A dir 01 len 1  payload 01  crc ok"), 2 * rounds)
            << trace;
    } else {
        EXPECT_EQ(count_of(trace, "host>dev"), 0U) << trace;
    }
}

// The delays are chosen around the library's windows. 1700 ms is past the 1.50 s acknowledgement
// window but inside the 2.00 s system-information window, so only the first departs; 2300 ms is
// past both. Each row with a departure also lists "library calls", since the fault shows in what
// the library returns, with a "?" where timing decides. A new row needs its rules in document
// order and a phrase that appears in one of the departures.
const fault_case fault_cases[] = {
    {"controller_keeping", {"focus"}, "2", {}, ""},
    {"controller_late_acknowledgement",
     {"focus", "--delay", "1700"},
     "1",
     {"acknowledgement window", "library calls"},
     "focus_sync_time_get returns -8 after its 1.50 s window"},
    {"controller_late_past_both_windows",
     {"focus", "--delay", "2300"},
     "1",
     {"system-information window", "acknowledgement window", "library calls"},
     "focus_read_sys_info returns -8 after its 2.00 s window"},
    {"controller_damaged_crcs",
     {"focus", "--corrupt", "1"},
     "1",
     {"frames and CRC", "library calls"},
     "answers fail their CRC-16/MODBUS and the library steps over them: focus_read_sys_info returns -8 x1"},
    {"controller_junk_before_frames",
     {"focus", "--noise", "3"},
     "2",
     {"stray bytes before frames", "library calls"},
     "hide the answer from the library's walk"},
    {"controller_split_frames",
     {"focus", "--split", "--split-gap", "30"},
     "2",
     {"whole frames?", "library calls?"},
     ""},
    {"controller_refusing",
     {"focus", "--refuse"},
     "1",
     {"system-information window", "acknowledgement window", "library calls"},
     "focus_sync_time_get returns -6"},
    {"controller_refusing_the_time_query",
     {"focus", "--status", "0xC7=0"},
     "1",
     {"acknowledgement window", "library calls"},
     "the controller refuses the time query"},
    {"controller_refusing_the_system_information",
     {"focus", "--status", "0xF5=0"},
     "1",
     {"system-information window", "library calls"},
     "as if nothing were there"},
    {"controller_silent",
     {"focus", "--silent"},
     "1",
     {"system-information window", "acknowledgement window", "library calls"},
     "nothing came in 1 of 1 rounds: focus_sync_time_get returns -8 after 1.50 s"},
    {"controller_with_unasked_results", {"focus", "--results-every", "100"}, "1", {}, ""},
    {"platform_keeping", {"axis", "--upload-every", "100"}, "2", {}, ""},
    {"platform_shortest_uploads_header_7b",
     {"axis", "--upload-every", "100", "--upload-header", "0x7B", "--upload-length", "13"},
     "2",
     {},
     ""},
    {"platform_longest_uploads", {"axis", "--upload-every", "100", "--upload-length", "18"}, "2", {}, ""},
    {"platform_refusing_moves_still_uploads", {"axis", "--upload-every", "100", "--refuse"}, "2", {}, ""},
    {"platform_junk_before_frames", {"axis", "--upload-every", "100", "--noise", "4"}, "2", {}, ""},
    {"platform_damaged_crcs",
     {"axis", "--upload-every", "100", "--corrupt", "1"},
     "2",
     {"frames and CRC", "library calls"},
     "CRC校验失败"},
    {"platform_split_frames",
     {"axis", "--upload-every", "100", "--split", "--split-gap", "30"},
     "2",
     {"whole frames", "library calls?"},
     "loses a frame cut at the end of its read"},
    {"platform_silent",
     {"axis", "--upload-every", "100", "--silent"},
     "2",
     {"upload frames", "library calls"},
     "axis_read_upload returns -8 (nothing arrived)"},
    {"platform_uploading_only_after_moves",
     {"axis", "--upload-every", "0"},
     "2",
     {"upload frames", "library calls"},
     "uploads only after a move"},
    {"platform_uploading_too_seldom",
     {"axis", "--upload-every", "800"},
     "2",
     {"upload rate", "library calls?"},
     "silent for up to"},
    {"platform_late_uploads", {"axis", "--upload-every", "100", "--delay", "300"}, "2", {}, ""},
};

// The label replaces the default index in the test name, so one mode can be run alone with a
// filter such as *controller_silent.
INSTANTIATE_TEST_SUITE_P(FaultModes, ZkctlCheck, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<fault_case>& p) { return std::string(p.param.label); });

TEST(ZkctlCheckOutput, TheTableNamesEachRuleAndEachDepartureWithWhatToDo) {
    zkdev_process device({"focus", "--delay", "1700"});
    // Run without --json, to get the table on standard output, and without --quiet, to get the
    // progress lines on standard error.
    const auto r = run({zkctl, "check", "--focus-port", device.port(), "--rounds", "1"}, 60s);
    ASSERT_EQ(r.status, 1) << describe(r);
    // The two are the acknowledgement window and the library calls, as in the
    // controller_late_acknowledgement row above, which uses the same delay.
    EXPECT_TRUE(contains(r.out, "controller on " + device.port() + ": 2 departures")) << r.out;
    // The delay is the device's, so the answers come at 1.7 s or a little later.
    EXPECT_TRUE(contains(r.out, "  system-information window    kept     answers after min 1.7")) << r.out;
    // The expected text stops after the first decimal, so an answer some hundredths of a second
    // later than 1.70 s still matches.
    EXPECT_TRUE(contains(r.out, "  acknowledgement window       DEPARTS  answers after min 1.7")) << r.out;
    // 30 polls of 50 ms make the 1.50 s. An answer at about 1.7 s overruns that by about 0.2 s, so
    // the margin is negative; only its sign is checked, as the digits vary from run to run.
    EXPECT_TRUE(contains(r.out, "of 1.50 s (30 polls of 50 ms), margin -")) << r.out;
    EXPECT_TRUE(contains(r.out, "  departure, acknowledgement window: acknowledgements arrive up to 1.")) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "after the request (1 of 1 rounds): focus_sync_time_get returns -8 after its 1.50 s "
                         "window"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "    what to do: a slow answer is often the adapter's")) << r.out;
    // Progress on standard error, a line per step.
    EXPECT_TRUE(contains(r.err, "check: controller on " + device.port() + ": the line, round 1 of 1")) << r.err;
}

// The single focus only when --commands names it, checked against its deadline.
TEST(ZkctlCheckOutput, SendsTheSingleFocusOnlyWhenNamed) {
    // In the first case the device reports a failed focus, but the outcome does arrive, so the
    // check still exits with 0. In the second the focus takes 5300 ms, the library call gives up
    // with -8, and the check exits with 1.
    const struct {
        std::vector<std::string> device;
        int status;
        const char* says;
    } cases[] = {
        {{"focus", "--fail", "7"}, 0, R"("figures":"outcomes after )"},
        {{"focus", "--focus-time", "5300"}, 1, "focus_single_focus returns -8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.back());
        auto args = c.device;
        args.emplace_back("--trace");
        zkdev_process device(args);
        const auto r = run({zkctl, "check", "--focus-port", device.port(), "--rounds", "1", "--commands",
                            "single-focus", "--json", "--quiet"},
                           60s);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_TRUE(contains(r.out, c.says)) << r.out;
        const auto trace = device.stop().out;
        // One round sends the named command twice. Together with the four harmless requests of a
        // round that makes the six counted next, so anything else on the line would fail the test.
        EXPECT_EQ(count_of(trace, "host>dev  single-focus"), 2U) << trace;
        EXPECT_EQ(count_of(trace, "host>dev"), 6U) << trace;
    }
    // A command the check does not accept ends with status 2, the same as the usage errors below,
    // and not with 1, which stands for a departure.
    const auto refused = run({zkctl, "check", "--sim", "--commands", "laser-on", "--json"}, 30s);
    EXPECT_EQ(refused.status, 2) << describe(refused);
}

TEST(ZkctlCheckOutput, BothDevicesInOneDocument) {
    const auto r = run({zkctl, "check", "--sim", "--rounds", "1", "--json", "--quiet"}, 60s);
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto doc = json::parse(r.out);
    EXPECT_EQ(doc.at("kept"), true);
    ASSERT_EQ(doc.at("devices").size(), 2U);
    // On a const document operator[] does not check that the element exists, unlike at(), so the
    // size assertion above has to come first.
    EXPECT_EQ(doc["devices"][0]["device"], "focus");
    EXPECT_EQ(doc["devices"][1]["device"], "axis");
    const auto& acks = rule(doc["devices"][0], "acknowledgement window");
    EXPECT_EQ(acks.at("detail").at("window_ms"), 1500.0);
    // More than 1000 ms of the 1500 ms window must be left over, so the simulated controller has
    // to acknowledge in less than about half a second.
    EXPECT_GT(acks.at("detail").at("margin_ms").get<double>(), 1000.0);
    // The whole array is compared, so a second header value among the uploads would fail this as
    // well.
    EXPECT_EQ(rule(doc["devices"][1], "upload frames").at("detail").at("headers"), json::array({"0x7A"}));
}

TEST(ZkctlCheckOutput, UsageErrorsAndPortsThatCannotBeOpened) {
    // Status 2 is for a command line that makes no sense, 3 for a port that cannot be opened.
    // /dev/null covers the port that exists but is no terminal, /nonexistent/port the one that is
    // not there.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
    } cases[] = {
        {{"check"}, 2, R"("kind":"usage")"},
        {{"check", "--sim", "--focus-port", "/dev/null"}, 2, R"("kind":"usage")"},
        {{"check", "--focus-port", "/dev/null", "--sim-focus-delay", "5"}, 2, "simulator options need --sim"},
        {{"check", "--axis-port", "/dev/null", "--rounds", "0"}, 2, R"("kind":"usage")"},
        {{"check", "--focus-port", "/nonexistent/port"},
         3,
         R"("open_failure":{"device":"focus","call":"focus_init","args":["/nonexistent/port"],"result":null,)"},
        {{"check", "--axis-port", "/dev/null"}, 3, R"("reason":"not a serial port (ENOTTY))"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), zkctl);
        args.emplace_back("--json");
        const auto r = run(args, 30s);
        // After zkctl is put in front, index 2 is the argument following "check". For the bare
        // {"check"} case that is the appended --json, so the index is valid only once both
        // additions are made.
        SCOPED_TRACE(args[2]);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_TRUE(contains(r.out, c.out)) << describe(r);
    }
}

}  // namespace

// --- golden traces --------------------------------------------------------------------

// A recorded session of zkctl check (tests/tools/check/NAME.trace, made by record.sh) and
// what the check found then (NAME.verdicts).
struct golden {
    // The file name without its extension: it finds the matching .trace file and also ends the
    // test's name, so it too is limited to letters, digits and underscores.
    std::string name;
    // Put between "--" and "-port" to form the zkctl option, so "focus" gives --focus-port.
    std::string device;
    std::string rounds;
    int exit_status = -1;
    std::vector<std::pair<std::string, std::string>> rules;  // in order: name, kept/departs/unmeasured
};

void PrintTo(const golden& g, std::ostream* os) { *os << g.name; }

// Each line is a key, one space and a value that may itself hold spaces: "departs acknowledgement
// window" becomes the pair {"acknowledgement window", "departs"}. A file that cannot be opened
// yields no rules, and the test's first assertion catches that.
golden read_verdicts(const fs::path& file) {
    golden g;
    g.name = file.stem().string();
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        // Comments and lines without a space are passed over here, and unknown keys fall through
        // the chain below without an error.
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            continue;
        }
        const auto key = line.substr(0, space);
        const auto value = line.substr(space + 1);
        if (key == "device") {
            g.device = value;
        } else if (key == "rounds") {
            g.rounds = value;
        } else if (key == "exit") {
            g.exit_status = std::stoi(value);
        } else if (key == "kept" || key == "departs" || key == "unmeasured") {
            g.rules.emplace_back(value, key);
        }
    }
    return g;
}

// Called while GoogleTest registers the tests, before any of them runs. An exception here, from a
// missing directory or an "exit" value that is no number, therefore stops more than a single test.
std::vector<golden> golden_traces() {
    std::vector<golden> out;
    for (const auto& entry : fs::directory_iterator(ZK_CHECK_TRACES)) {
        if (entry.path().extension() == ".verdicts") {
            out.push_back(read_verdicts(entry.path()));
        }
    }
    // Directory iteration has no fixed order; sorting by name keeps the order of the tests the
    // same from run to run.
    std::sort(out.begin(), out.end(), [](const golden& a, const golden& b) { return a.name < b.name; });
    return out;
}

class ZkctlCheckOnTrace : public testing::TestWithParam<golden> {};

// zkdev replay plays the recorded device; the check reaches the recorded verdicts, and
// sends exactly what it sent when the trace was made.
TEST_P(ZkctlCheckOnTrace, ReachesTheRecordedVerdicts) {
    const auto& g = GetParam();
    ASSERT_FALSE(g.rules.empty()) << g.name << ".verdicts holds no rule";
    const auto trace = fs::path(ZK_CHECK_TRACES) / (g.name + ".trace");
    zkdev_process replay({"replay", trace.string()});
    ASSERT_FALSE(replay.port().empty());
    const auto r = run(
        {zkctl, "check", "--" + g.device + "-port", replay.port(), "--rounds", g.rounds, "--json", "--quiet"}, 120s);
    EXPECT_EQ(r.status, g.exit_status) << describe(r);
    const auto doc = json::parse(r.out);
    EXPECT_EQ(doc.at("check_fault"), false) << r.out;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& rule : doc.at("devices").at(0).at("rules")) {
        const auto& kept = rule.at("kept");
        // Null has to be tested first, because get<bool>() throws on it. The three words are the
        // keys used in the .verdicts files, so the pairs can be compared directly.
        got.emplace_back(rule.at("rule").get<std::string>(), kept.is_null()     ? "unmeasured"
                                                             : kept.get<bool>() ? "kept"
                                                                                : "departs");
    }
    EXPECT_EQ(got, g.rules) << r.out;
    // Waits for the replay to finish by itself instead of stopping it as the tests above do, so
    // that its closing summary covers the whole trace.
    const auto played = replay.wait(10s);
    EXPECT_EQ(played.status, 0) << describe(played);
    // Both output streams are searched, so it does not matter which one carries the summary.
    // Reaching the right verdicts is not enough: a request that differs from the recording, is
    // missing or is extra fails the test too.
    EXPECT_TRUE(contains(played.out + played.err, "0 different, 0 missing, 0 unexpected")) << describe(played);
}

INSTANTIATE_TEST_SUITE_P(Golden, ZkctlCheckOnTrace, testing::ValuesIn(golden_traces()),
                         [](const testing::TestParamInfo<golden>& p) { return p.param.name; });
