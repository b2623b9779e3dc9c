// The Win32 serial backend on a socat pty pair under Wine: the DCB and COMMTIMEOUTS the
// driver ends up with, and the I/O behaviour that the libraries rely on.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "serial_link/polling_window.hpp"
#include "serial_link/serial_port.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using namespace std::chrono_literals;
using serial_link::comm_timeouts;
using serial_link::serial_port;
using zk_test::bytes;
using zk_test::virtual_serial_line;

using clock_type = std::chrono::steady_clock;
using zk_test::ms_since;


bytes all_byte_values() {
    bytes b(256);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

HANDLE native(const serial_port& port) { return reinterpret_cast<HANDLE>(port.native_handle()); }
HANDLE terminal(const virtual_serial_line& line) { return LongToHandle(line.terminal_fd()); }

DCB comm_state(HANDLE handle) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(handle, &dcb)) {
        throw std::runtime_error("GetCommState failed");
    }
    return dcb;
}

// Every DCB member but the four that open sets, so that a difference names the member.
std::string members_open_keeps(const DCB& d) {
    std::ostringstream out;
    out << "fBinary=" << d.fBinary << " fParity=" << d.fParity << " fOutxCtsFlow=" << d.fOutxCtsFlow
        << " fOutxDsrFlow=" << d.fOutxDsrFlow << " fDtrControl=" << d.fDtrControl
        << " fDsrSensitivity=" << d.fDsrSensitivity << " fTXContinueOnXoff=" << d.fTXContinueOnXoff
        << " fOutX=" << d.fOutX << " fInX=" << d.fInX << " fErrorChar=" << d.fErrorChar << " fNull=" << d.fNull
        << " fRtsControl=" << d.fRtsControl << " fAbortOnError=" << d.fAbortOnError << " XonLim=" << d.XonLim
        << " XoffLim=" << d.XoffLim << " XonChar=" << int{d.XonChar} << " XoffChar=" << int{d.XoffChar}
        << " ErrorChar=" << int{d.ErrorChar} << " EofChar=" << int{d.EofChar} << " EvtChar=" << int{d.EvtChar};
    return out.str();
}

comm_timeouts driver_timeouts(const serial_port& port) {
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(native(port), &t)) {
        throw std::runtime_error("GetCommTimeouts failed");
    }
    return {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
            t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant};
}

// Reads with the port's current time-outs until `count` bytes have come or `limit` passed.
bytes read_until(serial_port& port, std::size_t count, std::chrono::milliseconds limit = 5s) {
    bytes got;
    std::uint8_t buffer[512];
    const auto deadline = clock_type::now() + limit;
    while (got.size() < count && clock_type::now() < deadline) {
        const auto want = static_cast<std::uint32_t>(std::min(sizeof buffer, count - got.size()));
        const auto r = port.read(buffer, want);
        got.insert(got.end(), buffer, buffer + r.count);
        if (r.count == 0) {
            std::this_thread::sleep_for(5ms);
        }
    }
    return got;
}

TEST(SerialPortOpen, Sets115200EightNoneOneAndKeepsTheRestOfTheDcb) {
    struct row {
        const char* label;
        void (*preset)(DCB&);
    };
    const row rows[] = {
        {"as the line starts", [](DCB&) {}},
        {"9600 baud, 7 bits, even parity, 2 stop bits",
         [](DCB& d) {
             d.BaudRate = CBR_9600;
             d.ByteSize = 7;
             d.Parity = EVENPARITY;
             d.StopBits = TWOSTOPBITS;
         }},
        {"RTS/CTS handshake",
         [](DCB& d) {
             d.fOutxCtsFlow = TRUE;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         }},
        {"XON/XOFF both ways",
         [](DCB& d) {
             d.fOutX = TRUE;
             d.fInX = TRUE;
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        virtual_serial_line line;
        DCB preset = comm_state(terminal(line));
        r.preset(preset);
        ASSERT_TRUE(SetCommState(terminal(line), &preset));
        const DCB before = comm_state(terminal(line));

        serial_port port;
        ASSERT_TRUE(port.open(line.port_name().c_str()));
        const DCB after = comm_state(native(port));
        EXPECT_EQ(after.BaudRate, static_cast<DWORD>(CBR_115200));
        EXPECT_EQ(after.ByteSize, 8);
        EXPECT_EQ(after.Parity, NOPARITY);
        EXPECT_EQ(after.StopBits, ONESTOPBIT);
        EXPECT_EQ(members_open_keeps(after), members_open_keeps(before));
    }
}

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
    ASSERT_NE(GetTempFileNameA(dir, "zks", 0, file), 0U);

    serial_port first;
    ASSERT_TRUE(first.open(file)) << "CreateFileA opens what the name names";
    serial_port second;
    EXPECT_FALSE(second.open(file));
    const HANDLE sharing = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       0, nullptr);
    EXPECT_EQ(sharing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (sharing != INVALID_HANDLE_VALUE) {
        CloseHandle(sharing);
    }

    first.close();
    EXPECT_FALSE(first.is_open());
    EXPECT_TRUE(second.open(file)) << "closing released it";
    second.close();
    DeleteFileA(file);
}

TEST(SerialPortOpen, SetsTheStandingTimeoutsInTheDriver) {
    virtual_serial_line line;
    COMMTIMEOUTS other{1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(terminal(line), &other));
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    EXPECT_EQ(driver_timeouts(port), serial_link::standing_timeouts);
    comm_timeouts through_port;
    ASSERT_TRUE(port.get_timeouts(through_port));
    EXPECT_EQ(through_port, serial_link::standing_timeouts);
}

TEST(SerialPortIo, EveryByteValuePassesBothWays) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    const bytes all = all_byte_values();

    const auto sent = port.write(all.data(), static_cast<std::uint32_t>(all.size()));
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.count, all.size());
    EXPECT_EQ(line.wait_received(all.size()), all);

    line.send(all);
    EXPECT_EQ(read_until(port, all.size()), all);  // standing time-outs
}

TEST(SerialPortIo, PollingReadReturnsAtOnceWithWhatHasArrived) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    ASSERT_TRUE(port.set_timeouts(serial_link::polling_timeouts));
    std::uint8_t buffer[512];

    // Under the standing time-outs this read would last 10 * 512 + 500 ms.
    auto start = clock_type::now();
    auto got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0U);
    EXPECT_LT(ms_since(start), 400);

    line.send({0x5A, 0x11, 0x13});
    std::this_thread::sleep_for(200ms);
    start = clock_type::now();
    got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    ASSERT_EQ(got.count, 3U);
    EXPECT_EQ(bytes(buffer, buffer + 3), (bytes{0x5A, 0x11, 0x13}));
    EXPECT_LT(ms_since(start), 400);
}

TEST(SerialPortIo, StandingReadIsBoundedByItsTotalTimeout) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    std::uint8_t buffer[10];

    // Nothing arrives: the total bound 10 * 10 + 500 ms ends the read.
    const auto start = clock_type::now();
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.count, 0U);
    EXPECT_GE(ms_since(start), 550);
    EXPECT_LT(ms_since(start), 3000);
}

TEST(SerialPortIo, PurgeDiscardsOnlyWhatArrivedBefore) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.send({0xAA, 0xBB, 0xCC});
    std::this_thread::sleep_for(200ms);
    port.purge_input();
    line.send({0x01, 0x02});
    std::this_thread::sleep_for(200ms);

    ASSERT_TRUE(port.set_timeouts(serial_link::polling_timeouts));
    std::uint8_t buffer[16];
    const auto got = port.read(buffer, sizeof buffer);
    ASSERT_EQ(got.count, 2U);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x02);
}

TEST(SerialPortIo, PurgeLeavesOutgoingBytesAlone) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    const bytes frame = zk_test::hex("5A 01 01 A7 01 97 C1");
    ASSERT_EQ(port.write(frame.data(), static_cast<std::uint32_t>(frame.size())).count, frame.size());
    port.purge_input();
    EXPECT_EQ(line.wait_received(frame.size()), frame);
}

TEST(SerialPortIo, FailuresWhenTheDeviceEndIsGone) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.close_device_end();

    const bytes frame = zk_test::hex("5A 01 01 A7 01 97 C1");
    const auto sent = port.write(frame.data(), static_cast<std::uint32_t>(frame.size()));
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.count, 0U);

    std::uint8_t buffer[16];
    ASSERT_TRUE(port.set_timeouts(serial_link::polling_timeouts));
    const auto got = port.read(buffer, sizeof buffer);
    EXPECT_EQ(got.count, 0U);
}

TEST(SerialPortIo, ClosedPortRefusesEverything) {
    serial_port port;
    std::uint8_t buffer[4] = {};
    EXPECT_FALSE(port.write(buffer, sizeof buffer).ok);
    EXPECT_FALSE(port.read(buffer, sizeof buffer).ok);
    comm_timeouts t;
    EXPECT_FALSE(port.get_timeouts(t));
    EXPECT_FALSE(port.set_timeouts(serial_link::polling_timeouts));
    port.purge_input();
    port.close();
    EXPECT_FALSE(port.is_open());
}

TEST(SerialPortIo, CloseReleasesThePortForTheNextOpen) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    EXPECT_FALSE(port.open(line.port_name().c_str())) << "an open port is not opened again";
    port.close();
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(port.native_handle(), serial_port::invalid_handle);
    port.close();

    ASSERT_TRUE(port.open(line.port_name().c_str()));
    line.send({0x5A, 0x00});
    EXPECT_EQ(read_until(port, 2), (bytes{0x5A, 0x00}));
}

TEST(PollingWindow, SetsPollingInTheDriverAndRestoresOnEveryWayOut) {
    virtual_serial_line line;
    serial_port port;
    ASSERT_TRUE(port.open(line.port_name().c_str()));
    EXPECT_EQ(driver_timeouts(port), serial_link::standing_timeouts);

    const comm_timeouts custom{7, 8, 9, 10, 11};
    ASSERT_TRUE(port.set_timeouts(custom));
    EXPECT_EQ(driver_timeouts(port), custom);
    {
        const serial_link::polling_window window(port);
        EXPECT_EQ(driver_timeouts(port), serial_link::polling_timeouts);
    }
    EXPECT_EQ(driver_timeouts(port), custom);

    try {
        const serial_link::polling_window window(port);
        throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(driver_timeouts(port), custom);
}

}  // namespace
