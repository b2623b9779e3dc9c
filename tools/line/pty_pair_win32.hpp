// Under Wine: the device end of a socat pair of Linux pseudo-terminals (pty_pair.sh).
#pragma once

#include <memory>
#include <string>

#include "line/device_port.hpp"

namespace zk::line {

// Makes a pair as `options` names it (pair_script, pair_root) and holds its device end;
// the host opens host_name(). Closing the port takes the pair down.
std::unique_ptr<device_port> open_pty_pair(const pty_options& options, std::string& error);

}  // namespace zk::line
