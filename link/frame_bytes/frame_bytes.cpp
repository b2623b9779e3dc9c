/*
 * Builds frames through link_build_frame and writes hex text in place, with to_hex running
 * append_hex on an empty string.
 */
#include "link/frame_bytes.hpp"

#include <utility>

#include "link/frame.hpp"

namespace zk {

std::vector<std::uint8_t> frame_bytes(std::uint8_t header, std::uint8_t direction, std::uint8_t command,
                                      std::vector<std::uint8_t> payload) {
    link_frame frame;
    frame.header = header;
    frame.direction = direction;
    // A size of 256 wraps to 0 here, but link_build_frame rejects that payload.
    frame.length = static_cast<std::uint8_t>(payload.size() & 0xFFU);
    frame.command = command;
    frame.payload = std::move(payload);
    return link_build_frame(frame);
}

std::string to_hex(std::span<const std::uint8_t> data) {
    std::string out;
    append_hex(out, data);
    return out;
}

void append_hex(std::string& out, std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto start = out.size();
    // Three bytes take 3 * 3 - 1 = 8 characters; with none, the subtraction would wrap to a huge
    // size.
    out.resize(start + (data.empty() ? 0 : data.size() * 3 - 1));
    // Taken after the resize, which may move the storage.
    char* at = out.data() + start;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            *at++ = ' ';
        }
        *at++ = digits[data[i] >> 4U];
        *at++ = digits[data[i] & 0x0FU];
    }
}

}  // namespace zk
