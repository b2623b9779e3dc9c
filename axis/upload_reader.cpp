/*
 * Polls the port for a short while and turns the first bytes that arrive into an upload record.
 * The reads run under a polling_window, and the batch then goes to decode_upload in one piece. Its
 * outcome becomes a result code and, on failure, a text in the handle; nothing is carried over to
 * the next call.
 */
#include "upload_reader.hpp"

#include <array>
#include <span>

#include "axis_texts.hpp"
#include "link/clock.hpp"
#include "link/polling_window.hpp"
#include "upload_scan.hpp"

namespace zk::axis {

std::int32_t read_upload(axis_handle& handle, axis_upload_data& out) {
    if (!handle.port.is_open()) {
        handle.last_error = text::port_not_open.text;
        return KELMIR_ERR_NOT_OPEN;
    }
    // Left uninitialised: only the bytes a read reports are looked at.
    std::array<std::uint8_t, upload_read_capacity> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::uint32_t got = 0;
    bool port_gone = false;
    {
        // The inner block ends the window before a text is assigned or the bytes are decoded, so
        // the port's time-outs are back by then on every path.
        const polling_window window(handle.port);
        for (int attempt = 0; attempt < upload_read_attempts && got == 0; ++attempt) {
            const auto read = handle.port.read(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
            if (read.gone) {
                port_gone = true;  // every later read would fail too
                break;
            }
            got = read.ok ? read.count : 0;  // a failed read that leaves the port counts as an empty one
            if (got == 0) {
                // The pause also follows the fifth empty read, so a silent port costs five pauses,
                // about 500 ms.
                sleep_ms(upload_pause_ms);
            }
        }
    }
    if (port_gone) {
        handle.last_error = text::port_not_open.text;
        return KELMIR_ERR_NOT_OPEN;
    }
    if (got == 0) {
        return KELMIR_ERR_TIMEOUT;
    }
    switch (decode_upload(std::span<const std::uint8_t>(buffer.data(), got), out)) {
        case upload_outcome::filled:
            return KELMIR_OK;
        case upload_outcome::no_frame:
            // The three decoding failures share one result code; only the text tells them apart.
            handle.last_error = text::no_upload_frame.text;
            return KELMIR_ERR_NO_FRAME;
        case upload_outcome::crc_failed:
            handle.last_error = text::crc_failed.text;
            return KELMIR_ERR_NO_FRAME;
        case upload_outcome::payload_too_short:
            handle.last_error = text::payload_too_short.text;
            return KELMIR_ERR_NO_FRAME;
    }
    return KELMIR_ERR_NO_FRAME;
}

}  // namespace zk::axis
