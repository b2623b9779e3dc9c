// The terminal zkctl prints to.
#pragma once

namespace zk::host {

// Makes the console show the UTF-8 that zkctl prints (the libraries' error texts are
// Chinese). Nothing to do where terminals take UTF-8 already.
void prepare_console() noexcept;

}  // namespace zk::host
