/*
 * Lists both libraries' results and error texts, as columns for a person or as one JSON object.
 * Both forms loop over the same `libraries` array, so an entry added there appears in each.
 */
#include "host/text_listing.hpp"

#include <cstdio>
#include <span>

#include "axis/axis_texts.hpp"
#include "focus/focus_texts.hpp"
#include "host/json.hpp"

namespace zk::host {
namespace {

// The spans only view the libraries' tables, which must outlive this array; `key` names the JSON
// member and `title` heads the text form.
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
            // Holds 127 characters, newline included; with a name of up to 22, the gloss has room
            // for 94.
            char line[128];
            std::snprintf(line, sizeof line, "    %3d  %-22s %s\n", static_cast<int>(r.code), r.name, r.gloss);
            out += line;
        }
        out += "  texts\n";
        for (const auto& t : lib.texts) {
            // Only the identifier passes through this buffer, which takes up to 26 characters of
            // it; text and gloss are appended directly and may have any length.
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

json texts_json() {
    json out = json::object();
    for (const auto& lib : libraries) {
        json results = json::array();
        for (const auto& r : lib.results) {
            results.push_back(json{{"name", r.name}, {"code", r.code}, {"gloss", r.gloss}});
        }
        json texts = json::array();
        for (const auto& t : lib.texts) {
            texts.push_back(json{{"id", t.id}, {"text", t.text}, {"gloss", t.gloss}, {"format", t.format}});
        }
        out[lib.key] = json{{"results", std::move(results)}, {"texts", std::move(texts)}};
    }
    return out;
}

}  // namespace zk::host
