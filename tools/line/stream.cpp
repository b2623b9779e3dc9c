/*
 * Cuts one direction's bytes into pieces by rescanning a buffer. feed() appends a chunk with a
 * mark of its time, then scan() walks the buffer: candidate() judges a position from the bytes at
 * hand, crc_matches() settles a complete candidate, and drop_front() forgets what was given out.
 * After a scan the buffer is empty or begins with a candidate that still waits for bytes; the next
 * feed() may complete it, expire() gives it up, and flush() breaks it up. The marks are indices
 * into the buffer, so the two must change together.
 */
#include "line/stream.hpp"

namespace zk::line {

std::vector<stream_piece> stream_splitter::feed(std::span<const std::uint8_t> chunk, std::chrono::microseconds at) {
    // An empty chunk leaves no mark, so the marks keep distinct, rising start indices, which
    // time_of() relies on.
    if (!chunk.empty()) {
        marks_.emplace_back(buffer_.size(), at);
        buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    }
    return scan(false);
}

std::vector<stream_piece> stream_splitter::flush() { return scan(true); }

std::vector<stream_piece> stream_splitter::expire() {
    if (buffer_.empty()) {
        return {};
    }
    // Starting at 1 gives up the first byte whatever it looks like, so each call makes progress.
    // With 5A 01 20 00 5A 01 held, positions 1 to 3 can start nothing and position 4 still can:
    // four bytes go out and the last two stay.
    std::size_t next = 1;
    std::size_t size = 0;
    while (next < buffer_.size() && candidate(next, size) == verdict::no) {
        ++next;
    }
    std::vector<stream_piece> out;
    out.push_back(
        {bytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(next)), false, false, time_of(0)});
    drop_front(next);
    for (auto& piece : scan(false)) {
        out.push_back(std::move(piece));
    }
    return out;
}

void stream_splitter::drop_front(std::size_t count) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    // The chunk marks move with the bytes; the one the first held byte belongs to stays.
    std::size_t keep = 0;
    // Finds the last chunk that begins at or before the new front. With marks at 0, 5 and 9 and
    // six bytes dropped, the mark at 5 is kept and becomes 0, and the one at 9 becomes 3.
    for (std::size_t i = 0; i < marks_.size() && marks_[i].first <= count; ++i) {
        keep = i;
    }
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(keep));
    if (buffer_.empty()) {
        marks_.clear();
    } else {
        for (auto& mark : marks_) {
            mark.first = mark.first > count ? mark.first - count : 0;
        }
    }
}

std::optional<std::chrono::microseconds> stream_splitter::held_since() const {
    if (buffer_.empty()) {
        return std::nullopt;
    }
    return time_of(0);
}

std::chrono::microseconds stream_splitter::time_of(std::size_t index) const {
    std::chrono::microseconds at{};
    for (const auto& [start, when] : marks_) {
        if (start > index) {
            break;
        }
        at = when;
    }
    return at;
}

bool stream_splitter::crc_matches(std::size_t p, std::size_t size) const {
    const std::uint8_t* at = buffer_.data() + p;
    // The CRC covers everything before its own two bytes and travels low byte first: 0x0BD0 stands
    // as D0 0B.
    const auto crc = zk::link_crc16(at, size - 2);
    return at[size - 2] == static_cast<std::uint8_t>(crc & 0xFFU) &&
           at[size - 1] == static_cast<std::uint8_t>(crc >> 8U);
}

// `p` must lie inside the buffer. The verdict `frame` speaks for the leading bytes alone: scan()
// still has to check that `size` bytes have arrived and that the CRC matches.
stream_splitter::verdict stream_splitter::candidate(std::size_t p, std::size_t& size) const {
    const std::size_t available = buffer_.size() - p;
    const std::uint8_t* f = buffer_.data() + p;
    const bool from_host = from_host_;
    const bool from_device = from_device_;
    const bool focus = f[0] == focus_header;
    const bool upload = f[0] == upload_header_a || f[0] == upload_header_b;
    if (!focus && !upload && !from_host) {
        return verdict::no;  // only a move may have another header, and moves come from the host
    }
    // Where the host may be sending, any last byte could be the header of a move, so it is held
    // until another one follows.
    if (available < 2) {
        return verdict::more;
    }
    const bool host_dir = from_host && f[1] == link_direction_host;
    const bool device_dir = from_device && f[1] == device_direction;
    // What the frame can still be: a controller frame, an upload, or a move (any header).
    const bool as_focus = focus && (host_dir || device_dir);
    const bool as_upload = upload && device_dir;
    const bool as_move = host_dir;
    if (!as_focus && !as_upload && !as_move) {
        return verdict::no;
    }
    if (available < 3) {
        return verdict::more;
    }
    const std::size_t length = f[2];
    if (length > max_payload) {
        return verdict::no;
    }
    // Behind 0x5A any command passes; behind another header the fourth byte must confirm an upload
    // or a move. 10 01 06 A1 starts a single-axis move of 6 + 6 = 12 bytes.
    if (!as_focus) {
        if (available < 4) {
            return verdict::more;
        }
        const bool ok = (as_upload && f[3] == axis_upload_command) || (as_move && axis_move_shaped(f[3], length));
        if (!ok) {
            return verdict::no;
        }
    }
    size = length + link_frame_overhead;
    return verdict::frame;
}

std::vector<stream_piece> stream_splitter::scan(bool final) {
    std::vector<stream_piece> out;
    const auto put = [&](std::size_t from, std::size_t to, bool frame, bool damaged) {
        if (to > from) {
            out.push_back({bytes(buffer_.begin() + static_cast<std::ptrdiff_t>(from),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(to)),
                           frame, damaged, time_of(from)});
        }
    };
    const std::size_t n = buffer_.size();
    std::size_t p = 0;
    std::size_t outside = 0;  // start of the bytes not yet given out
    while (p < n) {
        std::size_t size = 0;
        const auto v = candidate(p, size);
        if (v == verdict::no) {
            ++p;
            continue;
        }
        if (v == verdict::more || n - p < size) {
            if (final) {
                ++p;  // cut short: its bytes are outside any frame, a frame may start inside
                continue;
            }
            break;
        }
        if (crc_matches(p, size)) {
            // The stray bytes before the frame go out first, which keeps the pieces in stream
            // order.
            put(outside, p, false, false);
            put(p, p + size, true, false);
            p += size;
            outside = p;
            continue;
        }
        // Damaged, unless a whole frame starts inside it: then this one was cut short.
        bool wait = false;
        std::size_t inner = 0;
        for (std::size_t q = p + 1; q < p + size; ++q) {
            std::size_t inner_size = 0;
            const auto w = candidate(q, inner_size);
            if (w == verdict::no) {
                continue;
            }
            // An unfinished inner candidate holds back the damaged outer one too, since its CRC
            // may yet show where the real frame begins. The wait is bounded: an inner frame starts
            // within the outer one and has at most 32 payload bytes.
            if (w == verdict::more || n - q < inner_size) {
                if (!final) {
                    wait = true;
                    break;
                }
                continue;
            }
            if (crc_matches(q, inner_size)) {
                inner = q;
                break;
            }
        }
        if (wait) {
            break;
        }
        if (inner != 0) {
            // `outside` stays where it was, so the bytes of the truncated frame go out as stray
            // ones when the inner frame is taken.
            p = inner;
            continue;
        }
        put(outside, p, false, false);
        put(p, p + size, false, true);
        p += size;
        outside = p;
    }
    // Here `p` is either the end of the buffer or the start of the candidate to hold. The pieces
    // are copied before drop_front(), which shifts the indices and marks they are built from.
    put(outside, p, false, false);
    drop_front(p);
    return out;
}

}  // namespace zk::line
