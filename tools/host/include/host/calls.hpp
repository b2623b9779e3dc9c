// The library calls zkctl makes, each turned into a call_report. Only the public C
// interface of the two libraries is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/output.hpp"
#include "host/report.hpp"
#include "kelmir.h"
#include "zorvane.h"

namespace zk::host {

// Runs `fn` and records its result, and for a negative result the handle's error text when
// it belongs to this call (set by it, or a result that always sets one).
call_report focus_call(focus_handle_t* h, std::string call, std::vector<std::string> args, call_kind kind,
                       const std::function<std::int32_t()>& fn);
call_report axis_call(axis_handle_t* h, std::string call, std::vector<std::string> args, call_kind kind,
                      const std::function<std::int32_t()>& fn);

call_report query_result(focus_handle_t* h);
call_report read_sys_info(focus_handle_t* h);
call_report read_upload(axis_handle_t* h);

// Single focus: focus_single_focus when `timeout_ms` is empty, else
// focus_single_focus_timeout. A wait without a deadline (0) runs on a helper thread so that
// Ctrl-C can end it: the tool then stops waiting, once the command's write is certainly
// over. The library call itself cannot be cut short, so after an interrupted report the
// handle is still in use and the caller ends the process without closing it.
call_report single_focus(focus_handle_t* h, const std::optional<std::uint32_t>& timeout_ms, const output& out);

// A three-axis move's records as the report's arguments.
std::vector<motion_arg> motions_of(const axis_motion& x, const axis_motion& y, const axis_motion& z);

std::vector<field> fields_of(const focus_result& r);
std::vector<field> fields_of(const focus_sys_info& r);
std::vector<field> fields_of(const axis_upload_data& r);

}  // namespace zk::host
