/*
 * Keeps, for three axes, the last position sent and the last one seen, and works out relative
 * moves from them. commanded() starts an axis's flight; reported() ends it on arrival or once
 * arrival_time has run out. base() and relative() only read that state, so a target from
 * relative() counts as sent only after it is passed to commanded().
 */
#include "panel/panel_moves.hpp"

namespace zk::panel {

std::vector<move_overdue> move_planner::reported(const std::array<std::int16_t, 3>& xyz, clock::time_point now) {
    std::vector<move_overdue> overdue;
    for (std::size_t i = 0; i < 3; ++i) {
        auto& f = flight_[i];
        // A time before the command may go with a position from before the move, so it neither
        // ends the flight nor makes it overdue.
        if (!f || now < f->since) {
            continue;
        }
        if (xyz[i] == *commanded_[i]) {
            f.reset();
        } else if (now - f->since >= arrival_time) {
            overdue.push_back(move_overdue{static_cast<int>(i), *commanded_[i], xyz[i]});
            // Ending the flight here reports a missed arrival once and sends base() back to the
            // reported position. commanded_ keeps its value, so relative() still checks from it.
            f.reset();
        }
    }
    reported_ = xyz;
    return overdue;
}

std::optional<std::array<std::int32_t, 3>> move_planner::base() const {
    if (!reported_) {
        return std::nullopt;
    }
    std::array<std::int32_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        out[i] = flight_[i] ? *commanded_[i] : (*reported_)[i];
    }
    return out;
}

std::variant<std::array<std::int16_t, 3>, move_refusal> move_planner::relative(
    const std::array<std::int32_t, 3>& displacement, const std::array<bool, 3>& moving) const {
    const auto from = base();
    if (!from) {
        return move_refusal{};
    }
    std::array<std::int16_t, 3> targets{};
    for (std::size_t i = 0; i < 3; ++i) {
        const int axis = static_cast<int>(i);
        if (!moving[i]) {
            targets[i] = static_cast<std::int16_t>((*from)[i]);
            continue;
        }
        // Every place the axis may be in: where it was last sent, where it was last seen.
        struct start_point {
            move_refusal::base kind;
            std::int32_t at;
        };
        std::vector<start_point> starts;
        if (commanded_[i]) {
            starts.push_back({move_refusal::base::commanded, *commanded_[i]});
        }
        starts.push_back({move_refusal::base::reported, (*reported_)[i]});
        // One bad start refuses the whole move: sent to 30000 but seen at 29000, a displacement of
        // 3000 is refused for 33000, though 32000 would fit.
        for (const auto& s : starts) {
            const std::int32_t target = s.at + displacement[i];
            if (target < INT16_MIN || target > INT16_MAX) {
                return move_refusal{move_refusal::reason::beyond_range, s.kind, axis, target, s.at};
            }
            if (limits_) {
                const std::int32_t max = i == 0 ? limits_->x_max : i == 1 ? limits_->y_max : limits_->z_max;
                const std::int32_t min = i == 0 ? limits_->x_min : i == 1 ? limits_->y_min : limits_->z_min;
                if (target > max || target < min) {
                    return move_refusal{move_refusal::reason::beyond_limit, s.kind, axis, target, s.at};
                }
            }
        }
        // The base is one of the starts checked above, so the cast cannot cut the value.
        targets[i] = static_cast<std::int16_t>((*from)[i] + displacement[i]);
    }
    return targets;
}

void move_planner::commanded(const std::array<std::int16_t, 3>& target, const std::array<bool, 3>& moving,
                             clock::time_point now) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (moving[i]) {
            // Set together with flight_, which is why an axis in flight can be dereferenced in
            // commanded_ without a test.
            commanded_[i] = target[i];
            flight_[i] = in_flight{now};
        }
    }
}

}  // namespace zk::panel
