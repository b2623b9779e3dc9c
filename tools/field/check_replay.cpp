/*
 * Replays recorded bytes against the read times of the library calls, without a device or a real
 * clock. An exchange becomes a timeline of bytes and arrival times, which can be trimmed, merged
 * or shifted; the replays then take slices of it at computed moments and hand them to the
 * library's decoders. Margins and possible results come from running the walk again on shifted
 * copies. Separate scans look for frames regardless of read boundaries and produce the line
 * figures. The data and times of a timeline must have equal length, and the times must not
 * decrease.
 */
#include "check_replay.hpp"

#include <algorithm>

#include "line/stream.hpp"

namespace zk::field::replay {
namespace {

// A read takes bytes that came at its very moment, so a shift must go one microsecond beyond a
// crossing before the byte falls to the next read.
constexpr micros one_tick{1};

// The moments at which a byte of the line would cross into another read of the schedule:
// read k takes what came by k pauses, so a byte at t moves to the next read once it comes
// later than k pauses - t.
std::vector<micros> crossings(const timeline& line, zk::focus::poll_schedule schedule) {
    std::vector<micros> out;
    auto times = line.times;
    times.erase(std::unique(times.begin(), times.end()), times.end());
    for (const auto t : times) {
        for (int k = 1; k <= schedule.polls; ++k) {
            // With a 100 ms pause and 3 polls, a byte at 130 ms gives -30, 70 and 170 ms. Negative
            // values are shifts to an earlier arrival.
            out.push_back(of_ms(schedule.pause_ms * static_cast<std::uint32_t>(k)) - t);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The bytes from `from` that a read at `at` takes: those that came by then, up to `capacity`.
std::size_t read_end(const timeline& line, std::size_t from, micros at, std::size_t capacity) {
    std::size_t to = from;
    // Bytes beyond the capacity are not lost: the caller starts its next read at the returned
    // index.
    while (to < line.data.size() && line.times[to] <= at && to - from < capacity) {
        ++to;
    }
    return to;
}

}  // namespace

micros of_ms(std::uint32_t ms) { return std::chrono::duration_cast<micros>(std::chrono::milliseconds(ms)); }

micros last_read(zk::focus::poll_schedule schedule) {
    // The first read comes after one pause, not at 0, so 3 polls of 100 ms read at 100, 200 and
    // 300 ms.
    return of_ms(schedule.pause_ms * static_cast<std::uint32_t>(schedule.polls));
}

timeline timeline_of(const exchange& e) {
    timeline t;
    for (const auto& r : e.reads) {
        t.data.insert(t.data.end(), r.data.begin(), r.data.end());
        // Bytes of one recorded read share its time, so arrival is known no more finely than the
        // recording's reads.
        t.times.insert(t.times.end(), r.data.size(), r.at);
    }
    return t;
}

timeline after(const timeline& line, micros t) {
    timeline out;
    for (std::size_t i = 0; i < line.data.size(); ++i) {
        // A byte at exactly `t` is left out, matching read_end, which takes it in a read at that
        // moment. For t = 200 ms, a byte at 250 ms is kept at 50 ms.
        if (line.times[i] > t) {
            out.data.push_back(line.data[i]);
            out.times.push_back(line.times[i] - t);
        }
    }
    return out;
}

timeline merged(const timeline& a, const timeline& b) {
    timeline out;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.data.size() || j < b.data.size()) {
        // Testing for the end of `b` first keeps b.times[j] from being read past its end; once `a`
        // runs out, the second half is false and `b` is taken.
        const bool take_a = j == b.data.size() || (i < a.data.size() && a.times[i] <= b.times[j]);
        const auto& from = take_a ? a : b;
        auto& k = take_a ? i : j;
        out.data.push_back(from.data[k]);
        out.times.push_back(from.times[k]);
        ++k;
    }
    return out;
}

timeline shifted(const timeline& line, micros by) {
    timeline out = line;
    for (auto& t : out.times) {
        // Bytes pushed before 0 gather at 0 in their old order, so the times stay sorted.
        t = std::max(micros{0}, t + by);
    }
    return out;
}

walk_result replay_walk(const timeline& line, zk::focus::poll_schedule schedule, const zk::focus::verdict_rule& rule) {
    walk_result w;
    link_frame scratch;
    std::optional<link_frame> decided;
    // frame_walk hands back only the verdict, so this wrapper keeps a copy of the frame that
    // earned it, for decided_by.
    const zk::focus::verdict_rule noting = [&](const link_frame& f) {
        auto verdict = rule(f);
        if (verdict) {
            decided = f;
        }
        return verdict;
    };
    std::size_t from = 0;
    for (int k = 1; k <= schedule.polls; ++k) {
        const micros at = of_ms(schedule.pause_ms * static_cast<std::uint32_t>(k));
        const std::size_t to = read_end(line, from, at, zk::focus::poll_read_capacity);
        // Recorded before the walk and even when empty, so walk_cause can see where each read
        // ended.
        w.reads.emplace_back(from, to);
        w.returned = at;
        // Only this read's slice is walked. A frame that straddles two reads is therefore not
        // recognised, which is what walk_cause reports as cut.
        const auto verdict = zk::focus::frame_walk(std::span(line.data).subspan(from, to - from), scratch, noting);
        from = to;
        if (verdict) {
            w.result = *verdict;
            w.poll = k;
            w.decided_by = decided;
            return w;
        }
    }
    return w;
}

std::optional<micros> walk_margin(const timeline& line, zk::focus::poll_schedule schedule,
                                  const zk::focus::verdict_rule& rule) {
    const auto base = replay_walk(line, schedule, rule).result;
    const auto cross = crossings(line, schedule);
    // Results change only at crossings, and these are sorted, so the first later shift that
    // changes the result is the margin. With reads at 100, 200 and 300 ms and an answer at 130 ms,
    // passing 70 ms only moves it to the third read; passing 170 ms loses it, so the margin is 170
    // ms.
    if (base != ZORVANE_ERR_TIMEOUT) {
        for (const auto c : cross) {
            if (c >= micros{0} && replay_walk(shifted(line, c + one_tick), schedule, rule).result != base) {
                return c;
            }
        }
        return std::nullopt;
    }
    // Walks backwards to find the smallest advance that helps. An answer at 330 ms against a last
    // read at 300 ms gives -30 ms; no extra tick is needed, since a byte arriving exactly at the
    // read is taken.
    for (auto it = cross.rbegin(); it != cross.rend(); ++it) {
        if (*it < micros{0} && replay_walk(shifted(line, *it), schedule, rule).result != base) {
            return *it;
        }
    }
    return std::nullopt;
}

std::set<std::int32_t> walk_results_near(const timeline& line, zk::focus::poll_schedule schedule,
                                         const zk::focus::verdict_rule& rule, micros tolerance) {
    std::set<std::int32_t> out{replay_walk(line, schedule, rule).result};
    for (const auto c : crossings(line, schedule)) {
        if (c >= -tolerance && c <= tolerance) {
            // Samples both sides of the crossing: at `c` the byte is still in the earlier read,
            // one tick later it is in the next. Between crossings the result cannot change, so no
            // other shifts need trying.
            out.insert(replay_walk(shifted(line, c), schedule, rule).result);
            out.insert(replay_walk(shifted(line, c + one_tick), schedule, rule).result);
        }
    }
    return out;
}

focus_wait replay_single_focus(const timeline& line, std::uint32_t deadline_ms) {
    using zk::focus::focus_outcome;
    focus_wait w;
    zk::focus::focus_stream_scanner scanner;
    std::size_t from = 0;
    for (std::uint32_t now = 0; now < deadline_ms;) {
        // The pause precedes the read, so the final pass may lie beyond the deadline: with a 1000
        // ms deadline and 300 ms passes, reads fall at 300, 600, 900 and 1200 ms.
        now += zk::focus::focus_pass_pause_ms;
        w.last_pass = of_ms(now);
        const std::size_t to = read_end(line, from, w.last_pass, zk::focus::focus_read_chunk);
        // The same scanner is fed on every pass, unlike the walk, which looks at each read alone.
        const auto decision = scanner.feed(std::span(line.data).subspan(from, to - from));
        from = to;
        if (decision) {
            w.decision = decision;
            w.returned = w.last_pass;
            w.result = decision->outcome == focus_outcome::succeeded ? ZORVANE_OK : ZORVANE_ERR_FAILED;
            break;
        }
        w.returned = w.last_pass;
    }
    if (w.decision) {
        // When the deciding frame was whole on the line: the first read of the check after
        // which the scanner decides.
        zk::focus::focus_stream_scanner whole;
        // A fresh scanner gets the bytes grouped by arrival time, without pass timing or chunk
        // limit. The time found is when the deciding bytes came, which may be earlier than the
        // pass that read them.
        for (std::size_t i = 0; i < line.data.size();) {
            std::size_t j = i;
            while (j < line.data.size() && line.times[j] == line.times[i]) {
                ++j;
            }
            if (whole.feed(std::span(line.data).subspan(i, j - i))) {
                w.decided_by = line.times[j - 1];
                break;
            }
            i = j;
        }
    }
    // The deadline's last pass: the first at or past it, as the wait's loop reaches it.
    const std::uint32_t pass = zk::focus::focus_pass_pause_ms;
    // Replaces the deciding pass left by the loop with the deadline's own, rounded up: (1000 +
    // 299) / 300 * 300 = 1200. Margins are measured from this value.
    w.last_pass = of_ms((deadline_ms + pass - 1) / pass * pass);
    return w;
}

std::vector<upload_call> replay_uploads(const timeline& line, micros start, micros end) {
    using zk::axis::upload_pause_ms;
    using zk::axis::upload_read_attempts;
    // The first read is immediate, so n attempts span n - 1 pauses, yet an empty call returns
    // after n. Five attempts 20 ms apart read from 0 to 80 ms and give up at 100 ms.
    const micros reads_span = of_ms(upload_pause_ms * static_cast<std::uint32_t>(upload_read_attempts - 1));
    std::vector<upload_call> out;
    std::size_t taken = 0;
    while (taken < line.data.size() && line.times[taken] <= start) {
        ++taken;  // axis_flush dropped them
    }
    for (micros now = start;;) {
        upload_call c;
        c.start = now;
        c.returned = now + of_ms(upload_pause_ms * static_cast<std::uint32_t>(upload_read_attempts));
        bool beyond = false;
        for (int a = 0; a < upload_read_attempts; ++a) {
            const micros at = now + of_ms(upload_pause_ms * static_cast<std::uint32_t>(a));
            if (at > end) {
                beyond = true;  // the line was not heard that long: the call cannot be judged
                break;
            }
            const std::size_t to = read_end(line, taken, at, zk::axis::upload_read_capacity);
            if (to == taken) {
                continue;
            }
            axis_upload_data record{};
            // The first read with any bytes settles the call, whether or not they decode. An
            // incomplete record gives KELMIR_ERR_NO_FRAME, and its bytes are used up all the same.
            c.outcome = zk::axis::decode_upload(std::span(line.data).subspan(taken, to - taken), record);
            c.result = *c.outcome == zk::axis::upload_outcome::filled ? KELMIR_OK : KELMIR_ERR_NO_FRAME;
            c.read = {taken, to};
            c.returned = at;
            // Measured from the first byte taken: for a call starting at 0 with its last read at
            // 80 ms, a first byte at 30 ms leaves 50 ms.
            c.slack = now + reads_span - line.times[taken];
            taken = to;
            break;
        }
        // Drops the unfinished call rather than report a time-out the recording cannot prove.
        if (beyond) {
            return out;
        }
        out.push_back(c);
        now = c.returned;
    }
}

bool crc_swapped(std::span<const std::uint8_t> frame) {
    // The minimum size is tested first so that the length byte at index 2 exists before it is
    // read.
    if (frame.size() < link_frame_overhead || frame.size() != frame[2] + link_frame_overhead) {
        return false;
    }
    const auto crc = link_crc16(frame.data(), frame.size() - 2);
    const auto high_first = static_cast<std::uint16_t>((frame[frame.size() - 2] << 8U) | frame[frame.size() - 1]);
    const auto low_first = static_cast<std::uint16_t>((frame[frame.size() - 1] << 8U) | frame[frame.size() - 2]);
    // For a CRC of 0x1234, a frame ending in 12 34 is swapped and one ending in 34 12 is not. When
    // both CRC bytes are equal the orders cannot be told apart, and the second test keeps such a
    // frame from counting as swapped.
    return crc == high_first && crc != low_first;
}

std::vector<found_frame> frames_anywhere(const timeline& line) {
    std::vector<found_frame> out;
    const auto& d = line.data;
    for (std::size_t i = 0; i + link_frame_overhead <= d.size();) {
        const std::size_t size = d[i + 2] + link_frame_overhead;
        // A length that runs past the end of the line may just be a stray byte taken for one, so
        // the search moves on by a single byte instead of stopping.
        if (i + size <= d.size()) {
            const auto raw = std::span(d).subspan(i, size);
            found_frame f{i, size, false, {}, line.times[i + size - 1]};
            if (link_parse_frame(raw.data(), size, f.frame)) {
                out.push_back(std::move(f));
                // Skips the whole frame, so bytes in its payload that resemble a frame are not
                // reported as another.
                i += size;
                continue;
            }
            if (crc_swapped(raw)) {
                // The CRC bytes are put right in a copy, so that link_parse_frame can fill in the
                // fields while the recorded line stays as it came.
                bytes fixed(raw.begin(), raw.end());
                std::swap(fixed[size - 2], fixed[size - 1]);
                f.swapped = true;
                link_parse_frame(fixed.data(), size, f.frame);
                out.push_back(std::move(f));
                i += size;
                continue;
            }
        }
        ++i;
    }
    return out;
}

}  // namespace zk::field::replay

namespace zk::field {

line_figures figures_of(const std::vector<replay::timeline>& lines) {
    line_figures f;
    for (const auto& line : lines) {
        // A new splitter per line keeps the tail of one line from joining the start of the next;
        // flush then gives up what it still holds at the end.
        zk::line::stream_splitter splitter;
        auto pieces = splitter.feed(line.data);
        for (auto& p : splitter.flush()) {
            pieces.push_back(std::move(p));
        }
        std::size_t offset = 0;
        for (const auto& p : pieces) {
            // Pieces carry no times, so their running sizes are used to find their bytes in the
            // line. The clamp keeps the index into line.times within bounds.
            const std::size_t end = std::min(offset + p.raw.size(), line.data.size());
            if (p.frame || p.damaged) {
                ++f.frames;
                f.damaged += p.damaged ? 1 : 0;
                f.swapped += p.damaged && replay::crc_swapped(p.raw) ? 1 : 0;
                f.host_direction += p.frame && p.raw[1] == link_direction_host ? 1 : 0;
                micros gap{};
                // Starts at the second byte so the silence before the frame does not count.
                // Arrival times of 0, 0, 15 and 15 ms give a gap of 15 ms, and the frame counts as
                // split.
                for (std::size_t i = offset + 1; i < end; ++i) {
                    gap = std::max(gap, line.times[i] - line.times[i - 1]);
                }
                f.split += gap > micros{0} ? 1 : 0;
                f.max_gap = std::max(f.max_gap, gap);
            } else {
                f.outside += p.raw.size();
            }
            offset = end;
        }
        // Frames the walk takes under any header: the splitter counts their bytes as outside.
        for (const auto& found : replay::frames_anywhere(line)) {
            const auto h = found.frame.header;
            if (h != zk::line::focus_header && h != zk::line::upload_header_a && h != zk::line::upload_header_b) {
                f.other_headers.insert(h);
                ++f.other_header_frames;
                // Takes back what the splitter counted as outside: 20 bytes less a 12-byte frame
                // leaves 8. The min stops the unsigned count from wrapping below zero.
                f.outside -= std::min(f.outside, found.size);
            }
        }
    }
    return f;
}

}  // namespace zk::field
