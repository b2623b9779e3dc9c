// zkctl's commands for finding the devices: `ports` lists the serial ports of the machine,
// `probe` says which of them carry a focus controller or a motion platform.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace zk::ctl {

class field_commands {
public:
    explicit field_commands(CLI::App& app);

    [[nodiscard]] bool chosen() const { return ports_->parsed() || probe_->parsed(); }
    // Runs the chosen one; returns the exit status.
    [[nodiscard]] int run(bool json) const;

private:
    CLI::App* ports_ = nullptr;
    CLI::App* probe_ = nullptr;
    std::string sys_root_ = "/sys";
    std::string dev_root_ = "/dev";
    std::vector<std::string> probe_ports_;
    int listen_ms_ = 600;
    int limit_ms_ = 5000;
};

}  // namespace zk::ctl
