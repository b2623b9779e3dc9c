// zkdev's commands for a real line: `tap` relays and records what a host and a device say
// to each other, `replay` plays the device's side of such a recording to any host.
//
//   zkdev tap --port /dev/ttyUSB0 --link /tmp/zk-focus --trace-file session.trace
//   zkdev replay session.trace --link /tmp/zk-focus
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <string>

namespace zk::dev {

class field_commands {
public:
    explicit field_commands(CLI::App& app);

    // After parsing: whether one of them was chosen.
    [[nodiscard]] bool chosen() const { return tap_->parsed() || replay_->parsed(); }
    // Runs the chosen one until it ends or `stop` is set; returns the exit status.
    [[nodiscard]] int run(const std::atomic<bool>& stop) const;

private:
    int run_tap(const std::atomic<bool>& stop) const;
    int run_replay(const std::atomic<bool>& stop) const;

    CLI::App* tap_ = nullptr;
    CLI::App* replay_ = nullptr;
    std::string port_;
    std::string link_;
    std::string host_port_;
    std::string trace_file_;
    int max_size_mib_ = 0;
    bool stay_ = false;
    std::string trace_;
    double speed_ = 1.0;
};

}  // namespace zk::dev
