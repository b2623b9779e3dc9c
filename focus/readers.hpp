// The result query and the system-information read: their frame tests for walk_frames.
#pragma once

#include "frame_walk.hpp"
#include "zorvane.h"

namespace zk::focus {

// focus_query_result: every decoded frame of 3 or more payload bytes is copied into `out`
// (value 0 when the payload is shorter than 5 bytes); kinds 2 and 3 finish with 0, any
// other kind goes on, leaving that frame in `out`.
frame_verdict result_test(const zk::link_frame& frame, focus_result& out);

// focus_read_sys_info: the first decoded frame of 15 or more payload bytes, whatever its
// kind or command, fills `out` from its first 15 payload bytes and finishes with 0.
// Shorter frames leave `out` alone.
frame_verdict sys_info_test(const zk::link_frame& frame, focus_sys_info& out);

}  // namespace zk::focus
