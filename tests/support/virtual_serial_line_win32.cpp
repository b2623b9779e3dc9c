// Windows side of the virtual serial line, for the test suite under Wine.
//
// Wine has no openpty, so each line is a socat pty pair made on the Linux side by
// pty_pair.sh in a directory of its own: DIR/device, where this fixture plays the device,
// and DIR/port, which the library opens as "Z:\...\DIR\port". Both are terminals to Wine,
// so the library gets Wine's real serial layer: COMMTIMEOUTS, PurgeComm, ReadFile.
//
// Handles are kept in the header's int members: Windows handles are 32-bit values
// sign-extended to pointer size (HandleToLong / LongToHandle), and -1 is
// INVALID_HANDLE_VALUE.
#include "virtual_serial_line.hpp"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX  // std::min below, not the macro
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#ifndef ZK_PTY_PAIR_SCRIPT
#error "ZK_PTY_PAIR_SCRIPT must name pty_pair.sh (a Linux path)"
#endif
#ifndef ZK_PTY_ROOT
#error "ZK_PTY_ROOT must name the Linux directory that holds the pty pairs"
#endif

namespace zk::test {
namespace {

using clock_type = std::chrono::steady_clock;

// How long the pair may take to come up or to go down, and how often the device end is
// polled for what the library wrote.
constexpr auto pair_start_limit = 10s;
constexpr auto pair_stop_limit = 10s;
constexpr DWORD device_poll_pause_ms = 2;

HANDLE to_handle(int value) { return LongToHandle(value); }
int from_handle(HANDLE handle) { return HandleToLong(handle); }

// Wine shows the Linux root as drive Z:.
std::string windows_path(const std::string& linux_path) {
    std::string out = "Z:" + linux_path;
    std::replace(out.begin() + 2, out.end(), '/', '\\');
    return out;
}

// FindFirstFileA rather than GetFileAttributesA, which Wine refuses for device files.
bool exists(const std::string& path) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    FindClose(search);
    return true;
}

bool wait_until(std::chrono::milliseconds limit, auto&& condition) {
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > deadline) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

// A directory of its own for each line, unique across the test processes that run side by
// side: the process id and a counter name it, and CreateDirectoryA refuses a taken name.
std::string make_pair_directory() {
    static std::atomic<unsigned> counter{0};
    CreateDirectoryA(windows_path(ZK_PTY_ROOT).c_str(), nullptr);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()), counter++);
        const std::string dir = std::string(ZK_PTY_ROOT) + name;
        if (CreateDirectoryA(windows_path(dir).c_str(), nullptr)) {
            return dir;
        }
    }
    throw std::runtime_error("virtual_serial_line: cannot make a directory under " ZK_PTY_ROOT);
}

// Starts pty_pair.sh for `dir`. Wine runs a Linux program given to CreateProcess
// directly, without a process handle to steer it by: the pair is steered through files.
bool start_pair(const std::string& dir) {
    std::string command = "setsid /bin/sh \"" ZK_PTY_PAIR_SCRIPT "\" \"" + dir + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA("Z:\\usr\\bin\\setsid", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    // For a Linux program Wine gives no process handle, and what it leaves in hThread then
    // is no handle at all: closing it could close one of this process's own handles.
    if (process.hProcess != nullptr) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return true;
}

HANDLE open_terminal(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

virtual_serial_line::virtual_serial_line() {
    const std::string dir = make_pair_directory();
    const std::string windows_dir = windows_path(dir);

    // The pair's lifeline: deleted when its last handle closes, the worker's at the end
    // of its run or the system's when this process dies.
    HANDLE lifeline = CreateFileA((windows_dir + "\\alive").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lifeline == INVALID_HANDLE_VALUE) {
        RemoveDirectoryA(windows_dir.c_str());
        throw std::runtime_error("virtual_serial_line: cannot make " + dir + "/alive");
    }
    const auto fail = [&](const std::string& why) {
        if (device_fd_ != -1) {
            CloseHandle(to_handle(device_fd_));
            device_fd_ = -1;
        }
        if (terminal_fd_ != -1) {
            CloseHandle(to_handle(terminal_fd_));
            terminal_fd_ = -1;
        }
        CloseHandle(lifeline);
        throw std::runtime_error("virtual_serial_line: " + why);
    };

    if (!start_pair(dir)) {
        CloseHandle(lifeline);
        RemoveDirectoryA(windows_dir.c_str());
        throw std::runtime_error("virtual_serial_line: cannot start pty_pair.sh (this fixture needs Wine and socat)");
    }
    const std::string device_path = windows_dir + "\\device";
    port_name_ = windows_dir + "\\port";
    if (!wait_until(pair_start_limit, [&] { return exists(device_path) && exists(port_name_); })) {
        fail("socat made no pty pair in " + dir + " (see " + dir + ".log)");
    }

    const HANDLE device = open_terminal(device_path);
    if (device == INVALID_HANDLE_VALUE) {
        fail("cannot open the device end " + device_path);
    }
    device_fd_ = from_handle(device);
    // The device end reads what has arrived and never waits; writes have no time-out.
    COMMTIMEOUTS device_timeouts{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(device, &device_timeouts);

    // Held for the fixture's life, for tests that inspect or preset the port's settings
    // (Wine lets the library open the port beside it).
    const HANDLE terminal = open_terminal(port_name_);
    if (terminal == INVALID_HANDLE_VALUE) {
        fail("cannot open the terminal end " + port_name_);
    }
    terminal_fd_ = from_handle(terminal);

    worker_ = std::thread([this, lifeline] {
        run();
        CloseHandle(lifeline);
    });
}

virtual_serial_line::~virtual_serial_line() {
    close_device_end();
    if (terminal_fd_ != -1) {
        CloseHandle(to_handle(terminal_fd_));
    }
}

std::size_t virtual_serial_line::queued_at_terminal() const {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(to_handle(terminal_fd_), &errors, &status) == 0) {
        return 0;
    }
    return status.cbInQue;
}

// Stops the worker, which lets go of the lifeline, and waits until pty_pair.sh has
// stopped socat: from then on the port's terminal is hung up, so the library's reads and
// writes fail.
void virtual_serial_line::close_device_end() {
    if (!stop_worker()) {
        return;
    }
    {
        const std::lock_guard lock(write_mutex_);
        if (device_fd_ != -1) {
            CloseHandle(to_handle(device_fd_));
            device_fd_ = -1;
        }
    }
    const std::string dir = port_name_.substr(0, port_name_.rfind('\\'));
    if (!dir.empty()) {
        wait_until(pair_stop_limit, [&] { return !exists(dir); });
    }
}

void virtual_serial_line::write_device(const bytes& data) {
    const std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (device_fd_ != -1 && done < data.size()) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 65536));
        if (!WriteFile(to_handle(device_fd_), data.data() + done, chunk, &n, nullptr)) {
            return;
        }
        done += n;
    }
}

// One thread collects what the library writes and sends what is due. The device end is
// read without waiting, so the thread paces itself with short pauses.
void virtual_serial_line::run() {
    std::uint8_t chunk[4096];
    while (const auto wait_ms = next_wait_ms(static_cast<int>(device_poll_pause_ms))) {
        DWORD n = 0;
        if (ReadFile(to_handle(device_fd_), chunk, sizeof chunk, &n, nullptr) && n > 0) {
            collect(chunk, n);
        } else if (*wait_ms > 0) {
            Sleep(static_cast<DWORD>(*wait_ms));
        }
        send_due();
    }
}

}  // namespace zk::test
