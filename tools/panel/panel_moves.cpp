/*
 * Works out the targets of relative moves from where the axes are headed, not from where they were
 * last seen. reported takes in each position, relative computes targets and changes nothing, and
 * commanded notes a move as in flight, which the next relative move needs in order to add up. With
 * 100 reported and a move to 150 in flight, +10 gives 160.
 */
#include "panel/panel_moves.hpp"

namespace zk::panel {

void move_planner::reported(const std::array<std::int16_t, 3>& xyz, clock::time_point now) {
    for (std::size_t i = 0; i < 3; ++i) {
        auto& f = flight_[i];
        if (!f) {
            continue;
        }
        if (xyz[i] == f->target) {
            f.reset();
            continue;
        }
        // Counts reports in a row that repeat the one before. An axis that stopped short of its
        // target and one that has not started yet look the same here, so the flight ends only once
        // settle_time has passed as well.
        f->still = reported_ && (*reported_)[i] == xyz[i] ? f->still + 1 : 0;
        if (f->still >= settle_reports && now - f->since >= settle_time) {
            f.reset();
        }
    }
    reported_ = xyz;
}

std::optional<std::array<std::int32_t, 3>> move_planner::base() const {
    if (!reported_) {
        return std::nullopt;
    }
    std::array<std::int32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        out[i] = flight_[i] ? flight_[i]->target : (*reported_)[i];
    }
    return out;
}

std::variant<std::array<std::int16_t, 3>, move_refusal> move_planner::relative(
    const std::array<std::int32_t, 3>& displacement, const std::array<bool, 3>& moving) const {
    const auto from = base();
    if (!from) {
        return move_refusal{move_refusal::reason::no_position, 0, 0};
    }
    std::array<std::int16_t, 3> targets{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t target = (*from)[i] + (moving[i] ? displacement[i] : 0);
        const int axis = static_cast<int>(i);
        if (target < INT16_MIN || target > INT16_MAX) {
            return move_refusal{move_refusal::reason::beyond_range, axis, target};
        }
        // An axis that is not moving is not held to the limits, so one resting outside them does
        // not block the others.
        if (limits_ && moving[i]) {
            const std::int32_t max = i == 0 ? limits_->x_max : i == 1 ? limits_->y_max : limits_->z_max;
            const std::int32_t min = i == 0 ? limits_->x_min : i == 1 ? limits_->y_min : limits_->z_min;
            if (target > max || target < min) {
                return move_refusal{move_refusal::reason::beyond_limit, axis, target};
            }
        }
        targets[i] = static_cast<std::int16_t>(target);
    }
    return targets;
}

void move_planner::commanded(const std::array<std::int16_t, 3>& target, const std::array<bool, 3>& moving,
                             clock::time_point now) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (moving[i]) {
            flight_[i] = in_flight{target[i], now, 0};
        }
    }
}

}  // namespace zk::panel
