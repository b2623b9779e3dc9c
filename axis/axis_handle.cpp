#include "axis_handle.hpp"

#include "axis_texts.hpp"
#include "link/frame.hpp"

namespace {

// Widened to 32 bits with its sign, then compared signed: a bound beyond the 16-bit range
// never binds on its side.
bool within(std::int16_t position, std::int32_t max, std::int32_t min) {
    const std::int32_t p = position;
    return p <= max && p >= min;
}

}  // namespace

bool axis_handle::check_limits(std::int16_t x, std::int16_t y, std::int16_t z) {
    if (!limits_enabled) {
        return true;
    }
    const axis_limits l = limits;  // by value: the record is packed
    if (!within(x, l.x_max, l.x_min)) {
        last_error = zk::axis::text::x_beyond_limit.text;
        return false;
    }
    if (!within(y, l.y_max, l.y_min)) {
        last_error = zk::axis::text::y_beyond_limit.text;
        return false;
    }
    if (!within(z, l.z_max, l.z_min)) {
        last_error = zk::axis::text::z_beyond_limit.text;
        return false;
    }
    return true;
}

std::int32_t axis_handle::send_command(std::uint8_t code, const std::uint8_t* payload, std::uint64_t size) {
    if (!port.is_open()) {
        last_error = zk::axis::text::port_not_open.text;
        return KELMIR_ERR_NOT_OPEN;
    }
    zk::link_frame frame;
    frame.header = frame_header;
    frame.direction = zk::link_direction_host;
    frame.length = static_cast<std::uint8_t>(size & 0xFFU);
    frame.command = code;
    if (payload != nullptr && size != 0) {
        frame.payload.assign(payload, payload + size);
    }
    const auto bytes = zk::link_build_frame(frame);
    // No purge: what the platform sent waits for the upload reader or axis_flush.
    const auto written = port.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (!written.ok || written.count == 0) {
        // A write that moved nothing reported as 0 would read as a move handed to the port.
        last_error = zk::axis::text::send_failed.text;
        return KELMIR_ERR_FAILED;
    }
    return static_cast<std::int32_t>(written.count);
}
