// Reading a recorded trace for replay: the sessions it holds, and a trace whose writing
// stopped in the middle of a line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tap/replay.hpp"

namespace {

// Whole lines with their newline, so the table can join them into a trace. The bytes after the
// colon must match the count before it: 8 here and 9 for the ack.
constexpr const char* laser_on =
    "    0.100100  host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 50 FF\n";
constexpr const char* ack = "    0.100500  dev>host  ack  | 9: 5A 00 03 A6 01 01 A6 57 A7\n";

TEST(Replay, ReadsWhatATraceHoldsAndLeavesOutALastLineCutShort) {
    const std::string opened = "    0.100000  host opened the port\n";
    const std::string closed = "    0.200000  host closed the port\n";
    const std::string whole = opened + laser_on + ack;
    struct read_case {
        const char* label;
        std::string text;
        std::string error;  // empty: read
        std::size_t host_frames = 0;
        std::size_t device_writes = 0;
        // Counted from 1, with 0 for a trace that has no cut line.
        std::size_t cut_line = 0;
    };
    const read_case cases[] = {
        {"whole", whole + closed, "", 1, 1},
        {"the last line cut in its bytes, no end", whole + "    0.150000  dev>host  ack  | 9: 5A 00 0", "", 1, 1, 4},
        {"the last line cut after its time, no end", whole + "    0.15", "", 1, 1, 4},
        {"the last line cut in its words, no end", whole + "    0.150000  host clo", "", 1, 1, 4},
        {"a cut line with an end is a damaged line", whole + "    0.150000  dev>host  ack  | 9: 5A 00 0\n",
         ":4: the bytes are not hexadecimal pairs"},
        {"a cut line with lines after it is a damaged line",
         opened + "    0.100100  host>dev  laser-on  | 8: 5A\n" + ack, ":2: the line promises 8 bytes and holds 1"},
        {"a close alone is no session", closed, "no frame lines in 1 lines"},
        {"a close and then an opening is none either", closed + "    0.300000  host opened the port\n",
         "no frame lines in 2 lines"},
        {"a close before a whole session: the session plays",
         closed + "    0.300000  host opened the port\n" + "    0.400000  host closed the port\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::istringstream in(c.text);
        std::string error;
        const auto rec = zk::tap::read_recording(in, "t.trace", error);
        // A case with an error text must give no recording, so there are no counts to compare and
        // the loop moves on.
        if (!c.error.empty()) {
            EXPECT_FALSE(rec);
            // Only part of the message is compared, so the cases need not repeat the name that
            // goes before the line number.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(rec) << error;
        EXPECT_EQ(rec->host_frames, c.host_frames);
        EXPECT_EQ(rec->device_writes, c.device_writes);
        EXPECT_EQ(rec->cut_line, c.cut_line);
    }
}

}  // namespace
