/*
 * Turns frame records into wire bytes and back, with one CRC routine serving both directions.
 * Building appends the CRC of the bytes written so far; parsing recomputes it over the same span
 * and compares. The lookup table behind it is computed at compile time, and nothing is kept
 * between calls.
 */
#include "link/frame.hpp"

#include <array>

namespace zk {
namespace {

constexpr std::uint16_t crc_polynomial = 0xA001;  // 0x8005, bit-reflected

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        auto value = static_cast<std::uint16_t>(i);
        for (int step = 0; step < 8; ++step) {
            // The low bit is read before the shift drops it. Index 0x80 reaches 1 after seven
            // steps, and the eighth leaves 0xA001.
            const bool out = (value & 1U) != 0;
            value = static_cast<std::uint16_t>(value >> 1U);
            if (out) {
                value ^= crc_polynomial;
            }
        }
        table[i] = value;
    }
    return table;
}

constexpr auto crc_table = make_crc_table();
static_assert(crc_table[1] == 0xC0C1 && crc_table[2] == 0xC181 && crc_table[3] == 0x0140);
static_assert(crc_table[255] == 0x4040);

}  // namespace

std::uint16_t link_crc16(const std::uint8_t* data, std::size_t count) noexcept {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8U) ^ crc_table[(crc ^ data[i]) & 0xFFU]);
    }
    return crc;
}

std::vector<std::uint8_t> link_build_frame(const link_frame& frame) {
    std::vector<std::uint8_t> out;
    if (frame.payload.size() > link_max_payload) {
        return out;
    }
    out.reserve(frame.payload.size() + link_frame_overhead);
    out.push_back(frame.header);
    out.push_back(frame.direction);
    out.push_back(frame.length);
    out.push_back(frame.command);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    const std::uint16_t crc = link_crc16(out.data(), out.size());
    out.push_back(static_cast<std::uint8_t>(crc & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(crc >> 8U));
    return out;
}

bool link_parse_frame(const std::uint8_t* data, std::uint64_t available, link_frame& frame) {
    if (data == nullptr || available < link_frame_overhead) {
        return false;
    }
    // These fields are stored before the full length is known to be present, so a false result can
    // leave them beside an older payload and crc.
    frame.header = data[0];
    frame.direction = data[1];
    frame.length = data[2];
    frame.command = data[3];
    const std::size_t length = frame.length;
    if (available < length + link_frame_overhead) {
        return false;
    }
    frame.payload.assign(data + 4, data + 4 + length);
    frame.crc = static_cast<std::uint16_t>(data[4 + length] | (data[5 + length] << 8U));
    // The CRC covers the four leading bytes and the payload: with length 2 that is bytes 0 to 5,
    // checked against bytes 6 and 7.
    return link_crc16(data, length + 4) == frame.crc;
}

}  // namespace zk
