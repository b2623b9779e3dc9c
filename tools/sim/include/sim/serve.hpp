// Serving a simulated device on a real line: the device end of a port, and the loop that
// feeds the model what arrives and writes what falls due.
//
// Platform files: serve_posix.cpp (a pseudo-terminal the simulator creates, or an existing
// terminal device by name), serve_win32.cpp (an existing COM port by name, for example one
// end of a virtual null-modem pair).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/device.hpp"

namespace zk::sim {

// The device's end of a line.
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
    // Writes all of `data`. False when the line refused it; a host that does not read is
    // given a short while and then loses the rest, as it would on a real line.
    virtual bool send(std::span<const std::uint8_t> data) = 0;
    // The name a host opens to reach the device.
    [[nodiscard]] virtual const std::string& host_name() const = 0;
};

// Creates a pseudo-terminal and holds its controlling end; the host opens host_name().
// Null with `error` set where there are none (Windows) or none can be made.
std::unique_ptr<device_port> open_pty(std::string& error);

// Opens an existing serial port for the device side: 115200 8N1, raw.
std::unique_ptr<device_port> open_named_port(const std::string& name, std::string& error);

// Runs one device on one port until told to stop. The device is only touched under the
// server's lock, so another thread may reconfigure it between steps with with_device().
class server {
public:
    using trace_sink = std::function<void(const std::string& line)>;

    // `sink` gets one line per traced frame, and a line when a host opens or closes the
    // port; null for no trace.
    server(device_port& port, sim_device& device, trace_sink sink = {});

    // Serves until `stop` is set (noticed within 50 ms). False when the port failed.
    bool run(const std::atomic<bool>& stop);

    template <class Change>
    void with_device(Change&& change) {
        const std::lock_guard lock(mutex_);
        change(device_);
    }

    // Waits until the loop has gone round twice more (at most `limit`): whatever the host
    // wrote before the call has then been read, answered when due, and traced.
    void settle(millis limit = millis{500});

private:
    device_port& port_;
    sim_device& device_;
    trace_sink sink_;
    std::mutex mutex_;
    std::condition_variable turned_;
    std::uint64_t turns_ = 0;
};

// A server on its own thread, for hosts that run in the same process (tests, zkctl --sim).
class background_server {
public:
    background_server(device_port& port, sim_device& device, server::trace_sink sink = {});
    ~background_server();
    background_server(const background_server&) = delete;
    background_server& operator=(const background_server&) = delete;

    template <class Change>
    void with_device(Change&& change) {
        server_.with_device(std::forward<Change>(change));
    }
    void settle() { server_.settle(); }
    void stop();

private:
    server server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zk::sim
