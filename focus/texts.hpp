// Error texts of the focus controller library, each with its meaning.
#pragma once

#include "link/error_text.hpp"

namespace zk::focus::text {
using zk::text::port_not_open;  // "串口未打开": serial port not open
using zk::text::send_failed;    // "串口发送失败": serial send failed, no byte written

// Single focus; each is stored only once the port's time-outs are back.
// "single focus failed, device error code: N", N in plain decimal
inline constexpr const char* focus_failed_format = "单次对焦失败，设备错误码:%u";
inline constexpr const char* focus_refused = "单次对焦被设备拒绝";  // single focus refused by the device
inline constexpr const char* focus_timed_out = "单次对焦等待超时";  // timed out waiting for the focus outcome
}  // namespace zk::focus::text
