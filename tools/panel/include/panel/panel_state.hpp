// What the panel knows and tells its pages: the latest of each kind of news (armed,
// controller, uploads), the recent calls, frames and positions, and an ordered stream of
// events that each page follows from a snapshot on. Shared by the device threads, the sim
// trace and the server's connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace zk::panel {

class panel_state {
public:
    explicit panel_state(zk::host::json setup);
    // What the session is made of (ports, limits), part of every snapshot.
    void set_setup(zk::host::json setup);

    // Seconds since the panel started, the time stamp of everything it reports.
    [[nodiscard]] double now() const;

    // An event for the pages. "call", "frame", "position" and "notice" are kept as recent
    // history; of the other kinds only the latest counts.
    void publish(const std::string& kind, zk::host::json data);

    // What a page starts from, and the number of the last event it covers.
    std::pair<zk::host::json, std::uint64_t> snapshot() const;
    // The events after `cursor`, as server-sent event text, waiting at most `timeout` for
    // one; moves the cursor on. `lost` is set when the page fell so far behind that some
    // were dropped: it then needs a new snapshot.
    std::vector<std::string> events_after(std::uint64_t& cursor, std::chrono::milliseconds timeout, bool& lost);
    // Wakes every waiting page (the panel is stopping).
    void wake_all();

    [[nodiscard]] bool armed() const;
    void set_armed(bool on, const std::string& why);
    // Called, outside the lock, each time the controls go from armed to disarmed, and when
    // the last page goes while they are disarmed: each time whatever is still switched on
    // should go off.
    void on_disarm(std::function<void(const std::string& why)> fn);

    // ---- Pages and their leases ----
    // A page is the page's own script: it renews a lease under an id it made up, every
    // second, while it is in view. The controls arm only for a page that holds a live lease
    // and stay armed while any page does; when no visible page has renewed for lease_time
    // (a closed, hung or stopped page; a hidden tab, whose stop bar is not in view and whose
    // timers the browser throttles), they are disarmed. An event stream alone, read or not,
    // is no page.
    static constexpr std::chrono::milliseconds lease_time{3000};
    static constexpr std::size_t max_leases = 64;  // beyond: the longest unrenewed goes

    // Renews the page's lease, or with `visible` false ends it; returns whether the
    // controls are armed afterwards.
    bool renew_lease(const std::string& page, bool visible);
    // Arms the controls for a page that holds a live lease; false when it holds none.
    bool arm_for(const std::string& page, const std::string& why);
    // Ends the leases not renewed within lease_time; called every so often.
    void expire_leases();
    // When the latest live lease was renewed; empty when none is live.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_renewal() const;
    // Waits at most `timeout` for a renewal after `after`; whether one came.
    bool wait_for_renewal(std::chrono::steady_clock::time_point after, std::chrono::milliseconds timeout);

    // Event streams open (one per browser, shared by its tabs); when the last one goes,
    // the controls are disarmed as well, so that an armed panel left behind in a closed
    // tab cannot be driven.
    void page_joined();
    void page_left();

private:
    void publish_locked(const std::string& kind, zk::host::json data);
    // After a lease ended: with none left, disarm (or, disarmed, hand on the occasion).
    void leases_changed(std::unique_lock<std::mutex>& lock, const std::string& why);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    zk::host::json setup_;
    zk::host::json latest_ = zk::host::json::object();
    std::deque<zk::host::json> calls_, frames_, positions_, notices_;
    std::deque<std::pair<std::uint64_t, std::string>> events_;
    std::uint64_t sequence_ = 0;
    bool armed_ = false;
    int pages_ = 0;
    std::map<std::string, std::chrono::steady_clock::time_point> leases_;  // page: last renewal
    std::condition_variable renewed_;
    std::function<void(const std::string&)> on_disarm_;
    std::uint64_t wakes_ = 0;
};

}  // namespace zk::panel
