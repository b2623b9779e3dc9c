/*
 * Builds each piece of output as one string and hands it to put(), which writes and flushes it
 * under a single mutex, so pieces from two threads cannot interleave. In JSON form calls, notes
 * and headings are dropped, while results and trace lines still appear.
 */
#include "host/output.hpp"

#include <cstdio>
#include <mutex>

#include "host/json.hpp"

namespace zk::host {
namespace {

std::mutex print_mutex;

void put(std::FILE* stream, const std::string& text) {
    const std::lock_guard lock(print_mutex);
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

}  // namespace

void output::calling(const call_report& r) const {
    if (!json_) {
        put(stdout, call_text(r) + "\n");
    }
}

void output::result(const call_report& r) const { put(stdout, json_ ? dump(host::json(r)) + "\n" : human(r)); }

void output::note(const std::string& text) const {
    if (!json_) {
        put(side_stream(), "  (" + text + ")\n");
    }
}

void output::heading(const std::string& text) const {
    if (!json_) {
        put(stdout, "\n== " + text + "\n");
    }
}

void output::trace(const std::string& line) const { put(side_stream(), "    | " + line + "\n"); }

}  // namespace zk::host
