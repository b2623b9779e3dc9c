// What the end-to-end tests of the programs share: the programs under test, the account of
// a finished run for a failed assertion, a folder of one test's own, and zkdev serving a
// port until Ctrl-C.
#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_folder.hpp"

namespace zk::test {

inline constexpr const char* zkctl = ZK_ZKCTL;
inline constexpr const char* zkdev = ZK_ZKDEV;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The exit status and both outputs, for the message of a failed assertion.
inline std::string describe(const finished& f) {
    return "status " + std::to_string(f.status) + "\nout:\n" + f.out + "\nerr:\n" + f.err;
}

// zkdev with `args` (a device, the tap, a replay): it prints its port name on its first
// line and runs until Ctrl-C, which it gets at the latest when this goes.
class zkdev_process {
public:
    explicit zkdev_process(std::vector<std::string> args) : process_(with_program(std::move(args))) {
        using namespace std::chrono_literals;
        port_ = process_.read_line(10s).value_or("");
    }
    ~zkdev_process() {
        if (!ended_) {
            stop();
        }
    }
    zkdev_process(const zkdev_process&) = delete;
    zkdev_process& operator=(const zkdev_process&) = delete;

    [[nodiscard]] const std::string& port() const { return port_; }

    // Waits for a line of its output that holds `part`.
    bool wait_for_line(const std::string& part, std::chrono::milliseconds timeout) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = process_.read_line(100ms);
            if (line && contains(*line, part)) {
                return true;
            }
        }
        return false;
    }
    finished stop() {
        using namespace std::chrono_literals;
        process_.signal(SIGINT);
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's runtime can lose a signal that comes just after the program
        // started (its own thread takes it); press Ctrl-C again, as a person would.
        for (int i = 0; i < 10 && !process_.ended_within(500ms); ++i) {
            process_.signal(SIGINT);
        }
#endif
        return wait(10s);
    }
    // Ctrl-C, once, and nothing else.
    void interrupt() { process_.signal(SIGINT); }
    // Whether it ends within `timeout` while nobody reads its outputs.
    bool ends_unread_within(std::chrono::milliseconds timeout) { return process_.ended_within(timeout, true); }
    // Waits for it to end by itself (it is killed if it has not within `timeout`).
    finished wait(std::chrono::milliseconds timeout) {
        ended_ = true;
        return process_.wait(timeout);
    }

private:
    static std::vector<std::string> with_program(std::vector<std::string> args) {
        args.insert(args.begin(), zkdev);
        return args;
    }
    child process_;
    std::string port_;
    bool ended_ = false;
};

}  // namespace zk::test
