// One thread per device: it runs the calls of one handle, one at a time, in three lanes,
// each in the order asked: what only stops or switches off first, then what only reads,
// then the rest. Between calls it runs `idle` (the platform's upload listening), then
// pauses in a wait that a new call ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zk::panel {

class device_worker {
public:
    // More than this waiting in the last lane is refused as busy.
    static constexpr std::size_t queued_jobs_limit = 4;
    // Between two runs of `idle`, cut short by a call.
    static constexpr std::chrono::milliseconds idle_pause{80};

    explicit device_worker(std::function<void()> idle = {});
    ~device_worker();
    device_worker(const device_worker&) = delete;
    device_worker& operator=(const device_worker&) = delete;

    // False when the queue is full or the worker stops.
    bool submit(std::function<void()> job);
    // What only reads goes ahead of the rest and is never refused as busy here.
    bool submit_read(std::function<void()> job);
    // What only stops or switches off goes ahead of everything.
    bool submit_stop(std::function<void()> job);

    // Lets the call under way end, drops the queued ones, runs `last` and joins.
    void stop(std::function<void()> last = {});

private:
    void loop();
    bool push(std::deque<std::function<void()>>& lane, std::function<void()> job);
    [[nodiscard]] bool any_job() const { return !stops_.empty() || !reads_.empty() || !jobs_.empty(); }

    std::function<void()> idle_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> stops_;
    std::deque<std::function<void()>> reads_;
    std::deque<std::function<void()>> jobs_;
    std::function<void()> last_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zk::panel
