// Runs a fuzz target without a fuzzing engine: first on the files given (a folder stands
// for every file in it, such as a seed corpus), then on a fixed-seed stream of inputs
// shaped like the protocol (header bytes, small lengths, host and device directions), so
// the targets stay exercised in every test run. A failing input aborts with its file
// named.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> files_of(const char* argument) {
    const std::filesystem::path path(argument);
    if (!std::filesystem::is_directory(path)) {
        return {path};
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& file : files_of(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
                return 1;
            }
            const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s\n", file.string().c_str());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++replayed;
        }
    }
    std::mt19937 rng(20261222);
    const std::uint8_t favourites[] = {0x5A, 0x7A, 0x7B, 0x01, 0x00, 0x02, 0x03, 0xF5, 0x0D, 0x12, 0xFF};
    constexpr int rounds = 20000;
    std::vector<std::uint8_t> input;
    for (int round = 0; round < rounds; ++round) {
        input.resize(rng() % 1200);
        for (auto& b : input) {
            b = (rng() % 3 == 0) ? favourites[rng() % sizeof favourites] : static_cast<std::uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %d files, ran %d generated inputs\n", replayed, rounds);
    return 0;
}
