#include "tap/replay.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "line/stream.hpp"
#include "line/trace.hpp"

namespace zk::tap {
namespace {

using clock = std::chrono::steady_clock;
using entry_kind = recorded_entry::kind;

// The longest the loop waits on the port, so that writes go out on time and a stop is seen.
constexpr zk::line::millis max_wait{10};
// Host bytes held this long without more are not the start of a frame.
constexpr std::chrono::milliseconds quiet_after{200};
// Without a host to follow, the replay ends this long after its last write.
constexpr std::chrono::milliseconds linger{300};

std::string decoded(const zk::line::stream_piece& piece) { return zk::line::describe_piece(travel::to_device, piece); }

// A recorded host frame as the splitter gave it.
zk::line::stream_piece as_piece(const recorded_entry& e) { return {e.data, !e.damaged, e.damaged}; }

// The longest delay played: far beyond any session, and within what the clock can add.
constexpr double longest_delay_us = 1e15;

class player {
public:
    player(const recording& rec, zk::line::device_port& port, const replay_options& options,
           const std::function<void(const std::string&)>& report)
        : rec_(rec), port_(port), options_(options), report_(report) {}

    replay_summary run(const std::atomic<bool>& stop);

private:
    [[nodiscard]] bool sessions_left() const;
    [[nodiscard]] bool at_marker() const;
    void start_session(clock::time_point now);
    void end_session();
    // The host closed the port; false when the recording holds no session more to play.
    bool host_closed(clock::time_point now);
    void report_missing();
    void schedule_device(clock::time_point anchor_wall, micros anchor_rec);
    void on_host_piece(const zk::line::stream_piece& piece, clock::time_point now);
    void send_due(clock::time_point now);
    // What the host sent, cut into frames as it comes.
    void feed(std::span<const std::uint8_t> part, clock::time_point now);
    bool follow_marks(const bytes& chunk, clock::time_point now);
    bool follow_presence(bool present, const bytes& chunk, clock::time_point now);

    const recording& rec_;
    zk::line::device_port& port_;
    const replay_options& options_;
    const std::function<void(const std::string&)>& report_;
    std::size_t cursor_ = 0;
    std::size_t host_frame_number_ = 0;
    struct write {
        clock::time_point due;
        const bytes* data;
    };
    std::deque<write> pending_;
    zk::line::stream_splitter splitter_{travel::to_device};
    clock::time_point last_rx_;
    bool host_present_ = false;  // following presence: as the port said at the last turn
    replay_summary summary_;
};

// Whether a host that opens the port again has anything to meet: a host frame still to come,
// or a session the recording has yet to open, even one in which nothing was said (a silent
// device: its host still found the port there). Writes recorded after the host's last close
// went to nobody and are not waited for.
bool player::sessions_left() const {
    return std::any_of(
        rec_.entries.begin() + static_cast<std::ptrdiff_t>(cursor_), rec_.entries.end(),
        [](const recorded_entry& e) { return e.what == entry_kind::host_frame || e.what == entry_kind::host_opened; });
}

bool player::at_marker() const {
    if (cursor_ >= rec_.entries.size()) {
        return false;
    }
    const auto what = rec_.entries[cursor_].what;
    return what == entry_kind::host_opened || what == entry_kind::host_closed;
}

// Queues writes up to the next host frame, so that an answer does not go out before the frame it
// followed in the recording. Without a host to follow, session markers are stepped over.
void player::schedule_device(clock::time_point anchor_wall, micros anchor_rec) {
    const auto& entries = rec_.entries;
    while (cursor_ < entries.size()) {
        const auto& e = entries[cursor_];
        if (e.what == entry_kind::host_frame || (options_.follow_host && at_marker())) {
            return;
        }
        if (e.what == entry_kind::device_bytes) {
            // A write recorded before the anchor goes out at once. With the anchor at 2,000,000
            // us, a write at 2,500,000 and speed 2, the delay is 250,000 us.
            const auto delay = std::max(micros{0}, *e.at - anchor_rec);
            // In floating point, so that a tiny speed cannot overflow the delay.
            const double scaled_us =
                options_.speed > 0 ? std::min(static_cast<double>(delay.count()) / options_.speed, longest_delay_us)
                                   : 0.0;
            const auto scaled =
                std::chrono::duration_cast<clock::duration>(std::chrono::duration<double, std::micro>(scaled_us));
            // In recorded order: a write is never due before the one recorded ahead of it.
            auto due = anchor_wall + scaled;
            // If the last queued write is due in 300 ms and this one would be due in 150, it moves
            // to 300. send_due looks at the front of the queue alone and relies on this order.
            if (!pending_.empty()) {
                due = std::max(due, pending_.back().due);
            }
            pending_.push_back({due, &e.data});
        }
        ++cursor_;
    }
}

void player::start_session(clock::time_point now) {
    // What was still to go out belongs to the session before.
    pending_.clear();
    const auto& entries = rec_.entries;
    // The recording's session begins at its host-opened line, or failing a time there, at
    // its next write.
    std::optional<micros> anchor;
    // A close left behind is passed over; the next opening begins this session, and the
    // markers after it belong to the sessions after (a silent device's are nothing else).
    while (at_marker()) {
        const bool opened = entries[cursor_].what == entry_kind::host_opened;
        if (opened) {
            anchor = entries[cursor_].at;
        }
        ++cursor_;
        if (opened) {
            break;
        }
    }
    for (std::size_t i = cursor_; !anchor && i < entries.size(); ++i) {
        anchor = entries[i].at;
    }
    schedule_device(now, anchor.value_or(micros{0}));
}

void player::end_session() {
    // The cursor has already passed these writes, so they are dropped for good and not counted as
    // played.
    pending_.clear();
    // The recorded session's end, when the recording is there too. A closing and opening
    // that followed each other too fast to be seen (by the tap, or here) leaves the two
    // out of step; the host's next frame sorts that out.
    if (cursor_ < rec_.entries.size() && rec_.entries[cursor_].what == entry_kind::host_closed) {
        ++cursor_;
    }
}

bool player::host_closed(clock::time_point now) {
    for (const auto& piece : splitter_.flush()) {
        on_host_piece(piece, now);
    }
    end_session();
    // A host lives its sessions one after another: its next opening plays the next recorded
    // session, whether it sent frames in it or not.
    return sessions_left();
}

void player::on_host_piece(const zk::line::stream_piece& piece, clock::time_point now) {
    if (!piece.frame && !piece.damaged) {
        summary_.host_outside += piece.raw.size();
        return;
    }
    if (options_.follow_host && at_marker()) {
        start_session(now);  // the host closed and opened again faster than seen here
    }
    const auto& entries = rec_.entries;
    if (cursor_ >= entries.size() || entries[cursor_].what != entry_kind::host_frame) {
        ++summary_.unexpected;
        report_("unexpected: the host sent a frame past the end of the recording: " + decoded(piece));
        return;
    }
    const auto& expected = entries[cursor_];
    ++host_frame_number_;
    if (expected.data == piece.raw) {
        ++summary_.matched;
    } else {
        ++summary_.different;
        report_("different: host frame " + std::to_string(host_frame_number_) + " (trace line " +
                std::to_string(expected.line) + ")");
        report_("  recorded  " + decoded(as_piece(expected)));
        report_("  received  " + decoded(piece));
    }
    ++cursor_;
    schedule_device(now, *expected.at);
}

void player::report_missing() {
    for (; cursor_ < rec_.entries.size(); ++cursor_) {
        const auto& e = rec_.entries[cursor_];
        if (e.what == entry_kind::host_frame) {
            ++summary_.missing;
            report_("missing: host frame " + std::to_string(++host_frame_number_) + " (trace line " +
                    std::to_string(e.line) + ") never came: " + decoded(as_piece(e)));
        }
    }
}

void player::send_due(clock::time_point now) {
    while (!pending_.empty() && pending_.front().due <= now) {
        // A refused write stays in the queue and is not counted; run ends when it sees
        // line_failed.
        if (!port_.send(*pending_.front().data)) {
            summary_.line_failed = true;
            return;
        }
        ++summary_.played;
        pending_.pop_front();
    }
}

void player::feed(std::span<const std::uint8_t> part, clock::time_point now) {
    if (part.empty()) {
        return;
    }
    last_rx_ = now;
    for (const auto& piece : splitter_.feed(part)) {
        on_host_piece(piece, now);
    }
}

// A port that tells sessions: each mark in its place among the bytes of the read. False
// when the host closed after the last recorded session.
bool player::follow_marks(const bytes& chunk, clock::time_point now) {
    std::size_t done = 0;
    using kind = zk::line::device_port::host_mark::kind;
    for (const auto& mark : port_.marks()) {
        feed(std::span(chunk).subspan(done, mark.at - done), now);
        done = mark.at;
        if (mark.what == kind::opened) {
            start_session(now);
        } else if (mark.what == kind::closed && !host_closed(now)) {
            return false;
        }
    }
    feed(std::span(chunk).subspan(done), now);
    return true;
}

// A port that cannot: a host is there while receive() says so.
bool player::follow_presence(bool present, const bytes& chunk, clock::time_point now) {
    if (present && !host_present_) {
        start_session(now);
    }
    feed(chunk, now);
    if (!present && host_present_ && !host_closed(now)) {
        return false;
    }
    host_present_ = present;
    return true;
}

replay_summary player::run(const std::atomic<bool>& stop) {
    last_rx_ = clock::now();
    auto last_activity = clock::now();
    if (!options_.follow_host) {
        start_session(clock::now());
    }
    bytes chunk;
    while (!stop.load()) {
        auto wait = max_wait;
        if (!pending_.empty()) {
            const auto until = std::chrono::ceil<zk::line::millis>(pending_.front().due - clock::now());
            wait = std::clamp(until, zk::line::millis{0}, max_wait);
        }
        chunk.clear();
        const auto status = port_.receive(chunk, wait);
        const auto now = clock::now();
        if (status == zk::line::device_port::status::failed) {
            summary_.line_failed = true;
            report_("the line failed: the port has gone away");
            return summary_;
        }
        if (!chunk.empty()) {
            last_activity = now;
        }
        if (!options_.follow_host) {
            feed(chunk, now);
        } else if (port_.tells_sessions() ? !follow_marks(chunk, now)
                                          : !follow_presence(status == zk::line::device_port::status::ok, chunk, now)) {
            return summary_;
        }
        if (chunk.empty() && splitter_.held() > 0 && now - last_rx_ >= quiet_after) {
            for (const auto& piece : splitter_.flush()) {
                on_host_piece(piece, now);
            }
        }
        if (!pending_.empty()) {
            last_activity = now;
        }
        send_due(now);
        if (summary_.line_failed) {
            report_("the line failed: a write was refused");
            return summary_;
        }
        if (!options_.follow_host && cursor_ >= rec_.entries.size() && pending_.empty() &&
            now - last_activity >= linger) {
            return summary_;
        }
    }
    summary_.stopped = true;
    report_missing();
    return summary_;
}

}  // namespace

std::optional<recording> read_recording(std::istream& in, const std::string& name, std::string& error) {
    recording rec;
    std::string text;
    std::size_t number = 0;
    std::optional<micros> last;
    while (std::getline(in, text)) {
        ++number;
        std::string problem;
        const auto line = zk::line::parse_record_line(text, problem);
        if (!line && in.eof() && !in.bad()) {
            // The last line, with no end: the trace stopped while it was written (a full
            // disk, a killed tap). The lines before it are whole.
            rec.cut_line = number;
            break;
        }
        if (!line) {
            error = name + ":" + std::to_string(number) + ": " + problem;
            return std::nullopt;
        }
        // The lines of a trace are in time order; one that goes back cannot be played.
        if (line->at && last && *line->at < *last) {
            char text_times[96];
            std::snprintf(text_times, sizeof text_times, "the time goes back: %.6f after %.6f",
                          static_cast<double>(line->at->count()) / 1e6, static_cast<double>(last->count()) / 1e6);
            error = name + ":" + std::to_string(number) + ": " + text_times;
            return std::nullopt;
        }
        if (line->at) {
            last = line->at;
        }
        using lk = zk::line::recorded_line::kind;
        switch (line->what) {
            case lk::other:
                break;
            case lk::host_opened:
            case lk::host_closed:
                rec.entries.push_back(
                    {line->what == lk::host_opened ? entry_kind::host_opened : entry_kind::host_closed,
                     line->at,
                     {},
                     number});
                break;
            case lk::frame_bytes:
                if (line->way == travel::to_host) {
                    rec.entries.push_back({entry_kind::device_bytes, line->at, line->data, number});
                    ++rec.device_writes;
                    break;
                }
                // A host line holds one frame as the tap records it, but read it as a stream
                // all the same: only frames are matched.
                zk::line::stream_splitter splitter(travel::to_device);
                auto pieces = splitter.feed(line->data);
                for (auto& piece : splitter.flush()) {
                    pieces.push_back(std::move(piece));
                }
                for (auto& piece : pieces) {
                    if (piece.frame || piece.damaged) {
                        rec.entries.push_back(
                            {entry_kind::host_frame, line->at, std::move(piece.raw), number, piece.damaged});
                        ++rec.host_frames;
                    } else {
                        rec.host_bytes_outside += piece.raw.size();
                    }
                }
                break;
        }
    }
    if (in.bad()) {
        error = name + ": cannot be read";
        return std::nullopt;
    }
    // A trace without frames plays only as sessions the tap saw whole: a silent device.
    bool opened = false;
    bool whole_session = false;
    for (const auto& e : rec.entries) {
        whole_session = whole_session || (opened && e.what == entry_kind::host_closed);
        opened = opened || e.what == entry_kind::host_opened;
    }
    if (rec.host_frames == 0 && rec.device_writes == 0 && !whole_session) {
        error = name + ": no frame lines in " + std::to_string(number) +
                " lines; expected a trace recorded by zkdev tap or zkdev --trace";
        return std::nullopt;
    }
    return rec;
}

std::string summary_line(const replay_summary& s) {
    std::string out = "replay: " + std::to_string(s.matched) + " host frames as recorded, " +
                      std::to_string(s.different) + " different, " + std::to_string(s.missing) + " missing, " +
                      std::to_string(s.unexpected) + " unexpected; " + std::to_string(s.played) +
                      " device writes played";
    if (s.host_outside > 0) {
        out += "; " + std::to_string(s.host_outside) + " host bytes outside any frame";
    }
    // A failed line is named first; the stop is mentioned when the line held.
    if (s.line_failed) {
        out += "; the line failed";
    } else if (s.stopped) {
        out += "; stopped before the end";
    }
    return out;
}

replay_summary replay(const recording& rec, zk::line::device_port& port, const replay_options& options,
                      const std::function<void(const std::string&)>& report, const std::atomic<bool>& stop) {
    player p(rec, port, options, report);
    return p.run(stop);
}

}  // namespace zk::tap
