/*
 * Puts one library call into words. A result code is read together with the kind of call it came
 * from, and an error text is looked up in the focus table, then the axis table, where an entry is
 * either a fixed text or a format with one number. The format helpers cut such an entry around its
 * number, match a text against the pieces and carry its digits into the English. The text report
 * joins these parts, and stops early for an interrupted wait.
 */
#include "host/report.hpp"

#include <cctype>
#include <cstdio>
#include <span>

#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "kelmir.h"
#include "link/frame_bytes.hpp"
#include "zorvane.h"

namespace zk::host {

// One switch serves both libraries: their codes have the same values.
static_assert(ZORVANE_ERR_NULL == KELMIR_ERR_NULL && ZORVANE_ERR_NOT_OPEN == KELMIR_ERR_NOT_OPEN &&
              ZORVANE_ERR_FAILED == KELMIR_ERR_FAILED && ZORVANE_ERR_TIMEOUT == KELMIR_ERR_TIMEOUT);

const char* device_name(device d) { return d == device::axis ? "axis" : "focus"; }

// Named error codes come first, some worded by the kind of call; other negatives end as unknown,
// and what remains, 0 and up, is success.
std::string meaning(call_kind kind, std::int32_t result) {
    const bool axis = kind == call_kind::axis_move || kind == call_kind::axis_upload;
    switch (result) {
        case ZORVANE_ERR_NULL:
            return "null handle or record";
        case ZORVANE_ERR_NOT_OPEN:
            // A move only writes, and a failed write is -6: its -5 is never a gone port.
            return kind == call_kind::axis_move ? "port not open" : "port not open or gone";
        case ZORVANE_ERR_FAILED:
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
        case KELMIR_ERR_NO_FRAME:
            return "no usable upload frame (none found, CRC mismatch or payload too short)";
        case ZORVANE_ERR_TIMEOUT:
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
            // The result is not negative here, so it has at most 10 digits: 15 + 10 + 6 characters
            // and the terminator fit in 48.
            char text[48];
            std::snprintf(text, sizeof text, "frame written, %d bytes", result);
            return text;
        }
        case call_kind::axis_upload:
            return "upload frame read";
        case call_kind::flush:
            return "received bytes discarded";
    }
    return {};
}

namespace {

// Where the gloss of a format has its number: the word "N".
std::size_t number_in_gloss(const std::string& gloss) {
    // A position past the end counts as no word character. The cast matters because isalnum is
    // undefined for a negative char, which a UTF-8 byte can be.
    const auto word = [&](std::size_t i) {
        return i < gloss.size() && std::isalnum(static_cast<unsigned char>(gloss[i])) != 0;
    };
    for (auto at = gloss.find('N'); at != std::string::npos; at = gloss.find('N', at + 1)) {
        // An N inside a word is passed over: in "No code N" the first has an "o" after it, so the
        // result is 8.
        if ((at == 0 || !word(at - 1)) && !word(at + 1)) {
            return at;
        }
    }
    return std::string::npos;
}

// The digits `text` holds where the format has its number, when the rest is the format's.
std::optional<std::string> number_between(const format_parts& parts, const std::string& text) {
    const auto& before = parts.before;
    const auto& after = parts.after;
    // The length test comes first: it demands at least one character for the number, keeps the two
    // ends from overlapping and stops the subtraction below from wrapping.
    if (text.size() <= before.size() + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0) {
        return std::nullopt;
    }
    std::string number = text.substr(before.size(), text.size() - before.size() - after.size());
    // A sign or a space is refused. The digits stay a string, so a number of any length passes
    // without overflow.
    if (number.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return number;
}

// The gloss of `text` when it is what the format `entry` composes with one unsigned
// number: the gloss with that number for its N.
std::string format_gloss(const zk::text_entry& entry, const std::string& text) {
    const auto parts = split_format(entry);
    // A number is found only when the split worked, so testing it alone covers the use of parts
    // below.
    const auto number = parts ? number_between(*parts, text) : std::nullopt;
    if (!number) {
        return {};
    }
    return parts->gloss_before + *number + parts->gloss_after;
}

// The first entry that matches wins. A fixed text must be equal as a whole; an entry marked as a
// format is matched only through its pieces, so its raw text with %u finds nothing.
std::string gloss_in(std::span<const zk::text_entry> table, const std::string& text) {
    for (const auto& entry : table) {
        if (!entry.format && text == entry.text) {
            return entry.gloss;
        }
        if (entry.format) {
            if (auto gloss = format_gloss(entry, text); !gloss.empty()) {
                return gloss;
            }
        }
    }
    return {};
}

}  // namespace

std::optional<format_parts> split_format(const zk::text_entry& entry) {
    const std::string format = entry.text;
    const std::string gloss = entry.gloss;
    const auto at = format.find("%u");
    const auto gloss_at = number_in_gloss(gloss);
    if (!entry.format || at == std::string::npos || gloss_at == std::string::npos) {
        return std::nullopt;
    }
    // The skips of 2 and 1 drop the "%u" and the "N": "code:%u!" with gloss "code N!" gives
    // "code:", "!", "code " and "!".
    return format_parts{format.substr(0, at), format.substr(at + 2), gloss.substr(0, gloss_at),
                        gloss.substr(gloss_at + 1)};
}

std::optional<std::string> composed_number(const zk::text_entry& entry, const std::string& text) {
    const auto parts = split_format(entry);
    return parts ? number_between(*parts, text) : std::nullopt;
}

std::string english_for(const std::string& text) {
    // A text that both tables hold gets the focus gloss.
    if (auto gloss = gloss_in(zk::focus::text::table, text); !gloss.empty()) {
        return gloss;
    }
    return gloss_in(zk::axis::text::table, text);
}

std::string call_text(const call_report& r) {
    std::string out = r.call;
    out += "(";
    // Motions are not looked at, so a move shows arguments here only if its args are filled too.
    for (std::size_t i = 0; i < r.args.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += r.args[i];
    }
    out += ")";
    return out;
}

namespace {

std::string field_line(const field& f) {
    char text[96];
    if (f.width == 0) {
        std::snprintf(text, sizeof text, "  %-8s %s", f.name.c_str(), zk::to_hex(f.bytes).c_str());
    } else if (f.width == 2) {
        // Narrowing to 16 bits before the sign change gives the two's complement reading: 0xFFFE
        // prints as 65534 (signed -2), while 0x7FFF prints unsigned only.
        const auto as_signed = static_cast<std::int16_t>(static_cast<std::uint16_t>(f.value));
        if (as_signed < 0) {
            std::snprintf(text, sizeof text, "  %-8s 0x%04X  %u (signed %d)", f.name.c_str(), f.value, f.value,
                          as_signed);
        } else {
            std::snprintf(text, sizeof text, "  %-8s 0x%04X  %u", f.name.c_str(), f.value, f.value);
        }
    } else {
        std::snprintf(text, sizeof text, "  %-8s 0x%02X    %u", f.name.c_str(), f.value, f.value);
    }
    return text;
}

}  // namespace

std::string human(const call_report& r) {
    // Result, error and record are ignored for an interrupted wait, as no outcome was read.
    if (r.interrupted) {
        return "  interrupted: stopped waiting (the command had been sent)\n";
    }
    std::string out = "  -> " + std::to_string(r.result) + "  " + meaning(r.kind, r.result) + "\n";
    if (r.error) {
        const auto english = english_for(*r.error);
        // A text without a known gloss is still printed, just without the parentheses.
        out += "  error: " + *r.error + (english.empty() ? std::string() : " (" + english + ")") + "\n";
    }
    for (const auto& f : r.record) {
        out += field_line(f) + "\n";
    }
    return out;
}

}  // namespace zk::host
