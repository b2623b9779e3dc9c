/*
 * Wraps library calls in a call_report: what was called, with which arguments, what it returned
 * and, where there is one, the error text. focus_call and axis_call hand their library's error
 * getter and text table to make_call, which runs the call and decides whether the handle's text
 * belongs to it. The query and read functions add the record as named fields. single_focus chooses
 * between three ways of waiting, the last on a thread of its own so that an interrupt can end the
 * wait.
 */
#include "host/calls.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <span>
#include <thread>

#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "host/interrupt.hpp"

namespace zk::host {
namespace {

using namespace std::chrono_literals;

// A focus command's write ends within the standing write time-out, 500 ms plus 10 ms per
// byte; single focus writes 7 bytes. Past this, no write of the call is under way.
constexpr auto single_focus_write_bound = 600ms;
// How often the wait without a deadline looks for an interrupt, and so roughly how long Ctrl-C can
// go unnoticed.
constexpr auto interrupt_poll = 50ms;

// The second member is the width in bytes. The bytes7 field below has 0 there and carries its
// content in the vector instead.
field u8(const char* name, std::uint8_t v) { return {name, 1, v, {}}; }
field u16(const char* name, std::uint16_t v) { return {name, 2, v, {}}; }

// Whether a negative result always comes with a text of its own, by the library's table.
// The other negative results leave the handle's text as it was, so it is shown only when
// the call changed it.
bool always_sets_text(std::span<const zk::text_rule> rules, const std::string& call, std::int32_t result) {
    return std::any_of(rules.begin(), rules.end(), [&](const zk::text_rule& rule) {
        // A rule without a call name covers its result for every call of that library.
        return rule.result == result && (rule.call == nullptr || call == rule.call);
    });
}

template <class Handle>
call_report make_call(Handle* h, const char* (*get_error)(Handle*), std::span<const zk::text_rule> rules, device dev,
                      std::string call, std::vector<std::string> args, call_kind kind,
                      const std::function<std::int32_t()>& fn) {
    call_report r{dev, std::move(call), std::move(args), kind};
    // A copy, so that the comparison still has the old words if the call overwrites the handle's
    // text.
    const std::string before = get_error(h);
    r.result = fn();
    if (r.result < 0) {
        std::string after = get_error(h);
        // An unchanged text is normally left over from an earlier call and is dropped. When the
        // same error comes twice in a row the text is also unchanged, and only the table tells
        // that it belongs to this call.
        if (!after.empty() && (after != before || always_sets_text(rules, r.call, r.result))) {
            r.error = std::move(after);
        }
    }
    return r;
}

}  // namespace

call_report focus_call(focus_handle_t* h, std::string call, std::vector<std::string> args, call_kind kind,
                       const std::function<std::int32_t()>& fn) {
    return make_call(h, focus_get_error, zk::focus::sets_text, device::focus, std::move(call), std::move(args), kind,
                     fn);
}

call_report axis_call(axis_handle_t* h, std::string call, std::vector<std::string> args, call_kind kind,
                      const std::function<std::int32_t()>& fn) {
    return make_call(h, axis_get_error, zk::axis::sets_text, device::axis, std::move(call), std::move(args), kind, fn);
}

std::vector<motion_arg> motions_of(const axis_motion& x, const axis_motion& y, const axis_motion& z) {
    const auto one = [](char axis, const axis_motion& m) { return motion_arg{axis, m.position, m.param1, m.param2}; };
    return {one('x', x), one('y', y), one('z', z)};
}

std::vector<field> fields_of(const focus_result& r) {
    return {u8("kind", r.kind), u8("status", r.status), u8("code", r.code), u16("value", r.value)};
}

std::vector<field> fields_of(const focus_sys_info& r) {
    return {u8("byte0", r.byte0),   u16("word1", r.word1),   u8("byte3", r.byte3),   u8("byte4", r.byte4),
            u8("byte5", r.byte5),   u8("byte6", r.byte6),    u16("word7", r.word7),  u8("byte9", r.byte9),
            u8("byte10", r.byte10), u16("word11", r.word11), u16("word13", r.word13)};
}

std::vector<field> fields_of(const axis_upload_data& r) {
    return {u8("byte0", r.byte0), u16("word1", r.word1), u16("word3", r.word3), u16("word5", r.word5),
            field{"bytes7", 0, 0, std::vector<std::uint8_t>(r.bytes7, r.bytes7 + sizeof r.bytes7)}};
}

call_report query_result(focus_handle_t* h) {
    focus_result out{};
    auto r =
        focus_call(h, "focus_query_result", {}, call_kind::query_result, [&] { return focus_query_result(h, &out); });
    // On failure the record stays empty, so the zeros of the initialised struct do not pass for
    // values that were read.
    if (r.result == ZORVANE_OK) {
        r.record = fields_of(out);
    }
    return r;
}

call_report read_sys_info(focus_handle_t* h) {
    focus_sys_info out{};
    auto r =
        focus_call(h, "focus_read_sys_info", {}, call_kind::sys_info, [&] { return focus_read_sys_info(h, &out); });
    if (r.result == ZORVANE_OK) {
        r.record = fields_of(out);
    }
    return r;
}

call_report read_upload(axis_handle_t* h) {
    axis_upload_data out{};
    auto r = axis_call(h, "axis_read_upload", {}, call_kind::axis_upload, [&] { return axis_read_upload(h, &out); });
    if (r.result == KELMIR_OK) {
        r.record = fields_of(out);
    }
    return r;
}

call_report single_focus(focus_handle_t* h, const std::optional<std::uint32_t>& timeout_ms, const output& out) {
    if (!timeout_ms) {
        out.note("waiting for the focus outcome, up to 5000 ms");
        return focus_call(h, "focus_single_focus", {}, call_kind::single_focus, [&] { return focus_single_focus(h); });
    }
    const std::uint32_t t = *timeout_ms;
    // h and t are captured by value, since the copy of this lambda in the detached thread can
    // outlive this function. The handle has to stay open for as long as that thread waits in the
    // library.
    const auto call = [h, t] {
        return focus_call(h, "focus_single_focus_timeout", {std::to_string(t)}, call_kind::single_focus,
                          [&] { return focus_single_focus_timeout(h, t); });
    };
    if (t != 0) {
        out.note("waiting for the focus outcome, up to " + std::to_string(t) + " ms");
        return call();
    }
    out.note("waiting for the focus outcome without a deadline; Ctrl-C stops waiting");
    const auto started = std::chrono::steady_clock::now();
    // The future of a packaged_task does not block when it is destroyed, unlike one from
    // std::async, so returning after an interrupt is not held up by the thread.
    std::packaged_task<call_report()> task(call);
    auto pending = task.get_future();
    // Detached: after an interrupt it stays in the library's wait until the process ends.
    std::thread(std::move(task)).detach();
    while (pending.wait_for(interrupt_poll) != std::future_status::ready) {
        if (interrupted()) {
            // Lets the write finish first: 7 bytes take at most 570 ms, which is below the bound
            // of 600 ms. An interrupt after 100 ms sleeps about 500 ms more, one after 2 s not at
            // all.
            std::this_thread::sleep_until(started + single_focus_write_bound);
            call_report r{device::focus, "focus_single_focus_timeout", {"0"}, call_kind::single_focus};
            r.interrupted = true;
            return r;
        }
    }
    return pending.get();
}

}  // namespace zk::host
