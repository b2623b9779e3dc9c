// A minimal C++ host of both libraries, over their C interfaces: each handle is owned by a
// std::unique_ptr whose deleter closes it, so every path out of a scope closes the port.
// The same session as host.c: laser on, single focus and system information on the focus
// controller; a three-axis move and an upload read on the motion platform.
//
//   host_cpp FOCUS_PORT AXIS_PORT          e.g.  host_cpp /dev/ttyUSB0 /dev/ttyUSB1   or   COM3 COM4
//
// Exit status 0 when every call succeeded.
//
// Build it with CMake (find_package(Zorvane 0), find_package(Kelmir 0), link Zorvane::zorvane
// and Kelmir::kelmir), or by hand in the folder of this file, against installed libraries
// (the libzorvane-dev and libkelmir-dev packages, or an installation whose lib/pkgconfig is
// on PKG_CONFIG_PATH, which then adds the run path):
//
//   $ c++ -std=c++17 -o host_cpp host.cpp $(pkg-config --cflags --libs zorvane kelmir)
//   $ ./host_cpp FOCUS_PORT AXIS_PORT
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <kelmir.h>
#include <zorvane.h>

namespace {

struct focus_closer {
    void operator()(focus_handle_t* h) const noexcept { focus_close(h); }
};
struct axis_closer {
    void operator()(axis_handle_t* h) const noexcept { axis_close(h); }
};
using focus_ptr = std::unique_ptr<focus_handle_t, focus_closer>;
using axis_ptr = std::unique_ptr<axis_handle_t, axis_closer>;

int failures = 0;

// Prints the call and its result; a result other than `expected` counts as a failure and
// prints the handle's error text (UTF-8).
template <typename Handle, typename ErrorText>
void report(Handle* h, ErrorText error_text, const std::string& call, std::int32_t rc, std::int32_t expected = 0) {
    std::printf("%s = %d\n", call.c_str(), static_cast<int>(rc));
    if (rc != expected) {
        std::printf("  error: %s\n", error_text(h));
        ++failures;
    }
}

bool run_focus(const char* port) {
    const focus_ptr focus{focus_init(port)};
    if (!focus) {
        std::fprintf(stderr, "cannot open the focus controller on %s\n", port);
        return false;
    }
    report(focus.get(), focus_get_error, "focus_laser_on(50)", focus_laser_on(focus.get(), 50));
    report(focus.get(), focus_get_error, "focus_single_focus()", focus_single_focus(focus.get()));
    focus_sys_info info{};
    const std::int32_t rc = focus_read_sys_info(focus.get(), &info);
    report(focus.get(), focus_get_error, "focus_read_sys_info()", rc);
    if (rc == ZORVANE_OK) {
        std::printf("  byte0 %u word1 0x%04X word7 %u\n", unsigned{info.byte0}, unsigned{info.word1},
                    unsigned{info.word7});
    }
    report(focus.get(), focus_get_error, "focus_laser_off()", focus_laser_off(focus.get()));
    return true;
}

bool run_axis(const char* port) {
    const axis_limits limits{10000, -10000, 10000, -10000, 5000, 0};  // maximum before minimum
    const axis_ptr axis{axis_init(port, 0x3C, &limits)};
    if (!axis) {
        std::fprintf(stderr, "cannot open the motion platform on %s\n", port);
        return false;
    }
    const axis_motion x{1000, 0, 0};
    const axis_motion y{-2000, 0, 0};
    const axis_motion z{1500, 0, 0};
    // A move returns the bytes written: 24 for a whole three-axis frame.
    report(axis.get(), axis_get_error, "axis_xyz_abs_move(1000, -2000, 1500)",
           axis_xyz_abs_move(axis.get(), &x, &y, &z), 24);
    // A target beyond the limits is refused before anything is sent.
    const axis_motion far{6000, 0, 0};
    const std::int32_t refused = axis_xyz_abs_move(axis.get(), &x, &y, &far);
    std::printf("axis_xyz_abs_move(1000, -2000, 6000) = %d (beyond the Z limit)\n", static_cast<int>(refused));
    if (refused >= 0) {
        ++failures;
    } else {
        std::printf("  error: %s\n", axis_get_error(axis.get()));
    }
    axis_flush(axis.get());  // what the platform reports after the move, not what was queued
    axis_upload_data up{};
    const std::int32_t rc = axis_read_upload(axis.get(), &up);
    report(axis.get(), axis_get_error, "axis_read_upload()", rc);
    if (rc == KELMIR_OK) {
        std::printf("  x %d y %d z %d\n", static_cast<std::int16_t>(up.word1), static_cast<std::int16_t>(up.word3),
                    static_cast<std::int16_t>(up.word5));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOCUS_PORT AXIS_PORT\n", argv[0]);
        return 2;
    }
    if (!run_focus(argv[1]) || !run_axis(argv[2])) {
        return 3;
    }
    return failures == 0 ? 0 : 1;
}
