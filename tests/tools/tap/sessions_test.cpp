// The tap and the replay on pseudo-terminals, in process, with hosts that come and go
// quickly: the tap between a device of the test's own and the host's port it makes, and
// the trace it writes; the replay on a port of its own, following the host's sessions.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line/device_port.hpp"
#include "line/port_calls.hpp"
#include "line/stream.hpp"
#include "line/trace.hpp"
#include "tap/recorder.hpp"
#include "tap/relay.hpp"
#include "tap/replay.hpp"
#include "test_bytes.hpp"

namespace {

using namespace std::chrono_literals;
using zk::line::travel;
using zk::test::bytes;

// A laser-on naming its session in its power, and the device's answer naming it too.
bytes host_frame(std::uint8_t session) { return zk::frame_bytes(0x5A, 0x01, 0xA6, {0x01, session}); }
bytes answer(std::uint8_t session) { return zk::frame_bytes(0x5A, 0x00, 0xA6, {0x01, 0x01, 0xA6, session}); }
bytes concat_bytes(const bytes& a, const bytes& b) { return zk::test::concat({a, b}); }

void make_raw(int fd) {
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
}

// Reads from `fd` until `count` bytes have come or `wait` has passed.
bytes read_for(int fd, std::size_t count, std::chrono::milliseconds wait) {
    bytes got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) > 0 && (entry.revents & POLLIN) != 0) {
            std::uint8_t chunk[256];
            const auto n = ::read(fd, chunk, sizeof chunk);
            got.insert(got.end(), chunk, chunk + std::max<ssize_t>(n, 0));
        }
    }
    return got;
}

// The device's pseudo-terminal, held by its device end here: the tap opens its terminal end
// by name as it would a real port. Every frame that comes is answered at once.
class answering_device {
public:
    answering_device() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        char path[128];
        ptsname_r(master_, path, sizeof path);
        name_ = path;
        make_raw(master_);
        thread_ = std::thread([this] { answer_frames(); });
    }
    ~answering_device() {
        stop_.store(true);
        thread_.join();
        ::close(master_);
    }
    answering_device(const answering_device&) = delete;
    answering_device& operator=(const answering_device&) = delete;
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    void answer_frames() {
        zk::line::stream_splitter splitter(travel::to_device);
        while (!stop_.load()) {
            pollfd entry{master_, POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0 || (entry.revents & POLLIN) == 0) {
                continue;
            }
            std::uint8_t chunk[256];
            const auto n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            for (const auto& piece : splitter.feed(std::span(chunk, static_cast<std::size_t>(n)))) {
                if (piece.frame) {
                    const auto reply = answer(piece.raw[5]);
                    [[maybe_unused]] const auto written = ::write(master_, reply.data(), reply.size());
                }
            }
        }
    }

    int master_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The tap between the device and a host's pseudo-terminal, going on when a host closes (as
// with --stay), its trace in a file of its own.
class tapped_line {
public:
    tapped_line() {
        std::string error;
        device_port_ = zk::line::open_named_port(device_.name(), error);
        host_port_ = zk::line::open_pty(error);
        if (!device_port_ || !host_port_) {
            throw std::runtime_error(error);
        }
        file_ = std::tmpfile();
        zk::tap::recorder_options options;
        recorder_ = std::make_unique<zk::tap::recorder>(file_, options);
        relay_ = std::make_unique<zk::tap::relay>(
            *device_port_, *host_port_, [this](zk::tap::line_event e) { recorder_->push(std::move(e)); }, false,
            [this](travel way, zk::tap::micros at, bool waiting) { recorder_->reading(way, at, waiting); },
            options.start);
        thread_ = std::thread([this] {
            reason_ = relay_->run(stop_);
            ended_.store(true);
        });
    }
    ~tapped_line() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
        std::fclose(file_);
    }
    tapped_line(const tapped_line&) = delete;
    tapped_line& operator=(const tapped_line&) = delete;

    [[nodiscard]] const std::string& host_name() const { return host_port_->host_name(); }
    // Whether the relay ended by itself within `limit`.
    [[nodiscard]] bool ends_within(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ended_.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return ended_.load();
    }
    // After ends_within().
    [[nodiscard]] zk::tap::end_reason reason() const { return reason_; }

    // Stops the tap once it has had time to see the last close, and gives the trace's lines.
    std::vector<std::string> trace() {
        std::this_thread::sleep_for(300ms);
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        recorder_->finish();
        std::vector<std::string> lines;
        std::rewind(file_);
        char buffer[1024];
        while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
            std::string line(buffer);
            line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

private:
    answering_device device_;
    std::unique_ptr<zk::line::device_port> device_port_;
    std::unique_ptr<zk::line::device_port> host_port_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<zk::tap::recorder> recorder_;
    std::unique_ptr<zk::tap::relay> relay_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    zk::tap::end_reason reason_ = zk::tap::end_reason::stopped;
    std::thread thread_;
};

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// The trace's sessions as "host:HEX" and "dev:HEX" entries, one list per session, and
// "mixed" where a comment says that the bytes after it came in a read that spans
// sessions; what lies outside any session in a list of its own at the front.
struct sessions_seen {
    std::vector<std::vector<std::string>> sessions{{}};
    int stray_closes = 0;  // closes without an open session
};

sessions_seen sessions_of(const std::vector<std::string>& lines) {
    sessions_seen out;
    bool open = false;
    for (const auto& line : lines) {
        auto& into = open ? out.sessions.back() : out.sessions.front();
        if (has(line, " came in one read spanning ")) {
            into.emplace_back("mixed");
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (has(line, "  host opened the port")) {
            out.sessions.emplace_back();
            open = true;
        } else if (has(line, "  host closed the port")) {
            out.stray_closes += open ? 0 : 1;
            open = false;
        } else if (const auto bar = line.rfind(": "); bar != std::string::npos) {
            into.push_back((has(line, "  host>dev  ") ? "host:" : "dev:") + line.substr(bar + 2));
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

// Hosts that open the port, send a frame and close, again and again with no pause or a
// millisecond between: five cycles are five sessions, with nothing outside them. A host
// that waits for the answer, as the libraries do, finds each frame and its answer in its
// own session. One that closes at once may close and open again before the tap reads
// what it sent: each frame is in its own session, or after a comment that says that the
// read which took it spans sessions, never elsewhere unsaid.
TEST(Relay, RecordsBackToBackSessionsEachWithItsOwnBytes) {
    struct cycle_case {
        const char* label;
        std::chrono::milliseconds pause;
        bool waits;  // for the answer before closing
    };
    const cycle_case cases[] = {
        {"waits for the answer, opens again at once", 0ms, true},
        {"waits for the answer, opens again 1 ms later", 1ms, true},
        {"closes at once, opens again at once", 0ms, false},
        {"closes at once, opens again 1 ms later", 1ms, false},
    };
    constexpr std::uint8_t cycles = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        tapped_line tap;
        for (std::uint8_t i = 1; i <= cycles; ++i) {
            const int host = ::open(tap.host_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            ASSERT_GE(host, 0);
            make_raw(host);
            const auto frame = host_frame(i);
            ASSERT_EQ(::write(host, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
            if (c.waits) {
                EXPECT_EQ(zk::to_hex(read_for(host, answer(i).size(), 3s)), zk::to_hex(answer(i)));
            }
            ::close(host);
            std::this_thread::sleep_for(c.pause);
        }
        const auto lines = tap.trace();
        const auto seen = sessions_of(lines);
        ASSERT_EQ(seen.sessions.size(), cycles + 1U) << joined(lines);
        EXPECT_EQ(seen.stray_closes, 0) << joined(lines);
        for (const auto& entry : seen.sessions.front()) {
            EXPECT_NE(entry.rfind("host:", 0), 0U) << "a host's bytes outside its sessions\n" << joined(lines);
        }
        for (std::uint8_t i = 1; i <= cycles; ++i) {
            SCOPED_TRACE("session " + std::to_string(i));
            const auto frame = "host:" + zk::to_hex(host_frame(i));
            int found = 0;
            for (std::size_t s = 1; s <= cycles; ++s) {
                const auto& entries = seen.sessions[s];
                const auto at = std::find(entries.begin(), entries.end(), frame);
                if (at == entries.end()) {
                    continue;
                }
                ++found;
                EXPECT_TRUE(s == i || std::find(entries.begin(), at, "mixed") != at)
                    << "in session " << s << " unsaid\n"
                    << joined(lines);
                if (c.waits) {
                    EXPECT_EQ(s, i) << joined(lines);
                    EXPECT_TRUE(at + 1 != entries.end() && at[1] == "dev:" + zk::to_hex(answer(i))) << joined(lines);
                }
            }
            EXPECT_EQ(found, 1) << joined(lines);
        }
    }
}

// A device port whose writes fail (the adapter unplugged as the host writes): the tap
// ends, saying what it could not pass on, instead of trying the dead port again.
TEST(Relay, EndsWhenTheDevicesPortRefusesAWrite) {
    // Set before the tap's threads begin; nothing is written until the host sends.
    zk::line::device_port_calls = {[](std::intptr_t, const std::uint8_t*, std::size_t, std::size_t& written) {
        written = 0;
        return EIO;
    }};
    tapped_line tap;
    const int host = ::open(tap.host_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(host, 0);
    make_raw(host);
    const auto frame = host_frame(1);
    EXPECT_EQ(::write(host, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    const bool ended = tap.ends_within(5s);
    zk::line::device_port_calls = zk::line::system_port_calls;
    ::close(host);
    ASSERT_TRUE(ended) << "the tap keeps trying a port whose writes fail";
    EXPECT_EQ(tap.reason(), zk::tap::end_reason::device_gone);
    const auto lines = tap.trace();
    EXPECT_NE(joined(lines).find("8 bytes host>dev read and not relayed: the device's port has gone away"),
              std::string::npos)
        << joined(lines);
}

// The replay on a pseudo-terminal of its own, following the host, without delays.
class replaying {
public:
    explicit replaying(const std::string& trace) {
        std::istringstream in(trace);
        std::string error;
        auto rec = zk::tap::read_recording(in, "sessions.trace", error);
        if (!rec) {
            throw std::runtime_error(error);
        }
        recording_ = std::move(*rec);
        port_ = zk::line::open_pty(error);
        if (!port_) {
            throw std::runtime_error(error);
        }
        options_.speed = 0;
        options_.follow_host = true;
        thread_ = std::thread([this] {
            summary_ = zk::tap::replay(
                recording_, *port_, options_, [this](const std::string& line) { report_ += line + "\n"; }, stop_);
            ended_.store(true);
        });
    }
    ~replaying() {
        stop_.store(true);
        thread_.join();
    }
    replaying(const replaying&) = delete;
    replaying& operator=(const replaying&) = delete;

    [[nodiscard]] const std::string& host_name() const { return port_->host_name(); }
    // Whether the replay ended by itself within `limit`; stopped otherwise.
    bool ends_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!ended_.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        const bool by_itself = ended_.load();
        stop_.store(true);
        thread_.join();
        thread_ = std::thread([] {});
        return by_itself;
    }
    // After ends_within().
    [[nodiscard]] std::string summary() const { return zk::tap::summary_line(summary_) + "\n" + report_; }

private:
    zk::tap::recording recording_;
    std::unique_ptr<zk::line::device_port> port_;
    zk::tap::replay_options options_;
    zk::tap::replay_summary summary_;
    std::string report_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

std::string trace_line(int ms, travel way, const bytes& b) {
    return zk::line::record_line(std::chrono::microseconds(ms * 1000), way, b, way == travel::to_device ? "f" : "a") +
           "\n";
}
std::string marker_line(int ms, const char* text) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%12.6f  ", ms / 1000.0);
    return stamp + std::string(text) + "\n";
}
// A recorded session in which the host sent each of `sessions`' frames and was answered.
std::string recorded_session(int from_ms, std::uint8_t session) {
    return marker_line(from_ms, zk::line::host_opened_text) +
           trace_line(from_ms + 10, travel::to_device, host_frame(session)) +
           trace_line(from_ms + 11, travel::to_host, answer(session)) +
           marker_line(from_ms + 50, zk::line::host_closed_text);
}
bytes head(const bytes& b, std::size_t n) { return {b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)}; }
bytes tail(const bytes& b, std::size_t n) { return {b.begin() + static_cast<std::ptrdiff_t>(n), b.end()}; }

// The replay follows the host's sessions as the port marks them: a session opened and
// closed before the replay looked is played and ended, what the host sent before closing
// is matched (a frame in two writes too) and what is left of one at the close counted,
// a close and an opening at once are two sessions, and a close in the trace with no
// opening before it is no session. Each replay ends by itself after the host's last close.
TEST(Replay, FollowsTheHostsSessionsAsThePortMarksThem) {
    struct host_session {
        std::vector<bytes> writes;  // 50 ms apart
        bool reads_answer = false;
    };
    struct follow_case {
        const char* label;
        std::string trace;
        std::vector<host_session> sessions;  // each closed at once after its writes (and answer)
        std::string summary;
    };
    const auto one = recorded_session(100, 1);
    const follow_case cases[] = {
        {"opened, sent and closed at once",
         one,
         {{{host_frame(1)}}},
         "replay: 1 host frames as recorded, 0 different, 0 missing, 0 unexpected; 0 device writes played\n"},
        {"a frame in two writes, closed after the second",
         one,
         {{{head(host_frame(1), 4), tail(host_frame(1), 4)}}},
         "replay: 1 host frames as recorded, 0 different, 0 missing, 0 unexpected; 0 device writes played\n"},
        {"part of a frame left at the close",
         one,
         {{{concat_bytes(host_frame(1), head(host_frame(2), 3))}}},
         "replay: 1 host frames as recorded, 0 different, 0 missing, 0 unexpected; 0 device writes played; 3 host "
         "bytes outside any frame\n"},
        {"closed and opened again at once",
         one + recorded_session(200, 2),
         {{{host_frame(1)}, true}, {{host_frame(2)}, true}},
         "replay: 2 host frames as recorded, 0 different, 0 missing, 0 unexpected; 2 device writes played\n"},
        {"a close with no opening before it",
         marker_line(50, zk::line::host_closed_text) + one,
         {{{host_frame(1)}, true}},
         "replay: 1 host frames as recorded, 0 different, 0 missing, 0 unexpected; 1 device writes played\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        replaying replay(c.trace);
        std::uint8_t number = 0;
        for (const auto& s : c.sessions) {
            ++number;
            const int host = ::open(replay.host_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            ASSERT_GE(host, 0);
            make_raw(host);
            for (std::size_t i = 0; i < s.writes.size(); ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(50ms);
                }
                ASSERT_EQ(::write(host, s.writes[i].data(), s.writes[i].size()),
                          static_cast<ssize_t>(s.writes[i].size()));
            }
            if (s.reads_answer) {
                EXPECT_EQ(zk::to_hex(read_for(host, answer(number).size(), 3s)), zk::to_hex(answer(number)));
            }
            ::close(host);
        }
        EXPECT_TRUE(replay.ends_within(5s)) << "it waits for a session more";
        EXPECT_EQ(replay.summary().substr(0, c.summary.size()), c.summary) << replay.summary();
    }
}

}  // namespace
