// The single-focus stream scanner: finds the controller's frames in bytes that arrive in
// pieces and decides the single focus. Pure: it never reads, sleeps or looks at a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "link/frame.hpp"

namespace zk::focus {

enum class focus_outcome : std::uint8_t {
    succeeded,  // outcome frame (kind 2), status 1
    failed,     // outcome frame (kind 2), any other status
    refused,    // acknowledgement (kind 1), status 0
};

struct focus_decision {
    focus_outcome outcome = focus_outcome::failed;
    std::uint8_t code = 0;  // payload byte 2 of the deciding frame: the device error code of a failure

    friend bool operator==(const focus_decision&, const focus_decision&) = default;
};

// The single-focus wait reads at most this much per pass.
inline constexpr std::size_t focus_read_chunk = 256;

// What the buffer may hold after a pass: one incomplete frame (a length byte of 255 and
// one byte short), or fewer than 6 bytes not examined yet.
inline constexpr std::size_t focus_scanner_carry = link_max_payload + link_frame_overhead - 1;

// Largest the buffer ever gets: the carry plus one read.
inline constexpr std::size_t focus_scanner_capacity = focus_scanner_carry + focus_read_chunk;

// Frames are found by their 0x5A header and held until complete, so a frame split over
// any number of reads is reassembled. A 0x5A that is not a real header holds the scan
// until its declared size has arrived; if those bytes then fail the CRC they are passed
// over whole, real frames among them included. Frames in the host's direction are passed
// over undecoded, and so are frames with fewer than 3 payload bytes.
//
// Holds at most one incomplete frame between calls. A chunk larger than a read is taken
// in read-sized slices, so the buffer never exceeds focus_scanner_capacity whatever is fed.
class focus_stream_scanner {
public:
    // Appends `chunk`, scans, and removes what the scan has finished with (one move of the
    // remaining bytes per slice). The first deciding frame in stream order, if any; the
    // bytes behind it are dropped and the scanner is empty again.
    std::optional<focus_decision> feed(std::span<const std::uint8_t> chunk);

    // Bytes kept for the next feed.
    [[nodiscard]] std::size_t buffered() const noexcept { return size_; }

private:
    std::optional<focus_decision> scan_pass(std::span<const std::uint8_t> slice);

    std::array<std::uint8_t, focus_scanner_capacity> buffer_{};
    std::size_t size_ = 0;
    link_frame scratch_;
};

}  // namespace zk::focus
