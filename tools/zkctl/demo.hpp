// `zkctl demo`: a short host session against the two simulators, each call printed with
// its result; with --trace also the frames on the wire.
#pragma once

#include "host/output.hpp"

namespace zk::ctl {

// 0 when every call gave the result the session expects of it.
int run_demo(host::output& out, bool trace);

}  // namespace zk::ctl
