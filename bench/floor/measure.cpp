/*
 * Compares a candidate call with its raw counterpart on the same rig. compare prepares and runs
 * both sides through measure, which turns a batch of calls into one per-call sample, then reduces
 * the samples to medians, ratios and CPU floors. The lists it fills stay index-aligned, slot 0 for
 * the candidate and slot 1 for raw.
 */
#include "measure.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "allocations.hpp"

namespace zk::bench {
namespace {

using clock_type = std::chrono::steady_clock;

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Works on its own copy, so the caller's order survives the sort. The list must not be empty; 4,
// 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

}  // namespace

sample measure(const std::function<std::int32_t(rig&)>& call, rig& r, std::int32_t expected, const char* name,
               int repeat) {
    // Starting at the expected value lets the loop begin; the first differing result stops it.
    // repeat must be at least 1, as it divides the totals below.
    std::int32_t rc = expected;
    start_counting();
    const auto start = clock_type::now();
    const double cpu_start = thread_cpu_us();
    for (int i = 0; i < repeat && rc == expected; ++i) {
        rc = call(r);
    }
    const double cpu_end = thread_cpu_us();
    const auto end = clock_type::now();
    const std::size_t allocations = stop_counting();
    if (rc != expected) {
        fail(std::string(name) + ": result " + std::to_string(rc) + ", expected " + std::to_string(expected));
    }
    sample s;
    s.wall_us = std::chrono::duration<double, std::micro>(end - start).count() / repeat;
    s.cpu_us = (cpu_end - cpu_start) / repeat;
    s.allocations = static_cast<double>(allocations) / repeat;
    return s;
}

figures compare(const comparison& c, rig& r, int pairs) {
    // 10 pairs become 200 for an unpaced comparison.
    pairs *= c.paced ? 1 : unpaced_pair_factor;
    std::vector<double> wall[2];
    std::vector<double> cpu[2];
    std::vector<double> allocations[2];
    std::vector<double> wall_ratio;
    std::vector<double> cpu_ratio;
    const auto run = [&](bool candidate) {
        // Preparation stays outside the measured span.
        c.prepare(r, candidate);
        return measure(candidate ? c.candidate : c.raw, r, c.expected, c.name, c.repeat);
    };
    // One unmeasured round first: lazy binding, first touches.
    (void)run(true);
    (void)run(false);
    for (int pair = 0; pair < pairs; ++pair) {
        sample lib;
        sample raw;
        if (pair % 2 == 0) {
            lib = run(true);
            raw = run(false);
        } else {
            raw = run(false);
            lib = run(true);
        }
        wall[0].push_back(lib.wall_us);
        wall[1].push_back(raw.wall_us);
        cpu[0].push_back(lib.cpu_us);
        cpu[1].push_back(raw.cpu_us);
        allocations[0].push_back(lib.allocations);
        allocations[1].push_back(raw.allocations);
        wall_ratio.push_back(lib.wall_us / raw.wall_us);
        // A raw CPU time of zero records the ratio as 0 instead of dividing by it.
        cpu_ratio.push_back(raw.cpu_us > 0 ? lib.cpu_us / raw.cpu_us : 0);
    }
    figures f;
    f.candidate = {median(wall[0]), median(cpu[0]), median(allocations[0])};
    f.raw = {median(wall[1]), median(cpu[1]), median(allocations[1])};
    // Not the ratio of the medians: candidate 10, 30, 8 against raw 5, 10, 8 gives ratios 2, 3, 1
    // and so 2, where the medians would give 10 / 8 = 1.25.
    f.wall_ratio = median(wall_ratio);
    f.cpu_ratio = median(cpu_ratio);
    f.candidate_cpu_floor_us = *std::min_element(cpu[0].begin(), cpu[0].end());
    f.raw_cpu_floor_us = *std::min_element(cpu[1].begin(), cpu[1].end());
    return f;
}

}  // namespace zk::bench
