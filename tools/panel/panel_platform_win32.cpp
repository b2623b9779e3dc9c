// SO_EXCLUSIVEADDRUSE for the listening port, rand_s for the token, the user's own temporary folder for the launch
// file, ShellExecute for --open, SetConsoleCtrlHandler for Ctrl-C and the closing of the console.
#define _CRT_RAND_S
// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <windows.h>
#include <winsock2.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "panel/panel_platform.hpp"

namespace zk::panel::sys {
namespace {

std::atomic<bool> stop_flag{false};
HANDLE stopped_event = nullptr;
// Windows ends the process when the handler of a console close returns, and in any case
// some 5 s after the event: the handler waits for the clean-up at most this long.
constexpr DWORD close_wait_ms = 4500;

BOOL WINAPI on_console_event(DWORD event) {
    stop_flag.store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (stopped_event != nullptr) {
            ::WaitForSingleObject(stopped_event, close_wait_ms);
        }
    }
    return TRUE;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

constexpr const char* folder_prefix = "zkctl-panel-";

// Whether a process of this number still runs (a number taken again by another process
// counts as running: its folder is then left alone).
bool process_runs(DWORD pid) {
    const HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (p == nullptr) {
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool runs = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    ::CloseHandle(p);
    return runs;
}

}  // namespace

int claim_listen_port(std::intptr_t native_socket) {
    const BOOL on = TRUE;
    const auto s = static_cast<SOCKET>(native_socket);
    return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0
               ? 0
               : ::WSAGetLastError();
}

std::size_t open_file_room(std::size_t wanted) { return wanted; }

bool random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        unsigned int v = 0;
        if (rand_s(&v) != 0) {
            return false;
        }
        for (int i = 0; i < 4 && size > 0; ++i, --size) {
            *out++ = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    return true;
}

std::string write_private_file(const std::string& name, const std::string& content, std::string& error) {
    // The user's temporary folder, which other users cannot read, and a folder of our own
    // in it, named by the process and the time.
    char temp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) {
        error = "no temporary folder";
        return {};
    }
    const std::string folder = std::string(temp) + folder_prefix + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(::GetTickCount64());
    if (!::CreateDirectoryA(folder.c_str(), nullptr)) {
        error = "cannot make the folder " + folder + " (" + std::to_string(::GetLastError()) + ")";
        return {};
    }
    const std::string path = folder + "\\" + name;
    const HANDLE f = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = "cannot write " + path + " (" + std::to_string(::GetLastError()) + ")";
        ::RemoveDirectoryA(folder.c_str());
        return {};
    }
    DWORD written = 0;
    const BOOL ok = ::WriteFile(f, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(f);
    if (!ok || written != content.size()) {
        error = "cannot write " + path;
        remove_private_file(path);
        return {};
    }
    return path;
}

void remove_private_file(const std::string& path) {
    if (path.empty()) {
        return;
    }
    ::DeleteFileA(path.c_str());
    ::RemoveDirectoryA(folder_of(path).c_str());
}

void remove_stale_private_files(const std::string& name) {
    // The user's temporary folder is the user's own; the folders are named
    // zkctl-panel-PID-TICKS.
    char temp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof temp, temp);
    if (n == 0 || n > MAX_PATH) {
        return;
    }
    const std::string base(temp);
    WIN32_FIND_DATAA found;
    const HANDLE find = ::FindFirstFileA((base + folder_prefix + "*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string prefix = folder_prefix;
    do {
        const std::string folder = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            continue;
        }
        const auto dash = folder.find('-', prefix.size());
        const auto digits = folder.substr(prefix.size(), dash == std::string::npos ? 0 : dash - prefix.size());
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos ||
            process_runs(static_cast<DWORD>(std::stoul(digits)))) {
            continue;
        }
        ::DeleteFileA((base + folder + "\\" + name).c_str());
        ::RemoveDirectoryA((base + folder).c_str());
    } while (::FindNextFileA(find, &found));
    ::FindClose(find);
}

bool open_in_browser(const std::string& path, std::string& error) {
    const auto rc =
        reinterpret_cast<INT_PTR>(::ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {  // ShellExecute's documented failure range
        error = "the default browser could not be started (" + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

void catch_stop_requests() {
    stopped_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() noexcept { return stop_flag.load(); }

void request_stop() noexcept { stop_flag.store(true); }

void stop_done() noexcept {
    if (stopped_event != nullptr) {
        ::SetEvent(stopped_event);
    }
}

}  // namespace zk::panel::sys
