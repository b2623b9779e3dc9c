// The C interface: null tests, argument cutting, payload layout, and the failure
// boundary. Each export is a one-liner over axis_handle and the upload reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#include "axis_handle.hpp"
#include "axis_texts.hpp"
#include "kelmir.h"
#include "link/c_boundary.hpp"
#include "link/serial_port.hpp"
#include "upload_reader.hpp"

namespace {

// Results that zk::guarded is given for a call that runs out of memory. A host sees the same code
// as for an unsent move or a missing upload frame, but the error text stays as it was.
constexpr std::int32_t move_out_of_memory = KELMIR_ERR_FAILED;
constexpr std::int32_t read_out_of_memory = KELMIR_ERR_NO_FRAME;

constexpr std::uint8_t code_x_move = 0xA1;
constexpr std::uint8_t code_y_move = 0xA2;
constexpr std::uint8_t code_z_move = 0xA3;
constexpr std::uint8_t code_xyz_rel_move = 0xA4;
constexpr std::uint8_t code_xyz_abs_move = 0xA5;

// Unscoped on purpose of use: a value indexes the array of tested positions without a cast.
enum axis_index : std::size_t { axis_x = 0, axis_y = 1, axis_z = 2 };

// The cut goes through unsigned, where a negative value wraps modulo 2^32, so the result is its
// low bits: -2 gives 0xFE here and 0xFFFE in low16.
std::uint8_t low8(std::int32_t v) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) & 0xFFU); }
std::uint16_t low16(std::int32_t v) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFU); }

// Appends the three values of one axis, each low byte first.
template <std::size_t N>
void put_motion(std::array<std::uint8_t, N>& payload, std::size_t offset, const axis_motion& m) {
    // The position is taken as its 16-bit pattern before it is split, so -2 becomes 0xFFFE and
    // goes out as FE FF. Six bytes are written from offset on with no bounds test; the caller must
    // leave room for them.
    const std::uint16_t values[] = {static_cast<std::uint16_t>(m.position), m.param1, m.param2};
    for (const std::uint16_t v : values) {
        payload[offset++] = static_cast<std::uint8_t>(v & 0xFFU);
        payload[offset++] = static_cast<std::uint8_t>(v >> 8U);
    }
}

// Common path of the three single-axis exports, which differ only in command code and in the slot
// of the tested array that gets the position.
std::int32_t single_axis_move(axis_handle_t* handle, std::uint8_t code, axis_index moving, std::int32_t position,
                              std::int32_t param1, std::int32_t param2) {
    if (handle == nullptr) {
        return KELMIR_ERR_NULL;
    }
    // Cut before the limit test, so the limits judge the very value that is sent: 70000 is tested
    // and sent as 4464.
    const axis_motion m{static_cast<std::int16_t>(low16(position)), low16(param1), low16(param2)};
    // The axes that do not move are tested at 0.
    std::array<std::int16_t, 3> tested{0, 0, 0};
    tested[moving] = m.position;
    // The limit test belongs inside the guard too, because storing its error text in a std::string
    // can allocate.
    return zk::guarded(move_out_of_memory, [&]() -> std::int32_t {
        if (!handle->check_limits(tested[axis_x], tested[axis_y], tested[axis_z])) {
            // check_limits has already stored the text that names the axis.
            return KELMIR_ERR_FAILED;
        }
        std::array<std::uint8_t, 6> payload{};
        put_motion(payload, 0, m);
        // Six payload bytes plus header, direction, length, command and two CRC bytes make the 12
        // that a full write returns.
        return handle->send_command(code, payload.data(), payload.size());
    });
}

std::int32_t three_axis_move(axis_handle_t* handle, std::uint8_t code, const axis_motion* x, const axis_motion* y,
                             const axis_motion* z) {
    // All pointers are tested before any record is read, so a null one leaves the port and the
    // error text untouched.
    if (handle == nullptr || x == nullptr || y == nullptr || z == nullptr) {
        return KELMIR_ERR_NULL;
    }
    const axis_motion mx = *x;  // read once, no pointer kept
    const axis_motion my = *y;
    const axis_motion mz = *z;
    return zk::guarded(move_out_of_memory, [&]() -> std::int32_t {
        // Absolute and relative moves share this test; for a relative move the values are
        // displacements, since the handle holds no current position.
        if (!handle->check_limits(mx.position, my.position, mz.position)) {
            return KELMIR_ERR_FAILED;
        }
        std::array<std::uint8_t, 18> payload{};
        // Each record takes six bytes, hence offsets 0, 6 and 12; with six bytes of framing a full
        // write returns 24.
        put_motion(payload, 0, mx);
        put_motion(payload, 6, my);
        put_motion(payload, 12, mz);
        return handle->send_command(code, payload.data(), payload.size());
    });
}

}  // namespace

extern "C" {

KELMIR_API axis_handle_t* KELMIR_CALL axis_init(const char* port_name, int32_t header, const axis_limits* limits) {
    if (port_name == nullptr) {
        return nullptr;
    }
    // The nothrow form turns a failed allocation into null, which can be reported to a C host
    // where an exception could not.
    auto* handle = new (std::nothrow) axis_handle;
    if (handle == nullptr) {
        zk::report_out_of_memory();  // the host reads why init failed
        return nullptr;
    }
    handle->frame_header = low8(header);
    handle->limits_enabled = limits != nullptr;
    if (limits != nullptr) {
        handle->limits = *limits;  // a copy: later changes to the host's record do nothing
    }
    if (!handle->port.open(port_name)) {
        // Must be created before the delete and outlive it: the clean-up may make system calls
        // that overwrite the error code, and this object is destroyed only on return.
        const zk::system_error_keeper reason;  // the host reads why the open failed
        delete handle;
        return nullptr;
    }
    return handle;
}

// Only null is tolerated: the handle is freed here, so a second close with the same pointer is
// invalid.
KELMIR_API void KELMIR_CALL axis_close(axis_handle_t* handle) {
    if (handle == nullptr) {
        return;
    }
    handle->port.close();
    delete handle;
}

KELMIR_API const char* KELMIR_CALL axis_get_error(axis_handle_t* handle) {
    // The pointer leads into the handle's own string, not a copy, so a host that wants to keep the
    // text must copy it before the next call that can fail.
    return handle == nullptr ? zk::axis::text::null_handle.text : handle->last_error.c_str();
}

KELMIR_API void KELMIR_CALL axis_flush(axis_handle_t* handle) {
    // A port that is not open is passed over silently, with no error text, unlike in a move.
    if (handle == nullptr || !handle->port.is_open()) {
        return;
    }
    handle->port.purge_input();
}

KELMIR_API int32_t KELMIR_CALL axis_x_move(axis_handle_t* handle, int32_t position, int32_t param1, int32_t param2) {
    return single_axis_move(handle, code_x_move, axis_x, position, param1, param2);
}
KELMIR_API int32_t KELMIR_CALL axis_y_move(axis_handle_t* handle, int32_t position, int32_t param1, int32_t param2) {
    return single_axis_move(handle, code_y_move, axis_y, position, param1, param2);
}
KELMIR_API int32_t KELMIR_CALL axis_z_move(axis_handle_t* handle, int32_t position, int32_t param1, int32_t param2) {
    return single_axis_move(handle, code_z_move, axis_z, position, param1, param2);
}

KELMIR_API int32_t KELMIR_CALL axis_xyz_abs_move(axis_handle_t* handle, const axis_motion* x, const axis_motion* y,
                                                 const axis_motion* z) {
    return three_axis_move(handle, code_xyz_abs_move, x, y, z);
}
KELMIR_API int32_t KELMIR_CALL axis_xyz_rel_move(axis_handle_t* handle, const axis_motion* x, const axis_motion* y,
                                                 const axis_motion* z) {
    return three_axis_move(handle, code_xyz_rel_move, x, y, z);
}

KELMIR_API int32_t KELMIR_CALL axis_read_upload(axis_handle_t* handle, axis_upload_data* out) {
    // Both pointers are dereferenced into references below, so they must be tested first.
    if (handle == nullptr || out == nullptr) {
        return KELMIR_ERR_NULL;
    }
    // The guard is needed because decoding stores the payload and can throw std::bad_alloc, which
    // must not cross the C interface.
    return zk::guarded(read_out_of_memory, [&] { return zk::axis::read_upload(*handle, *out); });
}

}  // extern "C"
