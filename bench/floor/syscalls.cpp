/*
 * Counts the system calls of a function by running it in a forked child and stepping that child
 * from one system call stop to the next. count_syscalls() holds both sides: the child stops
 * itself, then brackets each call with marker(), while the parent switches counting on and off at
 * those markers. per_call_text() and breakdown() turn the resulting counts into text.
 */
#include "syscalls.hpp"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>

namespace zk::bench {
namespace {

// The marker around each counted call: a system call that nothing on these paths makes.
void marker() { (void)syscall(SYS_getppid); }

// A number outside the table is still reported, as "#" and its digits.
std::string syscall_name(long number) {
    static const std::map<long, const char*> names = {
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_ioctl, "ioctl"},
        {SYS_openat, "openat"},
        {SYS_close, "close"},
        {SYS_flock, "flock"},
        {SYS_fcntl, "fcntl"},
        {SYS_poll, "poll"},
        {SYS_ppoll, "ppoll"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_clock_gettime, "clock_gettime"},
        {SYS_futex, "futex"},
        {SYS_mmap, "mmap"},
        {SYS_munmap, "munmap"},
        {SYS_brk, "brk"},
    };
    const auto found = names.find(number);
    if (found != names.end()) {
        return found->second;
    }
    // Built in two steps: GCC 12 warns of an overlap in "#" + std::to_string(...).
    std::string name = "#";
    name += std::to_string(number);
    return name;
}

}  // namespace

std::optional<syscall_counts> count_syscalls(const std::function<void(rig&)>& prepare,
                                             const std::function<std::int32_t(rig&)>& call, int calls) {
    const pid_t child = fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        // Stops the child until the parent has set its tracing options.
        raise(SIGSTOP);
        {
            // Built after the fork, because threads do not survive one. The inner block destroys
            // the rig before _exit(), which runs no destructors.
            rig r;
            for (int i = 0; i < calls; ++i) {
                prepare(r);
                marker();
                (void)call(r);
                marker();
            }
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        return std::nullopt;
    }
    // TRACESYSGOOD sets bit 0x80 in the signal of system call stops, which tells them from a real
    // SIGTRAP; EXITKILL ends the child if this process dies.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(static_cast<std::intptr_t>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
    syscall_counts counts;
    bool inside = false;
    long count = 0;
    std::map<long, long> by_number;
    int pass_signal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(pass_signal))) !=
            0) {
            break;
        }
        pass_signal = 0;
        if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // Other signals are handed on to the child at the next resume; SIGSTOP is swallowed,
            // or it would stop the child again.
            pass_signal = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        // Each system call stops the child on entry and on exit; counting entries alone keeps it
        // from counting twice.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY) {
            continue;
        }
        const auto number = static_cast<long>(info.entry.nr);
        // Markers come in pairs and are not counted themselves: marker, write, nanosleep, read,
        // marker stores 3. Calls made by prepare() fall outside a pair and are ignored.
        if (number == SYS_getppid) {
            if (inside) {
                counts.per_call.push_back(count);
                counts.last_call = by_number;
            }
            inside = !inside;
            count = 0;
            by_number.clear();
        } else if (inside) {
            ++count;
            ++by_number[number];
        }
    }
    // A partial count is discarded: the child must have exited with 0 and left one entry per call.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || counts.per_call.size() != static_cast<std::size_t>(calls)) {
        return std::nullopt;
    }
    return counts;
}

// Needs at least one entry; {4, 6, 5} gives "4..6".
std::string per_call_text(const syscall_counts& c) {
    const auto [low, high] = std::minmax_element(c.per_call.begin(), c.per_call.end());
    return *low == *high ? std::to_string(*low) : std::to_string(*low) + ".." + std::to_string(*high);
}

// The order is that of the system call numbers, not the order in which the calls were made.
std::string breakdown(const std::map<long, long>& by_number) {
    std::string out;
    for (const auto& [number, calls] : by_number) {
        if (!out.empty()) {
            out += ' ';
        }
        out += syscall_name(number);
        if (calls > 1) {
            out += "×";
            out += std::to_string(calls);
        }
    }
    return out;
}

}  // namespace zk::bench
