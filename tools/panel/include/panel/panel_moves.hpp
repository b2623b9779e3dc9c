// Where a relative move or a jog takes the platform, and whether that lies inside the
// software limits the panel draws. The library tests a relative move's displacement only,
// as if it were a position, so the panel tests the target itself before anything is sent:
// per axis the last commanded target while a move to it is in flight, else the last
// reported position, plus the displacement. Pure: the caller passes the time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "kelmir.h"

namespace zk::panel {

struct move_refusal {
    enum class reason : std::uint8_t { no_position, beyond_limit, beyond_range } why = reason::no_position;
    int axis = 0;             // 0 X, 1 Y, 2 Z (beyond_limit, beyond_range)
    std::int32_t target = 0;  // where the axis would have gone
};

class move_planner {
public:
    using clock = std::chrono::steady_clock;
    // A move counts as in flight until an upload shows its axis at the target, or shows
    // the axis standing still elsewhere for settle_reports uploads and settle_time after
    // the command (the platform stopped short, or refused the move).
    static constexpr int settle_reports = 3;
    static constexpr std::chrono::milliseconds settle_time{500};

    explicit move_planner(std::optional<axis_limits> limits) : limits_(limits) {}

    // An upload showed the platform at `xyz`.
    void reported(const std::array<std::int16_t, 3>& xyz, clock::time_point now);

    // The targets of a relative move by `displacement` on the axes in `moving` (the others
    // keep their base), or why it must not be sent. Axes are tested X, then Y, then Z.
    [[nodiscard]] std::variant<std::array<std::int16_t, 3>, move_refusal> relative(
        const std::array<std::int32_t, 3>& displacement, const std::array<bool, 3>& moving) const;

    // A move to `target` on the axes in `moving` was sent.
    void commanded(const std::array<std::int16_t, 3>& target, const std::array<bool, 3>& moving, clock::time_point now);

    // Per axis the base of the next relative move; empty before the first upload.
    [[nodiscard]] std::optional<std::array<std::int32_t, 3>> base() const;

private:
    struct in_flight {
        std::int16_t target = 0;
        clock::time_point since{};
        int still = 0;  // uploads in a row that showed the axis where it was the time before
    };
    std::optional<axis_limits> limits_;
    std::optional<std::array<std::int16_t, 3>> reported_;
    std::array<std::optional<in_flight>, 3> flight_{};
};

}  // namespace zk::panel
