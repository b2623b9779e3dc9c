// The panel's web server, on Boost.Beast over Boost.Asio: one page, its script, style and
// worker, one event stream per browser and JSON actions. A connection whose request carried
// the token stays open for the next (HTTP/1.1 keep-alive, up to server_limits::kept of
// them); every other answer closes its connection. Heads of at most 8 KiB in at most 100
// lines, bodies of at most 16 KiB with a Content-Length.
//
// It cannot be starved by clients that do not hold the token: a request must arrive whole,
// head and body, within a few seconds of the connection, or the connection is closed; the
// connections still sending their first request hold the waiting places, counted apart
// from the authenticated work (kept connections, event streams, actions), and while every
// waiting place is taken the server accepts no more (they wait in the system's queue), so
// nothing is dropped to make room and a page's kept connection is never behind them.
// Waiting connections cost no thread: one I/O thread reads them all.
//
// Every request passes the guard first: the Host header must name the listening address
// exactly (a page of another site that a rebound name points here is refused), the session
// token must come with it (except for the page's static files, which hold no secret), and
// a request from a page of another origin or site is refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zk::panel {

struct http_request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
    std::string body;

    [[nodiscard]] const std::string* header(const std::string& lower_name) const;
};

inline constexpr std::size_t max_head = 8192;
inline constexpr std::size_t max_head_lines = 100;  // the request line and the header lines
inline constexpr std::size_t max_body = 16384;

struct http_refusal {
    int status = 400;
    std::string why;
};

// Parses one whole request (head and body) as the server does, with Boost.Beast's parser
// and the panel's own checks on top: a repeated Host, Content-Length, Origin, token or
// Content-Type header, more than max_head_lines lines, a target that is not a path, a
// chunked body. Empty when it is well formed; otherwise the status and the reason.
std::optional<http_refusal> parse_request(std::string_view bytes, http_request& out);

// The value of `name` in a query string ("a=1&token=xyz"), undecoded; empty when absent.
std::string query_value(std::string_view query, std::string_view name);

// Equal strings, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view expected);

// The media type of a Content-Type value, without its parameters, trimmed and in lower
// case: "Application/JSON; charset=utf-8" gives "application/json".
std::string media_type(std::string_view content_type);

struct guard {
    std::string authority;  // "127.0.0.1:8123" or "[::1]:8123": the only Host accepted
    std::string token;
    std::set<std::string> public_paths{};  // GET of these needs no token
    // Why the request is refused (403), or empty when it may pass. The token comes in the
    // X-Panel-Token header or as ?token= (the page's event stream).
    [[nodiscard]] std::optional<std::string> refuse(const http_request& r) const;
    // Whether the request carries the session's token.
    [[nodiscard]] bool carries_token(const http_request& r) const;
};

struct http_response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers{};
};

// A response that streams until the client goes or the server stops: `write` sends one
// piece and reports whether the client still takes it.
using stream_writer = std::function<bool(const std::string&)>;
using stream_body = std::function<void(const stream_writer& write, const std::atomic<bool>& stopping)>;

// Hands `answer` to whoever works the answer out (a device's thread), to be called once
// from any thread; the answer is then posted back to the I/O thread and sent there.
using answer_later = std::function<void(std::function<void(http_response)> answer)>;

struct http_reply {
    http_response head;
    // Set: called on the I/O thread, it must not block. Beyond server_limits::at_work of
    // these at work at a time the request is answered busy (503) and nothing is handed on;
    // head is ignored.
    answer_later busy_when_full{};
    // Set: called on the I/O thread, it must not block. Counted apart from busy_when_full,
    // so what only stops or switches off is never answered busy: beyond
    // server_limits::handed_on waiting at a time, head is sent at once and the work is
    // still handed on.
    answer_later head_when_full{};
    // Set: head is sent without a length and this runs on a thread of its own (it waits
    // for the news it streams).
    stream_body stream{};
};

// Runs on the I/O thread: it must not block. Work that waits goes in busy_when_full,
// head_when_full or stream.
using http_handler = std::function<http_reply(const http_request&)>;

http_response text_response(int status, const std::string& text);

struct server_limits {
    // Connections still sending their first request; while all are taken, new connections
    // wait in the system's queue. Never more than the process may open beside the other
    // places (POSIX raises its soft limit for them), and at least 16.
    std::size_t waiting = 4096;
    // Connections kept open after an answer to a request with the token, each for at most
    // keep_idle until its next request is in.
    std::size_t kept = 32;
    std::chrono::milliseconds keep_idle{15000};
    std::size_t streams = 32;     // authenticated event streams
    std::size_t at_work = 16;     // answers of busy_when_full being worked out
    std::size_t handed_on = 256;  // answers of head_when_full waiting
    // Head and body, from the connection on. Each connection gets between this and half as
    // much again, so that connections made together do not all close together.
    std::chrono::milliseconds request_deadline{5000};
    std::chrono::milliseconds write_deadline{10000};  // one answer
    // An event stream that takes none of a piece for this long is closed; its socket's send
    // buffer is kept small, so what waits unsent for a reader that does not read is bounded.
    std::chrono::milliseconds stream_stall{5000};
    int stream_send_buffer = 65536;
};

// A listen address given as text: an IPv4 address, or an IPv6 one in brackets, then
// ":PORT" (no leading zeros). Only numeric addresses; the unspecified ones (0.0.0.0 however
// written, ::) are refused, since the Host header must name one address, and so are
// broadcast and multicast ones. An IPv4 address mapped into IPv6 counts as itself.
struct listen_address {
    std::string host;     // as it appears in a Host header: "127.0.0.1", "[::1]"
    std::string numeric;  // for binding: "127.0.0.1", "::1"
    std::uint16_t port = 0;
    bool loopback = true;
};
// The address, or the reason it is refused.
std::optional<listen_address> parse_listen_address(const std::string& text, std::string& why);

class http_server {
public:
    // Listens on the address (port 0: a free one). Null with `error` set.
    static std::unique_ptr<http_server> listen(const listen_address& where, std::string& error,
                                               server_limits limits = {});
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;

    // Serves on a thread of its own; every request passes `g` before `handler` sees it.
    // `on_failure` is called (from that thread) when the server cannot go on.
    void start(guard g, http_handler handler, std::function<void(const std::string&)> on_failure = {});
    // Stops accepting, ends the open connections and waits for every thread it started.
    void stop();

private:
    struct impl;
    http_server() = default;
    std::shared_ptr<impl> impl_;
};

}  // namespace zk::panel
