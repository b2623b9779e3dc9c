// The one place that touches the operating system's serial interface.
//
// The port is opened for exclusive, synchronous use. Time-outs follow the Windows
// COMMTIMEOUTS model on every platform: the Win32 backend hands them to the driver, the
// POSIX backend emulates them with poll() deadlines on a non-blocking descriptor.
//
// Platform rules (POSIX backend):
//  - The name must be a terminal device; anything else is refused, because the settings
//    that make it a serial line cannot apply.
//  - Exclusivity: an exclusive flock() keeps out a second open by this library (root
//    included), TIOCEXCL keeps out other programs.
//  - The line is put in raw binary mode, as a Windows port always is. That includes
//    switching off software flow control (IXON, IXOFF, IXANY): a Linux terminal starts
//    with XON/XOFF on and would swallow the bytes 0x11 and 0x13 that payloads and CRCs
//    carry. Hardware flow control (RTS/CTS) is left exactly as the port had it.
#pragma once

#include <cstdint>

namespace zk {

inline constexpr std::uint32_t maxdword = 0xFFFFFFFFU;

// Mirrors COMMTIMEOUTS; all values in milliseconds.
struct comm_timeouts {
    std::uint32_t read_interval = 0;
    std::uint32_t read_total_multiplier = 0;
    std::uint32_t read_total_constant = 0;
    std::uint32_t write_total_multiplier = 0;
    std::uint32_t write_total_constant = 0;

    friend bool operator==(const comm_timeouts&, const comm_timeouts&) = default;
};

// In force whenever no polling window is open: a read or write of n bytes ends after at
// most 10 * n + 500 ms; a read also ends when 100 ms pass between two bytes.
inline constexpr comm_timeouts standing_timeouts{100, 10, 500, 10, 500};

// In force inside a polling window: a read returns at once with what has arrived.
inline constexpr comm_timeouts polling_timeouts{maxdword, 0, 0, 0, 0};

struct io_result {
    bool ok = false;          // the call's success flag
    std::uint32_t count = 0;  // bytes moved; 0 when a read failed
};

class serial_port {
public:
    using native_handle_type = std::intptr_t;
    static constexpr native_handle_type invalid_handle = -1;  // INVALID_HANDLE_VALUE, or fd -1

    serial_port() noexcept = default;
    ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    // Opens `name` exactly as given, applies 115200 8N1 and the standing time-outs.
    // Refused settings do not fail the open.
    bool open(const char* name) noexcept;
    [[nodiscard]] bool is_open() const noexcept { return handle_ != invalid_handle; }
    void close() noexcept;

    // Discards what the driver holds in its receive queue; transmission is not touched.
    void purge_input() noexcept;

    // One write of the whole block within the write time-outs. A write cut short by its
    // deadline reports success with the short count.
    io_result write(const std::uint8_t* data, std::uint32_t size) noexcept;

    // One read of up to `capacity` bytes within the read time-outs.
    io_result read(std::uint8_t* buffer, std::uint32_t capacity) noexcept;

    bool get_timeouts(comm_timeouts& out) const noexcept;
    bool set_timeouts(const comm_timeouts& timeouts) noexcept;

    [[nodiscard]] native_handle_type native_handle() const noexcept { return handle_; }

private:
    native_handle_type handle_ = invalid_handle;
    // The POSIX backend keeps the time-outs here and enforces them itself; the Win32
    // backend leaves them to the driver.
    comm_timeouts emulated_timeouts_{};
};

}  // namespace zk
