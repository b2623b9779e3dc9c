/*
 * Runs a fixed script of library calls against a simulated focus controller and then a simulated
 * motion platform, and turns the number of surprises into an exit status. Both parts share one
 * session; each starts its own simulator, opens a handle on that simulator's port, makes its calls
 * mainly through session::step and closes the handle. A part that cannot start its simulator or
 * open its handle records that as unexpected and returns, so the other part still runs.
 */
#include "demo.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.hpp"
#include "host/calls.hpp"
#include "host/sim_session.hpp"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"

namespace zk::ctl {

using namespace zk::host;
namespace {

constexpr std::int32_t demo_header = 0x3C;
constexpr std::uint8_t demo_fail_code = 7;
// Each axis gives its upper bound before its lower one. The heading in axis_part spells the same
// ranges out as text, so change both together.
constexpr axis_limits demo_limits{10000, -10000, 10000, -10000, 5000, 0};
constexpr std::chrono::milliseconds move_settle{200};

// The tally for both parts. Only step adds to calls_, while unexpected_ also grows through
// unexpected(), so a simulator that fails to start fails the demo without counting as a call.
class session {
public:
    explicit session(output& out) : out_(out) {}

    // Makes the call, prints it, and counts it as expected or not.
    call_report step(const call_report& before, std::int32_t expected, const std::function<call_report()>& make) {
        auto r = perform(out_, before, make);
        ++calls_;
        // An exact match, not a test of the sign: the failing focus must give ZORVANE_ERR_FAILED,
        // so an expected error passes and a different one does not.
        if (r.result != expected) {
            ++unexpected_;
            out_.note("unexpected: the demo expects " + std::to_string(expected));
        }
        return r;
    }
    void unexpected(const std::string& why) {
        ++unexpected_;
        out_.note("unexpected: " + why);
    }
    int finish() const {
        if (!out_.json()) {
            std::printf("\n%s: %d calls, %d with an unexpected result\n",
                        unexpected_ == 0 ? "demo passed" : "demo FAILED", calls_, unexpected_);
        }
        return unexpected_ == 0 ? exit_ok : exit_negative;
    }

private:
    output& out_;
    int calls_ = 0;
    int unexpected_ = 0;
};

// Lets the simulator trace each call before its result is printed, for as long as it lives.
class settle_while_alive {
public:
    settle_while_alive(output& out, sim_session& sim) : out_(out) {
        // The hook refers to the simulator, so this object has to be declared after the
        // sim_session: locals go in reverse order, and the hook is cleared first.
        out_.set_settle([&sim] { sim.settle(); });
    }
    ~settle_while_alive() { out_.set_settle({}); }
    // The destructor of a copy would clear the hook while the original still relies on it.
    settle_while_alive(const settle_while_alive&) = delete;
    settle_while_alive& operator=(const settle_while_alive&) = delete;

private:
    output& out_;
};

// Keeps the low 16 bits and reads them as two's complement: 63536 (0xF830) becomes -2000, while
// 1000 stays 1000.
std::int16_t as_signed(std::uint32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

void focus_part(output& out, session& s, bool trace) {
    std::string error;
    auto sim = sim_session::start(std::make_unique<zk::sim::focus_device>(), trace ? &out : nullptr, error);
    if (!sim) {
        s.unexpected(error);
        return;
    }
    out.heading("Laser autofocus controller (Zorvane), simulated on " + sim->port_name());
    focus_handle_t* h = focus_init(sim->port_name().c_str());
    if (h == nullptr) {
        s.unexpected("focus_init returned null");
        return;
    }
    const settle_while_alive settling(out, *sim);
    s.step({device::focus, "focus_laser_on", {"50"}, call_kind::focus_command}, ZORVANE_OK, [&] {
        return focus_call(h, "focus_laser_on", {"50"}, call_kind::focus_command, [&] { return focus_laser_on(h, 50); });
    });
    const call_report focus_before{device::focus, "focus_single_focus", {}, call_kind::single_focus};
    s.step(focus_before, ZORVANE_OK, [&] { return single_focus(h, std::nullopt, out); });

    // Changes the running simulator, so the same handle and the same call now meet a failure. The
    // heading below has its own 7 in the text and does not follow demo_fail_code.
    sim->change<zk::sim::focus_device>([](zk::sim::focus_device& d) { d.config().fail_code = demo_fail_code; });
    out.heading("The simulated controller now fails its focus with device error code 7");
    s.step(focus_before, ZORVANE_ERR_FAILED, [&] { return single_focus(h, std::nullopt, out); });

    s.step({device::focus, "focus_read_sys_info", {}, call_kind::sys_info}, ZORVANE_OK,
           [&] { return read_sys_info(h); });
    focus_close(h);
}

void axis_part(output& out, session& s, bool trace) {
    std::string error;
    auto sim = sim_session::start(std::make_unique<zk::sim::axis_device>(), trace ? &out : nullptr, error);
    if (!sim) {
        s.unexpected(error);
        return;
    }
    out.heading(
        "X/Y/Z motion platform (Kelmir), simulated on " + sim->port_name() +
        "; limits X -10000..10000, Y -10000..10000, Z 0..5000;\n   the platform sends an upload frame every 100 ms "
        "and after each move");
    axis_handle_t* h = axis_init(sim->port_name().c_str(), demo_header, &demo_limits);
    if (h == nullptr) {
        s.unexpected("axis_init returned null");
        return;
    }
    const settle_while_alive settling(out, *sim);
    // The motions are copies whose addresses go to the library; motions_of reads them afterwards,
    // so the report shows them as the call left them.
    const auto move = [&](axis_motion x, axis_motion y, axis_motion z, std::int32_t expected) {
        const std::vector<std::string> shown{std::to_string(x.position), std::to_string(y.position),
                                             std::to_string(z.position)};
        s.step({device::axis, "axis_xyz_abs_move", shown, call_kind::axis_move}, expected, [&] {
            auto r = axis_call(h, "axis_xyz_abs_move", shown, call_kind::axis_move,
                               [&] { return axis_xyz_abs_move(h, &x, &y, &z); });
            r.motions = motions_of(x, y, z);
            return r;
        });
    };
    // A successful move returns the bytes written, hence 24 and not 0. The second move differs
    // only in z: 6000 is above the limit of 5000.
    move({1000, 0, 0}, {-2000, 0, 0}, {1500, 0, 0}, 24);
    move({1000, 0, 0}, {-2000, 0, 0}, {6000, 0, 0}, KELMIR_ERR_FAILED);

    // The platform reports the move in its next uploads; those queued before it show the
    // old position. Give the line a moment to carry the move, then start afresh.
    std::this_thread::sleep_for(move_settle);
    // Printed by hand instead of through step, so the flush is not counted and no result is
    // expected of it.
    call_report flush{device::axis, "axis_flush", {}, call_kind::flush};
    out.calling(flush);
    axis_flush(h);
    out.settle();
    out.result(flush);
    const auto r = s.step({device::axis, "axis_read_upload", {}, call_kind::axis_upload}, KELMIR_OK,
                          [&] { return read_upload(h); });
    if (r.result == KELMIR_OK) {
        const auto x = as_signed(r.record[1].value);
        const auto y = as_signed(r.record[2].value);
        const auto z = as_signed(r.record[3].value);
        out.note("the simulator's upload layout: status " + std::to_string(r.record[0].value) +
                 ", position x=" + std::to_string(x) + " y=" + std::to_string(y) + " z=" + std::to_string(z));
        // The target of the first move; z would differ if the refused second move had taken
        // effect.
        if (x != 1000 || y != -2000 || z != 1500) {
            s.unexpected("the upload does not show the position 1000, -2000, 1500");
        }
    }
    axis_close(h);
}

}  // namespace

int run_demo(output& out, bool trace) {
    out.set_transcript(true);
    session s(out);
    focus_part(out, s, trace);
    axis_part(out, s, trace);
    return s.finish();
}

}  // namespace zk::ctl
