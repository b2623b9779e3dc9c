#include "host/console.hpp"

namespace zk::host {

void prepare_console() noexcept {}

}  // namespace zk::host
