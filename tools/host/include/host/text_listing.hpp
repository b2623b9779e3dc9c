// zkctl texts: both libraries' result codes and error texts with their English glosses,
// printed from the libraries' own tables (focus/focus_texts.hpp, axis/axis_texts.hpp), so that
// bindings and other copies can be checked against them.
#pragma once

#include <string>

#include "host/json.hpp"

namespace zk::host {

// For a person: per library its results (code, macro name, gloss), then its texts
// (identifier, text, gloss).
std::string texts_human();

// As one JSON object:
//   {"zorvane":{"results":[{"name":"ZORVANE_OK","code":0,"gloss":"success"},...],
//               "texts":[{"id":"null_handle","text":"null handle","gloss":"null handle","format":false},...]},
//    "kelmir":{...}}
// A text with "format":true is a printf format with one %u; its gloss has N for the number.
json texts_json();

}  // namespace zk::host
