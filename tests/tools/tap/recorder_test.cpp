// The tap's recorder: each piece of the line at its own time, in time order, as recorded
// trace lines (line/trace.hpp) that replay reads back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "line/trace.hpp"
#include "tap/recorder.hpp"
#include "tap/replay.hpp"
#include "test_bytes.hpp"

namespace {

using zk::line::travel;
using zk::test::bytes;
using zk::test::hex;
using zk::test::with_bad_crc;
using micros = std::chrono::microseconds;

bytes laser_on() { return zk::frame_bytes(0x5A, 0x01, 0xA6, hex("01 32")); }
bytes ack() { return zk::frame_bytes(0x5A, 0x00, 0xA6, hex("01 01 A6")); }
// head(b, n) and tail(b, n) cut a frame at the same place, so pushing one after the other gives
// the whole frame in two reads. n must not exceed the size of b.
bytes head(const bytes& b, std::size_t n) { return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)}; }
bytes tail(const bytes& b, std::size_t n) { return {b.begin() + static_cast<std::ptrdiff_t>(n), b.end()}; }

using zk::tap::line_event;

// Times are given in milliseconds and kept in microseconds, so 10 comes out as 0.010000 in the
// trace. With delivered false, the bytes were read while no host held the port.
line_event data(int ms, travel way, bytes b, bool delivered = true) {
    return {line_event::kind::data, micros(ms * 1000), way, std::move(b), delivered};
}
line_event marker(int ms, line_event::kind what) { return {what, micros(ms * 1000)}; }
// The bytes are only filler; the trace shows how many there were and why, not what they were.
line_event lost(int ms, travel way, std::size_t n, const char* why) {
    line_event e{line_event::kind::lost, micros(ms * 1000), way, bytes(n, 0x11)};
    e.why = why;
    return e;
}

// What the test does to a recorder, in order: push an event, or wait (real time, since the
// recorder holds candidates by its own clock), or tell that both directions were read
// through a time, as the relay does before each wait.
struct step {
    // The implicit conversion lets the tables list events, pauses and read marks side by side in
    // one braced list.
    step(line_event e) : event(std::move(e)) {}  // NOLINT(google-explicit-constructor): a table of steps
    // Empty for pause and through, which have to build a step from a blank event and then clear
    // it, or recorded would push that blank event.
    std::optional<line_event> event;
    int pause_ms = 0;
    // -1 means that nothing is told, since 0 is itself a time that could be read through.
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

// All counts go into one string, so a single comparison covers them and a failure shows every
// count at once.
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
    // The C library deletes this file when it is closed. It stays open after the recorder is gone,
    // because the lines are read back through the same stream.
    std::FILE* file = std::tmpfile();
    recording out;
    // Taken just before the recorder is built, so that the events' milliseconds and the real
    // pauses run from nearly the same moment. A late start would upset the cases that depend on
    // the 200 ms timeout.
    options.start = std::chrono::steady_clock::now();
    {
        zk::tap::recorder r(file, options);
        // A step made by the helpers does one of the three things and passes through the others:
        // an event has no read mark and sleeps for zero milliseconds.
        for (const auto& s : steps) {
            if (s.event) {
                r.push(*s.event);
            }
            if (s.through_ms >= 0) {
                // Both directions are told, since a line can go out only when neither direction
                // can still bring an older one.
                r.reading(travel::to_device, micros(s.through_ms * 1000), false);
                r.reading(travel::to_host, micros(s.through_ms * 1000), false);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
        }
        // Many cases have no pause, so their lines may still be queued or held here. finish has to
        // come before the counts and before the file is read, or both could be short.
        r.finish();
        out.counts = "host>dev: " + counted(r.counts(travel::to_device)) +
                     "; dev>host: " + counted(r.counts(travel::to_host)) + "; to no host " +
                     std::to_string(r.undelivered());
    }
    // Going back to the start also makes the switch from writing to reading valid, which C
    // requires on a stream open for both.
    std::rewind(file);
    char buffer[512];
    // fgets keeps the newline, which pop_back then removes, so each trace line must end in one. A
    // line longer than 511 characters would come back as two.
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::string line(buffer);
        line.pop_back();
        out.lines.push_back(line);
    }
    std::fclose(file);
    return out;
}

// The time is passed as finished text, padding included, so the expected lines do not depend on
// the formatting under test.
std::string frame_line(const char* time, travel way, const bytes& b, const std::string& description) {
    return std::string(time) + (way == travel::to_device ? "  host>dev  " : "  dev>host  ") + description + "  | " +
           std::to_string(b.size()) + ": " + zk::to_hex(b);
}

// Two spaces follow the time, and the time itself must come padded to 12 characters, as in the
// frame lines.
std::string left_out(int n, const char* from) {
    return "# " + std::to_string(n) + " bytes dev>host relayed untraced from " + from +
           "  on: the trace could not keep up";
}

TEST(Recorder, WritesEachPieceAtItsOwnTimeInTimeOrder) {
    const auto d = travel::to_host;
    const auto h = travel::to_device;
    // Ends before the verdict, so that the same text serves for a whole ack with "ok" and for a
    // damaged one with "BAD" and both CRCs.
    const std::string ack_text = "ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ";
    const std::string laser_text = "laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok";
    // Eight bytes that hold no frame. With the damaged ack before them the direction counts 17
    // bytes, of which only these 8 are outside.
    const auto noise = hex("11 22 33 44 55 66 77 88");
    const auto outside = [](std::size_t n) { return "bytes outside any frame (" + std::to_string(n) + ")"; };
    // The text for a direction that saw nothing, with every count at zero.
    const auto none = counted({});
    zk::tap::recorder_options small;  // each direction's share: 16 bytes
    // With 16 bytes a direction, a 40-byte chunk never fits and is left out whole, while an ack of
    // 9 does. In the flood case the first 16 bytes fill the device's share exactly, the next 16
    // are refused, and the host's 8 still go in.
    small.queue_limit = 32;
    // The steps go through recorded, and its lines must match exactly, order included. The members
    // with defaults come last, so that a case can leave them out.
    struct record_case {
        const char* label;
        std::vector<step> steps;
        std::vector<std::string> lines;
        std::string counts = {};  // checked when given
        zk::tap::recorder_options options = {};
    };
    // The stray header shows how the timeout works. 5A 00 1F promises 31 payload bytes, so 37 in
    // all, and would swallow the ack that starts at 190 ms. At 200 ms the stray bytes are given
    // up, but the ack's first four bytes are only some 10 ms old and go on waiting. The pause ends
    // near 250 ms, the other five bytes arrive, and the frame is written with the time of its
    // first read, 0.190000. Had the timeout dropped everything held, the ack would have been lost.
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
        {"a line waits while the other direction holds an older candidate",
         {data(0, d, head(ack(), 4)), data(10, h, laser_on()), pause(100), data(110, d, tail(ack(), 4))},
         {frame_line("    0.000000", d, ack(), ack_text + "ok"),
          frame_line("    0.010000", h, laser_on(), laser_text)}},
        // Later than the test runs, so that neither direction is read past them before the end.
        {"lines of the same time: the host's column first, each column as pushed",
         {data(10000, d, ack()), marker(10000, line_event::kind::host_opened), data(10000, h, laser_on())},
         {"   10.000000  host opened the port", frame_line("   10.000000", h, laser_on(), laser_text),
          frame_line("   10.000000", d, ack(), ack_text + "ok")}},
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
        {"what is left out in a row is one gap, at the time of its first chunk",
         {data(0, d, bytes(40, 0x11)), data(3, d, bytes(40, 0x11)), data(2, h, laser_on()), data(5, d, ack())},
         {left_out(80, "    0.000000"), frame_line("    0.002000", h, laser_on(), laser_text),
          frame_line("    0.005000", d, ack(), ack_text + "ok")},
         "host>dev: bytes 8 frames 1 damaged 0 outside 0 untraced 0 lost 0; "
         "dev>host: bytes 9 frames 1 damaged 0 outside 0 untraced 80 lost 0; to no host 0",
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
        // Each case gets a recorder and a file of its own, so no held bytes or counts carry over
        // from the case before.
        const auto got = recorded(c.steps, c.options);
        EXPECT_EQ(got.lines, c.lines);
        // An empty text means the case says nothing about the counts, not that they should be
        // zero.
        if (!c.counts.empty()) {
            EXPECT_EQ(got.counts, c.counts);
        }
    }
}

TEST(Recorder, ReportsAFailedWriteAndRotatesLongRuns) {
    // The clock's count in the name keeps runs from sharing a file. The same path is used by both
    // halves of the test, the second opening it afresh for writing.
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
        // The error is looked at only after finish, when the attempt to write has been made.
        // Before that the line could still be waiting in the queue.
        r.finish();
        EXPECT_NE(r.error(), "");
        // Closed while the recorder still exists, so finish must have been its last use of the
        // stream.
        std::fclose(read_only);
    }
    {
        zk::tap::recorder_options options;
        // Rotation needs the name as well as the open stream, since the full file moves to the
        // same name with .1 added and a new one is started.
        options.path = path;
        // An ack line takes 126 bytes with its newline, so three fit in 400 and a fourth does not.
        // Forty lines come to 5040 bytes and force many rotations, each replacing the older file.
        options.max_size = 400;
        zk::tap::recorder r(std::fopen(path.c_str(), "w"), options);
        for (int i = 0; i < 40; ++i) {
            r.push(data(i, travel::to_host, ack()));
            // A wait after every fifth event lets the recorder write in between. Otherwise all
            // forty could reach the file in one go, and rotation between separate writes would go
            // untested.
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
        // The inner block closes both files before they are removed, which Windows insists on.
        std::ifstream current(path);
        std::ifstream older(path + ".1");
        now_text << current.rdbuf();
        old_text << older.rdbuf();
    }
    // rfind with position 0 can only match at the very start, so the comment naming the older file
    // has to be the first line.
    EXPECT_EQ(now_text.str().rfind("# continued from " + path + ".1\n", 0), 0U) << now_text.str();
    // The limit covers the whole file, the opening comment included, so a line that would pass it
    // must go to the next file.
    EXPECT_LE(now_text.str().size(), 400U);
    EXPECT_LE(old_text.str().size(), 400U);
    EXPECT_FALSE(old_text.str().empty());
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".1");
}

#ifndef _WIN32
// A disk that fills up in the middle of a line, played by a limit on the file's size: the
// trace ends at its last whole line, with a closing comment where the file still takes
// one, and replay reads every line before the end.
TEST(Recorder, EndsAtItsLastWholeLineWhenTheDiskIsFull) {
    // Built with the time of the first event. The other expected lines differ only in their
    // millisecond digit, so they all have the same length, and the size limit can be worked out
    // from this one.
    const std::string ack_line = frame_line("    0.001000", travel::to_host, ack(),
                                            "ack laser-on status 1  hdr 5A dir 00 len 3  payload 01 01 A6  crc ok") +
                                 "\n";
    struct full_case {
        const char* label;
        // The fourth line needs 126 bytes and gets 100 or 10, so it is cut either way. The closing
        // comment takes 57 bytes with the message "File too large", which fits in the first case
        // once the cut line is taken away, and not in the second.
        std::size_t room;  // beyond three whole lines, in the fourth
        bool closing_comment;
    };
    const full_case cases[] = {{"room for the closing comment", 100, true}, {"no room for it", 10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = (std::filesystem::temp_directory_path() /
                           ("zk-full-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                              .string();
        // The limit holds for the whole process and for every file it writes, so the old value is
        // kept and put back before the results are checked.
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        // By default this signal ends the process. When it is ignored, a write past the limit
        // fails with EFBIG, which the recorder can report.
        const auto signal_before = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
        rlimit full = before;
        // Only the soft limit is lowered. The hard limit stays as it was, because a process
        // without privileges could not raise it again. Three lines of 126 bytes and room for 100
        // make 478.
        full.rlim_cur = 3 * ack_line.size() + c.room;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        std::string error;
        {
            std::FILE* out = std::fopen(path.c_str(), "w");
            ASSERT_NE(out, nullptr);
            zk::tap::recorder r(out);
            // Six events for a file that takes three lines, so there are more lines to come after
            // the write that fails, and none of them may appear.
            for (int i = 1; i <= 6; ++i) {
                r.push(data(i, travel::to_host, ack()));
            }
            r.finish();
            // Copied out of the block, as it is compared after the recorder is gone and the limit
            // is lifted.
            error = r.error();
            std::fclose(out);
        }
        // The limit goes back before the signal's handling. The other way round, a write past the
        // limit in between could end the process.
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, signal_before);
        EXPECT_EQ(error, std::strerror(EFBIG));
        std::stringstream text;
        // The temporary stream lives until the end of this statement, so the file is closed again
        // before it is removed.
        text << std::ifstream(path).rdbuf();
        std::filesystem::remove(path);
        const auto got = text.str();
        ASSERT_FALSE(got.empty());
        // A last byte other than a newline would mean that part of the fourth line was left
        // behind.
        EXPECT_EQ(got.back(), '\n') << got;
        std::vector<std::string> lines;
        std::istringstream in(got);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), c.closing_comment ? 4U : 3U) << got;
        for (std::size_t i = 0; i < 3; ++i) {
            // Character 8 is the last digit of the milliseconds: in "    0.001000" four spaces,
            // "0." and two zeros come before it. Replacing it gives 0.001000, 0.002000 and
            // 0.003000.
            EXPECT_EQ(lines[i] + "\n", std::string(ack_line).replace(8, 1, std::to_string(i + 1))) << got;
        }
        if (c.closing_comment) {
            EXPECT_EQ(lines[3], "# the trace ends here: writing it failed: " + error);
        }
        std::istringstream again(got);
        std::string problem;
        // The text comes from the string stream; the file is already gone, and its path serves as
        // a name here.
        const auto rec = zk::tap::read_recording(again, path, problem);
        ASSERT_TRUE(rec) << problem;
        // The closing comment is not counted as a write, so both cases give three.
        EXPECT_EQ(rec->device_writes, 3U);
        // Zero means that no cut line was found: the recorder has removed the broken line itself
        // and left nothing for replay to skip.
        EXPECT_EQ(rec->cut_line, 0U);
    }
}
#endif

}  // namespace
