/*
 * Fills a link_frame for link_build_frame to serialise, and prints bytes as spaced hex through a
 * small stack buffer.
 */
#include "link/frame_bytes.hpp"

#include <cstdio>
#include <utility>

#include "link/frame.hpp"

namespace zk {

std::vector<std::uint8_t> frame_bytes(std::uint8_t header, std::uint8_t direction, std::uint8_t command,
                                      std::vector<std::uint8_t> payload) {
    link_frame frame;
    frame.header = header;
    frame.direction = direction;
    // Read before the move below takes the payload away.
    frame.length = static_cast<std::uint8_t>(payload.size() & 0xFFU);
    frame.command = command;
    frame.payload = std::move(payload);
    return link_build_frame(frame);
}

std::string to_hex(std::span<const std::uint8_t> data) {
    std::string out;
    // Two digits, the space and the NUL fill it exactly.
    char cell[4];
    for (const auto b : data) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        out += cell;
    }
    // Drops the last space; pop_back on an empty string is undefined.
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

}  // namespace zk
