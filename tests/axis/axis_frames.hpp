// Upload frames as the platform sends them and the upload record as bytes: pure, for the
// tests of the upload scan as much as for those on a line.
#pragma once

#include <cstdint>
#include <cstring>

#include "kelmir.h"
#include "test_bytes.hpp"

namespace zk::test {

// The command byte of the platform's upload frames.
inline constexpr std::uint8_t upload_command = 0xF5;

// An upload frame: header 0x7A by default, device direction by default.
inline bytes upload(const bytes& payload, std::uint8_t header = 0x7A, std::uint8_t direction = 0x00) {
    return frame_bytes(header, direction, upload_command, payload);
}

// The record example: byte0 05, word1 2710, word3 D8F0, word5 0000, bytes7 01 to 06.
inline bytes example_payload() { return hex("05 10 27 F0 D8 00 00 01 02 03 04 05 06"); }
inline bytes other_payload() { return hex("11 22 33 44 55 66 10 20 30 40 50 60 70"); }

// The record's bytes, in memory order.
inline bytes record_bytes(const axis_upload_data& record) {
    bytes out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// A record whose every byte is 0xEE, to show what a read left alone.
inline axis_upload_data untouched_record() {
    axis_upload_data r;
    std::memset(&r, 0xEE, sizeof r);
    return r;
}

}  // namespace zk::test
