#include "line/frames.hpp"

#include <algorithm>
#include <cstdio>

namespace zk::line {
namespace {

using namespace focus_code;

constexpr focus_command commands[] = {
    {single_focus, "single-focus", 1},
    {continuous_focus, "continuous-focus", 1},
    {calib_mode, "calib-mode", 1},
    {calib_move, "calib-move", 3},
    {calib_save, "calib-save", 1},
    {laser_on, "laser-on", 2},
    {laser_off, "laser-off", 1},
    {laser_power, "laser-power", 2},
    {single_range, "single-range", 1},
    {continuous_range, "continuous-range", 1},
    {lift_control, "lift-control", 1},
    {ext_trigger_set, "ext-trigger-set", 1},
    {ext_trigger_fire, "ext-trigger-fire", 1},
    {auto_descend, "auto-descend", 1},
    {fixed_cycle, "fixed-cycle", 5},
    {sync_time_set, "sync-time-set", 9},
    {sync_time_get, "sync-time-get", 1},
    {power_off, "power-off", 1},
    {sys_info, "sys-info", 1},
};

}  // namespace

std::span<const focus_command> focus_commands() { return commands; }

const focus_command* find_focus_command(std::uint8_t code) {
    for (const auto& c : commands) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

std::string focus_command_name(std::uint8_t code) {
    const auto* c = find_focus_command(code);
    return c == nullptr ? std::string() : std::string(c->name);
}

bool axis_move_shaped(std::uint8_t command, std::size_t length) {
    return length != 0 && length == axis_move_payload(command);
}

std::string axis_command_name(std::uint8_t code) {
    switch (code) {
        case axis_move_x:
            return "move-x";
        case axis_move_y:
            return "move-y";
        case axis_move_z:
            return "move-z";
        case axis_move_rel:
            return "move-rel";
        case axis_move_abs:
            return "move-abs";
        default:
            return {};
    }
}

std::string describe_frame(std::span<const std::uint8_t> frame, const std::string& name) {
    if (frame.size() < link_frame_overhead) {
        return name + "  short frame " + to_hex(frame);
    }
    link_frame parsed;
    const bool ok = link_parse_frame(frame.data(), frame.size(), parsed);
    const std::size_t length = frame[2];
    const auto payload = frame.subspan(4, std::min(length, frame.size() - 4));
    char head[64];
    std::snprintf(head, sizeof head, "  hdr %02X dir %02X len %zu  ", frame[0], frame[1], length);
    std::string crc = ok ? "  crc ok" : "  crc BAD";
    if (!ok && frame.size() == length + link_frame_overhead) {
        // In wire order, low byte first, as the bytes after the bar show them.
        const auto expected = link_crc16(frame.data(), frame.size() - 2);
        char text[48];
        std::snprintf(text, sizeof text, " (expected %02X %02X, found %02X %02X)", expected & 0xFFU, expected >> 8U,
                      frame[frame.size() - 2], frame[frame.size() - 1]);
        crc += text;
    }
    std::string out = name + head + "payload ";
    if (payload.empty()) {
        out += '-';
    } else {
        append_hex(out, payload);
    }
    return out + crc;
}

std::string describe_focus_frame(travel way, std::span<const std::uint8_t> f) {
    std::string name;
    if (f.size() < link_frame_overhead) {
        name = "?";
    } else if (way == travel::to_device) {
        name = focus_command_name(f[3]);
        if (name.empty()) {
            char text[24];
            std::snprintf(text, sizeof text, "command %02X", f[3]);
            name = text;
        }
    } else if (f[3] == focus_sys_info_code && f[2] >= focus_sys_info_size) {
        name = "sys-info answer";
    } else if (f[2] >= 3) {
        const std::uint8_t kind = f[4];
        const std::uint8_t status = f[5];
        char text[64];
        if (kind == 1) {
            std::snprintf(text, sizeof text, "ack %s status %u", focus_command_name(f[6]).c_str(), status);
        } else if (kind == 2) {
            if (status == 1) {
                std::snprintf(text, sizeof text, "focus outcome: success");
            } else {
                std::snprintf(text, sizeof text, "focus outcome: failed, code %u", f[6]);
            }
        } else {
            std::snprintf(text, sizeof text, "result kind %u", kind);
        }
        name = text;
    } else {
        name = "frame";
    }
    return describe_frame(f, name);
}

std::string describe_axis_frame(travel way, std::span<const std::uint8_t> f) {
    if (f.size() < link_frame_overhead) {
        return describe_frame(f, "?");
    }
    if (way == travel::to_host) {
        std::string name = "upload";
        if (f[3] == axis_upload_command && f[2] >= 7 && f.size() >= 11) {
            char text[64];
            std::snprintf(text, sizeof text, " x=%d y=%d z=%d", static_cast<std::int16_t>(f[5] | (f[6] << 8U)),
                          static_cast<std::int16_t>(f[7] | (f[8] << 8U)),
                          static_cast<std::int16_t>(f[9] | (f[10] << 8U)));
            name += text;
        }
        return describe_frame(f, name);
    }
    std::string name = axis_command_name(f[3]);
    if (name.empty()) {
        char text[24];
        std::snprintf(text, sizeof text, "command %02X", f[3]);
        name = text;
    } else if (f.size() >= 4 + 6) {
        char text[64];
        const auto at = [&](std::size_t i) { return static_cast<std::int16_t>(f[i] | (f[i + 1] << 8U)); };
        if (f[2] == 18 && f.size() >= 4 + 18) {
            std::snprintf(text, sizeof text, " (%d, %d, %d)", at(4), at(10), at(16));
        } else {
            std::snprintf(text, sizeof text, " %d", at(4));
        }
        name += text;
    }
    return describe_frame(f, name);
}

}  // namespace zk::line
