// The two timing services the readers need: a pause and a monotonic millisecond tick.
// Win32: Sleep and GetTickCount64. POSIX: nanosleep and CLOCK_MONOTONIC.
#pragma once

#include <cstdint>

namespace zk {

void sleep_ms(std::uint32_t milliseconds) noexcept;

// Milliseconds since an arbitrary start, never going backwards; 64 bits never wrap.
std::uint64_t tick_ms() noexcept;

}  // namespace zk
