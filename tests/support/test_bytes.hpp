// Byte strings for tests: hex literals, damaged frames and joined pieces. Frames are
// built with zk::frame_bytes and shown with zk::to_hex ("link/frame_bytes.hpp").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "link/frame_bytes.hpp"

namespace zk::test {

using bytes = std::vector<std::uint8_t>;

// "5A 01 0a" -> {0x5A, 0x01, 0x0A}; spaces are optional between byte pairs.
bytes hex(std::string_view text);

// The same frame with its last CRC byte flipped.
bytes with_bad_crc(bytes frame);

bytes concat(std::initializer_list<bytes> parts);

}  // namespace zk::test
