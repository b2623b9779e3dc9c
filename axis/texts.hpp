// Error texts of the motion platform library, each with its meaning.
#pragma once

#include "link/error_text.hpp"

namespace zk::axis::text {
using zk::text::port_not_open;  // "串口未打开": serial port not open
using zk::text::send_failed;    // "串口发送失败": serial send failed

inline constexpr const char* x_beyond_limit = "X轴超出限位";  // X axis beyond its limit
inline constexpr const char* y_beyond_limit = "Y轴超出限位";  // Y axis beyond its limit
inline constexpr const char* z_beyond_limit = "Z轴超出限位";  // Z axis beyond its limit

inline constexpr const char* no_upload_frame = "未找到上传帧";  // no upload frame found
inline constexpr const char* crc_failed = "CRC校验失败";        // CRC test failed
inline constexpr const char* payload_too_short = "载荷不足";    // payload too short
}  // namespace zk::axis::text
