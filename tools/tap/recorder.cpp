#include "tap/recorder.hpp"

namespace zk::tap {
namespace {

// A direction quiet this long holds no frame still coming: what it holds is written out.
constexpr std::chrono::milliseconds quiet_after{200};
constexpr std::chrono::milliseconds wake_every{50};

}  // namespace

recorder::recorder(std::FILE* out) : out_(out), thread_([this] { run(); }) {}

recorder::~recorder() { finish(); }

void recorder::push(line_event event) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back({std::move(event), {}, clock::now()});
    }
    wake_.notify_one();
}

void recorder::comment(const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        item it;  // built field by field: GCC 12 warns of a false uninitialised read otherwise
        it.comment = "# " + text;
        it.pushed = clock::now();
        queue_.push_back(std::move(it));
    }
    wake_.notify_one();
}

void recorder::finish() {
    {
        const std::lock_guard lock(mutex_);
        if (done_) {
            return;
        }
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void recorder::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, wake_every, [this] { return done_ || !queue_.empty(); });
        while (!queue_.empty()) {
            item it = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            write(it);
            lock.lock();
        }
        const bool done = done_;
        lock.unlock();
        flush_quiet(clock::now(), done);
        std::fflush(out_);
        lock.lock();
        if (done && queue_.empty()) {
            return;
        }
    }
}

void recorder::write_pieces(micros at, travel way, const std::vector<zk::sim::stream_piece>& pieces) {
    auto& c = counts_[index(way)];
    for (const auto& piece : pieces) {
        if (piece.frame) {
            ++c.frames;
        } else {
            c.outside += piece.raw.size();
        }
        const auto line = zk::sim::record_line(at, way, piece.raw, zk::sim::describe_piece(way, piece));
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
    }
}

void recorder::write(const item& it) {
    if (!it.comment.empty()) {
        std::fputs(it.comment.c_str(), out_);
        std::fputc('\n', out_);
        return;
    }
    const auto& e = it.event;
    if (e.what != line_event::kind::data) {
        // What a direction holds belongs before the host's coming or going.
        flush_quiet(it.pushed, true);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%12.6f  ", static_cast<double>(e.at.count()) / 1e6);
        std::fputs(stamp, out_);
        std::fputs(e.what == line_event::kind::host_opened ? zk::sim::host_opened_text : zk::sim::host_closed_text,
                   out_);
        std::fputc('\n', out_);
        return;
    }
    if (!e.delivered) {
        // Not part of the session: a comment, so that a replay leaves it out.
        undelivered_ += e.data.size();
        const auto line = zk::sim::record_line(e.at, e.way, e.data, "not delivered, no host holds the port");
        std::fputs(("# " + line + "\n").c_str(), out_);
        return;
    }
    const auto i = index(e.way);
    counts_[i].bytes += e.data.size();
    last_at_[i] = e.at;
    last_pushed_[i] = it.pushed;
    write_pieces(e.at, e.way, splitters_[i].feed(e.data));
}

void recorder::flush_quiet(clock::time_point now, bool all) {
    for (const travel way : {travel::to_device, travel::to_host}) {
        const auto i = index(way);
        if (splitters_[i].held() > 0 && (all || now - last_pushed_[i] >= quiet_after)) {
            write_pieces(last_at_[i], way, splitters_[i].flush());
        }
    }
}

}  // namespace zk::tap
