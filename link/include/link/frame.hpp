// Frame format shared by the focus controller and the motion platform.
//
// On the wire a frame is N + 6 bytes, N = payload length (0..255):
//   header, direction, length (N), command, payload[N], crc low, crc high
// The CRC is CRC-16/MODBUS over header through the last payload byte. There is no
// escaping and no terminator: readers step from frame to frame by the length byte.
//
// The codec is pure: no I/O, no device knowledge, no error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk {

inline constexpr std::uint8_t link_direction_host = 0x01;  // direction byte of every frame the host sends
inline constexpr std::size_t link_frame_overhead = 6;      // header, direction, length, command, two CRC bytes
inline constexpr std::size_t link_max_payload = 255;       // what the one-byte length can describe

// One frame in memory. A fresh record has every number zero and an empty payload.
struct link_frame {
    std::uint8_t header = 0;
    std::uint8_t direction = 0;
    std::uint8_t length = 0;  // as carried in the frame; the build does not derive it from payload
    std::uint8_t command = 0;
    std::vector<std::uint8_t> payload;
    std::uint16_t crc = 0;  // as received; written by link_parse_frame only

    // Back to the fresh state, keeping the payload's storage for the next parse.
    void reset() noexcept {
        header = direction = length = command = 0;
        payload.clear();
        crc = 0;
    }
};

// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final XOR); one table lookup per byte.
// A count of zero gives 0xFFFF.
std::uint16_t link_crc16(const std::uint8_t* data, std::size_t count) noexcept;

// Serialises the record with its CRC in one allocation of payload size + 6 bytes.
// The fields are written exactly as they stand; `crc` plays no part.
// A payload longer than 255 bytes cannot be described by the length byte: such a record
// is rejected and the result is an empty array (a real frame is never shorter than 6 bytes).
// Throws std::bad_alloc when memory runs out.
std::vector<std::uint8_t> link_build_frame(const link_frame& frame);

// Decodes the frame at `data`, of which `available` bytes may be read. True when a whole
// frame is present and its CRC matches. Header, direction and command are not judged.
//   null or fewer than 6 bytes: false, record untouched;
//   fewer than length + 6 bytes: false, only the four leading fields stored;
//   otherwise payload and crc are stored and the CRC decides. Bytes past the frame are not read.
// Throws std::bad_alloc when the payload cannot be stored.
bool link_parse_frame(const std::uint8_t* data, std::uint64_t available, link_frame& frame);

}  // namespace zk
