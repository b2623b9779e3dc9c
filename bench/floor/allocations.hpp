// Heap allocations counted on the measuring thread only: malloc, calloc and realloc are
// interposed by this program, which also catches what the shared libraries allocate,
// through operator new or not.
#pragma once

#include <cstddef>

namespace zk::bench {

// Counts from zero until stop_counting(), which returns the count.
void start_counting() noexcept;
std::size_t stop_counting() noexcept;

// True when an operator new on this thread is counted once: the counter sees C++.
bool counter_sees_operator_new();

}  // namespace zk::bench
