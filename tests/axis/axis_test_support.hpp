// What the axis library's tests share: upload frames as the platform sends them, and the
// upload record as bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "kelmir.h"
#include "upload_scan.hpp"
#include "virtual_serial_line.hpp"

namespace zk::test {

// An upload frame: header 0x7A by default, device direction by default.
inline bytes upload(const bytes& payload, std::uint8_t header = 0x7A, std::uint8_t direction = 0x00) {
    return frame_bytes(header, direction, zk::axis::upload_command, payload);
}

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
