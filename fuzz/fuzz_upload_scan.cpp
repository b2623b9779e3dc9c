// The upload-frame scan and decode over the bytes of one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "upload_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> read(data, size < 4096 ? size : 4096);
    const auto place = zk::axis::find_upload_frame(read);
    if (place) {
        const bool inside = place->start + place->size <= read.size() && place->size >= 6 && place->size <= 24;
        const std::uint8_t h = read[place->start];
        if (!inside || (h != zk::axis::upload_header_a && h != zk::axis::upload_header_b) ||
            read[place->start + 3] != zk::axis::upload_command) {
            std::abort();
        }
    }
    axis_upload_data out;
    std::memset(&out, 0xEE, sizeof out);
    const auto outcome = zk::axis::decode_upload(read, out);
    axis_upload_data untouched;
    std::memset(&untouched, 0xEE, sizeof untouched);
    // A failure never touches the record; only a found frame can fill it.
    if (outcome != zk::axis::upload_outcome::filled && std::memcmp(&out, &untouched, sizeof out) != 0) {
        std::abort();
    }
    if (outcome == zk::axis::upload_outcome::filled && !place) {
        std::abort();
    }
    return 0;
}
