// When the controller library reads: the poll schedules of its waits and readers, and the
// single focus's pass pause and default deadline. Internal, header-only: the handle and the
// exports wait by these, and the tools that replay a recorded line at the library's read
// times take them from here.
#pragma once

#include <cstdint>

namespace zk::focus {

// `polls` times: pause `pause_ms`, then one read (focus_handle::walk_frames).
struct poll_schedule {
    int polls;
    std::uint32_t pause_ms;
};

inline constexpr poll_schedule ack_schedule{30, 50};        // every command's acknowledgement
inline constexpr poll_schedule result_schedule{5, 100};     // focus_query_result
inline constexpr poll_schedule sys_info_schedule{20, 100};  // focus_read_sys_info

// The single focus's wait: a pause of this before each read, until the deadline.
inline constexpr std::uint32_t focus_pass_pause_ms = 20;
// focus_single_focus's deadline, from after the write.
inline constexpr std::uint32_t default_focus_timeout_ms = 5000;

}  // namespace zk::focus
