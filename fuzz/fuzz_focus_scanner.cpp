// The single-focus stream scanner under arbitrary bytes and arbitrary chunking.
// Checks: the buffer bound holds after every feed, and the decision does not depend on
// how the stream was cut into chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "focus_scanner.hpp"

namespace {

// The first decision when `stream` is fed in chunks whose sizes come from `cuts`.
std::optional<zk::focus::focus_decision> run(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> cuts) {
    zk::focus::focus_stream_scanner scanner;
    std::size_t fed = 0;
    std::size_t cut = 0;
    while (fed < stream.size()) {
        std::size_t size = cuts.empty() ? stream.size() : std::size_t{cuts[cut++ % cuts.size()]} + 1;
        if (size > stream.size() - fed) {
            size = stream.size() - fed;
        }
        const auto decision = scanner.feed(stream.subspan(fed, size));
        fed += size;
        if (scanner.buffered() > zk::focus::focus_scanner_carry) {
            std::abort();
        }
        if (decision) {
            return decision;
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // First byte: how many of the following bytes describe the chunking.
    const std::size_t cut_count = data[0] % 16;
    if (size < 1 + cut_count) {
        return 0;
    }
    const std::span<const std::uint8_t> cuts(data + 1, cut_count);
    const std::span<const std::uint8_t> stream(data + 1 + cut_count, size - 1 - cut_count);

    const auto whole = run(stream, {});
    const auto chunked = run(stream, cuts);
    if (whole != chunked) {
        std::abort();
    }
    return 0;
}
