// The focus controller model, driven directly: bytes in at chosen times, writes out.
#include <gtest/gtest.h>

#include "sim/focus_device.hpp"
#include "virtual_serial_line.hpp"

namespace {

using zk::frame_bytes;
using zk::sim::millis;
using zk::test::bytes;
using zk::test::hex;

// The two builders differ in the direction byte: 01 for host to device, 00 for device to host. The
// tests give only code and payload, and frame_bytes completes the frame, CRC included.
bytes host_frame(std::uint8_t code, const bytes& payload) { return frame_bytes(0x5A, 0x01, code, payload); }
bytes answer(std::uint8_t code, const bytes& payload) { return frame_bytes(0x5A, 0x00, code, payload); }

// Everything written up to `until`, each write separately.
std::vector<zk::sim::write_out> writes_until(zk::sim::sim_device& d, millis until) { return d.take_due(until); }

// Flattens the writes in order and drops their due times, so a test can compare the byte stream
// without caring how it was split. Tests that care about the number or time of writes look at the
// vector itself.
bytes joined(const std::vector<zk::sim::write_out>& writes) {
    bytes out;
    for (const auto& w : writes) {
        out.insert(out.end(), w.data.begin(), w.data.end());
    }
    return out;
}

struct ack_case {
    const char* label;
    std::uint8_t code;
    bytes payload;
    // Maps a command code to the status byte its acknowledgement carries. A code missing from the
    // map is acknowledged with 1.
    std::map<std::uint8_t, std::uint8_t> status;
    bytes expected_ack_payload;
};

TEST(FocusDevice, AcknowledgesEachCommandWithItsConfiguredStatus) {
    // An acknowledgement payload is 01, the status, then the echoed command code: A6 with status 0
    // configured gives 01 00 A6. A payload of the wrong length gets the same 00 without any
    // configuration. Sync time get is the exception in length, with eight time bytes appended.
    const ack_case cases[] = {
        {"continuous focus", 0xA2, hex("01"), {}, hex("01 01 A2")},
        {"calibration mode", 0xA3, hex("01"), {}, hex("01 01 A3")},
        {"calibration move, no leading 01", 0xA4, hex("02 34 12"), {}, hex("01 01 A4")},
        {"calibration save", 0xA5, hex("01"), {}, hex("01 01 A5")},
        {"laser on", 0xA6, hex("01 32"), {}, hex("01 01 A6")},
        {"laser off", 0xA7, hex("01"), {}, hex("01 01 A7")},
        {"laser power", 0xA8, hex("01 FF"), {}, hex("01 01 A8")},
        {"single range", 0xA9, hex("01"), {}, hex("01 01 A9")},
        {"continuous range", 0xAA, hex("01"), {}, hex("01 01 AA")},
        {"lift control, one byte", 0xAB, hex("00"), {}, hex("01 01 AB")},
        {"trigger set", 0xAC, hex("01"), {}, hex("01 01 AC")},
        {"trigger fire", 0xAD, hex("01"), {}, hex("01 01 AD")},
        {"auto descend", 0xC1, hex("01"), {}, hex("01 01 C1")},
        {"fixed cycle", 0xC2, hex("01 02 01 04 03"), {}, hex("01 01 C2")},
        {"sync time set", 0xC6, hex("01 34 12 78 56 BC 9A F0 DE"), {}, hex("01 01 C6")},
        {"sync time get, no time set yet", 0xC7, hex("01"), {}, hex("01 01 C7 00 00 00 00 00 00 00 00")},
        {"power off", 0xD1, hex("01"), {}, hex("01 01 D1")},
        {"status configured for this code", 0xA6, hex("01 32"), {{0xA6, 0}}, hex("01 00 A6")},
        {"status configured for another code", 0xA7, hex("01"), {{0xA6, 0}}, hex("01 01 A7")},
        {"any status value", 0xA7, hex("01"), {{0xA7, 5}}, hex("01 05 A7")},
        {"payload too short: refused", 0xA6, hex("01"), {}, hex("01 00 A6")},
        {"payload too long: refused", 0xA7, hex("01 00"), {}, hex("01 00 A7")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh device for each row keeps state from leaking. The row that sets the sync time
        // would otherwise spoil the later one that expects eight zero bytes.
        zk::sim::focus_config config;
        config.status = c.status;
        zk::sim::focus_device d(config);
        d.feed(host_frame(c.code, c.payload), millis{10});
        // Taking at the same instant as the feed shows that the acknowledgement is due without
        // delay.
        const auto writes = writes_until(d, millis{10});
        // Stops here on a wrong count, because the next lines index the first write.
        ASSERT_EQ(writes.size(), 1U);
        EXPECT_EQ(writes[0].due, millis{10});
        EXPECT_EQ(zk::to_hex(writes[0].data), zk::to_hex(answer(c.code, c.expected_ack_payload)));
    }
}

TEST(FocusDevice, IgnoresWhatIsNotAHostCommand) {
    struct ignored_case {
        const char* label;
        bytes frame;
        // Null means the frame leaves no trace entry at all. A frame with the right header and
        // direction that is still rejected is traced with this note.
        const char* note;
    };
    const ignored_case cases[] = {
        {"unknown command code", host_frame(0xB7, hex("01")), "ignored: unknown command"},
        {"damaged CRC", zk::test::with_bad_crc(host_frame(0xA6, hex("01 32"))), "ignored: bad crc"},
        {"device direction", frame_bytes(0x5A, 0x00, 0xA6, hex("01 32")), nullptr},
        {"another header", frame_bytes(0x3C, 0x01, 0xA6, hex("01 32")), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::sim::focus_device d;
        d.feed(c.frame, millis{0});
        // Ten seconds is far past the feed at 0, so a delayed answer would show up as well as an
        // immediate one.
        EXPECT_TRUE(d.take_due(millis{10000}).empty());
        const auto trace = d.take_trace();
        if (c.note == nullptr) {
            EXPECT_TRUE(trace.empty());
        } else {
            ASSERT_EQ(trace.size(), 1U);
            EXPECT_EQ(trace[0].note, c.note);
            EXPECT_EQ(trace[0].way, zk::sim::travel::to_device);
        }
    }
}

TEST(FocusDevice, FindsCommandsHoweverTheBytesArrive) {
    const bytes laser_on = host_frame(0xA6, hex("01 32"));
    const bytes laser_off = host_frame(0xA7, hex("01"));
    // The noise before the first command ends in 5A, the header value, so a scanner that commits
    // to that byte would lose the real frame behind it. The 13 between the frames checks that
    // scanning resumes after a complete command.
    const bytes both = zk::test::concat({hex("00 FF 5A"), laser_on, hex("13"), laser_off});

    struct chunking {
        const char* label;
        std::size_t piece;  // feed in pieces of this many bytes, 1 ms apart
    };
    for (const auto& c : {chunking{"one chunk", both.size()}, chunking{"byte by byte", 1}, chunking{"threes", 3}}) {
        SCOPED_TRACE(c.label);
        zk::sim::focus_device d;
        std::vector<zk::sim::write_out> writes;
        millis t{0};
        for (std::size_t i = 0; i < both.size(); i += c.piece) {
            // The last piece may be shorter than the rest. Without the limit, subspan would reach
            // past the end of the buffer, which is undefined.
            const auto n = std::min(c.piece, both.size() - i);
            d.feed(std::span(both).subspan(i, n), t);
            // Nothing is taken after the loop, so the second acknowledgement must be due at the
            // very time its command's last byte arrives.
            for (auto& w : d.take_due(t)) {
                writes.push_back(std::move(w));
            }
            // Gaps of 1 ms stay well below the 300 ms pause that makes a partial command stale in
            // the next test.
            t += millis{1};
        }
        EXPECT_EQ(zk::to_hex(joined(writes)),
                  zk::to_hex(zk::test::concat({answer(0xA6, hex("01 01 A6")), answer(0xA7, hex("01 01 A7"))})));
    }
}

TEST(FocusDevice, DropsAnIncompleteCommandWhoseRestNeverComes) {
    zk::sim::focus_device d;
    const bytes laser_on = host_frame(0xA6, hex("01 32"));
    // Four bytes cannot hold header, direction, code, two payload bytes and a CRC, so the device
    // is left waiting for the rest. If it kept waiting, the start of the next frame would be taken
    // as that rest and its command lost.
    d.feed(std::span(laser_on).first(4), millis{0});
    // 300 ms later a whole command: the stale start must not swallow it.
    d.feed(laser_on, millis{300});
    EXPECT_EQ(zk::to_hex(joined(d.take_due(millis{300}))), zk::to_hex(answer(0xA6, hex("01 01 A6"))));
}

TEST(FocusDevice, SingleFocusAnswersAcknowledgementThenOutcome) {
    struct focus_case {
        const char* label;
        // Empty means the focus succeeds. A value makes it fail and travels in the outcome frame
        // as the error code.
        std::optional<std::uint8_t> fail_code;
        std::map<std::uint8_t, std::uint8_t> status;
        bool refuse;
        bytes ack;
        std::optional<bytes> outcome;  // at focus_time after the command
    };
    // The outcome payload starts with 02, then a success flag and the error code: 01 00 for
    // success, 00 07 for failure with code 7. A refused command gets status 0 and no outcome,
    // whether the status map or the fault mode refuses it.
    const focus_case cases[] = {
        {"success", std::nullopt, {}, false, hex("01 01 A1"), hex("02 01 00 D2 04")},
        {"failure with code 7", std::uint8_t{7}, {}, false, hex("01 01 A1"), hex("02 00 07 D2 04")},
        {"failure with code 255", std::uint8_t{255}, {}, false, hex("01 01 A1"), hex("02 00 FF D2 04")},
        {"refused by status", std::nullopt, {{0xA1, 0}}, false, hex("01 00 A1"), std::nullopt},
        {"refused by the fault mode", std::nullopt, {}, true, hex("01 00 A1"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::sim::focus_config config;
        config.focus_time = millis{300};
        config.fail_code = c.fail_code;
        config.status = c.status;
        config.faults.refuse = c.refuse;
        zk::sim::focus_device d(config);
        d.feed(host_frame(0xA1, hex("01")), millis{100});
        EXPECT_EQ(zk::to_hex(joined(d.take_due(millis{100}))), zk::to_hex(answer(0xA1, c.ack)));
        // The command arrives at 100 and focusing takes 300, so the outcome is due at 400: nothing
        // may appear at 399.
        EXPECT_TRUE(d.take_due(millis{399}).empty()) << "outcome before its time";
        const auto later = d.take_due(millis{400});
        if (c.outcome) {
            EXPECT_EQ(d.model().last_error_code, c.fail_code.value_or(0));
            EXPECT_EQ(zk::to_hex(joined(later)), zk::to_hex(answer(0xA1, *c.outcome)));
        } else {
            EXPECT_TRUE(later.empty());
            // A refusal must leave nothing scheduled, not merely nothing due by 400.
            EXPECT_FALSE(d.next_due().has_value());
        }
    }
}

TEST(FocusDevice, ANewSingleFocusReplacesTheOneRunning) {
    zk::sim::focus_config config;
    config.focus_time = millis{300};
    zk::sim::focus_device d(config);
    d.feed(host_frame(0xA1, hex("01")), millis{0});
    // Takes the acknowledgement away, so that the later checks see outcomes only.
    d.take_due(millis{0});
    d.feed(host_frame(0xA1, hex("01")), millis{200});
    d.take_due(millis{200});
    // The first focus would have ended at 0 + 300 = 300, inside this window. The second, started
    // at 200, ends at 500.
    EXPECT_TRUE(d.take_due(millis{499}).empty()) << "the first outcome was withdrawn";
    EXPECT_EQ(d.take_due(millis{500}).size(), 1U);
}

TEST(FocusDevice, SystemInformationReportsTheModelState) {
    zk::sim::focus_config config;
    config.focus_position = 0x0BB8;
    config.fail_code = 9;
    zk::sim::focus_device d(config);
    millis t{0};
    const auto command = [&](std::uint8_t code, const bytes& payload) {
        d.feed(host_frame(code, payload), t);
        // The clock moves on inside the argument: the command is fed at the old time and writes
        // are taken one second later. That lets the single focus finish and record its error
        // before the query, and discards all writes up to then.
        d.take_due(t += millis{1000});
    };
    command(0xA6, hex("01 28"));  // laser on, power 40
    command(0xA8, hex("01 2D"));  // power 45
    command(0xAB, hex("03"));     // lift 3
    command(0xAC, hex("01"));     // trigger armed
    command(0xAA, hex("01"));     // continuous ranging
    command(0xA1, hex("01"));     // single focus, fails with 9
    command(0xB0, hex("01"));     // unknown: not counted
    // The query counts itself: six accepted commands before it plus this one give the 07 00 at the
    // end of the answer. Words go low byte first, so position 0BB8 appears as B8 0B.
    d.feed(host_frame(0xF5, hex("01")), t);
    // kind 04, firmware 0103, laser on, power 45, mode 0 (single focus ended ranging), lift 3,
    // position 0BB8, error 9, trigger armed, serial 2A17, 7 commands accepted.
    EXPECT_EQ(zk::to_hex(joined(d.take_due(t))),
              zk::to_hex(answer(0xF5, hex("04 03 01 01 2D 00 03 B8 0B 09 01 17 2A 07 00"))));
}

TEST(FocusDevice, SyncTimeGetCarriesTheTimeSet) {
    zk::sim::focus_device d;
    d.feed(host_frame(0xC6, hex("01 34 12 78 56 BC 9A F0 DE")), millis{0});
    d.take_due(millis{0});
    // The eight bytes after the leading 01 of the set command must come back unchanged and in the
    // same order, behind the usual 01 01 C7.
    d.feed(host_frame(0xC7, hex("01")), millis{10});
    EXPECT_EQ(zk::to_hex(joined(d.take_due(millis{10}))),
              zk::to_hex(answer(0xC7, hex("01 01 C7 34 12 78 56 BC 9A F0 DE"))));
}

TEST(FocusDevice, SendsResultFramesAtTheirRate) {
    zk::sim::focus_config config;
    config.result_period = millis{100};
    zk::sim::focus_device d(config);
    // The first result frame comes one full period after time 0, not at once.
    EXPECT_TRUE(d.take_due(millis{99}).empty());
    EXPECT_EQ(d.next_due(), millis{100});
    EXPECT_EQ(zk::to_hex(joined(d.take_due(millis{100}))), zk::to_hex(answer(0xAA, hex("03 01 00 01 00"))));
    // The last two payload bytes count up, low byte first: 01 00, then 02 00.
    EXPECT_EQ(zk::to_hex(joined(d.take_due(millis{200}))), zk::to_hex(answer(0xAA, hex("03 01 00 02 00"))));
    // A loop that stalled for a second gets one frame, not ten.
    EXPECT_EQ(d.take_due(millis{1250}).size(), 1U);
    // The next frame is timed from the late take, 1250 + 100 = 1350, and not from the old grid,
    // which would give 1300.
    EXPECT_EQ(d.next_due(), millis{1350});

    // With the default configuration no results are sent unasked, so nothing is ever scheduled.
    zk::sim::focus_device quiet;
    EXPECT_TRUE(quiet.take_due(millis{10000}).empty());
    EXPECT_FALSE(quiet.next_due().has_value());
}

TEST(FocusDevice, TraceDecodesBothDirections) {
    zk::sim::focus_config config;
    config.fail_code = 7;
    config.focus_time = millis{250};
    zk::sim::focus_device d(config);
    d.feed(host_frame(0xA1, hex("01")), millis{1500});
    // One late take collects both writes, yet their trace lines carry the due times: 1.500 for the
    // acknowledgement and 1500 + 250 = 1.750 for the outcome.
    d.take_due(millis{2000});
    std::vector<std::string> lines;
    for (const auto& e : d.take_trace()) {
        lines.push_back(zk::sim::trace_line(e, d));
    }
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "    1.500  host>dev  single-focus  hdr 5A dir 01 len 1  payload 01  crc ok");
    EXPECT_EQ(lines[1],
              "    1.500  dev>host  ack single-focus status 1  hdr 5A dir 00 len 3  payload 01 01 A1  crc ok");
    EXPECT_EQ(
        lines[2],
        "    1.750  dev>host  focus outcome: failed, code 7  hdr 5A dir 00 len 5  payload 02 00 07 D2 04  crc ok");
}

}  // namespace
