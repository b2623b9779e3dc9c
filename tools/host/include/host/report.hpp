// What zkctl prints for one library call: the call, its result with the meaning in
// English, the handle's error text with an English gloss, and the record a reader filled.
// As text for a person here; as JSON through host/json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/error_text.hpp"

namespace zk::host {

// Which library a call belongs to.
enum class device : std::uint8_t { focus, axis };

// "focus" or "axis", as the reports and the JSON name them.
const char* device_name(device d);

// How to read a result: the same code means different things for different calls.
enum class call_kind : std::uint8_t {
    focus_command,  // acknowledged command
    single_focus,
    query_result,
    sys_info,
    axis_move,
    axis_upload,
    flush,  // returns nothing; reported as 0
};

std::string meaning(call_kind kind, std::int32_t result);

// English for the libraries' error texts ("单次对焦失败，设备错误码:7" -> "single focus failed,
// device error code 7"); empty for a text it does not know.
std::string english_for(const std::string& text);

// A format text split at its number: the text before and after its one %u, and its gloss
// before and after the word N. The one reader of the format texts: the glosses, the device
// codes and the bindings' generated tables are taken from it.
struct format_parts {
    std::string before;
    std::string after;
    std::string gloss_before;
    std::string gloss_after;
};
// Empty for an entry that is no format, or whose gloss has no N.
std::optional<format_parts> split_format(const zk::text_entry& entry);

// The number in `text` when it is what the format text `entry` composes: what stands for
// its %u, as decimal digits. Empty for another text, and for an entry that is no format.
std::optional<std::string> composed_number(const zk::text_entry& entry, const std::string& text);

struct field {
    std::string name;
    unsigned width = 1;  // 1 or 2 bytes; 0 for a byte array
    std::uint32_t value = 0;
    std::vector<std::uint8_t> bytes{};  // width 0
};

// One axis of a move as the JSON form shows it:
// {"axis":"x","position":100,"param1":0,"param2":0}.
struct motion_arg {
    char axis = 'x';
    std::int32_t position = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
};

struct call_report {
    host::device device = host::device::focus;
    std::string call{};  // the library function, "focus_laser_on"
    std::vector<std::string> args{};
    call_kind kind = call_kind::focus_command;
    std::int32_t result = 0;
    std::optional<std::string> error{};  // the handle's text, for a negative result
    std::vector<field> record{};         // filled by a reader that returned 0
    bool interrupted = false;            // the wait was given up on Ctrl-C
    std::vector<motion_arg> motions{};   // a move's arguments: the JSON form shows these for args
};

// "focus_laser_on(50)"
std::string call_text(const call_report& r);

// The text form: the result line, the error line, one line per record field.
std::string human(const call_report& r);

}  // namespace zk::host
