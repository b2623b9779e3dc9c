// The per-handle error text and the texts both libraries share.
//
// A handle's text is replaced whole by each failure that stores one, never appended to,
// never cleared by a success. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <string>

#if defined(__GNUC__)
#define ZK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZK_PRINTF(fmt, args)
#endif

namespace zk {

namespace text {
inline constexpr const char* null_handle = "null handle";   // what the error-text calls give for a null handle
inline constexpr const char* port_not_open = "串口未打开";  // serial port not open
inline constexpr const char* send_failed = "串口发送失败";  // serial send failed
}  // namespace text

// Size of the buffer a text with a number is composed in: at most 95 bytes and the NUL.
inline constexpr std::size_t composed_text_capacity = 96;

// Composes printf-style into the 96-byte buffer and replaces `dest` with the result.
// A longer text would be cut at 95 bytes; the library composes none that long.
void compose_text(std::string& dest, const char* format, ...) ZK_PRINTF(2, 3);

}  // namespace zk
