// When the platform library reads an upload: axis_read_upload's reads and pauses. Internal,
// header-only: the upload reader reads by these, and the tools that replay a recorded line
// at the library's read times take them from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk::axis {

// One read takes everything the driver holds, up to this many bytes.
inline constexpr std::size_t upload_read_capacity = 4096;
// Reads at most this many times, the first at once ...
inline constexpr int upload_read_attempts = 5;
// ... with this pause after each read that brought nothing.
inline constexpr std::uint32_t upload_pause_ms = 100;

}  // namespace zk::axis
