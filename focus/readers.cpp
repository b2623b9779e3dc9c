// The result query and the system-information read: walk_frames with their own polls and
// frame tests. Neither stores an error text.
#include "readers.hpp"

#include <array>

#include "focus_handle.hpp"

namespace zk::focus {
namespace {

constexpr std::uint8_t kind_outcome = 2;
constexpr std::uint8_t kind_further_result = 3;
constexpr std::size_t result_min_payload = 3;    // kind, status, code
constexpr std::size_t result_value_payload = 5;  // ... and value, low byte first
constexpr std::size_t sys_info_payload = 15;

// Little-endian 16-bit field at `at`.
std::uint16_t le16(const std::vector<std::uint8_t>& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8U));
}

}  // namespace

frame_verdict result_test(const zk::link_frame& frame, focus_result& out) {
    const auto& p = frame.payload;
    if (p.size() < result_min_payload) {
        return std::nullopt;
    }
    out.kind = p[0];
    out.status = p[1];
    out.code = p[2];
    out.value = p.size() >= result_value_payload ? le16(p, 3) : std::uint16_t{0};
    if (out.kind == kind_outcome || out.kind == kind_further_result) {
        return 0;
    }
    return std::nullopt;
}

frame_verdict sys_info_test(const zk::link_frame& frame, focus_sys_info& out) {
    const auto& p = frame.payload;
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
    return 0;
}

}  // namespace zk::focus

namespace {
constexpr int result_polls = 5;
constexpr std::uint32_t result_pause_ms = 100;
constexpr int sys_info_polls = 20;
constexpr std::uint32_t sys_info_pause_ms = 100;
constexpr std::uint8_t sys_info_code = 0xF5;
constexpr std::array<std::uint8_t, 1> sys_info_request{0x01};
}  // namespace

std::int32_t focus_handle::query_result(focus_result& out) {
    // Sends and purges nothing: what the controller sent after an earlier call stopped
    // reading is still queued, and may be the very result the host is after.
    return walk_frames(result_polls, result_pause_ms,
                       [&out](const zk::link_frame& frame) { return zk::focus::result_test(frame, out); });
}

std::int32_t focus_handle::read_sys_info(focus_sys_info& out) {
    const std::int32_t sent = send_command(sys_info_code, sys_info_request.data(), sys_info_request.size());
    if (sent <= 0) {
        return sent;
    }
    return walk_frames(sys_info_polls, sys_info_pause_ms,
                       [&out](const zk::link_frame& frame) { return zk::focus::sys_info_test(frame, out); });
}
