/*
 * Counts the system calls each step makes by running the steps in a forked child traced with
 * ptrace. The child brackets each measured call with a marker system call; the parent watches
 * system-call entries and opens or closes a count at each marker. A result is returned only if the
 * child exits cleanly with one count per step, otherwise nothing. breakdown turns the counts by
 * number into readable text.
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

// Left out of the counts because whether an allocation reaches the kernel depends on the state of
// the heap. The test is by number alone, so any mmap is left out, whatever its purpose.
bool heap_call(long number) {
    return number == SYS_brk || number == SYS_mmap || number == SYS_munmap || number == SYS_mremap ||
           number == SYS_madvise;
}

// A number missing from the table is shown as itself, such as "#999".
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

long syscall_count::reads() const {
    const auto found = by_number.find(SYS_read);
    return found != by_number.end() ? found->second : 0;
}

std::optional<std::vector<syscall_count>> count_syscalls(const std::vector<counted_step>& steps) {
    const pid_t child = fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(3);
        }
        // Stops the child so the parent can set its trace options before any step runs.
        raise(SIGSTOP);
        {
            // The inner scope destroys the rig before _exit, which runs no destructors.
            rig r;
            for (const auto& step : steps) {
                // Runs before the opening marker, so its system calls are not counted.
                step.prepare(r);
                marker();
                (void)step.call(r);
                marker();
            }
        }
        // Skips the exit handlers and the flushing of output buffers inherited from the parent.
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        return std::nullopt;
    }
    // TRACESYSGOOD sets bit 0x80 in system-call stops, telling them apart from a real SIGTRAP;
    // EXITKILL ends the child if the parent goes away.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(static_cast<std::intptr_t>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
    std::vector<syscall_count> counts;
    bool inside = false;
    syscall_count current;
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
            // Other signals are handed on to the child at the next resume; a SIGSTOP is swallowed
            // so that it keeps running.
            pass_signal = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        // A system call normally stops the child on entry and again on exit; counting entries
        // alone avoids counting it twice.
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_ENTRY) {
            continue;
        }
        const auto number = static_cast<long>(info.entry.nr);
        // Markers alternate: two steps give four, and the second and fourth each store a count.
        // The markers themselves are never added to a total.
        if (number == SYS_getppid) {
            if (inside) {
                counts.push_back(current);
            }
            inside = !inside;
            current = {};
        } else if (inside && !heap_call(number)) {
            ++current.total;
            ++current.by_number[number];
        }
    }
    // A loop left early through a ptrace failure still holds a stopped status, so it is rejected
    // here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || counts.size() != steps.size()) {
        return std::nullopt;
    }
    return counts;
}

// Follows the order of the call numbers and adds a count only above one: on x86-64, three reads
// and one ioctl give "read×3 ioctl".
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
