// Pure: finds the platform's upload frame in the bytes of one read and turns it into the
// host's record. No I/O, no clock, no handle, so a test or a fuzzer can drive it as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelmir.h"

namespace zk::axis {

inline constexpr std::uint8_t upload_command = 0xF5;
// Candidates start with one of these bytes and carry a length byte of at most this.
inline constexpr std::uint8_t upload_header_a = 0x7A;
inline constexpr std::uint8_t upload_header_b = 0x7B;
inline constexpr std::uint8_t candidate_max_length = 18;
// Payload bytes an upload frame needs to fill axis_upload_data.
inline constexpr std::size_t upload_record_size = sizeof(axis_upload_data);

// Where a frame lies in the bytes read.
struct frame_place {
    std::size_t start = 0;
    std::size_t size = 0;  // length byte + 6
    friend bool operator==(const frame_place&, const frame_place&) = default;
};

// One pass from the first byte. A 0x7A or 0x7B followed two bytes on by a length of at
// most 18 is a candidate: it is stepped over whole, its CRC untested, and it becomes the
// frame found when its command is 0xF5. Any other byte is stepped over alone. A candidate
// that runs past the end stops the scan. The last upload frame found wins; nothing is
// found in fewer than 6 bytes.
std::optional<frame_place> find_upload_frame(std::span<const std::uint8_t> read) noexcept;

enum class upload_outcome {
    filled,             // `out` holds the record
    no_frame,           // no upload frame among the bytes
    crc_failed,         // the last upload frame fails its CRC
    payload_too_short,  // the last upload frame has fewer than 13 payload bytes
};

// Scans, decodes the frame found and, only when that succeeds, fills `out` from payload
// bytes 0 to 12. Throws std::bad_alloc when the payload cannot be stored.
upload_outcome decode_upload(std::span<const std::uint8_t> read, axis_upload_data& out);

}  // namespace zk::axis
