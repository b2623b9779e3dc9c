// --sim: a simulated device in this process, on a pseudo-terminal that the library opens
// by name like any port.
#pragma once

#include <memory>
#include <string>

#include "host/output.hpp"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"
#include "sim/serve.hpp"

namespace zk::host {

class sim_session {
public:
    // Null with `error` set when no pseudo-terminal can be made (always on Windows).
    static std::unique_ptr<sim_session> start(std::unique_ptr<zk::sim::sim_device> device, const output* trace_to,
                                              std::string& error);
    // The same, with each trace line handed to `sink` (none when it is empty).
    static std::unique_ptr<sim_session> start(std::unique_ptr<zk::sim::sim_device> device,
                                              zk::sim::server::trace_sink sink, std::string& error);
    // A model controller or platform of these settings, for a tool that does not build the
    // models itself.
    static std::unique_ptr<sim_session> start(const zk::sim::focus_config& config, zk::sim::server::trace_sink sink,
                                              std::string& error);
    static std::unique_ptr<sim_session> start(const zk::sim::axis_config& config, zk::sim::server::trace_sink sink,
                                              std::string& error);
    ~sim_session();
    sim_session(const sim_session&) = delete;
    sim_session& operator=(const sim_session&) = delete;

    [[nodiscard]] const std::string& port_name() const { return port_->host_name(); }

    // Returns once the simulator has read, answered and traced what the host wrote so far.
    void settle() { server_->settle(); }

    // Changes the device between two steps of its loop.
    template <class Device, class Change>
    void change(Change&& change) {
        server_->with_device([&](zk::sim::sim_device& d) { change(static_cast<Device&>(d)); });
    }

private:
    sim_session() = default;

    std::unique_ptr<zk::line::device_port> port_;
    std::unique_ptr<zk::sim::sim_device> device_;
    std::unique_ptr<zk::sim::background_server> server_;
};

}  // namespace zk::host
