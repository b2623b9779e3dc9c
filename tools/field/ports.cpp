// What `zkctl ports` prints, the same on every platform.
#include <cctype>
#include <cstdio>

#include "field/ports.hpp"

namespace zk::field {
namespace {

// Pads to four lower-case digits, so 0x403 becomes "0403"; a 16-bit value never needs more, and
// the buffer has room for the terminator.
std::string hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
}

void text_line(std::string& out, const char* label, const std::optional<std::string>& value) {
    if (value) {
        char head[24];
        // Pads the label to 14 columns so the values line up. The longest labels in use have 13
        // characters, which leaves a space before the value; a longer one would touch it.
        std::snprintf(head, sizeof head, "    %-14s", label);
        out += head + *value + "\n";
    }
}

}  // namespace

// Walks both names together, by character outside digits and by whole run where both have digits.
// For "ttyS2" and "ttyS10" the prefix matches, then "2" is shorter than "10", so ttyS2 comes
// first. Runs are compared as text, so a long one cannot overflow.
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
            // A run of zeros only has no other digit to find; the minimum then keeps its last
            // zero, so "000" becomes "0".
            ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size() - 1));
            rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size() - 1));
            if (ra.size() != rb.size()) {
                return ra.size() < rb.size();
            }
            if (ra != rb) {
                return ra < rb;
            }
            // Equal numbers may differ in length, as "01" and "1" do, so each index moves to the
            // end of its own run.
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
    // At least one name is used up here, and the one with less left comes first: "ttyS" before
    // "ttyS1". Identical names give false both ways, as std::sort requires.
    return a.size() - i < b.size() - j;
}

std::string ports_text(const std::vector<port_info>& ports) {
    std::string out;
    for (const auto& p : ports) {
        out += p.port + "  (" + p.kind + ")\n";
        text_line(out, "by-id", p.by_id);
        // The pair is printed as one value, such as "0403:6001", so it is left out unless both
        // halves are known.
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

void to_json(host::json& j, const port_info& p) {
    // A missing value becomes null instead of dropping its key, so each port has the same set of
    // keys.
    const auto optional = [](const std::optional<std::string>& v) { return v ? host::json(*v) : host::json(nullptr); };
    const auto usb_id = [](const std::optional<std::uint16_t>& v) {
        return v ? host::json(hex4(*v)) : host::json(nullptr);
    };
    j = host::json::object();
    j["port"] = p.port;
    j["kind"] = p.kind;
    j["by_id"] = optional(p.by_id);
    j["vid"] = usb_id(p.vid);
    j["pid"] = usb_id(p.pid);
    j["manufacturer"] = optional(p.manufacturer);
    j["product"] = optional(p.product);
    j["serial_number"] = optional(p.serial_number);
    j["friendly_name"] = optional(p.friendly_name);
    j["hardware_id"] = optional(p.hardware_id);
    j["driver"] = optional(p.driver);
}

}  // namespace zk::field
