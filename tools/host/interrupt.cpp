/*
 * Turns SIGINT and SIGTERM into one atomic flag that interrupted() reads; nothing here clears it,
 * so once set it stays set.
 */
#include "host/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace zk::host {
namespace {

std::atomic<bool> flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int) { flag.store(true); }

}  // namespace

void catch_interrupt() {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
}

bool interrupted() noexcept { return flag.load(); }

}  // namespace zk::host
