// The C interface: null tests, payload layout, and the failure boundary. Each export is
// a one-liner over focus_handle.
#include <array>
#include <cstdint>
#include <new>

#include "focus_handle.hpp"
#include "focus_schedule.hpp"
#include "focus_texts.hpp"
#include "link/c_boundary.hpp"
#include "link/serial_port.hpp"
#include "zorvane.h"

namespace {

constexpr std::int32_t out_of_memory_result = ZORVANE_ERR_FAILED;
constexpr std::uint8_t lead = 0x01;  // opens the payload of most commands

// Together with high() this splits a word for the wire, low byte first: 0x1234 goes out as 0x34,
// then 0x12.
std::uint8_t low(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFFU); }
std::uint8_t high(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8U); }

// Shared body of the exports that only need an acknowledgement. N follows from the array at the
// call, so the frame's length byte always matches the bytes listed there. The array may be a
// temporary: command() sends and waits before it returns, so the reference outlives its use.
template <std::size_t N>
std::int32_t run_command(focus_handle_t* handle, std::uint8_t code, const std::array<std::uint8_t, N>& payload) {
    if (handle == nullptr) {
        return ZORVANE_ERR_NULL;
    }
    // Building the frame allocates, and an exception must not unwind into a C host, so the call
    // runs inside the guard.
    return zk::guarded(out_of_memory_result, [&] { return handle->command(code, payload); });
}

std::int32_t simple_command(focus_handle_t* handle, std::uint8_t code) {
    return run_command(handle, code, std::array<std::uint8_t, 1>{lead});
}

}  // namespace

extern "C" {

ZORVANE_API focus_handle_t* ZORVANE_CALL focus_init(const char* port_name) {
    if (port_name == nullptr) {
        return nullptr;
    }
    auto* handle = new (std::nothrow) focus_handle;
    if (handle == nullptr) {
        zk::report_out_of_memory();  // the host reads why init failed
        return nullptr;
    }
    if (!handle->port.open(port_name)) {
        const zk::system_error_keeper reason;  // the host reads why the open failed
        delete handle;
        return nullptr;
    }
    return handle;
}

ZORVANE_API void ZORVANE_CALL focus_close(focus_handle_t* handle) {
    if (handle == nullptr) {
        return;
    }
    handle->port.close();
    delete handle;
}

ZORVANE_API const char* ZORVANE_CALL focus_get_error(focus_handle_t* handle) {
    return handle == nullptr ? zk::focus::text::null_handle.text : handle->last_error.c_str();
}

ZORVANE_API int32_t ZORVANE_CALL focus_continuous_focus(focus_handle_t* handle) { return simple_command(handle, 0xA2); }
ZORVANE_API int32_t ZORVANE_CALL focus_calib_mode(focus_handle_t* handle) { return simple_command(handle, 0xA3); }
ZORVANE_API int32_t ZORVANE_CALL focus_calib_move(focus_handle_t* handle, uint8_t a, uint16_t b) {
    // No lead byte here: a = 2 and b = 300 (0x012C) give 02 2C 01.
    return run_command(handle, 0xA4, std::array<std::uint8_t, 3>{a, low(b), high(b)});
}
ZORVANE_API int32_t ZORVANE_CALL focus_calib_save(focus_handle_t* handle) { return simple_command(handle, 0xA5); }
ZORVANE_API int32_t ZORVANE_CALL focus_laser_on(focus_handle_t* handle, uint8_t v) {
    return run_command(handle, 0xA6, std::array<std::uint8_t, 2>{lead, v});
}
ZORVANE_API int32_t ZORVANE_CALL focus_laser_off(focus_handle_t* handle) { return simple_command(handle, 0xA7); }
ZORVANE_API int32_t ZORVANE_CALL focus_laser_power(focus_handle_t* handle, uint8_t v) {
    return run_command(handle, 0xA8, std::array<std::uint8_t, 2>{lead, v});
}
ZORVANE_API int32_t ZORVANE_CALL focus_single_range(focus_handle_t* handle) { return simple_command(handle, 0xA9); }
ZORVANE_API int32_t ZORVANE_CALL focus_continuous_range(focus_handle_t* handle) { return simple_command(handle, 0xAA); }
ZORVANE_API int32_t ZORVANE_CALL focus_lift_control(focus_handle_t* handle, uint8_t v) {
    return run_command(handle, 0xAB, std::array<std::uint8_t, 1>{v});
}
ZORVANE_API int32_t ZORVANE_CALL focus_ext_trigger_set(focus_handle_t* handle) { return simple_command(handle, 0xAC); }
ZORVANE_API int32_t ZORVANE_CALL focus_ext_trigger_fire(focus_handle_t* handle) { return simple_command(handle, 0xAD); }
ZORVANE_API int32_t ZORVANE_CALL focus_auto_descend(focus_handle_t* handle) { return simple_command(handle, 0xC1); }
ZORVANE_API int32_t ZORVANE_CALL focus_fixed_cycle(focus_handle_t* handle, uint16_t a, uint16_t b) {
    // With a = 500 and b = 10 the payload is 01 F4 01 0A 00.
    return run_command(handle, 0xC2, std::array<std::uint8_t, 5>{lead, low(a), high(a), low(b), high(b)});
}
ZORVANE_API int32_t ZORVANE_CALL focus_sync_time_set(focus_handle_t* handle, const focus_sync_time* time) {
    if (handle == nullptr || time == nullptr) {
        return ZORVANE_ERR_NULL;
    }
    // The record is packed, so a host may pass it at any address; the words are then handed to
    // low() and high() by value, never by reference.
    const focus_sync_time t = *time;  // read once, no pointer kept
    return run_command(handle, 0xC6,
                       std::array<std::uint8_t, 9>{lead, low(t.word0), high(t.word0), low(t.word2), high(t.word2),
                                                   low(t.word4), high(t.word4), low(t.word6), high(t.word6)});
}
ZORVANE_API int32_t ZORVANE_CALL focus_sync_time_get(focus_handle_t* handle) { return simple_command(handle, 0xC7); }
ZORVANE_API int32_t ZORVANE_CALL focus_power_off(focus_handle_t* handle) { return simple_command(handle, 0xD1); }

ZORVANE_API int32_t ZORVANE_CALL focus_single_focus(focus_handle_t* handle) {
    return focus_single_focus_timeout(handle, zk::focus::default_focus_timeout_ms);
}
ZORVANE_API int32_t ZORVANE_CALL focus_single_focus_timeout(focus_handle_t* handle, uint32_t timeout_ms) {
    if (handle == nullptr) {
        return ZORVANE_ERR_NULL;
    }
    return zk::guarded(out_of_memory_result, [&] { return handle->single_focus(timeout_ms); });
}

ZORVANE_API int32_t ZORVANE_CALL focus_query_result(focus_handle_t* handle, focus_result* out) {
    if (handle == nullptr || out == nullptr) {
        return ZORVANE_ERR_NULL;
    }
    // *out can change even when the result is a time-out, since frames of other kinds are copied
    // into it along the way.
    return zk::guarded(out_of_memory_result, [&] { return handle->query_result(*out); });
}
ZORVANE_API int32_t ZORVANE_CALL focus_read_sys_info(focus_handle_t* handle, focus_sys_info* out) {
    if (handle == nullptr || out == nullptr) {
        return ZORVANE_ERR_NULL;
    }
    // Unlike the result query, *out is written only by an answer long enough to fill it whole.
    return zk::guarded(out_of_memory_result, [&] { return handle->read_sys_info(*out); });
}

}  // extern "C"
