/*
 * Turns command-line text into simulator configurations in two steps. The add functions bind each
 * option to a field of a settings struct, which CLI11 fills while parsing, so the structs must
 * outlive the parse. The config functions then build the device configurations from those fields,
 * and check there what was kept as text. Both devices share one set of fault settings fields and
 * one conversion for them.
 */
#include "sim_options.hpp"

#include <cmath>

namespace zk::sim_cli {
namespace {

using zk::host::finite_range;
using zk::host::integer;
using zk::host::parse_integer;
using zk::host::range;

std::string opt(const std::string& prefix, const char* name) { return "--" + prefix + name; }

}  // namespace

void add_focus_options(CLI::App& app, focus_settings& s, const std::string& prefix, const std::string& group) {
    // Entries are kept as raw text here and are split and range-checked only in focus_config_of(),
    // so a malformed one passes the parse itself.
    app.add_option(opt(prefix, "status"), s.status,
                   "acknowledgement status for a command code, CODE=STATUS (e.g. 0xA6=0); 1 when not given")
        ->group(group);
    // CLI11 puts a transform ahead of the checks already added, so integer() handles the text
    // before range() sees it, although it is chained later. The other options that chain the two
    // rely on the same order.
    app.add_option(opt(prefix, "focus-time"), s.focus_ms, "ms from the single-focus acknowledgement to its outcome")
        ->check(range(0, 3600000))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
    // The default of -1 means no failure. It lies outside the accepted range, so it cannot be
    // typed, and with no capture_default_str() the help does not show it.
    app.add_option(opt(prefix, "fail"), s.fail_code, "single focus fails with this device error code (0-255)")
        ->check(range(0, 255))
        ->transform(integer())
        ->group(group);
    app.add_option(opt(prefix, "position"), s.position, "focus position that outcomes and system information report")
        ->check(range(0, 65535))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
    app.add_option(opt(prefix, "results-every"), s.results_ms,
                   "send an unasked kind-3 result frame every MS (0: never)")
        ->check(range(0, 3600000))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
}

void add_axis_options(CLI::App& app, axis_settings& s, const std::string& prefix, const std::string& group) {
    // Stays a string so that empty can mean any header; the 0-255 limit is applied in
    // axis_config_of().
    app.add_option(opt(prefix, "expect-header"), s.header, "accept only frames with this header byte (default: any)")
        ->transform(integer())
        ->group(group);
    // No check is attached here: a number other than the two allowed ones is turned down later, in
    // axis_config_of().
    app.add_option(opt(prefix, "upload-header"), s.upload_header, "header byte of upload frames, 0x7A or 0x7B")
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
    app.add_option(opt(prefix, "upload-every"), s.upload_ms, "send an upload frame every MS (0: only after moves)")
        ->check(range(0, 3600000))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
    app.add_flag(opt(prefix, "no-upload-on-move"), s.no_upload_on_move, "do not send an upload right after each move")
        ->group(group);
    app.add_option(opt(prefix, "upload-length"), s.upload_length, "payload bytes of an upload frame, 13 to 18")
        ->check(range(13, 18))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
}

void add_fault_options(CLI::App& app, fault_settings& s, const std::string& prefix, const std::string& group) {
    app.add_flag(opt(prefix, "silent"), s.silent, "fault: send nothing at all")->group(group);
    app.add_flag(opt(prefix, "refuse"), s.refuse,
                 "fault: refuse everything (acknowledgements with status 0; moves not applied)")
        ->group(group);
    app.add_option(opt(prefix, "corrupt"), s.corrupt,
                   "fault: damage the CRC of this share of the frames written (0-1), chosen pseudo-randomly")
        ->check(finite_range(0.0, 1.0, "0..1"))
        ->capture_default_str()
        ->group(group);
    // The help text is built with the prefix so that it names the matching option, such as
    // --sim-axis-corrupt.
    app.add_option(opt(prefix, "seed"), s.seed,
                   "which frames --" + prefix + "corrupt damages: the same seed, the same frames")
        ->capture_default_str()
        ->group(group);
    app.add_flag(opt(prefix, "split"), s.split, "fault: send every frame in two writes")->group(group);
    app.add_option(opt(prefix, "split-gap"), s.split_gap_ms, "ms between the two writes of a split frame")
        ->check(range(0, 10000))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
    app.add_option(opt(prefix, "noise"), s.noise, "fault: write this many junk bytes before every frame")
        ->check(range(0, 64))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
    app.add_option(opt(prefix, "delay"), s.delay_ms, "fault: send every frame this many ms late")
        ->check(range(0, 3600000))
        ->transform(integer())
        ->capture_default_str()
        ->group(group);
}

namespace {

// Expects values that passed the option checks, as it does not check them again.
zk::sim::fault_config faults_of(const fault_settings& f) {
    zk::sim::fault_config c;
    c.silent = f.silent;
    c.refuse = f.refuse;
    c.corrupt_rate = f.corrupt;
    c.seed = f.seed;
    c.split = f.split;
    c.split_gap = zk::sim::millis(f.split_gap_ms);
    // The 0-64 check on the option matters here: a negative count would become a huge unsigned
    // one.
    c.noise = static_cast<std::size_t>(f.noise);
    c.delay = zk::sim::millis(f.delay_ms);
    return c;
}

}  // namespace

zk::sim::focus_config focus_config_of(const focus_settings& s, const fault_settings& f) {
    zk::sim::focus_config c;
    for (const auto& entry : s.status) {
        // Splits at the first '=': "0xA6=0" gives code 166 and status 0. Anything after a second
        // '=' stays in the status part.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) {
            throw CLI::ValidationError("--status", "expected CODE=STATUS, got " + entry);
        }
        const auto code = parse_integer(entry.substr(0, eq), 0, 255, "--status");
        const auto status = parse_integer(entry.substr(eq + 1), 0, 255, "--status");
        // A code given twice keeps the status of its last entry. The casts lose nothing, as both
        // numbers were limited to 0-255 above.
        c.status[static_cast<std::uint8_t>(code)] = static_cast<std::uint8_t>(status);
    }
    c.focus_time = zk::sim::millis(s.focus_ms);
    // Left unset for -1, so the configuration keeps its own default; testing for >= 0 lets error
    // code 0 count as a real failure.
    if (s.fail_code >= 0) {
        c.fail_code = static_cast<std::uint8_t>(s.fail_code);
    }
    // Fits in 16 bits because the option accepts 0 to 65535; a larger value set directly in the
    // struct would wrap, 65536 becoming 0.
    c.focus_position = static_cast<std::uint16_t>(s.position);
    c.result_period = zk::sim::millis(s.results_ms);
    c.faults = faults_of(f);
    return c;
}

zk::sim::axis_config axis_config_of(const axis_settings& s, const fault_settings& f) {
    zk::sim::axis_config c;
    // An empty string leaves the configuration's own default in place; parsing it as a number
    // would not express "any".
    if (!s.header.empty()) {
        c.header = static_cast<std::uint8_t>(parse_integer(s.header, 0, 255, "--expect-header"));
    }
    // Parsed to a number first, so the comparison is by value and not by spelling: "0x7A" and
    // "0x7a" are the same header.
    const auto upload = parse_integer(s.upload_header, 0, 255, "--upload-header");
    if (upload != 0x7A && upload != 0x7B) {
        throw CLI::ValidationError("--upload-header", "must be 0x7A or 0x7B");
    }
    c.upload_header = static_cast<std::uint8_t>(upload);
    c.upload_period = zk::sim::millis(s.upload_ms);
    // The flag is negative and the setting positive, so without the flag uploads after moves stay
    // on.
    c.upload_on_move = !s.no_upload_on_move;
    c.upload_length = static_cast<std::size_t>(s.upload_length);
    c.faults = faults_of(f);
    return c;
}

}  // namespace zk::sim_cli
