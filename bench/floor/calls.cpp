/*
 * Pairs library calls with raw loops that do the same work, each with a step that prepares the
 * device end. The two sides use separate lines of the rig, so neither reads the other's bytes;
 * only the open and close pair shares one. The entries are lambdas that get the rig at each run
 * and return a status to hold against the expected one. Moves also raise a byte counter in the
 * rig, which the drain compares with what the device has taken in.
 */
#include "calls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "link/frame.hpp"
#include "link/frame_bytes.hpp"
#include "raw_loops.hpp"

namespace zk::bench {
namespace {

using namespace std::chrono_literals;
using zk::frame_bytes;

// No value occurs twice in the three motions, so a swap of axes or fields changes the frame's
// bytes and shows when they are compared with the library's.
const axis_motion move_x{1000, 1, 2};
const axis_motion move_y{-2000, 3, 4};
const axis_motion move_z{1500, 5, 6};

// Moves per measurement: a burst into a line that is read in bulk, so that the floor is
// the write itself and not the wake-up of a reader; it fits the pty's queue.
constexpr int move_burst = 100;

bytes host_frame(std::uint8_t code, bytes payload) {
    return frame_bytes(focus_header, zk::link_direction_host, code, std::move(payload));
}

// The commands the raw loops write, as the library writes them.
const bytes& sys_info_command() {
    // Built on the first call and kept, so later calls hand out the same bytes without allocating.
    static const bytes frame = host_frame(code_sys_info, {0x01});
    return frame;
}
const bytes& single_focus_command() {
    static const bytes frame = host_frame(code_single_focus, {0x01});
    return frame;
}

}  // namespace

const bytes& laser_on_command() {
    // 0x32 is 50, the argument the comparisons and probes give focus_laser_on; change both
    // together, or the two sides write different commands.
    static const bytes frame = host_frame(0xA6, {0x01, 0x32});
    return frame;
}

rig::rig() {
    // The device members are built before this body runs, so their port names exist and their
    // threads already read.
    focus = focus_init(focus_line.port().c_str());
    axis = axis_init(axis_line.port().c_str(), axis_header, nullptr);
    if (focus == nullptr || axis == nullptr) {
        fail("the libraries cannot open the pseudo-terminals");
    }
    focus_fd = open_raw(focus_raw_line.port());
    axis_fd = open_raw(axis_raw_line.port());
}

rig::~rig() {
    // The host ends close first: the device members, with their threads, are destroyed only after
    // this body.
    focus_close(focus);
    axis_close(axis);
    ::close(focus_fd);
    ::close(axis_fd);
}

void rig::usual_delays() {
    // Both lines get the same delays, so that library and raw loop wait equally long. A probe
    // leaves its own delays behind, so this has to run before the next measurement that expects
    // the usual ones.
    for (bench_device* line : {&focus_line, &focus_raw_line}) {
        line->set_ack_delay(0ms);
        line->set_outcome_delay(50ms);
        line->set_sys_info_delay(0ms);
    }
}

void rig::drain_axis_lines() const {
    // The device counts whole frames only, and the wait has no time limit. The counters must
    // therefore grow by exactly the bytes that reach the line, since a surplus would keep this
    // loop going.
    while (axis_line.received() < axis_written || axis_raw_line.received() < axis_raw_written) {
        std::this_thread::sleep_for(1ms);
    }
}

bytes move_frame() {
    bytes payload(3 * sizeof(axis_motion));
    // The motions are copied as they lie in memory, 6 bytes each at offsets 0, 6 and 12, so the
    // frame depends on the layout and byte order of axis_motion.
    std::memcpy(payload.data(), &move_x, sizeof move_x);
    std::memcpy(payload.data() + sizeof move_x, &move_y, sizeof move_y);
    std::memcpy(payload.data() + 2 * sizeof move_x, &move_z, sizeof move_z);
    return frame_bytes(axis_header, zk::link_direction_host, 0xA5, payload);
}

std::int32_t library_move(rig& r) {
    // 18 bytes of payload and 6 of frame overhead, counted so that the next drain waits for them.
    r.axis_written += 24;
    return axis_xyz_abs_move(r.axis, &move_x, &move_y, &move_z);
}

std::vector<comparison> comparisons() {
    // Static because the returned lambdas use these frames without capturing them, long after this
    // function has ended.
    static const bytes move = move_frame();
    static const bytes result = result_frame();
    static const bytes upload = upload_frame();
    const auto nothing = [](rig&, bool) {};
    // Both upload comparisons time these two, with the frame sent at different times.
    const auto read_upload = [](rig& r) {
        axis_upload_data out{};
        return axis_read_upload(r.axis, &out);
    };
    const auto raw_upload = [](rig& r) {
        axis_upload_data out{};
        return raw_read_upload(r.axis_fd, out);
    };
    // The program picks the first entry as the exchange and the last as the move burst by
    // position, so new entries belong in between.
    return {
        {"exchange: focus_laser_on, answered at once (1 poll of 50 ms)", nothing,
         [](rig& r) { return focus_laser_on(r.focus, 50); },
         [](rig& r) { return raw_exchange(r.focus_fd, laser_on_command()); }, 0},
        {"single focus, outcome after 50 ms (3 passes of 20 ms)", nothing,
         [](rig& r) { return focus_single_focus(r.focus); },
         [](rig& r) { return raw_single_focus(r.focus_fd, single_focus_command(), 5000); }, 0},
        {"system information (1 poll of 100 ms)", nothing,
         [](rig& r) {
             focus_sys_info out{};
             return focus_read_sys_info(r.focus, &out);
         },
         [](rig& r) {
             focus_sys_info out{};
             return raw_sys_info(r.focus_fd, sys_info_command(), out);
         },
         0},
        {"result query, a result queued (1 poll of 100 ms)",
         [](rig& r, bool library) { (library ? r.focus_line : r.focus_raw_line).send_and_settle(result); },
         [](rig& r) {
             focus_result out{};
             return focus_query_result(r.focus, &out);
         },
         [](rig& r) {
             focus_result out{};
             return raw_query_result(r.focus_fd, out);
         },
         0},
        {"upload read, a frame after 150 ms (2 pauses of 100 ms)",
         [](rig& r, bool library) { (library ? r.axis_line : r.axis_raw_line).send_after(upload, 150ms); }, read_upload,
         raw_upload, 0},
        {"upload read, a frame queued (no pause: the call's own cost)",
         [](rig& r, bool library) { (library ? r.axis_line : r.axis_raw_line).send_and_settle(upload); }, read_upload,
         raw_upload, 0, false},
        {"focus_init + focus_close against open(2) + close(2)", nothing,
         [](rig& r) {
             focus_handle_t* h = focus_init(r.open_line.port().c_str());
             focus_close(h);
             // Only the pointer's value is compared after the close; the handle itself is no
             // longer used.
             return h != nullptr ? 0 : -1;
         },
         [](rig& r) {
             // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling
             // terminal, and O_NONBLOCK keeps the open from waiting on the line.
             const int fd = ::open(r.open_line.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
             if (fd >= 0) {
                 ::close(fd);
             }
             return fd >= 0 ? 0 : -1;
         },
         0, false},
        {"axis move: axis_xyz_abs_move against write(2), bursts of 100", [](rig& r, bool) { r.drain_axis_lines(); },
         library_move,
         [](rig& r) {
             // A burst of 100 adds 2400 bytes here. The preparation waits until earlier bursts
             // have been read, so each one starts on an emptied line.
             r.axis_raw_written += move.size();
             return raw_move(r.axis_fd, move);
         },
         static_cast<std::int32_t>(move.size()), false, move_burst},
    };
}

// The late delays fall inside a poll's interval, not on its edge, so that small jitter leaves the
// deciding poll the same. With polls of 50 ms, 475 ms lies between 450 and 500, in poll 10; with
// passes of 20 ms, 490 ms lies between 480 and 500, in pass 25. The upload read looks at 0, 100
// and 200 ms, so a frame at 150 ms is found by the third read.
std::vector<poll_probe> poll_probes() {
    static const bytes result = result_frame();
    static const bytes upload = upload_frame();
    // The return type is spelled out because a plain lambda would return the device by value, and
    // it cannot be copied.
    const auto focus_end = [](rig& r, bool library) -> bench_device& {
        return library ? r.focus_line : r.focus_raw_line;
    };
    const auto axis_end = [](rig& r, bool library) -> bench_device& { return library ? r.axis_line : r.axis_raw_line; };
    return {
        {"acknowledgement wait (polls of 50 ms)",
         [focus_end](rig& r, bool library, bool late) { focus_end(r, library).set_ack_delay(late ? 475ms : 0ms); },
         [](rig& r) { return focus_laser_on(r.focus, 50); },
         [](rig& r, const slowdown& s) { return raw_exchange(r.focus_fd, laser_on_command(), s); }, 0, 1, 10},
        {"single focus (passes of 20 ms)",
         [focus_end](rig& r, bool library, bool late) { focus_end(r, library).set_outcome_delay(late ? 490ms : 0ms); },
         [](rig& r) { return focus_single_focus(r.focus); },
         [](rig& r, const slowdown& s) { return raw_single_focus(r.focus_fd, single_focus_command(), 5000, s); }, 0, 1,
         25},
        {"result query (polls of 100 ms)",
         [focus_end](rig& r, bool library, bool late) {
             if (late) {
                 // The delay runs from this preparation and not from the call, so the call has to
                 // follow at once for the frame to arrive in the fourth poll.
                 focus_end(r, library).send_after(result, 350ms);
             } else {
                 focus_end(r, library).send_and_settle(result);
             }
         },
         [](rig& r) {
             focus_result out{};
             return focus_query_result(r.focus, &out);
         },
         [](rig& r, const slowdown& s) {
             focus_result out{};
             return raw_query_result(r.focus_fd, out, s);
         },
         0, 1, 4},
        {"system information (polls of 100 ms)",
         [focus_end](rig& r, bool library, bool late) { focus_end(r, library).set_sys_info_delay(late ? 450ms : 0ms); },
         [](rig& r) {
             focus_sys_info out{};
             return focus_read_sys_info(r.focus, &out);
         },
         [](rig& r, const slowdown& s) {
             focus_sys_info out{};
             return raw_sys_info(r.focus_fd, sys_info_command(), out, s);
         },
         0, 1, 5},
        // Early: a frame queued, read at once; late: a frame after 150 ms, two pauses later.
        {"upload read (pauses of 100 ms)",
         [axis_end](rig& r, bool library, bool late) {
             if (late) {
                 axis_end(r, library).send_after(upload, 150ms);
             } else {
                 axis_end(r, library).send_and_settle(upload);
             }
         },
         [](rig& r) {
             axis_upload_data out{};
             return axis_read_upload(r.axis, &out);
         },
         [](rig& r, const slowdown& s) {
             axis_upload_data out{};
             return raw_read_upload(r.axis_fd, out, s);
         },
         0, 1, 3},
    };
}

}  // namespace zk::bench
