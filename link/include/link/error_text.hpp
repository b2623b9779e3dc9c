// The per-handle error text, the records of the libraries' text and result tables, and
// the texts both libraries share.
//
// A handle's text is replaced whole by each failure that stores one, never appended to,
// never cleared by a success. All texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define ZK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZK_PRINTF(fmt, args)
#endif

namespace zk {

// One error text: a short identifier, the text byte for byte (UTF-8), and its English
// gloss. A `format` text is a printf format with one %u; its gloss has N for the number.
struct text_entry {
    const char* id;
    const char* text;
    const char* gloss;
    bool format = false;
};

// One result code: its value, the name of its macro in the public header, its gloss.
struct result_entry {
    std::int32_t code;
    const char* name;
    const char* gloss;
};

// A negative result that always comes with a text of its own when `call` returns it; a
// null `call` stands for every call of the library. Any other negative result leaves the
// handle's text as it was, so a host shows the text only when the call changed it.
struct text_rule {
    const char* call;  // the export, "focus_single_focus"; null for every call
    std::int32_t result;
};

// A result_entry named after the macro that gives its value.
#define ZK_RESULT_ENTRY(macro, gloss) \
    ::zk::result_entry { macro, #macro, gloss }

// The texts both libraries give.
namespace text {
// What the error-text calls give for a null handle.
inline constexpr text_entry null_handle{"null_handle", "null handle", "null handle"};
inline constexpr text_entry port_not_open{"port_not_open", "串口未打开", "serial port not open or gone"};
// The write moved no byte (or failed).
inline constexpr text_entry send_failed{"send_failed", "串口发送失败", "serial send failed"};
}  // namespace text

// Size of the buffer a text with a number is composed in: at most 95 bytes and the NUL.
inline constexpr std::size_t composed_text_capacity = 96;

// Composes printf-style into the 96-byte buffer and replaces `dest` with the result.
// A longer text would be cut at 95 bytes; the library composes none that long.
void compose_text(std::string& dest, const char* format, ...) ZK_PRINTF(2, 3);

}  // namespace zk
