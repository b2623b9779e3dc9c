/*
 * Runs submitted jobs one at a time on a single thread, so they never overlap. Three queues share
 * one mutex and one condition variable, and the loop takes stops before reads and reads before
 * ordinary jobs. When nothing is queued it calls the idle function, if there is one, and pauses.
 * Stopping discards what is queued, lets the running job finish and runs a last job on the same
 * thread.
 */
#include "panel/panel_worker.hpp"

#include <utility>

namespace zk::panel {

device_worker::device_worker(std::function<void()> idle) : idle_(std::move(idle)) {
    thread_ = std::thread([this] { loop(); });
}

device_worker::~device_worker() { stop(); }

bool device_worker::submit(std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    // The limit applies to ordinary jobs alone, so a full queue cannot keep out a stop or a read.
    // On false the job is not queued.
    if (stopping_ || jobs_.size() >= queued_jobs_limit) {
        return false;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_all();
    return true;
}

bool device_worker::submit_read(std::function<void()> job) { return push(reads_, std::move(job)); }

bool device_worker::submit_stop(std::function<void()> job) { return push(stops_, std::move(job)); }

void device_worker::stop(std::function<void()> last) {
    // The dropped jobs go after the lock: a job may answer its request when it is dropped.
    std::deque<std::function<void()>> dropped[3];
    {
        const std::lock_guard lock(mutex_);
        // The first call decides the last job; a later call returns at once and its own is not
        // used.
        if (stopping_) {
            return;
        }
        stopping_ = true;
        dropped[0].swap(stops_);
        dropped[1].swap(reads_);
        dropped[2].swap(jobs_);
        last_ = std::move(last);
        wake_.notify_all();
    }
    for (auto& lane : dropped) {
        lane.clear();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void device_worker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // With an idle function the loop must not block here, or idle_ would wait for a job to
            // arrive.
            if (!idle_) {
                wake_.wait(lock, [this] { return stopping_ || any_job(); });
            }
            if (stopping_) {
                break;
            }
            // One job is taken per pass and the search restarts at stops_, so a new stop waits for
            // at most the job now running.
            for (auto* lane : {&stops_, &reads_, &jobs_}) {
                if (!lane->empty()) {
                    job = std::move(lane->front());
                    lane->pop_front();
                    break;
                }
            }
        }
        if (job) {
            job();
            continue;
        }
        idle_();
        std::unique_lock lock(mutex_);
        // The pause between idle calls ends early when a job arrives or stopping begins.
        wake_.wait_for(lock, idle_pause, [this] { return stopping_ || any_job(); });
    }
    std::function<void()> last;
    {
        const std::lock_guard lock(mutex_);
        last = std::move(last_);
    }
    if (last) {
        last();
    }
}

bool device_worker::push(std::deque<std::function<void()>>& lane, std::function<void()> job) {
    const std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    lane.push_back(std::move(job));
    wake_.notify_all();
    return true;
}

}  // namespace zk::panel
