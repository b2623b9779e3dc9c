// The rules of `zkctl check`, over what was recorded: pure, no clock and no port.
//
// The line is cut into frames and the bytes between them with the tools' stream splitter,
// each byte keeping the time of the read that brought it. The libraries' own reads are then
// replayed on that timeline: a command or reader wait reads every pause after the write and
// walks each read by itself from its first byte by the length bytes (zorvane.h, Readers);
// axis_read_upload scans each read for its header byte and takes the last upload frame
// (kelmir.h). What those replayed reads find is what the calls would return.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "field/check.hpp"
#include "kelmir.h"
#include "line/stream.hpp"
#include "link/frame.hpp"
#include "zorvane.h"

namespace zk::field {
namespace {

using bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// The frames' facts are the line's.
using zk::line::focus_header;
using zk::line::upload_header_a;
using zk::line::upload_header_b;
constexpr std::uint8_t upload_command = zk::line::axis_upload_command;
constexpr std::uint8_t time_get_code = 0xC7;
constexpr std::uint8_t sys_info_code = zk::line::focus_sys_info_code;
// The first payload byte tells the kinds of answer apart; this one marks an acknowledgement, whose
// second byte is its status and whose third names the command it answers.
constexpr std::uint8_t kind_ack = 0x01;
constexpr std::uint8_t kind_outcome = 0x02;
constexpr std::uint8_t single_focus_code = 0xA1;
constexpr std::uint8_t status_accepted = 0x01;
// The rules read payload bytes 0, 1 and 2, so this length has to be tested before they are
// indexed.
constexpr std::size_t answer_min_payload = 3;
constexpr std::size_t sys_info_payload = zk::line::focus_sys_info_size;
// The most the upload scan steps over as one candidate frame.
constexpr std::size_t upload_candidate_max = 18;

// A frame, or a run of bytes outside frames, with when its first and last bytes came.
struct on_line {
    bytes raw;
    bool frame = false;    // whole, CRC matching
    bool damaged = false;  // a frame by its header, direction and length whose CRC does not match
    // Both times are those of the reads that brought the bytes, so a piece that came in one read
    // has the same first and last time.
    micros first{};
    micros last{};
    // Stays zero when a single read brought the whole piece, which is how count_line tells split
    // frames from whole ones.
    micros gap{};        // the longest pause between two of its bytes
    // Places the piece against the [from, to) ranges of the replayed reads, which count bytes of
    // the same stream.
    std::size_t at = 0;  // offset in the exchange's stream
};

// The byte and time vectors run in parallel and have the same length. The pieces are in stream
// order and own copies of their bytes.
struct stream {
    bytes all;
    std::vector<micros> times;  // of each byte
    std::vector<on_line> pieces;
};

// Joins the reads of an exchange into one stream before splitting, so a frame spread over two
// reads is still found whole. A 4-byte read at 10 ms and a 5-byte read at 14 ms can thus give one
// 9-byte frame with a gap of 4 ms.
stream cut(const exchange& e) {
    stream s;
    for (const auto& r : e.reads) {
        s.all.insert(s.all.end(), r.data.begin(), r.data.end());
        // Repeats the read's time once for each of its bytes, which keeps the times in step with
        // the bytes.
        s.times.insert(s.times.end(), r.data.size(), r.at);
    }
    zk::line::stream_splitter splitter;
    auto pieces = splitter.feed(s.all);
    // The splitter may still hold bytes at the end that it could not decide on; flush hands them
    // out, so a cut-off tail is counted too.
    for (auto& p : splitter.flush()) {
        pieces.push_back(std::move(p));
    }
    std::size_t offset = 0;
    for (auto& p : pieces) {
        // Has to be computed before the bytes are moved out of the piece below, as the size is
        // gone afterwards.
        const std::size_t end = offset + p.raw.size();
        // The offsets rest on the pieces following one another through the stream. An empty piece
        // or one that runs past the end would make the lookups of times invalid, so the loop stops
        // there.
        if (p.raw.empty() || end > s.all.size()) {
            break;
        }
        on_line o{std::move(p.raw), p.frame, p.damaged, s.times[offset], s.times[end - 1], {}, offset};
        // Compares each byte's time with the one before it inside the same piece; the pause ahead
        // of the first byte is not part of the gap.
        for (std::size_t i = offset + 1; i < end; ++i) {
            o.gap = std::max(o.gap, s.times[i] - s.times[i - 1]);
        }
        s.pieces.push_back(std::move(o));
        offset = end;
    }
    return s;
}

// The frame flag is tested first, so raw[1] is read only from a whole frame. Damaged frames fail
// here too and can never serve as an answer.
bool from_device(const on_line& p) { return p.frame && p.raw[1] != link_direction_host; }
// Drops the four bytes ahead of the payload and the two CRC bytes behind it, so a 9-byte frame
// leaves 3. It needs a whole frame; its callers make sure of that with from_device.
bytes payload_of(const bytes& raw) { return bytes(raw.begin() + 4, raw.end() - 2); }
// The size test protects the indexing. The CRC is not considered, so a damaged upload still counts
// as an upload, and axis_rules relies on that to report it.
bool is_upload(const bytes& raw) {
    return raw.size() >= link_frame_overhead && (raw[0] == upload_header_a || raw[0] == upload_header_b) &&
           raw[3] == upload_command;
}

// The library's reads after a write: read k holds what came in ((k-1) pause, k pause].
std::vector<std::pair<std::size_t, std::size_t>> poll_reads(const stream& s, milliseconds pause, int polls) {
    // The ranges touch: each begins where the one before ended, so no byte belongs to two reads.
    // Bytes that come after the last poll are in none of them, which is how a late answer goes
    // unseen.
    std::vector<std::pair<std::size_t, std::size_t>> reads;  // [from, to) in the stream
    std::size_t from = 0;
    for (int k = 1; k <= polls; ++k) {
        // Counted from the write, not from the previous read, so the limits are exact multiples of
        // the pause.
        const micros end = std::chrono::duration_cast<micros>(pause * k);
        std::size_t to = from;
        // The limit is inclusive: with a pause of 10 ms, bytes at 4 and 10 ms are in read 1 and a
        // byte at 11 ms is in read 2. A single forward pass is enough as long as the times do not
        // go backwards.
        while (to < s.times.size() && s.times[to] <= end) {
            ++to;
        }
        reads.emplace_back(from, to);
        from = to;
    }
    return reads;
}

using verdict_rule = std::function<std::optional<std::int32_t>(const link_frame&)>;

// The library's walk of one read, as zorvane.h describes it: by the length bytes from the
// first byte, frames in the host's direction and damaged ones stepped over.
std::optional<std::int32_t> walk(std::span<const std::uint8_t> read, const verdict_rule& rule) {
    std::size_t offset = 0;
    link_frame frame;
    // Guarantees that the direction and length bytes exist before they are read. The offset never
    // passes the size of the read, so the subtraction cannot wrap.
    while (read.size() - offset >= link_frame_overhead) {
        // With a stray byte in front, the walk takes the real frame's direction byte for the
        // length and steps to a wrong place. That is why an intact answer can be missed.
        const std::size_t end = offset + read[offset + 2] + link_frame_overhead;
        // A frame that runs past this read ends the walk, and its rest in the next read is not
        // joined to it.
        if (end > read.size()) {
            break;
        }
        if (read[offset + 1] != link_direction_host) {
            // The same object serves the whole walk, so what an earlier parse left in it is
            // cleared first.
            frame.reset();
            if (link_parse_frame(read.data() + offset, end - offset, frame)) {
                // A frame the rule does not want gives no value, and the walk goes on to the next
                // one in the same read.
                if (auto v = rule(frame)) {
                    return v;
                }
            }
        }
        // Also reached for frames that failed to parse or came in the host's direction; they are
        // stepped over by their length byte like the others.
        offset = end;
    }
    return std::nullopt;
}

// Takes an acknowledgement of any command, because the command byte in payload[2] is not compared.
// The first one in the read therefore decides between 0 and -6.
std::optional<std::int32_t> ack_rule(const link_frame& f) {
    if (f.payload.size() < answer_min_payload || f.payload[0] != kind_ack) {
        return std::nullopt;
    }
    return f.payload[1] == status_accepted ? 0 : -6;
}
// Looks at the payload length alone, so a short acknowledgement that refuses the request gives no
// verdict and the wait runs on to its end.
std::optional<std::int32_t> sys_info_rule(const link_frame& f) {
    return f.payload.size() >= sys_info_payload ? std::optional<std::int32_t>(0) : std::nullopt;
}

// What the call's wait finds in the replayed reads: the verdict and the read that held it.
struct walk_outcome {
    std::optional<std::int32_t> verdict;
    std::size_t read = 0;  // from 1
};
// Walks the reads in order and stops at the first verdict. The reads are walked apart, so a frame
// lying across two of them is not found in either.
walk_outcome replay_wait(const stream& s, milliseconds pause, int polls, const verdict_rule& rule) {
    const auto reads = poll_reads(s, pause, polls);
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const auto [from, to] = reads[k];
        if (auto v = walk(std::span(s.all).subspan(from, to - from), rule)) {
            return {v, k + 1};
        }
    }
    // No verdict and read 0: the wait would have run out.
    return {};
}

// Figures ------------------------------------------------------------------------------

double ms_of(micros t) { return std::round(static_cast<double>(t.count()) / 100.0) / 10.0; }

// A negative margin changes unit by its size as well, so -1620 prints as -1.62 s.
std::string ms_text(double ms) {
    char text[32];
    if (std::fabs(ms) >= 1000.0) {
        std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    }
    return text;
}

std::string hex_byte(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

std::string of(std::size_t n, std::size_t total) { return std::to_string(n) + " of " + std::to_string(total); }

// The zeros are what an empty set of times yields. Callers test for emptiness themselves before
// they report such a figure.
struct spread {
    double min = 0, median = 0, max = 0;
};
// The copy is sorted, so the caller's order stays. For 5, 9, 7 the median is 7; for 5, 6, 8, 9 it
// is (6 + 8) / 2 = 7.
spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        return {};
    }
    const std::size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    return {v.front(), median, v.back()};
}

std::string spread_text(const spread& s) {
    return "min " + ms_text(s.min) + " / median " + ms_text(s.median) + " / max " + ms_text(s.max);
}

// Ties the cleared verdict to a reason, so the rules below can add several departures and then
// test kept once to choose their advice.
void depart(rule_verdict& r, std::string words) {
    r.kept = false;
    r.departures.push_back(std::move(words));
}

// An answer that the line brought to one request.
struct answer {
    // Measured on the same clock as the reads' times, which the rules compare with the window
    // directly.
    std::optional<micros> at;            // when its last byte came
    std::optional<std::uint8_t> status;  // an acknowledgement's
    // For an acknowledgement this is the command it names in its payload; for another frame it is
    // the frame's own command byte.
    std::uint8_t command = 0;
    std::size_t payload = 0;
    // Lets cut_by_reads find the frame again when an answer that came in time was missed by the
    // replayed wait.
    std::size_t piece = 0;  // index in the stream's pieces
};

// Unasked frames and what they were, across exchanges.
struct unasked {
    std::size_t frames = 0;
    std::size_t acks = 0;
    std::map<std::string, std::size_t> kinds;
};

// Groups frames by command and first payload byte, for example "command 0xC7 kind 1". It indexes
// the raw bytes without a check, so the caller has to pass a frame that from_device accepted.
void note_unasked(unasked& u, const on_line& p) {
    ++u.frames;
    const auto pl = payload_of(p.raw);
    std::string kind = "command " + hex_byte(p.raw[3]);
    if (!pl.empty()) {
        kind += " kind " + std::to_string(pl[0]);
        // A kind byte alone is not enough for an acknowledgement; a shorter payload is still
        // counted under its kind but not here.
        if (pl[0] == kind_ack && pl.size() >= answer_min_payload) {
            ++u.acks;
        }
    }
    ++u.kinds[kind];
}

// Each request's window: its answers, the replayed wait, and what lay in the way of it.
struct request_rounds {
    // The first fields describe the library's wait and are set by request(); the rest starts at
    // zero and is filled by analyse, then read by window_rule.
    std::string call;      // "focus_read_sys_info"
    milliseconds pause{};  // between the library's reads
    int polls = 0;
    verdict_rule rule;
    bool ack = false;  // an acknowledgement is the answer (else the system information)
    // Filled by the analysis:
    std::vector<double> times;
    // The counters are not exclusive: a refused acknowledgement also has its time recorded and may
    // be late as well.
    std::size_t rounds = 0, late = 0, refused = 0, silent = 0, short_answers = 0, echo_differs = 0;
    std::size_t short_payload = 0;  // of the last system-information answer too short to be taken
    // Both count answers that were on the line in time but that the replayed wait did not return:
    // one for frames cut by a read's end, the other for the remaining cases.
    std::size_t hidden_by_stray = 0, hidden_by_split = 0;
    std::uint8_t refused_status = 0;
};

// Sets only the description of the wait and leaves the counters at their defaults, so the result
// can go straight to analyse.
request_rounds request(std::string call, milliseconds pause, int polls, verdict_rule rule, bool ack) {
    request_rounds q;
    q.call = std::move(call);
    q.pause = pause;
    q.polls = polls;
    q.rule = std::move(rule);
    q.ack = ack;
    return q;
}

// Figures the byte rules collect over every exchange.
struct line_totals {
    // One object is shared by the whole session, so its sums cover the requests, the listening and
    // the single focus together.
    std::size_t frames = 0, damaged = 0, host_direction = 0, outside_bytes = 0;
    std::size_t reads_starting_stray = 0, reads = 0;
    std::size_t split = 0;
    micros max_gap{};
    unasked extra;
};

void count_line(line_totals& t, const stream& s) {
    for (const auto& p : s.pieces) {
        // Damaged frames count among the frames, so the damaged figure is a share of the total.
        // Bytes in neither group are stray ones.
        if (p.frame || p.damaged) {
            ++t.frames;
            t.damaged += p.damaged ? 1 : 0;
            t.host_direction += p.frame && p.raw[1] == link_direction_host ? 1 : 0;
            // Any pause above zero means that more than one read brought the frame, however short
            // the pause was.
            if (p.gap > micros{0}) {
                ++t.split;
                t.max_gap = std::max(t.max_gap, p.gap);
            }
        } else {
            t.outside_bytes += p.raw.size();
        }
    }
}

// Whether the replayed read that holds the start of the piece at `index` ends inside it.
bool cut_by_reads(const stream& s, std::size_t index, const std::vector<std::pair<std::size_t, std::size_t>>& reads) {
    const auto& p = s.pieces[index];
    // The range holding the first byte decides. For a 9-byte frame at offset 5, a read of [0, 10)
    // ends inside it as 14 is above 10, while a read of [0, 14) holds it whole.
    for (const auto& [from, to] : reads) {
        if (p.at >= from && p.at < to) {
            return p.at + p.raw.size() > to;
        }
    }
    // The piece starts after the last replayed read, so no read's end can have cut it.
    return false;
}

// Takes one kind of request through its rounds. Each round is cut and added to the line totals,
// its first fitting answer is picked, and the round is then sorted as too short, silent, refused,
// late or hidden. It must run before the rules that read these counters.
void analyse(request_rounds& q, const std::vector<exchange>& exchanges, line_totals& t) {
    const milliseconds window = q.pause * q.polls;
    for (const auto& e : exchanges) {
        ++q.rounds;
        const auto s = cut(e);
        count_line(t, s);
        const auto reads = poll_reads(s, q.pause, q.polls);
        for (const auto& [from, to] : reads) {
            // Empty reads are left out, so the share of reads that begin with stray bytes refers
            // to reads that brought something.
            if (to > from) {
                ++t.reads;
                // A read that does not begin a frame: its walk starts in the wrong place.
                for (const auto& p : s.pieces) {
                    // The pieces follow one another, so a read starts either exactly at a piece or
                    // inside one; the first match settles it.
                    if (p.at == from) {
                        t.reads_starting_stray += p.frame || p.damaged ? 0 : 1;
                        break;
                    }
                    // The read starts in the middle of a piece. Even when that piece is a good
                    // frame, its tail has no header in front and the walk cannot use it.
                    if (p.at < from && p.at + p.raw.size() > from) {
                        ++t.reads_starting_stray;
                        break;
                    }
                }
            }
        }
        std::optional<answer> found;
        std::optional<std::size_t> too_short;
        for (std::size_t i = 0; i < s.pieces.size(); ++i) {
            const auto& p = s.pieces[i];
            if (!from_device(p)) {
                continue;
            }
            const auto pl = payload_of(p.raw);
            const bool is_ack = pl.size() >= answer_min_payload && pl[0] == kind_ack;
            // A refusal of the system-information request names it; an acknowledgement of
            // another command is a late answer to something else.
            const bool refusal = is_ack && pl[2] == sys_info_code;
            // The time query is answered by any acknowledgement. The system information is
            // answered by a long enough payload or by an acknowledgement that names the request,
            // which is its refusal.
            const bool takes = q.ack ? is_ack : (pl.size() >= sys_info_payload || refusal);
            // A short system-information frame is only remembered, because a full one may still
            // follow in the same round.
            if (!q.ack && !found && !is_ack && p.raw[3] == sys_info_code && pl.size() < sys_info_payload) {
                too_short = pl.size();
                continue;
            }
            // Only the first fitting frame is the answer. Later ones, and frames that do not fit,
            // go to the unasked frames, so a repeated acknowledgement shows up there.
            if (found || !takes) {
                note_unasked(t.extra, p);
                continue;
            }
            // The status is set for acknowledgements alone, which is how the code below recognises
            // a refusal of the system-information request.
            found =
                answer{p.last, is_ack ? std::optional(pl[1]) : std::nullopt, is_ack ? pl[2] : p.raw[3], pl.size(), i};
        }
        // Counts only when no answer was found, and comes before the test for silence so that the
        // round is not reported as unanswered.
        if (!found && too_short) {
            ++q.short_answers;
            q.short_payload = *too_short;
            continue;
        }
        if (!found) {
            ++q.silent;
            continue;
        }
        const auto& a = *found;
        // The round ends here and its time is not recorded, as a refusal says nothing about how
        // long the information takes.
        if (!q.ack && a.status) {
            // A short acknowledgement where the system information was asked for: a refusal.
            ++q.refused;
            q.refused_status = *a.status;
            continue;
        }
        // No early end here: a refusal is still an acknowledgement that came after a measurable
        // time, so it goes into the spread and the window check.
        if (q.ack && a.status != status_accepted) {
            ++q.refused;
            q.refused_status = a.status.value_or(0);
        }
        // Counted but not treated as an error, in line with ack_rule, which does not compare the
        // command either.
        if (q.ack && a.command != time_get_code) {
            ++q.echo_differs;
        }
        q.times.push_back(ms_of(*a.at));
        // Compares the unrounded time, so an answer a few microseconds past the window is late
        // even if it prints as the same figure. Late rounds skip the replay, which could not have
        // seen them.
        if (*a.at > window) {
            ++q.late;
            continue;
        }
        // In time on the line: would the library's wait have seen it?
        if (!replay_wait(s, q.pause, q.polls, q.rule).verdict) {
            // An answer the reads cut in two is put down to the split; what remains is put down to
            // stray bytes. A round adds to only one of the two.
            ++(cut_by_reads(s, a.piece, reads) ? q.hidden_by_split : q.hidden_by_stray);
        }
    }
}

// Turns the counters of one request into a verdict. The margin is the window less the slowest
// answer and is negative when that one was late: a 1500 ms window and an answer at 1620 ms give
// -120.
rule_verdict window_rule(const request_rounds& q) {
    const double window_ms = static_cast<double>((q.pause * q.polls).count());
    rule_verdict r;
    r.rule = q.ack ? "acknowledgement window" : "system-information window";
    const auto sp = spread_of(q.times);
    const double margin = window_ms - sp.max;
    r.detail["request"] = q.ack ? "time-get (0xC7)" : "sys-info (0xF5)";
    r.detail["window_ms"] = window_ms;
    r.detail["polls"] = q.polls;
    r.detail["pause_ms"] = q.pause.count();
    r.detail["rounds"] = q.rounds;
    r.detail["answered"] = q.times.size();
    // With no times the spread is all zeros, which would read as an instant answer, so null is
    // written instead.
    r.detail["min_ms"] = q.times.empty() ? host::json(nullptr) : host::json(sp.min);
    r.detail["median_ms"] = q.times.empty() ? host::json(nullptr) : host::json(sp.median);
    r.detail["max_ms"] = q.times.empty() ? host::json(nullptr) : host::json(sp.max);
    r.detail["margin_ms"] = q.times.empty() ? host::json(nullptr) : host::json(margin);
    r.detail["late"] = q.late;
    r.detail["refused"] = q.refused;
    r.detail["unanswered"] = q.silent;
    if (!q.ack) {
        r.detail["too_short"] = q.short_answers;
    }
    if (q.ack) {
        r.detail["command_echo_differs"] = q.echo_differs;
    }
    const std::string window =
        ms_text(window_ms) + " (" + std::to_string(q.polls) + " polls of " + std::to_string(q.pause.count()) + " ms)";
    if (q.times.empty()) {
        r.figures =
            (q.refused > 0 ? "refused in " + of(q.refused, q.rounds) : "no answer in " + of(q.silent, q.rounds)) +
            " rounds; window " + window;
    } else {
        r.figures = "answers after " + spread_text(sp) + " of " + window + ", margin " + ms_text(margin);
    }
    if (q.echo_differs > 0) {
        r.figures += "; " + of(q.echo_differs, q.rounds) + " acknowledgements name another command (accepted)";
    }
    if (q.late > 0) {
        depart(r, std::string(q.ack ? "acknowledgements" : "system-information answers") + " arrive up to " +
                      ms_text(sp.max) + " after the request (" + of(q.late, q.rounds) + " rounds): " + q.call +
                      " would return -8 after its " + ms_text(window_ms) + " window" +
                      (q.ack ? ", and so would every command (focus_laser_on, ...)" : ""));
    }
    // The two requests need different texts because their waits differ: ack_rule turns a refusal
    // into -6 at once, while sys_info_rule ignores the short frame until the wait runs out.
    if (q.refused > 0) {
        if (q.ack) {
            depart(r, "the controller refuses the time query (acknowledgement status " +
                          std::to_string(q.refused_status) + ", " + of(q.refused, q.rounds) +
                          " rounds): focus_sync_time_get returns -6, as every command the controller "
                          "refuses this way would");
        } else {
            depart(r, "the controller refuses the system-information request (a short acknowledgement, status " +
                          std::to_string(q.refused_status) + ", " + of(q.refused, q.rounds) +
                          " rounds): focus_read_sys_info returns -8 after about 2 s, as if nothing were there");
        }
    }
    if (q.short_answers > 0) {
        depart(r, "system-information answers carry " + std::to_string(q.short_payload) + " payload bytes (" +
                      of(q.short_answers, q.rounds) +
                      " rounds), fewer than the 15 focus_read_sys_info takes: it returns -8 after about 2 s");
    }
    if (q.silent > 0) {
        depart(r, std::string("no intact ") + (q.ack ? "acknowledgement of the time query" : "system information") +
                      " came in " + of(q.silent, q.rounds) + " rounds: " + q.call + " returns -8" +
                      (q.ack ? " after its 1.5 s window" : " after about 2 s"));
    }
    if (!r.kept) {
        // One advice is chosen even when several departures were found. Lateness goes first, and
        // the wiring text is given only if nothing was late and some round stayed silent.
        r.advice = q.late > 0 ? "a slow answer is often the adapter's: lower the USB serial adapter's latency timer "
                                "(FTDI: 1 ms in the port's advanced settings, or /sys/bus/usb-serial/devices/*/"
                                "latency_timer), use another adapter or cable; otherwise ask for firmware that "
                                "answers sooner"
                   : q.silent == 0
                       ? "a refusal is the controller's own decision: check its mode and settings with its "
                         "maker's documentation, or ask for firmware that accepts the request"
                       : "check the wiring (TX/RX crossed, ground), the baud rate (115200 8N1) and that the "
                         "controller is powered and not busy";
    }
    return r;
}

// Here a single damaged frame or one frame in the host's direction is enough for a departure,
// whether or not an answer was lost by it.
rule_verdict frames_rule(const line_totals& t, const char* device) {
    rule_verdict r;
    r.rule = "frames and CRC";
    r.detail["frames"] = t.frames;
    r.detail["damaged"] = t.damaged;
    r.detail["host_direction"] = t.host_direction;
    r.detail["bytes_outside_frames"] = t.outside_bytes;
    r.figures = std::to_string(t.frames) + " frames, " + std::to_string(t.damaged) + " damaged, " +
                std::to_string(t.host_direction) + " with the host's direction byte, " +
                std::to_string(t.outside_bytes) + " bytes outside frames";
    if (t.damaged > 0) {
        // Converted to a string so that the text is compared and not the pointer. The device
        // changes only the wording, not the verdict.
        const bool focus = std::string(device) == "focus";
        depart(r, of(t.damaged, t.frames) + " frames fail their CRC-16/MODBUS: the library steps over them, so " +
                      (focus ? "a damaged answer makes its call return -8 (focus_sync_time_get, "
                               "focus_read_sys_info) and a damaged result is missed by focus_query_result"
                             : "axis_read_upload returns -7 (CRC校验失败, CRC check failed) when the last upload "
                               "of its read is damaged"));
    }
    if (t.host_direction > 0) {
        depart(r, std::to_string(t.host_direction) +
                      " frames from the device carry the host's direction byte 0x01: the library steps over "
                      "them as its own, so an answer sent that way gives -8");
    }
    if (!r.kept) {
        r.advice =
            "damaged frames point at the line: a shorter or shielded cable, a common ground, another "
            "adapter, nothing else on the port; the direction byte needs the device's firmware";
    }
    return r;
}

// Stray bytes alone leave the rule kept and appear in the figures; it departs once they hid an
// answer. The caller passes that number because it is counted per request and not in the line
// totals.
rule_verdict walk_rule(const line_totals& t, std::size_t hidden, const std::string& calls) {
    rule_verdict r;
    r.rule = "stray bytes before frames";
    r.detail["bytes_outside_frames"] = t.outside_bytes;
    r.detail["reads"] = t.reads;
    r.detail["reads_starting_with_stray_bytes"] = t.reads_starting_stray;
    r.detail["answers_hidden"] = hidden;
    r.figures = std::to_string(t.outside_bytes) + " stray bytes; " + of(t.reads_starting_stray, t.reads) +
                " library reads would begin with them; " + std::to_string(hidden) + " answers hidden";
    if (hidden > 0) {
        depart(r, "stray bytes at the start of a read hide the answer from the library's walk in " +
                      std::to_string(hidden) + " requests: " + calls +
                      " would return -8 although the controller answered");
        r.advice =
            "stray bytes before a frame come from line noise (cable, ground, a port left open by another "
            "program) or from firmware that sends a preamble or an echo; repeating a command after -8 is "
            "safe, but the device should send nothing between frames";
    }
    return r;
}

// The caller supplies the number of cut frames and the words for what follows, since the two
// devices' calls lose frames in different ways.
rule_verdict split_rule(const line_totals& t, std::size_t missed, const std::string& what) {
    rule_verdict r;
    r.rule = "whole frames";
    r.detail["frames"] = t.frames;
    r.detail["split"] = t.split;
    r.detail["max_gap_ms"] = ms_of(t.max_gap);
    r.detail["gap_limit_ms"] = ms_of(split_gap_limit);
    r.detail["cut_by_the_library_reads"] = missed;
    r.figures = of(t.split, t.frames) + " frames came in more than one read, longest pause inside a frame " +
                ms_text(ms_of(t.max_gap)) + "; " + std::to_string(missed) + " cut by the library's reads";
    // Either sign is enough. A gap at the limit departs even if no replayed read fell into it,
    // because another timing of the reads could; a shorter gap departs only when a frame was
    // really cut.
    if (t.max_gap >= split_gap_limit || missed > 0) {
        depart(r, "frames arrive in pieces up to " + ms_text(ms_of(t.max_gap)) +
                      " apart: the library looks at each read by itself, so a read that ends between two "
                      "pieces sees neither as a frame; " +
                      what + (missed > 0 ? " (here " + std::to_string(missed) + " would have been missed)" : ""));
        r.advice =
            "a device should write each frame at once: ask for firmware that does; a USB adapter that "
            "hands over bytes late (latency timer, a hub) can cut frames as well";
    }
    return r;
}

// The calls made through the library, and whether each returned what a keeping device gives.
rule_verdict calls_rule(const std::vector<library_call>& calls, const std::set<std::string>& must_succeed) {
    static_assert(ZORVANE_OK == KELMIR_OK);  // the calls are of either library
    rule_verdict r;
    r.rule = "library calls";
    // Counts by call and then by result, so calls returning 0, 0 and -8 are stored as -8 once and
    // 0 twice and print in that order.
    std::map<std::string, std::map<std::int32_t, std::size_t>> results;
    std::map<std::string, std::string> errors;
    std::map<std::string, std::vector<double>> took;
    std::vector<std::string> order;
    for (const auto& c : calls) {
        // Asked before the count below creates the entry; the other way round, no name would ever
        // reach the order list.
        if (results.find(c.call) == results.end()) {
            order.push_back(c.call);
        }
        ++results[c.call][c.result];
        took[c.call].push_back(static_cast<double>(c.took.count()));
        // A later error replaces an earlier one, so the departure quotes the last text only, while
        // its counts cover the whole set of calls.
        if (!c.error.empty() && c.result < 0) {
            errors[c.call] = c.error;
        }
    }
    host::json detail = host::json::array();
    for (const auto& name : order) {
        std::string counts;
        host::json per = host::json::object();
        std::size_t total = 0, failed = 0;
        for (const auto& [result, n] : results[name]) {
            counts += (counts.empty() ? "" : ", ") + std::to_string(result) + " x" + std::to_string(n);
            per[std::to_string(result)] = n;
            total += n;
            failed += result != ZORVANE_OK ? n : 0;
        }
        const auto sp = spread_of(took[name]);
        r.figures += (r.figures.empty() ? "" : "; ") + name + " " + counts;
        host::json one = host::json::object();
        one["call"] = name;
        one["results"] = per;
        one["max_ms"] = sp.max;
        one["error"] = errors.count(name) ? host::json(errors[name]) : host::json(nullptr);
        detail.push_back(std::move(one));
        // Calls outside the given set are listed with their results but cannot make the rule
        // depart.
        if (must_succeed.count(name) && failed > 0) {
            std::string words = name + " returned " + counts + " in " + std::to_string(total) + " calls";
            if (errors.count(name)) {
                const auto english = host::english_for(errors[name]);
                words += " (" + errors[name] + (english.empty() ? "" : ", " + english) + ")";
            }
            depart(r, words + ": what a host gets from this device; the rules above say why where they depart");
        }
    }
    r.detail["calls"] = std::move(detail);
    return r;
}

// The single focus: its outcome within the deadline. The library's wait scans the stream
// for the header byte across reads, so stray bytes and split frames do not matter here.
rule_verdict single_focus_rule(const std::vector<exchange>& exchanges) {
    rule_verdict r;
    r.rule = "single-focus deadline";
    std::vector<double> times;
    std::size_t late = 0, refused = 0, silent = 0, failed = 0;
    std::set<int> codes;
    const double deadline = static_cast<double>(single_focus_deadline.count());
    for (const auto& e : exchanges) {
        const auto s = cut(e);
        // Stays false when neither a refusal nor an outcome came, and the round is then counted as
        // silent. So a round is refused, has an outcome, or is silent, and never two of these.
        bool decided = false;
        for (const auto& p : s.pieces) {
            if (!from_device(p) || p.raw[0] != focus_header) {
                continue;
            }
            const auto pl = payload_of(p.raw);
            if (pl.size() < answer_min_payload) {
                continue;
            }
            // Only a refusing acknowledgement ends the round. An accepting one says that the focus
            // has started, so the search goes on for the outcome.
            if (pl[0] == kind_ack && pl[1] == 0) {
                ++refused;
                decided = true;
                break;
            }
            // Success and failure both count as an outcome in time or late; the status only
            // decides whether the device's code is collected as well.
            if (pl[0] == kind_outcome) {
                const double t = ms_of(p.last);
                times.push_back(t);
                late += t > deadline ? 1 : 0;
                if (pl[1] != status_accepted) {
                    ++failed;
                    // A set, so a code that came back in several rounds is printed once.
                    codes.insert(pl[2]);
                }
                decided = true;
                break;
            }
        }
        silent += decided ? 0 : 1;
    }
    const auto sp = spread_of(times);
    r.detail["deadline_ms"] = deadline;
    r.detail["rounds"] = exchanges.size();
    r.detail["outcomes"] = times.size();
    r.detail["failed"] = failed;
    r.detail["refused"] = refused;
    r.detail["late"] = late;
    r.detail["unanswered"] = silent;
    r.detail["max_ms"] = times.empty() ? host::json(nullptr) : host::json(sp.max);
    r.detail["margin_ms"] = times.empty() ? host::json(nullptr) : host::json(deadline - sp.max);
    std::string code_text;
    for (const auto c : codes) {
        code_text += (code_text.empty() ? "" : ", ") + std::to_string(c);
    }
    // With no outcome at all, the silent and refused rounds add up to the total number of rounds.
    r.figures = times.empty() ? "no outcome in " + of(silent + refused, exchanges.size()) + " rounds"
                              : "outcomes after " + spread_text(sp) + " of " + ms_text(deadline) + ", margin " +
                                    ms_text(deadline - sp.max);
    // The subtraction cannot wrap, because a failure is counted only after its time was added.
    r.figures += "; " + std::to_string(times.size() - failed) + " succeeded, " + std::to_string(failed) + " failed" +
                 (code_text.empty() ? std::string() : " (device codes " + code_text + ")");
    if (late > 0) {
        depart(r, "single-focus outcomes arrive up to " + ms_text(sp.max) + " after the command (" +
                      of(late, exchanges.size()) +
                      " rounds): focus_single_focus would return -8 (单次对焦等待超时, single focus timed out) "
                      "after its 5 s deadline; focus_single_focus_timeout with a longer deadline waits for them");
    }
    if (refused > 0) {
        depart(r,
               "the controller refuses the single focus (" + of(refused, exchanges.size()) +
                   " rounds): focus_single_focus returns -6 (单次对焦被设备拒绝, single focus refused by the device)");
    }
    if (silent > 0) {
        depart(r, "no outcome of the single focus came in " + of(silent, exchanges.size()) +
                      " rounds: focus_single_focus returns -8 (单次对焦等待超时) after 5 s");
    }
    if (!r.kept) {
        r.advice =
            "a focus that needs longer than 5 s needs focus_single_focus_timeout in the host; a refusal is "
            "the controller's (its mode, a focus already running)";
    }
    return r;
}

}  // namespace

// Tells whether an exchange already holds what its request waits for, using the same marks as the
// rules. Only intact frames from the device count.
bool answer_seen(const exchange& e) {
    const auto s = cut(e);
    return std::any_of(s.pieces.begin(), s.pieces.end(), [&](const on_line& p) {
        if (!from_device(p)) {
            return false;
        }
        const auto pl = payload_of(p.raw);
        const bool ack = pl.size() >= answer_min_payload && pl[0] == kind_ack;
        // An accepting acknowledgement is not enough here, since the outcome is still to come; a
        // refusal is, as no outcome follows it in the rules' reading.
        if (e.request == "single-focus") {
            return (pl.size() >= answer_min_payload && pl[0] == kind_outcome) || (ack && pl[1] == 0);
        }
        // Any request other than the single focus and the time query is treated as the
        // system-information request: a refusal naming it or a long enough payload.
        return e.request == "time-get" ? ack : (ack && pl[2] == sys_info_code) || pl.size() >= sys_info_payload;
    });
}

// Gathers first and judges afterwards. The exchanges of the whole session are added to one set of
// line totals, and only then are the verdicts built, because the rules on frames, stray bytes and
// splits read those totals.
std::vector<rule_verdict> focus_rules(const focus_session& s) {
    line_totals t;
    auto info = request("focus_read_sys_info", sys_info_pause, sys_info_polls, sys_info_rule, false);
    auto ack = request("focus_sync_time_get", ack_pause, ack_polls, ack_rule, true);
    analyse(info, s.sys_info, t);
    analyse(ack, s.time_get, t);
    std::size_t listened_results = 0;
    for (const auto& e : s.listens) {
        const auto st = cut(e);
        count_line(t, st);
        for (const auto& p : st.pieces) {
            if (from_device(p)) {
                // Nothing was sent while listening, so whatever the device sent counts as unasked,
                // results included; those are also counted on their own below.
                note_unasked(t.extra, p);
                const auto pl = payload_of(p.raw);
                listened_results += pl.size() >= answer_min_payload && (pl[0] == 2 || pl[0] == 3) ? 1 : 0;
            }
        }
    }

    // Only the line figures are taken here. The outcomes are judged by single_focus_rule, and
    // these frames are not added to the unasked ones.
    for (const auto& e : s.single_focus) {
        count_line(t, cut(e));
    }

    std::vector<rule_verdict> out;
    out.push_back(frames_rule(t, "focus"));
    out.push_back(window_rule(info));
    out.push_back(window_rule(ack));
    out.push_back(walk_rule(t, info.hidden_by_stray + ack.hidden_by_stray, "focus_read_sys_info, focus_sync_time_get"));
    out.push_back(split_rule(t, info.hidden_by_split + ack.hidden_by_split,
                             "focus_sync_time_get and every command would then return -8, focus_read_sys_info "
                             "too, and focus_query_result misses a result"));

    rule_verdict extra;
    extra.rule = "unasked frames";
    extra.detail["frames"] = t.extra.frames;
    extra.detail["acknowledgements"] = t.extra.acks;
    extra.detail["results_while_listening"] = listened_results;
    host::json kinds = host::json::object();
    std::string kinds_text;
    for (const auto& [k, n] : t.extra.kinds) {
        kinds[k] = n;
        kinds_text += (kinds_text.empty() ? "" : ", ") + k + " x" + std::to_string(n);
    }
    extra.detail["kinds"] = std::move(kinds);
    extra.figures = std::to_string(t.extra.frames) + " frames nobody asked for" +
                    (kinds_text.empty() ? std::string() : " (" + kinds_text + ")") + "; " +
                    std::to_string(listened_results) + " results while the result query listened";
    // Unasked frames of other kinds are merely listed. Acknowledgements depart because ack_rule
    // would accept one for whatever command is waiting at that moment.
    if (t.extra.acks > 0) {
        depart(extra, std::to_string(t.extra.acks) +
                          " acknowledgements came that no request of the check asked for (late, repeated or "
                          "unasked): one that arrives while a command waits is taken as that command's answer, "
                          "so a refused command can return 0 and an accepted one -6");
        extra.advice =
            "a controller should acknowledge each command once; if these are late answers, see the "
            "windows above";
    }
    out.push_back(std::move(extra));
    // The rule is left out when no single focus was run, so the report does not claim a verdict on
    // it.
    if (!s.single_focus.empty()) {
        out.push_back(single_focus_rule(s.single_focus));
    }
    out.push_back(calls_rule(s.calls, {"focus_read_sys_info", "focus_sync_time_get"}));
    return out;
}

// Works on a single long listening exchange. It first collects the upload frames, then judges
// their shape, their rate, what the library's scan would miss, and frames cut by its reads.
std::vector<rule_verdict> axis_rules(const axis_session& s) {
    const auto st = cut(s.listen);
    line_totals t;
    count_line(t, st);

    // The uploads on the line.
    std::vector<const on_line*> uploads;
    std::set<std::uint8_t> headers;
    std::size_t damaged = 0, too_short = 0, too_long = 0, others = 0;
    // Starting values for the search: the length is one byte, so no upload can exceed 255 or fall
    // below 0. They are not reported when there were no uploads.
    std::size_t min_len = 255, max_len = 0;
    for (const auto& p : st.pieces) {
        if (!(p.frame || p.damaged)) {
            continue;
        }
        // Damaged frames get this far on purpose; an upload with a bad CRC belongs to the uploads
        // and is counted as damaged below.
        if (!is_upload(p.raw)) {
            ++others;
            continue;
        }
        // Points into the pieces of the stream, which is const and lives to the end of the
        // function, so the pointers stay valid.
        uploads.push_back(&p);
        headers.insert(p.raw[0]);
        const std::size_t len = p.raw[2];
        min_len = std::min(min_len, len);
        max_len = std::max(max_len, len);
        damaged += p.damaged ? 1 : 0;
        too_short += len < upload_min_payload ? 1 : 0;
        too_long += len > upload_max_payload ? 1 : 0;
    }

    std::vector<rule_verdict> out;
    rule_verdict frames;
    frames.rule = "upload frames";
    std::string header_text;
    host::json header_list = host::json::array();
    for (const auto h : headers) {
        header_text += (header_text.empty() ? "" : " and ") + hex_byte(h);
        header_list.push_back(hex_byte(h));
    }
    frames.detail["uploads"] = uploads.size();
    frames.detail["headers"] = std::move(header_list);
    frames.detail["command"] = hex_byte(upload_command);
    frames.detail["min_payload"] = uploads.empty() ? host::json(nullptr) : host::json(min_len);
    frames.detail["max_payload"] = uploads.empty() ? host::json(nullptr) : host::json(max_len);
    frames.detail["damaged"] = damaged;
    frames.detail["listened_ms"] = ms_of(s.listen.watched);
    const std::string listened = ms_text(ms_of(s.listen.watched));
    if (uploads.empty()) {
        frames.figures = "no upload frame in " + listened;
        const std::size_t heard = st.all.size();
        // Tells a silent line from one with other traffic, because the library returns -8 in the
        // first case and -7 in the second.
        depart(frames, heard == 0 ? "nothing came in " + listened +
                                        ": axis_read_upload returns -8 (nothing arrived); a platform that "
                                        "uploads only after a move looks like this until the host moves it"
                                  : std::to_string(heard) + " bytes came in " + listened +
                                        " but no upload frame (header 0x7A or 0x7B, command 0xF5): "
                                        "axis_read_upload returns -7 (未找到上传帧, no upload frame found)");
    } else {
        frames.figures = std::to_string(uploads.size()) + " uploads in " + listened + ", header " + header_text +
                         ", command 0xF5, payload " + std::to_string(min_len) +
                         (max_len != min_len ? " to " + std::to_string(max_len) : std::string()) + " bytes (" +
                         std::to_string(upload_min_payload) + " to " + std::to_string(upload_max_payload) + " kept), " +
                         std::to_string(damaged) + " damaged";
    }
    if (damaged > 0) {
        depart(frames, of(damaged, uploads.size()) +
                           " uploads fail their CRC: axis_read_upload returns -7 (CRC校验失败, CRC check failed) "
                           "when the last upload of its read is one of them");
    }
    if (too_short > 0) {
        depart(frames, of(too_short, uploads.size()) +
                           " uploads carry fewer than 13 payload bytes: "
                           "axis_read_upload returns -7 (载荷不足, payload too short)");
    }
    if (too_long > 0) {
        depart(frames, of(too_long, uploads.size()) +
                           " uploads carry more than 18 payload bytes: axis_read_upload never finds them and "
                           "returns -7 (未找到上传帧, no upload frame found)");
    }
    if (!frames.kept) {
        frames.advice =
            "check the wiring and that the platform is powered and sends its uploads; damaged "
            "frames point at the cable, the ground or the adapter; a payload length outside 13 to "
            "18 needs the platform's firmware";
    }
    out.push_back(frames_rule(t, "axis"));
    out.push_back(std::move(frames));

    // Their rate.
    rule_verdict rate;
    rate.rule = "upload rate";
    std::vector<double> intervals;
    for (std::size_t i = 1; i < uploads.size(); ++i) {
        // Measured from first byte to first byte, so the length of a frame does not enter; three
        // uploads at 0, 50 and 110 ms give 50 and 60. Damaged uploads take part, since the
        // platform did send them.
        intervals.push_back(ms_of(uploads[i]->first - uploads[i - 1]->first));
    }
    const milliseconds read_window = upload_pause * upload_reads;
    rate.detail["intervals"] = intervals.size();
    rate.detail["read_window_ms"] = read_window.count();
    if (intervals.empty()) {
        // The verdict stays as it was; a single upload says nothing about the rate.
        rate.figures = "not measured: fewer than two uploads";
        rate.detail["median_ms"] = nullptr;
    } else {
        const auto sp = spread_of(intervals);
        // Two uploads brought by one read have the same time and an interval of zero, so the
        // median can be zero and the division needs the guard. A median of 50 ms gives 20 uploads
        // per second.
        const double per_second = sp.median > 0 ? 1000.0 / sp.median : 0.0;
        rate.detail["min_ms"] = sp.min;
        rate.detail["median_ms"] = sp.median;
        rate.detail["max_ms"] = sp.max;
        rate.detail["jitter_ms"] = sp.max - sp.min;
        rate.detail["per_second"] = std::round(per_second * 10.0) / 10.0;
        char text[48];
        std::snprintf(text, sizeof text, "%.1f uploads/s", per_second);
        rate.figures = std::string(text) + ", intervals " + spread_text(sp) + ", jitter " + ms_text(sp.max - sp.min) +
                       "; axis_read_upload reads for " + ms_text(static_cast<double>(read_window.count()));
        // The longest interval is tested and not the median, because one long gap is enough for a
        // call to find nothing.
        if (sp.max > static_cast<double>(read_window.count())) {
            depart(rate, "the platform is silent for up to " + ms_text(sp.max) +
                             " between uploads: axis_read_upload, which reads for about " +
                             ms_text(static_cast<double>(read_window.count())) +
                             ", returns -8 when it is called early in such a gap");
            rate.advice =
                "raise the platform's upload rate (at least one upload every 500 ms), or have the "
                "host call axis_read_upload again after -8";
        }
    }
    out.push_back(std::move(rate));

    // The library's reads, every 100 ms over what was heard, and its scan of each.
    rule_verdict scan;
    scan.rule = "stray bytes before frames";
    // The division drops the remainder and the added read covers it: 950 ms at a pause of 100 ms
    // gives 9 + 1 = 10 reads.
    const int grid = static_cast<int>(s.listen.watched / upload_pause) + 1;
    const auto reads = poll_reads(st, upload_pause, grid);
    std::size_t with_data = 0, hidden = 0, stray_headers = 0;
    // Frames that a read boundary falls inside.
    std::size_t cut_frames = 0;
    for (const auto& p : st.pieces) {
        // Both comparisons are strict at the frame's start and end, so a read that begins exactly
        // with a frame, or right behind it, does not cut it. A frame crossed by several boundaries
        // counts once.
        const bool cut_by_a_read = std::any_of(
            reads.begin(), reads.end(), [&](const auto& r) { return r.first > p.at && r.first < p.at + p.raw.size(); });
        cut_frames += (p.frame || p.damaged) && cut_by_a_read ? 1 : 0;
    }
    for (const auto& [from, to] : reads) {
        if (to == from) {
            continue;
        }
        ++with_data;
        const auto read = std::span(st.all).subspan(from, to - from);
        // The last intact upload of a length the library takes, wholly in this read.
        std::optional<std::size_t> intact;
        for (const auto& p : st.pieces) {
            const bool inside = p.at >= from && p.at + p.raw.size() <= to;
            if (inside && p.frame && is_upload(p.raw) && p.raw[2] >= upload_min_payload &&
                p.raw[2] <= upload_max_payload) {
                // Stored relative to the start of the read so that it can be compared with the
                // position the scan finds. Later uploads overwrite it, which leaves the last one.
                intact = p.at - from;
            }
            if (inside && !(p.frame || p.damaged)) {
                for (const auto b : p.raw) {
                    // Counts only bytes outside frames; the same values inside a payload are not
                    // stray.
                    stray_headers += b == upload_header_a || b == upload_header_b ? 1 : 0;
                }
            }
        }
        // The library's scan: a header byte with a small length byte is stepped over whole.
        std::optional<std::size_t> found;
        std::size_t p = 0;
        while (read.size() - p >= link_frame_overhead) {
            const std::uint8_t first = read[p];
            const std::uint8_t length = read[p + 2];
            if ((first == upload_header_a || first == upload_header_b) && length <= upload_candidate_max) {
                const std::size_t size = length + link_frame_overhead;
                // The supposed frame would end beyond this read, so the scan gives up, and an
                // upload lying behind it in the read is not reached.
                if (size > read.size() - p) {
                    break;
                }
                if (read[p + 3] == upload_command) {
                    // Overwritten by a later match, because the library takes the last upload
                    // frame of a read.
                    found = p;
                }
                // Steps over the candidate whatever its command is. A stray 0x7A with 2 in its
                // length place skips 8 bytes, and a real header among them is never looked at.
                p += size;
            } else {
                ++p;
            }
        }
        // A read that starts inside a frame cut by the read before sees that frame's tail as
        // stray bytes; what it hides then is the cut's doing, counted by the whole-frames rule.
        const bool starts_in_a_frame = std::any_of(st.pieces.begin(), st.pieces.end(), [&](const auto& q) {
            return (q.frame || q.damaged) && q.at < from && from < q.at + q.raw.size();
        });
        // Both are optional positions, so finding nothing and finding an older upload both differ
        // from the intact one and count as hidden. A read without an intact upload has nothing to
        // hide.
        if (intact && found != intact && !starts_in_a_frame) {
            ++hidden;
        }
    }
    scan.detail["bytes_outside_frames"] = t.outside_bytes;
    scan.detail["stray_header_bytes"] = stray_headers;
    scan.detail["reads"] = with_data;
    scan.detail["uploads_hidden"] = hidden;
    scan.figures = std::to_string(t.outside_bytes) + " stray bytes (" + std::to_string(stray_headers) +
                   " of them 0x7A or 0x7B); axis_read_upload finds its header byte behind them; " +
                   std::to_string(hidden) + " of " + std::to_string(with_data) + " reads would miss their upload";
    if (hidden > 0) {
        depart(scan,
               "a stray 0x7A or 0x7B before an upload is taken for a frame and the upload behind it is "
               "not found in " +
                   of(hidden, with_data) + " reads: axis_read_upload returns -7 or an older upload");
        scan.advice =
            "stray bytes come from line noise (cable, ground) or firmware that sends bytes between "
            "frames; the platform should send nothing but its frames";
    }
    out.push_back(std::move(scan));

    // Shares the totals with the focus rules, but the number cut comes from the boundaries above
    // and covers damaged frames and frames that are not uploads.
    out.push_back(split_rule(t, cut_frames,
                             "axis_read_upload consumes what it read, so it loses a frame cut at the end of its "
                             "read and returns -7 or an older upload"));

    rule_verdict extra;
    // For information only: these frames are counted, and the rule has no condition under which it
    // departs.
    extra.rule = "other frames";
    extra.detail["frames"] = others;
    extra.figures = std::to_string(others) + " frames that are not uploads (the library steps over them)";
    out.push_back(std::move(extra));
    out.push_back(calls_rule(s.calls, {"axis_read_upload"}));
    return out;
}

}  // namespace zk::field
