// Windows backend of `zkctl ports`: the present devices of the Ports class from SetupAPI
// (port name from the device's registry key, friendly name, first hardware id,
// manufacturer, service), then the COM ports listed in HARDWARE\DEVICEMAP\SERIALCOMM that
// SetupAPI did not name: virtual null-modem pairs and other drivers that register no
// device, and the ports Wine maps to the host's terminals.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "field/ports.hpp"

namespace zk::field {
namespace {

// The length -1 makes both calls count the terminator, so the size is one more than the text:
// "COM3" gives 5 and the string is cut back to 4. An empty text (1) and a failed conversion (0)
// both return an empty string.
std::string utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// A string property of a device (the first string of a multi-string); empty when absent.
std::optional<std::string> property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
    // Zero-filled, and the call is told of one character less than there is, so the text stays
    // terminated even if the stored value is not. A value that does not fit makes the call fail
    // and counts as absent.
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, which, &type, reinterpret_cast<BYTE*>(buffer),
                                          sizeof buffer - sizeof(wchar_t), nullptr) == FALSE ||
        (type != REG_SZ && type != REG_MULTI_SZ)) {
        return std::nullopt;
    }
    // The conversion stops at the first terminator, which is what picks the first string of a
    // REG_MULTI_SZ.
    auto text = utf8(buffer);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> port_name_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not with null.
    if (key == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
        return std::nullopt;
    }
    return utf8(buffer);
}

// "COM12" -> 12; 0 for a name that is not a COM port (LPT1 is in the Ports class too).
unsigned com_number(const std::string& name) {
    if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) {
        return 0;
    }
    char* end = nullptr;
    // The number must run to the end of the name: "COM3A" stops at the A and gives 0, just like a
    // name without the prefix.
    const unsigned long n = std::strtoul(name.c_str() + 3, &end, 10);
    return *end == '\0' ? static_cast<unsigned>(n) : 0;
}

// CreateFileA takes COM1 to COM9 as they are; from COM10 on only the device-namespace form.
std::string openable(const std::string& name) { return com_number(name) >= 10 ? "\\\\.\\" + name : name; }

// Reads four hex digits after `key`: in "USB\VID_12AB&PID_0042", "VID_" gives 0x12AB (4779). Fewer
// than four characters, or one that is not hex, gives nullopt. The search is case-sensitive, so
// classify passes an upper-case id.
std::optional<std::uint16_t> id_after(const std::string& hardware_id, const char* key) {
    const auto at = hardware_id.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto digits = hardware_id.substr(at + std::strlen(key), 4);
    char* end = nullptr;
    const unsigned long v = std::strtoul(digits.c_str(), &end, 16);
    if (digits.size() != 4 || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// Needs hardware_id filled in beforehand; without it the kind stays "other". Only the USB branch
// sets vid and pid.
void classify(port_info& info) {
    info.kind = "other";
    if (!info.hardware_id) {
        return;
    }
    std::string id = *info.hardware_id;
    // Changes a copy, so the reported id keeps its own spelling.
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Tested first, and by VID_ anywhere, so an id with another bus prefix still counts as USB
    // when it carries a vendor id. PCI ids use VEN_ and fall through.
    if (id.rfind("USB\\", 0) == 0 || id.rfind("FTDIBUS\\", 0) == 0 || id.find("VID_") != std::string::npos) {
        info.kind = "usb";
        info.vid = id_after(id, "VID_");
        info.pid = id_after(id, "PID_");
    } else if (id.rfind("PCI\\", 0) == 0) {
        info.kind = "pci";
    } else if (id.rfind("ACPI\\", 0) == 0 || id.find("PNP0501") != std::string::npos) {
        info.kind = "built-in";
    }
}

void from_setupapi(std::vector<port_info>& out) {
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
        const auto name = port_name_of(set, device);
        if (!name || com_number(*name) == 0) {
            continue;
        }
        port_info info;
        // Stored in the form CreateFileA takes, which is also the form from_serialcomm compares
        // with.
        info.port = openable(*name);
        info.friendly_name = property(set, device, SPDRP_FRIENDLYNAME);
        info.hardware_id = property(set, device, SPDRP_HARDWAREID);
        info.manufacturer = property(set, device, SPDRP_MFG);
        info.driver = property(set, device, SPDRP_SERVICE);
        classify(info);
        out.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
}

void from_serialcomm(std::vector<port_info>& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t value_name[256] = {};
        wchar_t data[256] = {};
        // Each call overwrites both sizes, so they are set anew on every pass. The name's size is
        // in characters, the data's in bytes, and each leaves room for a terminator.
        DWORD name_size = 255;
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        if (RegEnumValueW(key, i, value_name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
            ERROR_SUCCESS) {
            break;
        }
        const auto name = utf8(data);
        if (type != REG_SZ || com_number(name) == 0) {
            continue;
        }
        const auto port = openable(name);
        // Both sides are in openable form: COM12 is held as \\.\COM12, so comparing the bare name
        // would list it twice.
        if (std::any_of(out.begin(), out.end(), [&](const port_info& p) { return p.port == port; })) {
            continue;
        }
        port_info info;
        info.port = port;
        info.kind = "other";
        info.driver = utf8(value_name);  // the kernel device that serves it: \Device\Serial0
        out.push_back(std::move(info));
    }
    RegCloseKey(key);
}

}  // namespace

std::vector<port_info> list_ports(const port_roots&) {
    std::vector<port_info> out;
    // Runs first because its entries carry more detail; from_serialcomm then adds only names not
    // yet listed.
    from_setupapi(out);
    from_serialcomm(out);
    std::sort(out.begin(), out.end(),
              [](const port_info& a, const port_info& b) { return natural_less(a.port, b.port); });
    return out;
}

access_check check_port(const std::string& name) {
    // Share mode 0 asks for exclusive use: the open fails while another program holds the port,
    // and others are shut out until CloseHandle. COM10 and above must come in openable form, or
    // they are not found.
    const HANDLE handle =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        char text[256] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                       sizeof text - 1, nullptr);
        std::string reason = text;
        // System messages end in a full stop and a line break, which would split the line the
        // reason is printed on.
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
            reason.pop_back();
        }
        // Windows answers ERROR_ACCESS_DENIED for a serial port already open elsewhere, so that
        // code counts as busy, not as missing rights.
        const auto access = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND     ? port_access::missing
                            : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? port_access::busy
                                                                                             : port_access::failed;
        return {access, reason.empty() ? "error " + std::to_string(code) : reason};
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Ordinary files open too; a communications device is told apart by answering GetCommState.
    const bool serial = GetCommState(handle, &dcb) != FALSE;
    CloseHandle(handle);
    if (!serial) {
        return {port_access::not_terminal, "GetCommState refused it: not a serial port"};
    }
    return {port_access::ok, {}};
}

}  // namespace zk::field
