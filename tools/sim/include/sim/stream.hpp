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

// A piece of one direction's stream: a frame, or a run of bytes outside any, with the time
// its first byte was read.
struct stream_piece {
    bytes raw;
    bool frame = false;    // a whole frame whose CRC matched
    bool damaged = false;  // taken as a frame (header, direction, length) but its CRC does not match
    std::chrono::microseconds at{};
};

// Cuts a byte stream that arrives in chunks into frames and the bytes between them, as a
// person reading the line would: at a header byte with a plausible direction and length
// (at most `max_payload`) the declared length + 6 bytes are taken as a frame, damaged when
// its CRC does not match. A damaged candidate that holds the start of a whole frame with a
// matching CRC is a truncated frame: its bytes up to that frame are outside any frame.
//
// Headers: 0x5A (the controller, both ways); towards the host 0x7A and 0x7B with the
// upload command; from the host, moves with any header (the axis host's choice), known by
// their command and length. Direction 0x01 from the host, 0x00 from a device; a splitter
// that is not told the direction takes either.
//
// Nothing is held longer than a frame needs: bytes that cannot start a frame go out at
// once, a candidate waits only for its declared length (and, when damaged, for a frame
// starting inside it). A candidate whose end never comes is released by expire(), which a
// caller calls when the first held byte is older than it is willing to wait (held_since());
// flush() releases everything at the end of a stream.
class stream_splitter {
public:
    static constexpr std::size_t max_payload = 32;

    // Either direction.
    stream_splitter() = default;
    explicit stream_splitter(travel way) : from_host_(way == travel::to_device), from_device_(way == travel::to_host) {}

    // `at`: when the chunk was read; its pieces carry the time of their first byte.
    std::vector<stream_piece> feed(std::span<const std::uint8_t> chunk, std::chrono::microseconds at = {});
    // Ends the stream for now: what is held becomes frames found in it and bytes outside.
    std::vector<stream_piece> flush();
    // The held candidate is not coming: its bytes up to the next place a frame may start
    // are outside any frame. What follows stays held with its own times, so that a frame
    // that began after the stray bytes still comes whole, at its own time.
    std::vector<stream_piece> expire();
    [[nodiscard]] std::size_t held() const noexcept { return buffer_.size(); }
    // When the first byte still held was read; nothing when nothing is held.
    [[nodiscard]] std::optional<std::chrono::microseconds> held_since() const;

private:
    enum class verdict : std::uint8_t { no, more, frame };
    // Whether a frame may start at `p`; with `frame`, `size` is its declared size.
    [[nodiscard]] verdict candidate(std::size_t p, std::size_t& size) const;
    [[nodiscard]] bool crc_matches(std::size_t p, std::size_t size) const;
    [[nodiscard]] std::chrono::microseconds time_of(std::size_t index) const;
    std::vector<stream_piece> scan(bool final);
    // Forgets the first `count` bytes, and the marks of chunks that held only those.
    void drop_front(std::size_t count);

    bool from_host_ = true;    // frames with direction 0x01 may come
    bool from_device_ = true;  // frames with direction 0x00 may come
    bytes buffer_;
    // (index in buffer_, time) where each chunk still held begins.
    std::vector<std::pair<std::size_t, std::chrono::microseconds>> marks_;
};

// The decoded form of a frame seen on the line, with the decoders of the simulated devices:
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
