// What the panel needs from the system: its listening port, random bytes for the session
// token, a file only this user can read, the default browser, and the requests to stop
// (Ctrl-C, SIGTERM, closing the console window). One file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk::panel::sys {

// Sets up an opened, not yet bound listening socket: on POSIX the port may be bound again
// at once after an earlier panel (SO_REUSEADDR); on Windows no other program may bind the
// same port while the panel has it (SO_EXCLUSIVEADDRUSE). 0, or the system's error code.
int claim_listen_port(std::intptr_t native_socket);

// How many descriptors the process may have open, after asking for `wanted` if it may
// have fewer: POSIX raises its soft limit towards the hard one; Windows sockets have no
// such limit, so it gives `wanted`.
std::size_t open_file_room(std::size_t wanted);

// Fills `out` from the system's random source; false when it is not available.
bool random_bytes(std::uint8_t* out, std::size_t size);

// Writes `content` into a new file `name` in a new folder that only this user may enter
// and read, and returns the file's path; empty with `error` set when it cannot.
std::string write_private_file(const std::string& name, const std::string& content, std::string& error);
// Removes what write_private_file made.
void remove_private_file(const std::string& path);
// Removes what write_private_file made in earlier runs of this user that ended without
// removing it (killed, or crashed): the folders, named by their process, of processes
// that are gone.
void remove_stale_private_files(const std::string& name);

// Starts the desktop's default browser on the file at `path`; false with `error` set.
bool open_in_browser(const std::string& path, std::string& error);

// From now on Ctrl-C, SIGTERM (POSIX) and closing the console, logging off or shutting
// down (Windows) set the flag that stop_requested returns. On Windows the closing of the
// console then waits, as long as the system allows, for stop_done.
void catch_stop_requests();
[[nodiscard]] bool stop_requested() noexcept;
// Asks for the stop from within the program (a fatal error of the server).
void request_stop() noexcept;
// The panel has switched off what it switched on and closed the ports.
void stop_done() noexcept;

}  // namespace zk::panel::sys
