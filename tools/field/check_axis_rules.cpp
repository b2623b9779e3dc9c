// The platform's rules, over the replay of its recorded line: pure, no clock and no port.
//
// axis_read_upload is replayed back to back over what was heard, as a host calls it, from
// every phase of its reads against the uploads (a start every few milliseconds): each call
// reads at once and after each empty pause, and decodes the first read that brought bytes
// with the library's own scan. Where a replayed call fails, what it read says why (nothing
// came in its reads, a damaged or short upload, a stray header byte, a frame cut by a read),
// and that cause's rule departs, naming how many of the replayed calls it costs.
#include <algorithm>
#include <map>

#include "check_replay.hpp"
#include "line/frames.hpp"

namespace zk::field {
namespace {

using replay::timeline;
using zk::axis::upload_outcome;

// The replayed chains start this far apart, over the first this long of the line.
constexpr micros phase_step{5000};
// With the 5000 microsecond step this gives at most 200 chains, starting at 0, 5, 10 and so on up
// to 995 ms. A shorter span of line gives fewer: 12 ms of it gives starts at 0, 5 and 10 ms.
constexpr micros phases_span{1000000};

// What cause_of makes of a replayed call; none stands for success. The values are also the keys of
// the phrase table in predictions_of, which is read with at(), so a new value without a phrase
// there would throw std::out_of_range.
enum class cause : std::uint8_t { none, silent, gap, damaged, too_short, too_long, no_upload, stray, cut };

// One call of one chain with its verdict. The chains overlap in time, so the same upload can stand
// behind many of these entries, and counts over them are shares of calls, not of uploads.
struct replayed {
    replay::upload_call call;
    cause why = cause::none;
};

// Looks at header and command alone. Payload length is left out on purpose, since uploads that are
// too long must still reach the rules as uploads; the swapped flag is tested by axis_rules beside
// this call.
bool is_upload(const replay::found_frame& f) {
    return (f.frame.header == zk::line::upload_header_a || f.frame.header == zk::line::upload_header_b) &&
           f.frame.command == zk::line::axis_upload_command;
}

// Goes from the plainest evidence to the least direct: the result, then whether anything was read,
// then what the scan reported, and last where the uploads lie against the bytes read. The order
// matters, because the position tests below assume a call that read bytes and whose scan reported
// neither a failed CRC nor a short payload.
cause cause_of(const replay::upload_call& c, const std::vector<replay::found_frame>& uploads) {
    if (c.result == KELMIR_OK) {
        return cause::none;
    }
    // No outcome means the scan had no bytes to work on. Which of the two causes applies depends
    // on the whole recording, not on this call: one upload anywhere in it turns silent into gap,
    // which moves the departure from uploads_rule to rate_rule.
    if (!c.outcome) {
        return uploads.empty() ? cause::silent : cause::gap;
    }
    if (*c.outcome == upload_outcome::crc_failed) {
        return cause::damaged;
    }
    if (*c.outcome == upload_outcome::payload_too_short) {
        return cause::too_short;
    }
    // The read is a half-open range of byte offsets, so a frame that ends exactly at from, or
    // starts exactly at to, lies outside it.
    const auto [from, to] = c.read;
    for (const auto& u : uploads) {
        const auto end = u.at + u.size;
        // The first two tests ask for an overlap, the last two for an edge crossed. With a read of
        // bytes 10 to 30, an upload at 25 of size 10 ends at 35 and is cut, while one at 0 of size
        // 10 ends at 10 and is passed over. Uploads are tried in list order and the first match
        // decides.
        if (u.at < to && end > from && (u.at < from || end > to)) {
            return cause::cut;
        }
        // The upload lies whole inside the read and is short enough to be a candidate, yet the
        // call failed, so something ahead of it must have misled the scan. With the same read of
        // 10 to 30, an upload at 12 of size 16 ends at 28 and lands here. A longer payload falls
        // through to the test after the loop.
        if (u.at >= from && end <= to && u.frame.length <= zk::axis::candidate_max_length) {
            return cause::stray;
        }
    }
    // Asks about the uploads of the whole recording, not just those in this read: one payload
    // above the limit is enough to blame length for a failure that no upload's position explained.
    const bool too_long = std::any_of(uploads.begin(), uploads.end(),
                                      [](const auto& u) { return u.frame.length > zk::axis::candidate_max_length; });
    return too_long ? cause::too_long : cause::no_upload;
}

std::vector<replayed> replay_chains(const timeline& line, micros watched,
                                    const std::vector<replay::found_frame>& uploads) {
    std::vector<replayed> out;
    // The bound is the smaller of the two spans, so no chain starts after the replayed line has
    // ended. A watched time of zero leaves the list empty, and the counts taken from it are then
    // zero.
    for (micros start{0}; start < std::min(phases_span, watched); start += phase_step) {
        for (const auto& c : replay::replay_uploads(line, start, watched)) {
            out.push_back({c, cause_of(c, uploads)});
        }
    }
    return out;
}

std::size_t count(const std::vector<replayed>& calls, cause c) {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const replayed& r) { return r.why == c; }));
}

// The share is taken of the calls of all chains together, successes included, so the costs named
// by different rules have the same base and can be compared.
std::string in_calls(const std::vector<replayed>& calls, cause c) {
    return "in " + of(count(calls, c), calls.size()) + " replayed back-to-back calls";
}

rule_verdict uploads_rule(const std::vector<replay::found_frame>& uploads, const line_figures& f,
                          const std::vector<replayed>& calls, const timeline& line, micros watched) {
    rule_verdict r;
    r.rule = "upload frames";
    // A set drops repeats and keeps the headers in ascending order, so the report does not depend
    // on which one came first.
    std::set<std::uint8_t> headers;
    // Starting values for a running minimum and maximum. Payloads of 13 and 18 bytes leave 13 and
    // 18; without uploads they stay at 255 and 0, which mean nothing, so the detail then gives
    // null and the figures leave the payload out.
    std::size_t min_len = 255;
    std::size_t max_len = 0;
    for (const auto& u : uploads) {
        headers.insert(u.frame.header);
        min_len = std::min<std::size_t>(min_len, u.frame.length);
        max_len = std::max<std::size_t>(max_len, u.frame.length);
    }
    host::json header_list = host::json::array();
    for (const auto h : headers) {
        header_list.push_back(hex_byte(h));
    }
    const auto listened = ms_text(ms_of(watched));
    r.detail = {{"uploads", uploads.size()},
                {"headers", std::move(header_list)},
                {"command", hex_byte(zk::line::axis_upload_command)},
                {"min_payload", uploads.empty() ? host::json(nullptr) : host::json(min_len)},
                {"max_payload", uploads.empty() ? host::json(nullptr) : host::json(max_len)},
                {"damaged", f.damaged},
                {"listened_ms", ms_of(watched)}};
    r.figures = uploads.empty() ? "no upload frame in " + listened
                                : std::to_string(uploads.size()) + " intact uploads in " + listened + ", header " +
                                      headers_text(headers) + ", command " + hex_byte(zk::line::axis_upload_command) +
                                      ", payload " + std::to_string(min_len) +
                                      (max_len != min_len ? " to " + std::to_string(max_len) : std::string()) +
                                      " bytes; " + std::to_string(f.damaged) + " damaged";
    // The blocks from here on are independent, and several can depart in one verdict. Each assigns
    // the advice instead of adding to it, so when more than one cause was counted the advice of
    // the last matching block stands.
    if (count(calls, cause::silent) > 0) {
        depart(r, "nothing came in " + listened +
                      ": axis_read_upload returns -8 (nothing arrived); a platform that uploads only after a move "
                      "looks like this until the host moves it");
        r.advice =
            "nothing at all came: check the wiring (TX/RX crossed, ground), that the platform is powered "
            "and that it sends its uploads";
    }
    // Some call read bytes in which neither a damaged, short, cut, hidden nor overlong upload
    // explains the failure. The byte count in the text is that of the whole recording, not of the
    // failing reads.
    if (count(calls, cause::no_upload) > 0) {
        depart(r, std::to_string(line.data.size()) +
                      " bytes came but no upload frame the library finds: "
                      "axis_read_upload returns -7 (未找到上传帧, no upload frame found) " +
                      in_calls(calls, cause::no_upload));
        r.advice = "what came is not an upload (header 0x7A or 0x7B, command 0xF5): the platform's firmware";
    }
    if (count(calls, cause::too_short) > 0) {
        depart(r,
               "uploads carry fewer than 13 payload bytes: axis_read_upload returns -7 (载荷不足, payload too "
               "short) " +
                   in_calls(calls, cause::too_short));
        r.advice = "a payload length outside 13 to 18 needs the platform's firmware";
    }
    if (count(calls, cause::too_long) > 0) {
        depart(r,
               "uploads carry more than 18 payload bytes: axis_read_upload never finds them and returns -7 "
               "(未找到上传帧, no upload frame found) " +
                   in_calls(calls, cause::too_long));
        r.advice = "a payload length outside 13 to 18 needs the platform's firmware";
    }
    return r;
}

rule_verdict rate_rule(const std::vector<replay::found_frame>& uploads, const std::vector<replayed>& calls) {
    rule_verdict r;
    r.rule = "upload rate";
    std::vector<double> intervals;
    // Starting at 1 pairs each upload with the one before it, so n uploads give n - 1 intervals,
    // and an empty list is handled without size() - 1 wrapping around.
    for (std::size_t i = 1; i < uploads.size(); ++i) {
        intervals.push_back(ms_of(uploads[i].last - uploads[i - 1].last));
    }
    // The first read comes before the first pause, hence one pause fewer than attempts: 5 attempts
    // with pauses of 20 ms, say, would read from 0 to 80 ms.
    const auto reads_end = zk::axis::upload_pause_ms * static_cast<std::uint32_t>(zk::axis::upload_read_attempts - 1);
    // Becomes the smallest slack among the calls that succeeded, the closest any of them came to
    // failing. It stays empty when none did, and failed calls are left out because their slack
    // describes no upload read.
    std::optional<micros> margin;
    for (const auto& c : calls) {
        if (c.call.result == KELMIR_OK) {
            margin = margin ? std::min(*margin, c.call.slack) : c.call.slack;
        }
    }
    const auto sp = spread_of(intervals);
    // Uploads that share one arrival time can make the median zero, so the division is guarded. A
    // median of 50 ms gives 20 uploads per second.
    const double per_second = sp.median > 0 ? rounded(1000.0 / sp.median) : 0.0;
    const bool measured = !intervals.empty();
    r.detail = {{"intervals", intervals.size()},
                {"reads_at_ms", "0 to " + std::to_string(reads_end)},
                {"min_ms", measured ? host::json(sp.min) : host::json(nullptr)},
                {"median_ms", measured ? host::json(sp.median) : host::json(nullptr)},
                {"max_ms", measured ? host::json(sp.max) : host::json(nullptr)},
                {"jitter_ms", measured ? host::json(rounded(sp.max - sp.min)) : host::json(nullptr)},
                {"per_second", measured ? host::json(per_second) : host::json(nullptr)},
                {"margin_ms", measured ? ms_or_null(margin) : host::json(nullptr)},
                {"replayed_calls", calls.size()},
                {"timed_out", count(calls, cause::gap)}};
    // Without an interval there is no rate to judge, so the rule returns here, before the gap
    // test, and names the reads of the call as its only figure.
    if (!measured) {
        r.unmeasured = "fewer than two uploads";
        r.figures = "axis_read_upload reads at 0 to " + std::to_string(reads_end) + " ms";
        return r;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f uploads/s", per_second);
    r.figures = std::string(text) + ", intervals " + spread_text(sp) + ", jitter " + ms_text(rounded(sp.max - sp.min)) +
                "; axis_read_upload reads at 0 to " + std::to_string(reads_end) + " ms" +
                (margin ? ", margin " + ms_text(ms_of(*margin)) : std::string());
    if (count(calls, cause::gap) > 0) {
        depart(r, "the platform is silent for up to " + ms_text(sp.max) +
                      " between uploads: axis_read_upload, whose reads lie at 0 to " + std::to_string(reads_end) +
                      " ms, returns -8 (nothing arrived) " + in_calls(calls, cause::gap));
        r.advice = "raise the platform's upload rate (an upload at least every " + std::to_string(reads_end) +
                   " ms, with room for jitter), or have the host call axis_read_upload again after -8";
    }
    return r;
}

rule_verdict stray_rule(const line_figures& f, const timeline& line, const std::vector<replayed>& calls) {
    rule_verdict r;
    r.rule = "stray bytes before frames";
    std::size_t stray_headers = 0;
    {
        // Header bytes outside any frame: the only stray bytes the upload scan can trip on.
        std::vector<bool> in_frame(line.data.size(), false);
        // Marks the bytes of frames of every kind, not just uploads, since a header value inside
        // another frame's payload is no stray byte. In 12 bytes with one frame at 3 of size 8,
        // offsets 3 to 10 are marked and 0, 1, 2 and 11 stay open.
        for (const auto& fr : replay::frames_anywhere(line)) {
            std::fill(in_frame.begin() + static_cast<std::ptrdiff_t>(fr.at),
                      in_frame.begin() + static_cast<std::ptrdiff_t>(fr.at + fr.size), true);
        }
        for (std::size_t i = 0; i < line.data.size(); ++i) {
            const auto b = line.data[i];
            stray_headers += !in_frame[i] && (b == zk::line::upload_header_a || b == zk::line::upload_header_b);
        }
    }
    const auto hidden = count(calls, cause::stray);
    // Calls whose scan had bytes to look at. This is the base for the hidden uploads in the
    // figures, while the departure uses all calls: with 200 calls, 50 of them empty, and 3 hidden
    // uploads, the figures say 3 of 150 and the departure 3 of 200. A stray cause needs an
    // outcome, so hidden cannot exceed this count.
    const auto with_data = static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const replayed& c) { return c.call.outcome.has_value(); }));
    r.detail = {{"bytes_outside_frames", f.outside},
                {"stray_header_bytes", stray_headers},
                {"reads", with_data},
                {"uploads_hidden", hidden}};
    r.figures = std::to_string(f.outside) + " stray bytes (" + std::to_string(stray_headers) +
                " of them 0x7A or 0x7B); " + of(hidden, with_data) + " replayed reads miss their upload";
    if (with_data == 0) {
        r.unmeasured = "no read of the library brought a byte";
    }
    if (hidden > 0) {
        depart(r,
               "a stray 0x7A or 0x7B before an upload is taken for a frame and the upload behind it is not "
               "found: axis_read_upload returns -7 (未找到上传帧) " +
                   in_calls(calls, cause::stray));
        r.advice = std::string(f.damaged > 0 ? "with damaged frames beside them, stray bytes point at the line "
                                               "(cable, ground); "
                                             : "") +
                   "the platform should send nothing but its frames";
    }
    return r;
}

rule_verdict split_rule(const line_figures& f, const std::vector<replayed>& calls) {
    rule_verdict r;
    r.rule = "whole frames";
    // The cut count comes from the replayed calls, while the split count comes from the recording
    // itself. A frame can arrive in pieces without a read falling between them, so a split alone
    // leads to a note and a cut to a departure.
    const auto cut = count(calls, cause::cut);
    r.detail = {
        {"frames", f.frames}, {"split", f.split}, {"max_gap_ms", ms_of(f.max_gap)}, {"cut_by_the_library_reads", cut}};
    r.figures = of(f.split, f.frames) + " frames came in more than one read, longest pause inside a frame " +
                ms_text(ms_of(f.max_gap)) + "; " + of(cut, calls.size()) + " replayed reads cut an upload";
    if (f.frames == 0) {
        r.unmeasured = "no frame came";
    }
    if (cut > 0) {
        depart(r, "frames arrive in pieces up to " + ms_text(ms_of(f.max_gap)) +
                      " apart: axis_read_upload consumes what it read, so it loses a frame cut at the end of its "
                      "read and returns -7 " +
                      in_calls(calls, cause::cut));
        r.advice =
            "a device should write each frame at once: ask for firmware that does; a USB adapter that "
            "hands over bytes late (latency timer, a hub) can cut frames as well";
    } else if (f.split > 0) {
        note(r, "frames came in pieces, but no replayed read fell between two pieces");
    }
    return r;
}

std::vector<prediction> predictions_of(const std::vector<replayed>& calls) {
    static const std::map<cause, const char*> why = {
        {cause::none, "an upload read"},
        {cause::silent, "nothing came"},
        {cause::gap, "no upload within its reads"},
        {cause::damaged, "a damaged upload"},
        {cause::too_short, "a short upload"},
        {cause::too_long, "uploads too long to be found"},
        {cause::no_upload, "no upload among the bytes"},
        {cause::stray, "a stray header byte"},
        {cause::cut, "an upload cut by its read"},
    };
    prediction p{"axis_read_upload", {}};
    for (const auto& c : calls) {
        // Results are keyed by the code the call returned, and different causes can share a code.
        // A stray call followed by a cut one, both returning -7, give "a stray header byte, an
        // upload cut by its read" under -7.
        auto& words = p.results[c.call.result];
        const std::string w = why.at(c.why);
        // Repeats are recognised by searching the joined text, so no phrase in the table may be
        // contained in another, or it would be dropped as already there.
        if (words.find(w) == std::string::npos) {
            words += (words.empty() ? "" : ", ") + w;
        }
    }
    return {p};
}

}  // namespace

judgement axis_rules(const axis_session& s) {
    const auto line = replay::timeline_of(s.listen);
    const auto f = figures_of({line});
    std::vector<replay::found_frame> uploads;
    std::size_t others = 0;
    // Uploads are moved out of the list of frames, so fr must not be read after the push. An
    // upload with swapped set goes to the others: it then counts neither for the rate nor in
    // finding a cause.
    for (auto& fr : replay::frames_anywhere(line)) {
        if (is_upload(fr) && !fr.swapped) {
            uploads.push_back(std::move(fr));
        } else {
            ++others;
        }
    }
    // Replayed up to the last byte heard: the silence after it is the end of the listening,
    // not a gap of the platform's.
    const auto calls = replay_chains(line, line.empty() ? s.listen.watched : line.times.back(), uploads);
    judgement j;
    // The replayed calls blamed on damage belong to this rule, which is why uploads_rule has no
    // block for them. The zero stands where the focus rules pass their count of host_direction, a
    // cause this replay does not have.
    j.rules.push_back(frames_rule(
        f, swapped_frames({line}), count(calls, cause::damaged), 0,
        count(calls, cause::damaged) > 0
            ? "axis_read_upload returns -7 (CRC校验失败, CRC check failed) " + in_calls(calls, cause::damaged)
            : std::string()));
    // Gets the full listening time, unlike the replay above, because its texts state how long the
    // line was listened to, silence at the end included.
    j.rules.push_back(uploads_rule(uploads, f, calls, line, s.listen.watched));
    j.rules.push_back(rate_rule(uploads, calls));
    j.rules.push_back(stray_rule(f, line, calls));
    j.rules.push_back(split_rule(f, calls));

    // Carries a figure and no departure: frames that are not uploads are reported so that the
    // reader can account for them.
    rule_verdict other;
    other.rule = "other frames";
    other.detail = {{"frames", others}};
    other.figures = std::to_string(others) + " frames that are not uploads (the library steps over them)";
    j.rules.push_back(std::move(other));
    j.rules.push_back(calls_rule(s.calls, predictions_of(calls), {"axis_read_upload"}, j.check_faults));
    return j;
}

}  // namespace zk::field
