// Frames from bytes alone: the splitter the tap, replay and probe cut a line's stream with,
// the decoder that names what it finds, and the recorded trace line read back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "line/stream.hpp"
#include "line/trace.hpp"
#include "test_bytes.hpp"

namespace {

using zk::line::stream_piece;
using zk::line::stream_splitter;
using zk::line::travel;
using zk::test::bytes;
using zk::test::concat;
using zk::test::hex;
using zk::test::with_bad_crc;
using micros = std::chrono::microseconds;

// The builders give whole frames with a good CRC, and the tests cut, join or damage them. A frame
// is six bytes longer than its payload, so ack(), with three payload bytes, is nine bytes long;
// the cuts at 4, 5, 7 and 8 below all fall inside it.
bytes laser_on() { return zk::frame_bytes(0x5A, 0x01, 0xA6, hex("01 32")); }
bytes ack() { return zk::frame_bytes(0x5A, 0x00, 0xA6, hex("01 01 A6")); }
// The three positions follow the first payload byte as signed 16-bit values, low byte first: E8 03
// is 1000, 30 F8 is 0xF830 or -2000, and DC 05 is 1500.
bytes upload() { return zk::frame_bytes(0x7B, 0x00, 0xF5, hex("01 E8 03 30 F8 DC 05 A5 01 00 07 00 00")); }
bytes move_x() { return zk::frame_bytes(0x3C, 0x01, 0xA1, hex("10 27 00 00 00 00")); }
// Eighteen bytes are three axes of six bytes each, and every position reads 0x0101, which is 257.
bytes move_abs() { return zk::frame_bytes(0x3C, 0x01, 0xA5, bytes(18, 0x01)); }
bytes longest() { return zk::frame_bytes(0x5A, 0x00, 0xF5, bytes(32, 0x11)); }
// One payload byte more than longest(), so the pair pins the limit from both sides.
bytes too_long() { return zk::frame_bytes(0x5A, 0x00, 0xF5, bytes(33, 0x11)); }
// n must not exceed the size of b. head() and tail() with the same n give the two halves of one
// frame, with no byte lost or doubled.
bytes head(const bytes& b, std::size_t n) { return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)}; }
bytes tail(const bytes& b, std::size_t n) { return {b.begin() + static_cast<std::ptrdiff_t>(n), b.end()}; }

// "F@10:5A 01 ..." a frame, "D@..." a damaged one, "-@...:" bytes outside frames; times in ms.
std::string shown(const stream_piece& p) {
    // The division drops the part below a millisecond, so 2999 microseconds would show as 2.
    return std::string(p.frame     ? "F"
                       : p.damaged ? "D"
                                   : "-") +
           "@" + std::to_string(p.at.count() / 1000) + ":" + zk::to_hex(p.raw);
}

struct timed_chunk {
    int ms;
    bytes data;
};

// Feeds the chunks (each whole, or byte by byte at its time), flushes, joins neighbouring
// runs of outside bytes (which may come in several pieces) and shows the pieces.
std::vector<std::string> split(travel way, const std::vector<timed_chunk>& chunks, bool bytewise) {
    // A new splitter for each call, so no held bytes carry over from one case or feeding mode to
    // the next.
    stream_splitter s(way);
    std::vector<stream_piece> pieces;
    const auto take = [&](std::vector<stream_piece> more) {
        for (auto& p : more) {
            // Only two outside pieces in a row are joined, and the joined run keeps the first
            // one's time. FF and FE fed singly at 20 ms thus become "-@20:FF FE", the same as in
            // one read. Frames and damaged frames stay apart, or two acks back to back could not
            // be counted.
            if (!p.frame && !p.damaged && !pieces.empty() && !pieces.back().frame && !pieces.back().damaged) {
                pieces.back().raw.insert(pieces.back().raw.end(), p.raw.begin(), p.raw.end());
            } else {
                pieces.push_back(std::move(p));
            }
        }
    };
    for (const auto& c : chunks) {
        const micros at(c.ms * 1000);
        if (bytewise) {
            for (const auto b : c.data) {
                // All bytes of a chunk carry the chunk's time, so the expected times are the same
                // in both modes.
                take(s.feed(bytes{b}, at));
            }
        } else {
            take(s.feed(c.data, at));
        }
    }
    // A frame cut short at the end is still held as a candidate here; without the flush its bytes
    // would be absent from the result.
    take(s.flush());
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
    // returns a vector.
    EXPECT_EQ(s.held(), 0U);
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        out.push_back(shown(p));
    }
    return out;
}

// Each case runs twice, whole and byte by byte, against the same expected pieces: where the reads
// happen to fall must not change the cut.
TEST(StreamSplitter, TakesFramesAsAPersonReadingTheLineWould) {
    struct split_case {
        const char* label;
        travel way;
        std::vector<timed_chunk> chunks;
        std::vector<std::string> pieces;
    };
    // Writes an expected piece in the form shown() gives, but from a time already in milliseconds.
    const auto at = [](int ms, const char* kind, const bytes& b) {
        return std::string(kind) + "@" + std::to_string(ms) + ":" + zk::to_hex(b);
    };
    const auto dev = travel::to_host;
    const auto host = travel::to_device;
    // The hard cases are candidates that overlap. With eight of ack's nine bytes followed by a
    // whole ack, the 5A that opens the second frame also fills the first one's last place. The
    // first candidate then has its full length and a wrong CRC, yet the eight bytes must come out
    // as outside bytes, not as a damaged frame, so that the second frame keeps its header.
    const split_case cases[] = {
        {"two frames back to back", dev, {{0, concat({ack(), ack()})}}, {at(0, "F", ack()), at(0, "F", ack())}},
        {"a lone damaged frame is a damaged frame",
         dev,
         {{10, with_bad_crc(ack())}},
         {at(10, "D", with_bad_crc(ack()))}},
        {"a damaged frame, then a whole one",
         dev,
         {{10, with_bad_crc(ack())}, {60, upload()}},
         {at(10, "D", with_bad_crc(ack())), at(60, "F", upload())}},
        {"a frame cut short by the next one",
         dev,
         {{5, concat({head(ack(), 4), ack()})}},
         {at(5, "-", head(ack(), 4)), at(5, "F", ack())}},
        {"a frame cut short by one that begins at its last byte",
         dev,
         {{5, concat({head(ack(), 8), ack()})}},
         {at(5, "-", head(ack(), 8)), at(5, "F", ack())}},
        {"a damaged frame and a whole one right after it, in one read",
         dev,
         {{10, concat({with_bad_crc(ack()), ack()})}},
         {at(10, "D", with_bad_crc(ack())), at(10, "F", ack())}},
        {"a frame cut short at the end, then flushed", dev, {{5, head(ack(), 7)}}, {at(5, "-", head(ack(), 7))}},
        {"noise, then a frame at its own time",
         dev,
         {{0, hex("11 22 33 44 55 66 77 88")}, {50, ack()}},
         {at(0, "-", hex("11 22 33 44 55 66 77 88")), at(50, "F", ack())}},
        {"noise and a frame in one read",
         dev,
         {{20, concat({hex("FF FE"), ack(), hex("80")})}},
         {at(20, "-", hex("FF FE")), at(20, "F", ack()), at(20, "-", hex("80"))}},
        {"a frame in two reads has the first one's time",
         dev,
         {{100, head(ack(), 4)}, {130, tail(ack(), 4)}},
         {at(100, "F", ack())}},
        {"a false start inside noise",
         dev,
         {{0, concat({hex("5A 00 03"), ack()})}},
         {at(0, "-", hex("5A 00 03")), at(0, "F", ack())}},
        {"a 32-byte payload is a frame", dev, {{0, longest()}}, {at(0, "F", longest())}},
        {"a 33-byte payload is not", dev, {{0, too_long()}}, {at(0, "-", too_long())}},
        {"a device frame in the host's direction is not a frame", host, {{0, ack()}}, {at(0, "-", ack())}},
        {"moves with any header, a damaged one too",
         host,
         {{0, concat({move_x(), move_abs()})}, {9, with_bad_crc(move_x())}},
         {at(0, "F", move_x()), at(0, "F", move_abs()), at(9, "D", with_bad_crc(move_x()))}},
        {"the controller's host frames", host, {{3, laser_on()}}, {at(3, "F", laser_on())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(split(c.way, c.chunks, false), c.pieces);
        // This trace is added to the label, so a failure that shows the label alone comes from the
        // run with whole chunks.
        SCOPED_TRACE("byte by byte");
        EXPECT_EQ(split(c.way, c.chunks, true), c.pieces);
    }
}

TEST(StreamSplitter, HoldsOnlyWhatACandidateNeeds) {
    stream_splitter s(travel::to_host);
    EXPECT_EQ(s.feed(hex("11 22"), micros{1000}).size(), 1U) << "noise goes out at once";
    EXPECT_EQ(s.held(), 0U);
    EXPECT_FALSE(s.held_since());
    const auto frame = ack();
    // Five of nine bytes could still become a frame, so nothing comes out and they are held under
    // the time of their read.
    EXPECT_TRUE(s.feed(head(frame, 5), micros{2000}).empty());
    EXPECT_EQ(s.held(), 5U);
    EXPECT_EQ(s.held_since(), micros{2000});
    // The last four bytes arrive at 9 ms, but the frame is shown at 2 ms, when its first byte
    // came.
    const auto pieces = s.feed(tail(frame, 5), micros{9000});
    ASSERT_EQ(pieces.size(), 1U);
    EXPECT_EQ(shown(pieces[0]), "F@2:" + zk::to_hex(frame));
    EXPECT_EQ(s.held(), 0U);

    // A stray header that waited too long gives up its own bytes only: the frame that began
    // behind it keeps its time and comes whole.
    EXPECT_TRUE(s.feed(hex("5A 00 1F"), micros{10000}).empty());
    // The stray header is still waiting for more, so these four bytes queue behind it and nothing
    // comes out, although a real frame has begun.
    EXPECT_TRUE(s.feed(head(frame, 4), micros{200000}).empty());
    // Releases the three stray bytes under their own time, 10 ms. The four behind them become the
    // oldest held, which moves held_since() to 200 ms.
    const auto expired = s.expire();
    ASSERT_EQ(expired.size(), 1U);
    EXPECT_EQ(shown(expired[0]), "-@10:5A 00 1F");
    EXPECT_EQ(s.held_since(), micros{200000});
    const auto rest = s.feed(tail(frame, 4), micros{260000});
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(shown(rest[0]), "F@200:" + zk::to_hex(frame));
}

TEST(DescribePiece, NamesTheFramesOfEitherDeviceFromTheirBytes) {
    enum class shape : std::uint8_t { frame, damaged, outside };
    struct describe_case {
        bytes raw;
        // Stands for the piece's two flags; outside means neither is set.
        shape is;
        travel way;
        std::string text;
    };
    const describe_case cases[] = {
        {laser_on(), shape::frame, travel::to_device, "laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok"},
        {ack(), shape::frame, travel::to_host, "ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ok"},
        {upload(), shape::frame, travel::to_host, "upload x=1000 y=-2000 z=1500  hdr 7B dir 00 len 13"},
        {move_x(), shape::frame, travel::to_device, "move-x 10000  hdr 3C dir 01 len 6"},
        {move_abs(), shape::frame, travel::to_device, "move-abs (257, 257, 257)  hdr 3C dir 01 len 18"},
        {with_bad_crc(ack()), shape::damaged, travel::to_host,
         "ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc BAD (expected 57 A7, found 57 58)"},
        {hex("FF FE FD"), shape::outside, travel::to_host, "bytes outside any frame (3)"},
    };
    // The pieces are filled in by hand, so the description is tested without the splitter.
    for (const auto& c : cases) {
        stream_piece piece;
        piece.raw = c.raw;
        piece.frame = c.is == shape::frame;
        piece.damaged = c.is == shape::damaged;
        const auto got = zk::line::describe_piece(c.way, piece);
        // The expected text need only be a part of the description, so the longer frames can leave
        // out their payload and CRC.
        EXPECT_NE(got.find(c.text), std::string::npos) << got;
    }
}

TEST(RecordLine, IsReadBackWithItsBytes) {
    // 1234567 microseconds are written as 1.234567 seconds, and the 9 before the bytes is their
    // count.
    const auto line = zk::line::record_line(micros(1234567), travel::to_host, ack(), "ack", "split in two writes");
    EXPECT_EQ(line, "    1.234567  dev>host  ack  [split in two writes]  | 9: " + zk::to_hex(ack()));
    std::string error;
    const auto back = zk::line::parse_record_line(line, error);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->what, zk::line::recorded_line::kind::frame_bytes);
    EXPECT_EQ(back->at, micros(1234567));
    EXPECT_EQ(back->way, travel::to_host);
    EXPECT_EQ(back->data, ack());

    const auto opened = zk::line::parse_record_line("    0.250000  host opened the port", error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(opened->what, zk::line::recorded_line::kind::host_opened);
    EXPECT_EQ(opened->at, micros(250000));
    const auto untimed = zk::line::parse_record_line("host closed the port", error);
    ASSERT_TRUE(untimed) << error;
    EXPECT_EQ(untimed->what, zk::line::recorded_line::kind::host_closed);
    // A line without a time is still accepted, and its time stays empty instead of becoming zero.
    EXPECT_FALSE(untimed->at);
}

}  // namespace
