// What the tests need to know about the system they run on.
#pragma once

namespace zk::test {

// True inside Wine. A few Windows behaviours are not reproduced there (Wine does not keep
// a second opener off a serial port opened with share mode 0), so the tests of those
// skip under Wine only:
//     if (running_under_wine()) GTEST_SKIP() << "Wine does not enforce share mode 0 on serial ports";
// Always false in a POSIX build.
bool running_under_wine() noexcept;

}  // namespace zk::test
