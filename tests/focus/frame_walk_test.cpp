// The walk over the frames of one read, and the readers' verdict rules over it, without any
// port.
#include <gtest/gtest.h>

#include <string>

#include "focus_frames.hpp"
#include "frame_walk.hpp"
#include "test_helpers.hpp"

namespace {

using zk::frame_bytes;
using zk::to_hex;
using zk::focus::frame_verdict;
using zk::test::bytes;
using zk::test::concat;
using zk::test::counting;
using zk::test::describe;
using zk::test::frame;
using zk::test::fresh_result;
using zk::test::fresh_sys_info;
using zk::test::result_of;
using zk::test::with_bad_crc;

// Unlike the helper of the same name in zk::test, this takes a payload of any length, so it can
// build frames too short to be an acknowledgement.
bytes answer(std::uint8_t command, const bytes& payload) { return frame_bytes(0x5A, 0x00, command, payload); }
bytes ack(std::uint8_t status) { return answer(0xA7, {0x01, status, 0x00}); }
// Drops the last CRC byte, so the length byte promises one byte more than the read holds.
bytes cut_short(bytes frame) {
    frame.pop_back();
    return frame;
}

// An empty verdict means that no frame finished the walk; a value is the result the reader
// returns.
frame_verdict walk(const bytes& read, const zk::focus::verdict_rule& rule) {
    zk::link_frame scratch;
    return zk::focus::frame_walk(read, scratch, rule);
}

// A frame takes 6 bytes plus its payload: four of header, with the length third, and two of CRC.
// The walk steps by that size and does not search for a header, so where it lands depends on the
// length byte it reads, even from stray bytes.
TEST(FrameWalk, AcknowledgementDecisions) {
    struct row {
        const char* label;
        bytes read;
        frame_verdict expected;
    };
    // After one stray 0x00 the third byte is the direction, 0x00, so the step is 6 and leaves 4 of
    // the 10 bytes, too few for a frame. Seven zeros lead to offset 6, then 12, again with 4 bytes
    // left. A stray length of 3 steps 9 bytes, straight onto the acknowledgement. Length 0xF0 asks
    // for 246 bytes, more than the read holds, and the walk ends.
    const row rows[] = {
        {"accepted", ack(1), 0},
        {"status 0", ack(0), ZORVANE_ERR_FAILED},
        {"status 2", ack(2), ZORVANE_ERR_FAILED},
        {"any header and command", frame_bytes(0x33, 0x07, 0x10, {0x01, 0x01, 0x09}), 0},
        {"CRC mismatch then ack", concat({with_bad_crc(ack(0)), ack(1)}), 0},
        {"kind 2 then ack", concat({answer(0xA1, {0x02, 0x00, 0x05}), ack(1)}), 0},
        {"first of two acks decides", concat({ack(0), ack(1)}), ZORVANE_ERR_FAILED},
        {"2-byte ack passed over", answer(0xA7, {0x01, 0x01}), std::nullopt},
        {"2-byte ack, then a real one", concat({answer(0xA7, {0x01, 0x01}), ack(0)}), ZORVANE_ERR_FAILED},
        {"host direction never decoded", frame_bytes(0x5A, 0x01, 0xA7, {0x01, 0x01, 0x00}), std::nullopt},
        {"host direction skipped by size", concat({frame_bytes(0x5A, 0x01, 0xA7, {0x01, 0x01, 0x00}), ack(0)}),
         ZORVANE_ERR_FAILED},
        {"stray leading byte misreads the length", concat({bytes{0x00}, ack(1)}), std::nullopt},
        // The first step is at least 6 bytes: a frame 1 to 5 bytes in is never visited, one
        // further on only when the steps land on it.
        {"ack 5 bytes in is never visited", concat({bytes(5, 0x00), ack(1)}), std::nullopt},
        {"ack 6 bytes in, where the first step lands", concat({bytes(6, 0x00), ack(1)}), 0},
        {"ack 7 bytes in, past the first step", concat({bytes(7, 0x00), ack(1)}), std::nullopt},
        {"ack 9 bytes in, where a stray length of 3 lands", concat({bytes{0x00, 0x00, 0x03}, bytes(6, 0x00), ack(0)}),
         -6},
        {"over-long length byte hides the rest", concat({bytes{0x5A, 0x00, 0xF0, 0xA7, 0, 0}, ack(1)}), std::nullopt},
        {"five bytes are not a frame", bytes{0x5A, 0x00, 0x00, 0xA7, 0x00}, std::nullopt},
        {"nothing read", bytes{}, std::nullopt},
        {"ack cut short at the end", cut_short(ack(1)), std::nullopt},
        {"trailing partial frame after the ack", concat({ack(1), bytes{0x5A, 0x00, 0x09}}), 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(walk(r.read, zk::focus::ack_verdict), r.expected);
    }
}

// The frames with a bad CRC (0x02) and with host direction (0x03) are stepped over by their size
// without reaching the rule. The last two cover an empty payload and one of 200 bytes, whose
// length byte is above 127.
TEST(FrameWalk, HandsEveryDecodedFrameToTheRuleInOrder) {
    const bytes read = concat({
        answer(0x01, {0x03}),
        with_bad_crc(answer(0x02, {0x03})),
        frame_bytes(0x5A, 0x01, 0x03, {0x03}),
        answer(0x04, {}),
        answer(0x05, bytes(200, 0xEE)),
    });
    std::vector<int> seen;
    const auto verdict = walk(read, [&](const zk::link_frame& f) -> frame_verdict {
        seen.push_back(f.command);
        // No verdict sends the walk on to the next frame, so the whole read is seen.
        return std::nullopt;
    });
    EXPECT_EQ(verdict, std::nullopt);
    EXPECT_EQ(seen, (std::vector<int>{0x01, 0x04, 0x05}));
}

// The second of three good frames finishes the walk with 42; a count of 3 would mean that the rule
// ran again after its verdict.
TEST(FrameWalk, StopsAtTheFirstFinishingFrame) {
    const bytes read = concat({answer(0x01, {0x09}), answer(0x02, {0x09}), answer(0x03, {0x09})});
    int calls = 0;
    const auto verdict = walk(read, [&](const zk::link_frame& f) -> frame_verdict {
        ++calls;
        return f.command == 0x02 ? frame_verdict{42} : std::nullopt;
    });
    EXPECT_EQ(verdict, 42);
    EXPECT_EQ(calls, 2);
}

// Keeps a verdict of 0, which is success, distinct from no verdict in the failure text.
std::string describe_verdict(const zk::focus::frame_verdict& v) { return v ? std::to_string(*v) : "go on"; }

// Filling the record and finishing the walk are separate. A decoded payload of three bytes or more
// overwrites the record, but kinds 1, 4 and 9 let the walk go on while 2 and 3 end it with 0, even
// with status 0: the outcome is left for the caller to read. The value needs all five bytes, low
// byte first, so 34 12 gives 0x1234 and a lone 0x55 gives 0.
TEST(ResultVerdict, OneReadThroughTheWalk) {
    const struct {
        const char* label;
        bytes read;
        zk::focus::frame_verdict expected;
        focus_result out;
    } cases[] = {
        {"kind 3 with value 0x1234", frame({3, 7, 9, 0x34, 0x12}), 0, result_of(3, 7, 9, 0x1234)},
        {"kind 2 of 4 bytes: value 0", frame({2, 1, 0, 0x55}), 0, result_of(2, 1, 0, 0)},
        {"kind 2 of 3 bytes", frame({2, 0, 44}), 0, result_of(2, 0, 44, 0)},
        {"acknowledgement alone is kept but not accepted", frame({1, 1, 0}), std::nullopt, result_of(1, 1, 0, 0)},
        {"acknowledgement then kind 2", concat({frame({1, 1, 0}), frame({2, 1, 0, 0x01, 0x02})}), 0,
         result_of(2, 1, 0, 0x0201)},
        {"kind 4 is kept but not accepted", frame({4, 5, 6, 7, 8}), std::nullopt, result_of(4, 5, 6, 0x0807)},
        {"longer payload: first five bytes", frame({3, 1, 2, 0xFF, 0xFF, 9, 9, 9}), 0, result_of(3, 1, 2, 0xFFFF)},
        {"2-byte payload leaves out alone", frame({2, 1}), std::nullopt, fresh_result()},
        {"bad CRC leaves out alone", zk::test::with_bad_crc(frame({3, 1, 1})), std::nullopt, fresh_result()},
        {"host direction leaves out alone", frame_bytes(0x5A, 0x01, 0xA1, {3, 1, 1}), std::nullopt, fresh_result()},
        {"3-byte frame, then the result in the same read", concat({frame({9, 9, 9}), frame({3, 0, 0})}), 0,
         result_of(3, 0, 0, 0)},
        {"a stray byte first loses the frame", concat({{0x00}, frame({3, 7, 9, 0x34, 0x12})}), std::nullopt,
         fresh_result()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from 0xEE bytes tells a record that was left alone from one filled with zeros.
        focus_result out = fresh_result();
        zk::link_frame scratch;
        const auto verdict = zk::focus::frame_walk(
            c.read, scratch, [&out](const zk::link_frame& f) { return zk::focus::result_verdict(f, out); });
        EXPECT_EQ(describe_verdict(verdict), describe_verdict(c.expected));
        EXPECT_EQ(describe(out), describe(c.out));
    }
}

// The payload length alone decides: 15 bytes or more fill the record, whatever the command or
// first byte. That is why a 3-byte acknowledgement ahead of the answer is passed over.
TEST(SysInfoVerdict, OneReadThroughTheWalk) {
    const struct {
        const char* label;
        bytes read;
        zk::focus::frame_verdict expected;
        // Whether the record was written; if not, every byte must still be 0xEE.
        bool filled;
    } cases[] = {
        {"15 bytes", frame(counting(15), 0xF5), 0, true},
        {"20 bytes: the first 15 copied", frame(counting(20), 0xF5), 0, true},
        {"14 bytes", frame(counting(14), 0xF5), std::nullopt, false},
        {"any kind and command", frame(counting(16), 0x00), 0, true},
        {"acknowledgement first in the same read", concat({frame({1, 1, 0}, 0xF5), frame(counting(15), 0xF5)}), 0,
         true},
        {"bad CRC", zk::test::with_bad_crc(frame(counting(15), 0xF5)), std::nullopt, false},
        {"host direction", frame_bytes(0x5A, 0x01, 0xF5, counting(15)), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        focus_sys_info out = fresh_sys_info();
        zk::link_frame scratch;
        const auto verdict = zk::focus::frame_walk(
            c.read, scratch, [&out](const zk::link_frame& f) { return zk::focus::sys_info_verdict(f, out); });
        EXPECT_EQ(describe_verdict(verdict), describe_verdict(c.expected));
        if (c.filled) {
            // The 16- and 20-byte payloads compare against the same 15 bytes, since the record
            // ends there and the rest is dropped.
            EXPECT_EQ(describe(out), to_hex(counting(15)));
        } else {
            EXPECT_EQ(describe(out), describe(fresh_sys_info()));
        }
    }
}

// The rule is called directly, without the walk or a CRC. The payload runs from 0x10 to 0x1E, so
// each byte shows its own offset: word1 comes from 0x11 and 0x12 and reads 0x1211, where
// big-endian order would give 0x1112.
TEST(SysInfoVerdict, FieldsAreLittleEndian) {
    focus_sys_info out = fresh_sys_info();
    zk::link_frame f;
    f.payload = counting(15);
    // Stops here on failure, because the field checks below mean nothing on an unfilled record.
    ASSERT_EQ(zk::focus::sys_info_verdict(f, out), 0);
    // Packed fields are copied out first: EXPECT_EQ takes references, and a reference to a
    // misaligned field is undefined.
    const std::uint16_t word1 = out.word1;
    const std::uint16_t word7 = out.word7;
    const std::uint16_t word11 = out.word11;
    const std::uint16_t word13 = out.word13;
    EXPECT_EQ(out.byte0, 0x10);
    EXPECT_EQ(word1, 0x1211);
    EXPECT_EQ(out.byte3, 0x13);
    EXPECT_EQ(out.byte4, 0x14);
    EXPECT_EQ(out.byte5, 0x15);
    EXPECT_EQ(out.byte6, 0x16);
    EXPECT_EQ(word7, 0x1817);
    EXPECT_EQ(out.byte9, 0x19);
    EXPECT_EQ(out.byte10, 0x1A);
    EXPECT_EQ(word11, 0x1C1B);
    // Made of bytes 13 and 14, the last of the 15, so it also shows that the record has no padding
    // before it.
    EXPECT_EQ(word13, 0x1E1D);
}

}  // namespace
