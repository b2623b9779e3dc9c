/*
 * Formats into a fixed stack buffer, then replaces the caller's string.
 */
#include "link/error_text.hpp"

#include <cstdarg>
#include <cstdio>

namespace zk {

void compose_text(std::string& dest, const char* format, ...) {
    char buffer[composed_text_capacity];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A negative count means formatting failed, so the text becomes empty.
    dest.assign(written < 0 ? "" : buffer);
}

}  // namespace zk
