/*
 * Carries out the two commands that work with a real line: one relays between a device port and a
 * host end while recording, the other plays a recording to a host end. The constructor binds the
 * command-line options to the object's members, parsing fills them, and run then takes the branch
 * of the parsed command. Both branches obtain their host end from the same helper, which puts the
 * port's name on standard output before any traffic is handled. Errors and notices go to standard
 * error, and both branches return one of three exit statuses.
 */
#include "field_commands.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "line/trace.hpp"
#include "sim_options.hpp"
#include "stable_link.hpp"
#include "tap/recorder.hpp"
#include "tap/relay.hpp"
#include "tap/replay.hpp"

namespace zk::dev {
namespace {

constexpr int exit_ok = 0;
constexpr int exit_ended_badly = 1;  // tap: a port went away or the trace failed; replay: the host differed
constexpr int exit_usage = 2;        // a port that cannot be opened, a trace that cannot be read
// How long the tap's end waits for the rest of its trace to be written.
constexpr std::chrono::seconds drain_limit{5};

// The port a host opens: a new pseudo-terminal (with an optional stable link), or an
// existing port such as one end of a null-modem pair. Prints its name on the first line.
struct host_end {
    std::unique_ptr<zk::line::device_port> port;
    // Declared after the port, so it is destroyed first: the link is taken away while the port it
    // names is still open.
    std::unique_ptr<stable_link> link;
    bool pty = false;
};

// The port comes first because the link needs its name. On failure the message is already printed
// and `out` may hold an open port, which closes with the caller's host_end.
bool open_host_end(const std::string& existing, const std::string& link, host_end& out) {
    std::string error;
    out.pty = existing.empty();
    out.port = out.pty ? zk::line::open_pty(error) : zk::line::open_named_port(existing, error);
    if (!out.port) {
        std::cerr << "zkdev: " << error << "\n";
        return false;
    }
    if (!link.empty()) {
        try {
            out.link = std::make_unique<stable_link>(link, out.port->host_name());
        } catch (const std::exception& e) {
            std::cerr << "zkdev: " << e.what() << "\n";
            return false;
        }
    }
    // Printed after the link is made, so a program that waits for this line can use the link at
    // once. std::endl flushes, which matters when standard output is a pipe.
    std::cout << out.port->host_name() << std::endl;
    return true;
}

// What the tap saw going one way: "host>dev 120 bytes in 12 frames, 1 damaged".
std::string counts_text(const zk::tap::recorder& record, zk::sim::travel way) {
    // Bytes and frames are given even when 0; the other counts appear only above 0. With 120
    // bytes, 12 frames, 1 damaged and 3 outside, the text ends in "120 bytes in 12 frames, 1
    // damaged, 3 outside any frame".
    const auto& c = record.counts(way);
    std::string text = std::string(zk::line::way_word(way)) + " " + std::to_string(c.bytes) + " bytes in " +
                       std::to_string(c.frames) + " frames";
    if (c.damaged > 0) {
        text += ", " + std::to_string(c.damaged) + " damaged";
    }
    if (c.outside > 0) {
        text += ", " + std::to_string(c.outside) + " outside any frame";
    }
    if (c.untraced > 0) {
        text += ", " + std::to_string(c.untraced) + " relayed untraced";
    }
    if (c.lost > 0) {
        text += ", " + std::to_string(c.lost) + " read and not relayed";
    }
    return text;
}

}  // namespace

// The app keeps references to this object's members and writes to them while parsing, so the
// object must stay in place until parsing is over.
field_commands::field_commands(CLI::App& app) {
    tap_ =
        app.add_subcommand("tap",
                           "relay a real port to a new pseudo-terminal that a host opens in its place, and trace both "
                           "directions; the host's port name is the first line printed");
    // Both commands write to port_, with different meanings: here it is the device's line and
    // required, under replay it is the host's end and may stay empty.
    tap_->add_option("--port", port_, "the real serial port, where the device is")->required();
    auto* link = tap_->add_option("--link", link_, "keep a symbolic link with this path to the host's pseudo-terminal");
    tap_->add_option("--host-port", host_port_,
                     "give the host this existing port instead of a pseudo-terminal (on Windows one end of a "
                     "virtual null-modem pair, COMx)")
        ->excludes(link);
    auto* file =
        tap_->add_option("--trace-file", trace_file_, "write the trace to this file instead of standard output");
    // Without this option max_size_mib_ stays 0, a value the range does not accept from the
    // command line.
    tap_->add_option("--max-size", max_size_mib_,
                     "when the trace file reaches this many MiB, rename it to FILE.1 (replacing an older one) and "
                     "begin a new one")
        ->check(CLI::Range(1, 1 << 20).description("1..1048576"))
        ->needs(file);
    tap_->add_flag("--stay", stay_, "go on when the host closes the port (until Ctrl-C or the device goes)");

    replay_ =
        app.add_subcommand("replay",
                           "play the device's side of a recorded trace (zkdev tap, zkdev --trace) to a host on a new "
                           "pseudo-terminal, and report every host frame that differs from the recording");
    replay_->add_option("trace", trace_, "the recorded trace")->required();
    auto* replay_port = replay_->add_option("--port", port_, "play on this existing port instead of a pseudo-terminal");
    replay_->add_option("--link", link_, "keep a symbolic link with this path to the pseudo-terminal")
        ->excludes(replay_port);
    // At 10 a recorded delay of 500 ms is played as 50 ms. The default shown in the help is read
    // from speed_, so the member's initial value is the only place to change it.
    replay_->add_option("--speed", speed_, "play the recorded delays this many times faster (0: no delays)")
        ->check(zk::host::finite_range(0.0, 1000.0, "0..1000 (0: no delays)"))
        ->capture_default_str();
}

int field_commands::run(const std::atomic<bool>& stop) const {
    // Call this only when chosen() is true: anything other than a parsed tap is run as a replay.
    return tap_->parsed() ? run_tap(stop) : run_replay(stop);
}

int field_commands::run_tap(const std::atomic<bool>& stop) const {
    std::string error;
    // Opened before the trace file, because fopen with "w" empties an existing file: a mistyped
    // port leaves an earlier trace intact.
    auto device = zk::line::open_named_port(port_, error);
    if (!device) {
        std::cerr << "zkdev: tap: " << error << "\n";
        return exit_usage;
    }
    std::FILE* trace = stdout;
    // A message must not wait on a trace on standard output that its reader does not take
    // (the standard error stream flushes standard output first otherwise).
    std::cerr.tie(nullptr);
    zk::tap::recorder_options options;
    if (!trace_file_.empty()) {
        trace = std::fopen(trace_file_.c_str(), "w");
        if (trace == nullptr) {
            std::cerr << "zkdev: tap: cannot write " << trace_file_ << ": " << std::strerror(errno) << "\n";
            return exit_usage;
        }
        options.path = trace_file_;  // the recorder closes it, and rotates it with a size
        // Widened before the shift, since the largest size does not fit 32 bits: 1048576 MiB
        // becomes 1099511627776 bytes, and 1 MiB becomes 1048576.
        options.max_size = static_cast<std::uint64_t>(max_size_mib_) << 20U;
    }
    const std::string trace_name = trace_file_.empty() ? std::string("standard output") : trace_file_;
    host_end host;
    if (!open_host_end(host_port_, link_, host)) {
        // The recorder that would close the file does not exist yet, so it is closed here;
        // standard output is never closed.
        if (trace != stdout) {
            std::fclose(trace);
        }
        return exit_usage;
    }
    std::cerr << "zkdev: tap between " << port_ << " (device) and " << host.port->host_name() << " (host)"
              << (host.link ? " (link " + link_ + ")" : std::string()) << "; Ctrl-C stops\n";

    // The relay goes on when the trace cannot be written: the host's session comes first.
    options.on_error = [trace_name](const std::string& reason) {
        std::cerr << "zkdev: tap: cannot write the trace to " << trace_name << ": " << reason
                  << "; relaying on without it\n";
    };
    // Made after on_error is set, because it takes the options here. It stands before the relay,
    // whose callbacks refer to it, and so outlives it.
    zk::tap::recorder record(trace, options);
    record.comment("zkdev tap: device " + port_ + ", host " + host.port->host_name());
    // The host's closing ends the relay only on a pseudo-terminal without --stay; with --host-port
    // the flag is false either way. The recorder and the relay are given the same options.start,
    // so their times share one origin.
    zk::tap::relay relay(
        *device, *host.port, [&record](zk::tap::line_event e) { record.push(std::move(e)); }, host.pty && !stay_,
        [&record](zk::sim::travel way, zk::tap::micros at, bool waiting) { record.reading(way, at, waiting); },
        options.start);
    const auto reason = relay.run(stop);
    const auto seconds = static_cast<double>(relay.elapsed().count()) / 1e6;

    // A function rather than a finished string, so the counts are read when finish_within calls
    // it, not when the relay returns. An elapsed time of 12345600 microseconds reads "12.346 s".
    const auto summary_text = [&] {
        char time_text[32];
        std::snprintf(time_text, sizeof time_text, "%.3f s", seconds);
        std::string text = std::string("tap ended: ") + zk::tap::end_text(reason) + " after " + time_text + "; " +
                           counts_text(record, zk::sim::travel::to_device) + "; " +
                           counts_text(record, zk::sim::travel::to_host);
        if (record.undelivered() > 0) {
            text += "; " + std::to_string(record.undelivered()) + " device bytes while no host held the port";
        }
        return text;
    };
    std::string summary;
    // The callback hands the text to the recorder and also keeps it in `summary` for the message
    // below.
    if (!record.finish_within(drain_limit, [&] { return summary = summary_text(); })) {
        // Its reader takes nothing (a standard output nobody reads): the writing thread stays
        // blocked, so the process ends here, after letting go of the ports and the link.
        std::cerr << "zkdev: tap ended: " << zk::tap::end_text(reason) << "; the trace in " << trace_name
                  << " is incomplete: its reader took nothing for " << drain_limit.count() << " s\n";
        // _Exit runs no destructors, so these are released by hand, the link before its port.
        // std::exit would flush the C streams and could wait on the very one that is blocked.
        host.link.reset();
        host.port.reset();
        device.reset();
        std::_Exit(exit_ended_badly);
    }
    if (trace != stdout) {
        std::cerr << "zkdev: " << summary << "\n";
    }
    // An incomplete trace decides the status even when the relay itself ended as wished.
    if (!record.error().empty()) {
        std::cerr << "zkdev: tap: the trace in " << trace_name << " is incomplete: " << record.error() << "\n";
        return exit_ended_badly;
    }
    // Ctrl-C and the host's closing are ordinary ends and give 0; any other reason gives 1.
    const bool clean = reason == zk::tap::end_reason::stopped || reason == zk::tap::end_reason::host_closed;
    return clean ? exit_ok : exit_ended_badly;
}

int field_commands::run_replay(const std::atomic<bool>& stop) const {
    std::ifstream in(trace_);
    if (!in) {
        std::cerr << "zkdev: replay: cannot read " << trace_ << "\n";
        return exit_usage;
    }
    std::string error;
    // The whole recording is read before the host end is opened, so an unreadable trace never
    // announces a port name.
    const auto rec = zk::tap::read_recording(in, trace_, error);
    if (!rec) {
        std::cerr << "zkdev: replay: " << error << "\n";
        return exit_usage;
    }
    // A cut_line of 0 means no line was cut. A cut last line is only a warning, and the replay
    // goes ahead.
    if (rec->cut_line > 0) {
        std::cerr << "zkdev: replay: " << trace_ << ":" << rec->cut_line
                  << ": the last line is cut short (the trace stopped while it was written); playing the lines "
                     "before it\n";
    }
    host_end host;
    if (!open_host_end(port_, link_, host)) {
        return exit_usage;
    }
    std::cerr << "zkdev: replaying " << trace_ << " (" << rec->host_frames << " host frames, " << rec->device_writes
              << " device writes) on " << host.port->host_name() << "; Ctrl-C stops\n";
    zk::tap::replay_options options;
    options.speed = speed_;
    // As in tap, the host's opening and closing count only on a pseudo-terminal, not on an
    // existing port.
    options.follow_host = host.pty;
    // Each reported line is flushed at once, so standard output carries the port name, then these
    // lines as they come, then the summary.
    const auto summary = zk::tap::replay(
        *rec, *host.port, options, [](const std::string& line) { std::cout << line << std::endl; }, stop);
    std::cout << zk::tap::summary_line(summary) << std::endl;
    return summary.same() ? exit_ok : exit_ended_badly;
}

}  // namespace zk::dev
