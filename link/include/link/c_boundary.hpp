// The one place where failures stop before the C interface.
#pragma once

#include <cstdint>

namespace zk {

// Runs `body` and returns its result; any exception (in practice std::bad_alloc while a
// frame or payload is built) becomes `on_failure`. RAII inside `body` has already put the
// port back by the time the exception gets here.
template <class Body>
std::int32_t guarded(std::int32_t on_failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return on_failure;
    }
}

}  // namespace zk
