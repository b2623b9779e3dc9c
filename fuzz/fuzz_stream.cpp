// The byte-stream splitter of the tap and replay, and the trace line it is written to:
// whatever the bytes and however they are cut, the pieces put together give back the
// stream, every frame piece has a matching CRC, and each piece's trace line reads back to
// its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input as a script: segments that become well-formed frames (so that the frame
    // path is taken, not only the noise path) and segments of raw bytes.
    zk::sim::bytes stream;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t kind = data[i++];
        const std::size_t n = std::min<std::size_t>(kind % 24, size - i);
        if (kind % 3 == 0 && n >= 2) {
            const zk::sim::bytes payload(data + i + 2, data + i + n);
            auto frame = zk::frame_bytes(data[i], kind % 2 == 0 ? 0x00 : 0x01, data[i + 1], payload);
            stream.insert(stream.end(), frame.begin(), frame.end());
        } else {
            stream.insert(stream.end(), data + i, data + i + n);
        }
        i += n;
    }

    zk::sim::stream_splitter splitter;
    std::vector<zk::sim::stream_piece> pieces;
    const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 17;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto end = std::min(stream.size(), at + chunk);
        for (auto& p : splitter.feed(std::span<const std::uint8_t>(stream.data() + at, end - at))) {
            pieces.push_back(std::move(p));
        }
    }
    for (auto& p : splitter.flush()) {
        pieces.push_back(std::move(p));
    }

    zk::sim::bytes joined;
    for (const auto& p : pieces) {
        if (p.raw.empty()) {
            std::abort();
        }
        if (p.frame) {
            zk::link_frame f;
            if (!zk::link_parse_frame(p.raw.data(), p.raw.size(), f) ||
                p.raw.size() != f.length + zk::link_frame_overhead) {
                std::abort();
            }
        }
        joined.insert(joined.end(), p.raw.begin(), p.raw.end());
        const auto way = p.raw.size() > 1 && p.raw[1] == 0x01 ? zk::sim::travel::to_device : zk::sim::travel::to_host;
        const auto line = zk::sim::record_line(std::chrono::microseconds(static_cast<long long>(joined.size()) * 1000),
                                               way, p.raw, zk::sim::describe_piece(way, p));
        std::string error;
        const auto back = zk::sim::parse_record_line(line, error);
        if (!back || back->data != p.raw || back->way != way) {
            std::abort();
        }
    }
    if (joined != stream || splitter.held() != 0) {
        std::abort();
    }
    return 0;
}
