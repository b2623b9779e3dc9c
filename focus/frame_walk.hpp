// The bounded poll-and-walk that the acknowledgement wait and the readers share, and its
// pure part: the walk over the frames of one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "link/frame.hpp"

namespace zk::focus {

// What a frame test answers for one decoded frame: a result finishes the walk, nothing
// means go on.
using frame_verdict = std::optional<std::int32_t>;
using frame_test = std::function<frame_verdict(const zk::link_frame&)>;

// Each poll reads into a fixed array of this size; nothing is carried between reads.
inline constexpr std::size_t walk_read_capacity = 512;

// Walks the frames of one read from its first byte by their length bytes, without looking
// for a header. Frames in the host's direction are passed over undecoded, frames failing
// their CRC are passed over by their declared size, every other frame goes to `test`.
// The walk of the read ends at a frame that runs past its end. `scratch` is the record
// the frames are decoded into.
frame_verdict walk_read(std::span<const std::uint8_t> read, zk::link_frame& scratch, const frame_test& test);

// The controller's acknowledgement: kind 1 with at least 3 payload bytes; status 1 is 0,
// any other status -6.
frame_verdict ack_test(const zk::link_frame& frame);

}  // namespace zk::focus
