// `zkctl probe`: which ports carry a focus controller and which a motion platform.
//
// Each port is first taken for exclusive use and let go again (a port another program
// holds is "busy" and left alone), then listened to for a while without sending anything:
// upload frames mark a platform, which is confirmed with axis_read_upload (it sends
// nothing either). Any other port is asked for its system information with
// focus_read_sys_info, which changes nothing on a controller; no move, laser or lift
// command is ever sent. Ports are probed side by side, each within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace zk::field {

struct probe_options {
    std::vector<std::string> ports;         // empty: every port `zkctl ports` lists
    std::chrono::milliseconds listen{600};  // how long each port is listened to first
    std::chrono::milliseconds limit{5000};  // the most a port may take in all
};

struct probe_result {
    std::string port;
    std::string found;   // "controller", "platform, header 0x7A", "silent", "noise", "busy", "not a terminal", ...
    std::string detail;  // the system's reason, what was heard; may be empty
    std::optional<std::uint8_t> header;     // a platform's upload header
    std::optional<host::call_report> call;  // the library call that identified the device, with its record
    std::chrono::milliseconds took{};
};

std::vector<probe_result> probe_ports(const probe_options& options);

// Whether the port carries a device: the library call that identifies one succeeded.
[[nodiscard]] bool device_found(const probe_result& r) noexcept;

// One block per port for a person.
std::string probe_text(const std::vector<probe_result>& results);
// {"port":...,"found":"controller","detail":null,"header":null,"call":{...},"ms":412}: the
// call as zkctl --json prints it, or null.
void to_json(host::json& j, const probe_result& r);

}  // namespace zk::field
