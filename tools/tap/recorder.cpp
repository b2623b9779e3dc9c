#include "tap/recorder.hpp"

#include "line/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zk::tap {
namespace {

// The trace goes to the stream's descriptor directly, so that what a failed write left
// is known to the byte. One write: the bytes taken, or -1 with errno.
long long write_some(int fd, const char* data, std::size_t size) {
#ifdef _WIN32
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
#else
    for (;;) {
        const auto n = ::write(fd, data, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
#endif
}

// Where the file now is, or -1 where it cannot be told (a pipe, a terminal).
long long position(int fd) {
#ifdef _WIN32
    return _lseeki64(fd, 0, SEEK_CUR);
#else
    return ::lseek(fd, 0, SEEK_CUR);
#endif
}

// Cuts the file to `size` bytes and goes on writing there; false where it cannot be cut.
bool cut_at(int fd, long long size) {
#ifdef _WIN32
    return _chsize_s(fd, size) == 0 && _lseeki64(fd, size, SEEK_SET) == size;
#else
    return ::ftruncate(fd, size) == 0 && ::lseek(fd, size, SEEK_SET) == size;
#endif
}

int descriptor(std::FILE* out) {
#ifdef _WIN32
    return _fileno(out);
#else
    return fileno(out);
#endif
}

// A candidate frame whose declared length has not come this long after its first byte is
// not coming: its bytes up to the next place a frame may start are outside any frame.
constexpr micros hold_limit{200000};
constexpr std::chrono::milliseconds wake_every{50};
// The longest rest of the writing thread behind a flood.
constexpr std::chrono::milliseconds longest_rest{100};
// Written in pieces of about this size.
constexpr std::size_t write_block = std::size_t{64} << 10U;

std::string stamped(micros at, const char* text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f  ", static_cast<double>(at.count()) / 1e6);
    return stamp + std::string(text);
}

}  // namespace

recorder::recorder(std::FILE* out, recorder_options options)
    : out_(out), options_(std::move(options)), owned_(!options_.path.empty()) {
    begin_file();
    thread_ = std::thread([this] { run(); });
}

void recorder::begin_file() {
    written_ = 0;
    lines_ = 0;
    if (out_ != nullptr) {
        std::fflush(out_);  // what the stream still holds goes first
        fd_ = descriptor(out_);
        begun_at_ = position(fd_);
#ifdef _WIN32
        // A stream in text mode writes each line's end as two bytes.
        const int mode = _setmode(fd_, _O_BINARY);
        if (mode != -1) {
            _setmode(fd_, mode);
            crlf_ = (mode & _O_TEXT) != 0;
        }
#endif
    }
}

long long recorder::end_of_lines() const { return begun_at_ + static_cast<long long>(written_ + (crlf_ ? lines_ : 0)); }

recorder::~recorder() {
    finish();
    if (owned_ && out_ != nullptr) {
        std::fclose(out_);
    }
}

micros recorder::now() const { return std::chrono::duration_cast<micros>(clock::now() - options_.start); }

void recorder::push(line_event event) {
    const auto through = now();
    const auto i = index(event.way);
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        if (event.what == line_event::kind::data) {
            // Each direction's share: a flood one way leaves room for the other.
            if (held_bytes_[i] + event.data.size() > options_.queue_limit / 2) {
                behind_ = true;
                if (!event.delivered) {
                    undelivered_left_out_ += event.data.size();  // went nowhere: not "relayed untraced"
                    return;
                }
                if (left_out_[i] == 0) {
                    left_out_at_[i] = event.at;
                }
                left_out_[i] += event.data.size();
                left_out_through_[i] = through;
                return;
            }
            held_bytes_[i] += event.data.size();
        }
        queue_left_out(event.way, through, queue_);
        item it;
        it.event = std::move(event);
        it.through = through;
        queue_.push_back(std::move(it));
        wake = queue_.size() == 1;
    }
    if (wake) {
        wake_.notify_one();
    }
}

void recorder::reading(travel way, micros at, bool waiting) {
    const auto i = index(way);
    reading_[i].store(at.count());
    waiting_[i].store(waiting);
}

void recorder::comment(const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        item it;  // built field by field: GCC 12 warns of a false uninitialised read otherwise
        it.what = item::kind::comment;
        it.comment = "# " + text;
        it.through = now();
        queue_.push_back(std::move(it));
    }
    wake_.notify_one();
}

void recorder::finish() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool recorder::finish_within(std::chrono::milliseconds limit, std::function<std::string()> last) {
    std::unique_lock lock(mutex_);
    last_ = std::move(last);
    done_ = true;
    wake_.notify_one();
    if (!exited_wake_.wait_for(lock, limit, [this] { return exited_; })) {
        return false;
    }
    lock.unlock();
    finish();
    return true;
}

void recorder::queue_left_out(travel way, micros through, std::vector<item>& into) {
    const auto i = index(way);
    if (left_out_[i] == 0) {
        return;
    }
    item gap;
    gap.what = item::kind::gap;
    gap.event.way = way;
    gap.event.at = left_out_at_[i];
    gap.gap = left_out_[i];
    gap.through = std::max(through, left_out_through_[i]);
    into.push_back(std::move(gap));
    left_out_[i] = 0;
}

void recorder::run() {
    std::vector<item> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, wake_every, [this] { return done_ || !queue_.empty(); });
        // What the relay threads had read before these marks is in the batch; one that waits
        // now stamps what it reads next later than now.
        const auto looked = now();
        for (std::size_t i = 0; i < 2; ++i) {
            const auto mark = waiting_[i].load() ? looked : micros(reading_[i].load());
            through_[i] = std::max(through_[i], mark);
        }
        batch.swap(queue_);
        // What was left out goes in now, at its time, not when the direction next has
        // something traced: the other direction's lines wait for it.
        for (const travel way : {travel::to_device, travel::to_host}) {
            queue_left_out(way, micros{}, batch);
        }
        const bool done = done_;
        lock.unlock();
        const auto began = clock::now();
        for (auto& it : batch) {
            handle(it);
        }
        batch.clear();
        release(done);
        const auto worked = clock::now() - began;
        lock.lock();
        for (std::size_t i = 0; i < 2; ++i) {
            held_bytes_[i] -= std::min(held_bytes_[i], written_raw_[i]);
            written_raw_[i] = 0;
        }
        if (done && queue_.empty()) {
            if (last_) {
                lock.unlock();
                write_text("# " + last_() + "\n");
                lock.lock();
            }
            exited_ = true;
            exited_wake_.notify_all();
            return;
        }
        // Behind a flood: rest three times as long as the work took, so that the trace takes at
        // most about a quarter of a core from the relay and the machine; what comes meanwhile
        // is left out.
        if (behind_ && !done_) {
            behind_ = false;
            wake_.wait_for(lock, std::min<clock::duration>(3 * worked, longest_rest), [this] { return done_; });
        }
    }
}

void recorder::add_line(std::size_t i, micros at, std::string text, std::size_t raw) {
    auto& column = pending_[i];
    auto place = column.end();
    while (place != column.begin() && std::prev(place)->at > at) {
        --place;
    }
    column.insert(place, {at, std::move(text), raw});
}

void recorder::take_pieces(std::size_t i, std::vector<zk::line::stream_piece> pieces) {
    const travel way = i == 0 ? travel::to_device : travel::to_host;
    auto& c = counts_[i];
    for (auto& piece : pieces) {
        if (piece.frame) {
            ++c.frames;
        } else if (piece.damaged) {
            ++c.damaged;
        } else {
            c.outside += piece.raw.size();
        }
        add_line(i, piece.at, zk::line::record_line(piece.at, way, piece.raw, zk::line::describe_piece(way, piece)),
                 piece.raw.size());
    }
}

void recorder::handle(item& it) {
    const auto& e = it.event;
    const auto i = index(e.way);
    switch (it.what) {
        case item::kind::comment: {
            // Untimed: in the host's column, after what is already there.
            const auto at = pending_[0].empty() ? it.through : std::max(it.through, pending_[0].back().at);
            add_line(0, at, std::move(it.comment));
            return;
        }
        case item::kind::gap:
            // The stream has a hole: what was held before it ends there.
            take_pieces(i, splitters_[i].flush());
            counts_[i].untraced += it.gap;
            add_line(i, e.at,
                     "# " + std::to_string(it.gap) + " bytes " + zk::line::way_word(e.way) + " relayed untraced from " +
                         stamped(e.at, "on: the trace could not keep up"));
            through_[i] = std::max(through_[i], it.through);
            return;
        case item::kind::event:
            break;
    }
    through_[i] = std::max(through_[i], it.through);
    if (e.what == line_event::kind::lost) {
        counts_[i].lost += e.data.size();
        add_line(i, e.at,
                 "# " + stamped(e.at, (std::to_string(e.data.size()) + " bytes " + zk::line::way_word(e.way) +
                                       " read and not relayed: " + e.why)
                                          .c_str()));
        return;
    }
    if (e.what == line_event::kind::other_opened) {
        add_line(0, e.at, "# " + stamped(e.at, "another program opened the host's port; the session goes on"));
        return;
    }
    if (e.what != line_event::kind::data) {
        // What either direction holds belongs before the host's coming or going.
        take_pieces(0, splitters_[0].flush());
        take_pieces(1, splitters_[1].flush());
        add_line(0, e.at,
                 stamped(e.at, e.what == line_event::kind::host_opened ? zk::line::host_opened_text
                                                                       : zk::line::host_closed_text));
        return;
    }
    if (!e.delivered) {
        // Not part of the session: a comment, so that a replay leaves it out.
        take_pieces(i, splitters_[i].flush());
        undelivered_ += e.data.size();
        add_line(i, e.at, "# " + zk::line::record_line(e.at, e.way, e.data, "not delivered, no host holds the port"),
                 e.data.size());
        return;
    }
    if (e.sessions > 1) {
        add_line(
            i, e.at,
            "# " + stamped(e.at, ("the next " + std::to_string(e.data.size()) + " bytes " + zk::line::way_word(e.way) +
                                  " came in one read spanning " + std::to_string(e.sessions) +
                                  " of the host's sessions: any of them may have sent them")
                                     .c_str()));
    }
    counts_[i].bytes += e.data.size();
    take_pieces(i, splitters_[i].feed(e.data, e.at));
}

void recorder::release(bool all) {
    const auto t = now();
    micros mark[2];
    for (std::size_t i = 0; i < 2; ++i) {
        auto& splitter = splitters_[i];
        if (all) {
            take_pieces(i, splitter.flush());
        }
        // A candidate that waited too long gives up its own bytes; a younger one behind it
        // keeps its own time.
        for (auto since = splitter.held_since(); since && t - *since >= hold_limit; since = splitter.held_since()) {
            take_pieces(i, splitter.expire());
        }
        // The next line of this direction is not earlier than this.
        const auto since = splitter.held_since();
        mark[i] = since ? *since : through_[i];
    }
    for (;;) {
        const bool host_first =
            !pending_[0].empty() && (pending_[1].empty() || pending_[0].front().at <= pending_[1].front().at);
        if (!host_first && pending_[1].empty()) {
            break;
        }
        const std::size_t i = host_first ? 0 : 1;
        const std::size_t j = 1 - i;
        const auto at = pending_[i].front().at;
        // Never out of turn: the other direction has a later line already, or cannot still
        // produce an earlier one.
        if (!all && pending_[j].empty() && at > mark[j]) {
            break;
        }
        auto& line = pending_[i].front();
        written_raw_[i] += line.raw;
        text_ += line.text;
        text_ += '\n';
        pending_[i].pop_front();
        if (text_.size() >= write_block) {
            write_text(text_);
            text_.clear();
        }
    }
    write_text(text_);
    text_.clear();
}

void recorder::fail(const std::string& reason) {
    if (!error_.empty()) {
        return;
    }
    error_ = reason;
    if (options_.on_error) {
        options_.on_error(reason);
    }
}

void recorder::rotate() {
    std::fclose(out_);
    const auto older = options_.path + ".1";
    std::remove(older.c_str());
    std::rename(options_.path.c_str(), older.c_str());
    out_ = std::fopen(options_.path.c_str(), "w");
    begin_file();
    if (out_ == nullptr) {
        fail("cannot begin a new file after " + older + ": " + std::strerror(errno));
        return;
    }
    write_text("# continued from " + older + "\n");
}

void recorder::write_text(std::string_view text) {
    const bool rotating = owned_ && options_.max_size > 0;
    while (!text.empty() && out_ != nullptr && error_.empty()) {
        std::size_t take = text.size();
        if (rotating && written_ + take > options_.max_size) {
            // Whole lines up to the limit; a new file for the rest.
            // At most the text's size, so that it fits a size_t on 32-bit systems too.
            const auto room = static_cast<std::size_t>(
                std::min<std::uint64_t>(options_.max_size > written_ ? options_.max_size - written_ : 0, text.size()));
            const auto cut = room > 0 ? text.rfind('\n', room - 1) : std::string_view::npos;
            take = cut == std::string_view::npos ? 0 : cut + 1;
            if (take == 0) {
                if (written_ > 0) {
                    rotate();
                    continue;
                }
                const auto end = text.find('\n');  // one line longer than the limit
                take = end == std::string_view::npos ? text.size() : end + 1;
            }
        }
        if (!put(text.substr(0, take))) {
            return;
        }
        text.remove_prefix(take);
    }
}

bool recorder::put(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = write_some(fd_, text.data() + done, text.size() - done);
        if (n <= 0) {
            const std::string reason = n < 0 ? std::strerror(errno) : "the file takes nothing";
            // The trace ends at its last whole line (what the write left of one is cut off)
            // and says why, where the file takes that much more.
            const auto whole = text.substr(0, done).rfind('\n');
            count_lines(text.substr(0, whole == std::string_view::npos ? 0 : whole + 1));
            if (begun_at_ >= 0 && cut_at(fd_, end_of_lines())) {
                const std::string last = "# the trace ends here: writing it failed: " + reason + "\n";
                if (write_some(fd_, last.data(), last.size()) != static_cast<long long>(last.size())) {
                    cut_at(fd_, end_of_lines());
                }
            }
            fail(reason);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    count_lines(text);
    return true;
}

void recorder::count_lines(std::string_view text) {
    written_ += text.size();
    lines_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace zk::tap
