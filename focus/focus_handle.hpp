// The controller handle: its port and error text, the send step, the poll loop that walks
// the frames of each read, the acknowledgement wait, single focus and the two readers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "frame_walk.hpp"
#include "link/serial_port.hpp"
#include "zorvane.h"

// Global, so that it is the struct the public header declares.
struct focus_handle {
    zk::serial_port port;
    std::string last_error;

    // Fills a link_frame (header 0x5A, host direction), builds it, discards the receive
    // queue and writes the frame. The number of bytes written; ZORVANE_ERR_NOT_OPEN with
    // "串口未打开" when the port is not open; ZORVANE_ERR_FAILED with "串口发送失败" when
    // the write moved no byte.
    std::int32_t send_command(std::uint8_t code, const std::uint8_t* payload, std::uint64_t size);

    // `polls` times: pause, one non-blocking read, frame_walk over it. The first result
    // the rule finishes with, or ZORVANE_ERR_TIMEOUT. The port's time-outs are back
    // before it returns.
    std::int32_t walk_frames(int polls, std::uint32_t pause_ms, const zk::focus::verdict_rule& rule);

    // 30 polls of 50 ms for the acknowledgement: ZORVANE_OK, ZORVANE_ERR_FAILED or
    // ZORVANE_ERR_TIMEOUT.
    std::int32_t wait_ack();

    // A command export's body: send, and when something was written, wait for the
    // acknowledgement.
    std::int32_t command(std::uint8_t code, std::span<const std::uint8_t> payload);

    // Sends single focus (0xA1) and waits for its outcome until `timeout_ms` after the
    // write (0: no deadline): ZORVANE_OK succeeded; ZORVANE_ERR_FAILED failed or refused,
    // ZORVANE_ERR_TIMEOUT no outcome in time, each with its text; send_command's result
    // when that is 0 or less.
    std::int32_t single_focus(std::uint32_t timeout_ms);

    // Collects the first result frame (kind 2 or 3) queued or arriving within 5 polls of
    // 100 ms, sending nothing: ZORVANE_OK or ZORVANE_ERR_TIMEOUT.
    std::int32_t query_result(focus_result& out);

    // Asks for the system information (0xF5) and takes the first answer of 15 or more
    // payload bytes within 20 polls of 100 ms: ZORVANE_OK, ZORVANE_ERR_TIMEOUT, or
    // send_command's result when that is 0 or less.
    std::int32_t read_sys_info(focus_sys_info& out);
};
