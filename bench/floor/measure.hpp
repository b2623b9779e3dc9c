// Timing a comparison: calls alternate, candidate then raw, raw then candidate, and every
// figure is the median over the pairs: wall and CPU time (the calling thread's) and heap
// allocations on the calling thread, per call.
#pragma once

#include <cstddef>
#include <functional>

#include "calls.hpp"

namespace zk::bench {

struct sample {
    double wall_us = 0;
    double cpu_us = 0;
    double allocations = 0;
};

// Runs `call` `repeat` times and gives the figures per call; fails the program when a
// call's result is not `expected`.
sample measure(const std::function<std::int32_t(rig&)>& call, rig& r, std::int32_t expected, const char* name,
               int repeat = 1);

struct figures {
    sample candidate;  // medians
    sample raw;
    double wall_ratio = 0;  // median of the pairs' ratios
    double cpu_ratio = 0;
    // The least CPU time per call of either side: noise (other programs, interrupts, a
    // cold cache) only ever adds to a measurement, so the floor is what the call costs.
    double candidate_cpu_floor_us = 0;
    double raw_cpu_floor_us = 0;
};

// Calls of a few microseconds get this many times the pairs: their spread is wider.
inline constexpr int unpaced_pair_factor = 20;

figures compare(const comparison& c, rig& r, int pairs);

}  // namespace zk::bench
