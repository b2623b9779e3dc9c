/*
 * Works out what sits on each port. probe_ports starts one detached thread per port and collects
 * each result through a slot that both sides share. A thread runs probe_one, which goes from
 * check_port to listen and then opens the port through one library: the axis one when upload
 * frames were heard, the focus one otherwise. The first step that settles the matter returns, so
 * the later ones do not touch the port. device_found, probe_text and to_json work on the finished
 * results.
 */
#include "field/probe.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "field/ports.hpp"
#include "host/calls.hpp"
#include "kelmir.h"
#include "line/device_port.hpp"
#include "line/stream.hpp"
#include "zorvane.h"

namespace zk::field {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Header byte the axis handle would send with; the probe sends nothing through it.
constexpr std::int32_t axis_send_header = 0x3C;

// What a port said while it was only listened to.
struct heard {
    std::size_t bytes = 0;
    std::size_t frames = 0;
    std::size_t outside = 0;
    std::set<std::uint8_t> upload_headers;
};

// p.frame is tested first, because raw[0] and raw[3] hold the header and the command only in a
// whole frame; a piece from outside a frame may have fewer than four bytes.
bool is_upload(const zk::line::stream_piece& p) {
    return p.frame && (p.raw[0] == zk::line::upload_header_a || p.raw[0] == zk::line::upload_header_b) &&
           p.raw[3] == zk::line::axis_upload_command;
}

std::string hex_byte(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// Listens to an open port for `how_long`; false with `reason` set when it cannot be opened.
bool listen(const std::string& name, std::chrono::milliseconds how_long, heard& out, std::string& reason) {
    // The port object lives only in this function, so it is gone before probe_one opens the same
    // name through a library.
    auto port = zk::line::open_named_port(name, reason);
    if (!port) {
        return false;
    }
    zk::line::stream_splitter splitter;
    zk::line::bytes chunk;
    const auto count = [&](const std::vector<zk::line::stream_piece>& pieces) {
        for (const auto& p : pieces) {
            if (p.frame) {
                ++out.frames;
            } else {
                out.outside += p.raw.size();
            }
            if (is_upload(p)) {
                out.upload_headers.insert(p.raw[0]);
            }
        }
    };
    const auto end = clock::now() + how_long;
    while (clock::now() < end) {
        chunk.clear();
        // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of making the loop spin
        // with a zero wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
        if (port->receive(chunk, std::min(left, std::chrono::milliseconds(50))) ==
            zk::line::device_port::status::failed) {
            // A failed read ends the listening early; what was heard up to then still counts, and
            // the function still returns true.
            break;
        }
        out.bytes += chunk.size();
        count(splitter.feed(chunk));
    }
    // Whatever the splitter still holds when the time is up is counted too, for instance an
    // unfinished frame.
    count(splitter.flush());
    return true;
}

probe_result probe_one(const std::string& name, std::chrono::milliseconds listen_time) {
    probe_result r;
    r.port = name;
    const auto check = check_port(name);
    switch (check.access) {
        case port_access::ok:
            break;
        case port_access::missing:
            r.found = "missing";
            break;
        case port_access::busy:
            r.found = "busy";
            break;
        case port_access::not_terminal:
            r.found = "not a terminal";
            break;
        case port_access::denied:
            r.found = "no access";
            break;
        case port_access::failed:
            r.found = "cannot open";
            break;
    }
    if (check.access != port_access::ok) {
        r.detail = check.reason;
        return r;
    }

    heard h;
    std::string reason;
    if (!listen(name, listen_time, h, reason)) {
        r.found = "busy";
        r.detail = reason;
        return r;
    }

    if (!h.upload_headers.empty()) {
        axis_handle_t* axis = axis_init(name.c_str(), axis_send_header, nullptr);
        if (axis == nullptr) {
            r.found = "busy";
            r.detail = "taken by another program while probing";
            return r;
        }
        // The report keeps its own copies of the values and the error text, so the handle can be
        // closed before the result is looked at.
        r.call = host::read_upload(axis);
        axis_close(axis);
        // The set is sorted: with both 0x7A and 0x7B heard, the port is reported under 0x7A and
        // the detail names both.
        const auto header = *h.upload_headers.begin();
        if (r.call->result == KELMIR_OK) {
            r.found = "platform, header " + hex_byte(header);
            r.header = header;
        } else {
            r.found = "upload frames the library cannot read";
        }
        if (h.upload_headers.size() > 1) {
            r.detail = "upload headers 0x7A and 0x7B both heard";
        }
        return r;
    }

    // Reached only when no upload frame was heard. From here on the probe writes to the port,
    // which a port marked as a platform is spared.
    focus_handle_t* focus = focus_init(name.c_str());
    if (focus == nullptr) {
        r.found = "busy";
        r.detail = "taken by another program while probing";
        return r;
    }
    auto call = host::read_sys_info(focus);
    focus_close(focus);
    if (call.result == ZORVANE_OK) {
        r.found = "controller";
        r.call = std::move(call);
        return r;
    }
    if (h.bytes == 0) {
        r.found = "silent";
        r.detail = "nothing heard, no answer to the system-information read";
    } else if (h.frames == 0) {
        r.found = "noise";
        r.detail = std::to_string(h.bytes) + " bytes heard, no frame among them";
    } else {
        r.found = "frames of another kind";
        r.detail = std::to_string(h.frames) + " frames heard, neither uploads nor a system-information answer";
    }
    // The failed call is kept for to_json. device_found looks at its result, so a call being
    // present does not yet mean a device.
    r.call = std::move(call);
    return r;
}

// One probe's result, shared with its thread: a thread past the limit is left behind.
struct slot {
    // Guards done and result, which the probing thread writes and probe_ports reads.
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    probe_result result;
};

}  // namespace

std::vector<probe_result> probe_ports(const probe_options& options) {
    std::vector<std::string> names = options.ports;
    if (names.empty()) {
        for (const auto& p : list_ports()) {
            names.push_back(p.port);
        }
    }
    std::vector<std::shared_ptr<slot>> slots;
    const auto start = clock::now();
    for (const auto& name : names) {
        auto s = std::make_shared<slot>();
        slots.push_back(s);
        // Everything is captured by value and the slot is shared, because the thread may still run
        // after probe_ports has returned.
        std::thread([s, name, listen_time = options.listen, start] {
            auto result = probe_one(name, listen_time);
            result.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
            // Taken only after the probing is over, so probe_ports can wait on the slot meanwhile;
            // done and result change together under it.
            const std::lock_guard lock(s->mutex);
            s->result = std::move(result);
            s->done = true;
            s->done_signal.notify_all();
        }).detach();
    }
    std::vector<probe_result> out;
    // One deadline for all ports: with four ports that hang and a limit of 5000 ms the call takes
    // about 5 s, not 20.
    const auto deadline = start + options.limit;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::unique_lock lock(slots[i]->mutex);
        // Past the deadline this returns at once with the value of done, so a port that finished
        // while an earlier one was awaited is still reported with its result.
        if (slots[i]->done_signal.wait_until(lock, deadline, [&] { return slots[i]->done; })) {
            out.push_back(slots[i]->result);
        } else {
            probe_result late;
            late.port = names[i];
            late.found = "no answer in time";
            late.detail = "still being probed after " + std::to_string(options.limit.count()) + " ms";
            late.took = options.limit;
            out.push_back(std::move(late));
        }
    }
    return out;
}

bool device_found(const probe_result& r) noexcept {
    static_assert(ZORVANE_OK == KELMIR_OK);  // the call read either device
    return r.call && r.call->result == ZORVANE_OK;
}

std::string probe_text(const std::vector<probe_result>& results) {
    std::string out;
    for (const auto& r : results) {
        out += r.port + "  " + r.found + (r.detail.empty() ? std::string() : " (" + r.detail + ")") + "\n";
        if (device_found(r)) {
            out += "  " + host::call_text(*r.call) + "\n" + host::human(*r.call);
        }
    }
    return out;
}

void to_json(host::json& j, const probe_result& r) {
    j = host::json::object();
    j["port"] = r.port;
    j["found"] = r.found;
    j["detail"] = r.detail.empty() ? host::json(nullptr) : host::json(r.detail);
    j["header"] = r.header ? host::json(hex_byte(*r.header)) : host::json(nullptr);
    j["call"] = r.call ? host::json(*r.call) : host::json(nullptr);
    j["ms"] = r.took.count();
}

}  // namespace zk::field
