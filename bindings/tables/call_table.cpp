// The table the bindings' tests hold the bindings against: every export with its signature,
// taken from the public headers' own prototypes (a type the headers gain and this file does
// not know fails to compile here), and every call of the call catalogue with arguments of
// distinct bytes, as the C function takes them, and the frame the catalogue says it writes.
#include "call_table.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "host/catalogue.hpp"
#include "host/json.hpp"
#include "kelmir.h"
#include "zorvane.h"

namespace zk::bindings {
namespace {

template <typename>
constexpr bool unknown_type = false;

// The name of a C type as the tables write it.
template <typename T>
constexpr const char* c_name() {
    using std::is_same_v;
    if constexpr (is_same_v<T, void>) {
        return "void";
    } else if constexpr (is_same_v<T, std::int32_t>) {
        return "i32";
    } else if constexpr (is_same_v<T, std::uint8_t>) {
        return "u8";
    } else if constexpr (is_same_v<T, std::uint16_t>) {
        return "u16";
    } else if constexpr (is_same_v<T, std::uint32_t>) {
        return "u32";
    } else if constexpr (is_same_v<T, const char*>) {
        return "text";
    } else if constexpr (is_same_v<T, focus_handle_t*>) {
        return "focus_handle";
    } else if constexpr (is_same_v<T, axis_handle_t*>) {
        return "axis_handle";
    } else if constexpr (is_same_v<T, const focus_sync_time*>) {
        return "const focus_sync_time*";
    } else if constexpr (is_same_v<T, focus_result*>) {
        return "focus_result*";
    } else if constexpr (is_same_v<T, focus_sys_info*>) {
        return "focus_sys_info*";
    } else if constexpr (is_same_v<T, const axis_limits*>) {
        return "const axis_limits*";
    } else if constexpr (is_same_v<T, const axis_motion*>) {
        return "const axis_motion*";
    } else if constexpr (is_same_v<T, axis_upload_data*>) {
        return "axis_upload_data*";
    } else {
        static_assert(unknown_type<T>, "a type the headers use that the bindings' tests do not know yet");
    }
}

struct signature {
    const char* returns;
    std::vector<const char*> params;
};

template <typename R, typename... A>
signature signature_of(R (*)(A...)) {
    return {c_name<R>(), {c_name<A>()...}};
}

struct export_entry {
    const char* library;
    const char* name;
    signature sig;
};

#define ZK_EXPORT(library, fn) \
    export_entry { library, #fn, signature_of(&fn) }

// In the headers' order. The tests hold it against exports.txt, so an export left out here
// fails them.
const std::vector<export_entry>& exports() {
    static const std::vector<export_entry> all = {
        ZK_EXPORT("zorvane", focus_init),
        ZK_EXPORT("zorvane", focus_close),
        ZK_EXPORT("zorvane", focus_get_error),
        ZK_EXPORT("zorvane", focus_continuous_focus),
        ZK_EXPORT("zorvane", focus_calib_mode),
        ZK_EXPORT("zorvane", focus_calib_move),
        ZK_EXPORT("zorvane", focus_calib_save),
        ZK_EXPORT("zorvane", focus_laser_on),
        ZK_EXPORT("zorvane", focus_laser_off),
        ZK_EXPORT("zorvane", focus_laser_power),
        ZK_EXPORT("zorvane", focus_single_range),
        ZK_EXPORT("zorvane", focus_continuous_range),
        ZK_EXPORT("zorvane", focus_lift_control),
        ZK_EXPORT("zorvane", focus_ext_trigger_set),
        ZK_EXPORT("zorvane", focus_ext_trigger_fire),
        ZK_EXPORT("zorvane", focus_auto_descend),
        ZK_EXPORT("zorvane", focus_fixed_cycle),
        ZK_EXPORT("zorvane", focus_sync_time_set),
        ZK_EXPORT("zorvane", focus_sync_time_get),
        ZK_EXPORT("zorvane", focus_power_off),
        ZK_EXPORT("zorvane", focus_single_focus),
        ZK_EXPORT("zorvane", focus_single_focus_timeout),
        ZK_EXPORT("zorvane", focus_query_result),
        ZK_EXPORT("zorvane", focus_read_sys_info),
        ZK_EXPORT("kelmir", axis_init),
        ZK_EXPORT("kelmir", axis_close),
        ZK_EXPORT("kelmir", axis_get_error),
        ZK_EXPORT("kelmir", axis_flush),
        ZK_EXPORT("kelmir", axis_x_move),
        ZK_EXPORT("kelmir", axis_y_move),
        ZK_EXPORT("kelmir", axis_z_move),
        ZK_EXPORT("kelmir", axis_xyz_abs_move),
        ZK_EXPORT("kelmir", axis_xyz_rel_move),
        ZK_EXPORT("kelmir", axis_read_upload),
    };
    return all;
}

#undef ZK_EXPORT

// The platform header the tests open the axis with.
constexpr std::uint8_t axis_header = 0x3C;

// One argument of the C call: a number, or a record's members in order.
using c_arg = std::vector<std::int64_t>;

struct call_entry {
    const char* library;
    const char* name;
    std::vector<c_arg> args;
    std::vector<std::uint8_t> frame;
};

// The catalogue's arguments as the C function's parameters after the handle take them: a
// number each, a motion for each motion pointer, the four words of a synchronised time for
// its record; an out-record takes none.
std::vector<c_arg> c_args(const host::call_row& row, const host::values& v, const signature& sig) {
    std::vector<c_arg> out;
    const auto args = host::arguments(row);
    std::size_t next = 0;
    const auto take = [&] {
        if (next >= args.size()) {
            throw std::logic_error(std::string(row.call) + ": fewer arguments than its parameters");
        }
        return next++;
    };
    for (std::size_t p = 1; p < sig.params.size(); ++p) {
        const std::string param = sig.params[p];
        if (param == "const axis_motion*") {
            const auto& m = v.at[take()].motion;
            out.push_back({m.position, m.param1, m.param2});
        } else if (param == "const focus_sync_time*") {
            c_arg words;
            for (int i = 0; i < 4; ++i) {
                words.push_back(v.at[take()].number);
            }
            out.push_back(words);
        } else if (param.back() == '*') {
            continue;  // filled by the call
        } else {
            out.push_back({v.at[take()].number});
        }
    }
    if (next != args.size()) {
        throw std::logic_error(std::string(row.call) + ": more arguments than its parameters");
    }
    return out;
}

std::vector<call_entry> calls() {
    std::vector<call_entry> out;
    for (const auto& row : host::catalogue()) {
        const auto found = std::find_if(exports().begin(), exports().end(),
                                        [&](const export_entry& e) { return std::string(e.name) == row.call; });
        if (found == exports().end()) {
            throw std::logic_error(std::string(row.call) + " is no export");
        }
        const auto v = host::distinct_values(row);
        out.push_back({found->library, row.call, c_args(row, v, found->sig), host::frame_of(row, v, axis_header)});
    }
    return out;
}

std::string quoted(const char* text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// The items written by `each`, comma-separated. Appended piece by piece: gcc 12 at -O2
// warns falsely (-Wrestrict) on a literal added to a returned string.
template <typename T, typename F>
std::string joined(const std::vector<T>& items, F each) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        out += each(items[i]);
    }
    return out;
}

std::string number(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string calls_json() {
    using json = host::json;
    json out{{"axis_header", axis_header}, {"exports", json::array()}, {"calls", json::array()}};
    for (const auto& e : exports()) {
        out["exports"].push_back(
            {{"library", e.library}, {"name", e.name}, {"returns", e.sig.returns}, {"params", e.sig.params}});
    }
    for (const auto& c : calls()) {
        out["calls"].push_back({{"library", c.library}, {"name", c.name}, {"args", c.args}, {"frame", c.frame}});
    }
    return out.dump(2) + "\n";
}

std::string calls_csharp() {
    std::string out =
        "// Every export with its signature and every call of the call catalogue with its frame,\n"
        "// generated at build time by bindings/tables/generate_tables.cpp; not to be edited.\n"
        "namespace ZorvaneKelmir.Tests\n{\n    static class CallTable\n    {\n";
    out += "        public const byte AxisHeader = " + std::to_string(axis_header) + ";\n\n";
    out += "        // library, name, returns, params\n";
    out += "        public static readonly string[][] Exports =\n        {\n";
    for (const auto& e : exports()) {
        out += "            new[] { " + quoted(e.library) + ", " + quoted(e.name) + ", " + quoted(e.sig.returns) +
               (e.sig.params.empty() ? "" : ", ") + joined(e.sig.params, quoted) + " },\n";
    }
    out += "        };\n\n";
    out += "        public sealed class Call\n        {\n";
    out += "            public string Library, Name;\n            public long[][] Args;\n";
    out += "            public byte[] Frame;\n        }\n\n";
    out += "        public static readonly Call[] Calls =\n        {\n";
    for (const auto& c : calls()) {
        out += "            new Call { Library = " + quoted(c.library) + ", Name = " + quoted(c.name) +
               ", Args = new long[][] { " +
               joined(c.args,
                      [](const c_arg& a) {
                          std::string record = "new long[] { ";
                          record += joined(a, number);
                          record += " }";
                          return record;
                      }) +
               " }, Frame = new byte[] { " + joined(c.frame, [](std::uint8_t b) { return std::to_string(b); }) +
               " } },\n";
    }
    out += "        };\n    }\n}\n";
    return out;
}

}  // namespace zk::bindings
