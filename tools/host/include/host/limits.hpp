// The platform's software limits on a command line: one option, one parser, for every
// tool that opens the platform.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelmir.h"

namespace zk::host {

inline constexpr const char* limits_help = "software limits xmax,xmin,ymax,ymin,zmax,zmin (default: none)";

// `--limits xmax,xmin,ymax,ymin,zmax,zmin`: adds the option, six values split at commas;
// `help` for a tool whose default differs.
CLI::Option* add_limits_option(CLI::App& app, std::vector<std::string>& text, const std::string& help = limits_help);

// The limits those six values give, each a 32-bit signed integer; empty when none were
// given. Throws CLI::ValidationError naming --limits.
std::optional<axis_limits> limits_of(const std::vector<std::string>& text);

}  // namespace zk::host
