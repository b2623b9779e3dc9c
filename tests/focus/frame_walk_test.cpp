// The walk over the frames of one read, without any port.
#include <gtest/gtest.h>

#include "frame_walk.hpp"
#include "virtual_serial_line.hpp"

namespace {

using zk::frame_bytes;
using zk::focus::frame_verdict;
using zk::test::bytes;
using zk::test::concat;
using zk::test::with_bad_crc;

bytes answer(std::uint8_t command, const bytes& payload) { return frame_bytes(0x5A, 0x00, command, payload); }
bytes ack(std::uint8_t status) { return answer(0xA7, {0x01, status, 0x00}); }
bytes cut_short(bytes frame) {
    frame.pop_back();
    return frame;
}

frame_verdict walk(const bytes& read, const zk::focus::frame_test& test) {
    zk::link_frame scratch;
    return zk::focus::frame_walk(read, scratch, test);
}

TEST(FrameWalk, AcknowledgementDecisions) {
    struct row {
        const char* label;
        bytes read;
        frame_verdict expected;
    };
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
        EXPECT_EQ(walk(r.read, zk::focus::ack_test), r.expected);
    }
}

TEST(FrameWalk, HandsEveryDecodedFrameToTheTestInOrder) {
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
        return std::nullopt;
    });
    EXPECT_EQ(verdict, std::nullopt);
    EXPECT_EQ(seen, (std::vector<int>{0x01, 0x04, 0x05}));
}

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

}  // namespace
