/*
 * Carries the platform's limits from the command line into the library's struct: the option
 * collects raw strings, and a later call turns them into numbers.
 */
#include "host/limits.hpp"

#include <cstdint>

#include "host/options.hpp"

namespace zk::host {

CLI::Option* add_limits_option(CLI::App& app, std::vector<std::string>& text, const std::string& help) {
    return app.add_option("--limits", text, help)->delimiter(',')->expected(6);
}

std::optional<axis_limits> limits_of(const std::vector<std::string>& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // The option expects six values itself; this also protects the six reads below when the vector
    // was filled another way.
    if (text.size() != 6) {
        throw CLI::ValidationError("--limits", "expected six values xmax,xmin,ymax,ymin,zmax,zmin");
    }
    std::int32_t v[6];
    for (std::size_t i = 0; i < 6; ++i) {
        v[i] = static_cast<std::int32_t>(parse_integer(text[i], INT32_MIN, INT32_MAX, "--limits"));
    }
    return axis_limits{v[0], v[1], v[2], v[3], v[4], v[5]};
}

}  // namespace zk::host
