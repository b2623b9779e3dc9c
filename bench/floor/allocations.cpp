#include "allocations.hpp"

#include <atomic>
#include <new>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);

namespace {

// Atomic, though per thread, so that the compiler keeps every access in place: it may take
// an allocation for a call that touches nothing else and move plain accesses across it.
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<bool> counting{false};
__attribute__((tls_model("initial-exec"))) thread_local std::atomic<std::size_t> counted{0};

void count_allocation() {
    if (counting.load(std::memory_order_relaxed)) {
        counted.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

// Exported whatever the default visibility, or the libraries would not see them.
#define ZK_INTERPOSED __attribute__((visibility("default")))

extern "C" ZK_INTERPOSED void* malloc(std::size_t size) noexcept {
    count_allocation();
    return __libc_malloc(size);
}
extern "C" ZK_INTERPOSED void* calloc(std::size_t count, std::size_t size) noexcept {
    count_allocation();
    return __libc_calloc(count, size);
}
extern "C" ZK_INTERPOSED void* realloc(void* block, std::size_t size) noexcept {
    count_allocation();
    return __libc_realloc(block, size);
}

namespace zk::bench {

void start_counting() noexcept {
    counted = 0;
    counting = true;
}

std::size_t stop_counting() noexcept {
    counting = false;
    return counted.load();
}

bool counter_sees_operator_new() {
    start_counting();
    void* volatile block = ::operator new(16);  // volatile: not optimised away
    ::operator delete(block);
    return stop_counting() == 1;
}

}  // namespace zk::bench
