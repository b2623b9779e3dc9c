// The virtual serial line: the line layer's device port and the simulators' serving loop,
// with a scripted device on it that records what the library writes and sends what the
// test planned.
#include "virtual_serial_line.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "line/device_port.hpp"
#include "sim/serve.hpp"

#ifndef ZK_PTY_PAIR_SCRIPT
#error "ZK_PTY_PAIR_SCRIPT must name pty_pair.sh (a Linux path), which makes the lines under Wine"
#endif
#ifndef ZK_PTY_ROOT
#error "ZK_PTY_ROOT must name the Linux directory that holds the lines under Wine"
#endif

namespace zk::test {
namespace {

using zk::sim::millis;

// The loop looks at the script at least this often, so that a send planned from the
// test's thread goes out at most this late.
constexpr millis longest_wait{5};
// A library that does not read is waited for this long before the rest of a send is lost.
constexpr millis send_patience{10000};

// The device end's script. The serving loop calls the sim_device side under its own
// lock; the test's thread plans sends and reads what arrived under this object's lock.
class script final : public zk::sim::sim_device {
public:
    // Records the chunk, collects the armed and the responder's replies, plans them, wakes
    // wait_received, and last hands the chunk to the model. Replies count from `now`: with a 50 ms
    // delay and a responder that takes 20 ms, the reply is still due 50 ms after the arrival.
    void feed(std::span<const std::uint8_t> chunk, millis now) override {
        const bytes written(chunk.begin(), chunk.end());
        std::vector<timed_bytes> replies;
        std::function<std::vector<timed_bytes>(const bytes&)> responder;
        {
            const std::lock_guard lock(mutex_);
            received_.insert(received_.end(), written.begin(), written.end());
            // One batch is used up per call, whatever the chunk's size, so a write that arrives in
            // two chunks takes two batches.
            if (!armed_.empty()) {
                replies = std::move(armed_.front());
                armed_.erase(armed_.begin());
            }
            // Copied under the lock, so that set_responder can replace the original while this
            // copy runs.
            responder = responder_;
        }
        // Outside the lock: a responder may take its time, and may call back into the line.
        if (responder) {
            auto more = responder(written);
            replies.insert(replies.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
        {
            const std::lock_guard lock(mutex_);
            for (auto& r : replies) {
                // The empty action marks the entry as a send; take_due tells the two kinds apart
                // by it.
                pending_.push_back({now + r.delay, std::move(r.data), {}});
            }
        }
        arrived_.notify_all();
        if (model_ != nullptr) {
            model_->feed(chunk, now);
        }
    }

    // Hands the loop the sends that are due and runs the actions that are due. The actions run
    // before the sends are returned, and so before the loop can write them.
    std::vector<zk::sim::write_out> take_due(millis now) override {
        std::vector<zk::sim::write_out> out;
        std::vector<std::function<void()>> actions;
        {
            const std::lock_guard lock(mutex_);
            // Stable, so that entries due at the same time keep the order in which they were
            // planned.
            std::stable_sort(pending_.begin(), pending_.end(),
                             [](const pending& a, const pending& b) { return a.due < b.due; });
            // An entry due exactly now counts as due: with entries at 10, 20 and 30 and now at 20,
            // the split falls on the 30.
            const auto split =
                std::find_if(pending_.begin(), pending_.end(), [now](const pending& p) { return p.due > now; });
            for (auto it = pending_.begin(); it != split; ++it) {
                if (it->action) {
                    actions.push_back(std::move(it->action));
                } else {
                    out.push_back({it->due, std::move(it->data)});
                }
            }
            pending_.erase(pending_.begin(), split);
        }
        // Run after mutex_ is released, because an action that planned another send would
        // otherwise lock it a second time.
        for (const auto& action : actions) {
            action();
        }
        if (model_ != nullptr) {
            auto more = model_->take_due(now);
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
            // Merges both sources by due time; on a tie the scripted send goes ahead of the
            // model's.
            std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.due < b.due; });
        }
        return out;
    }

    // Earliest due time of the model and the script, or nothing when neither has any. The pending
    // list is sorted only in take_due, so the whole of it has to be searched.
    [[nodiscard]] std::optional<millis> next_due() const override {
        std::optional<millis> next = model_ != nullptr ? model_->next_due() : std::nullopt;
        const std::lock_guard lock(mutex_);
        for (const auto& p : pending_) {
            if (!next || p.due < *next) {
                next = p.due;
            }
        }
        return next;
    }

    std::vector<zk::sim::trace_event> take_trace() override {
        return model_ != nullptr ? model_->take_trace() : std::vector<zk::sim::trace_event>{};
    }

    [[nodiscard]] std::string describe(const zk::sim::trace_event& event) const override {
        return model_ != nullptr ? model_->describe(event) : zk::to_hex(event.frame);
    }

    // Under the serving loop's lock.
    void attach(zk::sim::sim_device* model) { model_ = model; }
    [[nodiscard]] zk::sim::sim_device* model() const { return model_; }

    // From any thread.
    void plan(millis due, bytes data, std::function<void()> action = {}) {
        const std::lock_guard lock(mutex_);
        pending_.push_back({due, std::move(data), std::move(action)});
    }
    // Batches are used in the order they were armed. An empty one still uses up a write, which
    // then gets no armed reply.
    void arm(std::vector<timed_bytes> replies) {
        const std::lock_guard lock(mutex_);
        armed_.push_back(std::move(replies));
    }
    void set_responder(std::function<std::vector<timed_bytes>(const bytes&)> responder) {
        const std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    bytes received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }
    // Counts from the last clear_received, not from the call, so bytes that arrived earlier can
    // satisfy it at once. A time-out is not reported; the caller sees it as a shorter result.
    bytes wait_received(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
        return received_;
    }
    void clear_received() {
        const std::lock_guard lock(mutex_);
        received_.clear();
    }

private:
    struct pending {
        millis due;
        bytes data;
        std::function<void()> action;  // instead of data: something the line does at `due`
    };

    // Guards received_, pending_, armed_ and responder_; mutable because const readers such as
    // next_due lock it too.
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    bytes received_;
    std::vector<pending> pending_;
    std::vector<std::vector<timed_bytes>> armed_;
    std::function<std::vector<timed_bytes>(const bytes&)> responder_;
    zk::sim::sim_device* model_ = nullptr;  // the serving loop's lock guards it
};

}  // namespace

struct virtual_serial_line::device_end {
    script device;
    std::unique_ptr<zk::line::device_port> port;
    std::unique_ptr<zk::line::host_end> terminal;
    std::unique_ptr<zk::sim::background_server> server;

    std::mutex port_mutex;  // a send from the test's thread against close_device_end
    bool closed = false;

    mutable std::mutex trace_mutex;
    std::vector<std::string> trace;
};

virtual_serial_line::virtual_serial_line() : end_(std::make_unique<device_end>()) {
    zk::line::pty_options options;
    options.raw_host_end = false;
    options.send_patience = send_patience;
    options.pair_script = ZK_PTY_PAIR_SCRIPT;
    options.pair_root = ZK_PTY_ROOT;
    std::string error;
    end_->port = zk::line::open_pty(options, error);
    if (!end_->port) {
        throw std::runtime_error("virtual_serial_line: " + error);
    }
    port_name_ = end_->port->host_name();
    // Held open so that the terminal end never hangs up between the library's opens.
    end_->terminal = zk::line::host_end::open(port_name_, error);
    if (!end_->terminal) {
        throw std::runtime_error("virtual_serial_line: " + error);
    }
    auto* e = end_.get();
    end_->server = std::make_unique<zk::sim::background_server>(
        *end_->port, end_->device,
        [e](const std::string& line) {
            const std::lock_guard lock(e->trace_mutex);
            e->trace.push_back(line);
        },
        longest_wait);
}

virtual_serial_line::~virtual_serial_line() { close_device_end(); }

bytes virtual_serial_line::received() const { return end_->device.received(); }

bytes virtual_serial_line::wait_received(std::size_t count, std::chrono::milliseconds timeout) {
    return end_->device.wait_received(count, timeout);
}

void virtual_serial_line::clear_received() { end_->device.clear_received(); }

// The lock is held for the whole write, so the port cannot be closed in the middle of it. After
// the close a send does nothing and reports nothing.
void virtual_serial_line::send(const bytes& data) {
    const std::lock_guard lock(end_->port_mutex);
    if (!end_->closed) {
        end_->port->send(data);
    }
}

// The due time is on the server's clock, the one whose `now` the script is compared with.
void virtual_serial_line::send_after(std::chrono::milliseconds delay, bytes data) {
    end_->device.plan(end_->server->now() + delay, std::move(data));
}

void virtual_serial_line::reply_to_next_write(std::vector<timed_bytes> replies) {
    end_->device.arm(std::move(replies));
}

void virtual_serial_line::set_responder(std::function<std::vector<timed_bytes>(const bytes&)> responder) {
    end_->device.set_responder(std::move(responder));
}

void virtual_serial_line::hold_line(std::optional<std::chrono::milliseconds> release_after) {
    // Throws if the hold fails, since a test of write time-outs would mean nothing on a line that
    // still moves.
    if (!end_->terminal->hold_output(true)) {
        throw std::runtime_error("virtual_serial_line: the terminal refused to hold its output");
    }
    if (release_after) {
        auto* terminal = end_->terminal.get();
        // The release is an entry in the script with an action and no data, so take_due carries it
        // out at its time.
        end_->device.plan(end_->server->now() + *release_after, {}, [terminal] { terminal->hold_output(false); });
    }
}

void virtual_serial_line::release_line() { end_->terminal->hold_output(false); }

// Runs once: the flag is set under the lock, so a second call, such as the destructor's after an
// explicit close, returns at once. The terminal stays open, which keeps terminal_fd valid.
void virtual_serial_line::close_device_end() {
    {
        const std::lock_guard lock(end_->port_mutex);
        if (end_->closed) {
            return;
        }
        end_->closed = true;
    }
    // The server stops before the port it uses is destroyed, and without port_mutex held, because
    // a responder still running may call send, which needs that lock.
    end_->server->stop();
    end_->terminal->hold_output(false);  // so that the library's close does not wait on it
    const std::lock_guard lock(end_->port_mutex);
    end_->port.reset();
}

int virtual_serial_line::terminal_fd() const { return end_->terminal->native(); }

std::size_t virtual_serial_line::queued_at_terminal() const { return end_->terminal->queued(); }

void virtual_serial_line::attach(zk::sim::sim_device* model) {
    // Going through with_device changes the model pointer under the serving loop's lock, never
    // during a feed or take_due. The model is not owned and has to outlive its attachment.
    end_->server->with_device([&](zk::sim::sim_device&) { end_->device.attach(model); });
}

void virtual_serial_line::with_model(const std::function<void(zk::sim::sim_device&)>& change) {
    end_->server->with_device([&](zk::sim::sim_device&) {
        // With no model attached, `change` is not called and the caller is not told.
        if (auto* model = end_->device.model()) {
            change(*model);
        }
    });
}

std::vector<std::string> virtual_serial_line::trace() const {
    // Returns a copy made under the lock, so the caller can read it while the loop adds more
    // lines.
    const std::lock_guard lock(end_->trace_mutex);
    return end_->trace;
}

}  // namespace zk::test
