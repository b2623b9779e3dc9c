// Frames written out from their fields, and bytes as hex text: what the simulators, the
// tests and the benchmarks build and show frames with. The libraries do not use it; they
// fill a link_frame and call link_build_frame themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zk {

// The frame of `header`, `direction`, `command` and `payload`, its length byte the
// payload's size: a link_frame filled and handed to link_build_frame. Empty for a payload
// longer than 255 bytes, as link_build_frame gives.
std::vector<std::uint8_t> frame_bytes(std::uint8_t header, std::uint8_t direction, std::uint8_t command,
                                      std::vector<std::uint8_t> payload);

// "5A 01 0A": two upper-case digits per byte, one space between; "" for no bytes.
std::string to_hex(std::span<const std::uint8_t> data);

// The same text appended to `out`, without a string of its own: for a trace of a busy line.
void append_hex(std::string& out, std::span<const std::uint8_t> data);

}  // namespace zk
