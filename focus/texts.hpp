// Error texts of the focus controller library, each with its meaning.
#pragma once

#include "serial_link/error_text.hpp"

namespace zorvane::text {
using serial_link::text::port_not_open;  // "串口未打开": serial port not open
using serial_link::text::send_failed;    // "串口发送失败": serial send failed, no byte written
}  // namespace zorvane::text
