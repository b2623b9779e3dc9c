// What the two simulated devices have in common: device time, timed writes, the fault
// modes, the trace, the schedule of unasked frames, and the scanner that finds the host's
// frames in received bytes.
//
// The models are pure: they are fed bytes with the time they arrived and hand back the
// writes that are due at a given time. They never read a clock, sleep or touch a port, so
// a test can drive them with any chunking and any timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line/frames.hpp"
#include "link/frame.hpp"
#include "link/frame_bytes.hpp"

namespace zk::sim {

// The models speak the line's words: its bytes, its time unit (device time counts
// milliseconds since the device started) and its ways of travel.
using zk::line::bytes;
using zk::line::device_direction;
using zk::line::millis;
using zk::line::travel;

// One write to the line, due at a device time.
struct write_out {
    millis due{};
    bytes data{};
};

// One frame that crossed the line, for the trace.
struct trace_event {
    millis at{};
    travel way = travel::to_device;
    bytes frame{};       // as it crossed the line: a damaged CRC shows as damaged
    std::string note{};  // what the device made of it or did to it; may be empty
};

// Ways to misbehave, to rehearse a faulty device. Both devices apply them to every frame
// they send.
struct fault_config {
    bool silent = false;        // send nothing at all (received frames still count)
    bool refuse = false;        // focus: every acknowledgement has status 0; axis: moves are not applied
    double corrupt_rate = 0.0;  // 0..1: this share of the frames written, chosen pseudo-randomly, get a damaged CRC
    std::uint64_t seed = 1;     // of that choice: the same seed damages the same frames of the same run
    bool split = false;         // every frame goes out in two writes, split_gap apart
    millis split_gap{30};
    std::size_t noise = 0;  // junk bytes written just before every frame
    millis delay{0};        // added to the time of every frame sent
};

// Plans the writes of one device: applies the fault modes to each frame, keeps the writes
// in time order and records the trace of what was sent. The line carries one frame at a
// time, as a device's UART does: a frame split in two writes keeps it until its second
// half is out, and a frame that falls due meanwhile waits until then.
class outbox {
public:
    // Sends `frame` at `due` (plus the configured delay). Frames with a tag can be
    // withdrawn while they wait.
    void send(const fault_config& faults, bytes frame, millis due, std::string note = {}, int tag = 0);
    // Withdraws every waiting frame with this tag.
    void cancel(int tag);
    // The writes due at or before `now`, in time order (sends at one time keep their order).
    // A write that waited for the line has the time it went out as its due time.
    std::vector<write_out> take_due(millis now);
    [[nodiscard]] std::optional<millis> next_due() const;

    void trace(trace_event event) { trace_.push_back(std::move(event)); }
    std::vector<trace_event> take_trace();

private:
    struct pending {
        millis due{};
        bytes data{};
        bytes second{};  // split: the frame's second half, `gap` after the first write
        millis gap{};
        int tag = 0;
        trace_event sent;  // traced when the frame goes out
        double corrupt_rate = 0.0;
        std::uint64_t seed = 0;
    };
    // Whether the frame going out now gets a damaged CRC: decided as it is written, so that
    // withdrawn frames take no share and a periodic host cannot fall in step with it.
    bool damage_now(double rate, std::uint64_t seed);
    // The second half of a split frame whose first half is out: the line is held for it.
    struct holding {
        millis due{};
        bytes data{};
    };
    std::vector<pending> pending_;
    std::optional<holding> holding_;
    std::vector<trace_event> trace_;
    std::optional<std::uint64_t> seeded_;
    std::uint64_t random_state_ = 0;
    std::uint32_t noise_state_ = 0x2545F491U;
};

// The frames a device sends unasked, one every `period`; a period of 0 sends none. The
// period is passed on every call, so a change to a device's configuration counts at once.
class periodic_schedule {
public:
    explicit periodic_schedule(millis first = millis{0}) : next_(first) {}
    // True when a frame falls due at `now`. The schedule then moves on one period, and
    // after a stall to one period after `now`, so that no burst of late frames follows.
    bool due(millis period, millis now);
    // The earlier of `other` and the next frame of the schedule.
    [[nodiscard]] std::optional<millis> earliest(millis period, std::optional<millis> other) const;

private:
    millis next_;
};

// A frame the scanner found in what the host sent.
struct host_frame {
    bytes raw;  // exactly length + 6 bytes
    bool crc_ok = false;
    link_frame frame;
};

// Finds the host's frames (direction 0x01) in a byte stream that arrives in pieces.
// A candidate starts with the expected header byte (any byte when none is set), has
// direction 0x01, claims at most `max_payload` bytes and, when a plausibility check of
// command and length is given, passes it. A candidate with a bad CRC is reported and the scan resumes
// one byte after its start, so a real frame inside it is still found. An incomplete
// candidate is held until its bytes arrive, or dropped when nothing has come for
// `stale_after`.
class host_frame_scanner {
public:
    static constexpr std::size_t max_payload = 32;
    static constexpr millis stale_after{200};
    // Whether a frame with this command and payload length may be one the device reads.
    using frame_plausible = bool (*)(std::uint8_t command, std::size_t length);

    explicit host_frame_scanner(std::optional<std::uint8_t> header, frame_plausible plausible = nullptr)
        : header_(header), plausible_(plausible) {}

    std::vector<host_frame> feed(std::span<const std::uint8_t> chunk, millis now);
    [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    std::optional<std::uint8_t> header_;
    frame_plausible plausible_;
    bytes buffer_;
    millis last_{0};
};

// One simulated device as the serving loop sees it.
class sim_device {
public:
    virtual ~sim_device() = default;
    // Bytes from the host that arrived at `now`.
    virtual void feed(std::span<const std::uint8_t> chunk, millis now) = 0;
    // Writes due at or before `now`, periodic frames included.
    virtual std::vector<write_out> take_due(millis now) = 0;
    // When something next falls due; empty when nothing is planned.
    [[nodiscard]] virtual std::optional<millis> next_due() const = 0;
    virtual std::vector<trace_event> take_trace() = 0;
    // The decoded form of a traced frame: names, header, direction, length, payload, CRC.
    [[nodiscard]] virtual std::string describe(const trace_event& event) const = 0;
};

// A trace line: time in seconds, direction of travel, decoded frame, note.
std::string trace_line(const trace_event& event, const sim_device& device);

// The same as a line of a recorded trace, which can be played back (zkdev --trace; the
// format is line/trace.hpp's).
std::string record_event_line(const trace_event& event, const sim_device& device);

}  // namespace zk::sim
