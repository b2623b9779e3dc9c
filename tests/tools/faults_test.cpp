// The fault modes, as the line sees them: what each one does to the frames a device sends.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <thread>

#include "line/device_port.hpp"
#include "link/frame.hpp"
#include "sim/focus_device.hpp"
#include "sim/serve.hpp"
#include "test_helpers.hpp"
#include "virtual_serial_line.hpp"

namespace {

using zk::sim::millis;
using zk::test::bytes;
using zk::test::hex;

bytes laser_off() { return zk::frame_bytes(0x5A, 0x01, 0xA7, hex("01")); }
bytes ack() { return zk::frame_bytes(0x5A, 0x00, 0xA7, hex("01 01 A7")); }

// Sends `count` commands to a controller with these faults, 1 s apart, and collects
// every write up to 10 s after the last.
std::vector<zk::sim::write_out> answers(const zk::sim::fault_config& faults, int count) {
    zk::sim::focus_config config;
    config.faults = faults;
    zk::sim::focus_device d(config);
    std::vector<zk::sim::write_out> out;
    for (int i = 0; i < count; ++i) {
        d.feed(laser_off(), millis{1000 * i});
        for (auto& w : d.take_due(millis{1000 * i})) {
            out.push_back(std::move(w));
        }
    }
    for (auto& w : d.take_due(millis{1000 * count + 10000})) {
        out.push_back(std::move(w));
    }
    return out;
}

bool crc_ok(const bytes& frame) {
    zk::link_frame f;
    return zk::link_parse_frame(frame.data(), frame.size(), f);
}

TEST(Faults, ChangeWhatGoesOnTheLine) {
    struct fault_case {
        const char* label;
        zk::sim::fault_config faults;
        std::function<void(const std::vector<zk::sim::write_out>&)> check;
    };
    const auto faults = [](auto set) {
        zk::sim::fault_config f;
        set(f);
        return f;
    };
    const fault_case cases[] = {
        {"none: one whole frame per answer, at once",
         {},
         [](const auto& w) {
             ASSERT_EQ(w.size(), 4U);
             for (std::size_t i = 0; i < w.size(); ++i) {
                 EXPECT_EQ(w[i].due, millis{1000 * static_cast<int>(i)});
                 EXPECT_EQ(w[i].data, ack());
             }
         }},
        {"silent: nothing", faults([](auto& f) { f.silent = true; }), [](const auto& w) { EXPECT_TRUE(w.empty()); }},
        {"refuse: status 0", faults([](auto& f) { f.refuse = true; }),
         [](const auto& w) {
             ASSERT_EQ(w.size(), 4U);
             EXPECT_EQ(w[0].data, zk::frame_bytes(0x5A, 0x00, 0xA7, hex("01 00 A7")));
         }},
        {"corrupt 1: all", faults([](auto& f) { f.corrupt_rate = 1.0; }),
         [](const auto& w) {
             for (const auto& x : w) {
                 EXPECT_FALSE(crc_ok(x.data));
             }
         }},
        {"split: two writes a gap apart that join into the frame", faults([](auto& f) {
             f.split = true;
             f.split_gap = millis{40};
         }),
         [](const auto& w) {
             ASSERT_EQ(w.size(), 8U);
             EXPECT_EQ(w[1].due - w[0].due, millis{40});
             EXPECT_EQ(w[0].data.size(), ack().size() / 2);
             EXPECT_EQ(zk::test::concat({w[0].data, w[1].data}), ack());
         }},
        {"noise: junk before each frame, never a header byte", faults([](auto& f) { f.noise = 40; }),
         [](const auto& w) {
             ASSERT_EQ(w.size(), 4U);
             for (const auto& x : w) {
                 ASSERT_EQ(x.data.size(), 40 + ack().size());
                 EXPECT_EQ(bytes(x.data.begin() + 40, x.data.end()), ack());
                 for (std::size_t i = 0; i < 40; ++i) {
                     EXPECT_NE(x.data[i], 0x5A);
                     EXPECT_NE(x.data[i], 0x7A);
                     EXPECT_NE(x.data[i], 0x7B);
                 }
             }
             EXPECT_NE(w[0].data, w[1].data) << "the junk varies";
         }},
        {"delay: every frame late", faults([](auto& f) { f.delay = millis{250}; }),
         [](const auto& w) {
             ASSERT_EQ(w.size(), 4U);
             EXPECT_EQ(w[0].due, millis{250});
             EXPECT_EQ(w[3].due, millis{3250});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.check(answers(c.faults, 4));
    }
}

// Which frames --corrupt damages is drawn as each frame is written: about the share asked
// for, however regular the host, the same for the same seed, and frames withdrawn before
// they went out take no share.
TEST(Faults, CorruptIsDrawnAsFramesAreWritten) {
    const auto damaged_of = [](double rate, std::uint64_t seed, int count, bool withdraw_between) {
        zk::sim::fault_config faults;
        faults.corrupt_rate = rate;
        faults.seed = seed;
        zk::sim::outbox box;
        std::vector<bool> damaged;
        for (int i = 0; i < count; ++i) {
            if (withdraw_between) {
                box.send(faults, ack(), millis{10 * i + 5}, {}, 7);
                box.cancel(7);
            }
            box.send(faults, ack(), millis{10 * i});
            for (const auto& w : box.take_due(millis{10 * i})) {
                damaged.push_back(!crc_ok(w.data));
            }
        }
        return damaged;
    };
    const auto share = [](const std::vector<bool>& d) {
        return static_cast<double>(std::count(d.begin(), d.end(), true)) / static_cast<double>(d.size());
    };
    const auto periodic = damaged_of(0.05, 1, 2000, false);
    ASSERT_EQ(periodic.size(), 2000U);
    EXPECT_GT(share(periodic), 0.025);
    EXPECT_LT(share(periodic), 0.075);
    const auto half = damaged_of(0.5, 1, 2000, false);
    EXPECT_GT(share(half), 0.45);
    EXPECT_LT(share(half), 0.55);
    EXPECT_EQ(damaged_of(0.05, 1, 2000, false), periodic) << "the same seed, the same frames";
    EXPECT_NE(damaged_of(0.05, 2, 2000, false), periodic) << "another seed, other frames";
    EXPECT_EQ(damaged_of(0.05, 1, 2000, true), periodic) << "withdrawn frames take no share";
    EXPECT_EQ(share(damaged_of(0.0, 1, 200, false)), 0.0);
    EXPECT_EQ(share(damaged_of(1.0, 1, 200, false)), 1.0);
}

// A device's UART carries one frame at a time: an unasked frame that falls due between the
// two writes of a split frame waits, and comes out whole after it.
TEST(Faults, SplitFrameKeepsTheLine) {
    zk::sim::focus_config config;
    config.result_period = millis{100};
    config.faults.split = true;
    config.faults.split_gap = millis{60};
    zk::sim::focus_device d(config);
    std::vector<zk::sim::write_out> writes;
    for (int t = 0; t < 300; t += 10) {
        if (t == 70) {
            d.feed(laser_off(), millis{t});
        }
        for (auto& w : d.take_due(millis{t})) {
            writes.push_back(std::move(w));
        }
    }
    const auto result = [](std::uint8_t sequence) {
        return zk::frame_bytes(0x5A, 0x00, zk::sim::focus_result_command, bytes{3, 1, 0, sequence, 0});
    };
    std::vector<long long> times;
    bytes stream;
    for (const auto& w : writes) {
        times.push_back(w.due.count());
        stream.insert(stream.end(), w.data.begin(), w.data.end());
    }
    // The first result falls due at 100, inside the acknowledgement's gap (70 to 130).
    EXPECT_EQ(times, (std::vector<long long>{70, 130, 130, 190, 200, 260}));
    EXPECT_EQ(zk::to_hex(stream), zk::to_hex(zk::test::concat({ack(), result(1), result(2)})));
}

TEST(Faults, AreNamedInTheTrace) {
    zk::sim::focus_config config;
    config.faults.corrupt_rate = 1.0;
    config.faults.noise = 2;
    config.faults.split = true;
    zk::sim::focus_device d(config);
    d.feed(laser_off(), millis{0});
    d.take_due(millis{1000});
    const auto trace = d.take_trace();
    ASSERT_EQ(trace.size(), 2U);
    const auto line = zk::sim::trace_line(trace[1], d);
    EXPECT_NE(line.find("crc BAD"), std::string::npos) << line;
    EXPECT_NE(line.find("[crc damaged, after 2 noise bytes "), std::string::npos) << line;
    EXPECT_NE(line.find(", split in two writes]"), std::string::npos) << line;
}

// The device end of a pseudo-terminal, as a host comes and goes: it counts every session,
// however quickly one follows another, tells another opener from a new session, and a
// server on it stops at once, not at the end of its wait (zkctl --sim stops one after
// every call).
TEST(DeviceEnd, CountsTheHostsOpeningsAndStopsAtOnce) {
    std::string error;
    auto port = zk::line::open_pty(error);
    if (!port) {
        GTEST_SKIP() << "no pseudo-terminals here (Windows): " << error;
    }
    for (int i = 0; i < 2; ++i) {
        auto host = zk::line::host_end::open(port->host_name(), error);
        ASSERT_TRUE(host) << error;
    }
    bytes chunk;
    port->receive(chunk, millis{10});
    EXPECT_EQ(port->hosts().sessions, 2U);
    EXPECT_EQ(port->hosts().other_openings, 0U);
    {
        // A second opener while a host holds it (stty, say) begins no session.
        auto host = zk::line::host_end::open(port->host_name(), error);
        ASSERT_TRUE(host) << error;
        // Seen before the next opening: two openings with nothing read between them are
        // one to the kernel's watch.
        port->receive(chunk, millis{10});
        auto look = zk::line::host_end::open(port->host_name(), error);
        ASSERT_TRUE(look) << error;
        port->receive(chunk, millis{10});
        look.reset();
        port->receive(chunk, millis{10});
        EXPECT_EQ(port->hosts().sessions, 3U);
        EXPECT_EQ(port->hosts().other_openings, 1U);
        EXPECT_EQ(port->receive(chunk, millis{10}), zk::line::device_port::status::ok) << "the host still holds it";
    }

    zk::sim::focus_device device(zk::sim::focus_config{});
    zk::sim::background_server server(*port, device, {}, millis{5000});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits, no host holding the port
    const auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(zk::test::ms_since(before), 2000) << "the stop waited for the server's wait to end";
}

}  // namespace
