// Win32 device end: an existing COM port by name, for example one end of a virtual
// null-modem pair whose other end the host opens. Windows has no pseudo-terminals; under
// Wine a pair of Linux ones stands in (pty_pair_win32.cpp).
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "line/device_port.hpp"
#include "line/port_calls.hpp"
#include "pty_pair_win32.hpp"

namespace zk::line {
namespace {

// A read returns as soon as a byte is there and waits at most this long for the first.
constexpr DWORD read_wait_ms = 20;
constexpr DWORD write_total_ms = 500;

class com_port final : public device_port {
public:
    com_port(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    ~com_port() override { CloseHandle(handle_); }
    com_port(const com_port&) = delete;
    com_port& operator=(const com_port&) = delete;

    status receive(bytes& into, millis timeout) override {
        // The wait is bounded by the port's time-outs; a shorter one is not needed here.
        (void)timeout;
        std::uint8_t chunk[4096];
        DWORD got = 0;
        if (ReadFile(handle_, chunk, sizeof chunk, &got, nullptr) == 0) {
            return status::failed;
        }
        // An empty read is also how a port whose far end has gone may answer (Wine does so
        // for a terminal whose other side hung up): a port whose driver can no longer
        // report its status is gone.
        DWORD errors = 0;
        if (got == 0 && ClearCommError(handle_, &errors, nullptr) == 0) {
            return status::failed;
        }
        into.insert(into.end(), chunk, chunk + got);
        return status::ok;
    }

    // A write that times out has written part, and the rest is lost to a host that does not
    // read; one that fails otherwise is the line gone.
    bool send(std::span<const std::uint8_t> data) override { return write_once(data).has_value(); }

    // The wait is the port's write time-out: a write that times out has written part.
    std::optional<std::size_t> send_within(std::span<const std::uint8_t> data, millis timeout) override {
        (void)timeout;
        return write_once(data);
    }

    const std::string& host_name() const override { return name_; }

private:
    std::optional<std::size_t> write_once(std::span<const std::uint8_t> data) {
        const std::lock_guard lock(send_mutex_);
        std::size_t written = 0;
        const int error =
            device_port_calls.write(reinterpret_cast<std::intptr_t>(handle_), data.data(), data.size(), written);
        if (error != 0 && error != ERROR_TIMEOUT) {
            return std::nullopt;
        }
        return written;
    }

    HANDLE handle_;
    std::string name_;
    std::mutex send_mutex_;
};

int system_write(std::intptr_t native, const std::uint8_t* data, std::size_t size, std::size_t& written) {
    DWORD n = 0;
    const BOOL ok = WriteFile(reinterpret_cast<HANDLE>(native), data,
                              static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)), &n, nullptr);
    written = n;
    return ok != 0 ? 0 : static_cast<int>(GetLastError());
}

}  // namespace

const port_calls system_port_calls{system_write};
port_calls device_port_calls = system_port_calls;

std::unique_ptr<device_port> open_pty(const pty_options& options, std::string& error) {
    if (!options.pair_script.empty() && !options.pair_root.empty()) {
        return open_pty_pair(options, error);
    }
    error =
        "pseudo-terminals are not available on Windows: give --port with one end of a virtual "
        "null-modem pair (com0com) and let the host open the other end";
    return nullptr;
}

std::unique_ptr<device_port> open_named_port(const std::string& name, std::string& error) {
    const HANDLE handle =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        char reason[256] = {};
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, reason,
                       sizeof reason - 1, nullptr);
        std::string text = reason;
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
            text.pop_back();
        }
        error = "cannot open " + name + ": " + (text.empty() ? "error " + std::to_string(code) : text);
        return nullptr;
    }
    // The line as the libraries set it up: 115200 8N1 on a binary-safe line (no XON/XOFF,
    // NUL stripping, error-character replacement, parity check or DSR sensitivity, any of
    // which another program may have left on and which would lose or change bytes), the
    // hardware handshake as found. A name whose settings cannot be read is no serial port:
    // writing back a record the driver never filled would set the line to whatever it
    // held, and a handle without the read time-outs below would block its reads for good.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts{MAXDWORD, MAXDWORD, read_wait_ms, 0, write_total_ms};
    if (GetCommState(handle, &dcb) == 0) {
        CloseHandle(handle);
        error = "cannot open " + name + ": not a serial port (its line settings cannot be read)";
        return nullptr;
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
    SetCommState(handle, &dcb);  // a refused setting does not fail the open, as in the libraries
    if (SetCommTimeouts(handle, &timeouts) == 0) {
        CloseHandle(handle);
        error = "cannot open " + name + ": the port refused its read and write time-outs";
        return nullptr;
    }
    PurgeComm(handle, PURGE_RXCLEAR);
    return std::make_unique<com_port>(handle, name);
}

std::unique_ptr<host_end> host_end::open(const std::string& name, std::string& error) {
    const HANDLE handle =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "cannot open the terminal end " + name;
        return nullptr;
    }
    // Handles are 32-bit values sign-extended to pointer size (HandleToLong, LongToHandle).
    return std::unique_ptr<host_end>(new host_end(HandleToLong(handle)));
}

host_end::~host_end() { CloseHandle(LongToHandle(native_)); }

std::size_t host_end::queued() const {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(LongToHandle(native_), &errors, &status) == 0) {
        return 0;
    }
    return status.cbInQue;
}

// Wine suspends the terminal's output (tcflow), which holds every writer of it.
bool host_end::hold_output(bool hold) {
    return EscapeCommFunction(LongToHandle(native_), hold ? SETXOFF : SETXON) != 0;
}

}  // namespace zk::line
