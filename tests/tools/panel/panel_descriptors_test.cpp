// The server under a descriptor limit (POSIX): it raises its soft limit for its places when
// it may, and when it may not it keeps fewer waiting places (16 at the least), so that a
// crowd of idle connections cannot take the last descriptor; the page's kept connection is
// answered whatever the crowd. Each case runs in a child process, whose limits are its own.
#include <gtest/gtest.h>

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "panel/panel_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using zk::panel::guard;
using zk::panel::http_reply;
using zk::panel::http_request;
using zk::panel::http_server;
using zk::panel::server_limits;

constexpr const char* token = "0123456789abcdef0123456789abcdef";

// In the child: exit codes say what failed.
enum : int {
    served = 0,
    no_limit = 10,
    no_server = 11,
    no_connection = 12,
    not_answered = 13,
    not_raised = 14,
    places_off = 15
};

std::string request(const std::string& authority, bool close) {
    return "GET /x HTTP/1.1\r\nHost: " + authority + "\r\nX-Panel-Token: " + token + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One answer on `s`, by its length; empty when none came.
std::string answer(tcp::socket& s) {
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> r;
    boost::system::error_code ec;
    boost::beast::http::read(s, buffer, r, ec);
    return ec ? std::string() : r.body();
}

// Whether a fresh connection's request is answered within `wait` (it is not while every
// waiting place is taken).
bool answered_within(net::io_context& io, const tcp::endpoint& to, const std::string& authority,
                     std::chrono::milliseconds wait) {
    tcp::socket s(io);
    s.connect(to);
    net::write(s, net::buffer(request(authority, true)));
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (s.available() > 0) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int serve_a_crowd(rlim_t soft, rlim_t hard, int idle_connections, rlim_t soft_at_least, std::size_t expected_places) {
    const rlimit limit{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return no_limit;
    }
    server_limits limits;
    limits.request_deadline = 60s;  // only the count of waiting places can free them here
    std::string why;
    const auto where = zk::panel::parse_listen_address("127.0.0.1:0", why);
    auto server = http_server::listen(*where, why, limits);
    if (!server) {
        return no_server;
    }
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur < soft_at_least) {
        return not_raised;
    }
    const auto authority = "127.0.0.1:" + std::to_string(server->port());
    server->start(guard{authority, token, {}}, [](const http_request&) {
        http_reply r;
        r.busy_when_full = [](const auto& answer) { answer(zk::panel::text_response(200, "done")); };
        return r;
    });
    net::io_context io;
    const tcp::endpoint to(net::ip::make_address("127.0.0.1"), server->port());
    ::alarm(20);  // a request left in the system's queue ends the child here
    // The page's own connection, kept open by its first answer.
    tcp::socket page(io);
    page.connect(to);
    net::write(page, net::buffer(request(authority, false)));
    if (answer(page) != "done\n") {
        return not_answered;
    }
    std::vector<tcp::socket> idle;
    // One place short of full: a fresh request is still answered; full: it is not.
    if (expected_places > 0) {
        for (std::size_t i = 0; i + 1 < expected_places; ++i) {
            idle.emplace_back(io);
            idle.back().connect(to);
        }
        std::this_thread::sleep_for(300ms);
        if (!answered_within(io, to, authority, 5s)) {
            return places_off;
        }
        idle.emplace_back(io);
        idle.back().connect(to);
        std::this_thread::sleep_for(300ms);
        if (answered_within(io, to, authority, 500ms)) {
            return places_off;
        }
    }
    for (int i = 0; i < idle_connections; ++i) {
        boost::system::error_code ec;
        tcp::socket s(io);
        s.connect(to, ec);
        if (ec) {
            return no_connection;
        }
        idle.push_back(std::move(s));
    }
    net::write(page, net::buffer(request(authority, false)));
    const auto second = answer(page);
    server->stop();
    return second == "done\n" ? served : not_answered;
}

int in_a_child(rlim_t soft, rlim_t hard, int idle_connections, rlim_t soft_at_least, std::size_t places) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(serve_a_crowd(soft, hard, idle_connections, soft_at_least, places));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PanelServerDescriptors, AnswersTheTokenBearerWhateverTheLimitLeaves) {
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    const server_limits defaults;
    const rlim_t all_places =
        defaults.waiting + defaults.streams + defaults.kept + defaults.at_work + defaults.handed_on;
    if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max < all_places + 64) {
        GTEST_SKIP() << "the hard descriptor limit here is " << ours.rlim_max << ", below the server's places";
    }
    struct row {
        const char* label;
        rlim_t soft, hard;
        int idle;
        rlim_t soft_at_least;
        std::size_t places;  // the waiting places expected, 0: not counted
    } rows[] = {
        // The hard limit leaves too little room for the other places: the waiting ones
        // shrink to their floor, and 250 idle connections (a descriptor each on both ends)
        // leave the last descriptors free.
        {"a hard limit of 300", 300, 300, 250, 300, 16},
        // Room to raise: the soft limit goes up to hold every place.
        {"a soft limit of 300 under a high hard one", 300, ours.rlim_max, 250, all_places, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(in_a_child(r.soft, r.hard, r.idle, r.soft_at_least, r.places), served)
            << "10 no limit set, 11 no server, 12 no connection, 13 not answered, 14 not raised, 15 not the "
               "waiting places expected, 142 the request was never answered";
    }
}

}  // namespace
