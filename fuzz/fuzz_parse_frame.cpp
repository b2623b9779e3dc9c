// The frame codec: whatever parses must build back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zk::link_frame frame;
    if (!zk::link_parse_frame(data, size, frame)) {
        return 0;
    }
    const auto rebuilt = zk::link_build_frame(frame);
    if (rebuilt.size() != frame.length + zk::link_frame_overhead ||
        std::memcmp(rebuilt.data(), data, rebuilt.size()) != 0) {
        std::abort();
    }
    return 0;
}
