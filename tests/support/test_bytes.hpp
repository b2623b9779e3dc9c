// Byte strings for tests: hex literals and frames as a device sends them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zk::test {

using bytes = std::vector<std::uint8_t>;

// "5A 01 0a" -> {0x5A, 0x01, 0x0A}; spaces are optional between byte pairs.
bytes hex(std::string_view text);
std::string to_hex(const bytes& data);

// A frame as a device sends it: any header and direction, CRC appended.
bytes device_frame(std::uint8_t header, std::uint8_t direction, std::uint8_t command, const bytes& payload);

// The same frame with its last CRC byte flipped.
bytes with_bad_crc(bytes frame);

bytes concat(std::initializer_list<bytes> parts);

}  // namespace zk::test
