// The calls compared: the libraries' waits and exchanges, through their C interface, each
// beside its raw loop (raw_loops.hpp), with the device end playing its part; and the waits
// run to an early and a late decision, for their allocations per poll.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "device.hpp"
#include "kelmir.h"
#include "raw_loops.hpp"
#include "zorvane.h"

namespace zk::bench {

// Both ends of every comparison: the devices, the libraries' handles and the raw
// descriptors, each on a line of its own.
struct rig {
    rig();
    ~rig();
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    // Until each platform has taken in everything the moves wrote to it.
    void drain_axis_lines() const;
    // The controllers' delays as the comparisons expect them: acknowledgement and system
    // information at once, the single focus's outcome 50 ms after its acknowledgement.
    void usual_delays();

    bench_device focus_line{bench_device::kind::focus};
    bench_device focus_raw_line{bench_device::kind::focus};
    bench_device axis_line{bench_device::kind::axis};
    bench_device axis_raw_line{bench_device::kind::axis};
    bench_device open_line{bench_device::kind::axis};  // opened and closed by both sides in turn
    focus_handle_t* focus = nullptr;
    axis_handle_t* axis = nullptr;
    int focus_fd = -1;
    int axis_fd = -1;
    std::size_t axis_written = 0;  // bytes the moves wrote, library and raw
    std::size_t axis_raw_written = 0;
};

// One call compared: its preparation (not measured), the candidate (the library's call)
// and the raw loop, each run `repeat` times per measurement; figures are per call.
struct comparison {
    const char* name;
    std::function<void(rig&, bool candidate)> prepare;
    std::function<std::int32_t(rig&)> candidate;
    std::function<std::int32_t(rig&)> raw;
    std::int32_t expected;
    bool paced = true;  // paced by the schedule's pauses: a wait or exchange of the wall target
    int repeat = 1;
};

// The comparisons the report shows; the exchange is first and the move burst last.
std::vector<comparison> comparisons();

// One wait run to an early and to a late decision, by the library and by its raw loop.
struct poll_probe {
    const char* name;
    // Sets the device end of the library's line (`library`) or of the raw loop's, for an
    // early or a late decision.
    std::function<void(rig&, bool library, bool late)> prepare;
    std::function<std::int32_t(rig&)> call;
    std::function<std::int32_t(rig&, const slowdown&)> raw;
    std::int32_t expected;
    int early_poll;  // the poll that decides, about
    int late_poll;
};

// Every wait of both libraries: the acknowledgement wait first, the upload read last.
std::vector<poll_probe> poll_probes();

// What focus_laser_on(50) writes, for the raw exchange.
const bytes& laser_on_command();

// The frame the raw move writes; the library's must be the same.
bytes move_frame();
std::int32_t library_move(rig& r);

}  // namespace zk::bench
