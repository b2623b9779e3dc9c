// Checks of command-line values that every tool uses: integers in decimal or hexadecimal,
// ranges of them, finite numbers. A target of its own (zk_host_options), so that a tool
// that makes no library call (zkdev) takes them without linking the libraries.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zk::host {

// Checks and normalises an integer argument: decimal (leading zeros are not octal) or
// 0x-prefixed hexadecimal, optionally negative.
CLI::Validator integer();

// Accepts integers from `min` to `max`; the help shows "INT:min..max".
CLI::Validator range(long long min, long long max);

// Accepts finite numbers from `min` to `max` (CLI::Range lets "nan" through).
CLI::Validator finite_range(double min, double max, const std::string& description);

// Parses such an integer; throws CLI::ValidationError naming `what` when it is not one
// or lies outside [min, max].
long long parse_integer(const std::string& text, long long min, long long max, const std::string& what);

}  // namespace zk::host
