// What one poll costs in decoding: the CRC, the codec, the walk of a 512-byte read, the
// single-focus scanner fed 256-byte reads, and the upload scan of a 4096-byte read.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "focus_scanner.hpp"
#include "frame_walk.hpp"
#include "link/frame.hpp"
#include "link/frame_bytes.hpp"
#include "upload_scan.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

void crc16(benchmark::State& state) {
    const bytes data = noise(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zk::link_crc16(data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(crc16)->Arg(24)->Arg(512)->Arg(4096);

// What a sender does per move: fill the record, build it.
void build_frame(benchmark::State& state) {
    const std::uint8_t payload[18] = {};
    for (auto _ : state) {
        zk::link_frame frame;
        frame.header = 0x3C;
        frame.direction = zk::link_direction_host;
        frame.length = sizeof payload;
        frame.command = 0xA5;
        frame.payload.assign(payload, payload + sizeof payload);
        benchmark::DoNotOptimize(zk::link_build_frame(frame));
    }
}
BENCHMARK(build_frame);

// A full read of frames that the acknowledgement test passes over: the worst case of a poll.
void frame_walk_of_results(benchmark::State& state) {
    bytes read;
    const bytes result = zk::frame_bytes(0x5A, 0x00, 0xA1, {0x03, 0x01, 0x00, 0x34, 0x12});
    while (read.size() + result.size() <= zk::focus::poll_read_capacity) {
        read.insert(read.end(), result.begin(), result.end());
    }
    zk::link_frame scratch;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zk::focus::frame_walk(read, scratch, zk::focus::ack_verdict));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read.size()));
}
BENCHMARK(frame_walk_of_results);

// 256-byte reads of noise without a header byte, and of noise full of stray headers.
void scanner_noise(benchmark::State& state) {
    bytes chunk = noise(zk::focus::focus_read_chunk, 2);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] == 0x5A || (state.range(0) != 0 && i % 16 == 0)) {
            chunk[i] = state.range(0) != 0 ? 0x5A : 0x00;
        }
    }
    zk::focus::focus_stream_scanner scanner;
    for (auto _ : state) {
        benchmark::DoNotOptimize(scanner.feed(chunk));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(scanner_noise)->Arg(0)->Arg(1);

void upload_scan_full_read(benchmark::State& state) {
    bytes read = noise(4096 - 19, 3);
    for (auto& b : read) {
        if (b == 0x7A || b == 0x7B) {
            b = 0;
        }
    }
    const bytes upload = zk::frame_bytes(0x7A, 0x00, 0xF5, bytes(13, 0x42));
    read.insert(read.end(), upload.begin(), upload.end());
    axis_upload_data out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(zk::axis::decode_upload(read, out));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read.size()));
}
BENCHMARK(upload_scan_full_read);

}  // namespace
