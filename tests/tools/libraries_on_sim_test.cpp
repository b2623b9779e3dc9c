// The two libraries against the simulators on a virtual serial line: what the tools rely on
// when they drive a simulated device, fault modes included.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host_side.hpp"
#include "kelmir.h"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"
#include "sim_on_line.hpp"
#include "zorvane.h"

namespace {

using namespace std::chrono_literals;
using zk::sim::millis;

// Joins a simulated focus device and a library handle over one virtual line. The members are built
// before the constructor body runs, so the simulator and the port exist when the handle is opened.
struct focus_fixture {
    explicit focus_fixture(zk::sim::focus_config config = {}) : device(std::move(config)), sim(line, device) {
        handle = focus_init(host.port_name().c_str());
    }
    // Runs before any member is destroyed, so the library lets go of the port while the line and
    // the simulator still exist.
    ~focus_fixture() { focus_close(handle); }
    focus_fixture(const focus_fixture&) = delete;
    focus_fixture& operator=(const focus_fixture&) = delete;

    // The order of these members matters: the simulator is built from the line and the device, and
    // the host side from the line. Destruction runs in reverse, so neither outlives what it refers
    // to.
    zk::test::virtual_serial_line line;
    zk::sim::focus_device device;
    zk::test::sim_on_line sim;
    zk::test::host_side host{line};
    focus_handle_t* handle = nullptr;
};

struct axis_fixture {
    // The header is the one the library is opened with. Its default suits the default device, and
    // a test can pass another to play a host the device should ignore.
    explicit axis_fixture(zk::sim::axis_config config = {}, std::int32_t header = 0x3C)
        : device(config), sim(line, device) {
        handle = axis_init(host.port_name().c_str(), header, nullptr);
    }
    ~axis_fixture() { axis_close(handle); }
    axis_fixture(const axis_fixture&) = delete;
    axis_fixture& operator=(const axis_fixture&) = delete;

    // Reads uploads that arrive after everything sent so far until one shows `last_move`
    // as the last move the platform received, or a read fails: the line may take a while
    // to carry a move, so the first upload after a flush can still predate it. Gives up
    // after 20 reads.
    std::int32_t read_after(std::uint8_t last_move, axis_upload_data& out) {
        axis_flush(handle);
        std::int32_t rc = KELMIR_ERR_TIMEOUT;
        for (int i = 0; i < 20; ++i) {
            rc = axis_read_upload(handle, &out);
            // The first of these bytes holds the code of the last move received. It is looked at
            // only when the read succeeded, since a failed read ends the loop first.
            if (rc != 0 || out.bytes7[0] == last_move) {
                break;
            }
        }
        // After 20 reads without a match this is still 0, with the last upload in out. Callers
        // therefore check the upload's fields as well as the result.
        return rc;
    }

    zk::test::virtual_serial_line line;
    zk::sim::axis_device device;
    zk::test::sim_on_line sim;
    zk::test::host_side host{line};
    axis_handle_t* handle = nullptr;
};

TEST(FocusOnSim, EveryCommandIsAcknowledged) {
    focus_fixture f;
    ASSERT_NE(f.handle, nullptr);
    const focus_sync_time time{1, 2, 3, 4};
    // Calls that need more than the handle are wrapped in lambdas, so that one loop can run them
    // all. The sync time is captured by reference and outlives the table.
    const std::pair<const char*, std::function<std::int32_t(focus_handle_t*)>> calls[] = {
        {"continuous focus", focus_continuous_focus},
        {"calib mode", focus_calib_mode},
        {"calib move", [](focus_handle_t* h) { return focus_calib_move(h, 2, 0x1234); }},
        {"calib save", focus_calib_save},
        {"laser on", [](focus_handle_t* h) { return focus_laser_on(h, 50); }},
        {"laser off", focus_laser_off},
        {"laser power", [](focus_handle_t* h) { return focus_laser_power(h, 255); }},
        {"single range", focus_single_range},
        {"continuous range", focus_continuous_range},
        {"lift control", [](focus_handle_t* h) { return focus_lift_control(h, 0); }},
        {"trigger set", focus_ext_trigger_set},
        {"trigger fire", focus_ext_trigger_fire},
        {"auto descend", focus_auto_descend},
        {"fixed cycle", [](focus_handle_t* h) { return focus_fixed_cycle(h, 0x0102, 0xFFFF); }},
        {"sync time set", [&time](focus_handle_t* h) { return focus_sync_time_set(h, &time); }},
        {"sync time get", focus_sync_time_get},
        {"power off", focus_power_off},
    };
    for (const auto& [label, call] : calls) {
        SCOPED_TRACE(label);
        EXPECT_EQ(call(f.handle), 0) << focus_get_error(f.handle);
    }
    // The line's threads step the model: it is read under the simulator's lock.
    std::size_t accepted = 0;
    f.sim.with_device([&](zk::sim::sim_device&) { accepted = f.device.model().accepted; });
    // Equality shows that each call led to exactly one accepted command, with no repeats and none
    // refused.
    EXPECT_EQ(accepted, std::size(calls));
}

TEST(FocusOnSim, ConfiguredStatusRefusesOneCommand) {
    zk::sim::focus_config config;
    config.status[0xA6] = 0;
    focus_fixture f(config);
    EXPECT_EQ(focus_laser_on(f.handle, 50), ZORVANE_ERR_FAILED);
    // A second command succeeds on the same handle, so the refusal is tied to code A6 and a failed
    // call does not block later ones.
    EXPECT_EQ(focus_laser_off(f.handle), 0);
}

TEST(FocusOnSim, SingleFocusOutcomes) {
    struct focus_case {
        const char* label;
        // Changes the configuration after the test has set its short focus time, so a row can
        // override that too.
        std::function<void(zk::sim::focus_config&)> set;
        std::int32_t result;
        const char* text;
    };
    const focus_case cases[] = {
        {"success", [](auto&) {}, 0, ""},
        {"failure with the device's code", [](auto& c) { c.fail_code = 7; }, ZORVANE_ERR_FAILED,
         "单次对焦失败，设备错误码:7"},
        {"refused", [](auto& c) { c.faults.refuse = true; }, ZORVANE_ERR_FAILED, "单次对焦被设备拒绝"},
        {"no outcome before the deadline", [](auto& c) { c.focus_time = millis{5000}; }, ZORVANE_ERR_TIMEOUT,
         "单次对焦等待超时"},
        // The stream scanner finds frames behind noise and reassembles split ones.
        {"behind noise", [](auto& c) { c.faults.noise = 5; }, 0, ""},
        {"split in two writes",
         [](auto& c) {
             // The outcome and its acknowledgement each arrive in two parts 60 ms apart, and the
             // wait for a single focus joins them. The acknowledgement wait of other commands does
             // not, as the fault cases further down show.
             c.faults.split = true;
             c.faults.split_gap = millis{60};
         },
         0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::sim::focus_config config;
        // 100 ms leaves ample room within the 1000 passed to the call. The timeout row raises it
        // to 5000, past the deadline.
        config.focus_time = millis{100};
        c.set(config);
        focus_fixture f(config);
        EXPECT_EQ(focus_single_focus_timeout(f.handle, 1000), c.result);
        // The handle is new in each row, so an empty text means that this call left no error
        // behind.
        EXPECT_STREQ(focus_get_error(f.handle), c.text);
    }
}

TEST(FocusOnSim, SystemInformationIsTheModelsAnswer) {
    focus_fixture f;
    ASSERT_EQ(focus_laser_on(f.handle, 40), 0);
    focus_sys_info info{};
    ASSERT_EQ(focus_read_sys_info(f.handle, &info), 0);
    std::vector<std::uint8_t> expected;
    // The payload includes the count of accepted commands, so it is read after the query and
    // before any other command. Otherwise it would differ from the answer the library received.
    f.sim.with_device([&](zk::sim::sim_device&) { expected = f.device.sys_info_payload(); });
    // Guards the memcmp below, which would read past the vector if the payload were shorter than
    // the structure.
    ASSERT_EQ(expected.size(), sizeof info);
    EXPECT_EQ(std::memcmp(&info, expected.data(), sizeof info), 0);
    // Packed fields are copied out first: EXPECT_EQ takes references, and a reference to a
    // misaligned field is undefined.
    const std::uint16_t word1 = info.word1;
    const std::uint16_t word11 = info.word11;
    const std::uint16_t word13 = info.word13;
    // The comparison above would also pass if model and answer were wrong alike, so single fields
    // are checked against fixed values too.
    EXPECT_EQ(info.byte0, 4);
    EXPECT_EQ(word1, 0x0103);
    EXPECT_EQ(info.byte3, 1);
    EXPECT_EQ(info.byte4, 40);
    EXPECT_EQ(word11, 0x2A17);
    // Two commands: laser on and the query itself.
    EXPECT_EQ(word13, 2);
}

TEST(FocusOnSim, ResultQueryCollectsTheUnaskedResults) {
    zk::sim::focus_config config;
    config.result_period = millis{100};
    focus_fixture f(config);
    focus_result r{};
    ASSERT_EQ(focus_query_result(f.handle, &r), 0);
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.status, 1);
    const std::uint16_t value = r.value;  // packed: copied before EXPECT_GE takes a reference
    // Only a lower bound holds: the device sends a result every 100 ms from its start, so several
    // may have gone by before the one that is read.
    EXPECT_GE(value, 1);
}

// The acknowledgement wait takes each read to start with a frame and does not join reads:
// these faults make a command go unanswered, as they would with a real device. One case
// per test, since each unanswered command takes the wait's whole 1.5 s.
struct ack_fault_case {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits and underscores.
    const char* label;
    std::function<void(zk::sim::fault_config&)> set;
    std::int32_t result;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ack_fault_case& c, std::ostream* os) { *os << c.label; }

class FaultsAgainstTheAcknowledgementWait : public ::testing::TestWithParam<ack_fault_case> {};

TEST_P(FaultsAgainstTheAcknowledgementWait, DecideTheResult) {
    zk::sim::focus_config config;
    // Each case touches the fault settings alone, and everything else keeps its default.
    GetParam().set(config.faults);
    focus_fixture f(config);
    EXPECT_EQ(focus_laser_off(f.handle), GetParam().result);
}

// The two delays lie on either side of the 1.5 s wait: 500 ms still succeeds, 2500 ms times out.
// The last argument names each test by its label.
INSTANTIATE_TEST_SUITE_P(
    FocusOnSim, FaultsAgainstTheAcknowledgementWait,
    ::testing::Values(ack_fault_case{"silent", [](auto& f) { f.silent = true; }, ZORVANE_ERR_TIMEOUT},
                      ack_fault_case{"damaged_crc", [](auto& f) { f.corrupt_rate = 1.0; }, ZORVANE_ERR_TIMEOUT},
                      ack_fault_case{"noise_before_the_frame", [](auto& f) { f.noise = 3; }, ZORVANE_ERR_TIMEOUT},
                      ack_fault_case{"split_wider_than_a_poll",
                                     [](auto& f) {
                                         f.split = true;
                                         // Wide enough that the two parts land in separate reads,
                                         // neither of which is a whole frame.
                                         f.split_gap = millis{120};
                                     },
                                     ZORVANE_ERR_TIMEOUT},
                      ack_fault_case{"late_but_within_the_wait", [](auto& f) { f.delay = millis{500}; }, 0},
                      ack_fault_case{"later_than_the_wait", [](auto& f) { f.delay = millis{2500}; },
                                     ZORVANE_ERR_TIMEOUT}),
    [](const ::testing::TestParamInfo<ack_fault_case>& case_info) { return std::string(case_info.param.label); });

TEST(AxisOnSim, UploadShowsThePositionAfterMoves) {
    axis_fixture a;
    ASSERT_NE(a.handle, nullptr);
    const axis_motion x{1000, 1, 2};
    const axis_motion y{-2000, 3, 4};
    const axis_motion z{1500, 5, 6};
    // A move returns the number of bytes written: 24 for three axes, 12 for one. It says nothing
    // about whether the platform acted on it, which is why the uploads are read.
    ASSERT_EQ(axis_xyz_abs_move(a.handle, &x, &y, &z), 24);
    axis_upload_data up{};
    // A5 is the code of the absolute move on three axes, A3 that of the single z move further
    // down.
    ASSERT_EQ(a.read_after(0xA5, up), 0) << axis_get_error(a.handle);
    EXPECT_EQ(up.byte0, 1);
    EXPECT_EQ(static_cast<std::int16_t>(up.word1), 1000);
    // Upload words are unsigned, so -2000 arrives as 63536 and the cast brings back the sign.
    EXPECT_EQ(static_cast<std::int16_t>(up.word3), -2000);
    EXPECT_EQ(static_cast<std::int16_t>(up.word5), 1500);
    EXPECT_EQ(up.bytes7[0], 0xA5);

    const axis_motion dx{-100, 0, 0};
    const axis_motion dy{100, 0, 0};
    const axis_motion dz{0, 0, 0};
    // Relative moves add to the position: 1000 - 100 = 900 and -2000 + 100 = -1900, with z left at
    // 1500.
    ASSERT_EQ(axis_xyz_rel_move(a.handle, &dx, &dy, &dz), 24);
    // This one is absolute: z goes from 1500 to -7, not to 1493.
    ASSERT_EQ(axis_z_move(a.handle, -7, 0, 0), 12);
    ASSERT_EQ(a.read_after(0xA3, up), 0);
    EXPECT_EQ(static_cast<std::int16_t>(up.word1), 900);
    EXPECT_EQ(static_cast<std::int16_t>(up.word3), -1900);
    EXPECT_EQ(static_cast<std::int16_t>(up.word5), -7);
    // A move on three axes counts once, so absolute, relative and z make 3.
    EXPECT_EQ(up.bytes7[1], 3) << "three moves applied";
}

TEST(AxisOnSim, UploadSettingsAndFaultsAsTheReaderSeesThem) {
    struct upload_case {
        const char* label;
        std::function<void(zk::sim::axis_config&)> set;
        std::int32_t result;
        const char* text;
    };
    // A refused move is still reported as received, so read_after finds its code, but the position
    // stays 0. Damaged and missing uploads make the read itself fail, each with its own result.
    const upload_case cases[] = {
        {"header 7B, 18 payload bytes",
         [](auto& c) {
             c.upload_header = 0x7B;
             c.upload_length = 18;
         },
         0, ""},
        {"damaged CRC", [](auto& c) { c.faults.corrupt_rate = 1.0; }, KELMIR_ERR_NO_FRAME, "CRC校验失败"},
        {"silent", [](auto& c) { c.faults.silent = true; }, KELMIR_ERR_TIMEOUT, ""},
        {"moves refused", [](auto& c) { c.faults.refuse = true; }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zk::sim::axis_config config;
        c.set(config);
        axis_fixture a(config);
        // Succeeds in every row, the silent one included, because moves are written without
        // waiting for an answer.
        ASSERT_EQ(axis_x_move(a.handle, 77, 0, 0), 12);
        axis_upload_data up{};
        EXPECT_EQ(a.read_after(0xA1, up), c.result);
        EXPECT_STREQ(axis_get_error(a.handle), c.text);
        // After a failed read the upload holds nothing to compare.
        if (c.result == 0) {
            const std::uint16_t word1 = up.word1;  // packed: copied before EXPECT_EQ takes a reference
            // The fixture took its own copy of the configuration, so this one still tells which
            // row is running.
            EXPECT_EQ(word1, config.faults.refuse ? 0 : 77);
            EXPECT_EQ(up.byte0, config.faults.refuse ? 0 : 1);
        }
    }
}

TEST(AxisOnSim, ExpectedHeaderIgnoresOtherHosts) {
    zk::sim::axis_config config;
    config.header = 0x3C;
    // The device accepts header 3C and the library sends 3D. The write itself still succeeds with
    // 12 bytes.
    axis_fixture a(config, 0x3D);
    ASSERT_EQ(axis_x_move(a.handle, 5, 0, 0), 12);
    // Nothing an upload shows changes for a frame taken as noise: watch a few of them.
    axis_flush(a.handle);
    // Using read_after would not help here: the move's code never shows up, so it would spend all
    // its 20 reads.
    for (int i = 0; i < 3; ++i) {
        axis_upload_data up{};
        ASSERT_EQ(axis_read_upload(a.handle, &up), 0);
        const std::uint16_t word1 = up.word1;  // packed: copied before EXPECT_EQ takes a reference
        EXPECT_EQ(word1, 0);
        EXPECT_EQ(up.bytes7[0], 0) << "no move received";
    }
}

TEST(SimOnLine, TracesWhatCrossesTheLine) {
    focus_fixture f;
    ASSERT_EQ(focus_laser_on(f.handle, 50), 0);
    const auto trace = f.sim.trace();
    // The call returned 0, so both the command and its acknowledgement have crossed the line. The
    // check also guards the two indexed lines below.
    ASSERT_GE(trace.size(), 2U);
    // Searches for a part of the line because each line starts with a time, which varies from run
    // to run.
    EXPECT_NE(trace[0].find("host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok"), std::string::npos)
        << trace[0];
    EXPECT_NE(trace[1].find("dev>host  ack laser-on status 1"), std::string::npos) << trace[1];
}

}  // namespace
