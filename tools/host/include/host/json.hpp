// The one JSON writer of the tools: nlohmann-json values, a to_json for each record the
// tools print or serve (found by nlohmann through argument-dependent lookup, so `json j =
// report;` works with either of its value types), and one way to write a value out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "host/report.hpp"

namespace zk::host {

// What the tools print: keys in the order they are set.
using json = nlohmann::ordered_json;

// One line without spaces. A byte that starts no well-formed UTF-8 sequence (in a string
// or a key) becomes U+FFFD, one per byte, so the output is valid JSON whatever it holds.
std::string dump(const json& value);

// {"axis":"x","position":100,"param1":0,"param2":0}
template <class Json>
void to_json(Json& j, const motion_arg& m) {
    j = Json::object();
    j["axis"] = std::string(1, m.axis);
    j["position"] = m.position;
    j["param1"] = m.param1;
    j["param2"] = m.param2;
}

// {"device":"focus","call":"focus_laser_on","args":["50"],"result":0,"ok":true,
//  "meaning":"acknowledged","error":null,"error_en":null,"record":{"kind":2,...}}
// A move's arguments are its motions; an interrupted wait has "interrupted":true in place
// of the result and what follows it.
template <class Json>
void to_json(Json& j, const call_report& r) {
    j = Json::object();
    j["device"] = device_name(r.device);
    j["call"] = r.call;
    Json args = Json::array();
    for (const auto& m : r.motions) {
        args.push_back(m);
    }
    for (std::size_t i = 0; r.motions.empty() && i < r.args.size(); ++i) {
        args.push_back(r.args[i]);
    }
    j["args"] = std::move(args);
    if (r.interrupted) {
        j["interrupted"] = true;
        return;
    }
    j["result"] = r.result;
    j["ok"] = r.result >= 0;
    j["meaning"] = meaning(r.kind, r.result);
    j["error"] = nullptr;
    j["error_en"] = nullptr;
    if (r.error) {
        j["error"] = *r.error;
        if (auto english = english_for(*r.error); !english.empty()) {
            j["error_en"] = std::move(english);
        }
    }
    if (!r.record.empty()) {
        Json record = Json::object();
        for (const auto& f : r.record) {
            record[f.name] = f.width == 0 ? Json(f.bytes) : Json(f.value);
        }
        j["record"] = std::move(record);
    }
}

// A usage error (or a failure of the tool itself):
// {"ok":false,"kind":"usage","message":"...","exit_status":2}.
json problem_json(const std::string& kind, const std::string& message, int exit_status);

}  // namespace zk::host
