// Ctrl-C: a long wait notices it between the library's bounded calls and stops cleanly.
#pragma once

namespace zkctl {

void catch_interrupt();
[[nodiscard]] bool interrupted() noexcept;

}  // namespace zkctl
