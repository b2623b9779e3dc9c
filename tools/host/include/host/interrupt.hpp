// Ctrl-C: a long wait notices it between the library's bounded calls and stops cleanly.
#pragma once

namespace zk::host {

void catch_interrupt();
[[nodiscard]] bool interrupted() noexcept;

}  // namespace zk::host
