// The focus controller library's error texts and result codes, each with its English
// gloss, and which results always set a text: the one table of each. The library refers to
// its texts by these names; zkctl glosses and prints them from here (zkctl texts), and the
// bindings' tables are generated from them at build time.
#pragma once

#include "link/error_text.hpp"
#include "zorvane.h"

namespace zk::focus::text {
using zk::text::null_handle;
using zk::text::port_not_open;
using zk::text::send_failed;

// Single focus; each is stored only once the port's time-outs are back. N, the device's
// error code, in plain decimal.
inline constexpr text_entry focus_failed_format{"focus_failed_format", "单次对焦失败，设备错误码:%u",
                                                "single focus failed, device error code N", true};
inline constexpr text_entry focus_refused{"focus_refused", "单次对焦被设备拒绝", "single focus refused by the device"};
inline constexpr text_entry focus_timed_out{"focus_timed_out", "单次对焦等待超时", "single focus timed out"};

// Every text the library gives.
inline constexpr text_entry table[] = {null_handle,         port_not_open, send_failed,
                                       focus_failed_format, focus_refused, focus_timed_out};
}  // namespace zk::focus::text

namespace zk::focus {

// Every result the library returns below zero, and success.
inline constexpr result_entry results[] = {
    ZK_RESULT_ENTRY(ZORVANE_OK, "success"),
    ZK_RESULT_ENTRY(ZORVANE_ERR_NULL, "null handle or record"),
    ZK_RESULT_ENTRY(ZORVANE_ERR_NOT_OPEN, "port not open or gone"),
    ZK_RESULT_ENTRY(ZORVANE_ERR_FAILED, "refused, failed or not sent"),
    ZK_RESULT_ENTRY(ZORVANE_ERR_TIMEOUT, "no answer in time"),
};

// The results that always set a text (zkctl and the bindings show the handle's text with
// them even when it is the same as before the call): a gone port, on every call; a single
// focus that failed, was refused or timed out.
inline constexpr text_rule sets_text[] = {
    {nullptr, ZORVANE_ERR_NOT_OPEN},
    {"focus_single_focus", ZORVANE_ERR_FAILED},
    {"focus_single_focus", ZORVANE_ERR_TIMEOUT},
    {"focus_single_focus_timeout", ZORVANE_ERR_FAILED},
    {"focus_single_focus_timeout", ZORVANE_ERR_TIMEOUT},
};

}  // namespace zk::focus
