// Writes what the tap relays as a recorded trace: one line per frame (or run of bytes
// outside any frame) with its time, direction, description and bytes, in the format that
// `zkdev replay` reads. The writing happens on a thread of its own, away from the relay.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/stream.hpp"
#include "tap/relay.hpp"

namespace zk::tap {

struct direction_counts {
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    std::uint64_t outside = 0;  // bytes outside any frame
};

class recorder {
public:
    // Writes to `out`, which stays the caller's. The recorder's clock is the relay's.
    explicit recorder(std::FILE* out);
    ~recorder();
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    // Called from the relay threads.
    void push(line_event event);
    void comment(const std::string& text);
    // Writes what is still held, then stops the thread. Safe to call twice.
    void finish();

    // After finish().
    [[nodiscard]] const direction_counts& counts(travel way) const { return counts_[index(way)]; }
    [[nodiscard]] std::uint64_t undelivered() const { return undelivered_; }

private:
    static std::size_t index(travel way) { return way == travel::to_device ? 0 : 1; }
    using clock = std::chrono::steady_clock;
    struct item {
        line_event event;
        std::string comment;  // written as it is when not empty
        clock::time_point pushed;
    };
    void run();
    void write(const item& it);
    void write_pieces(micros at, travel way, const std::vector<zk::sim::stream_piece>& pieces);
    // Bytes held for a direction that has been quiet for a while are not the start of a frame.
    void flush_quiet(clock::time_point now, bool all);

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<item> queue_;
    bool done_ = false;
    zk::sim::stream_splitter splitters_[2];
    micros last_at_[2]{};
    clock::time_point last_pushed_[2]{};
    direction_counts counts_[2];
    std::uint64_t undelivered_ = 0;
    std::thread thread_;
};

}  // namespace zk::tap
