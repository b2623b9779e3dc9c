// System calls per call, counted exactly: the calls run in a child process that this
// program traces (ptrace), counting from a marker system call before the call to one
// after it, the child's device threads untraced.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calls.hpp"

namespace zk::bench {

struct syscall_counts {
    std::vector<long> per_call;      // one entry per counted call
    std::map<long, long> last_call;  // system call number -> calls, for the last one
};

// Makes a rig in a traced child and counts the system calls of `calls` runs of `call`,
// each after `prepare`. Nothing when the system refuses to trace.
std::optional<syscall_counts> count_syscalls(const std::function<void(rig&)>& prepare,
                                             const std::function<std::int32_t(rig&)>& call, int calls);

// "n" when every counted call made the same number, else "low..high".
std::string per_call_text(const syscall_counts& c);
// "ioctl nanosleep×2 read": the last counted call's system calls by name.
std::string breakdown(const std::map<long, long>& by_number);

}  // namespace zk::bench
