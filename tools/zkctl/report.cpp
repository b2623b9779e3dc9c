/*
 * Turns a finished or interrupted call_report into text for a terminal (human) or one JSON object
 * (json), and its call into a one-line form (call_text). Both report forms take their wording from
 * meaning, which reads the result code together with the kind of call, and from english_for, which
 * translates known error messages. They part ways at the record: human lays out a line per field,
 * while json writes plain numbers. Nothing is kept between calls.
 */
#include "report.hpp"

#include <cstdio>

namespace zkctl {

// Negative codes are handled first and return from the first switch, except unlisted ones. Codes
// -6 and -8 mean different things for different calls, so they look at kind as well: -8 is "no
// focus outcome in time" for single_focus but "nothing arrived" for axis_upload.
std::string meaning(call_kind kind, std::int32_t result) {
    const bool axis = kind == call_kind::axis_move || kind == call_kind::axis_upload;
    switch (result) {
        case -1:
            return "null handle or record";
        case -5:
            return "port not open";
        case -6:
            switch (kind) {
                case call_kind::focus_command:
                    return "refused by the controller, or not sent";
                case call_kind::single_focus:
                    return "focus failed or refused, or not sent";
                case call_kind::axis_move:
                    return "position beyond a limit, or not sent";
                default:
                    return "failed, or not sent";
            }
        case -7:
            return "no usable upload frame (none found, CRC mismatch or payload too short)";
        case -8:
            switch (kind) {
                case call_kind::focus_command:
                    return "no acknowledgement in time";
                case call_kind::single_focus:
                    return "no focus outcome in time";
                case call_kind::query_result:
                    return "no result frame in time";
                case call_kind::sys_info:
                    return "no system information in time";
                default:
                    return axis ? "nothing arrived" : "no answer in time";
            }
        default:
            break;
    }
    // Negative codes without a case above, such as -2, end here, so the switch below sees only
    // zero and positive results.
    if (result < 0) {
        return "unknown result";
    }
    switch (kind) {
        case call_kind::focus_command:
            return "acknowledged";
        case call_kind::single_focus:
            return "focus succeeded";
        case call_kind::query_result:
            return "result frame read";
        case call_kind::sys_info:
            return "system information read";
        case call_kind::axis_move: {
            // The longest text, with a ten-digit count, is 31 characters and fits with its
            // terminator.
            char text[48];
            std::snprintf(text, sizeof text, "frame written, %d bytes", result);
            return text;
        }
        case call_kind::axis_upload:
            return "upload frame read";
        case call_kind::flush:
            return "received bytes discarded";
    }
    // Reached only by a kind without a case above. Leaving out a default lets compilers warn when
    // an enumerator is not handled.
    return {};
}

// An empty return means that no translation is known; human then prints the original alone and
// json writes null. The table needs an exact match, byte for byte, so the literals must stay in
// the encoding of the incoming messages.
std::string english_for(const std::string& text) {
    struct gloss {
        const char* text;
        const char* english;
    };
    static constexpr gloss glosses[] = {
        {"null handle", "null handle"},
        {"串口未打开", "serial port not open"},
        {"串口发送失败", "serial send failed"},
        {"单次对焦被设备拒绝", "single focus refused by the device"},
        {"单次对焦等待超时", "single focus timed out"},
        {"X轴超出限位", "X axis beyond its limit"},
        {"Y轴超出限位", "Y axis beyond its limit"},
        {"Z轴超出限位", "Z axis beyond its limit"},
        {"未找到上传帧", "no upload frame found"},
        {"CRC校验失败", "CRC check failed"},
        {"载荷不足", "payload too short"},
    };
    for (const auto& g : glosses) {
        if (text == g.text) {
            return g.english;
        }
    }
    static const std::string failed = "单次对焦失败，设备错误码:";
    // rfind with position 0 can match only at the start, which makes it a prefix test. The code
    // after the prefix varies, so it is copied as it stands: a message ending in 7 gives "device
    // error code 7".
    if (text.rfind(failed, 0) == 0) {
        return "single focus failed, device error code " + text.substr(failed.size());
    }
    return {};
}

std::string call_text(const call_report& r) {
    std::string out = r.call;
    out += "(";
    // The separator goes before each argument but the first, so an empty list gives "name()".
    for (std::size_t i = 0; i < r.args.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += r.args[i];
    }
    out += ")";
    return out;
}

namespace {

// The width selects the layout: 0 is a list of bytes shown in hex, 2 is a 16-bit value, and other
// widths get the two-digit hex form.
std::string field_line(const field& f) {
    char text[96];
    if (f.width == 0) {
        std::string hex;
        for (const auto b : f.bytes) {
            // Two hex digits, a space and the terminator fill the four characters exactly.
            char cell[4];
            std::snprintf(cell, sizeof cell, "%02X ", b);
            hex += cell;
        }
        // pop_back drops the trailing space; on an empty string it would be undefined behaviour.
        if (!hex.empty()) {
            hex.pop_back();
        }
        std::snprintf(text, sizeof text, "  %-8s %s", f.name.c_str(), hex.c_str());
    } else if (f.width == 2) {
        // The same 16 bits are read again as a signed number, shown only when negative: 65436
        // prints as 0xFF9C, 65436 and (signed -100).
        const auto as_signed = static_cast<std::int16_t>(static_cast<std::uint16_t>(f.value));
        if (as_signed < 0) {
            std::snprintf(text, sizeof text, "  %-8s 0x%04X  %u (signed %d)", f.name.c_str(), f.value, f.value,
                          as_signed);
        } else {
            std::snprintf(text, sizeof text, "  %-8s 0x%04X  %u", f.name.c_str(), f.value, f.value);
        }
    } else {
        // Four spaces after two hex digits put the decimal number in the same column as two spaces
        // after four.
        std::snprintf(text, sizeof text, "  %-8s 0x%02X    %u", f.name.c_str(), f.value, f.value);
    }
    return text;
}

}  // namespace

// An interrupted report ends early, so its result, error and record are not shown. Otherwise an
// axis_move with result -6 begins with "  -> -6  position beyond a limit, or not sent".
std::string human(const call_report& r) {
    if (r.interrupted) {
        return "  interrupted: stopped waiting (the command had been sent)\n";
    }
    std::string out = "  -> " + std::to_string(r.result) + "  " + meaning(r.kind, r.result) + "\n";
    if (r.error) {
        const auto english = english_for(*r.error);
        out += "  error: " + *r.error + (english.empty() ? std::string() : " (" + english + ")") + "\n";
    }
    for (const auto& f : r.record) {
        out += field_line(f) + "\n";
    }
    return out;
}

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test
        // below 0x20; as unsigned values they do not.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    char cell[8];
                    std::snprintf(cell, sizeof cell, "\\u%04x", u);
                    out += cell;
                } else {
                    out += c;  // UTF-8 passes as it is
                }
        }
    }
    return out + "\"";
}

std::string json(const call_report& r) {
    // Built by appending: GCC 12 reports false overlaps for chains of string + string.
    std::string out = "{\"device\":";
    out += json_quote(r.device);
    out += ",\"call\":";
    out += json_quote(r.call);
    out += ",\"args\":[";
    for (std::size_t i = 0; i < r.args.size(); ++i) {
        out += i == 0 ? "" : ",";
        out += json_quote(r.args[i]);
    }
    out += "]";
    // The object closes here without result or ok, so a reader has to look for interrupted first.
    if (r.interrupted) {
        out += ",\"interrupted\":true}";
        return out;
    }
    out += ",\"result\":";
    out += std::to_string(r.result);
    out += ",\"ok\":";
    out += r.result >= 0 ? "true" : "false";
    out += ",\"meaning\":";
    out += json_quote(meaning(r.kind, r.result));
    // Both error keys are present in every report that was not interrupted, as null when there is
    // nothing to say. The record key, by contrast, is left out when there are no fields.
    if (r.error) {
        const auto english = english_for(*r.error);
        out += ",\"error\":";
        out += json_quote(*r.error);
        out += ",\"error_en\":";
        out += english.empty() ? std::string("null") : json_quote(english);
    } else {
        out += ",\"error\":null,\"error_en\":null";
    }
    if (!r.record.empty()) {
        out += ",\"record\":{";
        for (std::size_t i = 0; i < r.record.size(); ++i) {
            const auto& f = r.record[i];
            out += i == 0 ? "" : ",";
            out += json_quote(f.name);
            out += ":";
            // Byte lists become arrays of decimal numbers, so 0x1F is written as 31. Other fields
            // appear as their unsigned value, without the signed reading that field_line adds.
            if (f.width == 0) {
                out += "[";
                for (std::size_t j = 0; j < f.bytes.size(); ++j) {
                    out += j == 0 ? "" : ",";
                    out += std::to_string(f.bytes[j]);
                }
                out += "]";
            } else {
                out += std::to_string(f.value);
            }
        }
        out += "}";
    }
    out += "}";
    return out;
}

}  // namespace zkctl
