// The call the device ends make to write to their line, through one table: the system's,
// unless a test puts a played line in its place (one whose writes fail, or that takes a
// little at a time). Nothing outside a test changes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk::line {

struct port_calls {
    // Writes up to `size` bytes of `data` to the line `native` (a descriptor on POSIX, a
    // HANDLE on Windows) and sets `written` to what it took: 0, or the system's error code
    // (errno, GetLastError()) when the write failed.
    int (*write)(std::intptr_t native, const std::uint8_t* data, std::size_t size, std::size_t& written);
};

// What the device ends call; starts as the system's own.
extern port_calls device_port_calls;
// The system's own, for a test to put back or to pass on to.
extern const port_calls system_port_calls;

}  // namespace zk::line
