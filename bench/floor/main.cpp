// The floor benchmark: each wait and exchange of the libraries, through their C interface,
// beside a raw loop of the same schedule written straight on the descriptor (the purge and
// the deadline clock included), on pseudo-terminals whose other end plays the device:
//   wall and CPU time per call, library / raw (measure.hpp);
//   system calls per call, counted exactly in a traced child (syscalls.hpp);
//   heap allocations per call, and per poll of every wait (allocations.hpp, calls.hpp);
//   moves in bursts into a line read in bulk, so that no reader's wake-up hides the write.
// The targets are reported, never asserted: the figures depend on the machine. A
// self-check then runs deliberately slowed copies of the raw loops through the same
// measurements and reports whether each target catches its slowdown; the program fails
// when one of the exact counts (allocations, system calls) misses its slowdown.
//
//   zk_floor_bench [--pairs N]     N pairs per call (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "allocations.hpp"
#include "calls.hpp"
#include "link/frame_bytes.hpp"
#include "measure.hpp"
#include "raw_loops.hpp"
#include "syscalls.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zk::bench;

// The targets.
constexpr double wall_target = 1.001;  // a paced wait or exchange against its raw loop
constexpr double move_target = 1.25;   // a move against a raw write(2) of its bytes

// The self-check's slowdowns: what a careless change to a poll or a move could add.
constexpr slowdown allocating_poll{2, 0, false, 0};
constexpr slowdown pausing_poll{0, 1000, false, 0};
constexpr slowdown extra_call{0, 0, true, 0};
constexpr slowdown busy_move{0, 0, false, 2000};

std::string fixed(double v, int places) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", places, v);
    return text;
}

std::string duration_text(double us) { return us >= 1000 ? fixed(us / 1000, 2) + " ms" : fixed(us, 1) + " µs"; }

const char* held(bool ok) { return ok ? "holds" : "DOES NOT HOLD"; }
const char* caught(bool ok) { return ok ? "detected" : "NOT DETECTED"; }

// Allocations of one call decided early and of one decided late.
struct per_poll {
    double early = 0;
    double late = 0;
    [[nodiscard]] double extra(const poll_probe& p) const { return (late - early) / (p.late_poll - p.early_poll); }
};

per_poll probe_allocations(const poll_probe& p, rig& r) {
    per_poll out;
    p.prepare(r, false);
    out.early = measure(p.call, r, p.expected, p.name).allocations;
    p.prepare(r, true);
    out.late = measure(p.call, r, p.expected, p.name).allocations;
    r.focus_line.set_ack_delay(0ms);
    r.focus_line.set_outcome_delay(50ms);
    r.focus_line.set_sys_info_delay(0ms);
    r.focus_raw_line.set_ack_delay(0ms);
    return out;
}

bool counts_plus(const std::optional<syscall_counts>& a, const std::optional<syscall_counts>& b, long plus) {
    if (!a || !b || b->per_call.empty()) {
        return false;
    }
    const long base = b->per_call.front();
    return b->per_call == std::vector<long>(b->per_call.size(), base) &&
           a->per_call == std::vector<long>(a->per_call.size(), base + plus);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: zk_floor_bench [--pairs N]\n");
            return 2;
        }
    }
    const auto all = comparisons();
    static const bytes laser_on = zk::frame_bytes(focus_header, 0x01, 0xA6, {0x01, 0x32});

    // System calls first, while this process has no thread of its own to fork away from.
    std::vector<std::optional<syscall_counts>> lib_calls;
    std::vector<std::optional<syscall_counts>> raw_calls;
    for (const auto& c : all) {
        lib_calls.push_back(count_syscalls([&c](rig& r) { c.prepare(r, true); }, c.candidate, 3));
        raw_calls.push_back(count_syscalls([&c](rig& r) { c.prepare(r, false); }, c.raw, 3));
    }
    const auto slowed_calls =
        count_syscalls([](rig&) {}, [](rig& r) { return raw_exchange(r.focus_fd, laser_on, extra_call); }, 3);

    if (!counter_sees_operator_new()) {
        fail("the allocation counter does not see operator new");
    }
    rig r;
    // The raw move writes exactly what the library writes.
    if (library_move(r) != 24) {
        fail("axis_xyz_abs_move failed");
    }
    r.drain_axis_lines();
    if (r.axis_line.last_frame() != move_frame()) {
        fail("the raw move's bytes differ from the library's");
    }

    std::printf("Floor benchmark: library call / raw loop of the same schedule on a pty, median of %d pairs\n\n",
                pairs);
    std::printf("%-62s %10s %10s %8s %10s %10s %7s %9s %7s\n", "call", "wall lib", "wall raw", "wall ×", "cpu lib",
                "cpu raw", "cpu ×", "syscalls", "allocs");
    std::vector<figures> results;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = all[i];
        const figures f = compare(c, r, pairs);
        results.push_back(f);
        std::string calls = "n/a";
        if (lib_calls[i] && raw_calls[i]) {
            calls = per_call_text(*lib_calls[i]) + "/" + per_call_text(*raw_calls[i]);
        }
        std::printf("%-62s %10s %10s %8s %10s %10s %7s %9s %7s\n", c.name, duration_text(f.candidate.wall_us).c_str(),
                    duration_text(f.raw.wall_us).c_str(), fixed(f.wall_ratio, 4).c_str(),
                    duration_text(f.candidate.cpu_us).c_str(), duration_text(f.raw.cpu_us).c_str(),
                    fixed(f.cpu_ratio, 2).c_str(), calls.c_str(),
                    (fixed(f.candidate.allocations, 0) + "/" + fixed(f.raw.allocations, 0)).c_str());
    }
    std::printf("\nsystem calls of one call (library | raw):\n");
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (lib_calls[i] && raw_calls[i]) {
            std::printf("  %-60s %s | %s\n", all[i].name, breakdown(lib_calls[i]->last_call).c_str(),
                        breakdown(raw_calls[i]->last_call).c_str());
        }
    }

    // Allocations against the length of every wait.
    std::printf("\nallocations of a wait decided early and late:\n");
    bool no_allocation_per_poll = true;
    for (const auto& p : poll_probes()) {
        const per_poll a = probe_allocations(p, r);
        no_allocation_per_poll = no_allocation_per_poll && a.late <= a.early;
        std::printf("  %-44s poll %3d: %2.0f, poll %3d: %2.0f, per poll %s\n", p.name, p.early_poll, a.early,
                    p.late_poll, a.late, fixed(a.extra(p), 2).c_str());
    }

    double worst_wall = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        worst_wall = all[i].paced ? std::max(worst_wall, results[i].wall_ratio) : worst_wall;
    }
    const figures& moves = results.back();
    std::printf("\ntargets:\n");
    std::printf("  wall of every paced wait and exchange <= %s x the raw loop: worst %s, %s\n",
                fixed(wall_target, 3).c_str(), fixed(worst_wall, 4).c_str(), held(worst_wall <= wall_target));
    const bool counted = lib_calls[0] && raw_calls[0];
    std::printf("  system calls per exchange = the raw loop's (the purge included in both): %s\n",
                counted ? held(counts_plus(lib_calls[0], raw_calls[0], 0)) : "not counted (ptrace refused)");
    std::printf("  no allocation per poll, in every wait: %s\n", held(no_allocation_per_poll));
    std::printf("  a move <= %s x a raw write(2) of the same bytes, in bursts: %s (CPU %s), %s\n",
                fixed(move_target, 2).c_str(), fixed(moves.wall_ratio, 3).c_str(), fixed(moves.cpu_ratio, 3).c_str(),
                held(moves.wall_ratio <= move_target));

    // The self-check: slowed copies of the raw loops as the candidate, against the plain ones.
    std::printf("\nself-check: slowed copies of the raw loops, measured as the library is:\n");
    bool exact_counts_see = true;
    {
        const poll_probe slowed{"",
                                [](rig& rr, bool late) { rr.focus_raw_line.set_ack_delay(late ? 475ms : 0ms); },
                                [](rig& rr) { return raw_exchange(rr.focus_fd, laser_on, allocating_poll); },
                                0,
                                1,
                                10};
        const per_poll a = probe_allocations(slowed, r);
        const bool seen = a.late > a.early;
        exact_counts_see = exact_counts_see && seen;
        std::printf("  2 allocations in each acknowledgement poll: per poll %s, %s\n",
                    fixed(a.extra(slowed), 2).c_str(), caught(seen));
    }
    if (counted && slowed_calls) {
        const bool seen = !counts_plus(slowed_calls, raw_calls[0], 0);
        exact_counts_see = exact_counts_see && seen;
        std::printf("  1 system call more per exchange: %s against %s, %s\n", per_call_text(*slowed_calls).c_str(),
                    per_call_text(*raw_calls[0]).c_str(), caught(seen));
    }
    {
        comparison slowed = all[0];
        slowed.prepare = [](rig&, bool) {};
        slowed.candidate = [](rig& rr) { return raw_exchange(rr.focus_fd, laser_on, pausing_poll); };
        const figures f = compare(slowed, r, pairs);
        std::printf("  1 ms more in each acknowledgement poll: wall %s, %s\n", fixed(f.wall_ratio, 4).c_str(),
                    caught(f.wall_ratio > wall_target));
    }
    {
        static const bytes move = move_frame();
        comparison slowed = all.back();
        slowed.prepare = [](rig& rr, bool) { rr.drain_axis_lines(); };
        slowed.candidate = [](rig& rr) {
            rr.axis_raw_written += move.size();
            return raw_move(rr.axis_fd, move, busy_move);
        };
        const figures f = compare(slowed, r, pairs);
        std::printf("  2 µs more per move: %s, %s\n", fixed(f.wall_ratio, 3).c_str(),
                    caught(f.wall_ratio > move_target));
    }
    if (!exact_counts_see) {
        fail("an exact count missed its slowdown");
    }
    return 0;
}
