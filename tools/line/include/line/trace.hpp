// The trace format of the tools that watch or play a line: the decoded form of what a
// splitter found (line/stream.hpp), and the recorded trace line, which carries the bytes
// themselves so that a trace can be played back (zkdev --tap writes it, zkdev --replay and
// zkctl check read it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "line/frames.hpp"
#include "line/stream.hpp"

namespace zk::line {

// The decoded form of a frame seen on the line, with the devices' decoders (line/frames.hpp):
// the focus controller's names for header 0x5A, upload frames for 0x7A and 0x7B with
// command 0xF5, the moves for the other frames a host sends. Bytes outside any frame are
// shown as such.
std::string describe_piece(travel way, const stream_piece& piece);

// How a trace line names the way a frame went: "host>dev" or "dev>host".
const char* way_word(travel way);

// A trace line that can be played back:
//   "    0.543210  host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 D0 0B"
// seconds, direction of travel, description, note in brackets (if any), then the byte
// count and the bytes themselves.
std::string record_line(std::chrono::microseconds at, travel way, std::span<const std::uint8_t> raw,
                        const std::string& description, const std::string& note = {});
// Lines a recorded trace holds besides frames, timed or not.
inline constexpr const char* host_opened_text = "host opened the port";
inline constexpr const char* host_closed_text = "host closed the port";

// One line of a recorded trace, read back.
struct recorded_line {
    enum class kind : std::uint8_t { frame_bytes, host_opened, host_closed, other };
    kind what = kind::other;  // other: a comment, an empty line or a message with no bytes
    std::optional<std::chrono::microseconds> at;
    travel way = travel::to_device;
    bytes data;
    std::string description;
};

// Reads one line; nothing and `error` set when the line claims bytes it does not hold
// (a malformed or cut line).
std::optional<recorded_line> parse_record_line(const std::string& line, std::string& error);

}  // namespace zk::line
