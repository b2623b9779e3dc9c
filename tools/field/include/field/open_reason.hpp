// Why a port could not be opened, from the system's error code that the libraries leave
// behind when focus_init or axis_init return null.
#pragma once

#include <string>

namespace zk::field {

// errno, or GetLastError() on Windows; read right after the failed init.
unsigned long last_system_error() noexcept;

// The reason in words, with the code's name and a hint where one helps, for example
// "permission denied (EACCES): the user is not in the group "dialout" that owns /dev/ttyUSB0 ...".
std::string open_failure_reason(const std::string& port, unsigned long code);

}  // namespace zk::field
