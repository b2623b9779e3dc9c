// The floor benchmark: each wait and exchange of the libraries, through their C interface,
// beside a raw loop of the same schedule written straight on the descriptor (the purge and
// the deadline clock included), on pseudo-terminals whose other end plays the device:
//   wall and CPU time per call, library / raw (measure.hpp);
//   system calls per call, counted exactly in a traced child (syscalls.hpp), for every
//   wait decided early and late, so that what each poll costs shows apart from what the
//   call costs once; init + close, both upload reads and the move as well;
//   heap allocations per call, per poll of every wait, and per move (allocations.hpp);
//   moves in bursts into a line read in bulk, so that no reader's wake-up hides the write.
//
// Two kinds of target. The exact counts (system calls, allocations) depend on the code
// alone: the program fails when one misses. The times depend on the machine and are only
// reported: the waits' wall time against the raw loop's, and the move's CPU floor (its
// least CPU time over the pairs, which noise never lowers) against a raw write's.
//
// A self-check then runs deliberately slowed copies of the raw loops through the same
// measurements, one fault each, and judges each by the same gate function as the real
// measurement, so that a gate loosened until it lets its fault through fails the
// self-check; the program also fails when an exact count misses its fault.
//
//   zk_floor_bench [--pairs N]     N pairs per call (default 15)
// Exit status: 0 every exact count holds and catches its fault; 1 one does not; 77 the
// system calls could not be counted (ptrace refused) and every other count holds.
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
#include "measure.hpp"
#include "raw_loops.hpp"
#include "syscalls.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zk::bench;

// The targets.
constexpr double wall_target = 1.001;        // a paced wait or exchange against its raw loop
constexpr double move_cpu_allowance_us = 1;  // a move's CPU floor above a raw write's
// A move allocates the frame's payload and the bytes link_build_frame makes of it.
constexpr int move_allocations = 2;

// The self-check's faults: what a careless change to a poll, a close or a move could add.
constexpr slowdown allocating_poll{.allocations_per_poll = 1};
constexpr slowdown pausing_poll{.pause_us_per_poll = 1000};
constexpr slowdown extra_call{.extra_syscall = true};
constexpr slowdown extra_call_after_first_poll{.extra_syscall_from_poll = 2};
constexpr slowdown extra_call_every_poll{.extra_syscall_from_poll = 1};
constexpr slowdown extra_call_in_close{.extra_syscall_in_close = true};
// A move of one allocation more than the target, whatever the library's move allocates.
constexpr slowdown allocating_move{.allocations_per_move = move_allocations + 1};
constexpr slowdown busy_move{.busy_ns_per_move = 2000};

std::string fixed(double v, int places) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", places, v);
    return text;
}

std::string duration_text(double us) { return us >= 1000 ? fixed(us / 1000, 2) + " ms" : fixed(us, 1) + " µs"; }

const char* held(bool ok) { return ok ? "holds" : "DOES NOT HOLD"; }
const char* caught(bool ok) { return ok ? "detected" : "NOT DETECTED"; }

// --- system calls ---------------------------------------------------------------------

// One counted call: its polls (the reads: every poll of every wait reads once) and its
// system calls in all.
struct point {
    long polls = 0;
    long total = 0;
};

// The system calls of a side as fixed + per_poll x polls, from its points.
struct line_fit {
    bool steady = false;  // every point on one line
    long fixed = 0;
    long per_poll = 0;
    bool polled = false;  // points at two poll counts or more: per_poll is known
};

line_fit fit(const std::vector<point>& points) {
    line_fit f;
    if (points.empty()) {
        return f;
    }
    const point first = points.front();
    const auto other =
        std::find_if(points.begin(), points.end(), [&](const point& p) { return p.polls != first.polls; });
    if (other != points.end()) {
        const long dp = other->polls - first.polls;
        const long dn = other->total - first.total;
        if (dn % dp != 0) {
            return f;
        }
        f.per_poll = dn / dp;
        f.polled = true;
    }
    f.fixed = first.total - f.per_poll * first.polls;
    f.steady = std::all_of(points.begin(), points.end(),
                           [&](const point& p) { return p.total == f.fixed + f.per_poll * p.polls; });
    return f;
}

std::string fit_text(const line_fit& f) {
    if (!f.steady) {
        return "unsteady";
    }
    return f.polled ? std::to_string(f.fixed) + " + " + std::to_string(f.per_poll) + "/poll" : std::to_string(f.fixed);
}

// The gate: every point of the candidate on the raw loop's line, at whatever poll it was
// decided. An extra call once per call moves the line up; one in every poll, or in every
// poll after the first, tilts it.
bool on_raw_line(const std::vector<point>& candidate, const std::vector<point>& raw) {
    const line_fit r = fit(raw);
    if (!r.steady || candidate.empty()) {
        return false;
    }
    return std::all_of(candidate.begin(), candidate.end(), [&](const point& p) {
        return (r.polled || p.polls == raw.front().polls) && p.total == r.fixed + r.per_poll * p.polls;
    });
}

// Steps counted in one traced child, by the rows they belong to.
class count_plan {
public:
    // Adds `times` counted runs of `call` after `prepare`; returns the row's index.
    std::size_t add(std::function<void(rig&)> prepare, std::function<std::int32_t(rig&)> call, int times = 1) {
        rows_.emplace_back();
        return extend(rows_.size() - 1, std::move(prepare), std::move(call), times);
    }
    std::size_t extend(std::size_t row, std::function<void(rig&)> prepare, std::function<std::int32_t(rig&)> call,
                       int times = 1) {
        for (int i = 0; i < times; ++i) {
            rows_[row].push_back(steps_.size());
            steps_.push_back({prepare, call});
        }
        return row;
    }
    bool run() {
        counts_ = count_syscalls(steps_);
        return counts_.has_value();
    }
    [[nodiscard]] std::vector<point> points(std::size_t row) const {
        std::vector<point> out;
        for (const std::size_t step : rows_[row]) {
            out.push_back({(*counts_)[step].reads(), (*counts_)[step].total});
        }
        return out;
    }
    // The system calls of the row's last run, by name.
    [[nodiscard]] std::string last(std::size_t row) const { return breakdown((*counts_)[rows_[row].back()].by_number); }

private:
    std::vector<counted_step> steps_;
    std::vector<std::vector<std::size_t>> rows_;
    std::optional<std::vector<syscall_count>> counts_;
};

// A library row and its raw loop's, counted early and late.
struct counted_pair {
    const char* name;
    std::size_t library;
    std::size_t raw;
};

// --- allocations ----------------------------------------------------------------------

// Allocations of one call decided early and of one decided late.
struct per_poll {
    double early = 0;
    double late = 0;
    [[nodiscard]] double extra(const poll_probe& p) const { return (late - early) / (p.late_poll - p.early_poll); }
};

// --- the gates: each judges the real measurement and the self-check's faults alike --------

// A wait decided late allocates no more than one decided early.
bool no_allocation_per_poll(const per_poll& a) { return a.late <= a.early; }
// A move allocates its frame's payload and the frame's bytes, nothing more.
bool move_allocations_hold(const figures& moves) { return moves.candidate.allocations == move_allocations; }
// A paced wait or exchange within the wall target of its raw loop.
bool wall_holds(double wall_ratio) { return wall_ratio <= wall_target; }
// A move's CPU floor above a raw write's, and whether it keeps within the allowance.
double move_cpu_over(const figures& moves) { return moves.candidate_cpu_floor_us - moves.raw_cpu_floor_us; }
bool move_cpu_holds(const figures& moves) { return move_cpu_over(moves) <= move_cpu_allowance_us; }

per_poll probe_allocations(const poll_probe& p, rig& r, const std::function<std::int32_t(rig&)>& call, bool library) {
    per_poll out;
    p.prepare(r, library, false);
    out.early = measure(call, r, p.expected, p.name).allocations;
    p.prepare(r, library, true);
    out.late = measure(call, r, p.expected, p.name).allocations;
    r.usual_delays();
    return out;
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
    const auto probes = poll_probes();
    static const bytes move = move_frame();

    // System calls first, while this process has no thread of its own to fork away from:
    // every wait early and late, library and raw; init + close and the move three times
    // each; then the self-check's slowed copies.
    count_plan plan;
    std::vector<counted_pair> counted;
    for (const auto& p : probes) {
        std::size_t sides[2] = {0, 0};
        for (const bool library : {true, false}) {
            const auto call = library ? p.call : [&p](rig& r) { return p.raw(r, none); };
            std::size_t& row = sides[library ? 0 : 1];
            for (const bool late : {false, true}) {
                const auto prepare = [&p, library, late](rig& r) {
                    r.usual_delays();
                    p.prepare(r, library, late);
                };
                row = late ? plan.extend(row, prepare, call) : plan.add(prepare, call);
            }
        }
        counted.push_back({p.name, sides[0], sides[1]});
    }
    const auto library_init_close = [](rig& r) {
        focus_handle_t* h = focus_init(r.open_line.port().c_str());
        focus_close(h);
        return h != nullptr ? 0 : -1;
    };
    const auto raw_open_close = [](const slowdown& s) {
        return [s](rig& r) { return raw_init_close(r.open_line.port(), s); };
    };
    const auto nothing = [](rig&) {};
    counted.push_back({"focus_init + focus_close", plan.add(nothing, library_init_close, 3),
                       plan.add(nothing, raw_open_close(none), 3)});
    const auto drain = [](rig& r) { r.drain_axis_lines(); };
    const auto raw_one_move = [](rig& r) {
        r.axis_raw_written += move.size();
        return raw_move(r.axis_fd, move);
    };
    counted.push_back({"axis_xyz_abs_move", plan.add(drain, library_move, 3), plan.add(drain, raw_one_move, 3)});

    // The self-check's rows: a slowed raw loop, counted as the library is.
    const poll_probe& ack = probes.front();
    const poll_probe& upload = probes.back();
    const auto slowed_row = [&plan](const poll_probe& p, const slowdown& s) {
        const auto call = [&p, s](rig& r) { return p.raw(r, s); };
        const auto prepare = [&p](bool late) {
            return [&p, late](rig& r) {
                r.usual_delays();
                p.prepare(r, false, late);
            };
        };
        return plan.extend(plan.add(prepare(false), call), prepare(true), call);
    };
    struct slowed_count {
        const char* fault;
        std::size_t row;
        std::size_t against;  // the plain raw loop's row
    };
    const std::vector<slowed_count> slowed_counts = {
        {"1 system call more per exchange", slowed_row(ack, extra_call), counted[0].raw},
        {"1 system call more in every acknowledgement poll after the first",
         slowed_row(ack, extra_call_after_first_poll), counted[0].raw},
        {"1 system call more in every upload-read poll", slowed_row(upload, extra_call_every_poll),
         counted[probes.size() - 1].raw},
        {"1 system call more in close", plan.add(nothing, raw_open_close(extra_call_in_close), 3),
         counted[probes.size()].raw},
    };
    const bool syscalls_counted = plan.run();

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
    std::printf("%-62s %10s %10s %8s %10s %10s %7s %7s\n", "call", "wall lib", "wall raw", "wall ×", "cpu lib",
                "cpu raw", "cpu ×", "allocs");
    std::vector<figures> results;
    for (const auto& c : all) {
        const figures f = compare(c, r, pairs);
        results.push_back(f);
        std::printf("%-62s %10s %10s %8s %10s %10s %7s %7s\n", c.name, duration_text(f.candidate.wall_us).c_str(),
                    duration_text(f.raw.wall_us).c_str(), fixed(f.wall_ratio, 4).c_str(),
                    duration_text(f.candidate.cpu_us).c_str(), duration_text(f.raw.cpu_us).c_str(),
                    fixed(f.cpu_ratio, 2).c_str(),
                    (fixed(f.candidate.allocations, 0) + "/" + fixed(f.raw.allocations, 0)).c_str());
    }

    bool exact_held = true;   // every exact count of the libraries on its target
    bool faults_seen = true;  // every exact count caught its fault

    std::printf("\nsystem calls per call, as fixed + per poll (library | raw), each decided early and late:\n");
    if (syscalls_counted) {
        for (const auto& c : counted) {
            const bool ok = on_raw_line(plan.points(c.library), plan.points(c.raw));
            exact_held = exact_held && ok;
            std::printf("  %-44s %-14s | %-14s %s\n", c.name, fit_text(fit(plan.points(c.library))).c_str(),
                        fit_text(fit(plan.points(c.raw))).c_str(), held(ok));
        }
        std::printf("\nsystem calls of one call (library | raw):\n");
        for (const auto& c : counted) {
            std::printf("  %-44s %s | %s\n", c.name, plan.last(c.library).c_str(), plan.last(c.raw).c_str());
        }
    } else {
        std::printf("  not counted: the system refused to trace a child (ptrace)\n");
    }

    // Allocations against the length of every wait.
    std::printf("\nallocations of a wait decided early and late:\n");
    bool polls_allocate_nothing = true;
    for (const auto& p : probes) {
        const per_poll a = probe_allocations(p, r, p.call, true);
        polls_allocate_nothing = polls_allocate_nothing && no_allocation_per_poll(a);
        std::printf("  %-44s poll %3d: %2.0f, poll %3d: %2.0f, per poll %s\n", p.name, p.early_poll, a.early,
                    p.late_poll, a.late, fixed(a.extra(p), 2).c_str());
    }
    exact_held = exact_held && polls_allocate_nothing;

    double worst_wall = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        worst_wall = all[i].paced ? std::max(worst_wall, results[i].wall_ratio) : worst_wall;
    }
    const figures& moves = results.back();
    const bool move_allocations_held = move_allocations_hold(moves);
    exact_held = exact_held && move_allocations_held;
    std::printf("\ntargets (exact counts fail the program; times are reported):\n");
    std::printf("  system calls of every wait, init + close and the move = the raw loop's, per call and per poll: %s\n",
                syscalls_counted ? held(std::all_of(counted.begin(), counted.end(),
                                                    [&](const counted_pair& c) {
                                                        return on_raw_line(plan.points(c.library), plan.points(c.raw));
                                                    }))
                                 : "not counted");
    std::printf("  no allocation per poll, in every wait: %s\n", held(polls_allocate_nothing));
    std::printf("  %d allocations per move (its frame and the frame's bytes): %s, %s\n", move_allocations,
                fixed(moves.candidate.allocations, 2).c_str(), held(move_allocations_held));
    std::printf("  wall of every paced wait and exchange <= %s x the raw loop: worst %s, %s\n",
                fixed(wall_target, 3).c_str(), fixed(worst_wall, 4).c_str(), held(wall_holds(worst_wall)));
    std::printf("  a move's CPU floor <= a raw write(2)'s + %s µs, in bursts: %s µs against %s µs (+%s), %s\n",
                fixed(move_cpu_allowance_us, 1).c_str(), fixed(moves.candidate_cpu_floor_us, 2).c_str(),
                fixed(moves.raw_cpu_floor_us, 2).c_str(), fixed(move_cpu_over(moves), 2).c_str(),
                held(move_cpu_holds(moves)));

    // The self-check: slowed copies as the candidate, measured as the library is and judged
    // by the gates above.
    std::printf("\nself-check: slowed copies, measured and judged as the library is:\n");
    if (syscalls_counted) {
        for (const auto& s : slowed_counts) {
            const bool seen = !on_raw_line(plan.points(s.row), plan.points(s.against));
            faults_seen = faults_seen && seen;
            std::printf("  %s: %s against %s, %s\n", s.fault, fit_text(fit(plan.points(s.row))).c_str(),
                        fit_text(fit(plan.points(s.against))).c_str(), caught(seen));
        }
    }
    {
        const per_poll a = probe_allocations(
            ack, r, [&ack](rig& rr) { return ack.raw(rr, allocating_poll); }, false);
        const bool seen = !no_allocation_per_poll(a);
        faults_seen = faults_seen && seen;
        std::printf("  1 allocation in each acknowledgement poll (raw loop): per poll %s, %s\n",
                    fixed(a.extra(ack), 2).c_str(), caught(seen));
    }
    {
        comparison slowed = all.back();
        slowed.prepare = [](rig& rr, bool) { rr.drain_axis_lines(); };
        slowed.candidate = [](rig& rr) {
            rr.axis_raw_written += move.size();
            return raw_move(rr.axis_fd, move, allocating_move);
        };
        const figures f = compare(slowed, r, 1);
        const bool seen = !move_allocations_hold(f);
        faults_seen = faults_seen && seen;
        std::printf("  1 allocation more per move than the target: %s against %d, %s\n",
                    fixed(f.candidate.allocations, 2).c_str(), move_allocations, caught(seen));
    }
    {
        comparison slowed = all[0];
        slowed.prepare = [](rig&, bool) {};
        slowed.candidate = [](rig& rr) { return raw_exchange(rr.focus_fd, laser_on_command(), pausing_poll); };
        const figures f = compare(slowed, r, pairs);
        std::printf("  1 ms more in each acknowledgement poll: wall %s, %s\n", fixed(f.wall_ratio, 4).c_str(),
                    caught(!wall_holds(f.wall_ratio)));
    }
    {
        comparison slowed = all.back();
        slowed.prepare = [](rig& rr, bool) { rr.drain_axis_lines(); };
        slowed.candidate = [](rig& rr) {
            rr.axis_raw_written += move.size();
            return raw_move(rr.axis_fd, move, busy_move);
        };
        const figures f = compare(slowed, r, pairs);
        std::printf("  2 µs more per move: CPU floor +%s µs, %s\n", fixed(move_cpu_over(f), 2).c_str(),
                    caught(!move_cpu_holds(f)));
    }

    if (!exact_held) {
        std::fprintf(stderr, "zk_floor_bench: an exact count of the libraries missed its target\n");
        return 1;
    }
    if (!faults_seen) {
        std::fprintf(stderr, "zk_floor_bench: an exact count missed its fault\n");
        return 1;
    }
    return syscalls_counted ? 0 : 77;
}
