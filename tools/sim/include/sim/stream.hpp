// Frames from bytes alone, for tools that watch a line without playing either end (the
// tap, replay, probing): a splitter that cuts one direction's byte stream into frames and
// the bytes between them, a decoder that names a frame of either device from its bytes,
// and the recorded trace line that carries the bytes themselves, so that a trace can be
// played back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/device.hpp"

namespace zk::sim {

// A piece of one direction's stream: a frame whose CRC matched, or bytes outside any.
struct stream_piece {
    bytes raw;
    bool frame = false;
};

// Cuts a byte stream that arrives in chunks into frames and the bytes between them. A
// frame is any place where length + 6 bytes (length at most `max_payload`) end in a
// matching CRC; header, direction and command are not tested, so the frames of both
// devices and of any host are found. A candidate still incomplete is held until its
// bytes come, or until flush() (a caller flushes when the line has been quiet).
class stream_splitter {
public:
    static constexpr std::size_t max_payload = 32;

    std::vector<stream_piece> feed(std::span<const std::uint8_t> chunk);
    // Ends the stream for now: what is held becomes frames found in it and bytes outside.
    std::vector<stream_piece> flush();
    [[nodiscard]] std::size_t held() const noexcept { return buffer_.size(); }

private:
    std::vector<stream_piece> scan(bool final);
    bytes buffer_;
};

// The decoded form of a frame seen on the line, with the decoders of the simulated devices:
// the focus controller's names for header 0x5A, upload frames for 0x7A and 0x7B with
// command 0xF5, the moves for the other frames a host sends. Bytes outside any frame are
// shown as such.
std::string describe_piece(travel way, const stream_piece& piece);

// A trace line that can be played back:
//   "    0.543210  host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 D0 0B"
// seconds, direction of travel, description, note in brackets (if any), then the byte
// count and the bytes themselves.
std::string record_line(std::chrono::microseconds at, travel way, std::span<const std::uint8_t> raw,
                        const std::string& description, const std::string& note = {});
// The same for an event of a simulated device, described by it (zkdev --trace).
std::string record_event_line(const trace_event& event, const sim_device& device);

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

}  // namespace zk::sim
