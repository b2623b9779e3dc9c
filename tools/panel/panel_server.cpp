#include "panel/panel_server.hpp"

// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "panel/panel_platform.hpp"

namespace zk::panel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The page loads nothing from anywhere else, runs no inline script and may not be framed.
constexpr std::pair<const char*, const char*> security_headers[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; worker-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

constexpr auto accept_retry = std::chrono::milliseconds(100);  // after the system refused an accept
constexpr auto drain_time = std::chrono::milliseconds(2000);   // for the last handlers at the stop
constexpr std::size_t descriptors_kept = 64;                   // ports, files, the listening socket, wake-ups
constexpr std::size_t fewest_waiting = 16;                     // under the tightest descriptor limit
constexpr auto stall_grace = std::chrono::milliseconds(1000);  // past a stream's deadline, for its write to end

// Changes A to Z only and leaves other bytes as they are, whatever the locale, so header names and
// host names compare the same on each system.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// Strips spaces and tabs, the blanks HTTP allows around a header value. The result is a view into
// the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

using request_parser = http::request_parser<http::string_body>;

// Shared by parse_request and the live connections, so both refuse at the same sizes. It has to
// run before the parser sees its first byte.
void limit(request_parser& p) {
    p.header_limit(static_cast<std::uint32_t>(max_head));
    p.body_limit(max_body);
}

// Turns a parser error into the status and text for the client. The two size limits have a status
// of their own; other errors become a 400 with the parser's message.
http_refusal refusal_of(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
        return {431, "request head too large"};
    }
    if (ec == http::error::body_limit) {
        return {413, "request body too large"};
    }
    return {400, "malformed request: " + ec.message()};
}

// The panel's checks on what Beast parsed, and the request in the panel's terms.
std::optional<http_refusal> request_from(const http::request<http::string_body>& m, http_request& out) {
    // Start from an empty request, so that an object used before does not carry old headers or an
    // old body into this one.
    out = http_request{};
    out.method = std::string(m.method_string());
    out.target = std::string(m.target());
    // Beast gives the version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    if (m.version() != 11 && m.version() != 10) {
        return http_refusal{400, "unsupported HTTP version"};
    }
    if (out.target.empty() || out.target.front() != '/') {
        return http_refusal{400, "malformed request target"};
    }
    // "/api/state?token=ab" gives the path "/api/state" and the query "token=ab". Without a
    // question mark q is npos, so the path is the whole target and the query is empty.
    const auto q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? std::string() : out.target.substr(q + 1);
    // Counts from one because the request line is a line of the head too: the fields may number
    // max_head_lines minus one.
    std::size_t lines = 1;
    for (const auto& f : m) {
        if (++lines > max_head_lines) {
            return http_refusal{431, "too many header lines"};
        }
        auto name = lower(f.name_string());
        // Two of these would leave it open which one counts.
        if ((name == "host" || name == "content-length" || name == "origin" || name == "x-panel-token" ||
             name == "content-type" || name == "sec-fetch-site") &&
            out.headers.count(name) != 0) {
            return http_refusal{400, "repeated " + name + " header"};
        }
        // Other repeated headers are joined in the order they came: "a" and then "b" are stored as
        // "a, b". An empty first value is replaced by the next one, without a leading comma.
        const auto value = trim(f.value());
        auto& slot = out.headers[name];
        slot = slot.empty() ? std::string(value) : slot + ", " + std::string(value);
    }
    out.body = m.body();
    return std::nullopt;
}

// Looked at after the guard, so that a request without the token learns nothing more.
std::optional<http_refusal> refuse_body_form(const http_request& r) {
    if (r.header("transfer-encoding") != nullptr) {
        return http_refusal{501, "chunked request bodies are not supported; send a Content-Length"};
    }
    return std::nullopt;
}

}  // namespace

// Names are stored in lower case, so the argument must be lower case as well. The pointer leads
// into the map and holds only while the request lives; null means absent, which differs from an
// empty value.
const std::string* http_request::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<http_refusal> parse_request(std::string_view bytes, http_request& out) {
    request_parser p;
    limit(p);
    p.eager(true);
    beast::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
        const auto n = p.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        // Every byte there is was offered: the parser asks for more than there is. Offered the
        // rest again with nothing new it may assert (the last chunk's size line without its
        // end, for one), as it counts on having seen those bytes before.
        if (ec == http::error::need_more) {
            return http_refusal{400, "incomplete request"};
        }
        if (ec) {
            return refusal_of(ec);
        }
        if (n == 0) {
            return http_refusal{400, "incomplete request"};
        }
    }
    if (auto bad = request_from(p.get(), out)) {
        return bad;
    }
    return refuse_body_form(out);
}

// Returns the value of the first pair with this name, as written and without percent decoding. For
// the name token, "a=1&token=x=y" gives "x=y", as only the first equals sign splits a pair. A
// missing name and an empty value both give an empty string.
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
    // A length mismatch has already set diff to 1, and the OR below can never clear it. Given "ab"
    // and expected "abc", the third step compares a zero byte instead of reading past the end.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        diff |= static_cast<unsigned char>(g ^ expected[i]);
    }
    // An empty expected token matches nothing, not even an empty given one, so a guard without a
    // token does not let requests through.
    return diff == 0 && !expected.empty();
}

// "Application/JSON; charset=utf-8" becomes "application/json". Without a semicolon the whole text
// is taken, since substr accepts npos as its length.
std::string media_type(std::string_view content_type) {
    return lower(trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> guard::refuse(const http_request& r) const {
    const auto* host = r.header("host");
    if (host == nullptr || lower(*host) != authority) {
        return "the Host header does not name this panel (" + authority + ")";
    }
    const bool open = r.method == "GET" && public_paths.count(r.path) != 0;
    if (!open && !carries_token(r)) {
        return "a valid session token is needed: open the URL the panel printed";
    }
    const auto* origin = r.header("origin");
    if (origin != nullptr && *origin != "http://" + authority) {
        return "requests from other origins are refused";
    }
    // The page itself may be reached from anywhere (the launch file of --open is a file:
    // page); everything that holds or does something only from the panel's own page.
    const auto* site = r.header("sec-fetch-site");
    if (!open && site != nullptr && *site != "same-origin" && *site != "none") {
        return "requests from other sites are refused";
    }
    return std::nullopt;
}

bool guard::carries_token(const http_request& r) const {
    const auto* given = r.header("x-panel-token");
    return same_token(given != nullptr ? *given : query_value(r.query, "token"), token);
}

http_response text_response(int status, const std::string& text) {
    return http_response{status, "text/plain; charset=utf-8", text + "\n"};
}

namespace {

// Four decimal numbers 0 to 255 without leading zeros, as inet_pton takes them; the
// system's own parser on Windows would also take "127.1" and "0x7f.0.0.1".
bool dotted_quad(const std::string& s) {
    std::size_t parts = 0;
    std::size_t pos = 0;
    while (parts < 4) {
        std::size_t end = pos;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
            ++end;
        }
        const auto digits = end - pos;
        // The order of these tests matters: stoi would throw on no digits, and at most three
        // digits keep its result below 1000. "01" fails for its leading zero, "256" for its value.
        if (digits == 0 || digits > 3 || (digits > 1 && s[pos] == '0') || std::stoi(s.substr(pos, digits)) > 255) {
            return false;
        }
        ++parts;
        if (parts == 4) {
            return end == s.size();
        }
        if (end >= s.size() || s[end] != '.') {
            return false;
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

std::optional<listen_address> parse_listen_address(const std::string& text, std::string& why) {
    listen_address a;
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            why = "give [IPV6-ADDRESS]:PORT, for example [::1]:8080";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            why = "give ADDRESS:PORT, for example 127.0.0.1:8080 (port 0: a free one; IPv6 in brackets)";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535 || (port.size() > 1 && port.front() == '0')) {
        why = "the port must be a number from 0 to 65535, without leading zeros";
        return std::nullopt;
    }
    a.port = static_cast<std::uint16_t>(std::stoul(port));
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    const bool v6_form = host.find(':') != std::string::npos;
    if (ec || (!v6_form && !dotted_quad(host))) {
        why = "not a numeric IPv4 or IPv6 address: \"" + host + "\"";
        return std::nullopt;
    }
    // An IPv4 address mapped into IPv6 reaches the same machines as the address itself.
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    const auto as_itself =
        mapped ? net::ip::address(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6())) : address;
    if (as_itself.is_unspecified()) {
        why = "name the one address the panel is reached at, not the unspecified address " + host +
              ": requests must carry it in their Host header";
        return std::nullopt;
    }
    if (as_itself.is_multicast() || (as_itself.is_v4() && as_itself.to_v4() == net::ip::address_v4::broadcast())) {
        why = "a broadcast or multicast address cannot be listened on: " + host;
        return std::nullopt;
    }
    a.numeric = address.to_string();
    a.host = address.is_v6() ? "[" + a.numeric + "]" : a.numeric;
    a.loopback = as_itself.is_loopback();
    return a;
}

struct http_server::impl : std::enable_shared_from_this<impl> {
    struct connection {
        explicit connection(tcp::socket s) : stream(std::move(s)) { fresh_parser(); }
        void fresh_parser() {
            parser.emplace();
            limit(*parser);
        }
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        std::optional<request_parser> parser;  // one per request
        bool waiting = true;                   // holds a waiting place: its first request is not in yet
        bool kept = false;                     // holds a kept place: open for the next authenticated request
    };
    using connection_ptr = std::shared_ptr<connection>;

    // Gives up the connection's waiting place; accepting goes on if it had stopped for want
    // of one.
    void stop_waiting(const connection_ptr& c) {
        if (c->waiting) {
            c->waiting = false;
            --waiting;
            if (accept_paused && !stopping.load()) {
                accept_paused = false;
                accept();
            }
        }
    }

    void stop_keeping(const connection_ptr& c) {
        if (c->kept) {
            c->kept = false;
            --kept;
        }
    }

    net::io_context io{1};
    // Keeps the I/O thread running while the acceptor and every connection are closed:
    // the threads of streams still post their last writes to it until stop has seen them end.
    net::executor_work_guard<net::io_context::executor_type> keep_running{io.get_executor()};
    tcp::acceptor acceptor{io};
    net::steady_timer retry{io};
    server_limits limits;
    std::uint16_t port = 0;  // as bound, known before the I/O thread starts
    guard g;
    http_handler handler;
    std::function<void(const std::string&)> on_failure;
    // Set by the thread that calls stop and read by the I/O thread and the workers, hence atomic.
    // Stream bodies get a reference to it and are expected to watch it.
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Touched on the I/O thread only.
    std::size_t waiting = 0;  // connections whose first request is not in yet
    bool accept_paused = false;
    std::set<connection_ptr> open;
    std::size_t kept = 0;
    std::size_t streams = 0;
    std::size_t at_work = 0;                       // answers of server_limits::at_work being worked out
    std::size_t handed_on = 0;                     // answers of server_limits::handed_on waiting
    std::uint64_t spread = 0x9E3779B97F4A7C15ULL;  // spreads the request deadlines

    // The threads of the event streams.
    std::mutex mutex;
    std::condition_variable workers_gone;
    // Guarded by the mutex, as is io_done. stop waits for workers to reach zero, since the threads
    // are detached and cannot be joined.
    std::size_t workers = 0;
    bool io_done = false;

    // One accept is pending at a time; accepted asks for the next one.
    void accept() {
        acceptor.async_accept(
            [self = shared_from_this()](beast::error_code ec, tcp::socket s) { self->accepted(ec, std::move(s)); });
    }

    void accepted(const beast::error_code& ec, tcp::socket s) {
        if (stopping.load() || ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin or give up.
            retry.expires_after(accept_retry);
            retry.async_wait([self = shared_from_this()](beast::error_code e) {
                if (!e && !self->stopping.load()) {
                    self->accept();
                }
            });
            return;
        }
        auto c = std::make_shared<connection>(std::move(s));
        open.insert(c);
        ++waiting;
        c->stream.expires_after(request_deadline());
        read_request(c);
        // With every waiting place taken, the next connections wait in the system's queue
        // until a place frees: accepting and dropping the oldest would only bring it back at
        // once, and a storm of such returns holds up the accept path for everyone.
        if (waiting < limits.waiting) {
            accept();
        } else {
            accept_paused = true;
        }
    }

    void read_request(const connection_ptr& c) {
        http::async_read(c->stream, c->buffer, *c->parser,
                         [self = shared_from_this(), c](beast::error_code e, std::size_t) { self->read(c, e); });
    }

    // After an answer on a kept connection: its next request, within keep_idle.
    void read_next(const connection_ptr& c) {
        c->fresh_parser();
        c->stream.expires_after(limits.keep_idle);
        read_request(c);
    }

    // The request deadline of the next connection: the limit and up to half of it again, so
    // that a crowd that came at once is closed (and comes back) over a while, not in a burst
    // that holds up an authenticated request queued behind it.
    std::chrono::milliseconds request_deadline() {
        spread = spread * 6364136223846793005ULL + 1442695040888963407ULL;  // a 64-bit LCG
        const auto step = static_cast<std::chrono::milliseconds::rep>((spread >> 33) % 1024);
        return limits.request_deadline + limits.request_deadline / 2 * step / 1024;
    }

    void close(connection_ptr c) {
        stop_waiting(c);
        stop_keeping(c);
        beast::error_code ignored;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream.socket().close(ignored);
        open.erase(c);
    }

    void read(const connection_ptr& c, const beast::error_code& ec) {
        stop_waiting(c);
        if (stopping.load() || !c->stream.socket().is_open()) {
            close(c);
            return;
        }
        if (ec) {
            stop_keeping(c);  // what follows a refusal cannot be read as a request
            if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                const auto r = refusal_of(ec);
                respond(c, text_response(r.status, r.why));
            } else {
                close(c);  // gone, or too slow
            }
            return;
        }
        http_request r;
        const bool was_kept = c->kept;
        stop_keeping(c);  // kept again below when it may be
        if (const auto bad = request_from(c->parser->get(), r)) {
            respond(c, text_response(bad->status, bad->why));
            return;
        }
        if (const auto refused = g.refuse(r)) {
            respond(c, text_response(403, "forbidden: " + *refused));
            return;
        }
        if (const auto bad = refuse_body_form(r)) {
            respond(c, text_response(bad->status, bad->why));
            return;
        }
        // Only a request that passed the guard with the token keeps its connection open for
        // the next: the page's own connection, which its stops then take whatever crowd
        // waits for places. A static file holds no secret and earns no place.
        if (g.carries_token(r) && c->parser->get().keep_alive() && (was_kept || kept < limits.kept)) {
            c->kept = true;
            ++kept;
        }
        http_reply reply;
        try {
            reply = handler(r);
        } catch (const std::exception&) {
            respond(c, text_response(500, "the panel could not answer this request"));
            return;
        }
        if (reply.stream) {
            if (streams >= limits.streams) {
                respond(c, text_response(503, "too many event streams are open"));
                return;
            }
            ++streams;
            stop_keeping(c);  // a stream holds its connection to the end
            start_stream(c, std::move(reply));
        } else if (reply.busy_when_full) {
            if (at_work >= limits.at_work) {
                respond(c, text_response(503, "too many requests are being answered"));
                return;
            }
            ++at_work;
            hand_on(reply.busy_when_full, c, [self = shared_from_this()] { --self->at_work; });
        } else if (reply.head_when_full) {
            if (handed_on >= limits.handed_on) {
                reply.head_when_full([](const http_response&) {});
                respond(c, reply.head);
                return;
            }
            ++handed_on;
            hand_on(reply.head_when_full, c, [self = shared_from_this()] { --self->handed_on; });
        } else {
            respond(c, reply.head);
        }
    }

    // Hands the answer of `c` to `work`: given once from any thread, it is posted to the
    // I/O thread and sent there, and `sent` then runs.
    void hand_on(const std::function<void(std::function<void(http_response)>)>& work, const connection_ptr& c,
                 std::function<void()> sent) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto answer = [self = shared_from_this(), c, once, sent = std::move(sent)](http_response a) {
            if (once->exchange(true)) {
                return;
            }
            net::post(self->io, [self, c, sent, a = std::move(a)] { self->respond(c, a, sent); });
        };
        try {
            work(answer);
        } catch (const std::exception&) {
            answer(text_response(500, "the panel could not answer this request"));
        }
    }

    template <class Message>
    static void fill(Message& m, const http_response& r, bool keep = false) {
        m.set(http::field::content_type, r.content_type);
        m.set(http::field::connection, keep ? "keep-alive" : "close");
        for (const auto& [name, value] : security_headers) {
            m.set(name, value);
        }
        for (const auto& [name, value] : r.headers) {
            m.set(name, value);
        }
    }

    // Sends the answer; then the connection waits for its next request if it holds a kept
    // place, else it is closed.
    void respond(const connection_ptr& c, const http_response& r, std::function<void()> done = {}) {
        const bool keep = c->kept && !stopping.load();
        auto m = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
        fill(*m, r, keep);
        m->body() = r.body;
        m->prepare_payload();
        c->stream.expires_after(limits.write_deadline);
        http::async_write(
            c->stream, *m,
            [self = shared_from_this(), c, m, keep, done = std::move(done)](beast::error_code ec, std::size_t) {
                if (keep && !ec && !self->stopping.load() && c->stream.socket().is_open()) {
                    self->read_next(c);
                } else {
                    self->close(c);
                }
                if (done) {
                    done();
                }
            });
    }

    void start_worker(std::function<void()> work) {
        {
            // Counted before the thread exists; otherwise stop could see zero workers while one is
            // about to start.
            const std::lock_guard lock(mutex);
            ++workers;
        }
        const auto finish = [self = shared_from_this()] {
            const std::lock_guard lock(self->mutex);
            --self->workers;
            self->workers_gone.notify_all();
        };
        // When no thread can be had the count is taken back and the error goes on to the caller.
        // Within the thread exceptions are swallowed, as one that left it would end the program.
        try {
            std::thread([work = std::move(work), finish] {
                try {
                    work();
                } catch (...) {
                }
                finish();
            }).detach();
        } catch (const std::system_error&) {
            finish();
            throw;
        }
    }

    // Sends `text` on `c` from a worker thread: the write runs on the I/O thread, which
    // owns the socket, and the worker waits for it.
    bool write_from_worker(const connection_ptr& c, std::shared_ptr<const std::string> text) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        net::post(io, [self = shared_from_this(), c, text, done] {
            if (self->stopping.load() || !c->stream.socket().is_open()) {
                done->set_value(false);
                return;
            }
            c->stream.expires_after(self->limits.stream_stall);
            net::async_write(c->stream, net::buffer(*text),
                             [text, done](beast::error_code ec, std::size_t) { done->set_value(!ec); });
        });
        // The deadline closes the socket, which ends the write; where closing does not end a
        // write under way (seen under Wine), the stream gives up its place all the same.
        if (result.wait_for(limits.stream_stall + stall_grace) != std::future_status::ready) {
            net::post(io, [self = shared_from_this(), c] { self->close(c); });
            return false;
        }
        return result.get();
    }

    void start_stream(const connection_ptr& c, http_reply reply) {
        beast::error_code ignored;
        c->stream.socket().set_option(net::socket_base::send_buffer_size(limits.stream_send_buffer), ignored);
        http::response<http::empty_body> head(static_cast<http::status>(reply.head.status), 11);
        fill(head, reply.head);
        std::ostringstream text;
        text << head.base();
        auto head_text = std::make_shared<const std::string>(text.str());
        try {
            start_worker([self = shared_from_this(), c, head_text, body = std::move(reply.stream)] {
                // The head goes out with the stream's first piece, so that what the body does
                // before that piece (a page joining, say) has happened by the time the client
                // holds the answer.
                bool head_sent = false;
                body(
                    [&](const std::string& piece) {
                        if (!head_sent) {
                            head_sent = true;
                            return self->write_from_worker(c, std::make_shared<const std::string>(*head_text + piece));
                        }
                        return self->write_from_worker(c, std::make_shared<const std::string>(piece));
                    },
                    self->stopping);
                if (!head_sent) {
                    (void)self->write_from_worker(c, head_text);
                }
                net::post(self->io, [self, c] {
                    --self->streams;
                    self->close(c);
                });
            });
        } catch (const std::system_error&) {
            --streams;
            respond(c, text_response(503, "no thread for the event stream"));
        }
    }

    // The I/O thread. An exception from a handler leaves io.run; it is reported and the loop goes
    // on serving unless the server is stopping. A normal return sets io_done, which stop waits
    // for.
    void run() {
        for (;;) {
            try {
                io.run();
                const std::lock_guard lock(mutex);
                io_done = true;
                workers_gone.notify_all();
                return;
            } catch (const std::exception& e) {
                if (on_failure) {
                    on_failure(std::string("the web server failed: ") + e.what());
                }
                if (stopping.load()) {
                    return;
                }
                io.restart();
            }
        }
    }

    void stop() {
        // Only the first call does the work; a later one, such as the destructor's, returns at
        // once.
        if (stopping.exchange(true)) {
            return;
        }
        // Posted because the sockets and lists are the I/O thread's. The set is copied first, as
        // close erases from it during the loop.
        net::post(io, [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor.close(ignored);
            self->retry.cancel();
            const auto all = self->open;
            for (const auto& c : all) {
                self->close(c);
            }
        });
        {
            std::unique_lock lock(mutex);
            workers_gone.wait(lock, [this] { return workers == 0; });
        }
        // With everything closed the I/O thread runs out of work once the last handlers
        // have run, which also drops what they hold of this object. Should one not come,
        // it is stopped after a while.
        keep_running.reset();
        {
            std::unique_lock lock(mutex);
            if (thread.joinable() && !workers_gone.wait_for(lock, drain_time, [this] { return io_done; })) {
                io.stop();
            }
        }
        if (thread.joinable()) {
            thread.join();
        }
        // A context that ran out of work or was stopped refuses to run handlers until it is
        // restarted. If start was never called, the closing posted above runs in this poll.
        io.restart();
        io.poll();  // handlers of operations that ended after a stop, and what they hold
    }
};

std::unique_ptr<http_server> http_server::listen(const listen_address& where, std::string& error,
                                                 server_limits limits) {
    std::unique_ptr<http_server> s(new http_server);
    s->impl_ = std::make_shared<impl>();
    // Every waiting place and every other place may hold a descriptor, besides the ports
    // and files the panel has open.
    const std::size_t others = limits.kept + limits.streams + limits.at_work + limits.handed_on + descriptors_kept;
    const std::size_t allowed = sys::open_file_room(limits.waiting + others);
    if (allowed < limits.waiting + others) {
        limits.waiting = allowed > others + fewest_waiting ? allowed - others : fewest_waiting;
    }
    s->impl_->limits = limits;
    beast::error_code ec;
    const auto address = net::ip::make_address(where.numeric, ec);
    if (ec) {
        error = "not an address: " + where.numeric;
        return nullptr;
    }
    const tcp::endpoint endpoint(address, where.port);
    auto& a = s->impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) {
        if (const int e = sys::claim_listen_port(a.native_handle()); e != 0) {
            ec.assign(e, net::error::get_system_category());
        }
    }
    if (!ec) {
        a.bind(endpoint, ec);
    }
    if (!ec) {
        a.listen(net::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        s->impl_->port = a.local_endpoint(ec).port();
    }
    if (ec) {
        error = "cannot listen there: " + ec.message();
        return nullptr;
    }
    return s;
}

std::uint16_t http_server::port() const noexcept { return impl_->port; }

http_server::~http_server() {
    if (impl_) {
        stop();
    }
}

// The members are filled before the thread starts, so the I/O thread reads them without a lock.
// The first accept is also queued beforehand.
void http_server::start(guard g, http_handler handler, std::function<void(const std::string&)> on_failure) {
    impl_->g = std::move(g);
    impl_->handler = std::move(handler);
    impl_->on_failure = std::move(on_failure);
    impl_->accept();
    impl_->thread = std::thread([i = impl_] { i->run(); });
}

void http_server::stop() { impl_->stop(); }

}  // namespace zk::panel
