// The panel's request path before anything reaches a device: the HTTP parser with the
// panel's checks, the guard, and the action and lease parsers, fed the bytes both as a whole request
// and as an action's body. Whatever passes must be what the checks promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "panel/panel_actions.hpp"
#include "panel/panel_server.hpp"

namespace {

constexpr const char* authority = "127.0.0.1:8123";
constexpr const char* token = "0123456789abcdef0123456789abcdef";

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// An accepted action is one JSON object that names it; a refusal is a short sentence.
void check_action(const std::string& body) {
    const auto parsed = zk::panel::parse_action(body);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        require(!why->empty() && why->size() < 400);
        return;
    }
    const auto& a = std::get<zk::panel::action>(parsed);
    const auto j = nlohmann::json::parse(body, nullptr, false);
    require(!j.is_discarded() && j.is_object());
    require(j.at("action").get<std::string>() == a.name);
    if (zk::panel::switches_on(a)) {
        require(zk::panel::needs_arming(a));
    }
}

// An accepted renewal names a page by an id of 8 to 64 letters, digits, '_' or '-'.
void check_lease(const std::string& body) {
    const auto parsed = zk::panel::parse_lease(body);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        require(!why->empty() && why->size() < 400);
        return;
    }
    const auto& page = std::get<zk::panel::lease_request>(parsed).page;
    require(page.size() >= 8 && page.size() <= 64);
    for (const char c : page) {
        require((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check_action(bytes);
    check_lease(bytes);

    zk::panel::http_request r;
    if (const auto bad = zk::panel::parse_request(bytes, r)) {
        require(bad->status >= 400 && bad->status < 600 && !bad->why.empty());
        return 0;
    }
    require(!r.path.empty() && r.path.front() == '/' && r.path.find('?') == std::string::npos);
    require(r.body.size() <= zk::panel::max_body);
    const zk::panel::guard g{authority, token, {"/"}};
    if (g.refuse(r)) {
        return 0;
    }
    // Passed: the Host named this panel, and the token came unless it was the public page.
    const auto* host = r.header("host");
    require(host != nullptr && host->size() == std::string_view(authority).size());
    if (!(r.method == "GET" && r.path == "/")) {
        const auto* given = r.header("x-panel-token");
        const auto in = given != nullptr ? *given : zk::panel::query_value(r.query, "token");
        require(in == token);
    }
    if (r.path == "/api/action") {
        check_action(r.body);
    }
    if (r.path == "/api/lease") {
        check_lease(r.body);
    }
    return 0;
}
