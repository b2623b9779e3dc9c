// `zkctl ports`: the serial ports of this machine, with what the system knows about each.
//
// Backends, one per platform: ports_linux.cpp reads sysfs and /dev/serial/by-id;
// ports_win32.cpp asks SetupAPI for the devices of the Ports class. Both also tell whether
// a port can be taken (for `zkctl probe`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace zk::field {

struct port_info {
    std::string port;                  // the name a host opens: /dev/ttyUSB0, COM3
    std::string kind;                  // "usb", "pci", "built-in" or "other"
    std::optional<std::string> by_id;  // Linux: the /dev/serial/by-id link that names it
    std::optional<std::uint16_t> vid;  // USB vendor id
    std::optional<std::uint16_t> pid;  // USB product id
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    std::optional<std::string> driver;
    std::optional<std::string> friendly_name;  // Windows: "USB Serial Port (COM3)"
    std::optional<std::string> hardware_id;    // Windows: "FTDIBUS\VID_0403+PID_6001+A1B2C3D4A\0000"
};

// Where the Linux backend looks; a test points both at a tree of its own. Ignored on Windows.
struct port_roots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

// The serial ports, in natural order of their names (ttyS2 before ttyS10); empty when the
// machine has none.
std::vector<port_info> list_ports(const port_roots& roots = {});

// Whether a port can be taken now, and if not, why: the system's reason in words.
enum class port_access : std::uint8_t { ok, missing, busy, not_terminal, denied, failed };
struct access_check {
    port_access access = port_access::failed;
    std::string reason;
};
// Opens the port for exclusive use, as the libraries do, and closes it again.
access_check check_port(const std::string& name);

// "ttyUSB10" after "ttyUSB9": digit runs compare as numbers.
bool natural_less(const std::string& a, const std::string& b);

// One block per port for a person; nothing for an empty list.
std::string ports_text(const std::vector<port_info>& ports);
// {"port":"/dev/ttyUSB0","kind":"usb","by_id":...,"vid":"0403","pid":"6001",...}: every
// member of port_info, null where the system said nothing.
void to_json(host::json& j, const port_info& p);

}  // namespace zk::field
