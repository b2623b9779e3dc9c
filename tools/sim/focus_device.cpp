#include "sim/focus_device.hpp"

#include <cstdio>

namespace zk::sim {
namespace {

namespace codes = line::focus_code;

// Must differ from 0, the default tag of acknowledgements and result frames, or cancelling an
// outcome would withdraw those too.
constexpr int outcome_tag = 1;  // the pending focus outcome, withdrawn by a new single focus

std::uint8_t low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFFU); }
std::uint8_t high(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8U); }
std::uint16_t word_at(const bytes& p, std::size_t i) { return static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8U)); }

// Unscoped so that the values convert straight to the state's mode byte, which is sent to the host
// as it is; renumbering changes the wire format.
enum mode : std::uint8_t { idle = 0, continuous_focus = 1, continuous_range = 2, calibration = 3, fixed_cycle = 4 };

}  // namespace

// Passing the period as the first due time puts the first result frame one period after start, not
// at time 0. This relies on config_ being declared before results_.
focus_device::focus_device(focus_config config) : config_(std::move(config)), results_(config_.result_period) {}

std::uint8_t focus_device::status_for(std::uint8_t code) const {
    // The refuse fault wins over any status configured for a single code.
    if (config_.faults.refuse) {
        return 0;
    }
    const auto it = config_.status.find(code);
    return it == config_.status.end() ? 1 : it->second;
}

void focus_device::send(std::uint8_t command, const bytes& payload, millis due, std::string note, int tag) {
    outbox_.send(config_.faults, frame_bytes(focus_header, device_direction, command, payload), due, std::move(note),
                 tag);
}

void focus_device::feed(std::span<const std::uint8_t> chunk, millis now) {
    for (auto& item : scanner_.feed(chunk, now)) {
        if (!item.crc_ok) {
            outbox_.trace({now, travel::to_device, item.raw, "ignored: bad crc"});
            continue;
        }
        on_frame(item.frame, now);
        // The trace of the command comes before that of its answer (answers are traced when sent).
        std::string note;
        const auto* info = line::find_focus_command(item.frame.command);
        if (info == nullptr) {
            note = "ignored: unknown command";
        } else if (item.frame.payload.size() != info->payload) {
            note = "refused: payload length";
        }
        outbox_.trace({now, travel::to_device, item.raw, note});
    }
}

void focus_device::on_frame(const link_frame& frame, millis now) {
    const std::uint8_t code = frame.command;
    const auto* info = line::find_focus_command(code);
    if (info == nullptr) {
        return;
    }
    const bool well_formed = frame.payload.size() == info->payload;
    const std::uint8_t status = well_formed ? status_for(code) : 0;

    if (code == focus_sys_info_code && status == 1) {
        ++state_.accepted;
        send(code, sys_info_payload(), now, {});
        return;
    }
    bytes ack{1, status, code};
    if (code == codes::sync_time_get && status == 1) {
        for (const auto w : state_.sync_time) {
            ack.push_back(low(w));
            ack.push_back(high(w));
        }
    }
    if (code == codes::single_focus && status != 0) {
        outbox_.cancel(outcome_tag);  // a new focus replaces one still running
    }
    send(code, ack, now, {});
    if (status != 1) {
        return;
    }
    ++state_.accepted;
    apply(code, frame.payload);
    if (code == codes::single_focus) {
        const bool fails = config_.fail_code.has_value();
        const std::uint8_t error_code = fails ? *config_.fail_code : 0;
        state_.last_error_code = error_code;
        const auto pos = config_.focus_position;
        send(code, bytes{2, static_cast<std::uint8_t>(fails ? 0 : 1), error_code, low(pos), high(pos)},
             now + config_.focus_time, {}, outcome_tag);
    }
}

void focus_device::apply(std::uint8_t code, const bytes& p) {
    switch (code) {
        case codes::single_focus:
            state_.mode = idle;
            break;
        case codes::continuous_focus:
            state_.mode = continuous_focus;
            break;
        case codes::calib_mode:
            state_.mode = calibration;
            break;
        case codes::calib_save:
            state_.mode = idle;
            break;
        case codes::laser_on:
            state_.laser_on = true;
            state_.laser_power = p[1];
            break;
        case codes::laser_off:
            state_.laser_on = false;
            break;
        case codes::laser_power:
            state_.laser_power = p[1];
            break;
        case codes::single_range:
            state_.mode = idle;
            break;
        case codes::continuous_range:
            state_.mode = continuous_range;
            break;
        case codes::lift_control:
            state_.lift = p[0];
            break;
        case codes::ext_trigger_set:
            state_.trigger_armed = true;
            break;
        case codes::ext_trigger_fire:
            state_.trigger_armed = false;
            break;
        case codes::fixed_cycle:
            state_.mode = fixed_cycle;
            break;
        case codes::sync_time_set:
            for (std::size_t i = 0; i < state_.sync_time.size(); ++i) {
                state_.sync_time[i] = word_at(p, 1 + 2 * i);
            }
            break;
        case codes::power_off:
            state_.laser_on = false;
            state_.mode = idle;
            break;
        default:
            break;
    }
}

bytes focus_device::sys_info_payload() const {
    namespace layout = focus_sys_info_layout;
    const auto pos = config_.focus_position;
    // The order of the initialisers is the wire layout, 15 bytes in all, and must match
    // focus_sys_info_layout::size, by which describe recognises this answer.
    return bytes{layout::kind,
                 low(layout::firmware),
                 high(layout::firmware),
                 static_cast<std::uint8_t>(state_.laser_on ? 1 : 0),
                 state_.laser_power,
                 state_.mode,
                 state_.lift,
                 low(pos),
                 high(pos),
                 state_.last_error_code,
                 static_cast<std::uint8_t>(state_.trigger_armed ? 1 : 0),
                 low(layout::serial_number),
                 high(layout::serial_number),
                 low(state_.accepted),
                 high(state_.accepted)};
}

std::vector<write_out> focus_device::take_due(millis now) {
    // Runs before the outbox is emptied so that a result due now can leave in this same call. The
    // sequence number is raised first, so the first frame carries 1.
    if (results_.due(config_.result_period, now)) {
        ++result_sequence_;
        send(focus_result_command, bytes{3, 1, 0, low(result_sequence_), high(result_sequence_)}, now, {});
    }
    return outbox_.take_due(now);
}

std::optional<millis> focus_device::next_due() const {
    return results_.earliest(config_.result_period, outbox_.next_due());
}

std::vector<trace_event> focus_device::take_trace() { return outbox_.take_trace(); }

std::string focus_device::describe(const trace_event& event) const {
    return line::describe_focus_frame(event.way, event.frame);
}

}  // namespace zk::sim
