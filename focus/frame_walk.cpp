/*
 * Steps through the bytes of one read frame by frame and lets a rule decide whether a decoded
 * frame ends the wait. The three rules judge an acknowledgement, a result and the system
 * information; an empty verdict keeps the walk going. Nothing is remembered between calls except
 * what a rule has written to its caller's record.
 */
#include "frame_walk.hpp"

#include <vector>

namespace zk::focus {
namespace {

constexpr std::size_t result_value_payload = 5;  // kind, status, code and value, low byte first
constexpr std::size_t sys_info_payload = 15;

// Little-endian 16-bit field at `at`.
std::uint16_t le16(const std::vector<std::uint8_t>& p, std::size_t at) {
    // The caller must have checked that at + 1 lies inside the payload.
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8U));
}

}  // namespace

frame_verdict frame_walk(std::span<const std::uint8_t> read, link_frame& scratch, const verdict_rule& rule) {
    std::size_t offset = 0;
    // offset never passes read.size(), so the unsigned subtraction cannot wrap, and the minimum
    // size makes the length byte at offset + 2 readable.
    while (read.size() - offset >= link_frame_overhead) {
        const std::size_t end = offset + read[offset + 2] + link_frame_overhead;
        if (end > read.size()) {
            break;
        }
        if (read[offset + 1] != link_direction_host) {
            scratch.reset();
            if (link_parse_frame(read.data() + offset, end - offset, scratch)) {
                if (auto verdict = rule(scratch)) {
                    return verdict;
                }
            }
        }
        // Each step covers at least the frame overhead, even for a length byte of 0, so the loop
        // ends.
        offset = end;
    }
    return std::nullopt;
}

frame_verdict ack_verdict(const link_frame& frame) {
    if (frame.payload.size() < answer_min_payload || frame.payload[0] != kind_ack) {
        return std::nullopt;
    }
    return frame.payload[1] == status_accepted ? ZORVANE_OK : ZORVANE_ERR_FAILED;
}

frame_verdict result_verdict(const link_frame& frame, focus_result& out) {
    const auto& p = frame.payload;
    if (p.size() < answer_min_payload) {
        return std::nullopt;
    }
    out.kind = p[0];
    out.status = p[1];
    out.code = p[2];
    // Writing 0 for a short frame also clears a value left by an earlier one.
    out.value = p.size() >= result_value_payload ? le16(p, 3) : std::uint16_t{0};
    if (out.kind == kind_outcome || out.kind == kind_further_result) {
        return ZORVANE_OK;
    }
    return std::nullopt;
}

frame_verdict sys_info_verdict(const link_frame& frame, focus_sys_info& out) {
    const auto& p = frame.payload;
    // The last field, le16(p, 13), reads p[14], so 15 bytes are the least that will do.
    if (p.size() < sys_info_payload) {
        return std::nullopt;
    }
    out.byte0 = p[0];
    out.word1 = le16(p, 1);
    out.byte3 = p[3];
    out.byte4 = p[4];
    out.byte5 = p[5];
    out.byte6 = p[6];
    out.word7 = le16(p, 7);
    out.byte9 = p[9];
    out.byte10 = p[10];
    out.word11 = le16(p, 11);
    out.word13 = le16(p, 13);
    return ZORVANE_OK;
}

}  // namespace zk::focus
