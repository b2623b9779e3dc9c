#include "test_host.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace zk::test {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running_under_wine() noexcept {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace zk::test
