#include "host/text_listing.hpp"

#include <cstdio>
#include <span>

#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "host/report.hpp"

namespace zk::host {
namespace {

struct library_tables {
    const char* key;    // "zorvane"
    const char* title;  // "Zorvane (zorvane.h)"
    std::span<const zk::result_entry> results;
    std::span<const zk::text_entry> texts;
};

const library_tables libraries[] = {
    {"zorvane", "Zorvane (zorvane.h)", zk::focus::results, zk::focus::text::table},
    {"kelmir", "Kelmir (kelmir.h)", zk::axis::results, zk::axis::text::table},
};

}  // namespace

std::string texts_human() {
    std::string out;
    for (const auto& lib : libraries) {
        out += lib.title;
        out += "\n  results\n";
        for (const auto& r : lib.results) {
            char line[128];
            std::snprintf(line, sizeof line, "    %3d  %-22s %s\n", static_cast<int>(r.code), r.name, r.gloss);
            out += line;
        }
        out += "  texts\n";
        for (const auto& t : lib.texts) {
            char id[32];
            std::snprintf(id, sizeof id, "    %-20s ", t.id);
            out += id;
            out += t.text;
            out += "  (";
            out += t.gloss;
            out += t.format ? ")  printf format\n" : ")\n";
        }
    }
    return out;
}

std::string texts_json() {
    std::string out = "{";
    bool first_lib = true;
    for (const auto& lib : libraries) {
        out += first_lib ? "" : ",";
        first_lib = false;
        out += json_quote(lib.key);
        out += ":{\"results\":[";
        bool first = true;
        for (const auto& r : lib.results) {
            out += first ? "" : ",";
            first = false;
            out += "{\"name\":";
            out += json_quote(r.name);
            out += ",\"code\":";
            out += std::to_string(r.code);
            out += ",\"gloss\":";
            out += json_quote(r.gloss);
            out += "}";
        }
        out += "],\"texts\":[";
        first = true;
        for (const auto& t : lib.texts) {
            out += first ? "" : ",";
            first = false;
            out += "{\"id\":";
            out += json_quote(t.id);
            out += ",\"text\":";
            out += json_quote(t.text);
            out += ",\"gloss\":";
            out += json_quote(t.gloss);
            out += ",\"format\":";
            out += t.format ? "true" : "false";
            out += "}";
        }
        out += "]}";
    }
    out += "}\n";
    return out;
}

}  // namespace zk::host
