// The motion platform library's error texts and result codes, each with its English
// gloss, and which results always set a text: the one table of each. The library refers to
// its texts by these names; zkctl glosses and prints them from here (zkctl texts), and the
// bindings' tables are generated from them at build time.
#pragma once

#include "kelmir.h"
#include "link/error_text.hpp"

namespace zk::axis::text {
using zk::text::null_handle;
using zk::text::port_not_open;
using zk::text::send_failed;

inline constexpr text_entry x_beyond_limit{"x_beyond_limit", "X轴超出限位", "X axis beyond its limit"};
inline constexpr text_entry y_beyond_limit{"y_beyond_limit", "Y轴超出限位", "Y axis beyond its limit"};
inline constexpr text_entry z_beyond_limit{"z_beyond_limit", "Z轴超出限位", "Z axis beyond its limit"};

inline constexpr text_entry no_upload_frame{"no_upload_frame", "未找到上传帧", "no upload frame found"};
inline constexpr text_entry crc_failed{"crc_failed", "CRC校验失败", "CRC check failed"};
inline constexpr text_entry payload_too_short{"payload_too_short", "载荷不足", "payload too short"};

// Every text the library gives.
inline constexpr text_entry table[] = {null_handle,    port_not_open,   send_failed, x_beyond_limit,   y_beyond_limit,
                                       z_beyond_limit, no_upload_frame, crc_failed,  payload_too_short};
}  // namespace zk::axis::text

namespace zk::axis {

// Every result the library returns below zero, and success (a move returns the number of
// bytes written instead).
inline constexpr result_entry results[] = {
    ZK_RESULT_ENTRY(KELMIR_OK, "success"),
    ZK_RESULT_ENTRY(KELMIR_ERR_NULL, "null handle or record"),
    ZK_RESULT_ENTRY(KELMIR_ERR_NOT_OPEN, "port not open or gone"),
    ZK_RESULT_ENTRY(KELMIR_ERR_FAILED, "position beyond a limit, or not sent"),
    ZK_RESULT_ENTRY(KELMIR_ERR_NO_FRAME, "no usable upload frame"),
    ZK_RESULT_ENTRY(KELMIR_ERR_TIMEOUT, "nothing arrived"),
};

// The results that always set a text (zkctl and the bindings show the handle's text with
// them even when it is the same as before the call): a gone port, on every call; a move
// beyond a limit or not sent; an upload read that found no usable frame.
inline constexpr text_rule sets_text[] = {
    {nullptr, KELMIR_ERR_NOT_OPEN},
    {"axis_x_move", KELMIR_ERR_FAILED},
    {"axis_y_move", KELMIR_ERR_FAILED},
    {"axis_z_move", KELMIR_ERR_FAILED},
    {"axis_xyz_abs_move", KELMIR_ERR_FAILED},
    {"axis_xyz_rel_move", KELMIR_ERR_FAILED},
    {"axis_read_upload", KELMIR_ERR_NO_FRAME},
};

}  // namespace zk::axis
