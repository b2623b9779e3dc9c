// The call catalogue: complete against the libraries' export lists, consistent in its own
// rules, in agreement with what the panel accepts and with the line's command table, and
// true to the wire: each row calls the function it names, and writes the frame the
// catalogue makes of its code and payload, the bytes its duration is reckoned from.
#include "host/catalogue.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "line/frames.hpp"
#include "link/frame_bytes.hpp"
#include "panel/panel_actions.hpp"
#include "sim/axis_device.hpp"
#include "sim/focus_device.hpp"
#include "sim_on_line.hpp"

namespace {

using namespace std::chrono_literals;
using zk::host::arg_type;
using zk::host::call_effect;
using zk::host::call_row;
using zk::host::device;

std::vector<std::string> exports_in(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            names.push_back(line);
        }
    }
    return names;
}

TEST(CallCatalogue, HoldsEveryCallOfBothLibrariesOnceAndNothingElse) {
    // Opening, closing and the error text are how a tool holds a handle, not calls it offers.
    const std::set<std::string> not_offered{"focus_init", "focus_close", "focus_get_error",
                                            "axis_init",  "axis_close",  "axis_get_error"};
    std::multiset<std::string> offered;
    for (const auto& row : zk::host::catalogue()) {
        offered.insert(row.call);
    }
    std::set<std::string> exported;
    for (const char* list : {ZK_FOCUS_EXPORTS, ZK_AXIS_EXPORTS}) {
        for (const auto& name : exports_in(list)) {
            exported.insert(name);
            if (not_offered.count(name) == 0) {
                EXPECT_EQ(offered.count(name), 1U) << name;
            }
        }
    }
    EXPECT_EQ(exported.size(), 34U);
    for (const auto& name : offered) {
        EXPECT_EQ(exported.count(name), 1U) << name << " is no export";
    }
}

TEST(CallCatalogue, KeepsItsRules) {
    std::set<std::pair<device, std::string>> cli_names;
    std::set<std::string> actions;
    for (const auto& row : zk::host::catalogue()) {
        SCOPED_TRACE(row.call);
        // Only what reads or stops is allowed without arming; what emits, moves or
        // changes the controller's settings needs it.
        const bool safe = row.effect == call_effect::reads || row.effect == call_effect::switches_off;
        EXPECT_EQ(row.needs_arming, !safe);
        // What a row switches on, a call that is always allowed switches off, or the row's
        // own call puts back; else the row says why nothing undoes it.
        EXPECT_EQ(row.switches_on == nullptr, row.switched_off_by == nullptr && row.cannot_undo == nullptr);
        EXPECT_FALSE(row.switched_off_by != nullptr && row.cannot_undo != nullptr);
        if (row.switched_off_by != nullptr) {
            const auto* off = zk::host::find_call(row.switched_off_by);
            ASSERT_NE(off, nullptr);
            if (off != &row) {
                EXPECT_EQ(off->effect, call_effect::switches_off);
                EXPECT_FALSE(off->needs_arming);
            }
            EXPECT_EQ(off->device, row.device);
            EXPECT_TRUE(row.needs_arming);
        }
        // Runs on its own device's handle only.
        EXPECT_EQ(row.run_focus != nullptr, row.device == device::focus);
        EXPECT_EQ(row.run_axis != nullptr, row.device == device::axis);
        // Names that find it again; two rows share a subcommand only when one of them
        // takes the deadline the other leaves out.
        if (!row.deadline_arg) {
            EXPECT_TRUE(cli_names.insert({row.device, row.cli}).second) << row.cli;
            EXPECT_EQ(zk::host::find_cli(row.device, row.cli), &row);
        }
        if (row.action != nullptr) {
            const std::string picked = row.picks.value != nullptr ? row.picks.value : "";
            EXPECT_TRUE(actions.insert(std::string(row.action) + "/" + picked).second);
            EXPECT_EQ(zk::host::find_action(row.action, picked), &row);
        }
        EXPECT_EQ(zk::host::find_call(row.call), &row);
        for (const auto& a : zk::host::arguments(row)) {
            SCOPED_TRACE(a.name);
            EXPECT_LE(a.accepts.min, a.accepts.max);
            EXPECT_NE(a.cli, nullptr);
            EXPECT_NE(a.action, nullptr);
            if (a.fallback) {
                EXPECT_GE(*a.fallback, a.accepts.min);
                EXPECT_LE(*a.fallback, a.accepts.max);
            }
            if (a.action_accepts) {
                EXPECT_GE(a.action_accepts->min, a.accepts.min);
                EXPECT_LE(a.action_accepts->max, a.accepts.max);
            }
            if (a.action_first) {
                const auto b = a.action_accepts.value_or(a.accepts);
                EXPECT_GE(*a.action_first, b.min);
                EXPECT_LE(*a.action_first, b.max);
            }
        }
    }
}

TEST(CallCatalogue, ReckonsEachCallsLongestWaitFromItsSchedule) {
    struct case_ {
        const char* call;
        std::int64_t deadline;
        std::optional<std::uint32_t> longest;
    };
    const case_ cases[] = {
        {"focus_laser_off", 0, 570 + 1500},          // 7 bytes, 30 polls of 50 ms
        {"focus_laser_on", 0, 580 + 1500},           // 8 bytes
        {"focus_sync_time_set", 0, 650 + 1500},      // 15 bytes
        {"focus_single_focus", 0, 570 + 5000 + 20},  // and one check beyond the deadline
        {"focus_single_focus_timeout", 3000, 570 + 3000 + 20},
        {"focus_single_focus_timeout", 0, std::nullopt},  // no deadline: no bound
        {"focus_query_result", 0, 500},                   // sends nothing, 5 polls of 100 ms
        {"focus_read_sys_info", 0, 570 + 2000},           // 20 polls of 100 ms
        {"axis_x_move", 0, 620},                          // only the write of 12 bytes
        {"axis_xyz_rel_move", 0, 740},                    // 24 bytes
        {"axis_read_upload", 0, 500},
        {"axis_flush", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const auto* row = zk::host::find_call(c.call);
        ASSERT_NE(row, nullptr);
        zk::host::values v;
        v.at[0].number = c.deadline;
        EXPECT_EQ(zk::host::longest_ms(*row, v), c.longest);
    }
}

// A request for the row's action with every argument in its range, in the panel's names.
nlohmann::json request_for(const call_row& row) {
    nlohmann::json request{{"action", row.action}};
    if (row.picks.member != nullptr) {
        request[row.picks.member] = row.picks.value;
    }
    for (const auto& a : zk::host::arguments(row)) {
        const auto b = a.action_accepts.value_or(a.accepts);
        if (a.type == arg_type::motion) {
            request[a.action] = {{"position", -7}, {"param1", 1}, {"param2", 2}};
        } else {
            request[a.action] = b.max;
        }
    }
    return request;
}

// The panel's actions are the catalogue's: every action that is a library call has its
// row, with the same arming rule, the same switching on, the same device, and the panel
// accepts the same names and ranges.
TEST(CallCatalogue, AgreesWithThePanelsActions) {
    std::set<std::string> not_calls{"arm", "jog"};  // the panel's own: arming, a move from the last target
    for (const auto& name : zk::panel::action_names()) {
        SCOPED_TRACE(name);
        if (not_calls.count(name) != 0) {
            continue;
        }
        std::vector<const call_row*> rows;
        for (const auto& row : zk::host::catalogue()) {
            if (row.action != nullptr && name == row.action) {
                rows.push_back(&row);
            }
        }
        ASSERT_FALSE(rows.empty());
        for (const auto* row : rows) {
            SCOPED_TRACE(row->call);
            EXPECT_EQ(row->needs_arming, zk::panel::needs_arming(name));
            EXPECT_EQ(row->switches_on != nullptr, zk::panel::switches_on(name));
            EXPECT_EQ(row->device, zk::panel::device_of(name));

            const auto request = request_for(*row);
            const auto parsed = zk::panel::parse_action(request);
            EXPECT_TRUE(std::holds_alternative<zk::panel::action>(parsed))
                << request.dump() << ": " << std::get<std::string>(parsed);
            for (const auto& a : zk::host::arguments(*row)) {
                SCOPED_TRACE(a.action);
                const auto b = a.action_accepts.value_or(a.accepts);
                auto beyond = request;
                if (a.type == arg_type::motion) {
                    beyond[a.action]["position"] = b.max + 1;
                } else {
                    beyond[a.action] = b.max + 1;
                }
                EXPECT_TRUE(std::holds_alternative<std::string>(zk::panel::parse_action(beyond))) << beyond.dump();
                auto without = request;
                without.erase(a.action);
                EXPECT_EQ(std::holds_alternative<std::string>(zk::panel::parse_action(without)), !a.fallback)
                    << without.dump();
            }
        }
    }
}

// Each row against a simulated device: the call succeeds (the model knows its code), and
// it writes exactly the frame the catalogue makes of its code, payload and arguments, the
// one its longest wait is reckoned from.
TEST(CallCatalogue, WritesTheFrameItIsReckonedFrom) {
    constexpr std::uint8_t axis_header = 0x3C;
    for (const auto& row : zk::host::catalogue()) {
        SCOPED_TRACE(row.call);
        zk::test::virtual_serial_line line;
        zk::sim::focus_device focus_model;
        zk::sim::axis_device axis_model;
        zk::test::sim_on_line sim(
            line, row.device == device::focus ? static_cast<zk::sim::sim_device&>(focus_model) : axis_model);
        const auto v = zk::host::distinct_values(row);
        focus_handle_t* focus = nullptr;
        axis_handle_t* axis = nullptr;
        if (row.device == device::focus) {
            focus = focus_init(line.port_name().c_str());
            ASSERT_NE(focus, nullptr);
        } else {
            axis = axis_init(line.port_name().c_str(), axis_header, nullptr);
            ASSERT_NE(axis, nullptr);
        }
        if (row.reads_as == zk::host::call_kind::axis_upload) {
            std::this_thread::sleep_for(250ms);  // the platform's first upload frames
        }
        line.clear_received();  // what the terminal echoed before the library set it raw
        const auto r = zk::host::perform_call(row, focus, axis, v);
        // The result query sends nothing, and the device has no result to send unasked.
        const bool nothing_to_collect = row.reads_as == zk::host::call_kind::query_result;
        EXPECT_TRUE(r.result >= 0 || (nothing_to_collect && r.result == ZORVANE_ERR_TIMEOUT))
            << r.result << " " << r.error.value_or("");
        EXPECT_EQ(r.call, row.call);
        const auto expected = zk::host::frame_of(row, v, axis_header);
        EXPECT_EQ(expected.size(), zk::host::frame_size(row));
        line.wait_received(expected.size(), 2000ms);
        std::this_thread::sleep_for(100ms);  // nothing more follows
        EXPECT_EQ(zk::to_hex(line.received()), zk::to_hex(expected));
        if (focus != nullptr) {
            focus_close(focus);
        }
        if (axis != nullptr) {
            axis_close(axis);
        }
    }
}

// The line's table of commands (what a trace names a frame, and the payload length the
// controller model insists on) agrees with the catalogue's rows, both ways, and the code is
// written in the line's table alone: each row's help shows the code of its column.
TEST(CallCatalogue, AgreesWithTheLinesCommandTable) {
    std::set<std::uint8_t> focus_codes;
    for (const auto& row : zk::host::catalogue()) {
        SCOPED_TRACE(row.call);
        const std::string help = row.help;
        EXPECT_EQ(help.find("0x"), std::string::npos) << help;
        EXPECT_EQ(help.find("{code}") != std::string::npos, row.code.has_value()) << help;
        if (!row.code) {
            EXPECT_EQ(zk::host::frame_size(row), 0U);
            continue;
        }
        char shown[8];
        std::snprintf(shown, sizeof shown, "(0x%02X)", *row.code);
        EXPECT_NE(zk::host::help_text(row).find(shown), std::string::npos) << zk::host::help_text(row);
        if (row.device == device::focus) {
            focus_codes.insert(*row.code);
            const auto* command = zk::line::find_focus_command(*row.code);
            ASSERT_NE(command, nullptr);
            EXPECT_STREQ(command->name, row.cli);
            EXPECT_EQ(command->payload, zk::host::payload_size(row));
        } else {
            EXPECT_EQ(zk::line::axis_command_name(*row.code), row.cli);
            EXPECT_EQ(zk::line::axis_move_payload(*row.code), zk::host::payload_size(row));
            EXPECT_TRUE(zk::line::axis_move_shaped(*row.code, zk::host::payload_size(row)));
        }
    }
    for (const auto& command : zk::line::focus_commands()) {
        EXPECT_EQ(focus_codes.count(command.code), 1U) << command.name << " is no row's code";
    }
}

TEST(CallCatalogue, ReadsArgumentsByTheirNames) {
    const auto* row = zk::host::find_call("focus_calib_move");
    ASSERT_NE(row, nullptr);
    zk::host::values v;
    v.at[0].number = 7;
    v.at[1].number = 0x1234;
    const zk::host::named_values named(*row, v);
    EXPECT_EQ(named.u8("a"), 7);
    EXPECT_EQ(named.u16("b"), 0x1234);
    EXPECT_THROW((void)named.u16("c"), std::logic_error);
    EXPECT_EQ(zk::to_hex(zk::host::payload_of(*row, v)), "07 34 12");
}

}  // namespace
