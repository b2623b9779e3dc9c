// Replay: plays the device's side of a recorded trace (from the tap or zkdev --trace) on a
// port, against whatever host opens it.
//
// Each frame the host sends is matched with the next host frame of the recording and
// answered with what the device sent after that one, at the recorded delays (divided by
// the speed). A frame that differs from the recording is reported with both decoded and
// answered as the recorded one was, so that the session goes on as it went in the field.
// On a pseudo-terminal the host's opening and closing are followed too: a recording of
// several sessions (a host that opened the port several times) is played one session per
// opening, whether or not the host sent anything in it (a platform that only uploads), and
// the replay ends when the host closes after the last recorded session.
#pragma once

#include <atomic>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "tap/relay.hpp"

namespace zk::tap {

struct recorded_entry {
    enum class kind : std::uint8_t { host_frame, device_bytes, host_opened, host_closed };
    kind what = kind::device_bytes;
    std::optional<micros> at;  // always set for frames and bytes
    bytes data;
    std::size_t line = 0;  // in the trace file, from 1
    bool damaged = false;  // a host frame whose CRC does not match
};

struct recording {
    std::vector<recorded_entry> entries;
    std::size_t host_frames = 0;
    std::size_t device_writes = 0;
    std::uint64_t host_bytes_outside = 0;  // recorded host bytes outside any frame, not matched
    // The trace's last line when it is cut short and has no end (the trace stopped while it
    // was written): left out. 0 when the trace ends whole.
    std::size_t cut_line = 0;
};

// Reads a recorded trace. Nothing, and `error` naming the line ("trace.txt:12: ..."), when a
// line is malformed or cut short (a time that is not a finite number of seconds, or that
// goes back; a direction word other than host>dev and dev>host; a byte count that does not
// match the bytes), or when the trace holds no bytes at all. A last line that is cut short
// and has no end is left out (see recording::cut_line): the trace stopped while writing it.
std::optional<recording> read_recording(std::istream& in, const std::string& name, std::string& error);

struct replay_options {
    double speed = 1.0;        // recorded delays are divided by this (finite, > 0); 0 plays without delays
    bool follow_host = false;  // the port tells when a host holds it (a pseudo-terminal)
};

struct replay_summary {
    std::size_t matched = 0;     // host frames as recorded
    std::size_t different = 0;   // host frames that differ from the recorded ones
    std::size_t missing = 0;     // recorded host frames that never came
    std::size_t unexpected = 0;  // host frames past the recording's, or where it has none
    std::size_t played = 0;      // device writes played
    std::uint64_t host_outside = 0;
    bool line_failed = false;
    bool stopped = false;

    [[nodiscard]] bool same() const { return different == 0 && missing == 0 && unexpected == 0 && !line_failed; }
};

std::string summary_line(const replay_summary& s);

// Plays `rec` on `port` until the recording is done (and, following the host, it has
// closed the port), the port fails or `stop` is set. Reports go to `report`, one line each.
replay_summary replay(const recording& rec, zk::line::device_port& port, const replay_options& options,
                      const std::function<void(const std::string&)>& report, const std::atomic<bool>& stop);

}  // namespace zk::tap
