/*
 * Builds a simulated device and serves it on a new pseudo-terminal. Each way to start ends in the
 * one that takes a device and a sink, which opens the port, stores port and device, then starts
 * the server on them.
 */
#include "host/sim_session.hpp"

namespace zk::host {

std::unique_ptr<sim_session> sim_session::start(std::unique_ptr<zk::sim::sim_device> device, const output* trace_to,
                                                std::string& error) {
    zk::sim::server::trace_sink sink;
    if (trace_to != nullptr) {
        // The lambda keeps the bare pointer, so the output must outlive the session.
        sink = [trace_to](const std::string& line) { trace_to->trace(line); };
    }
    return start(std::move(device), std::move(sink), error);
}

std::unique_ptr<sim_session> sim_session::start(std::unique_ptr<zk::sim::sim_device> device,
                                                zk::sim::server::trace_sink sink, std::string& error) {
    auto port = zk::line::open_pty(error);
    if (!port) {
        return nullptr;
    }
    std::unique_ptr<sim_session> s(new sim_session);
    s->port_ = std::move(port);
    s->device_ = std::move(device);
    // The server gets references to both objects, so they must be in the session before it is
    // made.
    s->server_ = std::make_unique<zk::sim::background_server>(*s->port_, *s->device_, sink);
    return s;
}

std::unique_ptr<sim_session> sim_session::start(const zk::sim::focus_config& config, zk::sim::server::trace_sink sink,
                                                std::string& error) {
    return start(std::make_unique<zk::sim::focus_device>(config), std::move(sink), error);
}

std::unique_ptr<sim_session> sim_session::start(const zk::sim::axis_config& config, zk::sim::server::trace_sink sink,
                                                std::string& error) {
    return start(std::make_unique<zk::sim::axis_device>(config), std::move(sink), error);
}

sim_session::~sim_session() {
    // Null if making the server threw; otherwise it is stopped while port and device still exist.
    if (server_) {
        server_->stop();
    }
}

}  // namespace zk::host
