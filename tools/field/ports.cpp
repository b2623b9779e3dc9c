// What `zkctl ports` prints, the same on every platform.
#include <cctype>
#include <cstdio>

#include "field/ports.hpp"
#include "host/report.hpp"

namespace zk::field {
namespace {

std::string hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

void text_line(std::string& out, const char* label, const std::optional<std::string>& value) {
    if (value) {
        char head[24];
        std::snprintf(head, sizeof head, "    %-14s", label);
        out += head + *value + "\n";
    }
}

void json_field(std::string& out, const char* key, const std::optional<std::string>& value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += value ? host::json_quote(*value) : std::string("null");
}

}  // namespace

bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && digit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && digit(b[ej])) {
                ++ej;
            }
            // Compare as numbers: without leading zeros, the longer run is the larger.
            auto ra = a.substr(i, ei - i);
            auto rb = b.substr(j, ej - j);
            ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size() - 1));
            rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size() - 1));
            if (ra.size() != rb.size()) {
                return ra.size() < rb.size();
            }
            if (ra != rb) {
                return ra < rb;
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::string ports_text(const std::vector<port_info>& ports) {
    std::string out;
    for (const auto& p : ports) {
        out += p.port + "  (" + p.kind + ")\n";
        text_line(out, "by-id", p.by_id);
        if (p.vid && p.pid) {
            text_line(out, "usb id", hex4(*p.vid) + ":" + hex4(*p.pid));
        }
        text_line(out, "manufacturer", p.manufacturer);
        text_line(out, "product", p.product);
        text_line(out, "serial number", p.serial_number);
        text_line(out, "friendly name", p.friendly_name);
        text_line(out, "hardware id", p.hardware_id);
        text_line(out, "driver", p.driver);
    }
    return out;
}

std::string ports_json(const std::vector<port_info>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& p = ports[i];
        out += i == 0 ? "{\"port\":" : ",{\"port\":";
        out += host::json_quote(p.port);
        out += ",\"kind\":";
        out += host::json_quote(p.kind);
        json_field(out, "by_id", p.by_id);
        json_field(out, "vid", p.vid ? std::optional<std::string>(hex4(*p.vid)) : std::nullopt);
        json_field(out, "pid", p.pid ? std::optional<std::string>(hex4(*p.pid)) : std::nullopt);
        json_field(out, "manufacturer", p.manufacturer);
        json_field(out, "product", p.product);
        json_field(out, "serial_number", p.serial_number);
        json_field(out, "friendly_name", p.friendly_name);
        json_field(out, "hardware_id", p.hardware_id);
        json_field(out, "driver", p.driver);
        out += "}";
    }
    return out + "]";
}

}  // namespace zk::field
