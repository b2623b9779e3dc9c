/*
 * Checks the frame codec without a port: the CRC against a known value and a bitwise calculation,
 * the builder against fixed wire bytes, and the parser against both built and damaged frames.
 * Records from make go through link_build_frame to become bytes, and link_parse_frame turns bytes
 * back into a record. On the wire come header, direction, length, command, payload and the CRC,
 * low byte first, so a frame is its payload plus six bytes. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/frame.hpp"
#include "test_bytes.hpp"

namespace {

using zk::link_build_frame;
using zk::link_crc16;
using zk::link_frame;
using zk::link_parse_frame;
using zk::test::bytes;
using zk::test::hex;

// The length is passed apart from the payload so that a test can make the two disagree. The crc
// field is not set here.
link_frame make(std::uint8_t header, std::uint8_t direction, std::uint8_t length, std::uint8_t command, bytes payload) {
    link_frame f;
    f.header = header;
    f.direction = direction;
    f.length = length;
    f.command = command;
    f.payload = std::move(payload);
    return f;
}

TEST(Crc16, CheckValueAndEmptyInput) {
    const std::string digits = "123456789";
    EXPECT_EQ(link_crc16(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x4B37);
    // A null pointer is accepted with size 0, and the result is the starting value.
    EXPECT_EQ(link_crc16(nullptr, 0), 0xFFFF);
}

TEST(Crc16, MatchesBitwiseDefinitionOverAllSingleBytes) {
    for (int b = 0; b < 256; ++b) {
        // The calculation starts from 0xFFFF and shifts right, applying 0xA001 whenever a 1 drops
        // out. For byte 0xFF it starts at 0xFF00, whose low eight bits are zero, so eight plain
        // shifts give 0x00FF.
        std::uint16_t crc = 0xFFFF ^ static_cast<std::uint16_t>(b);
        for (int i = 0; i < 8; ++i) {
            crc =
                (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(link_crc16(&byte, 1), crc) << "byte " << b;
    }
}

TEST(BuildFrame, KnownFrames) {
    struct row {
        const char* label;
        link_frame frame;
        const char* wire;
    };
    const row rows[] = {
        {"empty payload", make(0x5A, 0x01, 0, 0xA1, {}), "5A 01 00 A1 82 84"},
        {"single focus", make(0x5A, 0x01, 1, 0xA1, {0x01}), "5A 01 01 A1 01 94 61"},
        {"laser off", make(0x5A, 0x01, 1, 0xA7, {0x01}), "5A 01 01 A7 01 97 C1"},
        {"laser on 0x32", make(0x5A, 0x01, 2, 0xA6, {0x01, 0x32}), "5A 01 02 A6 01 32 50 FF"},
        {"axis move", make(0x3C, 0x01, 6, 0xA1, hex("E8 03 C8 00 32 00")), "3C 01 06 A1 E8 03 C8 00 32 00 F5 9F"},
        // The build writes the length field as it stands, without deriving it.
        {"length as given", make(0x5A, 0x01, 7, 0xA1, {0x01}), nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const auto built = link_build_frame(r.frame);
        ASSERT_EQ(built.size(), r.frame.payload.size() + 6);
        // A null wire marks the row whose length disagrees with its payload; just its size and
        // length byte are checked.
        if (r.wire != nullptr) {
            EXPECT_EQ(zk::to_hex(built), r.wire);
        }
        // In that row the byte is 7 although the payload holds one byte, so a caller must set the
        // length correctly.
        EXPECT_EQ(built[2], r.frame.length);
        EXPECT_EQ(built.capacity(), built.size()) << "one allocation at the final size";
    }
}

TEST(BuildFrame, RejectsPayloadTheLengthByteCannotDescribe) {
    EXPECT_EQ(link_build_frame(make(0x5A, 0x01, 0xFF, 0xA1, bytes(255, 0x11))).size(), 261U);
    // 256 does not fit in the length byte and would wrap to 0x00; the builder refuses with an
    // empty vector, which callers must check for.
    EXPECT_TRUE(link_build_frame(make(0x5A, 0x01, 0x00, 0xA1, bytes(256, 0x11))).empty());
}

TEST(ParseFrame, RoundTripOfBuiltFrames) {
    for (const std::size_t size : {0U, 1U, 13U, 18U, 255U}) {
        SCOPED_TRACE(size);
        bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The factor 37 is odd, so the values do not repeat within 256 positions and a shifted
            // or swapped byte shows up.
            payload[i] = static_cast<std::uint8_t>(i * 37 + 5);
        }
        const auto wire = link_build_frame(make(0x7A, 0x00, static_cast<std::uint8_t>(size), 0xF5, payload));
        link_frame parsed;
        ASSERT_TRUE(link_parse_frame(wire.data(), wire.size(), parsed));
        EXPECT_EQ(parsed.header, 0x7A);
        EXPECT_EQ(parsed.direction, 0x00);
        EXPECT_EQ(parsed.length, size);
        EXPECT_EQ(parsed.command, 0xF5);
        EXPECT_EQ(parsed.payload, payload);
        // The CRC covers the four leading bytes and the payload, hence size + 4, and not itself.
        EXPECT_EQ(parsed.crc, link_crc16(wire.data(), size + 4));
    }
}

TEST(ParseFrame, FailuresAndWhatTheyLeaveInTheRecord) {
    // These values differ from the ones on the wire below, so an untouched field can be told from
    // a written one.
    link_frame sentinel = make(0x11, 0x22, 0x33, 0x44, {0x99});
    sentinel.crc = 0xBEEF;

    {
        SCOPED_TRACE("five bytes: untouched");
        const auto wire = hex("5A 01 00 A1 82");
        link_frame f = sentinel;
        EXPECT_FALSE(link_parse_frame(wire.data(), wire.size(), f));
        EXPECT_EQ(f.header, 0x11);
        EXPECT_EQ(f.payload, bytes{0x99});
        EXPECT_EQ(f.crc, 0xBEEF);
    }
    {
        SCOPED_TRACE("null pointer: untouched");
        link_frame f = sentinel;
        EXPECT_FALSE(link_parse_frame(nullptr, 100, f));
        EXPECT_EQ(f.command, 0x44);
    }
    {
        SCOPED_TRACE("six bytes claiming one payload byte: leading fields only");
        // The claimed payload byte needs 4 + 1 + 2 = 7 bytes. The four leading fields are stored
        // before that is found, while payload and crc keep their old contents.
        const auto wire = hex("5A 01 01 A1 01 94");
        link_frame f = sentinel;
        EXPECT_FALSE(link_parse_frame(wire.data(), wire.size(), f));
        EXPECT_EQ(f.header, 0x5A);
        EXPECT_EQ(f.direction, 0x01);
        EXPECT_EQ(f.length, 0x01);
        EXPECT_EQ(f.command, 0xA1);
        EXPECT_EQ(f.payload, bytes{0x99});
        EXPECT_EQ(f.crc, 0xBEEF);
    }
    {
        SCOPED_TRACE("swapped CRC bytes: frame kept as received");
        // Read low byte first, 61 94 gives 0x9461, while the frame's own CRC is 0x6194. Payload
        // and crc are stored before the comparison, so a filled record does not mean success.
        const auto wire = hex("5A 01 01 A1 01 61 94");
        link_frame f = sentinel;
        EXPECT_FALSE(link_parse_frame(wire.data(), wire.size(), f));
        EXPECT_EQ(f.payload, bytes{0x01});
        EXPECT_EQ(f.crc, 0x9461);
    }
    {
        SCOPED_TRACE("length 255 needs 261 bytes");
        auto wire = link_build_frame(make(0x5A, 0x00, 0xFF, 0x01, bytes(255, 0xAB)));
        link_frame f;
        EXPECT_FALSE(link_parse_frame(wire.data(), 260, f));
        EXPECT_TRUE(link_parse_frame(wire.data(), 261, f));
    }
}

TEST(ParseFrame, IgnoresTrailingBytesAndJudgesNoHeaderOrDirection) {
    // The frame ends after seven bytes; the three behind it are ignored, so the size passed in may
    // exceed the frame.
    const auto wire = hex("5A 01 01 A1 01 94 61 FF FF 00");
    link_frame f;
    EXPECT_TRUE(link_parse_frame(wire.data(), wire.size(), f));
    EXPECT_EQ(f.payload, bytes{0x01});

    // Header 0x00 passes because the parser tests just length and CRC; filtering by header or
    // direction is left to the caller.
    const auto odd = zk::frame_bytes(0x00, 0x01, 0x00, {0x01, 0x02});
    EXPECT_TRUE(link_parse_frame(odd.data(), odd.size(), f));
    EXPECT_EQ(f.header, 0x00);
}

}  // namespace
