// Win32 backend of serial_port: CreateFileA without sharing, the DCB for 115200 8N1, the
// driver's own COMMTIMEOUTS, one synchronous ReadFile or WriteFile per call.
#include "link/serial_port.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace zk {

// The driver keeps the time-outs and nothing is put back at close: no state of its own.
struct serial_port::backend_state {};

namespace {

HANDLE handle_of(serial_port::native_handle_type handle) { return reinterpret_cast<HANDLE>(handle); }

COMMTIMEOUTS to_native(const comm_timeouts& t) {
    COMMTIMEOUTS native{};
    native.ReadIntervalTimeout = t.read_interval;
    native.ReadTotalTimeoutMultiplier = t.read_total_multiplier;
    native.ReadTotalTimeoutConstant = t.read_total_constant;
    native.WriteTotalTimeoutMultiplier = t.write_total_multiplier;
    native.WriteTotalTimeoutConstant = t.write_total_constant;
    return native;
}

// 115200 baud, 8 data bits, no parity, one stop bit, on a binary-safe line: software flow
// control off (fOutX, fInX: the driver would swallow the 0x11 and 0x13 that payloads and
// CRCs carry), no NUL stripping (fNull), no error-character replacement (fErrorChar), no
// parity checking (fParity) and no dropping of bytes while DSR is low (fDsrSensitivity).
// Another program may have left any of them on. The hardware handshake (fOutxCtsFlow,
// fOutxDsrFlow, fDtrControl, fRtsControl) and every other member stay as the driver
// reports them: the wiring may need them.
void apply_line_settings(HANDLE port) {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(port, &dcb)) {
        // Writing back a record the driver never filled would switch off DTR, RTS and any
        // flow control the port had; leave the line alone instead.
        return;
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fParity = FALSE;
    dcb.fDsrSensitivity = FALSE;
    SetCommState(port, &dcb);  // a refused setting does not fail the open
}

}  // namespace

serial_port::serial_port() noexcept = default;

serial_port::~serial_port() { close(); }

bool serial_port::open(const char* name) noexcept {
    if (name == nullptr || is_open()) {
        SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_BUSY);
        return false;
    }
    // The name goes to the system unchanged: ports above COM9 need the host to pass the
    // device-namespace form "\\.\COM10". Share mode 0 keeps every other opener out.
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return false;  // GetLastError() keeps CreateFileA's reason
    }
    handle_ = reinterpret_cast<native_handle_type>(port);
    apply_line_settings(port);
    set_timeouts(standing_timeouts);
    return true;
}

void serial_port::close() noexcept {
    if (!is_open()) {
        return;
    }
    CloseHandle(handle_of(handle_));
    handle_ = invalid_handle;
}

void serial_port::purge_input() noexcept {
    if (is_open()) {
        PurgeComm(handle_of(handle_), PURGE_RXCLEAR);
    }
}

bool serial_port::get_timeouts(comm_timeouts& out) const noexcept {
    if (!is_open()) {
        return false;
    }
    COMMTIMEOUTS native{};
    if (!GetCommTimeouts(handle_of(handle_), &native)) {
        return false;
    }
    out.read_interval = native.ReadIntervalTimeout;
    out.read_total_multiplier = native.ReadTotalTimeoutMultiplier;
    out.read_total_constant = native.ReadTotalTimeoutConstant;
    out.write_total_multiplier = native.WriteTotalTimeoutMultiplier;
    out.write_total_constant = native.WriteTotalTimeoutConstant;
    return true;
}

bool serial_port::set_timeouts(const comm_timeouts& timeouts) noexcept {
    if (!is_open()) {
        return false;
    }
    COMMTIMEOUTS native = to_native(timeouts);
    return SetCommTimeouts(handle_of(handle_), &native) != FALSE;
}

io_result serial_port::write(const std::uint8_t* data, std::uint32_t size) noexcept {
    if (!is_open() || (data == nullptr && size != 0)) {
        return {false, 0};
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(handle_of(handle_), data, size, &written, nullptr);
    return {ok != FALSE, written};
}

io_result serial_port::read(std::uint8_t* buffer, std::uint32_t capacity) noexcept {
    if (!is_open()) {
        return {false, 0, true};
    }
    if (buffer == nullptr) {
        return {false, 0};
    }
    if (capacity == 0) {
        return {true, 0};
    }
    const HANDLE port = handle_of(handle_);
    DWORD got = 0;
    if (ReadFile(port, buffer, capacity, &got, nullptr)) {
        if (got != 0) {
            return {true, got};
        }
        // An empty read is also how a port whose device has gone may answer (Wine does so
        // for a terminal whose far end hung up): a port whose driver can no longer report
        // its status is gone.
        DWORD errors = 0;
        if (ClearCommError(port, &errors, nullptr)) {
            return {true, 0};
        }
        return {false, 0, true};
    }
    // A failed read reports nothing, whatever the counter says. A port whose DCB has
    // fAbortOnError fails every read with ERROR_OPERATION_ABORTED after a line error
    // (framing, parity, overrun, break) until ClearCommError clears it: the port is still
    // there and the read counts as one that found nothing. Any other failure, or an abort
    // without a line error behind it, means the port is gone.
    if (GetLastError() == ERROR_OPERATION_ABORTED) {
        DWORD errors = 0;
        if (ClearCommError(port, &errors, nullptr) && errors != 0) {
            return {false, 0};
        }
    }
    return {false, 0, true};
}

system_error_keeper::system_error_keeper() noexcept : saved_(GetLastError()) {}

system_error_keeper::~system_error_keeper() { SetLastError(static_cast<DWORD>(saved_)); }

void report_out_of_memory() noexcept { SetLastError(ERROR_NOT_ENOUGH_MEMORY); }

}  // namespace zk
