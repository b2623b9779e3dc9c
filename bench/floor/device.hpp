// The device end of a benchmark line: a pseudo-terminal from the simulators
// (zk::line::open_pty) whose device side is played here. The focus controller acknowledges
// every command after `ack_delay`, answers 0xF5 with its system information after
// `sys_info_delay` and 0xA1 with the outcome `outcome_delay` after the acknowledgement.
// The platform only takes in what it gets, reading in bulk every 20 ms, so that a burst
// of moves wakes no reader on its way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line/device_port.hpp"

namespace zk::bench {

using bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& what);

class bench_device {
public:
    enum class kind { focus, axis };

    explicit bench_device(kind k);
    ~bench_device();
    bench_device(const bench_device&) = delete;
    bench_device& operator=(const bench_device&) = delete;

    [[nodiscard]] const std::string& port() const { return port_->host_name(); }
    // Bytes taken in so far, counted once their frames are whole.
    [[nodiscard]] std::size_t received() const { return received_; }
    // The last whole frame the host wrote.
    [[nodiscard]] bytes last_frame() const;

    void set_ack_delay(std::chrono::milliseconds d) { ack_delay_ms_ = static_cast<int>(d.count()); }
    void set_outcome_delay(std::chrono::milliseconds d) { outcome_delay_ms_ = static_cast<int>(d.count()); }
    void set_sys_info_delay(std::chrono::milliseconds d) { sys_info_delay_ms_ = static_cast<int>(d.count()); }

    // Bytes towards the host now, and a little time for the line to carry them.
    void send_and_settle(const bytes& data);
    // Bytes towards the host `delay` from now, from a thread of their own.
    void send_after(const bytes& data, std::chrono::milliseconds delay);

private:
    void run();
    void answer(std::uint8_t command);

    kind kind_;
    std::unique_ptr<zk::line::device_port> port_;
    std::unique_ptr<zk::line::host_end> keeper_;  // so that the line never hangs up between openers
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> received_{0};
    std::atomic<int> ack_delay_ms_{0};
    std::atomic<int> outcome_delay_ms_{50};
    std::atomic<int> sys_info_delay_ms_{0};
    mutable std::mutex mutex_;
    bytes last_frame_;
    std::thread timed_;
    std::thread thread_;
};

// The frames the device sends.
constexpr std::uint8_t focus_header = 0x5A;
constexpr std::uint8_t axis_header = 0x3C;
constexpr std::uint8_t device_direction = 0x00;
constexpr std::uint8_t code_single_focus = 0xA1;
constexpr std::uint8_t code_sys_info = 0xF5;

bytes sys_info_frame();
bytes result_frame();
bytes upload_frame();

void sleep_ms(std::uint32_t ms);

}  // namespace zk::bench
