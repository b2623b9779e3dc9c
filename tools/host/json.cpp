/*
 * Serialises JSON for printing after replacing bytes that are not UTF-8, because the library's own
 * dump() throws on such strings by default. The value is rebuilt recursively through arrays and
 * objects, object keys included, and each string is scanned one sequence at a time.
 */
#include "host/json.hpp"

namespace zk::host {
namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there does not
// start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut off).
std::size_t utf8_sequence(const std::string& text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be overlong, and ED followed by more than 9F a
        // surrogate, so ED A0 80 yields 0.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off at the end is refused before its missing
    // bytes are read.
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

std::string well_formed(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only the bad byte is skipped, so a good character right after it survives: E5 41
            // becomes U+FFFD and "A".
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

json well_formed(const json& value) {
    if (value.is_string()) {
        return well_formed(value.get_ref<const std::string&>());
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) {
            out.push_back(well_formed(item));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            // Keys that differ only in their bad bytes can become equal here; the later item then
            // replaces the earlier.
            out[well_formed(key)] = well_formed(item);
        }
        return out;
    }
    return value;
}

}  // namespace

std::string dump(const json& value) { return well_formed(value).dump(); }

json problem_json(const std::string& kind, const std::string& message, int exit_status) {
    json j = json::object();
    j["ok"] = false;
    j["kind"] = kind;
    j["message"] = message;
    j["exit_status"] = exit_status;
    return j;
}

}  // namespace zk::host
