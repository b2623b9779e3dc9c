/*
 * Answers the Wine question with a constant for POSIX builds.
 */
#include "test_host.hpp"

namespace zk::test {

bool running_under_wine() noexcept { return false; }

}  // namespace zk::test
