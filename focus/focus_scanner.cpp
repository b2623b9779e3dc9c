#include "focus_scanner.hpp"

#include <algorithm>

#include "frame_walk.hpp"

namespace zk::focus {
namespace {

std::optional<focus_decision> decide(const link_frame& frame) {
    const auto& p = frame.payload;
    if (p.size() < answer_min_payload) {
        return std::nullopt;
    }
    if (p[0] == kind_ack) {
        // Any status but 0 is the acceptance that comes before the outcome.
        if (p[1] != status_refused) {
            return std::nullopt;
        }
        return focus_decision{focus_outcome::refused, p[2]};
    }
    if (p[0] == kind_outcome) {
        return focus_decision{p[1] == status_succeeded ? focus_outcome::succeeded : focus_outcome::failed, p[2]};
    }
    return std::nullopt;
}

}  // namespace

std::optional<focus_decision> focus_stream_scanner::feed(std::span<const std::uint8_t> chunk) {
    // Always one pass, even for nothing new: the wait scans after every read, empty or not.
    do {
        const auto slice = chunk.first(std::min(chunk.size(), focus_read_chunk));
        chunk = chunk.subspan(slice.size());
        if (auto decision = scan_pass(slice)) {
            size_ = 0;
            return decision;
        }
    } while (!chunk.empty());
    return std::nullopt;
}

std::optional<focus_decision> focus_stream_scanner::scan_pass(std::span<const std::uint8_t> slice) {
    // Between passes at most focus_scanner_carry bytes are kept, so a slice always fits.
    std::copy(slice.begin(), slice.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += slice.size();

    std::size_t pos = 0;
    while (size_ - pos >= link_frame_overhead) {
        const std::uint8_t* at = buffer_.data() + pos;
        if (at[0] != focus_frame_header) {
            ++pos;
            continue;
        }
        const std::size_t frame_size = at[2] + link_frame_overhead;
        if (size_ - pos < frame_size) {
            break;  // incomplete: kept from its header on until the rest arrives
        }
        if (at[1] != link_direction_host) {
            scratch_.reset();
            if (link_parse_frame(at, frame_size, scratch_)) {
                if (auto decision = decide(scratch_)) {
                    return decision;
                }
            }
        }
        // Passed over or rejected: never resumed inside.
        pos += frame_size;
    }
    if (pos != 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(pos),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(size_), buffer_.begin());
        size_ -= pos;
    }
    return std::nullopt;
}

}  // namespace zk::focus
