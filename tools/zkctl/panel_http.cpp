/*
 * Serves a small HTTP control panel over raw sockets, one request per connection, with a detached
 * thread for each connection it takes on. listen() opens the port, start() stores the guard and
 * handler and launches the acceptor, and stop() or the destructor shuts it down. A request passes
 * through parse_head(), then guard::refuse(), then the body limits, and only then reaches the
 * handler, whose reply goes out whole or as a stream. The acceptor, the connection threads and
 * stop() share a set of open sockets under one mutex, and stop() waits for that set to become
 * empty.
 */
#include "panel_http.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "panel_platform.hpp"

namespace zkctl::panel {
namespace {

constexpr std::size_t max_headers = 100;
// Long-running streams count too, since a connection keeps its slot until its thread ends.
constexpr std::size_t max_connections = 32;
constexpr int io_timeout_ms = 5000;  // a client that stalls this long mid-request is dropped
constexpr int accept_poll_ms = 200;  // how soon the acceptor notices a stop

// The page loads nothing from anywhere else, runs no inline script and may not be framed.
constexpr const char* security_headers =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";

// Accepts the characters HTTP allows in a method or header name. The ranges are spelled out so
// that the result does not depend on the locale.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

const char* reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            // Statuses without their own case still get a phrase: 204 gives "OK", 500 gives
            // "Error".
            return status < 400 ? "OK" : "Error";
    }
}

// Builds the status line and headers, ending with the blank line. Entries in r.headers are written
// as they are, so their names and values must not contain CR or LF. Without a length, the client
// knows the body is over when the connection closes.
std::string head_of(const http_response& r, bool with_length) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    if (with_length) {
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    out += "Connection: close\r\n";
    out += security_headers;
    for (const auto& [name, value] : r.headers) {
        out += name + ": " + value + "\r\n";
    }
    return out + "\r\n";
}

// The result of send_all is dropped because callers finish with the connection after this, whether
// or not the reply got through.
void send_response(sys::socket_id s, const http_response& r) {
    const auto whole = head_of(r, true) + r.body;
    sys::send_all(s, whole.data(), whole.size());
}

}  // namespace

// Names are stored in lower case by parse_head(), so a lookup with capitals finds nothing. The
// pointer stays valid only as long as the request's header map keeps that entry.
const std::string* http_request::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

// Takes the head without its closing blank line and returns an error text, or nullopt on success.
// On an error, out may already be partly filled and should not be used.
std::optional<std::string> parse_head(std::string_view head, http_request& out) {
    const auto line_end = head.find("\r\n");
    const auto request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed. In "GET /a?x=1 HTTP/1.1" they are at 3 and 10, so the target
    // is the 6 characters from 4; it splits further into path "/a" and query "x=1", with no
    // percent-decoding.
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos) {
        return "malformed request line";
    }
    out.method = std::string(request_line.substr(0, sp1));
    out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto version = request_line.substr(sp2 + 1);
    if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), is_token_char)) {
        return "malformed method";
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return "unsupported HTTP version";
    }
    if (out.target.empty() || out.target.front() != '/' ||
        !std::all_of(out.target.begin(), out.target.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; })) {
        return "malformed request target";
    }
    const auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? std::string() : out.target.substr(q + 1);

    out.headers.clear();
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const auto line = head.substr(pos, end - pos);
        // After a last line without CRLF this lands beyond the end of head, which simply ends the
        // loop.
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char)) {
            return "malformed header line";  // folded lines included: they start with a space
        }
        const auto value = trim(line.substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && c != '\t') || u == 0x7F;
            })) {
            return "control character in a header";
        }
        auto name = lower(line.substr(0, colon));
        // Counts distinct names, as repeated ones share an entry. The test comes before the
        // lookup, so once the map is full even a repeat is refused.
        if (out.headers.size() >= max_headers) {
            return "too many headers";
        }
        // Two of these would leave it open which one counts.
        if ((name == "host" || name == "content-length" || name == "origin" || name == "x-panel-token") &&
            out.headers.count(name) != 0) {
            return "repeated " + name + " header";
        }
        auto& slot = out.headers[name];
        // Other repeated headers are joined in order, so "a" and "b" become "a, b". An empty
        // earlier value is replaced, leaving no leading comma.
        slot = slot.empty() ? std::string(value) : slot + ", " + std::string(value);
    }
    return std::nullopt;
}

// The first match wins and the value is returned undecoded. For "a=1&token=xy" the pair "a=1" is
// skipped by dropping 4 characters, then "xy" is returned. A missing name, a name without "=" and
// an empty value all give an empty string.
std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return {};
}

bool same_token(std::string_view given, std::string_view expected) {
    // Every byte of the expected token is looked at whatever the given one holds, so the
    // time tells nothing about how much of a guess was right.
    unsigned diff = given.size() == expected.size() ? 0U : 1U;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A short guess is padded with zero bytes instead of ending the loop early; the size
        // difference has already set diff.
        const char g = i < given.size() ? given[i] : '\0';
        // Bits once set stay set: 'c' against 'd' gives 0x63 ^ 0x64 = 0x07, and no later match can
        // clear it.
        diff |= static_cast<unsigned char>(g ^ expected[i]);
    }
    // An empty expected token matches nothing, so a guard without a token refuses every request,
    // including those that send none.
    return diff == 0 && !expected.empty();
}

// Returns the reason for refusal, or nullopt to let the request through. authority must be in
// lower case, because only the Host value is lowered before the comparison. Checking Host stops a
// foreign domain name that resolves to this address from being used to reach the panel.
std::optional<std::string> guard::refuse(const http_request& r) const {
    const auto* host = r.header("host");
    if (host == nullptr || lower(*host) != authority) {
        return "the Host header does not name this panel (" + authority + ")";
    }
    const auto* given = r.header("x-panel-token");
    // A browser opening a URL cannot add a custom header, so the token may also come in the query.
    // If the header is present it decides alone, even when empty.
    const auto token_in = given != nullptr ? *given : query_value(r.query, "token");
    if (!same_token(token_in, token)) {
        return "a valid session token is needed: open the URL the panel printed";
    }
    const auto* origin = r.header("origin");
    // Browsers set this header themselves; clients that send none, such as command-line tools,
    // pass on the token alone.
    if (origin != nullptr && *origin != "http://" + authority) {
        return "requests from other origins are refused";
    }
    const auto* site = r.header("sec-fetch-site");
    // Limited to POST because opening a typed or pasted URL sends the value "none", which must
    // still load the page.
    if (r.method == "POST" && site != nullptr && *site != "same-origin") {
        return "requests from other sites are refused";
    }
    return std::nullopt;
}

http_response text_response(int status, const std::string& text) {
    return http_response{status, "text/plain; charset=utf-8", text + "\n"};
}

// mutex guards open and stopped. g and handler are written before the acceptor starts and only
// read afterwards, so the threads use them without a lock; stopping is atomic because it is also
// read outside the mutex.
struct http_server::impl {
    sys::socket_id listener = sys::no_socket;
    guard g;
    http_handler handler;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::condition_variable closed;
    std::set<sys::socket_id> open;
    bool stopped = false;

    void accept_loop() {
        while (!stopping.load()) {
            const auto s = sys::accept_within(listener, accept_poll_ms);
            if (s == sys::no_socket) {
                continue;
            }
            sys::set_timeouts(s, io_timeout_ms);
            // The count and the insert share one lock, and the socket is registered before its
            // thread starts, so stop() can see it. The lock is released before the 503 is sent, so
            // a slow client does not hold up other threads.
            std::unique_lock lock(mutex);
            if (open.size() >= max_connections) {
                lock.unlock();
                send_response(s, text_response(503, "too many connections"));
                sys::close_socket(s);
                continue;
            }
            open.insert(s);
            lock.unlock();
            try {
                std::thread([this, s] { serve(s); }).detach();
            } catch (const std::system_error&) {
                // The system could not start a thread, so serve() will never run and the slot has
                // to be given back here.
                forget(s);
            }
        }
    }

    void forget(sys::socket_id s) {
        sys::shut_down(s);
        sys::close_socket(s);
        const std::lock_guard lock(mutex);
        open.erase(s);
        // Notifying under the lock keeps stop() from returning, and this object from being
        // destroyed, before notify_all is done.
        closed.notify_all();
    }

    void serve(sys::socket_id s) {
        // An exception leaving a detached thread would end the whole process. One thrown by the
        // handler lands here too, and the client then sees the connection close.
        try {
            serve_one(s);
        } catch (const std::exception&) {
            // No memory for this request: drop the connection, keep serving.
        }
        forget(s);
    }

    void serve_one(sys::socket_id s) {
        std::string data;
        std::size_t head_end = std::string::npos;
        std::array<char, 4096> buffer{};
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > max_head) {
                send_response(s, text_response(431, "request head too large"));
                return;
            }
            const long n = sys::receive(s, buffer.data(), buffer.size());
            if (n <= 0) {
                return;
            }
            data.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // The loop tests the size only before a read, and one read can add up to 4096 bytes, so
        // the end of the head may turn up beyond the limit.
        if (head_end > max_head) {
            send_response(s, text_response(431, "request head too large"));
            return;
        }
        http_request r;
        if (const auto bad = parse_head(std::string_view(data).substr(0, head_end), r)) {
            send_response(s, text_response(400, *bad));
            return;
        }
        // Refused before the rest of the body is read, so a client without the token cannot make
        // the server wait for one.
        if (const auto refused = g.refuse(r)) {
            send_response(s, text_response(403, "forbidden: " + *refused));
            return;
        }
        if (r.header("transfer-encoding") != nullptr) {
            send_response(s, text_response(501, "chunked request bodies are not supported; send a Content-Length"));
            return;
        }
        std::size_t length = 0;
        if (const auto* cl = r.header("content-length")) {
            // With at most six digits stoul sees no more than 999999, so it can neither overflow
            // nor throw. Signs and spaces are rejected by the digit test.
            if (cl->empty() || cl->size() > 6 || !std::all_of(cl->begin(), cl->end(), [](char c) {
                    return c >= '0' && c <= '9';
                })) {
                send_response(s, text_response(400, "malformed Content-Length"));
                return;
            }
            length = std::stoul(*cl);
            if (length > max_body) {
                send_response(s, text_response(413, "request body too large"));
                return;
            }
        }
        // The last read of the head may already hold part of the body; the 4 skips the blank
        // line's "\r\n\r\n".
        r.body = data.substr(head_end + 4);
        while (r.body.size() < length) {
            const long n = sys::receive(s, buffer.data(), buffer.size());
            if (n <= 0) {
                return;
            }
            r.body.append(buffer.data(), static_cast<std::size_t>(n));
        }
        // Drops bytes beyond the declared length. Without a Content-Length the length is 0 and the
        // handler gets an empty body.
        r.body.resize(length);

        auto reply = handler(r);
        if (!reply.stream) {
            send_response(s, reply.head);
            return;
        }
        const auto head = head_of(reply.head, false);
        if (!sys::send_all(s, head.data(), head.size())) {
            return;
        }
        // The callback passes on the result of send_all, which lets the producer stop once the
        // client is gone.
        reply.stream([s](const std::string& piece) { return sys::send_all(s, piece.data(), piece.size()); },
                     stopping);
    }

    // Must not be called from a handler or stream: the final wait needs that same connection to
    // finish first.
    void stop() {
        std::unique_lock lock(mutex);
        if (stopped) {
            return;
        }
        stopped = true;
        stopping.store(true);
        // The acceptor takes this mutex for each new socket, so joining it with the lock held
        // could deadlock.
        lock.unlock();
        if (acceptor.joinable()) {
            acceptor.join();
        }
        // Closed only after the join, when the acceptor can no longer be polling it or adding to
        // open.
        sys::close_socket(listener);
        lock.lock();
        for (const auto s : open) {
            // Wakes threads blocked on a socket so that they end without waiting for their
            // timeout. The lock keeps forget() from changing the set during the loop.
            sys::shut_down(s);
        }
        closed.wait(lock, [this] { return open.empty(); });
    }
};

std::unique_ptr<http_server> http_server::listen(const std::string& address, std::uint16_t port,
                                                 std::string& error) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t end = pos;
        while (end < address.size() && address[end] >= '0' && address[end] <= '9') {
            ++end;
        }
        // The first three numbers must be followed by a dot and the fourth by the end of the
        // string, so "1.2.3" fails at the third.
        const bool separator_ok = i == 3 ? end == address.size() : end < address.size() && address[end] == '.';
        // The length test runs before stoi, which therefore sees 999 at most. Leading zeros are
        // read as decimal: "010" is 10.
        if (end == pos || end - pos > 3 || !separator_ok || std::stoi(address.substr(pos, end - pos)) > 255) {
            error = "not an IPv4 address: " + address;
            return nullptr;
        }
        bytes[i] = static_cast<std::uint8_t>(std::stoi(address.substr(pos, end - pos)));
        pos = end + 1;
    }
    std::unique_ptr<http_server> s(new http_server);
    s->impl_ = std::make_unique<impl>();
    s->impl_->listener = sys::listen_tcp(bytes, port, s->port_, error);
    if (s->impl_->listener == sys::no_socket) {
        return nullptr;
    }
    return s;
}

http_server::~http_server() {
    if (impl_) {
        stop();
    }
}

// Call at most once: assigning to a std::thread that is still running ends the process. The
// handler is called from several connection threads at once and must cope with that.
void http_server::start(guard g, http_handler handler) {
    impl_->g = std::move(g);
    impl_->handler = std::move(handler);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

void http_server::stop() {
    // Not joinable means never started or already stopped. In the first case only the listener
    // needs closing, and the stopped flag makes sure that happens once, so the destructor may
    // follow an explicit stop().
    if (!impl_->acceptor.joinable()) {
        const std::lock_guard lock(impl_->mutex);
        if (!impl_->stopped) {
            impl_->stopped = true;
            sys::close_socket(impl_->listener);
        }
        return;
    }
    impl_->stop();
}

}  // namespace zkctl::panel
