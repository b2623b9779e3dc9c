// Why an open failed: when focus_init or axis_init returns null for a port that cannot be
// opened, the system's reason is still in errno (POSIX) or GetLastError() (Windows).
// Through the C interface of both libraries only.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kelmir.h"
#include "virtual_serial_line.hpp"
#include "zorvane.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#endif

namespace {

using zk::test::virtual_serial_line;

// One library's init on `name`: true when it returned null; `reason` is then the system's
// error code read right after the call.
using init_call = bool (*)(const std::string& name, unsigned long& reason);

#if defined(_WIN32)
void clear_reason() { SetLastError(0); }
unsigned long read_reason() { return GetLastError(); }
#else
void clear_reason() { errno = 0; }
unsigned long read_reason() { return static_cast<unsigned long>(errno); }
#endif

bool focus_refused(const std::string& name, unsigned long& reason) {
    clear_reason();
    focus_handle_t* h = focus_init(name.c_str());
    reason = read_reason();
    focus_close(h);
    return h == nullptr;
}

bool axis_refused(const std::string& name, unsigned long& reason) {
    clear_reason();
    axis_handle_t* h = axis_init(name.c_str(), 0x3C, nullptr);
    reason = read_reason();
    axis_close(h);
    return h == nullptr;
}

const struct {
    const char* label;
    init_call init;
} libraries[] = {{"focus_init", focus_refused}, {"axis_init", axis_refused}};

#if !defined(_WIN32)

// Runs the init as a user without privileges: in a child that drops root's when the tests
// run as root (root passes every permission and TIOCEXCL), in this process otherwise.
bool refused_unprivileged(init_call init, const std::string& name, unsigned long& reason) {
    if (geteuid() != 0) {
        return init(name, reason);
    }
    const pid_t child = fork();
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(254);
        }
        unsigned long r = 0;
        const bool refused = init(name, r);
        _exit(refused ? static_cast<int>(r & 0xFFU) : 255);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        reason = 0;
        return false;
    }
    reason = static_cast<unsigned long>(WEXITSTATUS(status));
    return reason != 255 && reason != 254;
}

TEST(OpenReason, StaysInErrnoAfterInitReturnsNull) {
    char file_name[] = "/tmp/zk_open_reason_XXXXXX";
    const int fd = mkstemp(file_name);
    ASSERT_GE(fd, 0);
    ::close(fd);

    struct row {
        const char* label;
        int expected;
        bool unprivileged;
        // Prepares the name the library opens; the line and a holding handle are there for
        // the rows that use them.
        std::function<std::string(virtual_serial_line&, focus_handle_t*&)> prepare;
    };
    const row rows[] = {
        {"missing", ENOENT, false,
         [](virtual_serial_line&, focus_handle_t*&) { return std::string("/dev/zk-no-such-port"); }},
        {"character device that is not a terminal", ENOTTY, false,
         [](virtual_serial_line&, focus_handle_t*&) { return std::string("/dev/null"); }},
        {"regular file", ENOTTY, false, [&](virtual_serial_line&, focus_handle_t*&) { return std::string(file_name); }},
        {"held by another handle of this library", EBUSY, false,
         [](virtual_serial_line& line, focus_handle_t*& holder) {
             holder = focus_init(line.port_name().c_str());
             return line.port_name();
         }},
        {"held by another program with TIOCEXCL", EBUSY, true,
         [](virtual_serial_line& line, focus_handle_t*&) {
             chmod(line.port_name().c_str(), 0666);
             ioctl(line.terminal_fd(), TIOCEXCL);
             return line.port_name();
         }},
        {"no permission to open the port", EACCES, true,
         [](virtual_serial_line& line, focus_handle_t*&) {
             chmod(line.port_name().c_str(), 0);
             return line.port_name();
         }},
    };
    for (const auto& r : rows) {
        for (const auto& lib : libraries) {
            SCOPED_TRACE(std::string(r.label) + ", " + lib.label);
            virtual_serial_line line;
            focus_handle_t* holder = nullptr;
            const std::string name = r.prepare(line, holder);
            unsigned long reason = 0;
            const bool refused = r.unprivileged ? refused_unprivileged(lib.init, name, reason) : lib.init(name, reason);
            focus_close(holder);
            EXPECT_TRUE(refused);
            EXPECT_EQ(reason, static_cast<unsigned long>(r.expected)) << "errno " << reason;
        }
    }
    ::unlink(file_name);
}

#else

TEST(OpenReason, StaysInGetLastErrorAfterInitReturnsNull) {
    char dir[MAX_PATH];
    char held[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0U);
    ASSERT_NE(GetTempFileNameA(dir, "zko", 0, held), 0U);
    // Held without sharing by another opener: Wine keeps share modes on files (not on its
    // serial devices), and CreateFileA takes the same arguments for both.
    const HANDLE holder = CreateFileA(held, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    const struct {
        const char* label;
        std::string name;
        DWORD expected;
    } rows[] = {
        {"missing file", std::string(dir) + "zk-no-such-port", ERROR_FILE_NOT_FOUND},
        {"missing directory", "Z:\\zk-no-such-dir\\port", ERROR_PATH_NOT_FOUND},
        {"held by another opener without sharing", held, ERROR_SHARING_VIOLATION},
    };
    for (const auto& r : rows) {
        for (const auto& lib : libraries) {
            SCOPED_TRACE(std::string(r.label) + ", " + lib.label);
            unsigned long reason = 0;
            EXPECT_TRUE(lib.init(r.name, reason));
            EXPECT_EQ(reason, static_cast<unsigned long>(r.expected));
        }
    }
    CloseHandle(holder);
    DeleteFileA(held);
}

#endif

}  // namespace
