/*
 * Turns a Windows error code into a sentence for the user: common open failures get fixed wording,
 * the rest the system's message. The caller must fetch the code with last_system_error before
 * another API call replaces it, then hand it to open_failure_reason.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "field/open_reason.hpp"

namespace zk::field {

unsigned long last_system_error() noexcept { return GetLastError(); }

namespace {

// The system's own text for `code`, in English where the system has it, without the
// trailing line break.
std::string system_text(DWORD code) {
    char buffer[512] = {};
    // No arguments are passed for placeholders such as %1, so inserts must be ignored. The result
    // is the length without the terminator, or 0 on failure, which leads to the "error N" fallback
    // below.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    // The full stop goes too, since the caller appends " (error N)" to the text.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace

std::string open_failure_reason(const std::string& port, unsigned long code) {
    // No message here names the port; the parameter keeps the signature declared for both
    // platforms.
    static_cast<void>(port);
    const auto e = static_cast<DWORD>(code);
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "no such port (" +
                   std::string(e == ERROR_FILE_NOT_FOUND ? "ERROR_FILE_NOT_FOUND" : "ERROR_PATH_NOT_FOUND") +
                   "): check the name; ports above COM9 need the form \\\\.\\COM10";
        case ERROR_ACCESS_DENIED:
            return "access denied (ERROR_ACCESS_DENIED): the port is in use by another program, or not yours to open";
        case ERROR_SHARING_VIOLATION:
            return "in use (ERROR_SHARING_VIOLATION): another program holds the port";
        case 0:
            return "no reason given";
        default:
            return system_text(e) + " (error " + std::to_string(e) + ")";
    }
}

}  // namespace zk::field
