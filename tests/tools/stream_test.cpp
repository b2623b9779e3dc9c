// Frames from bytes alone: the splitter the tap, replay and probe cut a line's stream with,
// the decoder that names what it finds, and the recorded trace line read back.
#include <gtest/gtest.h>

#include "sim/stream.hpp"
#include "test_bytes.hpp"

namespace {

using zk::sim::stream_piece;
using zk::sim::stream_splitter;
using zk::sim::travel;
using zk::test::bytes;
using zk::test::concat;
using zk::test::hex;
using zk::test::with_bad_crc;

// The command and payload go in, and frame_bytes adds the length and the two CRC bytes, so a frame
// is six bytes longer than its payload: 8 bytes here, 9 for the ack, 19 for the upload and 12 for
// the move.
bytes laser_on() { return zk::frame_bytes(0x5A, 0x01, 0xA6, hex("01 32")); }
bytes ack() { return zk::frame_bytes(0x5A, 0x00, 0xA6, hex("01 01 A6")); }
// Numbers are little-endian and signed: E8 03 is 1000, 30 F8 is F830 or -2000, and DC 05 is 1500,
// which DescribePiece expects back as x, y and z.
bytes upload() { return zk::frame_bytes(0x7B, 0x00, 0xF5, hex("01 E8 03 30 F8 DC 05 A5 01 00 07 00 00")); }
bytes move_x() { return zk::frame_bytes(0x3C, 0x01, 0xA1, hex("10 27 00 00 00 00")); }

// "F:5A 01 ..." for a frame, "-:..." for bytes outside frames.
std::vector<std::string> shown(const std::vector<stream_piece>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        out.push_back((p.frame ? "F:" : "-:") + zk::to_hex(p.raw));
    }
    return out;
}

// Each stream is cut at several chunk sizes, because where a read happens to end must not change
// which frames are found.
TEST(StreamSplitter, FindsFramesAndTheBytesBetweenThemInAnyChunking) {
    struct split_case {
        const char* label;
        bytes stream;
        std::vector<std::string> pieces;
    };
    const auto f = [](const bytes& b) { return "F:" + zk::to_hex(b); };
    const auto whole = laser_on();
    // Six of the eight bytes: the length is known but the CRC is missing, so the bytes stay held
    // until flush gives them up as outside bytes.
    const bytes cut(whole.begin(), whole.end() - 2);
    // In the false candidate case, 00 00 03 read as header, direction and length claims 9 bytes,
    // six of them from the real frame. When that candidate fails, the search has to go on inside
    // it, or the laser-on frame would be lost.
    const split_case cases[] = {
        {"two frames back to back", concat({laser_on(), ack()}), {f(laser_on()), f(ack())}},
        {"noise before and between",
         concat({hex("FF FE"), upload(), hex("80"), move_x()}),
         {"-:FF FE", f(upload()), "-:80", f(move_x())}},
        {"a damaged frame is bytes outside, the frame after it is found",
         concat({with_bad_crc(ack()), laser_on()}),
         {"-:" + zk::to_hex(with_bad_crc(ack())), f(laser_on())}},
        {"a frame starting inside a false candidate",
         concat({hex("00 00 03"), laser_on()}),
         {"-:00 00 03", f(laser_on())}},
        {"a frame cut short, then flushed", cut, {"-:" + zk::to_hex(cut)}},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.label) + ", chunks of " + std::to_string(chunk));
            stream_splitter s;
            std::vector<stream_piece> pieces;
            for (std::size_t at = 0; at < c.stream.size(); at += chunk) {
                // The last chunk may be shorter: 17 bytes in sevens go in as 7, 7 and 3.
                const auto end = std::min(c.stream.size(), at + chunk);
                for (auto& p : s.feed(bytes(c.stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            c.stream.begin() + static_cast<std::ptrdiff_t>(end)))) {
                    pieces.push_back(std::move(p));
                }
            }
            // Without the flush, a candidate still waiting for its end would be missing from the
            // pieces.
            for (auto& p : s.flush()) {
                pieces.push_back(std::move(p));
            }
            // Runs of bytes outside frames may come in several pieces; join them to compare.
            std::vector<stream_piece> joined;
            for (auto& p : pieces) {
                // Only neighbouring runs outside frames are joined. Two frames back to back stay
                // two pieces, so a splitter that merged them would still fail.
                if (!p.frame && !joined.empty() && !joined.back().frame) {
                    joined.back().raw.insert(joined.back().raw.end(), p.raw.begin(), p.raw.end());
                } else {
                    joined.push_back(std::move(p));
                }
            }
            EXPECT_EQ(shown(joined), c.pieces);
            EXPECT_EQ(s.held(), 0U);
        }
    }
}

TEST(StreamSplitter, HoldsAnIncompleteFrameUntilItsEndComes) {
    stream_splitter s;
    const auto frame = ack();
    // Five bytes already hold the length, 3, so the splitter can tell that four more must come and
    // gives out nothing yet.
    EXPECT_TRUE(s.feed(bytes(frame.begin(), frame.begin() + 5)).empty());
    EXPECT_EQ(s.held(), 5U);
    // The piece holds the first five bytes too, not just those of this second feed.
    EXPECT_EQ(shown(s.feed(bytes(frame.begin() + 5, frame.end()))), std::vector<std::string>{"F:" + zk::to_hex(frame)});
    EXPECT_EQ(s.held(), 0U);
}

TEST(DescribePiece, NamesTheFramesOfEitherDeviceFromTheirBytes) {
    // The damaged ack goes in with its frame flag false and is still expected to be described by
    // its bad CRC, not as plain outside bytes.
    const std::pair<stream_piece, std::string> cases[] = {
        {{laser_on(), true}, "laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok"},
        {{ack(), true}, "ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ok"},
        {{upload(), true}, "upload x=1000 y=-2000 z=1500  hdr 7B dir 00 len 13"},
        {{move_x(), true}, "move-x 10000  hdr 3C dir 01 len 6"},
        {{with_bad_crc(ack()), false}, "crc BAD"},
        {{hex("FF FE FD"), false}, "bytes outside any frame (3)"},
    };
    for (const auto& [piece, text] : cases) {
        // The second byte of a frame is its direction, 01 towards the device. The size check keeps
        // a piece of one byte or none from being read past its end, and anything else counts as
        // going to the host.
        const auto way = piece.raw.size() > 1 && piece.raw[1] == 0x01 ? travel::to_device : travel::to_host;
        const auto got = zk::sim::describe_piece(way, piece);
        // The text need only occur somewhere in the description, so a case may give just the part
        // it is about.
        EXPECT_NE(got.find(text), std::string::npos) << got;
    }
}

TEST(RecordLine, IsReadBackWithItsBytes) {
    const auto line =
        zk::sim::record_line(std::chrono::microseconds(1234567), travel::to_host, ack(), "ack", "split in two writes");
    // The time is seconds with six decimals, padded to 12 characters, and the number before the
    // colon counts the bytes that follow.
    EXPECT_EQ(line, "    1.234567  dev>host  ack  [split in two writes]  | 9: " + zk::to_hex(ack()));
    std::string error;
    const auto back = zk::sim::parse_record_line(line, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->what, zk::sim::recorded_line::kind::frame_bytes);
    EXPECT_EQ(back->at, std::chrono::microseconds(1234567));
    EXPECT_EQ(back->way, travel::to_host);
    EXPECT_EQ(back->data, ack());

    const auto opened = zk::sim::parse_record_line("    0.250000  host opened the port", error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(opened->what, zk::sim::recorded_line::kind::host_opened);
    EXPECT_EQ(opened->at, std::chrono::microseconds(250000));
    const auto untimed = zk::sim::parse_record_line("host closed the port", error);
    ASSERT_TRUE(untimed) << error;
    EXPECT_EQ(untimed->what, zk::sim::recorded_line::kind::host_closed);
    // The time is optional: a line without one is still read, and it has no time at all rather
    // than zero.
    EXPECT_FALSE(untimed->at);
}

}  // namespace
