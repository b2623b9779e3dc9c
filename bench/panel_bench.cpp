// The panel's server under load: how long an authenticated action takes, from a fresh
// connection to its whole answer, while slow clients without the token trickle a byte now
// and then and authenticated event streams are open, against the same on an idle server.
// The server is the panel's own (zk_panel's http_server with its default limits); the
// handler answers actions at once and streams ten events a second, so what is measured is
// the transport, not a device.
//
//   zk_panel_bench [slow clients] [event streams] [actions]     (default 200 32 200)
// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
struct stream_client : std::enable_shared_from_this<stream_client> {
    stream_client(net::io_context& io, tcp::endpoint to, std::string authority)
        : socket(io),
          endpoint(to),
          request("GET /api/events?token=" + std::string(token) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n") {}
    tcp::socket socket;
    tcp::endpoint endpoint;
    std::string request;
    char buffer[8192];
    std::atomic<long>* bytes = nullptr;
    // Start of the answer, kept so that main can check the status line at the end.
    std::string first;

    // Unlike a slow client, a stream connects once: a failed connect, write or read ends it, and
    // it is not reopened.
    void start() {
        socket.async_connect(endpoint, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            net::async_write(self->socket, net::buffer(self->request),
                             [self](boost::system::error_code e, std::size_t) {
                                 if (!e) {
                                     self->read();
                                 }
                             });
        });
    }
    void read() {
        socket.async_read_some(net::buffer(buffer),
                               [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                   if (ec) {
                                       return;
                                   }
                                   // The status line may come in pieces, so chunks are added until
                                   // at least 16 bytes are held, more than the 12 of "HTTP/1.1
                                   // 200". With 5 bytes and then 300, first ends up with 5 + 16 =
                                   // 21.
                                   if (self->first.size() < 16) {
                                       self->first.append(self->buffer, std::min<std::size_t>(n, 16));
                                   }
                                   *self->bytes += static_cast<long>(n);
                                   self->read();
                               });
    }
};

// One authenticated action on a fresh connection; the time to its whole answer, or a
// negative one when it was not answered 200.
double action_ms(const tcp::endpoint& to, const std::string& authority) {
    // Only blocking calls are made on the socket, so this context is never run.
    net::io_context io;
    // Taken before the connect, so the figure includes setting up the connection.
    const auto start = clock_type::now();
    tcp::socket s(io);
    s.connect(to);
    const std::string body = R"({"action":"sys_info"})";
    const std::string request = "POST /api/action HTTP/1.1\r\nHost: " + authority + "\r\nX-Panel-Token: " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    net::write(s, net::buffer(request));
    std::string answer;
    char buffer[4096];
    boost::system::error_code ec;
    // Reads until an error, normally end of file, and does not look at the answer's length. The
    // measured time therefore runs until the server closes the connection.
    for (;;) {
        const auto n = s.read_some(net::buffer(buffer), ec);
        if (ec) {
            break;
        }
        answer.append(buffer, n);
    }
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    return answer.rfind("HTTP/1.1 200", 0) == 0 ? ms : -1.0;
}

// Times are in milliseconds and cover answered actions only. If none was answered they stay 0, and
// failed tells that apart from a fast run.
struct figures {
    double p50 = 0, p95 = 0, max = 0;
    int failed = 0;
};

// Sends the actions one after another, never two at once, and pauses after each, answered or not.
figures measure(const tcp::endpoint& to, const std::string& authority, int actions, std::chrono::milliseconds pause) {
    std::vector<double> times;
    figures f;
    for (int i = 0; i < actions; ++i) {
        const double ms = action_ms(to, authority);
        if (ms < 0) {
            ++f.failed;
        } else {
            times.push_back(ms);
        }
        std::this_thread::sleep_for(pause);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        // Percentiles are picked by index from the sorted times, without interpolation: of 200
        // times, p50 is index 100 and p95 is index 200 * 95 / 100 = 190.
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

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which leaves that kind of client out or measures
    // no actions.
    const int slow = argc > 1 ? std::atoi(argv[1]) : 200;
    const int streams = argc > 2 ? std::atoi(argv[2]) : 32;
    const int actions = argc > 3 ? std::atoi(argv[3]) : 200;

    // Declared before the server because the handler and its streams hold a reference to it.
    zk::panel::panel_state state(nlohmann::json::object());
    std::string why;
    // Port 0 lets the system choose a free port, so the real one is asked from the server below
    // and put into the authority that the guard and the clients share.
    const auto where = zk::panel::parse_listen_address("127.0.0.1:0", why);
    auto server = zk::panel::http_server::listen(*where, why);
    if (!server) {
        std::fprintf(stderr, "cannot listen: %s\n", why.c_str());
        return 1;
    }
    const auto authority = "127.0.0.1:" + std::to_string(server->port());
    const tcp::endpoint to(net::ip::make_address("127.0.0.1"), server->port());
    server->start(zk::panel::guard{authority, token, {}}, [&state](const zk::panel::http_request& r) {
        zk::panel::http_reply reply;
        if (r.path == "/api/events") {
            reply.head = {200, "text/event-stream", {}};
            reply.stream = [&state](const zk::panel::stream_writer& write, const std::atomic<bool>& stopping) {
                // Starts at the state's current position, so a new stream is not sent what was
                // published before it opened.
                std::uint64_t cursor = state.snapshot().second;
                while (!stopping.load()) {
                    bool lost = false;
                    std::string text;
                    for (const auto& e : state.events_after(cursor, 1000ms, lost)) {
                        text += e;
                    }
                    // A round without events still writes a line starting with a colon, which
                    // event-stream readers ignore; a failed write is what tells the loop that the
                    // client has gone.
                    if (!write(text.empty() ? std::string(":\n\n") : text)) {
                        return;
                    }
                }
            };
        } else {
            // Any path other than /api/events gets this fixed answer, so no work of the handler's
            // own is in the times.
            reply.deferred = [] { return zk::panel::http_response{200, "application/json", R"({"ok":true})"}; };
        }
        return reply;
    });
    std::atomic<bool> publishing{true};
    // Already running during the idle measurement, so both runs include the cost of publishing and
    // differ only in the clients and the pause.
    std::thread publisher([&] {
        int i = 0;
        while (publishing.load()) {
            state.publish("position", nlohmann::json{{"x", i}, {"y", -i}, {"z", 0}});
            ++i;
            std::this_thread::sleep_for(100ms);
        }
    });

    print("idle server", measure(to, authority, actions, 5ms));

    net::io_context io;
    // Atomic because the clients' thread adds to them while main reads them.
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
    // Started after the loops above, since run() returns at once when nothing is pending. A single
    // thread runs all handlers, so the clients need no locks among themselves.
    std::thread clients([&] { io.run(); });
    std::this_thread::sleep_for(3s);  // every client connected and sending

    char label[128];
    std::snprintf(label, sizeof label, "%d slow clients without the token, %d event streams", slow, streams);
    // Spread over some 8 s (200 actions), so that the slow clients' deadline passes and they
    // are closed and come back while the actions are measured.
    print(label, measure(to, authority, actions, 40ms));
    int streaming = 0;
    for (const auto& c : open_streams) {
        streaming += c->first.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    }
    std::printf("event streams answered 200: %d of %d; %ld bytes streamed; slow clients closed by the server: %ld\n",
                streaming, streams, streamed.load(), reconnects.load());

    // Slow clients always have something pending, so run() would not end by itself; stop() makes
    // it return and leaves their handlers uncalled.
    io.stop();
    clients.join();
    // The publisher checks the flag once per round, so the join waits for about one 100 ms sleep
    // at most.
    publishing.store(false);
    publisher.join();
    state.wake_all();
    server->stop();
    return 0;
}
