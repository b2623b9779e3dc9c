// zkctl's printing: call lines, results, notes and simulator trace lines, one whole line
// at a time, from the main thread and the simulator's thread alike.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "host/report.hpp"

namespace zk::host {

class output {
public:
    explicit output(bool json) : json_(json) {}

    [[nodiscard]] bool json() const noexcept { return json_; }

    // Before a call: "focus_laser_on(50)" (text form only).
    void calling(const call_report& r) const;
    // After it: the result, error and record (text), or the JSON object.
    void result(const call_report& r) const;
    // Progress for a person ("waiting ..."): standard error, text form only.
    void note(const std::string& text) const;
    // A heading of the demo (text form only).
    void heading(const std::string& text) const;
    // A simulator trace line: standard error, so that standard output stays parseable.
    void trace(const std::string& line) const;
    // Called after each call, before its result is printed: lets a simulator trace the
    // frames of the call first. Cleared with an empty function.
    void set_settle(std::function<void()> settle) { settle_ = std::move(settle); }
    void settle() const {
        if (settle_) {
            settle_();
        }
    }
    // The demo's transcript: notes and trace lines on standard output, in order with the calls.
    void set_transcript(bool on) noexcept { transcript_ = on; }

private:
    [[nodiscard]] std::FILE* side_stream() const { return transcript_ && !json_ ? stdout : stderr; }

    bool json_;
    bool transcript_ = false;
    std::function<void()> settle_;
};

}  // namespace zk::host
