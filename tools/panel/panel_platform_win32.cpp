// rand_s for the token, the user's own temporary folder for the launch file, ShellExecute
// for --open, SetConsoleCtrlHandler for Ctrl-C and the closing of the console.
#define _CRT_RAND_S
#include <windows.h>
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

}  // namespace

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
    const std::string folder = std::string(temp) + "zkctl-panel-" + std::to_string(::GetCurrentProcessId()) + "-" +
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
