// Linux backend of `zkctl ports`: every entry of /sys/class/tty that has a device behind
// it and a node in /dev. Consoles, virtual terminals and pseudo-terminals have no device
// link and are left out; so are serial-core ports whose `type` is 0, the placeholders the
// 8250 driver registers for UARTs that are not fitted. A USB adapter's identity is read
// from the first ancestor directory of the tty's device that has an idVendor file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "field/open_reason.hpp"
#include "field/ports.hpp"

namespace zk::field {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without trailing blanks; empty when absent or empty.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
        line.pop_back();
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::uint16_t> hex_id(const fs::path& file) {
    const auto text = attribute(file);
    if (!text) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(text->c_str(), &end, 16);
    if (end == text->c_str() || *end != '\0' || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The file name of a symbolic link's target ("ftdi_sio" for .../drivers/ftdi_sio).
std::optional<std::string> link_name(const fs::path& link) {
    std::error_code ec;
    const auto target = fs::read_symlink(link, ec);
    if (ec || target.filename().empty()) {
        return std::nullopt;
    }
    return target.filename().string();
}

// Where `folder/name` leads, `folder` being canonical. A sysfs link is relative and leads
// through directories only, so its text resolves it against the folder; canonical() would
// read every component of the path again, for every tty. Anything else goes to canonical().
std::optional<fs::path> follow(const fs::path& folder, const fs::path& name) {
    std::error_code ec;
    const auto target = fs::read_symlink(folder / name, ec);
    if (!ec && target.is_relative()) {
        return (folder / target).lexically_normal();
    }
    if (ec && ec != std::errc::invalid_argument) {  // invalid_argument: there, but not a link
        return std::nullopt;
    }
    auto resolved = fs::canonical(folder / name, ec);
    if (ec) {
        return std::nullopt;
    }
    return resolved;
}

// The by-id links, by the name of the tty each one points at.
std::map<std::string, std::string> by_id_links(const fs::path& dev) {
    std::map<std::string, std::string> out;
    const auto folder = dev / "serial" / "by-id";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec) {
            const auto resolved = (target.is_absolute() ? target : folder / target).lexically_normal();
            out.emplace(resolved.filename().string(), it->path().string());
        }
    }
    return out;
}

// `top`: the sysfs root, canonical, where the walk up from the device stops.
void describe_device(const fs::path& device, const fs::path& top, port_info& info) {
    info.kind = "other";
    std::error_code ec;
    bool built_in = false;
    bool pci = false;
    for (auto dir = device; !dir.empty() && dir != top && dir != dir.parent_path(); dir = dir.parent_path()) {
        const auto subsystem = link_name(dir / "subsystem").value_or("");
        // The serial core's own port and controller devices name its generic drivers, not
        // the UART's.
        if (!info.driver && subsystem != "serial-base") {
            info.driver = link_name(dir / "driver");
        }
        if (fs::exists(dir / "idVendor", ec)) {
            info.kind = "usb";
            info.vid = hex_id(dir / "idVendor");
            info.pid = hex_id(dir / "idProduct");
            info.manufacturer = attribute(dir / "manufacturer");
            info.product = attribute(dir / "product");
            info.serial_number = attribute(dir / "serial");
            return;
        }
        pci = pci || subsystem == "pci";
        built_in = built_in || subsystem == "pnp" || subsystem == "platform" || subsystem == "amba" ||
                   subsystem == "acpi" || subsystem == "serial-base";
    }
    if (pci) {
        info.kind = "pci";
    } else if (built_in) {
        info.kind = "built-in";
    }
}

}  // namespace

std::vector<port_info> list_ports(const port_roots& roots) {
    const fs::path sys = roots.sys;
    const fs::path dev = roots.dev;
    const auto links = by_id_links(dev);
    std::vector<port_info> out;
    std::error_code top_ec;
    const auto top = fs::canonical(sys, top_ec);
    std::error_code ec;
    const auto ttys = fs::canonical(sys / "class" / "tty", ec);
    for (fs::directory_iterator it(ttys, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto entry = follow(ttys, name);
        const auto device = entry ? follow(*entry, "device") : std::nullopt;
        std::error_code item_ec;
        if (!device || attribute(*entry / "type") == "0" || !fs::exists(dev / name, item_ec)) {
            continue;
        }
        port_info info;
        info.port = (dev / name).string();
        if (const auto link = links.find(name); link != links.end()) {
            info.by_id = link->second;
        }
        describe_device(*device, top, info);
        out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(),
              [](const port_info& a, const port_info& b) { return natural_less(a.port, b.port); });
    return out;
}

access_check check_port(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        const auto access = e == ENOENT || e == ENXIO || e == ENODEV ? port_access::missing
                            : e == EBUSY                             ? port_access::busy
                            : e == EACCES || e == EPERM              ? port_access::denied
                                                                     : port_access::failed;
        // For a port the user may not open, the reason names the group to join.
        return {access, access == port_access::denied ? open_failure_reason(name, static_cast<unsigned long>(e))
                                                      : std::string(std::strerror(e))};
    }
    access_check out{port_access::ok, {}};
    if (isatty(fd) == 0) {
        out = {port_access::not_terminal, {}};
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        out = {port_access::busy, std::strerror(errno)};
    }
    ::close(fd);
    return out;
}

}  // namespace zk::field
