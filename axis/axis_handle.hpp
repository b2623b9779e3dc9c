// The platform handle: its port, header byte, software limits and error text, the limit
// test and the send step.
#pragma once

#include <cstdint>
#include <string>

#include "kelmir.h"
#include "link/serial_port.hpp"

// Global, so that it is the struct the public header declares.
struct axis_handle {
    zk::serial_port port;
    std::uint8_t frame_header = 0;  // first byte of every frame this handle sends
    axis_limits limits{};           // own copy; six zeros when the host gave none
    bool limits_enabled = false;
    std::string last_error;

    // True when all three positions lie within the limits (inclusive), or no limits are
    // enabled. Tests X, Y, Z in turn; the first axis out of range names itself in
    // last_error and ends the test.
    bool check_limits(std::int16_t x, std::int16_t y, std::int16_t z);

    // Fills a link_frame (the handle's header, host direction), builds it and writes it,
    // without purging and without reading. The number of bytes written;
    // KELMIR_ERR_NOT_OPEN with "串口未打开" when the port is not open; KELMIR_ERR_FAILED
    // with "串口发送失败" when the write failed or moved no byte.
    std::int32_t send_command(std::uint8_t code, const std::uint8_t* payload, std::uint64_t size);
};
