// The device's end of a serial line, for everything that plays a device: the simulators
// (zkdev, zkctl --sim), the tap, the field tools and the test suite's virtual serial line.
//
// Platform files: device_port_posix.cpp (a pseudo-terminal made here, or an existing
// terminal device by name), device_port_win32.cpp (an existing COM port by name, for
// example one end of a virtual null-modem pair) with pty_pair_win32.cpp (under Wine, a
// pair of Linux pseudo-terminals that socat joins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "line/frames.hpp"

namespace zk::line {

class device_port {
public:
    enum class status : std::uint8_t {
        ok,       // waited, and appended whatever came (possibly nothing)
        no_host,  // nobody has the other end open (pseudo-terminal only): nothing can be sent
        failed,   // the line is gone
    };

    virtual ~device_port() = default;
    // Waits at most `timeout` for bytes from the host and appends them to `into`.
    virtual status receive(bytes& into, millis timeout) = 0;
    // Writes all of `data`. False when the line refused it (a write that failed for another
    // reason than a full line: the line is gone); a host that does not read is
    // given a while (see pty_options::send_patience) and then loses the rest, as it would
    // on a real line. Safe to call from another thread than the one that receives; writes
    // from two threads do not interleave.
    virtual bool send(std::span<const std::uint8_t> data) = 0;
    // Writes what the line takes of `data` within `timeout` and says how many bytes that
    // was; nothing when the line refused it. Unlike send(), nothing is given up: what did
    // not go is still the caller's, so that a relay can wait as long as the far end's
    // flow control holds it. It waits for room once: a line that takes a little and is
    // full again does not keep it longer.
    virtual std::optional<std::size_t> send_within(std::span<const std::uint8_t> data, millis timeout) = 0;
    // The name a host opens to reach the device.
    [[nodiscard]] virtual const std::string& host_name() const = 0;
    // What hosts have done with the port since it was made, as seen by the last receive()
    // (pseudo-terminals only; zero where it is not known): `sessions` counts the openings
    // that found nobody holding it, however quickly a close and an opening followed each
    // other; `other_openings` counts openings while somebody already held it (a second
    // program looking at the port, such as stty). A session ends when the closes seen catch
    // up with the openings, or when the line hangs up. Two openings with no receive()
    // between them may count as one (the kernel's watch merges identical events).
    struct host_activity {
        std::uint64_t sessions = 0;
        std::uint64_t other_openings = 0;
    };
    [[nodiscard]] virtual host_activity hosts() const { return {}; }
    // What hosts did during the last receive(), in order with the bytes it appended, on a
    // port that tells sessions (a pseudo-terminal). A session begins only at an opening
    // that found nobody holding the port; what the host sent before closing is read before
    // the close is told, so that each session's bytes stay in it. Where one read may hold
    // the bytes of several sessions (a host that closed and opened again faster than the
    // port is read), a `mixed` mark says so before them: they are placed in the session
    // that held the port when they were read, or failing one the last that closed.
    struct host_mark {
        enum class kind : std::uint8_t {
            opened,        // a session begins
            closed,        // the session's host closed the port
            other_opened,  // another program opened it while a host held it: nothing ends
            mixed,         // the next `size` bytes may come from any of `sessions` sessions
        };
        kind what = kind::opened;
        std::size_t at = 0;  // bytes this receive() appended before the mark
        std::size_t size = 0;
        std::size_t sessions = 0;
    };
    // Whether this port tells sessions by marks; where it does not, a host counts as there
    // while receive() says ok.
    [[nodiscard]] virtual bool tells_sessions() const { return false; }
    [[nodiscard]] virtual std::span<const host_mark> marks() const { return {}; }
    // Ends a receive() that is waiting now or starts later, once, from another thread: a
    // prompt stop. Where it is not supported the wait runs to its time-out.
    virtual void wake() {}
};

struct pty_options {
    // Puts the host's end in raw mode at 115200 before any host opens it, so that nothing
    // the device sends is translated before the host sets the line up. False leaves the
    // system's defaults (canonical, echo, XON/XOFF), for tests of what a library sets.
    bool raw_host_end = true;
    // How long a write waits for a host that does not read before the rest is dropped.
    millis send_patience{100};
    // Under Wine only, which has no pseudo-terminals of its own: pty_pair.sh (a Linux path),
    // which makes a socat pair in a directory of its own under `pair_root` (a Linux
    // directory). Empty: no pair can be made, as on Windows itself.
    std::string pair_script;
    std::string pair_root;
};

// Creates a pseudo-terminal (under Wine a socat pair, see pty_options) and holds its
// device end; the host opens host_name(). Null with `error` set where there are none
// (Windows) or none can be made.
std::unique_ptr<device_port> open_pty(const pty_options& options, std::string& error);
inline std::unique_ptr<device_port> open_pty(std::string& error) { return open_pty(pty_options{}, error); }

// Opens an existing serial port for the device side: 115200 8N1, raw, for exclusive use
// as the libraries take theirs. On failure `error` gives the system's reason.
std::unique_ptr<device_port> open_named_port(const std::string& name, std::string& error);

// The host's end of a pseudo-terminal, held open by a party that plays neither end (a test
// that watches what reaches the host, or presets the port's settings). While it is held
// the line never hangs up between a host's opens.
class host_end {
public:
    // Null with `error` set when `name` cannot be opened.
    static std::unique_ptr<host_end> open(const std::string& name, std::string& error);
    ~host_end();
    host_end(const host_end&) = delete;
    host_end& operator=(const host_end&) = delete;

    // The open end: a descriptor on POSIX, a HANDLE value on Windows (HandleToLong).
    [[nodiscard]] int native() const noexcept { return native_; }
    // Bytes that have reached the host's end and wait there unread.
    [[nodiscard]] std::size_t queued() const;
    // Holds or releases the line towards the device, as flow control does: while held,
    // nothing a host writes on this terminal moves, and its writes wait out their
    // time-outs. False when the terminal refused.
    bool hold_output(bool hold);

private:
    explicit host_end(int native) : native_(native) {}
    int native_;
};

}  // namespace zk::line
