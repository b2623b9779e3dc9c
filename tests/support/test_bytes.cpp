#include "test_bytes.hpp"

#include <cstdio>
#include <stdexcept>

#include "link/frame.hpp"

namespace zk::test {

bytes hex(std::string_view text) {
    bytes out;
    int high = -1;
    for (const char c : text) {
        int value = -1;
        if (c >= '0' && c <= '9') {
            value = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value = c - 'A' + 10;
        } else if (c == ' ') {
            continue;
        } else {
            throw std::invalid_argument("hex: unexpected character");
        }
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + value));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("hex: odd number of digits");
    }
    return out;
}

std::string to_hex(const bytes& data) {
    std::string out;
    char cell[4];
    for (const auto b : data) {
        std::snprintf(cell, sizeof cell, "%02X ", b);
        out += cell;
    }
    if (!out.empty()) {
        out.pop_back();
    }
    return out;
}

bytes device_frame(std::uint8_t header, std::uint8_t direction, std::uint8_t command, const bytes& payload) {
    zk::link_frame frame;
    frame.header = header;
    frame.direction = direction;
    frame.length = static_cast<std::uint8_t>(payload.size());
    frame.command = command;
    frame.payload = payload;
    return zk::link_build_frame(frame);
}

bytes with_bad_crc(bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace zk::test
