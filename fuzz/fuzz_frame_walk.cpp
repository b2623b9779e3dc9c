// The walk over the frames of one read, with the tests the library uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "frame_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> read(
        data, size < zk::focus::poll_read_capacity ? size : zk::focus::poll_read_capacity);
    zk::link_frame scratch;

    (void)zk::focus::frame_walk(read, scratch, zk::focus::ack_verdict);

    focus_result result{};
    (void)zk::focus::frame_walk(read, scratch, [&](const zk::link_frame& f) {
        // Every frame handed over was decoded whole from inside the read.
        if (f.payload.size() != f.length || f.direction == zk::link_direction_host ||
            f.payload.size() + zk::link_frame_overhead > read.size()) {
            std::abort();
        }
        return zk::focus::result_verdict(f, result);
    });

    focus_sys_info info{};
    (void)zk::focus::frame_walk(read, scratch,
                                [&](const zk::link_frame& f) { return zk::focus::sys_info_verdict(f, info); });
    return 0;
}
