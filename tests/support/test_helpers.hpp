// Small helpers the tests of both libraries share, beside the virtual serial line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::test {

// Whole milliseconds from `start` to now, on the steady clock.
inline long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Payload bytes 0x10 + seed, 0x11 + seed, ... so every field shows where it came from.
inline std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = static_cast<std::uint8_t>(0x10 + seed + i);
    }
    return p;
}

}  // namespace zk::test
