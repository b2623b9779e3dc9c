// What the panel needs from the system: TCP sockets, random bytes for the session token,
// and the default browser. One file per platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zkctl::panel::sys {

using socket_id = std::intptr_t;
inline constexpr socket_id no_socket = -1;

// A listening TCP socket on the IPv4 address (network order bytes) and port; `bound`
// gets the port it listens on (chosen by the system for 0). no_socket with `error` set.
socket_id listen_tcp(const std::array<std::uint8_t, 4>& address, std::uint16_t port, std::uint16_t& bound,
                     std::string& error);
// The next connection, waiting at most `timeout_ms`; no_socket when none came.
socket_id accept_within(socket_id listener, int timeout_ms);
// Receiving and sending on `s` give up after `ms` without progress.
void set_timeouts(socket_id s, int ms);
// Bytes received (> 0), 0 when the peer closed, < 0 on failure or time-out.
long receive(socket_id s, char* into, std::size_t size);
bool send_all(socket_id s, const char* data, std::size_t size);
// Ends both directions, so that a thread blocked on `s` returns.
void shut_down(socket_id s);
void close_socket(socket_id s);

// Fills `out` from the system's random source; false when it is not available.
bool random_bytes(std::uint8_t* out, std::size_t size);

// Starts the desktop's default browser on `url`; false with `error` set when it cannot.
bool open_browser(const std::string& url, std::string& error);

}  // namespace zkctl::panel::sys
