// Under Wine, which has no pseudo-terminals of its own, a line is a pair of Linux ones that
// socat joins, made by pty_pair.sh in a directory of its own: DIR/device, where this end
// plays the device, and DIR/port, which the host opens as "Z:\...\DIR\port". Both are
// terminals to Wine, so the host gets Wine's real serial layer: COMMTIMEOUTS, PurgeComm,
// ReadFile.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX  // std::min below, not the macro
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "line/port_calls.hpp"
#include "pty_pair_win32.hpp"

namespace zk::line {
namespace {

using clock_type = std::chrono::steady_clock;

// How long a pair may take to come up or to go down, and how often its device end is
// looked at for what the host wrote (it is read without waiting).
constexpr auto pair_start_limit = std::chrono::seconds{10};
constexpr auto pair_stop_limit = std::chrono::seconds{10};
constexpr millis pair_poll_pause{2};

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

template <class Condition>
bool wait_until(clock_type::duration limit, Condition&& condition) {
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > deadline) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

// A directory of its own for each pair, unique across the processes that run side by
// side: the process id and a counter name it, and CreateDirectoryA refuses a taken name.
std::string make_pair_directory(const std::string& root) {
    static std::atomic<unsigned> counter{0};
    CreateDirectoryA(windows_path(root).c_str(), nullptr);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()), counter++);
        const std::string dir = root + name;
        if (CreateDirectoryA(windows_path(dir).c_str(), nullptr)) {
            return dir;
        }
    }
    return {};
}

// Starts pty_pair.sh for `dir`. Wine runs a Linux program given to CreateProcess
// directly, without a process handle to steer it by: the pair is steered through files.
bool start_pair(const std::string& script, const std::string& dir) {
    std::string command = "setsid /bin/sh \"" + script + "\" \"" + dir + "\"";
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

// The device end of a socat pair. The pair lives while its lifeline file exists: this
// port holds it open with delete-on-close, so the pair also goes when the process ends in
// any way (pty_pair.sh runs in a session of its own, out of reach of signals meant for
// the process). Closing the port lets go of the lifeline and waits until the script has
// stopped socat: from then on the host's terminal is hung up, so its reads and writes fail.
class pair_port final : public device_port {
public:
    pair_port(HANDLE device, HANDLE lifeline, std::string dir, std::string host_name)
        : device_(device), lifeline_(lifeline), dir_(std::move(dir)), host_name_(std::move(host_name)) {}
    ~pair_port() override {
        {
            const std::lock_guard lock(send_mutex_);
            CloseHandle(device_);
        }
        CloseHandle(lifeline_);
        wait_until(pair_stop_limit, [&] { return !exists(dir_); });
    }
    pair_port(const pair_port&) = delete;
    pair_port& operator=(const pair_port&) = delete;

    // The device end is read without waiting, so the wait paces itself with short pauses.
    status receive(bytes& into, millis timeout) override {
        const auto deadline = clock_type::now() + timeout;
        std::uint8_t chunk[4096];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(device_, chunk, sizeof chunk, &n, nullptr)) {
                return status::failed;
            }
            if (n > 0) {
                into.insert(into.end(), chunk, chunk + n);
                return status::ok;
            }
            const auto left = std::chrono::ceil<millis>(deadline - clock_type::now());
            if (left <= millis{0}) {
                return status::ok;
            }
            Sleep(static_cast<DWORD>(std::min(left, pair_poll_pause).count()));
        }
    }

    bool send(std::span<const std::uint8_t> data) override {
        const std::lock_guard lock(send_mutex_);
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = write_some(data.subspan(done));
            if (!n) {
                return false;
            }
            done += *n;
        }
        return true;
    }

    // The terminal's writes wait for room themselves: one write, whatever it took.
    std::optional<std::size_t> send_within(std::span<const std::uint8_t> data, millis timeout) override {
        (void)timeout;
        const std::lock_guard lock(send_mutex_);
        return write_some(data);
    }

    const std::string& host_name() const override { return host_name_; }

private:
    // One write of up to 64 KiB: what it took, or nothing when it failed (the pair is gone).
    std::optional<std::size_t> write_some(std::span<const std::uint8_t> data) {
        std::size_t n = 0;
        if (device_port_calls.write(reinterpret_cast<std::intptr_t>(device_), data.data(),
                                    std::min<std::size_t>(data.size(), 65536), n) != 0) {
            return std::nullopt;
        }
        return n;
    }

    HANDLE device_;
    HANDLE lifeline_;
    std::string dir_;
    std::string host_name_;
    std::mutex send_mutex_;
};

}  // namespace

std::unique_ptr<device_port> open_pty_pair(const pty_options& options, std::string& error) {
    const std::string dir = make_pair_directory(options.pair_root);
    if (dir.empty()) {
        error = "cannot make a directory under " + options.pair_root;
        return nullptr;
    }
    const std::string windows_dir = windows_path(dir);
    const HANDLE lifeline =
        CreateFileA((windows_dir + "\\alive").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lifeline == INVALID_HANDLE_VALUE) {
        RemoveDirectoryA(windows_dir.c_str());
        error = "cannot make " + dir + "/alive";
        return nullptr;
    }
    if (!start_pair(options.pair_script, dir)) {
        CloseHandle(lifeline);
        RemoveDirectoryA(windows_dir.c_str());
        error = "cannot start " + options.pair_script + " (a pair needs Wine and socat)";
        return nullptr;
    }
    // From here on the script removes the directory once the lifeline is gone.
    const auto fail = [&](const std::string& why) {
        CloseHandle(lifeline);
        wait_until(pair_stop_limit, [&] { return !exists(windows_dir); });
        error = why;
        return nullptr;
    };
    const std::string device_path = windows_dir + "\\device";
    const std::string host_name = windows_dir + "\\port";
    if (!wait_until(pair_start_limit, [&] { return exists(device_path) && exists(host_name); })) {
        return fail("socat made no pty pair in " + dir + " (see " + dir + ".log)");
    }
    const HANDLE device = open_terminal(device_path);
    if (device == INVALID_HANDLE_VALUE) {
        return fail("cannot open the device end " + device_path);
    }
    // The device end reads what has arrived and never waits; writes have no time-out.
    COMMTIMEOUTS device_timeouts{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(device, &device_timeouts);
    return std::make_unique<pair_port>(device, lifeline, windows_dir, host_name);
}

}  // namespace zk::line
