#include "host/console.hpp"

namespace zkctl {

void prepare_console() noexcept {}

}  // namespace zkctl
