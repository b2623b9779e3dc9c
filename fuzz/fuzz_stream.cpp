// The byte-stream splitter of the tap and replay, and the trace line it is written to:
// whatever the bytes and however they are cut, the pieces put together give back the
// stream, every frame piece has a matching CRC and every damaged one its declared length
// and a CRC that does not match, each piece has the time of the read its first byte came
// in, nothing stays held after a flush, and each piece's trace line reads back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "line/stream.hpp"
#include "line/trace.hpp"

namespace {

// A script segment: a kind byte, then (kind >> 3) % 24 bytes. The kind's low two bits say
// what they become: 0 a frame (header, command, payload), 1 the same frame with a damaged
// CRC, 2 the frame cut short by its last byte, 3 the bytes as they are; bit 2 is the
// frame's direction (0x00 or 0x01).
void append_segment(zk::line::bytes& stream, std::uint8_t kind, const std::uint8_t* data, std::size_t n) {
    const unsigned type = kind & 3U;
    if (type == 3 || n < 2) {
        stream.insert(stream.end(), data, data + n);
        return;
    }
    const zk::line::bytes payload(data + 2, data + n);
    auto frame = zk::frame_bytes(data[0], (kind & 4U) != 0 ? 0x01 : 0x00, data[1], payload);
    if (type == 1) {
        frame.back() ^= 0x5A;
    } else if (type == 2) {
        frame.pop_back();
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
}

bool crc_matches(const zk::line::bytes& raw) {
    zk::link_frame f;
    return zk::link_parse_frame(raw.data(), raw.size(), f) && raw.size() == f.length + zk::link_frame_overhead;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zk::line::bytes stream;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t kind = data[i++];
        const std::size_t n = std::min<std::size_t>((kind >> 3U) % 24, size - i);
        append_segment(stream, kind, data + i, n);
        i += n;
    }

    const std::uint8_t first = size == 0 ? 0 : data[0];
    // The direction the splitter is told, if any.
    const bool told = first % 3 != 2;
    const auto way = first % 3 == 0 ? zk::line::travel::to_device : zk::line::travel::to_host;
    zk::line::stream_splitter splitter = told ? zk::line::stream_splitter(way) : zk::line::stream_splitter();
    std::vector<zk::line::stream_piece> pieces;
    const std::size_t chunk = 1 + first % 17;
    // Read number k at k ms: a piece's time is that of the read its first byte came in.
    const auto time_of = [chunk](std::size_t offset) { return std::chrono::microseconds(1000 * (offset / chunk)); };
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto end = std::min(stream.size(), at + chunk);
        for (auto& p : splitter.feed(std::span<const std::uint8_t>(stream.data() + at, end - at), time_of(at))) {
            pieces.push_back(std::move(p));
        }
        if (splitter.held() > 2 * (zk::line::stream_splitter::max_payload + zk::link_frame_overhead)) {
            std::abort();  // more held than a candidate and a frame inside it can need
        }
    }
    for (auto& p : splitter.flush()) {
        pieces.push_back(std::move(p));
    }

    zk::line::bytes joined;
    for (const auto& p : pieces) {
        if (p.raw.empty() || (p.frame && p.damaged) || p.at != time_of(joined.size())) {
            std::abort();
        }
        if (p.frame && !crc_matches(p.raw)) {
            std::abort();
        }
        if (p.damaged && (crc_matches(p.raw) || p.raw.size() < zk::link_frame_overhead ||
                          p.raw.size() != p.raw[2] + zk::link_frame_overhead)) {
            std::abort();
        }
        joined.insert(joined.end(), p.raw.begin(), p.raw.end());
        const auto line_way = told                                   ? way
                              : p.raw.size() > 1 && p.raw[1] == 0x01 ? zk::line::travel::to_device
                                                                     : zk::line::travel::to_host;
        const auto line = zk::line::record_line(std::chrono::microseconds(static_cast<long long>(joined.size()) * 1000),
                                                line_way, p.raw, zk::line::describe_piece(line_way, p));
        std::string error;
        const auto back = zk::line::parse_record_line(line, error);
        if (!back || back->data != p.raw || back->way != line_way) {
            std::abort();
        }
    }
    if (joined != stream || splitter.held() != 0) {
        std::abort();
    }
    return 0;
}
