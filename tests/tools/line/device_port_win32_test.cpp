// The tools' device end of a named Win32 port (the tap's and the probe's side of a real
// line), on a socat pty pair under Wine: the line set up as the libraries set it up, and a
// name that is no serial port refused.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "line/device_port.hpp"
#include "virtual_serial_line.hpp"

namespace {

using zk::test::virtual_serial_line;

HANDLE terminal(const virtual_serial_line& line) { return LongToHandle(line.terminal_fd()); }

DCB comm_state(HANDLE handle) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(handle, &dcb)) {
        throw std::runtime_error("GetCommState failed");
    }
    return dcb;
}

// The members the set-up makes binary-safe whatever it found, and the handshake it keeps,
// so that a difference names the member.
std::string binary_safe_members(const DCB& d) {
    std::ostringstream out;
    out << "fBinary=" << d.fBinary << " fOutX=" << d.fOutX << " fInX=" << d.fInX << " fNull=" << d.fNull
        << " fErrorChar=" << d.fErrorChar << " fParity=" << d.fParity << " fDsrSensitivity=" << d.fDsrSensitivity;
    return out.str();
}

std::string handshake_members(const DCB& d) {
    std::ostringstream out;
    out << "fOutxCtsFlow=" << d.fOutxCtsFlow << " fOutxDsrFlow=" << d.fOutxDsrFlow << " fDtrControl=" << d.fDtrControl
        << " fRtsControl=" << d.fRtsControl;
    return out.str();
}

TEST(DevicePortWin32, SetsTheLineUpAsTheLibrariesDo) {
    struct row {
        const char* label;
        void (*preset)(DCB&);
    };
    const row rows[] = {
        {"9600 baud, 7 bits, even parity, 2 stop bits",
         [](DCB& d) {
             d.BaudRate = CBR_9600;
             d.ByteSize = 7;
             d.Parity = EVENPARITY;
             d.StopBits = TWOSTOPBITS;
         }},
        {"XON/XOFF both ways",
         [](DCB& d) {
             d.fOutX = TRUE;
             d.fInX = TRUE;
         }},
        {"NUL stripping, error character, parity check, DSR sensitivity",
         [](DCB& d) {
             d.fNull = TRUE;
             d.fErrorChar = TRUE;
             d.ErrorChar = '?';
             d.fParity = TRUE;
             d.fDsrSensitivity = TRUE;
         }},
        {"RTS/CTS handshake",
         [](DCB& d) {
             d.fOutxCtsFlow = TRUE;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         }},
    };
    DCB safe{};
    safe.fBinary = TRUE;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        DCB preset = comm_state(terminal(line));
        r.preset(preset);
        ASSERT_TRUE(SetCommState(terminal(line), &preset));
        const DCB before = comm_state(terminal(line));

        std::string error;
        const auto port = zk::line::open_named_port(line.port_name(), error);
        ASSERT_NE(port, nullptr) << error;
        const DCB after = comm_state(terminal(line));
        EXPECT_EQ(after.BaudRate, static_cast<DWORD>(CBR_115200));
        EXPECT_EQ(after.ByteSize, 8);
        EXPECT_EQ(after.Parity, NOPARITY);
        EXPECT_EQ(after.StopBits, ONESTOPBIT);
        EXPECT_EQ(binary_safe_members(after), binary_safe_members(safe));
        EXPECT_EQ(handshake_members(after), handshake_members(before));
    }
}

// A file opens as a handle but has no line settings to read: nothing is written to it as
// if it had, and the open is refused with the reason.
TEST(DevicePortWin32, RefusesANameThatIsNoSerialPort) {
    const auto file = std::filesystem::temp_directory_path() / ("zk-no-port-" + std::to_string(GetCurrentProcessId()));
    std::ofstream(file) << "not a port";
    std::string error;
    const auto port = zk::line::open_named_port(file.string(), error);
    EXPECT_EQ(port, nullptr);
    EXPECT_NE(error.find("not a serial port"), std::string::npos) << error;
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "not a port");
    in.close();
    std::filesystem::remove(file);
}

}  // namespace
