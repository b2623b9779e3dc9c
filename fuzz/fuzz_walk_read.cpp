// The walk over the frames of one read, with the tests the library uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "frame_walk.hpp"
#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> read(data,
                                             size < zorvane::walk_read_capacity ? size : zorvane::walk_read_capacity);
    serial_link::link_frame scratch;

    (void)zorvane::walk_read(read, scratch, zorvane::ack_test);

    focus_result result{};
    (void)zorvane::walk_read(read, scratch, [&](const serial_link::link_frame& f) {
        // Every frame handed over was decoded whole from inside the read.
        if (f.payload.size() != f.length || f.direction == serial_link::link_direction_host ||
            f.payload.size() + serial_link::link_frame_overhead > read.size()) {
            std::abort();
        }
        return zorvane::result_test(f, result);
    });

    focus_sys_info info{};
    (void)zorvane::walk_read(read, scratch,
                             [&](const serial_link::link_frame& f) { return zorvane::sys_info_test(f, info); });
    return 0;
}
