/*
 * Provides the timing, fault and framing parts for simulated devices. The outbox queues frames
 * with their faults, and take_due releases them in order of due time, records them in the trace
 * and keeps the halves of a split frame together. The periodic schedule says when a repeated frame
 * is due, and the scanner cuts incoming bytes into host frames. The trace functions turn recorded
 * events into text with the device's own description.
 */
#include "sim/device.hpp"

#include <algorithm>
#include <cstdio>

#include "line/trace.hpp"

namespace zk::sim {
namespace {

// Header bytes the libraries search for; noise never contains them, so that a reader
// that resynchronises on its header can find the frame behind the noise.
bool is_header_byte(std::uint8_t b) { return b == 0x5A || b == 0x7A || b == 0x7B; }

}  // namespace

void outbox::send(const fault_config& faults, bytes frame, millis due, std::string note, int tag) {
    if (faults.silent || frame.empty()) {
        return;
    }
    due += faults.delay;
    bytes noise;
    // Only accepted bytes advance i, so the noise has exactly the requested length. The xorshift
    // state carries over between frames, which varies the noise but keeps a run repeatable.
    for (std::size_t i = 0; i < faults.noise;) {
        noise_state_ ^= noise_state_ << 13U;
        noise_state_ ^= noise_state_ >> 17U;
        noise_state_ ^= noise_state_ << 5U;
        const auto b = static_cast<std::uint8_t>(noise_state_ & 0xFFU);
        if (!is_header_byte(b)) {
            noise.push_back(b);
            ++i;
        }
    }
    if (!noise.empty()) {
        char text[48];
        // Long noise is cut to fit the buffer in the note; the bytes sent are not shortened.
        std::snprintf(text, sizeof text, "after %zu noise bytes %s", noise.size(), to_hex(noise).c_str());
        note += note.empty() ? text : std::string(", ") + text;
    }
    // A frame of 7 bytes is split into 3 and 4; a single byte cannot be split. Noise goes in front
    // of the first part.
    const bool split = faults.split && frame.size() >= 2;
    if (split) {
        note += note.empty() ? "split in two writes" : ", split in two writes";
    }
    // The trace holds the whole frame without noise, even when it leaves in two writes.
    trace_event sent{due, travel::to_host, frame, note};
    bytes first = noise;
    if (split) {
        const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
        first.insert(first.end(), frame.begin(), frame.begin() + half);
        pending_.push_back({due, std::move(first), bytes(frame.begin() + half, frame.end()), faults.split_gap, tag,
                            std::move(sent), faults.corrupt_rate, faults.seed});
    } else {
        first.insert(first.end(), frame.begin(), frame.end());
        pending_.push_back({due, std::move(first), {}, {}, tag, std::move(sent), faults.corrupt_rate, faults.seed});
    }
}

bool outbox::damage_now(double rate, std::uint64_t seed) {
    // Written this way so that NaN also counts as no damage. Nothing is drawn here, so undamaged
    // settings do not advance the random sequence.
    if (!(rate > 0.0)) {
        return false;
    }
    // The sequence restarts only when the seed changes; frames with the same seed continue it.
    if (seeded_ != seed) {
        seeded_ = seed;
        random_state_ = seed;
    }
    // splitmix64: well spread from any seed, 0 included.
    random_state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = random_state_;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    z ^= z >> 31U;
    // The top 53 bits give a number from 0 up to but not including 1, so a rate of 1 damages every
    // frame.
    const double draw = static_cast<double>(z >> 11U) * 0x1.0p-53;
    return draw < std::min(rate, 1.0);
}

// A frame whose first half is already out is on the line: its second half is not withdrawn.
void outbox::cancel(int tag) {
    std::erase_if(pending_, [tag](const pending& p) { return p.tag == tag; });
}

std::vector<write_out> outbox::take_due(millis now) {
    // The stable sort keeps frames with equal due times in the order they were sent.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const pending& a, const pending& b) { return a.due < b.due; });
    std::vector<write_out> out;
    millis line_free{0};  // when the last write went out: nothing goes out before it
    std::size_t taken = 0;
    for (;;) {
        // A second half blocks the line until it is out. With a split frame due at 0, a gap of 5
        // and another frame due at 2, a call at 3 returns just the first half; a call at 10 then
        // returns the second half at 5 and the other frame also at 5.
        if (holding_) {
            if (holding_->due > now) {
                break;
            }
            line_free = holding_->due;
            out.push_back({holding_->due, std::move(holding_->data)});
            holding_.reset();
        }
        if (taken == pending_.size() || pending_[taken].due > now) {
            break;
        }
        auto& p = pending_[taken++];
        const millis at = std::max(p.due, line_free);
        p.sent.at = at;
        // Drawn when the frame leaves, not when it is queued, so cancelled frames use up no draw.
        if (damage_now(p.corrupt_rate, p.seed)) {
            // The CRC's last byte: in the second write of a split frame.
            (p.second.empty() ? p.data : p.second).back() ^= 0xFF;
            // The traced frame is a separate copy and needs the same damage to match what was
            // sent.
            p.sent.frame.back() ^= 0xFF;
            p.sent.note = p.sent.note.empty() ? "crc damaged" : "crc damaged, " + p.sent.note;
        }
        trace_.push_back(std::move(p.sent));
        out.push_back({at, std::move(p.data)});
        if (!p.second.empty()) {
            holding_ = holding{at + p.gap, std::move(p.second)};
        }
        line_free = at;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    return out;
}

std::optional<millis> outbox::next_due() const {
    if (holding_) {
        return holding_->due;  // nothing else goes out before it
    }
    std::optional<millis> next;
    for (const auto& p : pending_) {
        if (!next || p.due < *next) {
            next = p.due;
        }
    }
    return next;
}

std::vector<trace_event> outbox::take_trace() {
    std::vector<trace_event> out;
    out.swap(trace_);
    return out;
}

// Reports at most one frame per call; a period of zero or less turns the schedule off. With period
// 100 and next_ at 200, a call at 210 moves next_ to 300, while a call at 450 moves it to 550.
bool periodic_schedule::due(millis period, millis now) {
    if (period.count() <= 0 || now < next_) {
        return false;
    }
    next_ += period;
    if (next_ <= now) {
        next_ = now + period;  // after a stall, no burst of late frames
    }
    return true;
}

std::optional<millis> periodic_schedule::earliest(millis period, std::optional<millis> other) const {
    if (period.count() > 0 && (!other || next_ < *other)) {
        return next_;
    }
    return other;
}

// Keeps an incomplete frame for the next chunk, unless the pause since the last one exceeds
// stale_after. Candidates with a bad CRC are returned too, marked by crc_ok, so the caller can
// report them.
std::vector<host_frame> host_frame_scanner::feed(std::span<const std::uint8_t> chunk, millis now) {
    if (!buffer_.empty() && now - last_ > stale_after) {
        buffer_.clear();  // the rest of that frame is not coming
    }
    last_ = now;
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());

    std::vector<host_frame> found;
    std::size_t p = 0;
    const std::size_t n = buffer_.size();
    // The header checks read four bytes, so link_frame_overhead must be at least 4.
    while (n - p >= link_frame_overhead) {
        const std::uint8_t* at = buffer_.data() + p;
        const std::size_t length = at[2];
        // Without a fixed header the first byte may have any value, and the other checks must tell
        // a frame from noise.
        if ((header_ && at[0] != *header_) || at[1] != link_direction_host || length > max_payload ||
            (plausible_ != nullptr && !plausible_(at[3], length))) {
            ++p;
            continue;
        }
        const std::size_t size = length + link_frame_overhead;
        if (n - p < size) {
            break;  // wait for the rest
        }
        host_frame item;
        item.raw.assign(at, at + size);
        item.crc_ok = link_parse_frame(at, size, item.frame);
        // After a bad CRC the search moves on by one byte, because a real frame may begin inside
        // the false one.
        p += item.crc_ok ? size : 1;
        found.push_back(std::move(item));
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
    return found;
}

std::string trace_line(const trace_event& event, const sim_device& device) {
    char stamp[32];
    // The time is shown in seconds: a count of 1234 prints as 1.234, padded to keep the columns
    // aligned.
    std::snprintf(stamp, sizeof stamp, "%9.3f  ", static_cast<double>(event.at.count()) / 1000.0);
    std::string line = stamp;
    line += event.way == travel::to_device ? "host>dev  " : "dev>host  ";
    line += device.describe(event);
    if (!event.note.empty()) {
        line += "  [" + event.note + "]";
    }
    return line;
}

std::string record_event_line(const trace_event& event, const sim_device& device) {
    return line::record_line(std::chrono::duration_cast<std::chrono::microseconds>(event.at), event.way, event.frame,
                             device.describe(event), event.note);
}

}  // namespace zk::sim
