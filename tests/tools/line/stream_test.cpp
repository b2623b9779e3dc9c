// Frames from bytes alone: the splitter the tap, replay and probe cut a line's stream with,
// the decoder that names what it finds, the recorded trace line read back, and the tap's
// recorder that writes those lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "line/stream.hpp"
#include "line/trace.hpp"
#include "tap/recorder.hpp"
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

bytes laser_on() { return zk::frame_bytes(0x5A, 0x01, 0xA6, hex("01 32")); }
bytes ack() { return zk::frame_bytes(0x5A, 0x00, 0xA6, hex("01 01 A6")); }
bytes upload() { return zk::frame_bytes(0x7B, 0x00, 0xF5, hex("01 E8 03 30 F8 DC 05 A5 01 00 07 00 00")); }
bytes move_x() { return zk::frame_bytes(0x3C, 0x01, 0xA1, hex("10 27 00 00 00 00")); }
bytes move_abs() { return zk::frame_bytes(0x3C, 0x01, 0xA5, bytes(18, 0x01)); }
bytes longest() { return zk::frame_bytes(0x5A, 0x00, 0xF5, bytes(32, 0x11)); }
bytes too_long() { return zk::frame_bytes(0x5A, 0x00, 0xF5, bytes(33, 0x11)); }
bytes head(const bytes& b, std::size_t n) { return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)}; }
bytes tail(const bytes& b, std::size_t n) { return {b.begin() + static_cast<std::ptrdiff_t>(n), b.end()}; }

// "F@10:5A 01 ..." a frame, "D@..." a damaged one, "-@...:" bytes outside frames; times in ms.
std::string shown(const stream_piece& p) {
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
    stream_splitter s(way);
    std::vector<stream_piece> pieces;
    const auto take = [&](std::vector<stream_piece> more) {
        for (auto& p : more) {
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
                take(s.feed(bytes{b}, at));
            }
        } else {
            take(s.feed(c.data, at));
        }
    }
    take(s.flush());
    EXPECT_EQ(s.held(), 0U);
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        out.push_back(shown(p));
    }
    return out;
}

TEST(StreamSplitter, TakesFramesAsAPersonReadingTheLineWould) {
    struct split_case {
        const char* label;
        travel way;
        std::vector<timed_chunk> chunks;
        std::vector<std::string> pieces;
    };
    const auto at = [](int ms, const char* kind, const bytes& b) {
        return std::string(kind) + "@" + std::to_string(ms) + ":" + zk::to_hex(b);
    };
    const auto dev = travel::to_host;
    const auto host = travel::to_device;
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
    EXPECT_TRUE(s.feed(head(frame, 5), micros{2000}).empty());
    EXPECT_EQ(s.held(), 5U);
    EXPECT_EQ(s.held_since(), micros{2000});
    const auto pieces = s.feed(tail(frame, 5), micros{9000});
    ASSERT_EQ(pieces.size(), 1U);
    EXPECT_EQ(shown(pieces[0]), "F@2:" + zk::to_hex(frame));
    EXPECT_EQ(s.held(), 0U);

    // A stray header that waited too long gives up its own bytes only: the frame that began
    // behind it keeps its time and comes whole.
    EXPECT_TRUE(s.feed(hex("5A 00 1F"), micros{10000}).empty());
    EXPECT_TRUE(s.feed(head(frame, 4), micros{200000}).empty());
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
    for (const auto& c : cases) {
        stream_piece piece;
        piece.raw = c.raw;
        piece.frame = c.is == shape::frame;
        piece.damaged = c.is == shape::damaged;
        const auto got = zk::line::describe_piece(c.way, piece);
        EXPECT_NE(got.find(c.text), std::string::npos) << got;
    }
}

TEST(RecordLine, IsReadBackWithItsBytes) {
    const auto line = zk::line::record_line(micros(1234567), travel::to_host, ack(), "ack", "split in two writes");
    EXPECT_EQ(line, "    1.234567  dev>host  ack  [split in two writes]  | 9: " + zk::to_hex(ack()));
    std::string error;
    const auto back = zk::line::parse_record_line(line, error);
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
    EXPECT_FALSE(untimed->at);
}

// --- the recorder ----------------------------------------------------------------------

using zk::tap::line_event;

line_event data(int ms, travel way, bytes b, bool delivered = true) {
    return {line_event::kind::data, micros(ms * 1000), way, std::move(b), delivered};
}
line_event marker(int ms, line_event::kind what) { return {what, micros(ms * 1000)}; }
line_event lost(int ms, travel way, std::size_t n, const char* why) {
    line_event e{line_event::kind::lost, micros(ms * 1000), way, bytes(n, 0x11)};
    e.why = why;
    return e;
}

// What the test does to a recorder, in order: push an event, or wait (real time, since the
// recorder holds candidates by its own clock), or tell that both directions were read
// through a time, as the relay does before each wait.
struct step {
    step(line_event e) : event(std::move(e)) {}  // NOLINT(google-explicit-constructor): a table of steps
    std::optional<line_event> event;
    int pause_ms = 0;
    int through_ms = -1;
};
step pause(int ms) {
    step s(line_event{});
    s.event.reset();
    s.pause_ms = ms;
    return s;
}
step through(int ms) {
    step s(line_event{});
    s.event.reset();
    s.through_ms = ms;
    return s;
}

std::string counted(const zk::tap::direction_counts& c) {
    return "bytes " + std::to_string(c.bytes) + " frames " + std::to_string(c.frames) + " damaged " +
           std::to_string(c.damaged) + " outside " + std::to_string(c.outside) + " untraced " +
           std::to_string(c.untraced) + " lost " + std::to_string(c.lost);
}

struct recording {
    std::vector<std::string> lines;
    std::string counts;  // "host>dev: ...; dev>host: ...; to no host N"
};

// The trace lines a recorder writes for these steps, and what it counted.
recording recorded(const std::vector<step>& steps, zk::tap::recorder_options options = {}) {
    std::FILE* file = std::tmpfile();
    recording out;
    options.start = std::chrono::steady_clock::now();
    {
        zk::tap::recorder r(file, options);
        for (const auto& s : steps) {
            if (s.event) {
                r.push(*s.event);
            }
            if (s.through_ms >= 0) {
                r.reading(travel::to_device, micros(s.through_ms * 1000), false);
                r.reading(travel::to_host, micros(s.through_ms * 1000), false);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
        }
        r.finish();
        out.counts = "host>dev: " + counted(r.counts(travel::to_device)) +
                     "; dev>host: " + counted(r.counts(travel::to_host)) + "; to no host " +
                     std::to_string(r.undelivered());
    }
    std::rewind(file);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::string line(buffer);
        line.pop_back();
        out.lines.push_back(line);
    }
    std::fclose(file);
    return out;
}

std::string frame_line(const char* time, travel way, const bytes& b, const std::string& description) {
    return std::string(time) + (way == travel::to_device ? "  host>dev  " : "  dev>host  ") + description + "  | " +
           std::to_string(b.size()) + ": " + zk::to_hex(b);
}

std::string left_out(int n, const char* from) {
    return "# " + std::to_string(n) + " bytes dev>host relayed untraced from " + from +
           "  on: the trace could not keep up";
}

TEST(Recorder, WritesEachPieceAtItsOwnTimeInTimeOrder) {
    const auto d = travel::to_host;
    const auto h = travel::to_device;
    const std::string ack_text = "ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ";
    const std::string laser_text = "laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok";
    const auto noise = hex("11 22 33 44 55 66 77 88");
    const auto outside = [](std::size_t n) { return "bytes outside any frame (" + std::to_string(n) + ")"; };
    const auto none = counted({});
    zk::tap::recorder_options small;  // each direction's share: 16 bytes
    small.queue_limit = 32;
    struct record_case {
        const char* label;
        std::vector<step> steps;
        std::vector<std::string> lines;
        std::string counts = {};  // checked when given
        zk::tap::recorder_options options = {};
    };
    const record_case cases[] = {
        {"a damaged frame is a frame line, counted as damaged and not as outside bytes",
         {data(10, d, with_bad_crc(ack())), data(20, d, noise)},
         {frame_line("    0.010000", d, with_bad_crc(ack()), ack_text + "BAD (expected 57 A7, found 57 58)"),
          frame_line("    0.020000", d, noise, outside(8))},
         "host>dev: " + none + "; dev>host: bytes 17 frames 0 damaged 1 outside 8 untraced 0 lost 0; to no host 0"},
        {"noise and then frames, each at its read",
         {data(0, d, noise), data(50, d, ack()), data(100, d, ack())},
         {frame_line("    0.000000", d, noise, outside(8)), frame_line("    0.050000", d, ack(), ack_text + "ok"),
          frame_line("    0.100000", d, ack(), ack_text + "ok")}},
        {"a split frame at its first read",
         {data(100, d, head(ack(), 4)), data(130, d, tail(ack(), 4))},
         {frame_line("    0.100000", d, ack(), ack_text + "ok")}},
        {"a candidate whose end has not come in 200 ms is outside bytes",
         {data(0, d, head(ack(), 4)), pause(700), data(700, d, tail(ack(), 4))},
         {frame_line("    0.000000", d, head(ack(), 4), outside(4)),
          frame_line("    0.700000", d, tail(ack(), 4), outside(5))}},
        {"a stray header's timeout leaves a frame after it whole, at its own time",
         {data(0, d, hex("5A 00 1F")), pause(190), data(190, d, head(ack(), 4)), pause(60),
          data(250, d, tail(ack(), 4))},
         {frame_line("    0.000000", d, hex("5A 00 1F"), outside(3)),
          frame_line("    0.190000", d, ack(), ack_text + "ok")}},
        {"the two directions in time order, however pushed",
         {data(20, d, ack()), data(10, h, laser_on())},
         {frame_line("    0.010000", h, laser_on(), laser_text),
          frame_line("    0.020000", d, ack(), ack_text + "ok")}},
        {"held bytes before the host's closing",
         {marker(1, line_event::kind::host_opened), data(5, h, head(laser_on(), 3)),
          marker(40, line_event::kind::host_closed)},
         {"    0.001000  host opened the port", frame_line("    0.005000", h, head(laser_on(), 3), outside(3)),
          "    0.040000  host closed the port"}},
        {"another program's opening is a comment and ends nothing",
         {marker(1, line_event::kind::host_opened), marker(3, line_event::kind::other_opened), data(5, h, laser_on())},
         {"    0.001000  host opened the port",
          "#     0.003000  another program opened the host's port; the session goes on",
          frame_line("    0.005000", h, laser_on(), laser_text)}},
        {"bytes that were not relayed are said and counted, in time order",
         {data(5, d, ack()), lost(7, d, 4, "the host's port has gone away"), data(6, h, laser_on())},
         {frame_line("    0.005000", d, ack(), ack_text + "ok"), frame_line("    0.006000", h, laser_on(), laser_text),
          "#     0.007000  4 bytes dev>host read and not relayed: the host's port has gone away"},
         "host>dev: bytes 8 frames 1 damaged 0 outside 0 untraced 0 lost 0; "
         "dev>host: bytes 9 frames 1 damaged 0 outside 0 untraced 0 lost 4; to no host 0"},
        {"what no host received is a comment",
         {data(5, d, ack(), false)},
         {"# " + frame_line("    0.005000", d, ack(), "not delivered, no host holds the port")}},
        {"what the trace cannot take is left out, and each count added to the last",
         {data(0, d, bytes(40, 0x11)), data(5, d, ack()), data(10, d, bytes(40, 0x11))},
         {left_out(40, "    0.000000"), frame_line("    0.005000", d, ack(), ack_text + "ok"),
          left_out(40, "    0.010000")},
         "host>dev: " + none + "; dev>host: bytes 9 frames 1 damaged 0 outside 0 untraced 80 lost 0; to no host 0",
         small},
        {"once written, the queue takes chunks again",
         {data(0, d, bytes(40, 0x11)), data(5, d, ack()), through(10), pause(300), data(400, d, ack())},
         {left_out(40, "    0.000000"), frame_line("    0.005000", d, ack(), ack_text + "ok"),
          frame_line("    0.400000", d, ack(), ack_text + "ok")},
         "host>dev: " + none + "; dev>host: bytes 18 frames 2 damaged 0 outside 0 untraced 40 lost 0; to no host 0",
         small},
        {"what no host received and the trace could not take is counted as such, not as relayed",
         {data(0, d, bytes(40, 0x11), false), data(5, d, ack(), false)},
         {"# " + frame_line("    0.005000", d, ack(), "not delivered, no host holds the port")},
         "host>dev: " + none + "; dev>host: " + none + "; to no host 49",
         small},
        {"a flood one way leaves the other its share",
         {data(0, d, bytes(16, 0x11)), data(1, d, bytes(16, 0x11)), data(2, h, laser_on())},
         {frame_line("    0.000000", d, bytes(16, 0x11), outside(16)), left_out(16, "    0.001000"),
          frame_line("    0.002000", h, laser_on(), laser_text)},
         "host>dev: bytes 8 frames 1 damaged 0 outside 0 untraced 0 lost 0; "
         "dev>host: bytes 16 frames 0 damaged 0 outside 16 untraced 16 lost 0; to no host 0",
         small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = recorded(c.steps, c.options);
        EXPECT_EQ(got.lines, c.lines);
        if (!c.counts.empty()) {
            EXPECT_EQ(got.counts, c.counts);
        }
    }
}

TEST(Recorder, ReportsAFailedWriteAndRotatesLongRuns) {
    const auto path = (std::filesystem::temp_directory_path() /
                       ("zk-rotate-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                          .string();
    {
        // A stream open for reading takes no writes, on every system.
        std::fclose(std::fopen(path.c_str(), "w"));
        std::FILE* read_only = std::fopen(path.c_str(), "r");
        ASSERT_NE(read_only, nullptr);
        zk::tap::recorder r(read_only);
        r.push(data(0, travel::to_host, ack()));
        r.finish();
        EXPECT_NE(r.error(), "");
        std::fclose(read_only);
    }
    {
        zk::tap::recorder_options options;
        options.path = path;
        options.max_size = 400;
        zk::tap::recorder r(std::fopen(path.c_str(), "w"), options);
        for (int i = 0; i < 40; ++i) {
            r.push(data(i, travel::to_host, ack()));
            if (i % 5 == 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));  // written in several turns
            }
        }
        r.finish();
        EXPECT_EQ(r.error(), "");
    }
    std::stringstream now_text;
    std::stringstream old_text;
    {
        std::ifstream current(path);
        std::ifstream older(path + ".1");
        now_text << current.rdbuf();
        old_text << older.rdbuf();
    }
    EXPECT_EQ(now_text.str().rfind("# continued from " + path + ".1\n", 0), 0U) << now_text.str();
    EXPECT_LE(now_text.str().size(), 400U);
    EXPECT_LE(old_text.str().size(), 400U);
    EXPECT_FALSE(old_text.str().empty());
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".1");
}

}  // namespace
