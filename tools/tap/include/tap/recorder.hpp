// Writes what the tap relays as a recorded trace: one line per frame (or run of bytes
// outside any frame) with the time its first byte was read, direction, description and
// bytes, in the format that `zkdev replay` reads. The writing happens on a thread of its
// own, away from the relay, which never waits on it: what the trace cannot take in time
// is left out and counted (see recorder_options::queue_limit), never written out of turn.
//
// Lines are written in time order across both directions: a line waits until the other
// direction cannot still produce an earlier one (it holds nothing older and has been
// read past that time). The relay tells that at least every 50 ms, however long its
// writes wait, so a line waits about that long, or as long as a candidate frame is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line/stream.hpp"
#include "tap/relay.hpp"

namespace zk::tap {

struct direction_counts {
    std::uint64_t bytes = 0;     // relayed and traced
    std::uint64_t frames = 0;    // frames whose CRC matched
    std::uint64_t damaged = 0;   // frames whose CRC did not match
    std::uint64_t outside = 0;   // bytes outside any frame
    std::uint64_t untraced = 0;  // relayed while the trace could not keep up
    std::uint64_t lost = 0;      // read but not relayed: the far end had gone, or the tap ended
};

struct recorder_options {
    // The relay's clock: times are since then.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Bytes relayed but not yet traced, at most; beyond that chunks are left out of the
    // trace (the relay goes on) and a comment says how many bytes were. Each direction has
    // half of it, so that a flood one way leaves the other traced.
    // 64 KiB: over five seconds of a line at 115200 baud.
    std::size_t queue_limit = std::size_t{64} << 10U;
    // With a path: the file `out` writes is renamed to PATH.1 (replacing an older one) when
    // it reaches max_size bytes, and a new PATH begun; the recorder then owns `out`.
    std::string path;
    std::uint64_t max_size = 0;
    // Told once, from the writing thread, when writing the trace fails (the reason in words).
    std::function<void(const std::string& reason)> on_error;
};

class recorder {
public:
    // Writes to `out`, which stays the caller's unless the file is rotated (see options).
    explicit recorder(std::FILE* out, recorder_options options = {});
    ~recorder();
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;

    // Called from the relay threads; never waits on the trace.
    void push(line_event event);
    // A relay thread is about to wait (`waiting`) or has done waiting: everything it read
    // before `at` has been pushed; while it waits, whatever it reads next is stamped later
    // than now. (relay::reading_watch)
    void reading(travel way, micros at, bool waiting);
    void comment(const std::string& text);
    // Writes what is still held, then stops the thread. Safe to call twice.
    void finish();
    // The same, with a last comment line that `last` gives ("# " added; the counts are final
    // when it is called) and the file flushed, within `limit`: false when the writing
    // thread is still at it then (its reader takes nothing). The trace is then incomplete
    // and the thread may stay blocked in a write: the recorder must not be destroyed, and
    // the caller ends the process.
    [[nodiscard]] bool finish_within(std::chrono::milliseconds limit, std::function<std::string()> last = {});

    // After finish().
    [[nodiscard]] const direction_counts& counts(travel way) const { return counts_[index(way)]; }
    [[nodiscard]] std::uint64_t undelivered() const { return undelivered_ + undelivered_left_out_; }
    // Why writing the trace failed, in words; empty while it has not.
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    static std::size_t index(travel way) { return way == travel::to_device ? 0 : 1; }
    using clock = std::chrono::steady_clock;
    struct item {
        enum class kind : std::uint8_t { event, comment, gap };
        kind what = kind::event;
        line_event event;
        std::string comment;
        std::uint64_t gap = 0;  // bytes left out before this point
        micros through{};       // when it was pushed: the direction had been read up to then
    };
    struct pending_line {
        micros at;
        std::string text;
        std::size_t raw = 0;  // relayed bytes it accounts for
    };
    [[nodiscard]] micros now() const;
    // Queues the count of what the direction left out, if anything, and starts it again
    // (with the lock held).
    void queue_left_out(travel way, micros through, std::vector<item>& into);
    void run();
    void handle(item& it);
    void take_pieces(std::size_t i, std::vector<zk::line::stream_piece> pieces);
    // In time order within the direction's column.
    void add_line(std::size_t i, micros at, std::string text, std::size_t raw = 0);
    // Releases held candidates that waited too long and writes the lines whose turn has come.
    void release(bool all);
    void write_text(std::string_view text);
    // Writes `text` (whole lines) to the file; false when that failed: the trace then ends
    // at its last whole line.
    bool put(std::string_view text);
    void count_lines(std::string_view text);
    void begin_file();
    // Where the file's last whole line ends.
    [[nodiscard]] long long end_of_lines() const;
    void rotate();
    void fail(const std::string& reason);

    std::FILE* out_;
    recorder_options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<item> queue_;
    std::size_t held_bytes_[2]{};  // relayed bytes queued, held or waiting for their turn
    std::uint64_t left_out_[2]{};  // bytes left out since the last item of the direction
    micros left_out_at_[2]{};
    micros left_out_through_[2]{};
    std::uint64_t undelivered_left_out_ = 0;  // sent while no host held the port, and left out
    bool done_ = false;
    bool exited_ = false;  // the writing thread has stopped
    std::function<std::string()> last_;
    std::condition_variable exited_wake_;
    bool behind_ = false;  // something was left out since the writing thread last rested
    std::atomic<micros::rep> reading_[2]{};
    std::atomic<bool> waiting_[2]{};

    // The writing thread's own.
    zk::line::stream_splitter splitters_[2]{zk::line::stream_splitter(travel::to_device),
                                            zk::line::stream_splitter(travel::to_host)};
    std::deque<pending_line> pending_[2];
    std::size_t written_raw_[2]{};  // relayed bytes whose lines went out this turn
    micros through_[2]{};
    direction_counts counts_[2];
    std::uint64_t undelivered_ = 0;
    std::uint64_t written_ = 0;  // to the current file, whole lines
    std::uint64_t lines_ = 0;    // and how many
    int fd_ = -1;                // the current file's descriptor
    long long begun_at_ = -1;    // where in it the trace began; -1 where that cannot be told
    bool crlf_ = false;          // each line ends in two bytes there (a Windows text stream)
    std::string text_;
    std::string error_;
    bool owned_ = false;
    std::thread thread_;
};

}  // namespace zk::tap
