/*
 * Swaps time-outs on a port held by reference, which must outlive the window.
 */
#include "link/polling_window.hpp"

namespace zk {

polling_window::polling_window(serial_port& port) noexcept : port_(port), saved_(standing_timeouts) {
    if (!port_.get_timeouts(saved_)) {
        saved_ = standing_timeouts;
    }
    port_.set_timeouts(polling_timeouts);
}

// Does nothing if the port is closed by then.
polling_window::~polling_window() { port_.set_timeouts(saved_); }

}  // namespace zk
