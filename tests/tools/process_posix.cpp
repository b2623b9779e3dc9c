/*
 * Starts a program as a child process with both its outputs caught in pipes, for tests that check
 * what it printed and how it ended. The constructor forks and execs; from then on output moves
 * when a caller asks for it, through pump, which read_line, ended_within and wait share and which
 * appends to out_ and err_. A descriptor of -1 marks a closed pipe, and done_ marks a child
 * already reaped, whose id is not signalled again. run takes the whole course in one call.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "process.hpp"

namespace zk::test {

child::child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    // The copies dup2 makes do not carry the close-on-exec flag, so outputs 1 and 2 outlive the
    // exec while the original pipe ends do not. An end left open in another child would hold back
    // the end of file that pump waits for.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("child: no pipes");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("child: fork failed");
    }
    if (pid_ == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when execvp fails. 127 is what a shell reports for a command it cannot find;
        // _exit skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

child::~child() {
    if (!done_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

// Moves what the outputs have into the buffers, waiting at most `wait_ms` for something.
void child::pump(int wait_ms) {
    pollfd fds[2];
    int* owners[2];
    std::string* buffers[2];
    nfds_t n = 0;
    for (auto [fd, buffer] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
        if (*fd >= 0) {
            fds[n] = {*fd, POLLIN, 0};
            owners[n] = fd;
            buffers[n] = buffer;
            ++n;
        }
    }
    if (n == 0) {
        ::usleep(static_cast<useconds_t>(wait_ms) * 1000U);
        return;
    }
    if (::poll(fds, n, wait_ms) <= 0) {
        return;
    }
    char chunk[4096];
    for (nfds_t i = 0; i < n; ++i) {
        // A hang-up can come with data still in the pipe, so it leads to a read as well; the pipe
        // is closed once read gives 0 or a lasting error.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
            buffers[i]->append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(fds[i].fd);
            *owners[i] = -1;
        }
    }
}

std::optional<std::string> child::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto newline = out_.find('\n', out_read_);
        if (newline != std::string::npos) {
            auto line = out_.substr(out_read_, newline - out_read_);
            out_read_ = newline + 1;
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_fd_ < 0) {
            return std::nullopt;
        }
        pump(static_cast<int>(std::min<long long>(left.count(), 50)));
    }
}

// Once reaped, the id may already be another process's.
void child::signal(int number) {
    if (!done_) {
        ::kill(pid_, number);
    }
}

bool child::ended_within(std::chrono::milliseconds timeout, bool unread) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            // Death by a signal is told as a shell tells it: SIGINT, number 2, gives 130.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // With unread set the pipes are left alone, so a child that fills one blocks there.
        if (unread) {
            ::poll(nullptr, 0, 20);
        } else {
            pump(20);
        }
    }
    return true;
}

finished child::wait(std::chrono::milliseconds timeout) {
    if (!ended_within(timeout)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        done_ = true;
        status_ = -1;
    }
    // What is left in the pipes: both close once the child has gone.
    for (int i = 0; i < 200 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
        pump(20);
    }
    return {status_, out_.substr(out_read_), err_};
}

finished run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
             const std::vector<std::string>& env) {
    child c(argv, env);
    return c.wait(timeout);
}

}  // namespace zk::test
