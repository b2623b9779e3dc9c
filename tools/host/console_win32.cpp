/*
 * Switches the console's output code page to UTF-8.
 */
#include <windows.h>

#include "host/console.hpp"

namespace zk::host {

void prepare_console() noexcept { SetConsoleOutputCP(CP_UTF8); }

}  // namespace zk::host
