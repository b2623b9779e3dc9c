// The port list's order: names that differ in a number compare as numbers, so ttyS2 comes
// before ttyS10 and COM9 before COM10, on every platform's list.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "field/ports.hpp"

#if !defined(_WIN32)
#include <filesystem>
#include <fstream>

#include "temp_folder.hpp"
#endif

namespace {

using zk::field::natural_less;

TEST(NaturalOrder, ComparesDigitRunsAsNumbers) {
    struct order_case {
        const char* a;
        const char* b;
        bool less;
    };
    const order_case cases[] = {
        {"ttyS2", "ttyS10", true},
        {"ttyS10", "ttyS2", false},
        {"ttyUSB9", "ttyUSB10", true},
        {"COM9", "COM10", true},
        {"/dev/ttyS2", "/dev/ttyS10", true},
        {"ttyS1", "ttyS1", false},
        {"ttyS02", "ttyS2", false},  // the same number: neither comes first
        {"ttyS2", "ttyS02", false},
        {"ttyS", "ttyS0", true},
        {"ttyACM10", "ttyS0", true},  // letters first, then the number
        {"ttyUSB0", "ttyS9", false},
        {"x99999999999999999999", "x100000000000000000000", true},  // beyond 64 bits
        {"ttyS1a", "ttyS1b", true},
        {"ttyS2b", "ttyS10a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(natural_less(c.a, c.b), c.less);
    }
}

TEST(NaturalOrder, SortsAListWhateverItsStartingOrder) {
    const std::vector<std::string> sorted = {"COM1",  "COM2",  "COM9",   "COM10",  "COM11",   "COM100",   "ttyACM0",
                                             "ttyS0", "ttyS2", "ttyS10", "ttyS11", "ttyUSB9", "ttyUSB10", "ttyUSB99"};
    std::mt19937 shuffle_with(7);
    for (int round = 0; round < 20; ++round) {
        auto names = sorted;
        std::shuffle(names.begin(), names.end(), shuffle_with);
        std::sort(names.begin(), names.end(), natural_less);
        EXPECT_EQ(names, sorted);
    }
}

#if !defined(_WIN32)
namespace fs = std::filesystem;

// A sysfs tree with built-in UARTs and USB adapters, made in an order that is neither the
// names' nor their numbers'.
TEST(PortList, ComesInNaturalOrderOfTheNames) {
    const zk::test::temp_folder folder;
    const fs::path& root = folder.path();
    const auto sys = root / "sys";
    const auto dev = root / "dev";
    fs::create_directories(dev);
    for (const char* name : {"ttyS10", "ttyUSB10", "ttyS2", "ttyS1", "ttyUSB9", "ttyS11"}) {
        const auto device = sys / "devices" / "platform" / "serial8250" / name;
        fs::create_directories(device);
        const auto entry = sys / "class" / "tty" / name;
        fs::create_directories(entry);
        fs::create_directory_symlink(device, entry / "device");
        std::ofstream(dev / name) << "";
    }

    std::vector<std::string> listed;
    for (const auto& p : zk::field::list_ports({sys.string(), dev.string()})) {
        listed.push_back(fs::path(p.port).filename().string());
    }
    const std::vector<std::string> expected = {"ttyS1", "ttyS2", "ttyS10", "ttyS11", "ttyUSB9", "ttyUSB10"};
    EXPECT_EQ(listed, expected);
}
#endif

}  // namespace
