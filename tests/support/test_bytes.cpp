/*
 * Parses hex text into bytes and builds damaged or joined byte strings, working on copies or new
 * vectors throughout.
 */
#include "test_bytes.hpp"

#include <stdexcept>

namespace zk::test {

bytes hex(std::string_view text) {
    bytes out;
    // First digit of a pair, or -1 between pairs. Spaces leave it alone, so "5 A" also gives 5 *
    // 16 + 10 = 0x5A.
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

bytes with_bad_crc(bytes frame) {
    // The frame must not be empty. Flipping all eight bits guarantees a different byte.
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
