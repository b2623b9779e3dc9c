// The controller's frames, pure: the header byte, the payload kinds, the verdict rules of
// the acknowledgement wait and the two readers, and the walk over the frames of one read
// that hands each decoded frame to a rule. No port, no clock, no handle: the poll loop
// around it is focus_handle::walk_frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "link/frame.hpp"
#include "zorvane.h"

namespace zk::focus {

// First byte of every frame, either way.
inline constexpr std::uint8_t focus_frame_header = 0x5A;

// Payload byte 0 of the controller's frames.
inline constexpr std::uint8_t kind_ack = 1;             // acknowledgement of a command
inline constexpr std::uint8_t kind_outcome = 2;         // outcome of a single focus
inline constexpr std::uint8_t kind_further_result = 3;  // a result frame of another kind

// Payload byte 1 of an acknowledgement or outcome.
inline constexpr std::uint8_t status_refused = 0;    // acknowledgement: the command is refused
inline constexpr std::uint8_t status_accepted = 1;   // acknowledgement: the command is taken
inline constexpr std::uint8_t status_succeeded = 1;  // outcome: the focus succeeded

// Kind, status and code: the shortest payload any rule looks at.
inline constexpr std::size_t answer_min_payload = 3;

// What a verdict rule answers for one decoded frame: a result finishes the walk, nothing
// means go on.
using frame_verdict = std::optional<std::int32_t>;
using verdict_rule = std::function<frame_verdict(const link_frame&)>;

// Each poll of walk_frames reads into a fixed array of this size; nothing is carried
// between reads.
inline constexpr std::size_t poll_read_capacity = 512;

// Walks the frames of one read from its first byte by their length bytes, without looking
// for a header. Frames in the host's direction are passed over undecoded, frames failing
// their CRC are passed over by their declared size, every other frame goes to `rule`.
// The walk of the read ends at a frame that runs past its end. `scratch` is the record
// the frames are decoded into.
frame_verdict frame_walk(std::span<const std::uint8_t> read, link_frame& scratch, const verdict_rule& rule);

// The acknowledgement: kind 1 with at least 3 payload bytes; status 1 is 0, any other
// status ZORVANE_ERR_FAILED.
frame_verdict ack_verdict(const link_frame& frame);

// focus_query_result: every decoded frame of 3 or more payload bytes is copied into `out`
// (value 0 when the payload is shorter than 5 bytes); kinds 2 and 3 finish with 0, any
// other kind goes on, leaving that frame in `out`.
frame_verdict result_verdict(const link_frame& frame, focus_result& out);

// focus_read_sys_info: the first decoded frame of 15 or more payload bytes, whatever its
// kind or command, fills `out` from its first 15 payload bytes and finishes with 0.
// Shorter frames leave `out` alone.
frame_verdict sys_info_verdict(const link_frame& frame, focus_sys_info& out);

}  // namespace zk::focus
