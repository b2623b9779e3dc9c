// What the axis library's tests on a line share: upload frames and records
// (axis_frames.hpp), and a wait for bytes to reach the library's end of the line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "axis_frames.hpp"
#include "virtual_serial_line.hpp"

namespace zk::test {

// Waits until the port holds at least `count` unread bytes, so that the reader's first
// read finds them all.
inline void wait_queued(const virtual_serial_line& line, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (line.queued_at_terminal() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            FAIL() << "only " << line.queued_at_terminal() << " of " << count << " bytes arrived";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace zk::test
