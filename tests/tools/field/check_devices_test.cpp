// zkctl check against small fake devices on virtual serial lines, each beside what the
// libraries return on it: the check departs only where a library call fails, and every call
// it makes returns what its replay of the recorded line predicted.
#include <gtest/gtest.h>

#include <algorithm>

#include "field/check.hpp"
#include "link/frame.hpp"
#include "test_bytes.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::field::rule_verdict;
using zk::test::bytes;
using zk::test::timed_bytes;

bytes frame(std::uint8_t header, std::uint8_t command, bytes payload) {
    zk::link_frame f;
    f.header = header;
    f.direction = 0x00;
    f.length = static_cast<std::uint8_t>(payload.size());
    f.command = command;
    f.payload = std::move(payload);
    return zk::link_build_frame(f);
}

bytes record(std::uint8_t header = 0x5A, std::uint8_t first = 0x04) {
    bytes payload(15, 0x04);
    payload[0] = first;
    return frame(header, 0xF5, payload);
}
bytes ack_of(std::uint8_t code, std::uint8_t header = 0x5A) { return frame(header, code, {0x01, 0x01, code}); }
bytes twice(const bytes& b) {
    bytes out = b;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}
bytes high_byte_first(bytes b) {
    std::swap(b[b.size() - 2], b[b.size() - 1]);
    return b;
}

// The controller's answer to a request, by its command code.
using answer_of = bytes (*)(std::uint8_t code);

struct controller_case {
    const char* label;
    answer_of answer;
    // What the libraries return on this device, per call.
    std::int32_t sys_info;
    std::int32_t time_get;
    std::vector<std::string> departs;
    const char* says;  // in a note or a departure or the advice; may be empty
};

std::string words_of(const std::vector<rule_verdict>& rules) {
    std::string out;
    for (const auto& r : rules) {
        for (const auto& n : r.notes) {
            out += n + "\n";
        }
        for (const auto& d : r.departures) {
            out += d + "\n";
        }
        out += r.advice + "\n";
    }
    return out;
}

std::vector<std::string> departed(const std::vector<rule_verdict>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) {
        if (!r.kept && !r.unmeasured) {
            out.push_back(r.rule);
        }
    }
    return out;
}

// The results one call returned in the check, from the library calls' rule.
std::vector<std::int32_t> results_of(const std::vector<rule_verdict>& rules, const std::string& call) {
    std::vector<std::int32_t> out;
    for (const auto& r : rules) {
        if (r.rule != "library calls") {
            continue;
        }
        for (const auto& c : r.detail.at("calls")) {
            if (c.at("call") == call) {
                for (const auto& [result, n] : c.at("results").items()) {
                    out.insert(out.end(), n.get<std::size_t>(), std::stoi(result));
                }
            }
        }
    }
    return out;
}

TEST(CheckOnFakeDevices, ControllersAreJudgedAsTheLibrariesFeelThem) {
    const controller_case cases[] = {
        {"a record whose first byte is 0x01",
         [](std::uint8_t c) { return c == 0xF5 ? record(0x5A, 0x01) : ack_of(c); },
         0,
         0,
         {},
         ""},
        {"an acceptance before the record",
         [](std::uint8_t c) {
             return c == 0xF5 ? zk::test::concat({ack_of(c), record()}) : ack_of(c);
         },
         0,
         0,
         {},
         "acknowledgements came that no request asked for"},
        {"answers under header 0xA5",
         [](std::uint8_t c) { return c == 0xF5 ? record(0xA5) : ack_of(c, 0xA5); },
         0,
         0,
         {},
         "answers carry header 0xA5: the libraries accept any header"},
        {"each answer sent twice at once",
         [](std::uint8_t c) { return twice(c == 0xF5 ? record() : ack_of(c)); },
         0,
         0,
         {},
         "drops them with the read"},
        {"a CRC sent high byte first",
         [](std::uint8_t c) { return high_byte_first(c == 0xF5 ? record() : ack_of(c)); },
         -8,
         -8,
         {"frames and CRC", "library calls"},
         "the firmware's byte order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::test::virtual_serial_line line;
        const auto answer = c.answer;
        line.set_responder([answer](const bytes& written) -> std::vector<timed_bytes> {
            if (written.size() < 4) {
                return {};
            }
            return {{2ms, answer(written[3])}};
        });
        zk::field::check_options options;
        options.rounds = 2;
        const auto checked = zk::field::check_focus(line.port_name(), options);
        ASSERT_FALSE(checked.not_opened);
        EXPECT_TRUE(checked.check_faults.empty()) << checked.check_faults.front();
        EXPECT_EQ(results_of(checked.rules, "focus_read_sys_info"), std::vector<std::int32_t>(2, c.sys_info));
        EXPECT_EQ(results_of(checked.rules, "focus_sync_time_get"), std::vector<std::int32_t>(2, c.time_get));
        EXPECT_EQ(departed(checked.rules), c.departs) << words_of(checked.rules);
        EXPECT_NE(words_of(checked.rules).find(c.says), std::string::npos) << words_of(checked.rules);
        // Advice about the cable only with damaged frames.
        if (c.departs.empty() || std::string(c.says) == "the firmware's byte order") {
            EXPECT_EQ(words_of(checked.rules).find("cable,"), std::string::npos) << words_of(checked.rules);
        }
    }
}

bytes upload() { return frame(0x7A, 0xF5, bytes(13, 0x01)); }

// A platform uploading at a steady period: axis_read_upload reads at once and after each
// of four empty pauses of 100 ms, so a period longer than 400 ms leaves some back-to-back
// calls with nothing, which the replay finds at every phase.
TEST(CheckOnFakeDevices, PlatformsAreJudgedByTheLongestGapAgainstTheReads) {
    const struct {
        const char* label;
        std::chrono::milliseconds every;
        bool may_time_out;  // an axis_read_upload may return -8 on this platform
        std::vector<std::string> departs;
    } cases[] = {
        {"every 100 ms", 100ms, false, {}},
        {"every 420 ms", 420ms, true, {"upload rate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::test::virtual_serial_line line;
        for (auto t = 5ms; t < 16s; t += c.every) {
            line.send_after(t, upload());
        }
        zk::field::check_options options;
        options.rounds = 6;
        const auto checked = zk::field::check_axis(line.port_name(), options);
        ASSERT_FALSE(checked.not_opened);
        EXPECT_TRUE(checked.check_faults.empty()) << checked.check_faults.front();
        const auto results = results_of(checked.rules, "axis_read_upload");
        EXPECT_EQ(results.size(), 6U);
        // The real calls meet the long gap only at some phases, and a loaded machine shifts
        // their reads: the rate is judged by the replay whatever they met, and the calls'
        // own row departs exactly when one of them returned -8.
        const bool timed_out = std::count(results.begin(), results.end(), -8) > 0;
        if (!c.may_time_out) {
            EXPECT_FALSE(timed_out) << words_of(checked.rules);
        }
        EXPECT_EQ(std::count(results.begin(), results.end(), 0) > 0, true);
        auto departs = c.departs;
        if (timed_out) {
            departs.emplace_back("library calls");
        }
        EXPECT_EQ(departed(checked.rules), departs) << words_of(checked.rules);
    }
}

}  // namespace
