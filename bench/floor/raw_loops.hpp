// The raw loops: each wait and exchange of the libraries written straight on the
// descriptor, with what the library must do and nothing more: the purge before a
// command's write, the same pauses and reads, the frame checks, and for single focus the
// deadline clock looked at before every pass.
//
// A slowdown makes a deliberately slower copy of a loop, for the benchmark's self-check:
// allocations and a pause in every poll, extra system calls per exchange, per poll or in
// close, an allocation or busy time per move. The plain loops take none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelmir.h"
#include "zorvane.h"

namespace zk::bench {

using bytes = std::vector<std::uint8_t>;

struct slowdown {
    int allocations_per_poll = 0;
    std::uint32_t pause_us_per_poll = 0;
    bool extra_syscall = false;       // one more system call before each write
    int extra_syscall_from_poll = 0;  // one more in every poll from this one on (1: every poll); 0: none
    bool extra_syscall_in_close = false;
    int allocations_per_move = 0;
    std::uint32_t busy_ns_per_move = 0;
};

inline constexpr slowdown none{};

int open_raw(const std::string& port);

int raw_exchange(int fd, const bytes& command, const slowdown& s = none);
int raw_query_result(int fd, focus_result& out, const slowdown& s = none);
int raw_sys_info(int fd, const bytes& command, focus_sys_info& out, const slowdown& s = none);
int raw_single_focus(int fd, const bytes& command, std::uint32_t timeout_ms, const slowdown& s = none);
int raw_read_upload(int fd, axis_upload_data& out, const slowdown& s = none);
int raw_move(int fd, const bytes& frame, const slowdown& s = none);
// What focus_init and focus_close must do on the line: open, read the settings, lock, take
// it exclusively and make it raw; then let it go and put the settings back.
int raw_init_close(const std::string& port, const slowdown& s = none);

}  // namespace zk::bench
