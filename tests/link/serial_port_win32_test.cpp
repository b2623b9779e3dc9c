// The Win32 serial backend on a socat pty pair under Wine: the DCB and COMMTIMEOUTS the
// driver ends up with. What either backend must do is in serial_port_io_test.cpp.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/serial_port.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::comm_timeouts;
using zk::serial_port;
using zk::test::bytes;
using zk::test::virtual_serial_line;

using clock_type = std::chrono::steady_clock;
using zk::test::ms_since;

HANDLE native(const serial_port& port) { return reinterpret_cast<HANDLE>(port.native_handle()); }
// terminal_fd carries a HANDLE value in an int; LongToHandle sign-extends it back to pointer
// width. The line keeps ownership, so nothing here may close the result.
HANDLE terminal(const virtual_serial_line& line) { return LongToHandle(line.terminal_fd()); }

// Throws on failure, because a zeroed DCB returned instead could pass for real settings in the
// comparisons below.
DCB comm_state(HANDLE handle) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(handle, &dcb)) {
        throw std::runtime_error("GetCommState failed");
    }
    return dcb;
}

// The DCB members open keeps as it finds them (the hardware handshake among them), so
// that a difference names the member.
std::string members_open_keeps(const DCB& d) {
    std::ostringstream out;
    // The character members go through int so that they print as numbers: an XonChar of 0x11 shows
    // as 17 and not as an invisible control character.
    out << "fOutxCtsFlow=" << d.fOutxCtsFlow << " fOutxDsrFlow=" << d.fOutxDsrFlow << " fDtrControl=" << d.fDtrControl
        << " fRtsControl=" << d.fRtsControl << " fTXContinueOnXoff=" << d.fTXContinueOnXoff
        << " fAbortOnError=" << d.fAbortOnError << " XonLim=" << d.XonLim << " XoffLim=" << d.XoffLim
        << " XonChar=" << int{d.XonChar} << " XoffChar=" << int{d.XoffChar} << " ErrorChar=" << int{d.ErrorChar}
        << " EofChar=" << int{d.EofChar} << " EvtChar=" << int{d.EvtChar};
    return out.str();
}

// The members that make the line binary-safe, as open sets them whatever it found.
std::string binary_safe_members(const DCB& d) {
    std::ostringstream out;
    out << "fBinary=" << d.fBinary << " fOutX=" << d.fOutX << " fInX=" << d.fInX << " fNull=" << d.fNull
        << " fErrorChar=" << d.fErrorChar << " fParity=" << d.fParity << " fDsrSensitivity=" << d.fDsrSensitivity;
    return out.str();
}

// Asks Win32 directly, past the port's own get_timeouts, so that the test can check the two
// against each other.
comm_timeouts driver_timeouts(const serial_port& port) {
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(native(port), &t)) {
        throw std::runtime_error("GetCommTimeouts failed");
    }
    // The values go in by position, so their order has to match what comm_timeouts expects.
    return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
            t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

// Every DCB member a preset may change, by name.
std::vector<std::pair<const char*, unsigned long>> dcb_members(const DCB& d) {
    return {{"BaudRate", d.BaudRate},
            {"ByteSize", d.ByteSize},
            {"Parity", d.Parity},
            {"StopBits", d.StopBits},
            {"fBinary", d.fBinary},
            {"fOutX", d.fOutX},
            {"fInX", d.fInX},
            {"fNull", d.fNull},
            {"fErrorChar", d.fErrorChar},
            {"ErrorChar", static_cast<unsigned char>(d.ErrorChar)},
            {"fParity", d.fParity},
            {"fDsrSensitivity", d.fDsrSensitivity},
            {"fOutxCtsFlow", d.fOutxCtsFlow},
            {"fOutxDsrFlow", d.fOutxDsrFlow},
            {"fDtrControl", d.fDtrControl},
            {"fRtsControl", d.fRtsControl},
            {"fTXContinueOnXoff", d.fTXContinueOnXoff},
            {"fAbortOnError", d.fAbortOnError}};
}

// The members a preset changed (from `start` to `wanted`) that the line does not hold
// (`got`): "fNull=1 reads 0". Empty when every change took.
std::string not_held(const DCB& start, const DCB& wanted, const DCB& got) {
    const auto s = dcb_members(start);
    const auto w = dcb_members(wanted);
    const auto g = dcb_members(got);
    std::ostringstream out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].second != s[i].second && g[i].second != w[i].second) {
            out << (out.tellp() > 0 ? ", " : "") << w[i].first << "=" << w[i].second << " reads " << g[i].second;
        }
    }
    return out.str();
}

struct dcb_preset {
    const char* name;
    void (*preset)(DCB&);
};

void PrintTo(const dcb_preset& p, std::ostream* os) { *os << p.name; }

const dcb_preset dcb_presets[] = {
    {"as_the_line_starts", [](DCB&) {}},
    {"9600_baud_7_bits_even_parity_2_stop_bits",
     [](DCB& d) {
         d.BaudRate = CBR_9600;
         d.ByteSize = 7;
         d.Parity = EVENPARITY;
         d.StopBits = TWOSTOPBITS;
     }},
    {"rts_cts_handshake",
     [](DCB& d) {
         d.fOutxCtsFlow = TRUE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
     }},
    {"dtr_dsr_handshake",
     [](DCB& d) {
         d.fOutxDsrFlow = TRUE;
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
     }},
    {"xon_xoff_both_ways",
     [](DCB& d) {
         d.fOutX = TRUE;
         d.fInX = TRUE;
     }},
    {"nul_stripping_error_character_parity_check_dsr_sensitivity",
     [](DCB& d) {
         d.fNull = TRUE;
         d.fErrorChar = TRUE;
         d.ErrorChar = '?';
         d.fParity = TRUE;
         d.fDsrSensitivity = TRUE;
     }},
};

// Whatever another program left in the DCB, open makes the line 115200 8N1 and binary-safe
// and keeps the handshake as found. A row whose preset the line does not hold (Wine's
// serial driver keeps only what its terminal has a flag for) is skipped, naming the
// members: it would pass whatever open did with them.
class SerialPortOpenPreset : public ::testing::TestWithParam<dcb_preset> {};

TEST_P(SerialPortOpenPreset, Sets115200EightNoneOneBinarySafeAndKeepsTheHandshake) {
    virtual_serial_line line;
    const DCB start = comm_state(terminal(line));
    DCB preset = start;
    GetParam().preset(preset);
    ASSERT_TRUE(SetCommState(terminal(line), &preset));
    const DCB before = comm_state(terminal(line));
    if (const std::string missing = not_held(start, preset, before); !missing.empty()) {
        GTEST_SKIP() << "the line does not hold this preset: " << missing;
    }

    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    const DCB after = comm_state(native(port));
    EXPECT_EQ(after.BaudRate, static_cast<DWORD>(CBR_115200));
    EXPECT_EQ(after.ByteSize, 8);
    EXPECT_EQ(after.Parity, NOPARITY);
    EXPECT_EQ(after.StopBits, ONESTOPBIT);
    DCB safe{};
    safe.fBinary = TRUE;
    EXPECT_EQ(binary_safe_members(after), binary_safe_members(safe));
    EXPECT_EQ(members_open_keeps(after), members_open_keeps(before));
}

INSTANTIATE_TEST_SUITE_P(Presets, SerialPortOpenPreset, ::testing::ValuesIn(dcb_presets),
                         [](const ::testing::TestParamInfo<dcb_preset>& preset_info) {
                             return std::string(preset_info.param.name);
                         });

// A failed open must return false and also leave the port closed with the invalid handle, for a
// null name too.
TEST(SerialPortOpen, FailsForNamesThatAreNoPort) {
    const struct {
        const char* label;
        const char* name;
    } rows[] = {
        {"missing path", "Z:\\zk-no-such-dir\\port"},
        {"COM number above the ports there are", "\\\\.\\COM199"},
        {"empty name", ""},
        {"null name", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        serial_port port;
        EXPECT_FALSE(port.open(r.name));
        EXPECT_FALSE(port.is_open());
        EXPECT_EQ(port.native_handle(), serial_port::invalid_handle);
    }
}

// Wine leaves share modes of its serial devices alone but applies them to files, and
// CreateFileA takes the same arguments for both: a file shows that the port is opened
// without sharing, and released by close.
TEST(SerialPortOpen, OpensWithoutSharing) {
    char dir[MAX_PATH];
    char file[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0U);
    // With 0 as its number, GetTempFileNameA picks a free name and creates the file, so the opens
    // below find an existing one.
    ASSERT_NE(GetTempFileNameA(dir, "zks", 0, file), 0U);

    serial_port first;
    ASSERT_TRUE(first.open(file)) << "CreateFileA opens what the name names";
    serial_port second;
    EXPECT_FALSE(second.open(file));
    // This open allows others to read and write, so a refusal can only come from the share mode of
    // the first one.
    const HANDLE sharing =
        CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(sharing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (sharing != INVALID_HANDLE_VALUE) {
        CloseHandle(sharing);
    }

    first.close();
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(second.open(file)) << "closing released it";
    // Closed before the delete, which would fail while a handle that does not share deletion is
    // open.
    second.close();
    DeleteFileA(file);
}

TEST(SerialPortOpen, SetsTheStandingTimeoutsInTheDriver) {
    virtual_serial_line line;
    // Preset through the other handle, so that the standing timeouts found later are shown to come
    // from open.
    COMMTIMEOUTS other{1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(terminal(line), &other));
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    EXPECT_EQ(driver_timeouts(port), zk::standing_timeouts);
    comm_timeouts through_port;
    ASSERT_TRUE(port.get_timeouts(through_port));
    EXPECT_EQ(through_port, zk::standing_timeouts);
}

}  // namespace
