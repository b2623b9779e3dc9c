// The exit statuses of the tools' commands (zkctl and its panel).
#pragma once

namespace zk::host {

inline constexpr int exit_ok = 0;
inline constexpr int exit_negative = 1;   // the library returned a negative result
inline constexpr int exit_not_found = 1;  // probe: no port carries a device
inline constexpr int exit_departure = 1;  // check: a device departs from a rule
inline constexpr int exit_usage = 2;
inline constexpr int exit_no_port = 3;      // init returned null
inline constexpr int exit_failed = 4;       // the tool itself failed (no memory, no thread)
inline constexpr int exit_check_fault = 5;  // check: a library call returned what the check's replay did not predict
inline constexpr int exit_interrupted = 130;

}  // namespace zk::host
