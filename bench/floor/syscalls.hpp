// System calls per call, counted exactly: the calls run in a child process that this
// program traces (ptrace), counting from a marker system call before each call to one
// after it, the child's device threads untraced. The heap's own calls (brk, mmap, munmap,
// mremap, madvise) are left out: allocations are counted on their own, and when malloc
// asks the system for memory is the allocator's business.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calls.hpp"

namespace zk::bench {

struct syscall_count {
    long total = 0;
    std::map<long, long> by_number;    // system call number -> calls
    [[nodiscard]] long reads() const;  // one a poll in every wait
};

// One counted call, after its (uncounted) preparation.
struct counted_step {
    std::function<void(rig&)> prepare;
    std::function<std::int32_t(rig&)> call;
};

// Makes a rig in a traced child and counts the system calls of each step in turn.
// Nothing when the system refuses to trace.
std::optional<std::vector<syscall_count>> count_syscalls(const std::vector<counted_step>& steps);

// "ioctl nanosleep×2 read": a call's system calls by name.
std::string breakdown(const std::map<long, long>& by_number);

}  // namespace zk::bench
