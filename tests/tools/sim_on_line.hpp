// A simulated device playing the device end of a virtual serial line, for end-to-end tests
// that need a device which behaves as a whole rather than a scripted reply:
//
//     zk::test::virtual_serial_line line;
//     zk::sim::focus_device device;
//     zk::test::sim_on_line sim(line, device);
//     focus_handle_t* h = focus_init(line.port_name().c_str());
//     EXPECT_EQ(focus_single_focus(h), 0);
//
// The line's own serving loop runs the model (virtual_serial_line::attach) for as long as
// this object lives. Scripted replies armed on the same line still go out as well.
#pragma once

#include <string>
#include <vector>

#include "sim/device.hpp"
#include "virtual_serial_line.hpp"

namespace zk::test {

class sim_on_line {
public:
    sim_on_line(virtual_serial_line& line, zk::sim::sim_device& device) : line_(line) { line_.attach(&device); }
    ~sim_on_line() { line_.attach(nullptr); }
    sim_on_line(const sim_on_line&) = delete;
    sim_on_line& operator=(const sim_on_line&) = delete;

    // Reads or changes the device between two of its steps (state, configuration, faults).
    template <class Change>
    void with_device(Change&& change) {
        line_.with_model([&](zk::sim::sim_device& d) { change(d); });
    }

    // The trace lines so far, as zkdev --trace prints them.
    [[nodiscard]] std::vector<std::string> trace() const { return line_.trace(); }

private:
    virtual_serial_line& line_;
};

}  // namespace zk::test
