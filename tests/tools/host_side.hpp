// The name a library under test opens to reach a virtual serial line: the line's own, or,
// where the tests are built with ZK_THROUGH_TAP, a pseudo-terminal that a tap in this
// process relays to the line (with its trace recorded), so that the same tests show that
// the libraries see no difference through the tap.
#pragma once

#include <string>

#include "virtual_serial_line.hpp"

#if ZK_THROUGH_TAP
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tap/recorder.hpp"
#include "tap/relay.hpp"
#endif

namespace zk::test {

#if ZK_THROUGH_TAP

class host_side {
public:
    explicit host_side(virtual_serial_line& line) {
        std::string error;
        device_ = zk::line::open_named_port(line.port_name(), error);
        host_ = device_ ? zk::line::open_pty(error) : nullptr;
        if (!host_) {
            throw std::runtime_error("host_side: " + error);
        }
        trace_file_ = std::tmpfile();
        recorder_ = std::make_unique<zk::tap::recorder>(trace_file_);
        relay_ = std::make_unique<zk::tap::relay>(
            *device_, *host_, [this](zk::tap::line_event e) { recorder_->push(std::move(e)); }, false);
        thread_ = std::thread([this] { relay_->run(stop_); });
    }
    ~host_side() {
        stop_.store(true);
        thread_.join();
        recorder_->finish();
        std::fclose(trace_file_);
    }
    host_side(const host_side&) = delete;
    host_side& operator=(const host_side&) = delete;

    [[nodiscard]] const std::string& port_name() const { return host_->host_name(); }

private:
    std::unique_ptr<zk::line::device_port> device_;
    std::unique_ptr<zk::line::device_port> host_;
    std::FILE* trace_file_ = nullptr;
    std::unique_ptr<zk::tap::recorder> recorder_;
    std::unique_ptr<zk::tap::relay> relay_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

#else

class host_side {
public:
    explicit host_side(virtual_serial_line& line) : line_(line) {}
    [[nodiscard]] const std::string& port_name() const { return line_.port_name(); }

private:
    virtual_serial_line& line_;
};

#endif

}  // namespace zk::test
