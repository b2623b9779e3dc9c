/*
 * Fills a JSON object for a failed open: fixed values mark the failure, the port becomes the
 * one-element argument array, and code and reason are copied in.
 */
#include "field/open_reason.hpp"

namespace zk::field {

void to_json(host::json& j, const open_failure& f) {
    j = host::json::object();
    j["device"] = f.device;
    j["call"] = f.call;
    j["args"] = host::json::array({f.port});
    j["result"] = nullptr;
    j["ok"] = false;
    j["meaning"] = "the port could not be opened";
    j["system_error"] = f.code;
    j["reason"] = f.reason;
    j["error"] = nullptr;
    j["error_en"] = nullptr;
}

}  // namespace zk::field
