// `zkctl demo`: a short host session against the two simulators, each call printed with
// its result; with --trace also the frames on the wire.
#pragma once

#include "host/output.hpp"

namespace zkctl {

// 0 when every call gave the result the session expects of it.
int run_demo(output& out, bool trace);

}  // namespace zkctl
