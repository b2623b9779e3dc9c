// Frames from bytes alone, for tools that watch a line without playing either end (the
// tap, replay, probing, the check): a splitter that cuts one direction's byte stream into
// frames and the bytes between them. Their decoded form and the recorded trace line are
// line/trace.hpp's.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "line/frames.hpp"

namespace zk::line {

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

}  // namespace zk::line
