/*
 * Gives the panel its system services on POSIX: socket options, file limits, random bytes, a
 * private file, a browser start and stop requests. The private file's life spans three functions:
 * one creates it in a folder named after the process, one removes both, and one clears what dead
 * processes left, relying on that same folder name. Stop requests from signals and from the
 * program meet in one atomic flag, which callers have to poll.
 */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "panel/panel_platform.hpp"

extern char** environ;

namespace zk::panel::sys {
namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Does nothing but a lock-free store, because a signal handler may interrupt any code, including
// code that holds a lock.
extern "C" void on_stop_signal(int) { stop_flag.store(true); }

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

constexpr const char* folder_prefix = "zkctl-panel-";

// An unset, empty or relative XDG_RUNTIME_DIR falls back to /tmp. Writing and stale clean-up both
// call this, so they look in the same place.
std::string private_base() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] == '/' ? runtime : "/tmp";
}

}  // namespace

// Lets the port be bound again while old connections on it linger in TIME_WAIT. Returns 0 or the
// errno value.
int claim_listen_port(std::intptr_t native_socket) {
    const int on = 1;
    return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

std::size_t open_file_room(std::size_t wanted) {
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
        return wanted;  // nothing known: the accept path copes with a refusal
    }
    const auto want = static_cast<rlim_t>(wanted);
    if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur < want) {
        rlimit raised = now;
        // The soft limit may rise only as far as the hard one: with 256 soft, 1024 hard and 4096
        // wanted, it becomes 1024 and 1024 is returned. If setrlimit fails, the old soft limit is
        // the answer.
        raised.rlim_cur = now.rlim_max == RLIM_INFINITY || now.rlim_max > want ? want : now.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            now = raised;
        }
    }
    return now.rlim_cur == RLIM_INFINITY || now.rlim_cur >= want ? wanted : static_cast<std::size_t>(now.rlim_cur);
}

bool random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        // A larger request fails as a whole, so 600 bytes are fetched as 256, 256 and 88.
        const std::size_t piece = size < 256 ? size : 256;  // getentropy's limit
        if (::getentropy(out, piece) != 0) {
            return false;
        }
        out += piece;
        size -= piece;
    }
    return true;
}

std::string write_private_file(const std::string& name, const std::string& content, std::string& error) {
    // The user's runtime folder when there is one (mode 0700 by definition), else /tmp;
    // either way a folder of our own with mode 0700 and a file with mode 0600 in it. The
    // folder's name carries the process, so that a later run can tell it is left over.
    const std::string base = private_base();
    std::string folder = base + "/" + folder_prefix + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on folder holds the real name.
    if (::mkdtemp(folder.data()) == nullptr) {
        error = "cannot make a private folder in " + base + ": " + std::strerror(errno);
        return {};
    }
    const auto path = folder + "/" + name;
    // O_EXCL makes the open fail if the name already exists, so an existing file is never
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::rmdir(folder.c_str());
        return {};
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write may take only part of the data, so the loop moves on by what was accepted. After a
        // failure the partial file goes, together with its folder.
        const auto n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            remove_private_file(path);
            return {};
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

void remove_private_file(const std::string& path) {
    if (path.empty()) {
        return;
    }
    ::unlink(path.c_str());
    ::rmdir(folder_of(path).c_str());
}

void remove_stale_private_files(const std::string& name) {
    const std::string base = private_base();
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::string prefix = folder_prefix;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string folder = entry->d_name;
        if (folder.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // zkctl-panel-PID-XXXXXX: the digits up to the next dash.
        const auto dash = folder.find('-', prefix.size());
        // In zkctl-panel-4321-Ab12Cd the prefix is 12 long and the next dash is at 16, which
        // leaves 4321. Without a second dash the result is empty and the entry is skipped.
        const auto digits = folder.substr(prefix.size(), dash == std::string::npos ? 0 : dash - prefix.size());
        // Nine digits at most keep the number within a 32-bit long, so stol cannot throw.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(digits));
        const auto path = base + "/" + folder;
        // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH counts as
        // gone; EPERM means it runs under another user.
        struct stat st {};
        // Only a real folder of this user's, of a process that is gone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || pid <= 0 ||
            !(::kill(pid, 0) != 0 && errno == ESRCH)) {
            continue;
        }
        ::unlink((path + "/" + name).c_str());
        ::rmdir(path.c_str());
    }
    ::closedir(dir);
}

bool open_in_browser(const std::string& path, std::string& error) {
    // xdg-open hands the file to the desktop's browser and returns; its own output would
    // mix with the panel's, so it goes to /dev/null.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = path;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, program.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        error = std::string("cannot start xdg-open: ") + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xdg-open found no browser to start";
        return false;
    }
    return true;
}

void catch_stop_requests() {
    // The zeroed flags leave out SA_RESTART, so a signal can end a blocking call with EINTR.
    struct sigaction a {};
    a.sa_handler = on_stop_signal;
    sigemptyset(&a.sa_mask);
    ::sigaction(SIGINT, &a, nullptr);
    ::sigaction(SIGTERM, &a, nullptr);
    ::sigaction(SIGHUP, &a, nullptr);  // the terminal went away: the operator is gone too
}

bool stop_requested() noexcept { return stop_flag.load(); }

void request_stop() noexcept { stop_flag.store(true); }

// The signal handler here returns at once and does not wait for the clean-up, so there is nothing
// to wake.
void stop_done() noexcept {}

}  // namespace zk::panel::sys
