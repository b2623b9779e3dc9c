/*
 * Registers the `ports` and `probe` subcommands and later runs the one that was parsed. CLI11
 * writes the option values straight into the object's members, so it must be built before the
 * parse and stay in place until run has used them. Results go to standard output as JSON or text;
 * in text form an empty list is only a message on standard error.
 */
#include "field_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "field/ports.hpp"
#include "field/probe.hpp"
#include "sim_options.hpp"

namespace zk::ctl {

using namespace zk::field;
using namespace zk::host;

field_commands::field_commands(CLI::App& app) {
    ports_ = app.add_subcommand(
        "ports",
        "list the serial ports of this machine: name, by-id link, USB vendor and product id, manufacturer, product "
        "and serial number (Linux); COM name, friendly name and hardware id (Windows)");
    // Where the Linux backend looks, for tests that build a tree of their own.
    ports_->add_option("--sys-root", sys_root_)->group("");
    ports_->add_option("--dev-root", dev_root_)->group("");

    probe_ = app.add_subcommand(
        "probe",
        "find the focus controller and the motion platform among the serial ports: listens, then asks only for the "
        "controller's system information; never sends a move, laser or lift command. Exit status 1 when no "
        "device was found (as grep's when nothing matched)");
    probe_->add_option("--port", probe_ports_, "probe only this port (repeat for several; default: every port listed)");
    // CLI11 puts a transform ahead of the checks however they are chained, so range sees what
    // integer has already converted.
    probe_->add_option("--listen", listen_ms_, "ms to listen to each port for upload frames before asking anything")
        ->check(zk::host::range(50, 60000))
        ->transform(zk::host::integer())
        ->capture_default_str();
    probe_->add_option("--limit", limit_ms_, "ms a port may take in all before it is reported as not answering")
        ->check(zk::host::range(1000, 600000))
        ->transform(zk::host::integer())
        ->capture_default_str();
}

// Needs chosen() to be true: whatever is not `ports` is run as `probe`.
int field_commands::run(bool json) const {
    if (ports_->parsed()) {
        const auto ports = list_ports({sys_root_, dev_root_});
        if (json) {
            std::printf("%s\n", dump(host::json(ports)).c_str());
        } else if (ports.empty()) {
            std::fprintf(stderr, "zkctl: no serial ports found\n");
        } else {
            std::fputs(ports_text(ports).c_str(), stdout);
        }
        return exit_ok;
    }
    probe_options options;
    options.ports = probe_ports_;
    options.listen = std::chrono::milliseconds(listen_ms_);
    // Leaves at least a second for asking after the listening: 600 and 5000 keep the limit at
    // 5000, but listening for 10000 raises it to 11000.
    options.limit = std::chrono::milliseconds(std::max(limit_ms_, listen_ms_ + 1000));
    const auto results = probe_ports(options);
    if (json) {
        std::printf("%s\n", dump(host::json(results)).c_str());
    } else if (results.empty()) {
        std::fprintf(stderr, "zkctl: no serial ports to probe\n");
    } else {
        std::fputs(probe_text(results).c_str(), stdout);
    }
    std::fflush(stdout);
    // An empty list has no match, so a machine without ports also gives exit_not_found, whereas
    // `ports` gives exit_ok for it.
    const int status = std::any_of(results.begin(), results.end(), device_found) ? exit_ok : exit_not_found;
    for (const auto& r : results) {
        // The wording itself is the signal, so it must stay equal to the text the probe puts in
        // `found`.
        if (r.found == "no answer in time") {
            // Its probe still runs on a thread of its own, inside a library call: end here
            // rather than tear down what that thread may still use.
            std::fflush(stderr);
            std::_Exit(status);
        }
    }
    return status;
}

}  // namespace zk::ctl
