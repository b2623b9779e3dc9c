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
//    included) and any program that takes the same lock; TIOCEXCL keeps out every later
//    open() by other programs except root's. Not detected: a program that already had
//    the port open with a plain open() before this library opened it.
//  - The line is put in raw binary mode, as a Windows port always is, with the receiver on
//    (CREAD) and the modem-status lines ignored (CLOCAL). That includes switching off
//    software flow control (IXON, IXOFF, IXANY): a Linux terminal starts with XON/XOFF on
//    and would swallow the bytes 0x11 and 0x13 that payloads and CRCs carry. Hardware flow
//    control (RTS/CTS) is left exactly as the port had it.
//  - The terminal settings read at open are written back at close, after the exclusive
//    flag is cleared, at once (TCSANOW): what the port wrote gets at most the standing
//    write bound for what is still queued to leave first, so close ends in bounded time
//    even when a device never takes its output. A name whose settings cannot be read is
//    refused as no terminal.
//
// Platform rules (Win32 backend): the DCB is made binary-safe whatever another program
// left on (fBinary set; fOutX, fInX, fNull, fErrorChar, fParity, fDsrSensitivity cleared),
// the hardware handshake flags stay as found; when GetCommState fails, no DCB is written.
// At close the DCB and the time-outs are left as the library set them: a Windows program
// sets a port's DCB when it opens it, and there is no cooked terminal mode to put back.
#pragma once

#include <cstdint>
#include <memory>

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
    // Reads only: the port itself is gone (hung up, unplugged, or not open), so no later
    // read can bring anything. A read that merely found nothing is ok with count 0.
    bool gone = false;
};

class serial_port {
public:
    using native_handle_type = std::intptr_t;
    static constexpr native_handle_type invalid_handle = -1;  // INVALID_HANDLE_VALUE, or fd -1

    serial_port() noexcept;
    ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    // Opens `name` exactly as given, applies 115200 8N1 and the standing time-outs.
    // Refused settings do not fail the open. When the open fails, the system's reason is
    // left in errno (POSIX) or GetLastError() (Windows): on POSIX EBUSY for a port that
    // another opener holds, ENOTTY for a name that is no terminal.
    bool open(const char* name) noexcept;
    [[nodiscard]] bool is_open() const noexcept { return handle_ != invalid_handle; }
    void close() noexcept;

    // Discards what the driver holds in its receive queue; transmission is not touched.
    void purge_input() noexcept;

    // One write of the whole block within the write time-outs. A write cut short by its
    // deadline reports success with the short count.
    io_result write(const std::uint8_t* data, std::uint32_t size) noexcept;

    // One read of up to `capacity` bytes within the read time-outs. A failed read reports
    // 0 bytes, and whether the port is gone: on POSIX every failure (end of file after a
    // hang-up, EIO, ENXIO, ...); on Windows every failed ReadFile except a line error that
    // abort-on-error turned into a failure (cleared, it reads as nothing), and an empty
    // ReadFile after which ClearCommError fails.
    io_result read(std::uint8_t* buffer, std::uint32_t capacity) noexcept;

    bool get_timeouts(comm_timeouts& out) const noexcept;
    bool set_timeouts(const comm_timeouts& timeouts) noexcept;

    [[nodiscard]] native_handle_type native_handle() const noexcept { return handle_; }

private:
    // What only one backend needs (POSIX: the emulated time-outs and the terminal
    // settings found at open); made at open, dropped at close.
    struct backend_state;

    native_handle_type handle_ = invalid_handle;
    std::unique_ptr<backend_state> state_;
};

// Keeps the thread's system error code (errno, or GetLastError() on Windows) from its
// making to its end, so that clean-up after a failed open cannot overwrite the reason.
class system_error_keeper {
public:
    system_error_keeper() noexcept;
    ~system_error_keeper();
    system_error_keeper(const system_error_keeper&) = delete;
    system_error_keeper& operator=(const system_error_keeper&) = delete;

private:
    unsigned long saved_;
};

// Leaves the system's code for exhausted memory in errno (ENOMEM) or GetLastError()
// (ERROR_NOT_ENOUGH_MEMORY): the reason an init gives when its handle cannot be allocated.
void report_out_of_memory() noexcept;

}  // namespace zk
