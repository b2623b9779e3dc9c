// The motion platform model, driven directly.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/axis_device.hpp"
#include "virtual_serial_line.hpp"

namespace {

using zk::sim::millis;
using zk::test::bytes;
using zk::test::hex;

// Low byte first. The cast wraps negative values to two's complement: -200 becomes 0xFF38 and goes
// out as 38 FF. Values up to 65535 fit too, which the params need.
bytes le16(int v) {
    const auto u = static_cast<std::uint16_t>(v);
    return {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)};
}

// The payload is six bytes: the position, then the two params. The code alone picks the axis: A1
// is X, A2 is Y, A3 is Z.
bytes single_move(std::uint8_t code, int position, int p1 = 0, int p2 = 0, std::uint8_t header = 0x3C) {
    return zk::frame_bytes(header, 0x01, code, zk::test::concat({le16(position), le16(p1), le16(p2)}));
}

// The payload is 18 bytes, six for each axis in the order X, Y, Z, with both params left at zero.
// The positions therefore start at bytes 0, 6 and 12.
bytes triple_move(std::uint8_t code, int x, int y, int z, std::uint8_t header = 0x3C) {
    return zk::frame_bytes(
        header, 0x01, code,
        zk::test::concat({le16(x), le16(0), le16(0), le16(y), le16(0), le16(0), le16(z), le16(0), le16(0)}));
}

// A platform that uploads only when asked by a move, so that each move gives one write.
zk::sim::axis_config on_move_only() {
    zk::sim::axis_config c;
    c.upload_period = millis{0};
    return c;
}

TEST(AxisDevice, KeepsAModelPositionPerAxis) {
    struct move_case {
        const char* label;
        std::vector<bytes> moves;
        std::array<std::int16_t, 3> expected;
    };
    // Each row starts from a new device at (0, 0, 0) and gives the position after its last move.
    // Relative moves saturate instead of wrapping: 32000 + 1000 would be 33000 and stops at 32767,
    // and -33000 stops at -32768. In the noise row the junk begins like a real frame, so the
    // device has to give up on that start and still find the move behind it. The 18 payload bytes
    // of 1 would show up as 257 (0x0101) if they were wrongly applied.
    const move_case cases[] = {
        {"absolute sets all three", {triple_move(0xA5, 100, -200, 300)}, {100, -200, 300}},
        {"relative adds", {triple_move(0xA5, 100, -200, 300), triple_move(0xA4, 5, 5, -5)}, {105, -195, 295}},
        {"single-axis sets its axis only",
         {triple_move(0xA5, 100, 200, 300), single_move(0xA1, -1), single_move(0xA2, 7), single_move(0xA3, 8)},
         {-1, 7, 8}},
        {"relative stops at the ends of the range",
         {triple_move(0xA5, 32000, -32000, 0), triple_move(0xA4, 1000, -1000, 0)},
         {32767, -32768, 0}},
        {"params do not move anything", {single_move(0xA1, 10, 65535, 65535)}, {10, 0, 0}},
        {"damaged CRC ignored", {zk::test::with_bad_crc(triple_move(0xA5, 1, 2, 3))}, {0, 0, 0}},
        {"unknown command ignored", {single_move(0xB1, 5)}, {0, 0, 0}},
        {"move behind noise", {zk::test::concat({hex("3C 01 00 A1 01"), single_move(0xA1, 3)})}, {3, 0, 0}},
        {"single-axis code with a three-axis payload ignored",
         {zk::frame_bytes(0x3C, 0x01, 0xA1, bytes(18, 1))},
         {0, 0, 0}},
        {"any header accepted by default", {single_move(0xA1, 9, 0, 0, 0xA5)}, {9, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::sim::axis_device d(on_move_only());
        for (const auto& m : c.moves) {
            d.feed(m, millis{0});
        }
        EXPECT_EQ(d.model().position, c.expected);
    }
}

TEST(AxisDevice, UploadCarriesTheStateInItsLayout) {
    zk::sim::axis_device d(on_move_only());
    d.feed(triple_move(0xA5, 1000, -2000, 1500), millis{5});
    d.feed(zk::test::with_bad_crc(single_move(0xA1, 1)), millis{6});
    // Both frames are fed before anything is taken, yet this upload still says 0 ignored: its
    // content is fixed when the move is handled at 5 ms, not when it is collected at 6 ms.
    const auto first = d.take_due(millis{6});
    ASSERT_EQ(first.size(), 1U) << "one upload right after the move, none for the damaged frame";
    // status 1, X 03E8, Y F830, Z 05DC, last command A5, 1 move, 0 ignored yet, sequence 1.
    EXPECT_EQ(zk::to_hex(first[0].data),
              zk::to_hex(zk::frame_bytes(0x7A, 0x00, 0xF5, hex("01 E8 03 30 F8 DC 05 A5 01 00 01 00 00"))));
    // The second upload shows what was kept: X and Z stay at 1000 and 1500, Y becomes -1 (FF FF),
    // the last command is A2, the moves are 2, the damaged frame now counts as 1 ignored, and the
    // sequence is 2.
    d.feed(single_move(0xA2, -1), millis{7});
    EXPECT_EQ(zk::to_hex(d.take_due(millis{7})[0].data),
              zk::to_hex(zk::frame_bytes(0x7A, 0x00, 0xF5, hex("01 E8 03 FF FF DC 05 A2 02 01 02 00 00"))));
}

TEST(AxisDevice, UploadFramesFollowTheirSettings) {
    struct upload_case {
        const char* label;
        std::uint8_t header;
        std::size_t length;
        bool refuse;
        bytes payload;  // after one absolute move to (1, 2, 3)
    };
    // A length above 13 adds zero bytes at the end and leaves the earlier fields where they are. A
    // refused move still triggers an upload and is named as the last command (A5), but it raises
    // neither the move count nor the ignored count; only the sequence goes to 1.
    const upload_case cases[] = {
        {"defaults", 0x7A, 13, false, hex("01 01 00 02 00 03 00 A5 01 00 01 00 00")},
        {"header 7B, 18 bytes", 0x7B, 18, false, hex("01 01 00 02 00 03 00 A5 01 00 01 00 00 00 00 00 00 00")},
        {"refusing: not applied, status 0", 0x7A, 13, true, hex("00 00 00 00 00 00 00 A5 00 00 01 00 00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto config = on_move_only();
        config.upload_header = c.header;
        config.upload_length = c.length;
        config.faults.refuse = c.refuse;
        zk::sim::axis_device d(config);
        d.feed(triple_move(0xA5, 1, 2, 3), millis{0});
        const auto writes = d.take_due(millis{0});
        ASSERT_EQ(writes.size(), 1U);
        EXPECT_EQ(zk::to_hex(writes[0].data), zk::to_hex(zk::frame_bytes(c.header, 0x00, 0xF5, c.payload)));
    }
}

TEST(AxisDevice, AcceptsOnlyTheExpectedHeaderWhenOneIsSet) {
    auto config = on_move_only();
    config.header = 0x3C;
    zk::sim::axis_device d(config);
    d.feed(single_move(0xA1, 5, 0, 0, 0x3D), millis{0});
    EXPECT_EQ(d.model().position[0], 0);
    d.feed(single_move(0xA1, 6, 0, 0, 0x3C), millis{0});
    EXPECT_EQ(d.model().position[0], 6);
    // With the header known, an unknown command under it is a frame, counted as ignored.
    d.feed(single_move(0xB1, 7, 0, 0, 0x3C), millis{0});
    // Exactly 1, so the frame under 0x3D at the start added nothing: with another header it does
    // not count as a frame at all.
    EXPECT_EQ(d.model().ignored, 1);
}

TEST(AxisDevice, UploadsAtTheirPeriodAndAfterEachMove) {
    zk::sim::axis_config config;
    config.upload_period = millis{100};
    zk::sim::axis_device d(config);
    EXPECT_EQ(d.take_due(millis{0}).size(), 1U) << "the first upload at start";
    EXPECT_EQ(d.next_due(), millis{100});
    EXPECT_TRUE(d.take_due(millis{99}).empty());
    d.feed(single_move(0xA1, 42), millis{130});
    const auto writes = d.take_due(millis{130});
    ASSERT_EQ(writes.size(), 2U) << "the periodic one that was due, then the one for the move";
    // 42 is the low byte of X, which follows the status byte in the payload. It shows that the
    // second write is the one made for the move.
    EXPECT_EQ(writes[1].data[5], 42);
    // Several periods pass between 130 and 1000, but the missed uploads are dropped: one comes
    // out, and the next is due a full period later, at 1000 + 100.
    EXPECT_EQ(d.take_due(millis{1000}).size(), 1U) << "no burst after a stall";
    EXPECT_EQ(d.next_due(), millis{1100});

    config.upload_on_move = false;
    zk::sim::axis_device quiet(config);
    // Takes the upload made at start, so that the empty result at 10 ms speaks for the move alone;
    // the next periodic one is not due before 100.
    quiet.take_due(millis{0});
    quiet.feed(single_move(0xA1, 42), millis{10});
    EXPECT_TRUE(quiet.take_due(millis{10}).empty());
}

TEST(AxisDevice, TraceNamesMovesAndUploads) {
    zk::sim::axis_device d(on_move_only());
    d.feed(triple_move(0xA4, 10, -20, 30), millis{20});
    d.feed(zk::test::with_bad_crc(single_move(0xA3, 7)), millis{30});
    // The upload gets its trace line from being taken here, so this comes before take_trace().
    d.take_due(millis{30});
    std::vector<std::string> lines;
    for (const auto& e : d.take_trace()) {
        lines.push_back(zk::sim::trace_line(e, d));
    }
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(
        lines[0],
        "    0.020  host>dev  move-rel (10, -20, 30)  hdr 3C dir 01 len 18  payload 0A 00 00 00 00 00 EC FF 00 00 "
        "00 00 1E 00 00 00 00 00  crc ok");
    // 48 is the length of the expected text, so the two must change together.
    EXPECT_EQ(lines[1].substr(0, 48), "    0.030  host>dev  move-z 7  hdr 3C dir 01 len");
    // The undamaged frame supplies the expected CRC, its last two bytes. The damaged one differs
    // in the last byte, which is inverted: 12 would be found as ED. The formatted text is 57
    // characters long, so it fits the buffer.
    const auto good = single_move(0xA3, 7);
    char crc[64];
    std::snprintf(crc, sizeof crc, "crc BAD (expected %02X %02X, found %02X %02X)  [ignored: bad crc]",
                  good[good.size() - 2], good[good.size() - 1], good[good.size() - 2], good[good.size() - 1] ^ 0xFF);
    EXPECT_NE(lines[1].find(crc), std::string::npos) << lines[1];
    // rfind() with position 0 tests for a prefix, which leaves the payload bytes unchecked. The
    // upload is listed last although it is stamped 0.020, the time of its move, so the trace is
    // not sorted by time.
    EXPECT_EQ(lines[2].rfind("    0.020  dev>host  upload x=10 y=-20 z=30  hdr 7A dir 00 len 13  payload ", 0), 0U)
        << lines[2];
}

}  // namespace
