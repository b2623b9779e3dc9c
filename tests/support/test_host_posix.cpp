#include "test_host.hpp"

namespace zk_test {

bool running_under_wine() noexcept { return false; }

}  // namespace zk_test
