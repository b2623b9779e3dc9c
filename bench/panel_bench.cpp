// The panel's server under load: how long laser off takes to its whole answer, on the
// page's own kept connection and on a fresh one, while slow clients without the token
// trickle a byte now and then (closed at their deadline, they come back; beyond the
// server's waiting places they wait in the system's queue) and authenticated event streams
// are open, against the same on an idle server. The server is the panel's own (zk_panel's http_server with its default
// limits); the handler answers laser off as the panel does, from another thread without a thread of the server's, and
// streams ten events a second, so what is measured is the transport, not a device.
//
// Given a zkctl program, it also measures the stop path of the real panel on its
// simulators (POSIX only): laser off asked for while a single focus with the longest
// deadline the panel offers is under way, and SIGTERM at such a time, each up to the
// answer or the panel's report that it switched the laser off.
//
//   zk_panel_bench [slow clients] [event streams] [actions] [zkctl]   (default 200 32 200)
// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "panel/panel_actions.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_state.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server's guard is built with this same value in main; event streams carry it in the query
// and actions in the X-Panel-Token header, while slow clients send none.
constexpr const char* token = "0123456789abcdef0123456789abcdef";
constexpr auto trickle = 2s;  // a slow client sends one byte this often

// A client without the token that sends its request a byte at a time and starts again
// when the server closes it.
struct slow_client : std::enable_shared_from_this<slow_client> {
    // Nothing is sent until start(), which needs the object to be owned by a shared_ptr already
    // and reconnects to be set. After that the pending handlers hold the only references, so main
    // keeps no list of these clients.
    slow_client(net::io_context& io, tcp::endpoint to) : socket(io), timer(io), endpoint(to) {}
    tcp::socket socket;
    net::steady_timer timer;
    tcp::endpoint endpoint;
    // The blank line that would end the headers is missing on purpose: once these 52 bytes are
    // out, drip() goes on with 'a', stretching the X-Filler value, so the request never completes.
    // At one byte every 2 s the text alone would take over 100 s.
    std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    std::size_t sent = 0;
    char sink[512];
    std::atomic<long>* reconnects = nullptr;

    // Runs for the first connection and again after each close, so it begins with a new socket and
    // from the first byte of the request. The executor comes from the timer, as the io_context
    // itself is not kept.
    void start() {
        socket = tcp::socket(timer.get_executor());
        sent = 0;
        socket.async_connect(endpoint, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) {
                // A failed connect is retried but not counted in reconnects.
                return self->later();
            }
            self->watch();
            self->drip();
        });
    }
    // Keeps one read pending for the life of the connection, because that is how a close by the
    // server is noticed between two bytes. Whatever arrives is thrown away. This is also the one
    // place that counts a close and schedules the next connection.
    void watch() {
        socket.async_read_some(net::buffer(sink),
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                   if (ec) {
                                       ++*self->reconnects;
                                       boost::system::error_code ignored;
                                       self->socket.close(ignored);
                                       self->timer.cancel();
                                       self->later();
                                   } else {
                                       self->watch();
                                   }
                               });
    }
    void drip() {
        const char byte = sent < request.size() ? request[sent] : 'a';
        ++sent;
        net::async_write(socket, net::buffer(&byte, 1),
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (ec) {
                                 // The pending read in watch() deals with a broken connection;
                                 // scheduling a restart here as well would start the client twice.
                                 return;
                             }
                             self->timer.expires_after(trickle);
                             self->timer.async_wait([self](boost::system::error_code e) {
                                 // cancel() cannot recall a wait that has already expired, so its
                                 // handler may still come with no error; the open check then stops
                                 // it from writing to the socket that watch() has closed.
                                 if (!e && self->socket.is_open()) {
                                     self->drip();
                                 }
                             });
                         });
    }
    // The 100 ms pause keeps a refused or closed client from reconnecting in a tight loop. It uses
    // the same timer as drip(), and setting a new expiry cancels a wait still pending on it.
    void later() {
        timer.expires_after(100ms);
        timer.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (!e) {
                self->start();
            }
        });
    }
};

// An authenticated event stream that reads everything it is sent.
// An authenticated event stream that reads everything it is sent and, like the page's
// EventSource, connects again 2 s after it was closed.
struct stream_client : std::enable_shared_from_this<stream_client> {
    stream_client(net::io_context& io, tcp::endpoint to, std::string authority)
        : socket(io),
          timer(io),
          endpoint(to),
          request("GET /api/events?token=" + std::string(token) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n") {}
    tcp::socket socket;
    net::steady_timer timer;
    tcp::endpoint endpoint;
    std::string request;
    char buffer[8192];
    std::atomic<long>* bytes = nullptr;
    std::string first;
    bool open = false;  // the answer began with 200
    long retries = 0;

    void start() {
        socket = tcp::socket(timer.get_executor());
        first.clear();
        open = false;
        socket.async_connect(endpoint, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) {
                return self->again();
            }
            net::async_write(self->socket, net::buffer(self->request),
                             [self](boost::system::error_code e, std::size_t) {
                                 if (e) {
                                     return self->again();
                                 }
                                 self->read();
                             });
        });
    }
    void again() {
        open = false;
        ++retries;
        boost::system::error_code ignored;
        socket.close(ignored);
        timer.expires_after(2s);
        timer.async_wait([self = shared_from_this()](boost::system::error_code e) {
            if (!e) {
                self->start();
            }
        });
    }
    void read() {
        socket.async_read_some(net::buffer(buffer),
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                   if (ec) {
                                       return self->again();
                                   }
                                   if (self->first.size() < 16) {
                                       self->first.append(self->buffer, std::min<std::size_t>(n, 16));
                                       self->open = self->first.rfind("HTTP/1.1 200", 0) == 0;
                                   }
                                   *self->bytes += static_cast<long>(n);
                                   self->read();
                               });
    }
};

// One authenticated action on a fresh connection, and its whole answer.
std::string ask(const tcp::endpoint& to, const std::string& authority, const std::string& key,
                const std::string& body) {
    net::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(to, ec);
    if (ec) {
        return {};
    }
    const std::string request =
        "POST /api/action HTTP/1.1\r\nHost: " + authority + "\r\nX-Panel-Token: " + key +
        "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    net::write(s, net::buffer(request), ec);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const auto n = s.read_some(net::buffer(buffer), ec);
        if (ec) {
            break;
        }
        answer.append(buffer, n);
    }
    return answer;
}

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The page's own connection, kept open between its requests.
class kept_connection {
public:
    kept_connection(const tcp::endpoint& to, std::string authority, std::string key)
        : socket_(io_), authority_(std::move(authority)), key_(std::move(key)) {
        boost::system::error_code ec;
        socket_.connect(to, ec);
    }
    // The answer's status and body; status 0 when the connection failed.
    std::pair<int, std::string> post(const std::string& path, const std::string& body) {
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: " + authority_ + "\r\nX-Panel-Token: " + key_ +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::system::error_code ec;
        net::write(socket_, net::buffer(request), ec);
        boost::beast::http::response<boost::beast::http::string_body> r;
        if (!ec) {
            boost::beast::http::read(socket_, buffer_, r, ec);
        }
        return ec ? std::pair<int, std::string>{0, {}} : std::pair<int, std::string>{r.result_int(), r.body()};
    }

private:
    net::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::string authority_;
    std::string key_;
};

// Laser off on a fresh connection, or on the page's kept one when given; the time to its
// whole answer, or a negative one when it was not answered 200.
double action_ms(const tcp::endpoint& to, const std::string& authority, kept_connection* kept) {
    const auto start = clock_type::now();
    if (kept != nullptr) {
        const auto answer = kept->post("/api/action", R"({"action":"laser_off"})");
        const double ms = ms_since(start);
        return answer.first == 200 ? ms : -1.0;
    }
    const auto answer = ask(to, authority, token, R"({"action":"laser_off"})");
    const double ms = ms_since(start);
    return answer.rfind("HTTP/1.1 200", 0) == 0 ? ms : -1.0;
}

// Times are in milliseconds and cover answered actions only. If none was answered they stay 0, and
// failed tells that apart from a fast run.
struct figures {
    double p50 = 0, p95 = 0, max = 0;
    int failed = 0;
};

figures measure(const tcp::endpoint& to, const std::string& authority, int actions, std::chrono::milliseconds pause,
                kept_connection* kept = nullptr) {
    std::vector<double> times;
    figures f;
    for (int i = 0; i < actions; ++i) {
        const double ms = action_ms(to, authority, kept);
        if (ms < 0) {
            ++f.failed;
        } else {
            times.push_back(ms);
        }
        std::this_thread::sleep_for(pause);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        f.p50 = times[times.size() / 2];
        f.p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
        f.max = times.back();
    }
    return f;
}

void print(const char* what, const figures& f) {
    std::printf("%-58s p50 %7.2f ms  p95 %7.2f ms  max %7.2f ms  not answered %d\n", what, f.p50, f.p95, f.max,
                f.failed);
}

// Stands for the controller's thread: runs what it is handed, one at a time, and answers.
class device_thread {
public:
    device_thread() : thread_([this] { loop(); }) {}
    ~device_thread() { stop(); }
    device_thread(const device_thread&) = delete;
    device_thread& operator=(const device_thread&) = delete;

    void hand(std::function<void(zk::panel::http_response)> answer) {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(answer));
        wake_.notify_all();
    }
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            auto answer = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            answer(zk::panel::http_response{200, "application/json", R"({"ok":true,"called":true})"});
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void(zk::panel::http_response)>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

#ifndef _WIN32
// zkctl panel --sim as a child, its URL, and its error output as it comes.
struct panel_child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string url;
    std::mutex mutex;
    std::string errors;
    std::thread reader;

    explicit panel_child(const char* zkctl) {
        int o[2];
        int e[2];
        if (::pipe(o) != 0 || ::pipe(e) != 0) {
            return;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, o[1], 1);
        posix_spawn_file_actions_adddup2(&files, e[1], 2);
        posix_spawn_file_actions_addclose(&files, o[0]);
        posix_spawn_file_actions_addclose(&files, e[0]);
        // A focus that never ends by itself: each single focus runs to its deadline.
        std::vector<std::string> args{zkctl, "panel", "--sim", "--sim-focus-time", "600000"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid, zkctl, &files, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&files);
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n') {
            url += c;
        }
        reader = std::thread([this] {
            char buffer[512];
            for (;;) {
                const auto n = ::read(err, buffer, sizeof buffer);
                if (n <= 0) {
                    return;
                }
                const std::lock_guard lock(mutex);
                errors.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~panel_child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (reader.joinable()) {
            reader.join();
        }
        ::close(out);
        ::close(err);
    }
    panel_child(const panel_child&) = delete;
    panel_child& operator=(const panel_child&) = delete;

    bool said(const std::string& text) {
        const std::lock_guard lock(mutex);
        return errors.find(text) != std::string::npos;
    }
};

// Laser off during the longest single focus the panel offers, asked for at points through
// it, and SIGTERM during one: the time to laser off's answer, and to the panel's report
// that it switched the laser off on its way out.
int stop_path(const char* zkctl, int rounds) {
    panel_child panel(zkctl);
    const auto at = panel.url.find("//");
    const auto slash = panel.url.find('/', at + 2);
    const auto key = panel.url.substr(panel.url.find("token=") + 6);
    if (panel.pid <= 0 || at == std::string::npos || slash == std::string::npos) {
        std::fprintf(stderr, "zkctl panel did not start\n");
        return 1;
    }
    const auto authority = panel.url.substr(at + 2, slash - at - 2);
    const auto port = static_cast<unsigned short>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    const tcp::endpoint to(net::ip::make_address("127.0.0.1"), port);
    // A page: its event stream, read by nobody here, and its lease, renewed twice a second.
    net::io_context io;
    tcp::socket page(io);
    page.connect(to);
    net::write(page, net::buffer("GET /api/events?token=" + key + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    std::atomic<bool> renewing{true};
    std::thread lease([&] {
        kept_connection kept(to, authority, key);
        while (renewing.load()) {
            kept.post("/api/lease", R"({"page":"bench-page","visible":true})");
            std::this_thread::sleep_for(500ms);
        }
    });
    struct join_lease {
        std::atomic<bool>& on;
        std::thread& t;
        ~join_lease() {
            on = false;
            t.join();
        }
    } joined{renewing, lease};
    std::this_thread::sleep_for(300ms);
    const auto arm = ask(to, authority, key, R"({"action":"arm","armed":true,"page":"bench-page"})");
    if (arm.rfind("HTTP/1.1 200", 0) != 0) {
        std::fprintf(stderr, "the panel did not arm: %s\n", arm.c_str());
        return 1;
    }
    const auto deadline = std::to_string(zk::panel::longest_focus_deadline_ms);
    const std::string focus_body = R"({"action":"single_focus","deadline_ms":)" + deadline + "}";
    std::vector<double> times;
    const int points = std::max(rounds / 20, 3);
    for (int i = 0; i < points; ++i) {
        ask(to, authority, key, R"({"action":"laser_on","power":10})");
        std::thread focus([&] { ask(to, authority, key, focus_body); });
        // From just after the focus began to near its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + i * 2800 / points));
        const auto start = clock_type::now();
        const auto answer = ask(to, authority, key, R"({"action":"laser_off"})");
        times.push_back(answer.rfind("HTTP/1.1 200", 0) == 0 ? ms_since(start) : -1.0);
        focus.join();
    }
    std::sort(times.begin(), times.end());
    std::printf("laser off during a single focus of %s ms (%d points through it): min %.0f ms, max %.0f ms\n",
                deadline.c_str(), points, times.front(), times.back());

    ask(to, authority, key, R"({"action":"laser_on","power":10})");
    std::thread focus([&] { ask(to, authority, key, focus_body); });
    std::this_thread::sleep_for(100ms);
    const auto start = clock_type::now();
    ::kill(panel.pid, SIGTERM);
    while (!panel.said("switched the laser off: the panel ended") && ms_since(start) < 20000) {
        std::this_thread::sleep_for(5ms);
    }
    const double ended = ms_since(start);
    focus.join();
    std::printf("SIGTERM 0.1 s into that focus to the laser switched off: %.0f ms\n", ended);
    return times.front() < 0 ? 1 : 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const int slow = argc > 1 ? std::atoi(argv[1]) : 200;
    const int streams = argc > 2 ? std::atoi(argv[2]) : 32;
    const int actions = argc > 3 ? std::atoi(argv[3]) : 200;
    const char* zkctl = argc > 4 ? argv[4] : nullptr;

    zk::panel::panel_state state(nlohmann::json::object());
    device_thread device;
    std::string why;
    const auto where = zk::panel::parse_listen_address("127.0.0.1:0", why);
    auto server = zk::panel::http_server::listen(*where, why);
    if (!server) {
        std::fprintf(stderr, "cannot listen: %s\n", why.c_str());
        return 1;
    }
    const auto authority = "127.0.0.1:" + std::to_string(server->port());
    const tcp::endpoint to(net::ip::make_address("127.0.0.1"), server->port());
    server->start(zk::panel::guard{authority, token, {}}, [&state, &device](const zk::panel::http_request& r) {
        zk::panel::http_reply reply;
        if (r.path == "/api/events") {
            reply.head = {200, "text/event-stream", {}};
            reply.stream = [&state](const zk::panel::stream_writer& write, const std::atomic<bool>& stopping) {
                std::uint64_t cursor = state.snapshot().second;
                while (!stopping.load()) {
                    bool lost = false;
                    std::string text;
                    for (const auto& e : state.events_after(cursor, 1000ms, lost)) {
                        text += e;
                    }
                    if (!write(text.empty() ? std::string(":\n\n") : text)) {
                        return;
                    }
                }
            };
        } else {
            // As the panel hands laser off to the controller's thread and answers from there.
            reply.head_when_full = [&device](std::function<void(zk::panel::http_response)> answer) {
                device.hand(std::move(answer));
            };
        }
        return reply;
    });
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        int i = 0;
        while (publishing.load()) {
            state.publish("position", nlohmann::json{{"x", i}, {"y", -i}, {"z", 0}});
            ++i;
            std::this_thread::sleep_for(100ms);
        }
    });

    const auto idle = measure(to, authority, actions, 5ms);
    print("idle server, fresh connections", idle);
    kept_connection page(to, authority, token);
    print("idle server, the page's kept connection", measure(to, authority, actions, 5ms, &page));

    net::io_context io;
    std::atomic<long> reconnects{0};
    std::atomic<long> streamed{0};
    std::vector<std::shared_ptr<stream_client>> open_streams;
    for (int i = 0; i < streams; ++i) {
        auto c = std::make_shared<stream_client>(io, to, authority);
        c->bytes = &streamed;
        c->start();
        open_streams.push_back(c);
    }
    for (int i = 0; i < slow; ++i) {
        auto c = std::make_shared<slow_client>(io, to);
        c->reconnects = &reconnects;
        c->start();
    }
    std::thread clients([&] { io.run(); });
    std::this_thread::sleep_for(3s);  // every client connected and sending

    char label[128];
    std::snprintf(label, sizeof label, "%d slow clients, %d event streams: the kept connection", slow, streams);
    // Spread over some 8 s (200 actions), so that the slow clients' first deadlines (5 to
    // 7.5 s after they connected) pass and they are closed and come back while the actions
    // are measured.
    const auto storm = measure(to, authority, actions, 40ms, &page);
    print(label, storm);
    std::printf("laser off p95 under the storm / idle: %.2f\n", idle.p95 > 0 ? storm.p95 / idle.p95 : 0.0);
    // A fresh connection waits in the system's queue behind the crowd while every waiting
    // place is taken: a few, for the figure.
    std::snprintf(label, sizeof label, "%d slow clients, %d event streams: fresh connections", slow, streams);
    print(label, measure(to, authority, std::max(actions / 40, 3), 200ms));
    int streaming = 0;
    long retried = 0;
    std::promise<void> counted;
    net::post(io, [&] {  // the clients' own thread
        for (const auto& c : open_streams) {
            streaming += c->open ? 1 : 0;
            retried += c->retries;
        }
        counted.set_value();
    });
    counted.get_future().wait();
    std::printf(
        "event streams open at the end: %d of %d (connected again %ld times); %ld bytes streamed; slow clients "
        "closed by the server: %ld\n",
        streaming, streams, retried, streamed.load(), reconnects.load());

    io.stop();
    clients.join();
    publishing.store(false);
    publisher.join();
    state.wake_all();
    server->stop();
    device.stop();

#ifndef _WIN32
    if (zkctl != nullptr) {
        return stop_path(zkctl, actions);
    }
#else
    (void)zkctl;
#endif
    return 0;
}
