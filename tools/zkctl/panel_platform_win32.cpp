// Winsock for the panel's server (ws2_32), rand_s for the token, ShellExecute for --open.
#define _CRT_RAND_S
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: it must come before windows.h.
#include <shellapi.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "panel_platform.hpp"

namespace zkctl::panel::sys {
namespace {

// Winsock calls fail until WSAStartup has succeeded in the process, so listen_tcp comes here
// before it creates a socket. The startup runs once even with several threads calling; rc is
// static, so a failure is remembered and reported again on each later call without another
// attempt.
bool winsock_ready(std::string& error) {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] {
        WSADATA data;
        rc = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (rc != 0) {
        error = "Winsock could not be started (" + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

// SOCKET is an unsigned type and socket_id a signed one of the same size, so a handle survives the
// trip both ways.
SOCKET raw(socket_id s) { return static_cast<SOCKET>(s); }

}  // namespace

socket_id listen_tcp(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::uint16_t& bound,
                     std::string& error) {
    if (!winsock_ready(error)) {
        return no_socket;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = "socket failed (" + std::to_string(WSAGetLastError()) + ")";
        return no_socket;
    }
    // No other program may bind the same port while the panel has it.
    const BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        // The error code is read before closesocket, which could replace it.
        error = "cannot listen there (" + std::to_string(WSAGetLastError()) + ")";
        ::closesocket(s);
        return no_socket;
    }
    // For port 0 the system picks the number in bind; a still holds 0 until getsockname overwrites
    // it.
    int size = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    bound = ntohs(a.sin_port);
    return static_cast<socket_id>(s);
}

socket_id accept_within(socket_id listener, int timeout_ms) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(raw(listener), &ready);
    // 2500 ms becomes 2 s and 500000 us. Winsock ignores the first argument of select, hence the
    // 0.
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(0, &ready, nullptr, nullptr, &t) <= 0) {
        return no_socket;
    }
    const SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    // INVALID_SOCKET is translated explicitly, so callers compare with no_socket alone.
    return s == INVALID_SOCKET ? no_socket : static_cast<socket_id>(s);
}

// When the limit passes, recv and send return SOCKET_ERROR, which is -1: receive hands it on as a
// negative number and send_all turns it into false. A value of 0 means no limit.
void set_timeouts(socket_id s, int ms) {
    const DWORD t = static_cast<DWORD>(ms);  // Winsock takes milliseconds here, not a timeval
    ::setsockopt(raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
    ::setsockopt(raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

long receive(socket_id s, char* into, std::size_t size) {
    return ::recv(raw(s), into, static_cast<int>(size), 0);
}

bool send_all(socket_id s, const char* data, std::size_t size) {
    while (size > 0) {
        // send may accept fewer bytes than offered, so the loop moves on by n and offers the rest.
        // After false, part of the data may already have gone out.
        const int n = ::send(raw(s), data, static_cast<int>(size), 0);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void shut_down(socket_id s) { ::shutdown(raw(s), SD_BOTH); }

void close_socket(socket_id s) { ::closesocket(raw(s)); }

bool random_bytes(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        unsigned int v = 0;
        // rand_s is declared only because _CRT_RAND_S is defined above before any include.
        if (rand_s(&v) != 0) {
            return false;
        }
        // Each call yields 32 bits, used lowest byte first. For 6 bytes the first call fills four
        // and the second gives two, its upper half being dropped; the size test keeps the write
        // inside out.
        for (int i = 0; i < 4 && size > 0; ++i, --size) {
            *out++ = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    return true;
}

bool open_browser(const std::string& url, std::string& error) {
    // The returned HINSTANCE is not a real handle, only a number to compare, hence the cast to an
    // integer. The exit of the browser is not awaited.
    const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr,
                                                              SW_SHOWNORMAL));
    if (rc <= 32) {  // ShellExecute's documented failure range
        error = "the default browser could not be started (" + std::to_string(rc) + ")";
        return false;
    }
    return true;
}

}  // namespace zkctl::panel::sys
