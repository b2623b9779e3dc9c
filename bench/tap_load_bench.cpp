// The line tap at the most a pseudo-terminal carries: memory and CPU of the tap with its
// trace against the same relay without one, over the same flood of device frames.
//
// A feeder writes frames (the controller's result frames and system-information answers,
// with a few junk bytes between) into the device's pty as fast as it takes them, and a
// drain reads the host's end as fast as it can. The relay holds the feeder back while the
// drain is behind: every byte written is drained ("lost" counts any that are not). The tap's trace goes to /dev/null,
// so the figures are the tap's own and not the file system's. The feeder and the drain measure their own CPU time,
// which is taken off the process's.
//
//   zk_tap_load_bench [seconds]     (default 5 per run)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/frame_bytes.hpp"
#include "pty_line.hpp"
#include "tap/recorder.hpp"
#include "tap/relay.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto s = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Resident memory now, in KiB.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

using zk::bench::make_pair;
using zk::bench::open_raw;

// What the device floods the line with: 4 KiB of frames and a little noise, repeated.
bytes flood_block() {
    bytes block;
    std::uint8_t sequence = 0;
    while (block.size() < 4096) {
        const auto result = zk::frame_bytes(0x5A, 0x00, 0xF3, bytes{3, 1, 0, sequence++, 0});
        block.insert(block.end(), result.begin(), result.end());
        if (sequence % 8 == 0) {
            const auto info = zk::frame_bytes(0x5A, 0x00, 0xF5, bytes(15, 0x11));
            block.insert(block.end(), info.begin(), info.end());
            block.insert(block.end(), {0x11, 0x22, 0x33});
        }
    }
    return block;
}

struct run_result {
    double mb = 0;
    double seconds = 0;
    double cpu = 0;  // seconds, the relay's (and trace's) own
    long rss_peak_kib = 0;
    long rss_before_kib = 0;
    std::uint64_t lost = 0;  // written by the feeder, never drained
    zk::tap::direction_counts traced;
};

run_result run(bool with_trace, double seconds) {
    const auto line = make_pair();
    std::string error;
    auto device_end = zk::line::open_named_port(line.name, error);
    auto host_end = device_end ? zk::line::open_pty(error) : nullptr;
    if (!host_end) {
        throw std::runtime_error(error);
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    const auto start = clock_type::now();
    zk::tap::recorder_options options;
    options.start = start;
    std::unique_ptr<zk::tap::recorder> recorder;
    zk::tap::relay::observer watch;
    zk::tap::relay::reading_watch reading;
    if (with_trace) {
        recorder = std::make_unique<zk::tap::recorder>(sink, options);
        watch = [&recorder](zk::tap::line_event e) { recorder->push(std::move(e)); };
        reading = [&recorder](zk::line::travel way, zk::tap::micros at, bool waiting) {
            recorder->reading(way, at, waiting);
        };
    }
    zk::tap::relay relay(*device_end, *host_end, watch, false, reading, start);
    std::atomic<bool> stop{false};
    std::thread relaying([&] { relay.run(stop); });
    const int host = open_raw(host_end->host_name());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the tap sees its host

    run_result r;
    r.rss_before_kib = rss_kib();
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> drained{0};
    std::uint64_t fed = 0;
    double feeder_cpu = 0;
    double drain_cpu = 0;
    const auto block = flood_block();
    const double cpu_before = process_cpu_seconds();
    const auto t0 = clock_type::now();
    std::thread feeder([&] {
        const double c0 = thread_cpu_seconds();
        while (flooding.load()) {
            pollfd entry{line.master, POLLOUT, 0};
            if (::poll(&entry, 1, 50) > 0) {
                const auto written = ::write(line.master, block.data(), block.size());
                fed += written > 0 ? static_cast<std::uint64_t>(written) : 0;
            }
        }
        feeder_cpu = thread_cpu_seconds() - c0;
    });
    std::thread drain([&] {
        const double c0 = thread_cpu_seconds();
        std::uint8_t buffer[65536];
        for (;;) {
            pollfd entry{host, POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0) {
                if (!flooding.load()) {
                    break;
                }
                continue;
            }
            const auto n = ::read(host, buffer, sizeof buffer);
            if (n > 0) {
                drained.fetch_add(static_cast<std::uint64_t>(n));
            }
        }
        drain_cpu = thread_cpu_seconds() - c0;
    });
    r.rss_peak_kib = r.rss_before_kib;
    while (clock_type::now() - t0 < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.rss_peak_kib = std::max(r.rss_peak_kib, rss_kib());
    }
    flooding.store(false);
    feeder.join();
    drain.join();  // ends once the line has been quiet for 200 ms
    r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count() - 0.2;
    r.rss_peak_kib = std::max(r.rss_peak_kib, rss_kib());
    stop.store(true);
    relaying.join();
    if (recorder) {
        recorder->finish();
        r.traced = recorder->counts(zk::line::travel::to_host);
    }
    r.cpu = process_cpu_seconds() - cpu_before - feeder_cpu - drain_cpu;
    r.mb = static_cast<double>(drained.load()) / 1e6;
    r.lost = fed - std::min(fed, drained.load());
    ::close(host);
    ::close(line.master);
    std::fclose(sink);
    return r;
}

void report(const char* label, const run_result& r) {
    std::printf(
        "%-24s %7.1f MB in %.1f s = %5.1f MB/s  cpu %5.1f %% of a core, %5.2f ms per MB  "
        "rss %ld KiB before, peak +%ld KiB, %llu bytes lost\n",
        label, r.mb, r.seconds, r.mb / r.seconds, 100 * r.cpu / r.seconds, 1000 * r.cpu / r.mb, r.rss_before_kib,
        r.rss_peak_kib - r.rss_before_kib, static_cast<unsigned long long>(r.lost));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 5.0;
    try {
        const auto plain = run(false, seconds);
        report("relay, no trace", plain);
        const auto traced = run(true, seconds);
        report("tap with its trace", traced);
        const auto& c = traced.traced;
        std::printf("trace: %.1f MB traced in %llu frames (%llu damaged), %llu bytes outside, %.1f MB left out\n",
                    static_cast<double>(c.bytes) / 1e6, static_cast<unsigned long long>(c.frames),
                    static_cast<unsigned long long>(c.damaged), static_cast<unsigned long long>(c.outside),
                    static_cast<double>(c.untraced) / 1e6);
        std::printf("cpu per MB, tap against plain relay: %.2fx\n", (traced.cpu / traced.mb) / (plain.cpu / plain.mb));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zk_tap_load_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
