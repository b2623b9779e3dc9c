#include <windows.h>

#include "host/console.hpp"

namespace zkctl {

void prepare_console() noexcept { SetConsoleOutputCP(CP_UTF8); }

}  // namespace zkctl
