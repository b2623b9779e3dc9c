/*
 * Keeps the state shown to the panel's pages and decides when the controls stay armed. Published
 * items are stored by kind, numbered in one sequence and queued as event text; snapshot returns
 * the stored state with its sequence number, which can serve as the first cursor for events_after.
 * Arming through arm_for needs a fresh lease, which pages keep alive with renew_lease. Losing the
 * last lease or the last page disarms the controls and runs the on_disarm callback. One mutex
 * guards the shared state, and the callback runs after it is released so that it may call back in.
 */
#include "panel/panel_state.hpp"

#include <algorithm>

namespace zk::panel {
namespace {

using zk::host::json;

constexpr std::size_t kept_calls = 200;
constexpr std::size_t kept_frames = 300;
constexpr std::size_t kept_positions = 600;  // a minute of uploads at 10 a second
constexpr std::size_t kept_notices = 50;
// Sets how far a reader may fall behind before events_after reports a loss.
constexpr std::size_t kept_events = 2000;

void keep(std::deque<json>& ring, json item, std::size_t limit) {
    ring.push_back(std::move(item));
    while (ring.size() > limit) {
        ring.pop_front();
    }
}

json array_of(const std::deque<json>& ring) { return json(std::vector<json>(ring.begin(), ring.end())); }

}  // namespace

panel_state::panel_state(json setup) : setup_(std::move(setup)) {
    // Gives a snapshot an armed entry even before the first change of state.
    latest_["armed"] = json{{"armed", false}, {"why", "the controls start disarmed"}};
}

void panel_state::set_setup(json setup) {
    const std::lock_guard lock(mutex_);
    setup_ = std::move(setup);
}

double panel_state::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void panel_state::publish(const std::string& kind, json data) {
    const std::lock_guard lock(mutex_);
    publish_locked(kind, std::move(data));
}

// The caller must hold mutex_, which is not recursive; set_armed and arm_for come here directly
// because they already hold it.
void panel_state::publish_locked(const std::string& kind, json data) {
    if (kind == "call") {
        keep(calls_, data, kept_calls);
    } else if (kind == "frame") {
        keep(frames_, data, kept_frames);
    } else if (kind == "position") {
        keep(positions_, data, kept_positions);
    } else if (kind == "notice") {
        keep(notices_, data, kept_notices);
    } else {
        // Other kinds have no history: a new item replaces the last one of its kind.
        latest_[kind] = data;
    }
    ++sequence_;
    // One event per line of `data:`; a JSON dump has no line breaks.
    events_.emplace_back(sequence_, "id: " + std::to_string(sequence_) + "\nevent: " + kind + "\ndata: " +
                                        data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
    while (events_.size() > kept_events) {
        events_.pop_front();
    }
    changed_.notify_all();
}

std::pair<json, std::uint64_t> panel_state::snapshot() const {
    const std::lock_guard lock(mutex_);
    json s = setup_;
    s["latest"] = latest_;
    s["calls"] = array_of(calls_);
    s["frames"] = array_of(frames_);
    s["positions"] = array_of(positions_);
    s["notices"] = array_of(notices_);
    s["now"] = now();
    s["sequence"] = sequence_;
    // State and number are copied under one lock, so reading on from this number neither skips nor
    // repeats an event.
    return {s, sequence_};
}

// Waits until there is something newer than cursor, wake_all is called or the timeout passes, then
// moves cursor to the newest event. An empty result with lost unset means that nothing new came.
std::vector<std::string> panel_state::events_after(std::uint64_t& cursor, std::chrono::milliseconds timeout,
                                                   bool& lost) {
    std::unique_lock lock(mutex_);
    // The count is compared with its value on entry, so earlier wake-ups do not end this wait.
    const auto wakes = wakes_;
    changed_.wait_for(lock, timeout, [&] { return sequence_ > cursor || wakes_ != wakes; });
    std::vector<std::string> out;
    // With cursor 10, an oldest kept event of 11 continues without a gap, but 12 means that 11 has
    // been dropped.
    lost = !events_.empty() && events_.front().first > cursor + 1;
    if (lost) {
        // The remaining events would leave a hole, so none are returned and the cursor skips to
        // the present; the reader needs a new snapshot to catch up.
        cursor = sequence_;
        return out;
    }
    for (const auto& [number, text] : events_) {
        if (number > cursor) {
            out.push_back(text);
        }
    }
    cursor = sequence_;
    return out;
}

void panel_state::wake_all() {
    const std::lock_guard lock(mutex_);
    // A notification alone would not end the wait in events_after, because its predicate would
    // still be false.
    ++wakes_;
    changed_.notify_all();
}

bool panel_state::armed() const {
    const std::lock_guard lock(mutex_);
    return armed_;
}

void panel_state::set_armed(bool on, const std::string& why) {
    std::function<void(const std::string&)> disarmed;
    {
        const std::lock_guard lock(mutex_);
        // Setting the same state again publishes nothing and does not run the callback.
        if (armed_ == on) {
            return;
        }
        armed_ = on;
        publish_locked("armed", json{{"armed", on}, {"why", why}, {"at", now()}});
        if (!on) {
            // Copied under the lock and called after it: a callback that used this object with
            // mutex_ held would deadlock.
            disarmed = on_disarm_;
        }
    }
    if (disarmed) {
        disarmed(why);
    }
}

bool panel_state::renew_lease(const std::string& page, bool visible) {
    std::unique_lock lock(mutex_);
    const auto it = leases_.find(page);
    if (!visible) {
        if (it != leases_.end()) {
            leases_.erase(it);
            leases_changed(lock, "the page was hidden: its stop bar is not in view");
        }
        // leases_changed releases the lock when no lease is left. If other leases remain the lock
        // is still held, and calling armed() would lock the mutex twice.
        return lock.owns_lock() ? armed_ : armed();
    }
    // A new page at the limit pushes out the lease renewed longest ago; a page that already has a
    // lease displaces nobody.
    if (it == leases_.end() && leases_.size() >= max_leases) {
        leases_.erase(std::min_element(leases_.begin(), leases_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    leases_[page] = std::chrono::steady_clock::now();
    renewed_.notify_all();
    return armed_;
}

bool panel_state::arm_for(const std::string& page, const std::string& why) {
    const std::lock_guard lock(mutex_);
    const auto it = leases_.find(page);
    // The age is checked here too, since an old lease stays in the map until expire_leases runs.
    // Check and arming share one lock, so the lease cannot be removed between them.
    if (it == leases_.end() || std::chrono::steady_clock::now() - it->second > lease_time) {
        return false;
    }
    if (!armed_) {
        armed_ = true;
        publish_locked("armed", json{{"armed", true}, {"why", why}, {"at", now()}});
    }
    return true;
}

void panel_state::expire_leases() {
    std::unique_lock lock(mutex_);
    const auto oldest = std::chrono::steady_clock::now() - lease_time;
    const auto before = leases_.size();
    std::erase_if(leases_, [&](const auto& l) { return l.second < oldest; });
    if (leases_.size() != before) {
        leases_changed(lock,
                       "the page stopped renewing its lease (" + std::to_string(lease_time.count() / 1000) + " s)");
    }
}

// Expects the lock held. It returns with the lock still held if leases remain and released if none
// do, so callers must check before touching shared state again.
void panel_state::leases_changed(std::unique_lock<std::mutex>& lock, const std::string& why) {
    if (!leases_.empty()) {
        return;
    }
    const bool was_armed = armed_;
    const auto disarmed = on_disarm_;
    lock.unlock();
    if (was_armed) {
        set_armed(false, why);
    } else if (disarmed) {
        disarmed(why);  // whatever is still on goes off, armed or not
    }
}

std::optional<std::chrono::steady_clock::time_point> panel_state::last_renewal() const {
    const std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> latest;
    for (const auto& [page, at] : leases_) {
        if (!latest || at > *latest) {
            latest = at;
        }
    }
    return latest;
}

bool panel_state::wait_for_renewal(std::chrono::steady_clock::time_point after, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return renewed_.wait_for(lock, timeout, [&] {
        // The comparison is strict, and a renewal made before the call but later than `after` ends
        // the wait at once.
        return std::any_of(leases_.begin(), leases_.end(), [&](const auto& l) { return l.second > after; });
    });
}

void panel_state::on_disarm(std::function<void(const std::string& why)> fn) {
    const std::lock_guard lock(mutex_);
    on_disarm_ = std::move(fn);
}

void panel_state::page_joined() {
    const std::lock_guard lock(mutex_);
    ++pages_;
}

void panel_state::page_left() {
    bool last = false;
    bool was_armed = false;
    std::function<void(const std::string&)> disarmed;
    {
        const std::lock_guard lock(mutex_);
        // Relies on one page_left for each page_joined; an extra or missing call would keep the
        // count from reaching zero at the right time.
        last = --pages_ == 0;
        was_armed = armed_;
        disarmed = on_disarm_;
    }
    if (last && was_armed) {
        set_armed(false, "the last page closed");
    } else if (last && disarmed) {
        disarmed("the last page closed");  // whatever is still on goes off, armed or not
    }
}

}  // namespace zk::panel
