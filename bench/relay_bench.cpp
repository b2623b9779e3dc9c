// Relay latency of the line tap on pseudo-terminal pairs, with its trace being recorded:
// the time from a write at one end to the whole frame read at the other, both ways, for
// frames of the sizes the libraries exchange, against the same measurement on one pty
// pair without the tap.
//
//   zk_relay_bench [samples]     (default 2000 per direction)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pty_line.hpp"
#include "tap/recorder.hpp"
#include "tap/relay.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

// A pause between frames, as between a command and its answer on a real line.
constexpr auto frame_gap = std::chrono::milliseconds(1);

using zk::bench::make_pair;
using zk::bench::open_raw;

// Writes `frame` at `from` and returns the time until all of it has been read at `to`.
double one_trip_ms(int from, int to, const bytes& frame) {
    const auto start = clock_type::now();
    if (::write(from, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        throw std::runtime_error("write failed");
    }
    std::size_t got = 0;
    std::uint8_t buffer[256];
    while (got < frame.size()) {
        pollfd entry{to, POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) {
            throw std::runtime_error("the frame did not arrive");
        }
        const ssize_t n = ::read(to, buffer, sizeof buffer);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        }
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void report(const char* label, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf("%-34s n=%zu  median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", label, ms.size(), at(0.5),
                at(0.9), at(0.99), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t samples = argc > 1 ? static_cast<std::size_t>(std::stoul(argv[1])) : 2000;
    // An 8-byte command and the 21-byte system-information answer.
    const bytes command = {0x5A, 0x01, 0x02, 0xA6, 0x01, 0x32, 0x50, 0xFF};
    const bytes answer(21, 0x11);

    // Without the tap: one pty pair, the device at its master, the host at its terminal end.
    {
        const auto line = make_pair();
        const int host = open_raw(line.name);
        std::vector<double> to_device;
        std::vector<double> to_host;
        for (std::size_t i = 0; i < samples; ++i) {
            to_device.push_back(one_trip_ms(host, line.master, command));
            to_host.push_back(one_trip_ms(line.master, host, answer));
            std::this_thread::sleep_for(frame_gap);
        }
        report("direct pty pair, host>dev", to_device);
        report("direct pty pair, dev>host", to_host);
        ::close(host);
        ::close(line.master);
    }

    // Through the tap: device at the master of one pair, the tap between that pair's
    // terminal end and a pty of its own, whose terminal end the host holds.
    const auto line = make_pair();
    std::string error;
    auto device_end = zk::line::open_named_port(line.name, error);
    auto host_end = device_end ? zk::line::open_pty(error) : nullptr;
    if (!host_end) {
        std::fprintf(stderr, "zk_relay_bench: %s\n", error.c_str());
        return 1;
    }
    std::FILE* trace = std::tmpfile();
    zk::tap::recorder_options options;  // as zkdev tap sets it up: one clock, the relay's reads told
    zk::tap::recorder recorder(trace, options);
    zk::tap::relay relay(
        *device_end, *host_end, [&recorder](zk::tap::line_event e) { recorder.push(std::move(e)); }, false,
        [&recorder](zk::line::travel way, zk::tap::micros at, bool waiting) { recorder.reading(way, at, waiting); },
        options.start);
    std::atomic<bool> stop{false};
    std::thread relaying([&] { relay.run(stop); });
    const int host = open_raw(host_end->host_name());
    // The tap learns that a host holds its port when its next wait ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> to_device;
    std::vector<double> to_host;
    for (std::size_t i = 0; i < samples; ++i) {
        to_device.push_back(one_trip_ms(host, line.master, command));
        to_host.push_back(one_trip_ms(line.master, host, answer));
        std::this_thread::sleep_for(frame_gap);
    }
    report("through the tap, host>dev", to_device);
    report("through the tap, dev>host", to_host);

    stop.store(true);
    relaying.join();
    recorder.finish();
    std::printf("trace: host>dev %llu frames, dev>host %llu bytes recorded\n",
                static_cast<unsigned long long>(recorder.counts(zk::line::travel::to_device).frames),
                static_cast<unsigned long long>(recorder.counts(zk::line::travel::to_host).bytes));
    std::fclose(trace);
    ::close(host);
    ::close(line.master);
    return 0;
}
