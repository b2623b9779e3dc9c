// Where a relative move or a jog takes the platform, and whether that lies inside the
// software limits the panel draws. The library tests a relative move's displacement only,
// as if it were a position, so the panel tests the target itself before anything is sent,
// per moving axis from two places: the last commanded target and the last reported
// position. Uploads may come late and show where the platform was before the move, so
// either may be the true one; the move is refused if either lands beyond a limit. Axes
// that do not move are not tested. Pure: the caller passes the time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kelmir.h"

namespace zk::panel {

struct move_refusal {
    enum class reason : std::uint8_t { no_position, beyond_limit, beyond_range } why = reason::no_position;
    enum class base : std::uint8_t { commanded, reported } from = base::reported;
    int axis = 0;             // 0 X, 1 Y, 2 Z (beyond_limit, beyond_range)
    std::int32_t target = 0;  // where the axis would have gone
    std::int32_t start = 0;   // the position it was counted from
};

// A move that no upload showed arriving within move_planner::arrival_time.
struct move_overdue {
    int axis = 0;
    std::int16_t target = 0;
    std::int16_t reported = 0;  // where the last upload showed the axis
};

class move_planner {
public:
    using clock = std::chrono::steady_clock;
    // A move counts as in flight (the next jog counts from its target) until an upload read
    // after the command shows its axis at the target, or for at most this long; the caller
    // tells the operator when it ends that way. Its target is still tested afterwards.
    static constexpr std::chrono::milliseconds arrival_time{10000};

    explicit move_planner(std::optional<axis_limits> limits) : limits_(limits) {}

    // An upload read at `now` showed the platform at `xyz`. Returns the moves in flight
    // that it ended because they did not arrive in time.
    std::vector<move_overdue> reported(const std::array<std::int16_t, 3>& xyz, clock::time_point now);

    // The targets of a relative move by `displacement` on the axes in `moving` (the others
    // keep their base), or why it must not be sent. Axes are tested X, then Y, then Z; per
    // axis from the last commanded target first, then from the last reported position.
    [[nodiscard]] std::variant<std::array<std::int16_t, 3>, move_refusal> relative(
        const std::array<std::int32_t, 3>& displacement, const std::array<bool, 3>& moving) const;

    // A move to `target` on the axes in `moving` was sent at `now`.
    void commanded(const std::array<std::int16_t, 3>& target, const std::array<bool, 3>& moving, clock::time_point now);

    // Per axis the base of the next jog: the target in flight, else the last reported
    // position; empty before the first upload.
    [[nodiscard]] std::optional<std::array<std::int32_t, 3>> base() const;

private:
    struct in_flight {
        clock::time_point since{};
    };
    std::optional<axis_limits> limits_;
    std::optional<std::array<std::int16_t, 3>> reported_;
    std::array<std::optional<std::int16_t>, 3> commanded_{};  // the last target sent, kept after it arrives
    std::array<std::optional<in_flight>, 3> flight_{};
};

}  // namespace zk::panel
