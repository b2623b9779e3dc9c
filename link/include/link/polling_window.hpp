// Scoped switch of a serial port to reads that return at once.
#pragma once

#include "link/serial_port.hpp"

namespace zk {

// Saves the port's time-outs and sets the polling set; the saved set goes back on every
// way out of the scope, exceptions included. If the current time-outs cannot be read,
// the standing set is what goes back.
class polling_window {
public:
    explicit polling_window(serial_port& port) noexcept;
    ~polling_window();
    polling_window(const polling_window&) = delete;
    polling_window& operator=(const polling_window&) = delete;

private:
    serial_port& port_;
    comm_timeouts saved_;
};

}  // namespace zk
