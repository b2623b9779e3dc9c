// Child processes for the end-to-end tests of the programs: run one to its end, or start
// one in the background, read its output line by line, signal it and wait for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zk::test {

struct finished {
    int status = -1;  // exit status; 128 + signal number when a signal ended it; -1 on time-out
    std::string out;
    std::string err;
};

class child {
public:
    // Starts `argv` with its standard input empty and its outputs captured. `env` entries
    // (NAME=value) are added to the environment.
    explicit child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~child();  // kills it if it still runs
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // The next line of standard output (without its newline), or nothing within `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    void signal(int number);
    // Whether it has ended within `timeout`; it keeps running if not. With `unread`, its
    // outputs are not read meanwhile, as by a reader that takes nothing.
    bool ended_within(std::chrono::milliseconds timeout, bool unread = false);
    // Waits for the end and collects the rest of the output. status -1 if it did not end
    // within `timeout` (it is then killed).
    finished wait(std::chrono::milliseconds timeout);

private:
    void pump(int wait_ms);

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t out_read_ = 0;  // how much of out_ read_line has handed out
    bool done_ = false;
    int status_ = -1;
};

finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60),
             const std::vector<std::string>& env = {});

}  // namespace zk::test
