#include "frame_walk.hpp"

namespace zk::focus {
namespace {
constexpr std::uint8_t kind_ack = 1;
constexpr std::uint8_t status_accepted = 1;
constexpr std::size_t ack_min_payload = 3;
}  // namespace

frame_verdict walk_read(std::span<const std::uint8_t> read, zk::link_frame& scratch, const frame_test& test) {
    using zk::link_frame_overhead;
    std::size_t offset = 0;
    while (read.size() - offset >= link_frame_overhead) {
        const std::size_t end = offset + read[offset + 2] + link_frame_overhead;
        if (end > read.size()) {
            break;
        }
        if (read[offset + 1] != zk::link_direction_host) {
            scratch.reset();
            if (zk::link_parse_frame(read.data() + offset, end - offset, scratch)) {
                if (auto verdict = test(scratch)) {
                    return verdict;
                }
            }
        }
        offset = end;
    }
    return std::nullopt;
}

frame_verdict ack_test(const zk::link_frame& frame) {
    if (frame.payload.size() < ack_min_payload || frame.payload[0] != kind_ack) {
        return std::nullopt;
    }
    return frame.payload[1] == status_accepted ? 0 : -6;
}

}  // namespace zk::focus
