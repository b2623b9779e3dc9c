// The panel's web server: just enough HTTP/1.1 for one page, its script and style, one
// event stream and JSON actions. One request per connection (the answer closes it), heads
// of at most 8 KiB, bodies of at most 16 KiB with a Content-Length, a few seconds to send
// them, and a bounded number of connections at a time.
//
// Every request passes the guard first: the Host header must name the listening address
// exactly (a page of another site that a rebound name points here is refused), the session
// token must come with it, and a request from a page of another origin is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zkctl::panel {

struct http_request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    [[nodiscard]] const std::string* header(const std::string& lower_name) const;
};

inline constexpr std::size_t max_head = 8192;
inline constexpr std::size_t max_body = 16384;

// Parses the request line and the headers (the head without its closing blank line).
// Empty when it is well formed; otherwise the reason, for a 400.
std::optional<std::string> parse_head(std::string_view head, http_request& out);

// The value of `name` in a query string ("a=1&token=xyz"), undecoded; empty when absent.
std::string query_value(std::string_view query, std::string_view name);

// Equal strings, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view expected);

struct guard {
    std::string authority;  // "127.0.0.1:8123": the only Host accepted
    std::string token;
    // Why the request is refused (403), or empty when it may pass. The token comes in the
    // X-Panel-Token header or as ?token= (the page's first load and its event stream).
    [[nodiscard]] std::optional<std::string> refuse(const http_request& r) const;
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

struct http_reply {
    http_response head;
    stream_body stream{};  // set: head.body is ignored and this runs instead
};

using http_handler = std::function<http_reply(const http_request&)>;

http_response text_response(int status, const std::string& text);

class http_server {
public:
    // Listens on the IPv4 address and port given (0: a free port). Null with `error` set.
    static std::unique_ptr<http_server> listen(const std::string& address, std::uint16_t port, std::string& error);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    // Serves on a thread of its own; every request passes `g` before `handler` sees it.
    void start(guard g, http_handler handler);
    // Stops accepting, ends the open connections and waits for their threads.
    void stop();

private:
    struct impl;
    http_server() = default;
    std::unique_ptr<impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace zkctl::panel
