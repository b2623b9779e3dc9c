/*
 * Finds the last complete upload frame in a block of bytes and decodes it into a record, with no
 * port access. find_upload_frame judges by header, length and command alone; decode_upload then
 * checks the CRC of that one frame and never falls back to an earlier one.
 */
#include "upload_scan.hpp"

#include "link/frame.hpp"

namespace zk::axis {
namespace {

std::uint16_t little_endian(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint16_t>(low | (high << 8U));
}

}  // namespace

std::optional<frame_place> find_upload_frame(std::span<const std::uint8_t> read) noexcept {
    std::optional<frame_place> found;
    const std::size_t n = read.size();
    std::size_t p = 0;
    // p never passes n: a candidate is only stepped over when it lies wholly in the read.
    while (n - p >= link_frame_overhead) {
        const std::uint8_t first = read[p];
        // The loop condition leaves at least link_frame_overhead (6) bytes from p on, so reading p
        // + 2 and p + 3 stays inside the block.
        const std::uint8_t length = read[p + 2];
        if ((first == upload_header_a || first == upload_header_b) && length <= candidate_max_length) {
            const std::size_t size = length + link_frame_overhead;
            // A length of 18 needs 24 bytes; with 20 left the scan ends and keeps what it found
            // before.
            if (size > n - p) {
                break;
            }
            if (read[p + 3] == upload_command) {
                // Overwrites an earlier find, so the last frame wins.
                found = frame_place{p, size};
            }
            p += size;
        } else {
            ++p;
        }
    }
    return found;
}

upload_outcome decode_upload(std::span<const std::uint8_t> read, axis_upload_data& out) {
    const auto place = find_upload_frame(read);
    if (!place) {
        return upload_outcome::no_frame;
    }
    link_frame frame;
    // The frame lies wholly in the read, so a false parse is a CRC mismatch.
    if (!link_parse_frame(read.data() + place->start, place->size, frame)) {
        return upload_outcome::crc_failed;
    }
    const auto& p = frame.payload;
    if (p.size() < upload_record_size) {
        return upload_outcome::payload_too_short;
    }
    axis_upload_data record{};
    record.byte0 = p[0];
    // Bytes 0x34, 0x12 give 0x1234.
    record.word1 = little_endian(p[1], p[2]);
    record.word3 = little_endian(p[3], p[4]);
    record.word5 = little_endian(p[5], p[6]);
    for (std::size_t i = 0; i < sizeof record.bytes7; ++i) {
        record.bytes7[i] = p[7 + i];
    }
    // Assigned only once every check has passed, so a failure leaves the caller's record
    // untouched.
    out = record;
    return upload_outcome::filled;
}

}  // namespace zk::axis
