// Why a port could not be opened, from the system's error code that the libraries leave
// behind when focus_init or axis_init return null.
#pragma once

#include <string>

#include "host/json.hpp"

namespace zk::field {

// errno, or GetLastError() on Windows; read right after the failed init.
unsigned long last_system_error() noexcept;

// The reason in words, with the code's name and a hint where one helps, for example
// "permission denied (EACCES): the user is not in the group "dialout" that owns /dev/ttyUSB0 ...".
std::string open_failure_reason(const std::string& port, unsigned long code);

// A focus_init or axis_init that returned null, as zkctl --json reports it in the shape of
// a call: {"device":"focus","call":"focus_init","args":["/dev/ttyUSB0"],"result":null,
// "ok":false,"meaning":"the port could not be opened","system_error":13,"reason":"...",
// "error":null,"error_en":null}.
struct open_failure {
    std::string device;  // "focus" or "axis"
    std::string call;    // "focus_init"
    std::string port;
    unsigned long code = 0;  // last_system_error() right after the call
    std::string reason;      // open_failure_reason(port, code)
};
void to_json(host::json& j, const open_failure& f);

}  // namespace zk::field
