/*
 * Pauses the thread and reads a monotonic tick through POSIX clock calls, keeping no state.
 */
#include "link/clock.hpp"

#include <cerrno>
#include <ctime>

namespace zk {

void sleep_ms(std::uint32_t milliseconds) noexcept {
    // 1500 ms becomes 1 s and 500000000 ns; an interrupted nanosleep stores the unslept rest here
    // for the retry.
    timespec remaining{static_cast<time_t>(milliseconds / 1000U), static_cast<long>(milliseconds % 1000U) * 1000000L};
    // A signal must not shorten a poll's pause.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::uint64_t tick_ms() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
}

}  // namespace zk
