#include "link/clock.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace zk {

void sleep_ms(std::uint32_t milliseconds) noexcept {
    // INFINITE is 0xFFFFFFFF: a pause that long would never end, so it is cut one short.
    Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds);
}

std::uint64_t tick_ms() noexcept { return GetTickCount64(); }

}  // namespace zk
