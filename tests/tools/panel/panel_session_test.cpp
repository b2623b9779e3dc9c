// The panel's session against the controller's simulator on a pseudo-terminal: the lease a
// page renews and what losing it does, and the undoing of what the panel switched on, each
// checked by the frames that reach the controller. POSIX only: the simulators need a
// pseudo-terminal (the tests skip where none can be made).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "host/sim_session.hpp"
#include "panel/panel.hpp"
#include "panel/panel_devices.hpp"
#include "panel/panel_routes.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_state.hpp"
#include "zorvane.h"

namespace zk::panel {
namespace {

using namespace std::chrono_literals;
using zk::host::json;

constexpr const char* page_id = "tab-0001";

// A panel session over a simulated controller, driven as the server drives its routes.
struct session {
    explicit session(const zk::sim::focus_config& config = {}) {
        std::string error;
        sim = zk::host::sim_session::start(
            config,
            [this](const std::string& line) {
                const std::lock_guard lock(mutex);
                lines.push_back(line);
            },
            error);
        if (!sim) {
            return;
        }
        focus = focus_init(sim->port_name().c_str());
        devices = std::make_unique<panel_devices>(state, focus, nullptr, std::nullopt);
        routes = std::make_unique<panel_routes>(state, *devices);
        devices->start();
        // The probe at the start reads the system information: the controller as found.
        EXPECT_TRUE(until([&] { return !commands().empty(); }));
    }
    ~session() {
        stop_page();
        if (devices) {
            devices->stop("the test ended");
        }
        focus_close(focus);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // A request as the server hands it on, answered as the server answers it.
    outcome post(const std::string& path, const std::string& body) {
        http_request r;
        r.method = "POST";
        r.path = path;
        r.target = path;
        r.headers["content-type"] = "application/json";
        r.body = body;
        auto reply = routes->handle(r);
        auto later = reply.busy_when_full ? reply.busy_when_full : reply.head_when_full;
        http_response answer = reply.head;
        if (later) {
            std::promise<http_response> done;
            later([&done](http_response a) { done.set_value(std::move(a)); });
            answer = done.get_future().get();
        }
        return {answer.status, json::parse(answer.body)};
    }
    outcome act(const std::string& body) { return post("/api/action", body); }

    // The page's script: a renewal every 500 ms while it runs.
    void start_page() {
        page = std::thread([this] {
            std::unique_lock lock(page_mutex);
            do {
                lock.unlock();
                post("/api/lease", std::string(R"({"page":")") + page_id + R"(","visible":true})");
                lock.lock();
            } while (!page_wake.wait_for(lock, 500ms, [this] { return page_gone; }));
        });
        EXPECT_TRUE(until([&] { return state.last_renewal().has_value(); }));
    }
    void stop_page() {
        {
            const std::lock_guard lock(page_mutex);
            page_gone = true;
            page_wake.notify_all();
        }
        if (page.joinable()) {
            page.join();
        }
    }
    void arm() {
        const auto o = act(std::string(R"({"action":"arm","armed":true,"page":")") + page_id + R"("})");
        ASSERT_EQ(o.status, 200) << o.body.dump();
    }

    // The commands that reached the controller, by name, with their payload.
    std::vector<std::string> commands() {
        const std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines) {
            const auto at = l.find("host>dev");
            if (at == std::string::npos) {
                continue;
            }
            const auto name_at = l.find_first_not_of(' ', at + 8);
            const auto name = l.substr(name_at, l.find("  ", name_at) - name_at);
            const auto payload_at = l.find("payload ");
            const auto payload = l.substr(payload_at + 8, l.find("  crc") - payload_at - 8);
            out.push_back(name + " " + payload);
        }
        return out;
    }
    std::vector<std::string> commands_after(std::size_t n) {
        auto all = commands();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
    }
    zk::sim::focus_device::state model() {
        zk::sim::focus_device::state out;
        sim->change<zk::sim::focus_device>([&](zk::sim::focus_device& d) { out = d.model(); });
        return out;
    }
    void change(const std::function<void(zk::sim::focus_config&)>& f) {
        sim->change<zk::sim::focus_device>([&](zk::sim::focus_device& d) { f(d.config()); });
    }
    json latest(const char* kind) { return state.snapshot().first["latest"].value(kind, json()); }

    // Wide margins: the machines are shared.
    static bool until(const std::function<bool()>& done, std::chrono::seconds within = 20s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
    std::unique_ptr<zk::host::sim_session> sim;
    focus_handle_t* focus = nullptr;
    panel_state state{json::object()};
    std::unique_ptr<panel_devices> devices;
    std::unique_ptr<panel_routes> routes;
    std::thread page;
    std::mutex page_mutex;
    std::condition_variable page_wake;
    bool page_gone = false;
};

#define NEED_SIM(s)                                                  \
    if (!(s).sim) {                                                  \
        GTEST_SKIP() << "no pseudo-terminal for the simulator here"; \
    }

TEST(PanelLease, ArmsOnlyForAPageThatHoldsALiveLease) {
    session s;
    NEED_SIM(s);
    auto o = s.act(R"({"action":"arm","armed":true,"page":"tab-0001"})");
    EXPECT_EQ(o.status, 409) << "no lease yet";
    EXPECT_NE(o.body["error"].get<std::string>().find("lease"), std::string::npos);

    o = s.post("/api/lease", R"({"page":"tab-0001","visible":true})");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, (json{{"ok", true}, {"armed", false}, {"lease_ms", 3000}}));
    EXPECT_EQ(s.act(R"({"action":"arm","armed":true,"page":"tab-9999"})").status, 409) << "another page's lease";
    EXPECT_EQ(s.act(R"({"action":"arm","armed":true,"page":"tab-0001"})").status, 200);
    EXPECT_TRUE(s.post("/api/lease", R"({"page":"tab-0001","visible":true})").body["armed"].get<bool>());

    // An event stream is no page: arming with one open and no lease is refused, as before.
    s.state.page_joined();
    o = s.post("/api/lease", R"({"page":"tab-0001","visible":false})");
    EXPECT_FALSE(o.body["armed"].get<bool>()) << "a hidden page keeps no lease";
    EXPECT_EQ(s.latest("armed").value("why", ""), "the page was hidden: its stop bar is not in view");
    EXPECT_EQ(s.act(R"({"action":"arm","armed":true,"page":"tab-0001"})").status, 409);
    s.state.page_left();
}

// A page that stops renewing loses the lease: the panel disarms, says why, and the laser
// goes off.
TEST(PanelLease, APageThatStopsRenewingIsDisarmedAndTheLaserGoesOff) {
    session s;
    NEED_SIM(s);
    s.start_page();
    s.arm();
    ASSERT_EQ(s.act(R"({"action":"laser_on","power":40})").status, 200);
    ASSERT_TRUE(s.model().laser_on);
    const auto before = s.commands().size();
    s.stop_page();
    EXPECT_TRUE(session::until([&] { return !s.model().laser_on; }));
    EXPECT_EQ(s.commands_after(before), std::vector<std::string>{"laser-off 01"});
    EXPECT_EQ(s.latest("armed"), (json{{"armed", false},
                                       {"why", "the page stopped renewing its lease (3 s)"},
                                       {"at", s.latest("armed")["at"]}}));
}

// Each row that switches something on, switched on from the panel and then disarmed: the
// frames that reach the controller are the catalogue's switch-off and nothing else, and the
// controller is back where it was (as its model shows). Meanwhile the page is told the
// laser may be on for the laser and the modes, not for the lift or the trigger.
TEST(PanelSwitchOff, DisarmingSendsTheCallThatUndoesEachRow) {
    struct row {
        const char* label;
        const char* action;
        std::vector<std::string> sent;  // at the disarm
        bool may_emit;                  // before it
    } rows[] = {
        {"the laser", R"({"action":"laser_on","power":40})", {"laser-off 01"}, true},
        {"continuous focus", R"({"action":"continuous_focus"})", {"power-off 01"}, true},
        {"continuous ranging", R"({"action":"continuous_range"})", {"power-off 01"}, true},
        {"the fixed cycle", R"({"action":"fixed_cycle","a":1,"b":2})", {"power-off 01"}, true},
        {"the automatic descent", R"({"action":"auto_descend"})", {"power-off 01"}, true},
        {"calibration mode", R"({"action":"calib_mode"})", {"power-off 01"}, true},
        {"the lift, put back to where the start found it",
         R"({"action":"lift","value":5})",
         {"lift-control 00"},
         false},
        {"the external trigger, which nothing undoes", R"({"action":"trigger_set"})", {}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        session s;
        NEED_SIM(s);
        s.start_page();
        s.arm();
        ASSERT_EQ(s.act(r.action).status, 200);
        EXPECT_EQ(s.latest("controller").value("may_emit", !r.may_emit), r.may_emit) << s.latest("controller").dump();
        EXPECT_EQ(s.latest("controller").value("left_on", json::array()).size(), 1U);
        const auto before = s.commands().size();
        ASSERT_EQ(s.act(R"({"action":"arm","armed":false})").status, 200);
        EXPECT_TRUE(session::until([&] { return s.latest("controller").value("switched_on", true) == false; }))
            << s.latest("controller").dump();
        std::this_thread::sleep_for(200ms);  // anything more would have been sent by now
        EXPECT_EQ(s.commands_after(before), r.sent);
        const auto m = s.model();
        EXPECT_FALSE(m.laser_on);
        EXPECT_EQ(m.mode, 0) << "idle";
        EXPECT_EQ(m.lift, 0);
    }
}

// Two things on at once go off laser first, and a success ends what it ends: after laser on
// and continuous focus, a power off from the page leaves nothing to undo.
TEST(PanelSwitchOff, UndoesTheLaserFirstAndNothingThatIsAlreadyOff) {
    session s;
    NEED_SIM(s);
    s.start_page();
    s.arm();
    ASSERT_EQ(s.act(R"({"action":"continuous_focus"})").status, 200);
    ASSERT_EQ(s.act(R"({"action":"laser_on","power":9})").status, 200);
    auto before = s.commands().size();
    ASSERT_EQ(s.act(R"({"action":"arm","armed":false})").status, 200);
    EXPECT_TRUE(session::until([&] { return s.commands_after(before).size() >= 2; }));
    EXPECT_EQ(s.commands_after(before), (std::vector<std::string>{"laser-off 01", "power-off 01"}));

    s.arm();
    ASSERT_EQ(s.act(R"({"action":"continuous_focus"})").status, 200);
    ASSERT_EQ(s.act(R"({"action":"power_off"})").status, 200);
    before = s.commands().size();
    ASSERT_EQ(s.act(R"({"action":"arm","armed":false})").status, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.commands_after(before), std::vector<std::string>{}) << "nothing was left on";
}

// A switch-off that fails keeps what it should have switched off: the last page closing
// while disarmed tries again, and so does the end of the panel.
TEST(PanelSwitchOff, AFailedSwitchOffIsTriedAgainAtTheNextOccasion) {
    session s;
    NEED_SIM(s);
    std::mutex m;
    std::vector<std::string> told;
    s.devices->tell = [&](const std::string& text) {
        const std::lock_guard lock(m);
        told.push_back(text);
    };
    s.start_page();
    s.arm();
    ASSERT_EQ(s.act(R"({"action":"laser_on","power":40})").status, 200);
    s.change([](zk::sim::focus_config& c) { c.status[0xA7] = 0; });  // laser off refused
    auto before = s.commands().size();
    ASSERT_EQ(s.act(R"({"action":"arm","armed":false})").status, 200);
    EXPECT_TRUE(session::until([&] { return s.commands_after(before).size() == 1; }));
    EXPECT_TRUE(s.model().laser_on);
    EXPECT_TRUE(s.latest("controller").value("switched_on", false)) << "still on: it failed";

    // The last page goes (its lease runs out) while disarmed: tried again, refused again.
    before = s.commands().size();
    s.stop_page();
    EXPECT_TRUE(session::until([&] { return s.commands_after(before).size() == 1; }));
    EXPECT_EQ(s.commands_after(before), std::vector<std::string>{"laser-off 01"});
    EXPECT_TRUE(s.model().laser_on);

    // The end of the panel: tried again, and now taken.
    s.change([](zk::sim::focus_config& c) { c.status.erase(0xA7); });
    before = s.commands().size();
    s.devices->stop("the panel ended");
    EXPECT_EQ(s.commands_after(before), std::vector<std::string>{"laser-off 01"});
    EXPECT_FALSE(s.model().laser_on);
    const std::lock_guard lock(m);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "could not switch the laser off (-6): disarmed from the page",
                        "could not switch the laser off (-6): the page stopped renewing its lease (3 s)",
                        "switched the laser off: the panel ended",
                    }));
}

// What certainly went nowhere (a port that is not open) leaves nothing on, and nothing is
// sent for it later; what was sent unacknowledged may be on and is switched off.
TEST(PanelSwitchOff, ACallThatMayHaveGoneThroughCountsAndOneThatCannotDoesNot) {
    session s;
    NEED_SIM(s);
    s.start_page();
    s.arm();
    s.change([](zk::sim::focus_config& c) { c.faults.silent = true; });
    EXPECT_EQ(s.act(R"({"action":"laser_on","power":40})").body["call"]["result"], ZORVANE_ERR_TIMEOUT);
    EXPECT_TRUE(s.latest("controller").value("switched_on", false)) << "unacknowledged: it may be on";
    s.change([](zk::sim::focus_config& c) { c.faults.silent = false; });
    auto before = s.commands().size();
    ASSERT_EQ(s.act(R"({"action":"arm","armed":false})").status, 200);
    EXPECT_TRUE(session::until([&] { return s.commands_after(before).size() == 1; }));
    EXPECT_EQ(s.commands_after(before), std::vector<std::string>{"laser-off 01"});

    // A port that is not open took nothing, so nothing can have switched on.
    EXPECT_FALSE(zk::host::may_have_switched_on(*zk::host::find_call("focus_laser_on"), ZORVANE_ERR_NOT_OPEN));
    EXPECT_TRUE(zk::host::may_have_switched_on(*zk::host::find_call("focus_laser_on"), ZORVANE_ERR_TIMEOUT));
}

TEST(PanelOptions, TheDemoLimitsOnlyWithTheSimulators) {
    struct row {
        const char* label;
        bool sim;
        std::vector<std::string> limits;
        std::optional<std::int32_t> x_max;  // empty: no limits
    } rows[] = {
        {"--sim alone: the demo's", true, {}, 10000},
        {"ports without --limits: none", false, {}, std::nullopt},
        {"--limits given", false, {"100", "-100", "100", "-100", "50", "0"}, 100},
        {"--sim with --limits: those given", true, {"200", "-200", "200", "-200", "50", "0"}, 200},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        panel_options o;
        o.sim = r.sim;
        o.limits_text = r.limits;
        const auto l = limits_of(o);
        EXPECT_EQ(l.has_value(), r.x_max.has_value());
        if (l && r.x_max) {
            EXPECT_EQ(l->x_max, *r.x_max);
        }
    }
}

#ifndef _WIN32
// A page whose process is stopped (SIGSTOP) while it holds an event stream it does not read
// and a lease on a kept connection: its socket stays open, its lease runs out, and the
// laser goes off.
TEST(PanelLease, AFrozenPageLosesItsLeaseWhateverItsSocketsDo) {
    // The page is a child process, forked before this process starts a thread.
    int to_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(to_child[1]);
        std::uint16_t port = 0;
        char token[64] = {};
        if (::read(to_child[0], &port, sizeof port) != sizeof port || ::read(to_child[0], token, 32) != 32) {
            ::_exit(1);
        }
        const auto connect = [port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
        };
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        const std::string events = "GET /api/events?token=" + std::string(token) + " HTTP/1.1\r\n" + host + "\r\n";
        const int stream = connect();  // opened and never read
        if (stream < 0 || ::write(stream, events.data(), events.size()) < 0) {
            ::_exit(1);
        }
        const std::string body = std::string(R"({"page":")") + page_id + R"(","visible":true})";
        const std::string lease =
            "POST /api/lease HTTP/1.1\r\n" + host + "X-Panel-Token: " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const int kept = connect();
        for (;;) {
            char answer[1024];
            if (kept < 0 || ::write(kept, lease.data(), lease.size()) < 0 || ::read(kept, answer, sizeof answer) <= 0) {
                ::_exit(2);
            }
            ::usleep(300000);
        }
    }
    ::close(to_child[0]);
    struct reaper {
        pid_t pid;
        ~reaper() {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reap{child};

    session s;
    NEED_SIM(s);
    const std::string token = "0123456789abcdef0123456789abcdef";
    std::string why;
    auto server = http_server::listen(*parse_listen_address("127.0.0.1:0", why), why);
    ASSERT_TRUE(server) << why;
    const auto authority = "127.0.0.1:" + std::to_string(server->port());
    server->start(guard{authority, token, public_paths()}, [&s](const http_request& r) { return s.routes->handle(r); });
    const auto port = server->port();
    ASSERT_EQ(::write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_EQ(::write(to_child[1], token.data(), 32), 32);
    ASSERT_TRUE(session::until([&] { return s.state.last_renewal().has_value(); })) << "the page never renewed";
    s.arm();
    ASSERT_EQ(s.act(R"({"action":"laser_on","power":40})").status, 200);

    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    EXPECT_TRUE(session::until([&] { return !s.model().laser_on; })) << "the laser stayed on";
    EXPECT_EQ(s.latest("armed").value("why", ""), "the page stopped renewing its lease (3 s)");
    s.state.wake_all();
    server->stop();
}
#endif

}  // namespace
}  // namespace zk::panel
