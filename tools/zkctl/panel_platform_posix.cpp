/*
 * Wraps Linux socket, random and process-spawning calls in free functions that keep no state
 * between calls. A descriptor from listen_tcp goes to accept_within; the socket that comes back
 * takes its limits from set_timeouts, and receive and send_all then work within them. Failures
 * come back as return values, with a text in error only where a function takes one.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "panel_platform.hpp"

extern char** environ;

namespace zkctl::panel::sys {

socket_id listen_tcp(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::uint16_t& bound,
                     std::string& error) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return no_socket;
    }
    // SO_REUSEADDR has to be set before bind: without it a restart on the same port can fail while
    // old connections are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        // The text is built before close, which could overwrite errno.
        error = std::string("cannot listen there: ") + std::strerror(errno);
        ::close(s);
        return no_socket;
    }
    // Port 0 turns into a real port number in bind, so the number is read back from the socket.
    socklen_t size = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    bound = ntohs(a.sin_port);
    return s;
}

socket_id accept_within(socket_id listener, int timeout_ms) {
    pollfd p{static_cast<int>(listener), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return no_socket;
    }
    const int s = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return s < 0 ? no_socket : s;
}

void set_timeouts(socket_id s, int ms) {
    // 2500 ms becomes 2 s and 500000 us.
    timeval t{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

long receive(socket_id s, char* into, std::size_t size) {
    for (;;) {
        const auto n = ::recv(static_cast<int>(s), into, size, 0);
        // A signal is not a failure of the connection; a time-out gives another errno and is
        // returned as a negative number.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(n);
    }
}

bool send_all(socket_id s, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL: a client that went away gives EPIPE here, not a SIGPIPE.
        const auto n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // send may take only part of the data: if it takes 600 of 1000 bytes, the next round
        // offers the last 400.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor stays allocated, so close_socket still has to follow.
void shut_down(socket_id s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void close_socket(socket_id s) { ::close(static_cast<int>(s)); }

bool random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const std::size_t piece = size < 256 ? size : 256;  // getentropy's limit
        if (::getentropy(out, piece) != 0) {
            return false;
        }
        out += piece;
        size -= piece;
    }
    return true;
}

bool open_browser(const std::string& url, std::string& error) {
    // xdg-open hands the URL to the desktop's browser and returns; its own output would
    // mix with the panel's, so it goes to /dev/null.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    // No shell is involved, so an & in the URL arrives unchanged. The null pointer ends the list.
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawnp returns the error number itself, so errno is not used here.
    if (rc != 0) {
        error = std::string("cannot start xdg-open: ") + std::strerror(rc);
        return false;
    }
    // Waiting reaps the child, which would otherwise stay a zombie, and yields the exit code.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xdg-open found no browser to start";
        return false;
    }
    return true;
}

}  // namespace zkctl::panel::sys
